#!/usr/bin/env bash
# The test command: installs what is missing, installs the package from this
# checkout, runs the test suite against the installed package, then R CMD
# check of the committed tree without its tests (tools/check.sh
# --no-tests), whose output goes to a log and whose result is summed up.
# The vignette is built once, by R CMD build, not again by the check.
# The last line printed is the suite's "N passed, N failed, N skipped"; the
# exit status is 1 if a test failed or the check found an ERROR or a
# WARNING. QUORVEL_SKIP_CHECK=1 runs only the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The numerical core on its own, without R: built, run, and built again with
# the portable lanes and under ThreadSanitizer for the same bits.
make -s -j3 -C tests/core check
log="${TMPDIR:-/tmp}/quorvel-install.log"
R CMD INSTALL --no-multiarch . >"$log" 2>&1 || { cat "$log"; exit 1; }

# The suite's output is passed on as it comes, one line behind, so that its
# closing counts line can be printed after the check's summary.
counts="$(mktemp)"
trap 'rm -f "$counts"' EXIT
set +e
Rscript tools/run-tests.R 2>&1 |
  awk -v last="$counts" 'NR > 1 { print prev; fflush() } { prev = $0 }
                         END { print prev > last }'
tests_status=${PIPESTATUS[0]}
set -e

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
cat "$counts"
if [ "$tests_status" != 0 ] || [ "$check_status" != 0 ]; then
  exit 1
fi
