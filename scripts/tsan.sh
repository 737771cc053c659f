#!/usr/bin/env bash
# Builds the tests of the concurrent modules (sessions and join tickets, the
# rate limiter, the password hasher, the connection pool and the database's
# worker threads, the AI state, the presence registry, the HTTP server,
# WebSocket host and client; the list is VELMORA_TSAN_TESTS in
# tests/CMakeLists.txt) with ThreadSanitizer and runs them. A data race, a lock-order inversion or any other report
# fails the run. The database tests also run on PostgreSQL when
# TEST_DATABASE_URL is set.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${TSAN_BUILD_DIR:-build-tsan}"
# -O1: ThreadSanitizer costs a factor of five to fifteen; without any
# optimiser the tests would take far longer still.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DVELMORA_TSAN=ON -DVELMORA_TESTS=ON -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}"
cmake --build "$build_dir" --target tsan_tests
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
jobs=$(( $(nproc) < 4 ? 4 : $(nproc) ))
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
