#!/bin/bash
# The shipped PE32 under every Windows version Wine can report: runs the
# start-up, resend, Send, probe and About tests once per version (one pytest
# run, --windows-versions) and prints a table of version x module.
#
#   bash scripts/test-versions.sh [VERSIONS [PYTEST ARGS...]]
#   (VERSIONS: e.g. win95,nt351; all by default)
#
# Installs and builds what is missing first, as the test command does.
# Exits non-zero when any test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
versions=${1:-all}
modules=(startup resend send probe about)
files=()
for module in "${modules[@]}"; do files+=("tests/e2e/test_$module.py"); done

scripts/install-deps.sh
scripts/build.sh >/dev/null

report=$(mktemp --suffix=.xml)
trap 'rm -f "$report"' EXIT
status=0
TANDREL_E2E_ARCH=win32 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --windows-versions="$versions" --junitxml="$report" \
  "${files[@]}" "${@:2}" || status=$?
if [ ! -s "$report" ]; then
  echo "test-versions: pytest wrote no report (status $status)" >&2
  exit "$status"
fi
/usr/bin/python3 - "$report" "${modules[@]}" <<'PY'
"""The table: one row per Windows version, one column per module, each cell
"passed/run" (and how many failed or were skipped)."""
import collections
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, "tests/e2e")
from harness.wine import WINDOWS_VERSIONS  # noqa: E402

report, modules = sys.argv[1], sys.argv[2:]
cells = collections.defaultdict(collections.Counter)
for case in ET.parse(report).iter("testcase"):
    module = case.get("classname", "").rsplit(".", 1)[-1]
    module = module.removeprefix("test_")
    params = case.get("name", "").partition("[")[2].rstrip("]").split("-")
    version = next((p for p in params if p in WINDOWS_VERSIONS), None)
    outcome = "passed"
    for tag in ("failure", "error", "skipped"):
        if case.find(tag) is not None:
            outcome = tag
    cells[version, module][outcome] += 1

def cell(counts):
    run = sum(counts.values()) - counts["skipped"]
    text = f"{counts['passed']}/{run}" if run else "-"
    bad = counts["failure"] + counts["error"]
    if bad:
        text += f" ({bad} FAILED)"
    if counts["skipped"]:
        text += f" ({counts['skipped']} skipped)"
    return text

rows = [v for v in WINDOWS_VERSIONS if any(k[0] == v for k in cells)]
table = [["version", *modules]]
table += [[v, *(cell(cells[v, m]) for m in modules)] for v in rows]
widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
print()
print("PE32 under each Windows version (passed/run):")
for row in table:
    print("  ".join(text.ljust(w) for text, w in zip(row, widths)).rstrip())
PY
exit "$status"
