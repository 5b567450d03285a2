#!/usr/bin/env bash
# The main job: installs what is missing and the package from this checkout,
# then runs the quorvel command on the bundled PBMC counts. The results go
# to quorvel-demo/ in the current directory (options are passed on, e.g.
# --workers 4, --out DIR or another input path).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
(cd "$repo" && bash tools/install-deps.sh)
log="${TMPDIR:-/tmp}/quorvel-install.log"
(cd "$repo" && R CMD INSTALL --no-multiarch .) >"$log" 2>&1 || { cat "$log"; exit 1; }
Rscript "$repo/tools/demo-run.R" "$@"
