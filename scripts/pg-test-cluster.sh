#!/usr/bin/env bash
# A throw-away PostgreSQL cluster on loopback for the tests.
#   scripts/pg-test-cluster.sh [start] [DIR] [PORT]
#       starts a cluster in DIR (default /tmp/velmora-pg) and prints the
#       TEST_DATABASE_URL to use. Without PORT a free one is picked. A cluster
#       already running in DIR is kept, and its URL printed.
#   scripts/pg-test-cluster.sh stop DIR
#       stops the cluster in DIR and removes DIR.
# DIR is either missing, empty or a cluster's folder: anything else is left
# alone, since starting wipes it. The cluster's socket lives in DIR, whose
# path must stay short (the socket's path has room for 107 bytes).
set -euo pipefail

command=start
case "${1:-}" in
  start | stop)
    command="$1"
    shift
    ;;
esac
dir="${1:-/tmp/velmora-pg}"
port="${2:-}"
bindir="$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -1)"

if [ "$(id -u)" -eq 0 ]; then
  run_as() { su postgres -s /bin/sh -c "$*"; }
else
  run_as() { sh -c "$*"; }
fi

running() { [ -f "$dir/postmaster.pid" ] && run_as "$bindir/pg_ctl -D '$dir' status" >/dev/null 2>&1; }
is_cluster() { [ -f "$dir/PG_VERSION" ]; }

if [ "$command" = stop ]; then
  [ $# -ge 1 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
  [ -e "$dir" ] || exit 0
  if ! is_cluster && [ -n "$(ls -A "$dir")" ]; then
    echo "$dir is no PostgreSQL cluster: left as it is" >&2
    exit 1
  fi
  if running; then run_as "$bindir/pg_ctl -D '$dir' -m fast -w stop" >/dev/null; fi
  rm -rf "$dir"
  exit 0
fi

if running; then
  # The port it was started with: the fourth line of postmaster.pid.
  echo "postgres://postgres@127.0.0.1:$(sed -n 4p "$dir/postmaster.pid")/postgres"
  exit 0
fi
if [ -e "$dir" ] && ! is_cluster && [ -n "$(ls -A "$dir")" ]; then
  echo "$dir is neither empty nor a PostgreSQL cluster: not wiped" >&2
  exit 1
fi

# Is nothing listening on 127.0.0.1:$1? (A listener on 0.0.0.0 takes the port
# too: binding the loopback address fails then as well.)
port_free() {
  python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

rm -rf "$dir"
mkdir -p "$dir"
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
# UTF-8 locale so LOWER() folds non-ASCII letters as the tests expect.
run_as "$bindir/initdb -D '$dir' -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8" >/dev/null

start_on() {
  run_as "$bindir/pg_ctl -D '$dir' -l '$dir/server.log' -w -o \"-c listen_addresses=127.0.0.1 -c port=$1 -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200\" start" >/dev/null
}
if [ -n "$port" ]; then
  start_on "$port"
else
  # A free port from the range no system hands out on its own (below the
  # ephemeral ports of /proc/sys/net/ipv4/ip_local_port_range). Another
  # program may still take it between the look and the start: then the
  # start fails and the next one is tried.
  started=""
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    port_free "$port" || continue
    if start_on "$port" 2>/dev/null; then
      started=1
      break
    fi
  done
  if [ -z "$started" ]; then
    echo "could not start PostgreSQL on a free port; see $dir/server.log" >&2
    exit 1
  fi
fi
echo "postgres://postgres@127.0.0.1:$port/postgres"
