#!/usr/bin/env bash
# Runs shellcheck at its default severity on every shell script of the
# repository: scripts/, deploy/ (the operating scripts and their library),
# bench/, .ci/run, and tests/data/last-release (the last release's scripts as
# the install test's input: kept as shipped, their findings disabled on their
# lines). A script is a file whose first line names a shell, or a .sh file. A
# finding fails the run; one that is not a fault is disabled on its line,
# with the reason beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v shellcheck >/dev/null || {
  echo "shellcheck.sh: shellcheck is not installed (bash scripts/install-deps.sh installs it)" >&2
  exit 1
}
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 -- "$file" | grep -Eq '^#!.*\b(ba|da)?sh\b'; then
    scripts+=("$file")
  fi
done < <(find scripts deploy bench .ci tests/data/last-release -type f -print0 | sort -z)
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${#scripts[@]} scripts"
shellcheck --external-sources -- "${scripts[@]}"
