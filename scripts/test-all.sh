#!/bin/bash
# Runs every test: installs what is missing (and makes 32-bit Wine runnable),
# builds the native, 32-bit and 64-bit Windows trees, runs the unit and
# server tests (CTest), the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets over their corpora, and the
# end-to-end tests of the real program under Wine (pytest): every one on the
# shipped PE32, and those marked win64 on the 64-bit build as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "test-all: end to end, the shipped PE32 (build/win32) runs every test" \
  "in a win32 prefix (32-bit Wine, through qemu-i386 where the kernel" \
  "cannot run i386 code), the 64-bit build (build/win64) the start-up," \
  "resend, Send and os tag tests in a win64 prefix"

scripts/install-deps.sh
scripts/build.sh

echo "== unit and server tests"
(cd build/native && ctest --output-on-failure -j "$(nproc)")

scripts/test-sanitizers.sh
scripts/replay-corpora.sh

echo "== end-to-end tests under Wine: the 64-bit build, tests marked win64"
TANDREL_E2E_ARCH=win64 /usr/bin/python3 -m pytest -q -m win64 tests/e2e

# One worker a core, each module on one worker (its shared Wine): a case
# under the emulator leaves a core idle much of the time.
echo "== end-to-end tests under Wine: the shipped PE32, every test"
TANDREL_E2E_ARCH=win32 /usr/bin/python3 -m pytest -q -n "$(nproc)" \
  --dist loadfile tests/e2e
