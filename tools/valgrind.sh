#!/usr/bin/env bash
# Runs Quorvel under valgrind (memcheck, --leak-check=full): a subset of the
# test suite, the fuzz slice in this process, and calls that leave the
# routine through an error, including a warning turned into an error by
# options(warn = 2). Prints per-run error counts and the package's share of
# "definitely lost" bytes (0 expected). Builds with -g into a private
# library from a copy of the tree, so nothing in src/ or the shared library
# changes.
#
#   bash tools/valgrind.sh [--all] [--slice-n N]
#
# By default the test files of the numerical core and of the argument checks
# run (test-routine, test-fits, test-lambert-w, test-psi,
# test-infer-validation, test-infer-methods); --all runs every test file
# (much slower). Environment: QV_VG_DIR (default /tmp/qv-valgrind-work),
# QV_VG_LIB (default /tmp/qv-valgrind).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${QV_VG_DIR:-/tmp/qv-valgrind-work}
lib=${QV_VG_LIB:-/tmp/qv-valgrind}
filter="^(routine|fits|lambert-w|psi|infer-validation|infer-methods|fuzz-slice)$"
slice_n=150
while [ $# -gt 0 ]; do
  case "$1" in
    --all) filter=""; shift ;;
    --slice-n) slice_n=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

rm -rf "$work" "$lib"
mkdir -p "$work/pkg" "$work/logs" "$lib"
logs=$work/logs
. "$root/tools/copy-tree.sh"
copy_tree "$root" "$work/pkg"
cat >"$work/Makevars" <<EOF
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer
CXXFLAGS = -g -O1 -fno-omit-frame-pointer
EOF
export R_MAKEVARS_USER=$work/Makevars
if ! (cd "$work/pkg" && R CMD INSTALL --library="$lib" . >"$logs/install.log" 2>&1); then
  tail -40 "$logs/install.log"; echo "valgrind: build failed"; exit 1
fi
export R_LIBS=$lib

cat >"$work/tests.R" <<EOF
suppressPackageStartupMessages(library(testthat))
filter <- "$filter"
res <- test_dir("tests/testthat", package = "Quorvel", load_package = "installed",
                filter = if (nzchar(filter)) filter else NULL,
                reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(res)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(df\$passed),
            sum(df\$failed) + sum(df\$error), sum(df\$skipped)))
EOF

cat >"$work/error-paths.R" <<'EOF'
# Every way out of the routine other than a result, repeated so that a leak
# per call adds up.
invisible(loadNamespace("Quorvel"))
f <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
outcome <- function(expr) {
    r <- tryCatch(expr, error = function(e) e)
    if (inherits(r, "error")) paste(class(r)[1L], conditionMessage(r)) else "result"
}
calls <- list(
    # warning inside the fit (gene_counts shorter than cell_totals) -> error
    short = function() .Call(f, c(1, 2), c(10, 20, 30, 40), 0.001, 50, 8L, 1, 1),
    # warning inside the fit (non-finite exponents) -> error
    nan = function() .Call(f, c(NaN, 1), c(10, 20), 0.001, 50, 8L, 1, 1),
    # warning of a failed fit -> error
    nofit = function() .Call(f, c(0, 0), c(10, 20), 0.001, 50, 8L, 0, 0),
    # conversion warning (complex cell_totals) -> error
    complex = function() .Call(f, c(1, 2), c(10, 20) + 1i, 0.001, 50, 8L, 1, 1),
    # type and length errors, negative bin count
    type = function() .Call(f, c(1, 2), c(10, 20), 0.001, 50, "8", 1, 1),
    length = function() .Call(f, c(1, 2), c(10, 20), 0.001, c(50, 60), 8L, 1, 1),
    negative = function() .Call(f, c(1, 2), c(10, 20), 0.001, 50, -8L, 1, 1))
for (warn in c(2, 0)) {
    op <- options(warn = warn)
    for (nm in names(calls)) {
        out <- character()
        # Under warn = 2 the warnings must stay live to become errors.
        run <- if (warn >= 2) function(g) outcome(g()) else
            function(g) suppressWarnings(outcome(g()))
        for (i in 1:20) out <- c(out, run(calls[[nm]]))
        cat(sprintf("warn=%g %-8s x20: %s\n", warn, nm,
                    substr(paste(unique(out), collapse = " / "), 1, 100)))
    }
    options(op)
}
EOF

# Runs R under valgrind; the log of each R process is $1.vg.<pid>.
run_vg() {
  local name=$1; shift
  local t0=$(date +%s)
  (cd "$work/pkg" && R -d "valgrind --leak-check=full --num-callers=30 \
      --log-file=$logs/$name.vg.%p" --vanilla "$@") >"$logs/$name.out" 2>"$logs/$name.err"
  echo "   ($(( $(date +%s) - t0 )) s)"
}

echo "== error paths under valgrind (warn = 2 and warn = 0)"
run_vg errors -f "$work/error-paths.R"
grep -E "^warn=" "$logs/errors.out"

echo "== tests under valgrind (${filter:-all files}; fuzz slice in process, $slice_n cases)"
QUORVEL_FUZZ_INPROCESS=1 QUORVEL_FUZZ_SLICE_N=$slice_n run_vg tests -f "$work/tests.R"
grep -E "^[0-9]+ passed, [0-9]+ failed" "$logs/tests.out" || tail -20 "$logs/tests.out"

# Summary per log: memcheck's error count, invalid accesses, and loss
# records whose stack passes through the package's library.
echo "== summary"
status=0
for f in "$logs"/*.vg.*; do
  errs=$(grep -E "ERROR SUMMARY" "$f" | tail -1 | sed -E 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/')
  invalid=$(grep -cE "Invalid (read|write|free)|uninitialised|Mismatched free" "$f")
  def=$(grep -E "definitely lost:" "$f" | sed -E 's/.*definitely lost: ([0-9,]+) bytes.*/\1/' | tr -d ,)
  ours=$(awk '/are definitely lost in loss record/ {rec=1; hit=0; next}
              rec && /Quorvel\.so|quorvel_init|expression_level|fits\.cpp|lambert_w|psi\.cpp/ {hit=1}
              rec && /^==[0-9]+== $/ {if (hit) n++; rec=0}
              END {print n+0}' "$f")
  if [ -z "$errs" ]; then
    # A child forked by R (system(), the compiler for the test bridge) that
    # exec'd another program: valgrind followed it no further.
    echo "$(basename "$f"): forked child, no summary; invalid accesses $invalid"
    continue
  fi
  echo "$(basename "$f"): errors $errs (leak records count as errors), invalid accesses $invalid, definitely lost ${def:-0} bytes, loss records in Quorvel: $ours"
  if [ "${def:-0}" != 0 ]; then
    # Where the lost blocks come from: the innermost named library of each record.
    awk '/are definitely lost in loss record/ {rec=1; next}
         rec && /\(in \// {match($0, /\(in [^)]*\)/); lib=substr($0, RSTART+4, RLENGTH-5);
                          if (lib !~ /vgpreload/) {seen[lib]++; rec=0}}
         END {for (l in seen) printf "      lost blocks first named in %s: %d records\n", l, seen[l]}' "$f"
  fi
  if [ "${invalid:-0}" != 0 ] || [ "${ours:-0}" != 0 ]; then status=1; fi
done
if [ $status != 0 ]; then
  grep -hE -A12 "Invalid (read|write|free)|uninitialised" "$logs"/*.vg.* | head -60
fi
echo "logs: $logs"
exit $status
