#!/usr/bin/env bash
# The C++ sources of src/, tests/ and bench/ against .clang-format, with the
# clang-format of Debian's clang-format-16 package (scripts/install-deps.sh
# installs it; other versions format some constructs differently).
#
#   scripts/format.sh [--check]  check: lists every file clang-format
#                                would change and fails when there is one
#   scripts/format.sh --fix      formats those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-check}"
mode="${mode#--}"
case "$mode" in
check | fix) ;;
*)
  echo "usage: scripts/format.sh [--check|--fix]" >&2
  exit 2
  ;;
esac

bash scripts/install-deps.sh
clang_format="${CLANG_FORMAT:-clang-format-16}"
command -v "$clang_format" >/dev/null || { echo "format: $clang_format not found" >&2; exit 1; }

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
[ "${#files[@]}" -gt 0 ] || { echo "format: no sources found" >&2; exit 1; }

# One file per clang-format call, one call per core at a time; each prints
# the names of the files it would change.
export clang_format
# shellcheck disable=SC2016 # the script of sh -c expands its own variables
unformatted="$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c \
  '"$clang_format" --style=file --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' sh | sort)"

if [ -z "$unformatted" ]; then
  echo "format: ${#files[@]} files as .clang-format has them"
  exit 0
fi
if [ "$mode" = fix ]; then
  printf '%s\n' "$unformatted" | xargs -n 16 -P "$(nproc)" "$clang_format" --style=file -i
  echo "format: formatted $(printf '%s\n' "$unformatted" | wc -l) files"
  exit 0
fi
echo "format: these files differ from .clang-format (scripts/format.sh --fix formats them):" >&2
printf '  %s\n' "${unformatted//$'\n'/$'\n'  }" >&2
exit 1
