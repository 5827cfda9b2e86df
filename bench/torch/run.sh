#!/usr/bin/env bash
# Realistic-size benchmark: KESTA against PyTorch eager, one run. Needs python3-torch (installed here
# on first use, ~800 MB) and OpenBLAS for a fair PyTorch; never part of CI.
#   bash bench/torch/run.sh [THREADS]
set -euo pipefail
threads="${1:-8}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
bash tools/setup.sh
need=()
for p in python3-torch libopenblas0-pthread; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
build="${TALMIRA_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target talmira-engined talmira-request bench_realistic
work="$build/bench-realistic"
mkdir -p "$work"
if [ ! -f "$work/models/models.json" ]; then
  echo "bench: exporting the realistic-size networks (a few minutes)"
  /usr/bin/python3 bench/torch/export.py "$work/models" 2>/dev/null | grep -v -i warn || true
fi
/usr/bin/python3 - <<PY
import json; info = json.load(open("$work/models/models.json"))
for k, v in info.items():
    print(f"{k:8s} {v['params'] / 1e6:7.2f} M parameters {v['flopsPerSecond'] / 1e9:8.2f} GFLOP per second of audio")
PY
if [ ! -f "$work/take.wav" ]; then
  # Speech with natural pauses: sentences spoken apart, with silence between them, to 60 s at 48 kHz.
  parts=()
  i=0
  while read -r sentence; do
    espeak-ng -s 150 -w "$work/s$i.wav" "$sentence"
    sox "$work/s$i.wav" -r 48000 -c 1 -b 32 -e floating-point "$work/p$i.wav" pad 0 "0.$((i % 9 + 1))"
    parts+=("$work/p$i.wav"); i=$((i + 1))
  done <<'TEXT'
The quick brown fox jumps over the lazy dog while the singer warms up her voice.
Every take begins with a breath, and the silence between the phrases matters as much as the notes.
We recorded the chorus twice, once softly and once with all the power she had left.
Hold that last note a little longer, and let it fade into the room.
The engineer nodded, pressed the button, and the tape began to roll again.
TEXT
  sox "${parts[@]}" "$work/once.wav"
  sox "$work/once.wav" "$work/once.wav" "$work/once.wav" "$work/once.wav" "$work/once.wav" "$work/long.wav"
  sox "$work/long.wav" "$work/take.wav" trim 0 60 pad 0 "$(/usr/bin/python3 -c "import subprocess;d=float(subprocess.check_output(['soxi','-D','$work/long.wav']));print(max(0,60-d))")"
  rm -f "$work"/s*.wav "$work"/p*.wav "$work/once.wav" "$work/long.wav"
fi
OPENBLAS_NUM_THREADS="$threads" /usr/bin/python3 bench/torch/run_bench.py "$build" "$work" "$threads"
