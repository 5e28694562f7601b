#!/bin/bash
# The server as its store grows (loopback only): for SQLite and PostgreSQL,
# at each number of stored registrations given (filled with the store's own
# batch path, tandrel-bench-fill, first seen over the last DAYS days), it
# prints
#   - new registrations a second over HTTP (wrk, a new connection a request,
#     each answered after its durable commit), their p99, the server's CPU
#     per request and the rows it put in a commit;
#   - the store's floor: tandrel-bench-floor alone on the store, one INSERT
#     a row, committing as many rows a time as the server did, each commit
#     as durable; and the server's rate as a ratio to it (goal >= 1.0); on
#     PostgreSQL also one INSERT of the batch's arrays a commit, for
#     comparison;
#   - resends a second (random ones of the stored registrations) and their
#     p99, with the cache and without it (each looked up in the store), and
#     while new registrations go on (4 more connections); with the store's
#     files in the system's cache first, as a server that has run a while
#     has them (how much of them was there before is printed: right after a
#     fill, a random look-up may read the disk);
#   - the time from start to the first answer, resident memory at start,
#     while resending, and at its peak during an export (goal < 64 MiB);
#   - the console: the list's first page, a search by name, the figures
#     page for 30 days and for every day; an export's time;
# and at the end each size's rates as a ratio to those of the first size
# (goal >= 0.8), and new registrations on each filled store against an empty
# store measured just before each round (the host drifts while a store
# fills). At size 0 the resends go to 1,000 registrations stored
# after the new-registration run.
# Usage: server/bench/scale.sh [sizes ("0 1000000")] [seconds (8)] [connections (32)]
#   TANDREL_SCALE_STORES   which stores ("sqlite postgres")
#   TANDREL_SCALE_DAYS     days the fill spreads first sightings over (1095)
#   TANDREL_SCALE_ROUNDS   rounds of new registrations and floor (3)
#   TANDREL_SCALE_PERF=1   also records the first new-registration run with
#                          perf and prints CPU per request by stage (stages.py)
#   TANDREL_SCALE_PG       the PostgreSQL cluster's settings ("max_wal_size=16GB
#                          checkpoint_timeout=15min": checkpoints by time, as
#                          server/README asks of a database for millions)
# Filling takes minutes per ten million: run it by hand, never in CI. Needs
# a built tree, wrk, curl (and perf for TANDREL_SCALE_PERF).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
bin=${TANDREL_BIN_DIR:-$top/build/native/server}
sizes=${1:-0 1000000}
seconds=${2:-8}
conns=${3:-32}
rounds=${TANDREL_SCALE_ROUNDS:-3}
stores=${TANDREL_SCALE_STORES:-sqlite postgres}
days=${TANDREL_SCALE_DAYS:-1095}
pg_settings=${TANDREL_SCALE_PG-max_wal_size=16GB checkpoint_timeout=15min}
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "scale: $tool not installed" >&2; exit 1; }
done
for b in tandrel-server tandrel-bench-fill tandrel-bench-floor; do
  [ -x "$bin/$b" ] || { echo "scale: build the native tree first ($bin/$b)" >&2; exit 1; }
done
# shellcheck source=lib.sh
source "$here/lib.sh"
export PGOPTIONS="-c client_min_messages=warning"  # no notices from the tools' migrations
start_work tandrel-scale
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "scale: sizes $sizes; ${seconds}s a run, $conns connections, wrk $wrk_threads threads;" \
     "first sightings over $days days; load average $(load) ($(nproc) cores)"

# The store's files read into the system's cache, saying how much of them
# was there before.
warm() {  # label file...
  local before="?" total
  if command -v fincore >/dev/null; then  # util-linux-extra
    before=$(fincore -b -n -o RES "${@:2}" | awk '{s += $1} END {printf "%.0f", s / 1048576}')
  fi
  total=$(du -cm "${@:2}" | tail -n 1 | cut -f1)
  cat "${@:2}" >/dev/null
  echo "$1: store files $total MiB, $before MiB of them in the system's cache before; read into it"
}
store_files() {  # name -> the store's files
  case $1 in
    SQLite) ls "$work"/scale.sqlite* ;;
    PostgreSQL) find "$pg_dir/data/base" -type f ;;
  esac
}

# A store of the same kind with nothing in it, made afresh; its flag.
empty_store() {  # name
  case $1 in
    SQLite)
      rm -f "$work"/empty.sqlite*
      echo "--sqlite=$work/empty.sqlite" ;;
    PostgreSQL)
      psql -q "$pg_url" -c "DROP DATABASE IF EXISTS scale_empty" -c "CREATE DATABASE scale_empty"
      echo "--postgres=${pg_url/\/\/\/postgres?/\/\/\/scale_empty?}" ;;
  esac
}

registration() {  # fname -> a registration's path
  echo "/ls/lsreg.asp?fname=$1&lname=Bench&zip=12345&email=bench%40example.invalid&country=Norway&sex=Rather%20Not%20Say&age=&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000"
}

# Starts the server on the store; sets port, console and pid, and prints
# the time to its first answer and its memory then.
start_server() {  # store-flag label [more flags...]
  port=$(free_port)
  console=$(free_port)
  local t0 t1
  t0=$(date +%s.%N)
  "$bin/tandrel-server" --listen=127.0.0.1 --port="$port" --admin-port="$console" "$1" \
    --token=bench-token "${@:3}" >"$work/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  until curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$(registration "probe$RANDOM$RANDOM")" \
      2>/dev/null | grep -q 200; do sleep 0.01; done
  t1=$(date +%s.%N)
  echo "$2: start to first answer $(seconds_between "$t0" "$t1"); RSS at start $(mib "$(kib "$pid" VmRSS)")"
}

stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

wrk_run() {  # mode nonce [count] -> the RESULT line
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 5s -s "$here/registrations.lua" \
    "http://127.0.0.1:$port/" -- "$@" | grep '^RESULT'
}
field() { sed "s/.*$1=\([0-9.]*\).*/\1/" <<<"$2"; }  # name line -> value
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# One store at every size.
scale_store() {  # name store-flag count-command...
  local name=$1 flag=$2
  local filled=0 size label line t0 t1 ticks requests cpu rows commits batch floor_line
  for size in $sizes; do
    label="$name $size"
    echo
    echo "-- $label (load average $(load))"
    if [ "$size" -gt "$filled" ]; then
      "$bin/tandrel-bench-fill" "$flag" --count="$size" --first="$filled" --days="$days" |
        sed "s/^/$label: fill: /"
      filled=$size
      if [ "$name" = PostgreSQL ]; then psql -q "$pg_url" -c ANALYZE; fi
    fi
    echo "$label: $("${@:3}" 2>/dev/null || echo 0) registrations stored"
    local files=()
    mapfile -t files < <(store_files "$name" 2>/dev/null)
    if [ "${#files[@]}" -gt 0 ]; then warm "$label" "${files[@]}"; fi

    # New registrations, then the floor alone at the batch size they made,
    # round after round; the medians. On a filled store each round comes
    # right after one on an empty store of the same kind: the host's disk
    # and CPU drift over the minutes a fill takes, so the rate against
    # size 0 is taken against that one too.
    local round server_rates=() floor_rates=() empty_rates=()
    for round in $(seq 1 "$rounds"); do
      if [ "$filled" -gt 0 ]; then
        local empty_flag
        empty_flag=$(empty_store "$name")
        start_server "$empty_flag" "$label (an empty store)"
        line=$(wrk_run new "$RANDOM$RANDOM")
        stop_server
        echo "$label: new registrations on an empty store just before: $line (load average $(load))"
        empty_rates+=("$(field rps "$line")")
      fi
      start_server "$flag" "$label"
      if [ "${TANDREL_SCALE_PERF:-0}" = 1 ] && [ "$round" = 1 ]; then
        perf record -q -e cpu-clock -F 499 --call-graph dwarf -p "$pid" -o "$work/perf.data" \
          -- sleep "$seconds" >/dev/null 2>&1 &
        local perf_pid=$!
      fi
      ticks=$(cpu_ticks "$pid")
      line=$(wrk_run new "$RANDOM$RANDOM")
      ticks=$(( $(cpu_ticks "$pid") - ticks ))
      if [ "${TANDREL_SCALE_PERF:-0}" = 1 ] && [ "$round" = 1 ]; then wait "$perf_pid" || true; fi
      requests=$(field requests "$line")
      cpu=$(( ticks * 1000000 / $(getconf CLK_TCK) / (requests > 0 ? requests : 1) ))
      stop_server
      read -r rows commits < <(sed -n 's/.*stopped; \([0-9]*\) rows written in \([0-9]*\) transactions.*/\1 \2/p' \
        "$work/server.log")
      rows=${rows:-0}
      commits=${commits:-0}
      batch=$(( (rows + commits / 2) / (commits > 0 ? commits : 1) ))
      batch=$(( batch > 0 ? batch : 1 ))
      echo "$label: new registrations: $line cpu_us_per_request=$cpu rows_a_commit=$batch" \
           "(load average $(load))"
      if [ "${TANDREL_SCALE_PERF:-0}" = 1 ] && [ "$round" = 1 ]; then
        perf script -F comm,ip,sym -i "$work/perf.data" 2>/dev/null |
          python3 "$here/stages.py" --hz 499 --requests "$requests" | sed "s/^/$label: stages: /"
      fi
      floor_line=$("$bin/tandrel-bench-floor" "$flag" --batch="$batch" --seconds="$seconds")
      echo "$label: $floor_line (load average $(load))"
      if [ "$name" = PostgreSQL ]; then
        echo "$label: one statement a commit: $("$bin/tandrel-bench-floor" "$flag" \
          --statement=batch --batch="$batch" --seconds="$seconds")"
      fi
      server_rates+=("$(field rps "$line")")
      floor_rates+=("$(sed 's/floor: \([0-9]*\) rows.*/\1/' <<<"$floor_line")")
    done
    local server_median floor_median
    server_median=$(median "${server_rates[@]}")
    floor_median=$(median "${floor_rates[@]}")
    echo "$label: new registrations $server_median a second, floor $floor_median (medians of" \
         "$rounds): $(awk -v s="$server_median" -v f="$floor_median" 'BEGIN {printf "%.2f", s / f}')" \
         "of the floor (goal >= 1.0)"
    echo "$name $size new $server_median" >>"$work/rates"
    if [ "${#empty_rates[@]}" -gt 0 ]; then
      local empty_median
      empty_median=$(median "${empty_rates[@]}")
      echo "$label: new registrations $server_median a second against $empty_median on an empty" \
           "store just before (medians of $rounds): $(awk -v s="$server_median" -v e="$empty_median" \
           'BEGIN {printf "%.2f", s / e}') of it (goal >= 0.8)"
      echo "$name $size beside $server_median $empty_median" >>"$work/beside"
    fi

    # Resends, memory, the console and an export.
    if [ "$filled" -eq 0 ]; then
      "$bin/tandrel-bench-fill" "$flag" --count=1000 --days="$days" >/dev/null
      filled=1000
    fi
    mapfile -t files < <(store_files "$name")
    warm "$label" "${files[@]}"
    start_server "$flag" "$label"
    echo 5 >"/proc/$pid/clear_refs"  # resets the peak (VmHWM)
    line=$(wrk_run spread "$RANDOM" "$filled")
    echo "$label: resends (random ones of $filled): $line"
    echo "$name $size resend $(field rps "$line")" >>"$work/rates"
    echo "$label: RSS while resending $(mib "$(kib "$pid" VmRSS)"), peak $(mib "$(kib "$pid" VmHWM)")"
    local admin="http://127.0.0.1:$console/admin"
    local today from_all
    today=$(date -u +%Y-%m-%d)
    from_all=$(date -u -d "-$(( days + 10 )) days" +%Y-%m-%d)
    echo "$label: console list, first page $(console_ms "$admin") ms;" \
         "search by name (bulk$(( filled / 2 ))) $(console_ms -d "q=bulk$(( filled / 2 ))" "$admin") ms;" \
         "figures, 30 days $(console_ms "$admin/figures") ms;" \
         "figures, every day ($from_all to $today) $(console_ms "$admin/figures?from=$from_all&to=$today") ms" \
         "(medians of 5)"
    echo 5 >"/proc/$pid/clear_refs"
    t0=$(date +%s.%N)
    local bytes
    bytes=$(curl -s -H "Authorization: Bearer bench-token" "$admin/registrations.csv?raw=1" | wc -c)
    t1=$(date +%s.%N)
    echo "$label: export of $bytes bytes in $(seconds_between "$t0" "$t1"), peak RSS" \
         "$(mib "$(kib "$pid" VmHWM)") (load average $(load))"
    stop_server
    # Resends that the cache does not answer: each looked up in the store.
    start_server "$flag" "$label" --cache-max=0
    line=$(wrk_run spread "$RANDOM" "$filled")
    echo "$label: resends without the cache (--cache-max=0): $line (load average $(load))"
    echo "$name $size resend-uncached $(field rps "$line")" >>"$work/rates"
    stop_server
    # Resends while new registrations go on (a second wrk, 4 connections).
    start_server "$flag" "$label"
    wrk -t1 -c4 -d"${seconds}s" --timeout 5s -s "$here/registrations.lua" \
      "http://127.0.0.1:$port/" -- new "$RANDOM$RANDOM" | grep '^RESULT' >"$work/meanwhile" &
    local meanwhile=$!
    line=$(wrk_run spread "$RANDOM" "$filled")
    wait "$meanwhile" || true
    echo "$label: resends while new registrations go on: $line;" \
         "new meanwhile: $(sed 's/^RESULT //' "$work/meanwhile") (load average $(load))"
    stop_server
  done
}

for store in $stores; do
  case $store in
    sqlite)
      scale_store SQLite --sqlite="$work/scale.sqlite" \
        sqlite3 "$work/scale.sqlite" "SELECT count(*) FROM registrations"
      ;;
    postgres)
      pg_flags=()
      for setting in $pg_settings; do pg_flags+=(-c "$setting"); done
      read -r pg_dir pg_url < <("$top/server/tests/support/pg_cluster.sh" start "${pg_flags[@]}")
      echo "PostgreSQL settings: ${pg_settings:-the defaults}"
      scale_store PostgreSQL --postgres="$pg_url" \
        psql -Atq "$pg_url" -c "SELECT count(*) FROM registrations"
      "$top/server/tests/support/pg_cluster.sh" stop "$pg_dir"
      pg_dir=""
      ;;
    *) echo "scale: unknown store $store" >&2; exit 2 ;;
  esac
done

echo
echo "-- rates as a ratio to the first size's (goal >= 0.8)"
awk '{ key = $1 " " $3; if (!(key in first)) first[key] = $4;
       printf "%-10s %-6s %10s stored: %8.0f a second, %.2f of the first size\n",
              $1, $3, $2, $4, (first[key] > 0 ? $4 / first[key] : 0) }' "$work/rates"
if [ -s "$work/beside" ]; then
  echo
  echo "-- new registrations against an empty store measured just before each round (goal >= 0.8)"
  awk '{ printf "%-10s %10s stored: %8.0f a second, %8.0f on the empty store, %.2f of it\n",
                $1, $2, $4, $5, ($5 > 0 ? $4 / $5 : 0) }' "$work/beside"
fi
echo "load average at end: $(load)"
