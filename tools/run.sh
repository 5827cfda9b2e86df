#!/usr/bin/env bash
# Sets up, builds both deliverables and runs the main job: the engine program's handshake.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
build="${TALMIRA_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
engined="$build/bin/talmira-engined"
echo "engine program: $engined"
printf 'HELLO\nQUIT\n' | "$engined"
