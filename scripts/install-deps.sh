#!/usr/bin/env bash
# Installs the Debian packages that are missing. Safe to run again: what is
# already there is left as it is.
#
#   bash scripts/install-deps.sh --server   what building and running the
#                                           server needs (scripts/run.sh)
#   bash scripts/install-deps.sh            that, and what the tests, fuzzing,
#                                           the lock check and CI need
#                                           (scripts/test.sh, .ci/run)
#
# The tests run nginx and PostgreSQL as programs of their own, on loopback
# ports of their own. Debian starts a package's service when it installs it
# (nginx with its default site on port 80, PostgreSQL with a cluster on port
# 5432), so those this run installs are installed without starting, and
# their services are disabled: nothing of them runs now or after a reboot.
# One that was installed already is not touched, running or not.
set -euo pipefail

server=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev
  libsqlite3-dev libpq-dev libyaml-dev libargon2-dev libssl-dev libutf8proc-dev
)
tests=(
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-format-16  # fuzzing, the lock check, formatting
  postgresql postgresql-client  # the database tests' own cluster (scripts/pg-test-cluster.sh)
  curl python3
  python3-websockets  # the README's room client: /usr/bin/python3 -m websockets
  nginx  # the end-to-end test behind a reverse proxy, bench/http_load.sh
  sqlite3 rsync  # the README's backups (tests/ops/readme_commands.py runs them)
  strace  # the README check: no secret in any program's arguments
  shellcheck  # every shell script of the repository (scripts/shellcheck.sh, CI)
  iproute2  # ss, which the README's install runs
  systemd  # systemd-analyze verify of deploy/velmora.service (tests/ops/service_unit.py)
)
# Packages of the lists above that come with a service, and its unit.
declare -A services=([nginx]=nginx.service [postgresql]=postgresql.service)

case "${1:-}" in
  --server) packages=("${server[@]}") ;;
  "") packages=("${server[@]}" "${tests[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--server]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages: ${missing[*]}; run it as root (there is no sudo here)" >&2
    exit 1
  fi
  SUDO="sudo"
fi

new_services=()
for p in "${missing[@]}"; do
  [ -z "${services[$p]:-}" ] || new_services+=("${services[$p]}")
done

# Debian's maintainer scripts start services through invoke-rc.d, which asks
# /usr/sbin/policy-rc.d first: status 101 refuses every start. A policy that
# is already there (container images have one) is someone else's and stays;
# ours goes again however the install ends.
policy=/usr/sbin/policy-rc.d
own_policy=""
remove_policy() {
  [ -z "$own_policy" ] || $SUDO rm -f "$policy"
}
if [ "${#new_services[@]}" -gt 0 ] && [ ! -e "$policy" ]; then
  trap remove_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  own_policy=1
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while it installs\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# Installed and enabled, not started: disabled too, so that a reboot does
# not start them either (the README's steps that use them enable them), and
# stopped in case a policy of someone else's let them start.
if [ "${#new_services[@]}" -gt 0 ] && command -v systemctl >/dev/null; then
  $SUDO systemctl disable --quiet "${new_services[@]}" || true
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl stop "${new_services[@]}" || true
  fi
fi
