#!/usr/bin/env bash
# R CMD build and R CMD check --as-cran on a clean copy of the committed
# tree, without the network checks this machine cannot make.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The check of configure needs checkbashisms (Debian's devscripts).
if ! command -v checkbashisms >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends devscripts >/dev/null
fi
# The check of the PDF sizes of the vignette needs qpdf; without it the
# check ends with a WARNING.
if ! command -v qpdf >/dev/null 2>&1; then
  if [ "$(id -u)" = "0" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qpdf >/dev/null
  else
    echo "note: qpdf is missing (Debian: qpdf); R CMD check will warn" >&2
  fi
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pkg"
git archive HEAD | tar -x -C "$work/pkg"
cd "$work"
R CMD build pkg >build.out 2>&1 || { cat build.out; exit 1; }
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_SYSTEM_CLOCK_=false \
  R CMD check --as-cran --no-manual Quorvel_*.tar.gz || true
grep -E "^(Status|\* checking .*(WARNING|NOTE|ERROR))" Quorvel.Rcheck/00check.log || true
