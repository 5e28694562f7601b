#!/bin/bash
# Builds the libFuzzer targets (fuzz/, clang, address and undefined-behaviour
# sanitizers) in build/fuzz and runs each once over every input of its seed
# corpus in fuzz/corpus/<target>/. Exits non-zero when a build fails or any
# input makes a target fail (a sanitizer report or a failed check).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"

echo "== fuzz targets (clang, fuzzer+address+undefined) in build/fuzz"
cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

echo "== corpus replay"
failed=0
total=0
for dir in "$top"/fuzz/corpus/*/; do
  target=$(basename "$dir")
  bin="$build/${target}_fuzz"
  mapfile -t inputs < <(find "$dir" -type f | sort)
  log="$build/replay-$target.log"
  if [ ! -x "$bin" ]; then
    echo "FAILED  $target: no target built for this corpus"
    failed=$((failed + 1))
  elif [ ${#inputs[@]} -eq 0 ]; then
    echo "FAILED  $target: empty corpus"
    failed=$((failed + 1))
  elif "$bin" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
    echo "passed  $target: ${#inputs[@]} inputs"
  else
    echo "FAILED  $target (log: $log)"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
  total=$((total + 1))
done
echo "replay: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
