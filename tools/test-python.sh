#!/usr/bin/env bash
# The Python package's tests: builds python/'s sdist from this checkout and
# a wheel from that sdist, installs it into a fresh virtual environment that
# sees Debian's Python packages (no package index is used), then runs pytest
# there against the installed package; the
# identity tests run R through Rscript with the R library in effect.
# Usage: tools/test-python.sh COUNTS_FILE
# COUNTS_FILE gets one line "passed failed skipped"; a run that could not
# build, install or collect any test counts as one failure.
set -uo pipefail
cd "$(dirname "$0")/.."
counts="${1:?usage: tools/test-python.sh COUNTS_FILE}"
tmp="${TMPDIR:-/tmp}"
venv="${QUORVEL_VENV:-$tmp/quorvel-venv}"
log="$tmp/quorvel-python-install.log"
xml="$tmp/quorvel-pytest.xml"
echo "0 1 0" >"$counts"

# As a user gets it: an sdist made from the checkout, a wheel built from that
# sdist, installed into a fresh virtual environment.
dist="$(mktemp -d "$tmp/quorvel-dist.XXXXXX")"
trap 'rm -rf "$dist"' EXIT
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv" >"$log" 2>&1 ||
  { cat "$log"; echo "could not make the virtual environment $venv" >&2; exit 1; }
/usr/bin/python3 -m build --no-isolation --outdir "$dist" python >>"$log" 2>&1 ||
  { cat "$log"; echo "could not build the sdist and the wheel of python/" >&2; exit 1; }
rm -rf python/build python/src/*.egg-info
"$venv/bin/pip" install --no-build-isolation --no-index --no-deps "$dist"/quorvel-*.whl \
  >>"$log" 2>&1 || { cat "$log"; echo "could not install the wheel built from the sdist" >&2; exit 1; }

rm -f "$xml"
status=0
(cd python && QUORVEL_REQUIRE_R=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  --junitxml="$xml" tests) || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests: counted as a failure" >&2
  exit 1
fi
if [ ! -f "$xml" ]; then
  echo "pytest wrote no report (exit status $status)" >&2
  exit 1
fi
"$venv/bin/python" - "$xml" "$counts" <<'PY' || exit 1
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
n = {k: sum(int(s.get(k, 0)) for s in suites) for k in ("tests", "errors", "failures", "skipped")}
failed = n["errors"] + n["failures"]
with open(sys.argv[2], "w") as f:
    f.write(f"{n['tests'] - failed - n['skipped']} {failed} {n['skipped']}\n")
PY
exit "$status"
