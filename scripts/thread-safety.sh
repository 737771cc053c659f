#!/usr/bin/env bash
# Builds every module library with clang and -Wthread-safety, warnings as
# errors: a member declared GUARDED_BY(mu) touched without mu held, a
# function declared REQUIRES(mu) called without it, or a lock taken twice
# fails the build (the annotations are in src/util/thread_safety.hpp). Only
# the libraries are built, unoptimised and without debug information: the
# analysis runs on every function body, and the tests add nothing to it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${THREAD_SAFETY_BUILD_DIR:-build-thread-safety}"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 \
  -DVELMORA_THREAD_SAFETY=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target libraries
