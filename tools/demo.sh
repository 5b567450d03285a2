#!/usr/bin/env bash
# The main job: installs what is missing and the package from this checkout,
# then runs the quorvel command on the bundled PBMC counts (options are
# passed on, e.g. --workers 4 or another input path).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --no-multiarch . >/tmp/quorvel-install.log 2>&1 || { cat /tmp/quorvel-install.log; exit 1; }
Rscript tools/demo-run.R "$@"
