#!/bin/bash
# Compares the registration server with nginx answering "return 200" (one
# worker, no access log), both on loopback, under wrk with a new connection
# per request. Runs alternate within one run: nginx, then a server scenario,
# round after round. Prints each run and the ratios of the medians:
#   repeats          a registration already stored, resent (goal >= 0.9 x nginx)
#   new, SQLite      every request a new registration, durable commit (>= 0.6 x)
#   new, PostgreSQL  the same against a throwaway local cluster (>= 0.5 x)
# and the p99 latency of each scenario against nginx's.
# Usage: server/bench/bench.sh [rounds (3)] [seconds per run (8)] [connections (32)]
# Needs a built tree (build/native/server/tandrel-server), nginx, wrk, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
server_bin=${TANDREL_SERVER_BIN:-$top/build/native/server/tandrel-server}
rounds=${1:-3}
seconds=${2:-8}
conns=${3:-32}
wrk_threads=2

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not installed" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "bench: build the server first ($server_bin)" >&2; exit 1; }

work=$(mktemp -d /tmp/tandrel-bench.XXXXXX)
pids=()
pg_dir=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$pg_dir" ]; then "$top/server/tests/pg_cluster.sh" stop "$pg_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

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
pids+=($!)
wait_port "$nginx_port"

start_server() {  # name, flags...
  local name=$1; shift
  local port
  port=$(free_port)
  "$server_bin" --listen=127.0.0.1 --port="$port" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_port "$port"
  echo "$port"
}

sqlite_port=$(start_server sqlite --sqlite="$work/registrations.sqlite")
read -r pg_dir pg_url < <("$top/server/tests/pg_cluster.sh" start)
pg_port=$(start_server postgres --postgres="$pg_url")

# The registration that the repeat runs resend, stored once beforehand.
curl -s -o /dev/null "http://127.0.0.1:$sqlite_port/ls/lsreg.asp?fname=Repeat&lname=Bench&zip=12345&email=bench%40example.invalid&country=United%20States&sex=Rather%20Not%20Say&age=&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000"

run() {  # label port mode -> appends "label rps p99us" to results
  local label=$1 port=$2 mode=$3
  local line
  line=$(wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 5s \
    -s "$here/registrations.lua" "http://127.0.0.1:$port/" -- "$mode" "$RANDOM$RANDOM" |
    grep '^RESULT')
  printf '%-16s %s\n' "$label" "$line"
  local rps p99
  rps=$(sed 's/.*rps=\([0-9.]*\).*/\1/' <<<"$line")
  p99=$(sed 's/.*p99us=\([0-9]*\).*/\1/' <<<"$line")
  echo "$label $rps $p99" >>"$work/results"
}

echo "wrk: $wrk_threads threads, $conns connections, ${seconds}s per run, $rounds rounds, Connection: close"
for round in $(seq 1 "$rounds"); do
  echo "-- round $round"
  run nginx "$nginx_port" repeat
  run repeat "$sqlite_port" repeat
  run nginx "$nginx_port" repeat
  run new-sqlite "$sqlite_port" new
  run nginx "$nginx_port" repeat
  run new-postgres "$pg_port" new
done

python3 - "$work/results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, rps, p99 = line.split()
    runs.setdefault(label, []).append((float(rps), int(p99)))
med = lambda xs: statistics.median(xs)
n_rps = med([r for r, _ in runs["nginx"]]); n_p99 = med([p for _, p in runs["nginx"]])
print(f"\nnginx: {n_rps:.0f} req/s, p99 {n_p99/1000:.2f} ms (median of {len(runs['nginx'])})")
goals = {"repeat": 0.9, "new-sqlite": 0.6, "new-postgres": 0.5}
for label, goal in goals.items():
    rps = med([r for r, _ in runs[label]]); p99 = med([p for _, p in runs[label]])
    print(f"{label:13s} {rps:8.0f} req/s  ratio {rps/n_rps:.2f} (goal >= {goal})"
          f"  p99 {p99/1000:.2f} ms, p99 ratio {p99/n_p99:.2f}")
PY
