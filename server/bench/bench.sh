#!/bin/bash
# The registration server's benchmark figures, in one run (loopback only):
#  1. throughput against nginx answering "return 200" (one worker, no access
#     log), both under wrk with a new connection per request, runs
#     alternating round after round; ratios of the medians and p99 ratios:
#       repeats          a registration already stored, resent (goal >= 0.9 x nginx)
#       new, SQLite      every request a new registration, durable commit (>= 0.6 x)
#       new, PostgreSQL  the same against a throwaway local cluster (>= 0.5 x)
#     and the CPU time each server spends per request;
#  2. the flood: valid registrations while 10,000 idle and 1,000 half-sent
#     connections from 200 loopback addresses are held (flood.py);
#  3. a large store: STORED registrations written with the store's own batch
#     path (tandrel-bench-fill), then the time to the first answer, resident
#     memory at start and while resending random ones of them, and during a
#     whole CSV export (with new registrations going on, and their rate
#     without an export beside it), the console's list
#     (first page, a page sorted by last seen, a search by name, by e-mail
#     and by code; goal < 50 ms each) and its figures page, on SQLite and
#     PostgreSQL.
# Prints the machine's load average before and after.
# Usage: server/bench/bench.sh [rounds (3)] [seconds per run (8)] [connections (32)]
#                              [stored (1000000)]
# TANDREL_BENCH_PARTS="1" (say) runs only the parts named (default "1 2 3").
# Needs a built tree (build/native/server/tandrel-server), nginx, wrk, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
server_bin=${TANDREL_SERVER_BIN:-$top/build/native/server/tandrel-server}
rounds=${1:-3}
seconds=${2:-8}
conns=${3:-32}
stored=${4:-1000000}
fill_bin=${TANDREL_FILL_BIN:-$(dirname "$server_bin")/tandrel-bench-fill}
writer_bin=${TANDREL_WRITER_BIN:-$(dirname "$server_bin")/tandrel-bench-writer}
parts=" ${TANDREL_BENCH_PARTS:-1 2 3} "
part() { [[ $parts == *" $1 "* ]]; }
# The flood holds 11,000 connections: this shell, the server and flood.py
# need as many descriptors.
ulimit -n "$(ulimit -Hn)"

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not installed" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "bench: build the server first ($server_bin)" >&2; exit 1; }
[ -x "$fill_bin" ] || { echo "bench: build the native tree first ($fill_bin)" >&2; exit 1; }
[ -x "$writer_bin" ] || { echo "bench: build the native tree first ($writer_bin)" >&2; exit 1; }
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# shellcheck source=lib.sh
source "$here/lib.sh"
start_work tandrel-bench

# nginx: one worker, no access log, every request answered 200.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; location / { return 200; } }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
pids+=($nginx_pid)
wait_port "$nginx_port"

sqlite_port=$(free_port)
"$server_bin" --listen=127.0.0.1 --port="$sqlite_port" --sqlite="$work/registrations.sqlite" \
  >"$work/sqlite.out" 2>&1 &
sqlite_pid=$!
pids+=($sqlite_pid)
wait_port "$sqlite_port"

read -r pg_dir pg_url < <("$top/server/tests/support/pg_cluster.sh" start)
pg_port=$(free_port)
"$server_bin" --listen=127.0.0.1 --port="$pg_port" --postgres="$pg_url" >"$work/postgres.out" 2>&1 &
pg_pid=$!
pids+=($pg_pid)
wait_port "$pg_port"
nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)

# The registration that the repeat runs resend, stored once beforehand.
curl -s -o /dev/null "http://127.0.0.1:$sqlite_port/ls/lsreg.asp?fname=Repeat&lname=Bench&zip=12345&email=bench%40example.invalid&country=United%20States&sex=Rather%20Not%20Say&age=&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000"

run() {  # label port mode pid -> appends "label rps p99us cpu_us_per_request" to results
  local label=$1 port=$2 mode=$3 pid=$4
  local line t0 t1
  t0=$(cpu_ticks "$pid")
  line=$(wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 5s \
    -s "$here/registrations.lua" "http://127.0.0.1:$port/" -- "$mode" "$RANDOM$RANDOM" |
    grep '^RESULT')
  t1=$(cpu_ticks "$pid")
  local rps p99 requests cpu
  rps=$(sed 's/.*rps=\([0-9.]*\).*/\1/' <<<"$line")
  p99=$(sed 's/.*p99us=\([0-9]*\).*/\1/' <<<"$line")
  requests=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")
  cpu=$(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) / (requests > 0 ? requests : 1) ))
  printf '%-16s %s cpu_us_per_request=%d\n' "$label" "$line" "$cpu"
  echo "$label $rps $p99 $cpu" >>"$work/results"
}

if part 1; then
  echo "wrk: $wrk_threads threads, $conns connections, ${seconds}s per run, $rounds rounds, Connection: close"
  for round in $(seq 1 "$rounds"); do
    echo "-- round $round"
    run nginx "$nginx_port" repeat "$nginx_worker"
    run repeat "$sqlite_port" repeat "$sqlite_pid"
    run nginx "$nginx_port" repeat "$nginx_worker"
    run new-sqlite "$sqlite_port" new "$sqlite_pid"
    run nginx "$nginx_port" repeat "$nginx_worker"
    run new-postgres "$pg_port" new "$pg_pid"
  done

  python3 - "$work/results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, rps, p99, cpu = line.split()
    runs.setdefault(label, []).append((float(rps), int(p99), int(cpu)))
def med(label, i):
    return statistics.median([run[i] for run in runs[label]])
n_rps, n_p99, n_cpu = med("nginx", 0), med("nginx", 1), med("nginx", 2)
print(f"\nnginx         {n_rps:8.0f} req/s  p99 {n_p99/1000:.2f} ms  "
      f"{n_cpu:.0f} us CPU/request (median of {len(runs['nginx'])})")
goals = {"repeat": 0.9, "new-sqlite": 0.6, "new-postgres": 0.5}
for label, goal in goals.items():
    rps, p99, cpu = med(label, 0), med(label, 1), med(label, 2)
    print(f"{label:13s} {rps:8.0f} req/s  ratio {rps/n_rps:.2f} (goal >= {goal})  "
          f"p99 {p99/1000:.2f} ms, p99 ratio {p99/n_p99:.2f}  {cpu:.0f} us CPU/request")
print("(CPU/request counts the server process only, not PostgreSQL's; ratios of medians)")
PY

  echo
  echo "-- the writer alone (no HTTP): 32 threads, one new registration each at a time"
  "$writer_bin" --sqlite="$work/writer-alone.sqlite" --seconds="$seconds" | sed 's/^/SQLite: /'
  "$writer_bin" --postgres="$pg_url" --seconds="$seconds" | sed 's/^/PostgreSQL: /'
fi

# ---------------------------------------------------------------- 2. flood
if part 2; then
  echo
  echo "-- flood (default limits: 16384 connections, 64 per address, 5 s head time-out)"
  python3 "$here/flood.py" "$sqlite_port" "$sqlite_pid"
fi

# ------------------------------------------------------------ 3. large store
large_store() {  # label fill-flag server-flag [command to run after the fill...]
  local label=$1 fill_flag=$2 server_flag=$3
  echo
  echo "-- $label with $stored registrations"
  "$fill_bin" "$fill_flag" --count="$stored" | sed "s/^/$label: /"
  if [ $# -gt 3 ]; then
    echo "$label: after the fill: ${*:4}"
    "${@:4}" >/dev/null
  fi
  local port console pid t0 t1 line
  port=$(free_port)
  console=$(free_port)
  local first="http://127.0.0.1:$port/ls/lsreg.asp?fname=bulk1&lname=Bench&zip=12345&email=bench%40example.invalid&country=United%20States&sex=Rather%20Not%20Say&age=1&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000"
  t0=$(date +%s.%N)
  "$server_bin" --listen=127.0.0.1 --port="$port" --admin-port="$console" "$server_flag" \
    --token=bench-token >"$work/large.out" 2>&1 &
  pid=$!
  pids+=($pid)
  until curl -s -o /dev/null -w '%{http_code}' "$first" 2>/dev/null | grep -q 200; do sleep 0.01; done
  t1=$(date +%s.%N)
  echo "$label: first answer $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f s", b - a}') after start;" \
       "RSS $(mib "$(kib "$pid" VmRSS)")"
  echo 5 >"/proc/$pid/clear_refs"  # resets the peak (VmHWM)
  line=$(wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 5s -s "$here/registrations.lua" \
    "http://127.0.0.1:$port/" -- spread "$RANDOM" "$stored" | grep '^RESULT')
  echo "$label: resending random ones: $line"
  echo "$label: RSS while resending $(mib "$(kib "$pid" VmRSS)"), peak $(mib "$(kib "$pid" VmHWM)")"
  # New registrations on 8 connections, first alone, then during an export.
  line=$(wrk -t1 -c8 -d"${seconds}s" --timeout 5s -s "$here/registrations.lua" \
    "http://127.0.0.1:$port/" -- new "$RANDOM" | grep '^RESULT')
  echo "$label: new registrations (8 connections) without an export: $line"
  echo 5 >"/proc/$pid/clear_refs"
  wrk -t1 -c8 -d"${seconds}s" --timeout 5s -s "$here/registrations.lua" \
    "http://127.0.0.1:$port/" -- new "$RANDOM" >"$work/during-export" &
  local wrk_pid=$!
  t0=$(date +%s.%N)
  local bytes
  bytes=$(curl -s -H "Authorization: Bearer bench-token" \
    "http://127.0.0.1:$console/admin/registrations.csv?raw=1" | wc -c)
  t1=$(date +%s.%N)
  wait "$wrk_pid"
  echo "$label: export of $bytes bytes in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f s", b - a}')," \
       "peak RSS $(mib "$(kib "$pid" VmHWM)"); new registrations meanwhile (8 connections):" \
       "$(grep '^RESULT' "$work/during-export")"
  # The console: each request 5 times, the median of curl's total time.
  local code
  code=$(curl -s -H "Authorization: Bearer bench-token" -d "q=bulk424242" \
    "http://127.0.0.1:$console/admin" | grep -o '>[0-9A-Z]\{4\}-[0-9A-Z-]\{14\}<' | head -n 1 | tr -d '<>')
  console_time() {  # what, curl arguments -> "LABEL: console WHAT  N ms"
    local what=$1; shift
    printf '%s: console %-36s %7s ms (median of 5)\n' "$label" "$what" "$(console_ms "$@")"
  }
  console_time "list, first page" "http://127.0.0.1:$console/admin"
  console_time "list, first page by last seen" "http://127.0.0.1:$console/admin?sort=last"
  console_time "list, a page half-way down" \
    "http://127.0.0.1:$console/admin?after=$(( $(date +%s) - 15 * 86400 )).500000"
  console_time "search by name (bulk424242)" -d "q=bulk424242" "http://127.0.0.1:$console/admin"
  console_time "search by e-mail (bench@)" -d "q=bench%40" "http://127.0.0.1:$console/admin"
  console_time "search by code ($code)" -d "q=$code" "http://127.0.0.1:$console/admin"
  console_time "filter country and newsletter" \
    "http://127.0.0.1:$console/admin?country=Norway&ml=1"
  console_time "figures page (30 days)" "http://127.0.0.1:$console/admin/figures"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

if part 3; then
  large_store SQLite --sqlite="$work/large.sqlite" --sqlite="$work/large.sqlite"
  # A fresh cluster, holding only the filled registrations.
  kill "$pg_pid" 2>/dev/null || true
  "$top/server/tests/support/pg_cluster.sh" stop "$pg_dir" >/dev/null 2>&1 || true
  read -r pg_dir pg_url < <("$top/server/tests/support/pg_cluster.sh" start)
  # The statistics autovacuum gathers within a minute of a bulk load, taken
  # at once: without them PostgreSQL's planner guesses that a narrow search
  # matches many rows and walks the sort order's index instead (seconds).
  large_store PostgreSQL --postgres="$pg_url" --postgres="$pg_url" psql -q "$pg_url" -c ANALYZE
fi

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
