#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from its corpus in tests/fuzz/corpus/<target>/. A finding fails the run; the
# input that caused it is printed in base64 together with the one command that
# replays it.
#
#   scripts/fuzz.sh                     every target, FUZZ_SECONDS (20) each
#   scripts/fuzz.sh json_reader_fuzz    only the named targets
#   scripts/fuzz.sh reproduce <target> <base64 of the input>
#
# FUZZ_BUILD_DIR (build-fuzz) is the build directory; FUZZ_SECONDS the time per
# target; FUZZ_JOBS (the number of cores) how many targets run at once. New
# inputs found during a run go to a temporary directory, never into the
# corpus kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"

configure_and_build() {
  bash scripts/install-deps.sh
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}" >/dev/null
  cmake --build "$build_dir" --target "$@"
}

# Stack traces with function names and lines (llvm-16 brings the symbolizer).
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "${1:-}" = "reproduce" ]; then
  [ $# -eq 3 ] || { echo "usage: scripts/fuzz.sh reproduce <target> <base64 of the input>" >&2; exit 2; }
  configure_and_build "$2"
  input="$(mktemp)"
  printf '%s' "$3" | base64 -d >"$input"
  echo "replaying $(wc -c <"$input") bytes ($input) on $2"
  exec "$build_dir/tests/fuzz/$2" "$input"
fi

if [ $# -gt 0 ]; then
  targets=("$@")
  configure_and_build "${targets[@]}"
else
  targets=()
  for src in tests/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    # A target whose source is there but whose parser is not yet built is
    # left out of tests/fuzz/CMakeLists.txt.
    if grep -q "^velmora_fuzz(${name} " tests/fuzz/CMakeLists.txt; then targets+=("$name"); fi
  done
  configure_and_build fuzz
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# One process per target, no forking: a finding ends that target's run and
# leaves its input in the artifact directory. -timeout and -rss_limit_mb turn
# a hang or a runaway allocation into a finding too. FUZZ_JOBS targets (one
# per core) run at a time; their reports are printed in order afterwards.
run_target() {
  local t="$1" status=0
  mkdir -p "$work/$t/new" "$work/$t/found"
  "$build_dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$t/found/" "$work/$t/new" "tests/fuzz/corpus/$t" \
    >"$work/$t/log" 2>&1 || status=$?
  echo "$status" >"$work/$t/status"
}

parallel="${FUZZ_JOBS:-$(nproc)}"
running=0
for t in "${targets[@]}"; do
  [ -d "tests/fuzz/corpus/$t" ] || continue
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=()
for t in "${targets[@]}"; do
  corpus="tests/fuzz/corpus/$t"
  [ -d "$corpus" ] || { echo "fuzz: $t has no corpus directory $corpus" >&2; failed+=("$t"); continue; }
  echo "== $t: ${seconds}s from $(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l) corpus inputs"
  status="$(cat "$work/$t/status" 2>/dev/null || echo missing)"
  if [ "$status" = 0 ]; then
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$work/$t/log" | tr -s ' \n' ' '
    echo
    continue
  fi
  failed+=("$t")
  # The sanitizer's or libFuzzer's own report, then the input.
  grep -v -E "^#[0-9]+ +(NEW|REDUCE|pulse|INITED|RELOAD)" "$work/$t/log" | tail -n 80
  for f in "$work/$t/found"/*; do
    [ -f "$f" ] || continue
    echo "-- $t finding $(basename "$f") ($(wc -c <"$f") bytes), base64:"
    base64 -w0 "$f"
    echo
    echo "-- replay it with:"
    echo "   scripts/fuzz.sh reproduce $t '$(base64 -w0 "$f")'"
  done
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
