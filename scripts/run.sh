#!/usr/bin/env bash
# Installs what building and running the server needs (what is missing of
# it), builds the server and starts it on SQLite with the sample content of
# content/ (seeded at start). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --server
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF
cmake --build build
exec ./build/velmora
