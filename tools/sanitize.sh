#!/usr/bin/env bash
# Builds Quorvel with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library, then runs the test suite and a fuzz run against it with
# the ASan runtime preloaded into R. Ends with the number of sanitizer
# reports (0 expected). The work tree and the shared library are untouched:
# the build happens in a copy, so no instrumented object lands in src/.
#
#   bash tools/sanitize.sh [--fuzz-n N] [--no-tests]
#
# Environment: QV_SAN_DIR (work directory, default /tmp/qv-asan-work),
# QV_SAN_LIB (library, default /tmp/qv-asan).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${QV_SAN_DIR:-/tmp/qv-asan-work}
lib=${QV_SAN_LIB:-/tmp/qv-asan}
fuzz_n=600
run_tests=1
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-n) fuzz_n=$2; shift 2 ;;
    --no-tests) run_tests=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

cxx=${CXX:-g++}
asan_rt=$("$cxx" -print-file-name=libasan.so)
if [ ! -e "$asan_rt" ]; then
  echo "no libasan.so for $cxx (install the compiler's sanitizer runtime)" >&2
  exit 2
fi

rm -rf "$work" "$lib"
mkdir -p "$work/pkg" "$work/logs" "$lib"
logs=$work/logs

. "$root/tools/copy-tree.sh"
copy_tree "$root" "$work/pkg"

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
cat >"$work/Makevars" <<EOF
CXX = $cxx
CXX11 = $cxx
CXX14 = $cxx
CXX17 = $cxx
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF
# The same flags for the test bridge that the tests compile with sourceCpp.
export R_MAKEVARS_USER=$work/Makevars

echo "== building with: $flags"
# The load test would dlopen the library without the runtime preloaded.
if ! (cd "$work/pkg" && R CMD INSTALL --no-test-load --library="$lib" . \
        >"$logs/install.log" 2>&1); then
  tail -40 "$logs/install.log"
  echo "sanitize: build failed"
  exit 1
fi
grep -E -- "-fsanitize=address,undefined" "$logs/install.log" | head -1 | cut -c1-160

export R_LIBS=$lib
export LD_PRELOAD=$asan_rt
# R frees little at exit by design, so leak reports would be noise.
export ASAN_OPTIONS=detect_leaks=0:log_path=$logs/asan:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan

# Canary: an out-of-bounds read built with the same flags must be reported,
# or a count of 0 below would prove nothing.
mkdir -p "$work/canary"
ASAN_OPTIONS=detect_leaks=0:log_path=$work/canary/asan Rscript -e '
  Rcpp::cppFunction("int oob(int i) { std::vector<int> v(3); return v.data()[i]; }")
  oob(3L)' >"$work/canary/out" 2>&1
if cat "$work"/canary/asan.* 2>/dev/null | grep -q "heap-buffer-overflow"; then
  echo "== canary: ASan catches an out-of-bounds read in a test build"
else
  echo "sanitize: the canary was not caught; is the runtime active?" >&2
  tail -5 "$work/canary/out" >&2
  exit 1
fi

status=0
if [ "$run_tests" = 1 ]; then
  echo "== test suite (tests/testthat, installed package, fuzz slice included)"
  (cd "$work/pkg" && Rscript tools/run-tests.R) >"$logs/tests.out" 2>"$logs/tests.err" || status=1
  grep -E "^[0-9]+ passed, [0-9]+ failed" "$logs/tests.out" || { tail -30 "$logs/tests.out"; status=1; }
fi

echo "== fuzz run: $fuzz_n cases"
(cd "$work/pkg" && Rscript tools/fuzz.R --n "$fuzz_n" --seed 11 --jobs 4 --mem-mb 0 \
   --timeout 120 --lib "$lib" --out "$logs/fuzz") >"$logs/fuzz.out" 2>"$logs/fuzz.err" || status=1
grep -E "^fuzz: " "$logs/fuzz.out" || { tail -30 "$logs/fuzz.out"; status=1; }

unset LD_PRELOAD
asan_reports=$(cat "$logs"/asan.* 2>/dev/null | grep -c "ERROR: AddressSanitizer" || true)
ubsan_reports=$( (cat "$logs"/ubsan.* "$logs"/asan.* 2>/dev/null; cat "$logs"/*.err) |
                grep -c "runtime error:" || true)
echo "== summary"
echo "ASan reports: $asan_reports"
echo "UBSan reports: $ubsan_reports"
if [ "$asan_reports" != 0 ] || [ "$ubsan_reports" != 0 ]; then
  status=1
  for f in "$logs"/asan.* "$logs"/ubsan.*; do
    [ -e "$f" ] || continue
    echo "--- $f"
    grep -E "ERROR: AddressSanitizer|runtime error:|^    #[0-9]+ " "$f" | head -20
  done
  grep -h "runtime error:" "$logs"/*.err | sort | uniq -c | head -20
fi
echo "logs: $logs"
exit $status
