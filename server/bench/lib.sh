# What the server's benchmark scripts share (sourced by bench.sh and
# scale.sh): a work directory cleared at exit, free ports, waiting for a
# listener, a process's CPU time and memory, the median of a console
# request's time. Loopback only.

# wrk's threads: 2, or 4 on a machine of 8 cores or more, where 2 of them
# cannot make connections as fast as the server answers them.
wrk_threads=${TANDREL_WRK_THREADS:-$(( $(nproc) >= 8 ? 4 : 2 ))}

# The load comes from one address: the rate of new registrations per client
# address (a guard against floods) would refuse most of it.
export TANDREL_NEW_PER_MINUTE=0

# At exit: the processes in `pids` are killed, the cluster in `pg_dir`
# stopped, `work` removed. Call once, with the directory's name prefix.
start_work() {  # prefix
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  pg_dir=""
  trap clear_work EXIT
}
clear_work() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$pg_dir" ]; then "$top/server/tests/support/pg_cluster.sh" stop "$pg_dir"; fi
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "bench: nothing answers on port $1" >&2; exit 1
}

cpu_ticks() {  # pid -> user+system clock ticks so far
  awk '{print $14 + $15}' "/proc/$1/stat"
}

kib() {  # pid field -> KiB
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

seconds_between() {  # t0 t1 (date +%s.%N) -> "N.NN s"
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f s", b - a}'
}

# The median of 5 requests' total time, in ms: curl arguments (the token's
# header is added).
console_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer bench-token" "$@")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}'
}
