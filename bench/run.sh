#!/usr/bin/env bash
# The engine's benchmarks with the generated test models, in one run: resampler against
# libsamplerate, pitch estimator speed, and the pipeline's real-time factor, cache speed-up, kNN
# against faiss and peak memory. (The realistic-size comparison with PyTorch is bench/torch/run.sh.)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
build="${TALMIRA_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_dsp talmira_pipeline_bench
echo "== signal processing"
"$build/bin/bench_dsp"
echo "== pipeline"
"$build/bin/talmira_pipeline_bench"
