#!/usr/bin/env bash
# Sets up, builds both deliverables and runs the main job: a host program drives the plug-in's
# processor, captures a spoken take, lets it convert through the bundle's engine program with the
# test models, and writes what the host hears on playback; then the same take is worked through the
# plug-in bundle's editor as a user would. Pass your own WAV file to use it instead.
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
    espeak-ng -w "$input" "Hello. This is a short spoken take, converted by the plug-in."
  fi
fi
output="$demo/$(basename "${input%.*}")-heard.wav"
# The plug-in's data folder: a scratch folder under the build folder unless KESTA_DATA_DIR names one.
data="${KESTA_DATA_DIR:-$demo/data}"
"$build/bin/kesta-roundtrip" "$input" "$output" --data "$data" --test-models "$build/testmodels"

# The same take through the bundle as a user works it: the host loads KESTA.vst3 and opens its
# editor (on a virtual display when there is none), turns the pitch knob up, clicks capture, plays
# the take, clicks again, waits for the conversion, plays the track back into a mix and saves a
# screenshot of the editor. The plug-in's own folders go to a home of the demo's own.
mix="$demo/$(basename "${input%.*}")-plugin-mix.wav"
echo "through the plug-in's editor:"
HOME="$demo/home" "$build/bin/kesta-host" "$build/KESTA.vst3" --editor "$input" "$mix" "$demo/editor.png" 300
