#!/usr/bin/env bash
# Sets up, builds both deliverables and runs the main job: converts a spoken take through the
# engine program with the test models, then works the same take through the plug-in bundle's editor
# as a user would. Pass your own WAV file as the first argument to convert it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
input="${1:-}"
[[ -z "$input" || "$input" == /* ]] || input="$PWD/$input"
cd "$root"
# Compiler cache entries keyed on paths relative to the checkout, so a fresh clone elsewhere hits them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
bash tools/setup.sh
build="${TALMIRA_BUILD_DIR:-build/release}"
[[ "$build" == /* ]] || build="$root/$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${TALMIRA_JOBS:-$(nproc)}"
echo "plug-in bundle: $build/KESTA.vst3, as a host sees it:"
"$build/bin/kesta-host" "$build/KESTA.vst3"
engined="$build/bin/talmira-engined"
echo "engine program: $engined"
printf 'HELLO\nQUIT\n' | "$engined"

demo="$build/demo"
mkdir -p "$demo"
if [[ -z "$input" ]]; then
  input="$demo/take.wav"
  if [[ ! -f "$input" ]]; then
    espeak-ng -w "$input" "Hello. This is a short spoken take, converted by the engine program."
  fi
fi
output="$demo/$(basename "${input%.*}")-converted.wav"
models="$build/testmodels"
bash tools/demo/convert.sh "$engined" "$input" "$output" \
  "$models/content_768_3d.onnx" "$models/passthrough48k.onnx" "$models/rmvpe_mel.onnx" 48000

# The same take through the bundle as a user works it: the host loads KESTA.vst3 and opens its
# editor (on a virtual display when there is none), turns the pitch knob up, clicks capture, plays
# the take, clicks again, waits for the conversion, plays the track back into a mix and saves a
# screenshot of the editor. The plug-in's own folders go to a home of the demo's own.
mix="$demo/$(basename "${input%.*}")-plugin-mix.wav"
echo "through the plug-in's editor:"
HOME="$demo/home" "$build/bin/kesta-host" "$build/KESTA.vst3" --editor "$input" "$mix" "$demo/editor.png" 300
