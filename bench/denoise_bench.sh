#!/usr/bin/env bash
# Times noisered and vad on ten minutes of 44.1 kHz stereo speech in noise, beside a plain copy
# of the same file by tul in the same run (the I/O floor), and prints each one's speed as a
# multiple of real time and its ratio to the copy. The speech comes from espeak-ng, repeated to
# the length and mixed with white noise at -40 dBFS; without espeak-ng a synthesised buzz with
# pauses stands in. vad is timed on a file that starts with five seconds of noise, so most of
# its time is spent copying after the trigger, as it is on real recordings.
#
# Usage: bench/denoise_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory; removed unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}
[ -x "$TUL" ] || { echo "denoise_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

seconds=$((MINUTES * 60))
if command -v espeak-ng >/dev/null; then
  espeak-ng -w "$d/say.wav" "The quick brown fox jumps over the lazy dog. \
    Speech recognition works best when the background is quiet. \
    Every sentence here is followed by a short pause." 2>/dev/null
  "$TUL" "$d/say.wav" -r 44100 -c 2 "$d/speech1.wav" pad 0 0.7
else
  "$TUL" -n -r 44100 -c 2 "$d/speech1.wav" synth 3 square 140 synth 3 sine amod 4 pad 0 0.7
fi
# Join enough copies for the length (each is at least a second long), then cut to it.
copies=()
for _ in $(seq "$seconds"); do copies+=("$d/speech1.wav"); done
"$TUL" "${copies[@]}" "$d/speech.wav" trim 0 "$seconds"
"$TUL" -R -n -r 44100 -c 2 "$d/noise.wav" synth "$seconds" whitenoise vol -40 dB
"$TUL" -m "$d/speech.wav" "$d/noise.wav" -b 16 "$d/in.wav"
"$TUL" -R -n -r 44100 -c 2 "$d/lead.wav" synth 5 whitenoise vol -40 dB
"$TUL" "$d/lead.wav" "$d/in.wav" -b 16 "$d/vad_in.wav"
"$TUL" -R "$d/noise.wav" -n trim 0 5 noiseprof "$d/profile.txt"

# Best wall time of REPS runs of a command.
best() {
  local best_t="" t
  for _ in $(seq "$REPS"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

copy=$(best "$TUL" "$d/in.wav" "$d/out.wav")
red=$(best "$TUL" "$d/in.wav" "$d/out.wav" noisered "$d/profile.txt" 0.21)
copy_vad=$(best "$TUL" "$d/vad_in.wav" "$d/out.wav")
vad=$(best "$TUL" "$d/vad_in.wav" "$d/out.wav" vad)

printf '%-10s %10s %12s %14s\n' work seconds "x real time" "ratio to copy"
for row in "copy $copy $copy" "noisered $red $copy" "vad $vad $copy_vad"; do
  set -- $row
  printf '%-10s %10.3f %12.0f %14.2f\n' "$1" "$2" "$(echo "$seconds / $2" | bc -l)" \
    "$(echo "$2 / $3" | bc -l)"
done
