#!/usr/bin/env bash
# The test command: installs what is missing, installs the package from this
# checkout, and runs the test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --no-multiarch . >"${TMPDIR:-/tmp}/quorvel-install.log" 2>&1 || { cat "${TMPDIR:-/tmp}/quorvel-install.log"; exit 1; }
Rscript tools/run-tests.R
