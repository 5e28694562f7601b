#!/bin/bash
# A throwaway PostgreSQL cluster for the server tests, reachable only through
# a Unix socket in its own temporary directory.
#   pg_cluster.sh start      prints "DIR URL" (URL: the cluster's "postgres" database)
#   pg_cluster.sh stop DIR   stops the cluster and removes DIR
# As root the cluster runs as the "postgres" user that Debian's package creates.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pg_cluster: PostgreSQL server programs not found (package postgresql)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "${1:-}" in
  start)
    dir=$(mktemp -d /tmp/tandrel-pg.XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
    if ! as_owner "$bindir/initdb" -D "$dir/data" -U tandrel -A trust -E UTF8 \
        --no-locale >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1
    fi
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir" start >/dev/null; then
      cat "$dir/server.log" >&2; rm -rf "$dir"; exit 1
    fi
    echo "$dir postgresql:///postgres?host=$dir&user=tandrel"
    ;;
  stop)
    dir=${2:?directory}
    case "$dir" in /tmp/tandrel-pg.*) ;; *) echo "pg_cluster: not a test cluster: $dir" >&2; exit 1;; esac
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg_cluster.sh start | stop DIR" >&2
    exit 2
    ;;
esac
