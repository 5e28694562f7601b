#!/bin/bash
# Benchmarks of the program itself (bench/run.py): installs what is missing,
# builds the three trees, then measures. Prints figures; asserts nothing.
# Arguments go to bench/run.py (--rounds N, --warmup N).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh
exec /usr/bin/python3 bench/run.py "$@"
