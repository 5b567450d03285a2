#!/usr/bin/env bash
# The test command: installs what is missing, installs the package from this
# checkout, runs the test suite against the installed package, then the
# Python package's tests (tools/test-python.sh), then R CMD check of the
# committed tree without its tests (tools/check.sh --no-tests), whose output
# goes to a log and whose result is summed up. The vignette is built once,
# by R CMD build, not again by the check.
# The last line printed is "N passed, N failed, N skipped" over both
# suites; the exit status is 1 if a test of either failed or the check
# found an ERROR or a WARNING. QUORVEL_SKIP_CHECK=1 runs only the suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The numerical core on its own, without R: built, run, and built again with
# the portable lanes and under ThreadSanitizer for the same bits.
make -s -j3 -C tests/core check
log="${TMPDIR:-/tmp}/quorvel-install.log"
R CMD INSTALL --preclean --no-multiarch . >"$log" 2>&1 || { cat "$log"; exit 1; }

# The R suite, then the Python package's; each writes its counts to a file
# (a suite that could not say counts as one failure), summed at the end.
counts="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-counts.XXXXXX")"
trap 'rm -rf "$counts"' EXIT
echo "0 1 0" >"$counts/r"
tests_status=0
QUORVEL_TEST_COUNTS="$counts/r" Rscript tools/run-tests.R || tests_status=1
bash tools/test-python.sh "$counts/python" || tests_status=1

check_status=0
if [ "${QUORVEL_SKIP_CHECK:-0}" != "1" ]; then
  check_log="${TMPDIR:-/tmp}/quorvel-check.log"
  if ! bash tools/check.sh --no-tests --no-deps --no-build-vignettes \
       >"$check_log" 2>&1; then
    check_status=1
  fi
  # The summary tools/check.sh ends with: its time, every check that did
  # not end OK, the status.
  sed -n '/^== R CMD check/,$p' "$check_log"
  if [ "$check_status" != 0 ]; then
    echo "R CMD check failed; its output: $check_log"
  fi
fi
awk '{p += $1; f += $2; s += $3} END {printf "\n%d passed, %d failed, %d skipped\n", p, f, s}' \
  "$counts/r" "$counts/python"
if [ "$tests_status" != 0 ] || [ "$check_status" != 0 ]; then
  exit 1
fi
