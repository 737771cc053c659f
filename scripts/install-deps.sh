#!/usr/bin/env bash
# Installs every Debian package the build, the tests and CI need. Safe to run
# again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev
  libsqlite3-dev libpq-dev libyaml-dev libargon2-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-format-16
  postgresql postgresql-client
  curl python3
  python3-websockets  # the README's room client: /usr/bin/python3 -m websockets
  nginx  # the end-to-end test behind a reverse proxy, bench/http_load.sh
  sqlite3 rsync  # the README's backups (tests/ops/readme_commands.py runs them)
  systemd  # systemd-analyze verify of deploy/velmora.service (tests/ops/service_unit.py)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps.sh: missing packages: ${missing[*]}; run it as root (there is no sudo here)" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
