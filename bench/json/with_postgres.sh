#!/bin/sh
# Runs COMMAND... beside a throwaway PostgreSQL 15 server listening on
# 127.0.0.1 only, at a free port, its data in a temporary directory owned by
# the postgres user (the server refuses to run as root). COMMAND finds the
# connection string in DZ_BENCH_PG. The server is stopped and its directory
# removed when the command ends, fails or is interrupted.
#
# Parallel query and JIT are off, so that the server's figures are per core,
# like ours, and not charged with compile time; durability is off (the
# benchmarks only read).
#
#   bench/json/with_postgres.sh COMMAND [ARG...]
set -eu
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
if [ ! -x "$PGBIN/pg_ctl" ]; then
  echo "PostgreSQL 15 is not installed (Debian: postgresql-15): running without the peer" >&2
  exec "$@"
fi

WORK=$(mktemp -d /tmp/dz-bench-pg.XXXXXX)
if [ "$(id -u)" = 0 ]; then
  AS="runuser -u postgres --"
  chown postgres:postgres "$WORK"
else
  AS=""
fi
chmod 755 "$WORK"
DATA="$WORK/data"
stop_server() {
  if [ -f "$DATA/postmaster.pid" ]; then
    $AS "$PGBIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
$AS "$PGBIN/initdb" -D "$DATA" -U postgres --auth=trust -E UTF8 --locale=C >"$WORK/initdb.log" 2>&1 ||
  { cat "$WORK/initdb.log" >&2; exit 1; }
$AS "$PGBIN/pg_ctl" -D "$DATA" -l "$WORK/server.log" -w -o "-c listen_addresses=127.0.0.1 -p $PORT \
  -c unix_socket_directories=$WORK -c shared_buffers=1GB -c work_mem=256MB -c fsync=off \
  -c synchronous_commit=off -c full_page_writes=off -c jit=off -c max_parallel_workers_per_gather=0" \
  start >/dev/null || { cat "$WORK/server.log" >&2; exit 1; }

DZ_BENCH_PG="host=127.0.0.1 port=$PORT user=postgres dbname=postgres"
export DZ_BENCH_PG
"$@"
