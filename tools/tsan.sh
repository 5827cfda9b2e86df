#!/usr/bin/env bash
# Builds the in-process plug-in tests with ThreadSanitizer (JUCE rebuilt with it) in build/tsan and
# runs the plug-in's concurrency tests under it: capture control against the transport, region churn
# against snapshot publication, and the processor and recorder tests (a disk filling mid-take among
# them). Any report fails the run.
#   tools/tsan.sh [GTEST_FILTER]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${TALMIRA_TSAN_BUILD_DIR:-build/tsan}"
jobs="${TALMIRA_JOBS:-$(nproc)}"
filter="${1:-AudioThread.*:ProcessorTest.*:CaptureRecorderTest.*:CaptureFaultsTest.*:PluginState*}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMIRA_TSAN=ON \
  -DTALMIRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target plugin_tests
# TSan needs a conventional address-space layout; setarch turns randomisation off for the run.
run=("$build/bin/plugin_tests" "--gtest_filter=$filter")
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R "${run[@]}")
fi
TSAN_OPTIONS="halt_on_error=1 abort_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "${run[@]}"
