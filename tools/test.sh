#!/usr/bin/env bash
# Sets up, builds what the tests need, and runs every test; then the plug-in's concurrency tests
# under ThreadSanitizer (about five minutes of building on a cold cache), and each fuzzer briefly.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Compiler cache entries keyed on paths relative to the checkout, so a fresh clone elsewhere hits them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
bash tools/setup.sh
jobs="$(nproc)"
build="${TALMIRA_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "$@"
TALMIRA_JOBS="$jobs" bash tools/tsan.sh
bash tools/fuzz.sh 20
