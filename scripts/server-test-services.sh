#!/usr/bin/env bash
# A throw-away PostgreSQL server on loopback for the server tests and benchmarks:
#   scripts/server-test-services.sh pg-start DIR PORT   prints the database URL when ready
#   scripts/server-test-services.sh pg-stop DIR
# PostgreSQL refuses to run as root: when run as root, the cluster belongs to the "postgres"
# user (created by the Debian package) and its commands run through runuser.
set -euo pipefail
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[ -x "$bin/initdb" ] || { echo "server-test-services: PostgreSQL is not installed" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

case "${1:-}" in
pg-start)
    dir="$2"
    port="$3"
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -A trust -U nubo --no-sync -E UTF8 >"$dir/initdb.log" 2>&1
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c max_connections=200" \
        start >/dev/null
    echo "postgresql://nubo@127.0.0.1:$port/postgres"
    ;;
pg-stop)
    dir="$2"
    if [ -d "$dir/data" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 pg-start DIR PORT | pg-stop DIR" >&2
    exit 2
    ;;
esac
