#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The database tests also run
# on PostgreSQL when TEST_DATABASE_URL names a server; when it is unset and a
# local PostgreSQL is installed, a throw-away cluster is started for the run.
# VELMORA_WERROR=ON turns compiler warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

if [ -z "${TEST_DATABASE_URL:-}" ] && ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  TEST_DATABASE_URL="$(bash scripts/pg-test-cluster.sh /tmp/velmora-test-pg 55433)"
  export TEST_DATABASE_URL
fi

build_dir="${BUILD_DIR:-build-test}"
# Debug with line tables only: the sanitizers need no optimiser, and full
# debug info of the Beast/coroutine code costs a third more compile time.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}"
cmake --build "$build_dir"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Most tests wait on sockets and child processes, so run more of them than
# there are cores.
jobs=$(( $(nproc) < 4 ? 4 : $(nproc) ))
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
