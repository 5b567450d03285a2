#!/usr/bin/env bash
# R CMD build and R CMD check --as-cran on a clean copy of the committed
# tree, without the network checks this machine cannot make. Fails (exit
# status 1) on an ERROR or a WARNING; the NOTEs are printed in full.
#
#   bash tools/check.sh               the whole check, the tests included
#   bash tools/check.sh --no-tests    without the tests (tools/test.sh runs
#                                     them before calling this)
#   bash tools/check.sh --no-deps     without running tools/install-deps.sh
#                                     first (tools/test.sh has run it)
#   bash tools/check.sh --no-build-vignettes
#                                     without building the vignette a second
#                                     time: R CMD build has built it, which
#                                     ran its code and fails if that fails
#
# The check's full log is 00check.log in the directory it names at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
check_opts=(--as-cran --no-manual)
install_deps=1
for arg in "$@"; do
  case "$arg" in
    --no-tests|--no-build-vignettes) check_opts+=("$arg") ;;
    --no-deps) install_deps=0 ;;
    *) echo "usage: bash tools/check.sh [--no-tests] [--no-deps]" \
            "[--no-build-vignettes]" >&2; exit 2 ;;
  esac
done
if [ "$install_deps" = 1 ]; then
  bash tools/install-deps.sh
fi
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
# The build and the check each compile the package; a few cores keep that
# short without taking a shared machine's.
if [ -z "${MAKEFLAGS:-}" ]; then
  cores=$(nproc 2>/dev/null || echo 1)
  export MAKEFLAGS="-j$(( cores < 4 ? cores : 4 ))"
fi
# QUORVEL_CHECK_DIR keeps the check's directory (and its log) there;
# otherwise a temporary one is removed unless the check fails.
keep="${QUORVEL_CHECK_DIR:-}"
work="${keep:-$(mktemp -d)}"
mkdir -p "$work"
rm -rf "$work/pkg" "$work/Quorvel.Rcheck" "$work"/Quorvel_*.tar.gz
mkdir "$work/pkg"
git archive HEAD | tar -x -C "$work/pkg"
cd "$work"
started=$(date +%s)
R CMD build pkg >build.out 2>&1 || { cat build.out; echo "R CMD build failed" >&2; exit 1; }
# The check's own status is judged from its log below: it exits 0 on a
# WARNING.
# The check's build leaves out the debug information that R's default -g
# puts in the shared object (3.2 of its 3.5 MB here), so that the
# installed size it reports is the package's own. -g0 changes no code.
printf 'CXXFLAGS += -g0\nCXX17FLAGS += -g0\nCFLAGS += -g0\n' >"$work/Makevars-check"
R_MAKEVARS_USER="$work/Makevars-check" \
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_SYSTEM_CLOCK_=false \
  R CMD check "${check_opts[@]}" Quorvel_*.tar.gz || true
log="$work/Quorvel.Rcheck/00check.log"
seconds=$(( $(date +%s) - started ))
echo
echo "== R CMD check ${check_opts[*]}: ${seconds} s"
if [ ! -f "$log" ]; then
  echo "R CMD check wrote no log in $work" >&2
  exit 1
fi
# Every check that did not end OK, with the lines that explain it.
awk 'function flush() { if (bad) printf "%s", block; block = ""; bad = 0 }
     /^\* / || /^Status:/ { flush() }
     /^\* DONE/ || /^Status:/ { next }
     { block = block $0 "\n" }
     / (NOTE|WARNING|ERROR)$/ { bad = 1 }
     END { flush() }' "$log"
status=$(grep -E "^Status:" "$log" | tail -1 || true)
echo "${status:-Status: none (the check stopped early)}"
if [ -z "$status" ] || grep -qE "ERROR|WARNING" <<<"$status"; then
  echo "log: $log"
  exit 1
fi
if [ -n "$keep" ]; then
  echo "log: $log"
else
  rm -rf "$work"
fi
