#!/bin/bash
# Builds the native tree (portable core, unit tests, server) in build/asan
# with AddressSanitizer and UndefinedBehaviorSanitizer and runs all of its
# CTest tests there. Any sanitizer report fails the test that raised it.
# Uses clang when it is installed, else gcc. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/asan"

if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  cc=clang; cxx=clang++
else
  cc=gcc; cxx=g++
fi

echo "== sanitizer build ($cxx, address+undefined) in build/asan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTANDREL_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# Reports go to stderr with a stack; the first one ends the process.
# Leak checking is on; the server tests' child servers inherit these too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

echo "== unit and server tests under the sanitizers"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
