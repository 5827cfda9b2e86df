#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) and runs each for SECONDS
# on its seed corpus. CI runs them briefly; run with a larger number for a longer hunt.
set -euo pipefail
seconds="${1:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${TALMIRA_FUZZ_BUILD_DIR:-build/fuzz}"
shopt -s nullglob
targets=(tests/fuzz/*.cpp)
if ((${#targets[@]} == 0)); then echo "fuzz: no targets"; exit 0; fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTALMIRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for source in "${targets[@]}"; do
  name="$(basename "$source" .cpp)"
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz: $name for ${seconds}s"
  "$build/bin/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 \
    -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1 || {
    tail -n 60 "$work/$name.log"; echo "fuzz: $name found a failure"; exit 1; }
  grep -E '^(#[0-9]+|stat::number_of_executed_units)' "$work/$name.log" | tail -n 1
done
echo "fuzz: all targets ran clean"
