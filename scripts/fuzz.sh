#!/bin/bash
# Fuzzes each libFuzzer target for the given number of seconds, one after
# the other, starting from its seed corpus, and prints per target: time,
# total executions, executions per second, coverage (edges and features at
# the end), corpus size and findings. Usage:
#   scripts/fuzz.sh SECONDS [TARGET...]     (default: every target)
# New corpus entries go to build/fuzz/work/<target>/ (kept between runs, not
# committed); inputs that fail a target go to build/fuzz/findings/<target>/.
# Exits non-zero when any target had a finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: seconds must be a number" >&2; exit 2;; esac

cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls "$top/fuzz/corpus")
fi

export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

rows=()
found=0
for target in "${targets[@]}"; do
  bin="$build/${target}_fuzz"
  [ -x "$bin" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
  work="$build/work/$target"
  findings="$build/findings/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$work" "$findings"
  before=$(find "$findings" -type f | wc -l)
  echo "== $target: ${seconds}s (log: $log)"
  start=$(date +%s)
  set +e
  "$bin" "$work" "$top/fuzz/corpus/$target" -max_total_time="$seconds" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  stat() { awk -v k="stat::$1:" '$1 == k { print $2 }' "$log" | tail -n 1; }
  execs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
  new=$(( $(find "$findings" -type f | wc -l) - before ))
  if [ "$rc" -ne 0 ] && [ "$new" -eq 0 ]; then new=1; fi  # failed without an artifact
  if [ "$new" -gt 0 ]; then
    found=$((found + new))
    grep -m 5 -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" || true
  fi
  rows+=("$(printf '%-20s %6ss %12s %8s/s %6s %7s %6s %9s' "$target" "$elapsed" \
    "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$new")")
done

printf '\n%-20s %7s %12s %10s %6s %7s %6s %9s\n' target time executions rate cov ft corpus findings
printf '%s\n' "${rows[@]}"
[ "$found" -eq 0 ]
