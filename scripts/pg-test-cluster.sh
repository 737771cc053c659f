#!/usr/bin/env bash
# Starts a throw-away PostgreSQL cluster on loopback for the tests and prints
# the TEST_DATABASE_URL to use. Usage: scripts/pg-test-cluster.sh [dir] [port]
set -euo pipefail
dir="${1:-/tmp/velmora-pg}"
port="${2:-55432}"
bindir="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"

if [ "$(id -u)" -eq 0 ]; then
  run_as() { su postgres -s /bin/sh -c "$*"; }
else
  run_as() { sh -c "$*"; }
fi

if [ -f "$dir/postmaster.pid" ] && run_as "$bindir/pg_ctl -D '$dir' status" >/dev/null 2>&1; then
  echo "postgres://postgres@127.0.0.1:$port/postgres"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
# UTF-8 locale so LOWER() folds non-ASCII letters as the tests expect.
run_as "$bindir/initdb -D '$dir' -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8" >/dev/null
run_as "$bindir/pg_ctl -D '$dir' -l '$dir/server.log' -w -o \"-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200\" start" >/dev/null
echo "postgres://postgres@127.0.0.1:$port/postgres"
