#!/usr/bin/env bash
# The test command: installs what is missing, installs the package from this
# checkout, and runs the test suite against the installed package, then the
# Python package's tests (tools/test-python.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The numerical core on its own, without R: built, run, and built again with
# the portable lanes and under ThreadSanitizer for the same bits.
make -s -j3 -C tests/core check
log="${TMPDIR:-/tmp}/quorvel-install.log"
R CMD INSTALL --no-multiarch . >"$log" 2>&1 || { cat "$log"; exit 1; }
# The R tests, then the Python package's; one closing line counts both.
counts="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-counts.XXXXXX")"
echo "0 1 0" >"$counts/r"
r_status=0
QUORVEL_TEST_COUNTS="$counts/r" Rscript tools/run-tests.R || r_status=$?
py_status=0
bash tools/test-python.sh "$counts/python" || py_status=$?
awk '{p += $1; f += $2; s += $3} END {printf "\n%d passed, %d failed, %d skipped\n", p, f, s}' \
  "$counts/r" "$counts/python"
rm -rf "$counts"
[ "$r_status" -eq 0 ] && [ "$py_status" -eq 0 ]
