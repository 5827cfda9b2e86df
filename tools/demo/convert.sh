#!/usr/bin/env bash
# Converts one WAV file through talmira-engined over its line protocol, showing progress.
# Usage: convert.sh ENGINE INPUT.wav OUTPUT.wav CONTENT.onnx VOICE.onnx [PITCH.onnx|-] [OUTPUT_RATE]
set -euo pipefail
engine="$1" input="$2" output="$3" content="$4" voice="$5" pitch="${6:--}" rate="${7:-0}"
# The engine library's diagnostics go to a log beside the output, not over the progress line.
log="${output%.*}.log"

coproc ENGINE { exec "$engine" 2>"$log"; }
reply() {
  local line
  if ! IFS= read -r -t 600 line <&"${ENGINE[0]}"; then
    echo "engine program stopped answering" >&2
    return 1
  fi
  printf '%s' "${line%$'\r'}"
}

ready="$(reply)"
[[ "$ready" == $'READY\t1' ]] || { echo "unexpected handshake: $ready" >&2; exit 1; }
echo "engine program ready ($engine)"

# The request line comes from talmira-request (built beside the engine program), which holds the
# one field order of the protocol.
request="${TALMIRA_REQUEST:-$(dirname "$engine")/talmira-request}"
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
"$request" convert 1 "$input" "$output" "$content" "$voice" pitch="$pitch" protect=0.5 window=10 \
  crossfade=1 output-rate="$rate" threads="$threads" >&"${ENGINE[1]}"

status=0
while line="$(reply)"; do
  IFS=$'\t' read -r -a f <<<"$line"
  case "${f[0]}" in
    P) printf '\rconverting: %3s%%' "${f[2]}" ;;
    D) printf '\rconverted: native rate %s Hz on %s, %s window(s)\n' "${f[2]}" "${f[3]}" "${f[4]}"
       echo "output: $output"
       break ;;
    E) printf '\nconversion failed: %s (engine log: %s)\n' "${f[2]}" "$log" >&2
       status=1
       break ;;
  esac
done
printf 'QUIT\n' >&"${ENGINE[1]}"
wait "$ENGINE_PID" || status=1
exit "$status"
