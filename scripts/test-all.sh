#!/bin/bash
# Runs every test: installs what is missing, builds the native, 32-bit and
# 64-bit Windows trees, runs the unit and server tests (CTest), the same
# under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets
# over their corpora, and the end-to-end tests of the real program under
# Wine (pytest).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
scripts/build.sh

echo "== unit and server tests"
(cd build/native && ctest --output-on-failure -j "$(nproc)")

scripts/test-sanitizers.sh
scripts/replay-corpora.sh

echo "== end-to-end tests under Wine"
/usr/bin/python3 -m pytest -q tests/e2e
