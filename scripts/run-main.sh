#!/bin/bash
# The main job: installs what is missing, builds everything, and runs tandrel
# under Wine against a local registration server (see scripts/run_main.py).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh
exec /usr/bin/python3 scripts/run_main.py "$@"
