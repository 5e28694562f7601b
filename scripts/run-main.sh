#!/bin/bash
# The main job: installs what is missing (and makes 32-bit Wine runnable),
# builds everything, and runs the shipped tandrel.exe under Wine against a
# local registration server (see scripts/run_main.py).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "run-main: the shipped PE32 (build/win32) in a win32 prefix, under" \
  "32-bit Wine (through qemu-i386 where the kernel cannot run i386 code)"

scripts/install-deps.sh
scripts/build.sh
exec /usr/bin/python3 scripts/run_main.py "$@"
