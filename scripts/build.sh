#!/bin/bash
# Builds the three trees: native (core, unit tests, server), Windows 32-bit
# (the shipped tandrel.exe) and Windows 64-bit (for end-to-end tests on hosts
# that cannot run 32-bit code). Extra arguments go to every cmake configure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

configure_and_build() {
  local dir=$1; shift
  cmake -S "$top" -B "$top/build/$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$top/build/$dir" -j "$jobs"
}

configure_and_build native "${@}"
configure_and_build win32 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" "${@}"
configure_and_build win64 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake" "${@}"
