#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The database tests also run
# on PostgreSQL when TEST_DATABASE_URL names a server; when it is unset and a
# local PostgreSQL is installed, a throw-away cluster is started for the run.
# That cluster is the run's own (a new folder /tmp/velmora-test-pg.XXXXXX, a
# free port), so runs of two clones on one machine never meet, and it is
# stopped and removed when the run ends: passed, failed or interrupted.
# VELMORA_WERROR=ON turns compiler warnings into errors (CI sets it).
# Arguments go to ctest: scripts/test.sh -R Readiness runs those tests only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

pg_dir=""
child=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$pg_dir" ]; then
    bash scripts/pg-test-cluster.sh stop "$pg_dir" || status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The build and the tests run in a process group of their own that the
# script waits for: a signal to the script then ends the whole group at once
# and the cluster is stopped (bash runs a trap only after a command in the
# foreground has finished).
run() {
  setsid "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}

if [ -z "${TEST_DATABASE_URL:-}" ] && ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  # Under /tmp: the cluster's socket lives in its folder, and a clone's own
  # path may be too long for one.
  pg_dir="$(mktemp -d /tmp/velmora-test-pg.XXXXXX)"
  TEST_DATABASE_URL="$(bash scripts/pg-test-cluster.sh start "$pg_dir")"
  export TEST_DATABASE_URL
  echo "PostgreSQL test cluster: $pg_dir, $TEST_DATABASE_URL (stopped at the end)"
fi

build_dir="${BUILD_DIR:-build-test}"
# Debug with line tables only: the sanitizers need no optimiser, and full
# debug info of the Beast/coroutine code costs a third more compile time.
run cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}"
# As many build jobs as ninja would run (one per core and two more; three on
# two cores), but only as many as the free memory has room for: a compiler
# process of this build takes up to about 1.1 GB (the WebSocket code and its
# tests), so one job per 1.2 GB of MemAvailable (1200000 kB). On a 2-core
# machine with 4 GB that is three jobs while nearly all of it is free, fewer
# when other programs hold some. A set CMAKE_BUILD_PARALLEL_LEVEL wins.
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  cores=$(nproc)
  case "$cores" in
    1) build_jobs=2 ;;
    2) build_jobs=3 ;;
    *) build_jobs=$((cores + 2)) ;;
  esac
  available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  if [ -n "$available_kb" ]; then
    by_memory=$((available_kb / 1200000))
    [ "$by_memory" -ge 1 ] || by_memory=1
    [ "$by_memory" -ge "$build_jobs" ] || build_jobs=$by_memory
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs
fi
echo "Build jobs at once: $CMAKE_BUILD_PARALLEL_LEVEL"
run cmake --build "$build_dir"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Most tests wait on sockets and child processes, so run more of them than
# there are cores.
jobs=$(( $(nproc) < 4 ? 4 : $(nproc) ))
run ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
