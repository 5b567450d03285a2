#!/usr/bin/env bash
# The test command: installs what is missing, installs the package from this
# checkout, and runs the test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The numerical core on its own, without R: built, run, and built again with
# the portable lanes and under ThreadSanitizer for the same bits.
make -s -j3 -C tests/core check
log="${TMPDIR:-/tmp}/quorvel-install.log"
R CMD INSTALL --no-multiarch . >"$log" 2>&1 || { cat "$log"; exit 1; }
Rscript tools/run-tests.R
