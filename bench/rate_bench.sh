#!/usr/bin/env bash
# Times tul's `rate' beside libsamplerate's sinc converters (the sndfile-resample tool,
# converters 0 best, 1 medium, 2 fastest) in the same run, on ten minutes of stereo 16-bit
# audio: 44.1 kHz -> 48 kHz and 96 kHz -> 44.1 kHz, ours at -q, -m, -h and -v. Each command
# runs REPS times, ours and the peers alternating, and the best time of each is kept. Prints
# the times, the ratios ours / peer (below 1 is faster) and the peak memory of both.
#
# Both sides write 16-bit WAV without dither (tul -D; the peer rounds) and in one pass (the
# peer with --no-normalize, which otherwise may run a second pass to avoid clipping).
#
# Usage: bench/rate_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in sndfile-resample cc; do
  command -v "$tool" >/dev/null || {
    echo "rate_bench: $tool is missing (bench/run.sh installs bench/packages.txt)" >&2
    exit 1
  }
done
[ -x "$TUL" ] || { echo "rate_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2000000 ]; then
  d=$(mktemp -d /dev/shm/tul-rate-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

# ---------------------------------------------------------------------------------------------
# The signal generator and the timing wrapper.

cat > "$d/gen.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
/* gen RATE FRAMES: raw signed 16-bit little-endian stereo on stdout: a sine sweep from 20 Hz
   to 0.45 * RATE every ten seconds on the left, a three-tone chord over white noise at
   -40 dBFS on the right. Deterministic. */
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const double rate = atof(argv[1]), two_pi = 6.283185307179586;
  const long frames = atol(argv[2]);
  const double f1 = 20, f2 = 0.45 * rate, period = 10 * rate;
  double phase = 0, p[3] = {0, 0, 0};
  const double chord[3] = {440, 554.37, 659.25};
  uint32_t rng = 12345;
  static int16_t out[2 * 4096];
  for (long i = 0; i < frames;) {
    int m = 0;
    for (; m < 4096 && i < frames; ++m, ++i) {
      const double t = fmod((double)i, period) / period;
      phase += two_pi * f1 * pow(f2 / f1, t) / rate;
      if (phase > two_pi) phase -= two_pi;
      double r = 0;
      for (int v = 0; v < 3; ++v) {
        p[v] += two_pi * chord[v] / rate;
        if (p[v] > two_pi) p[v] -= two_pi;
        r += sin(p[v]);
      }
      rng = rng * 1664525u + 1013904223u;
      r = 0.2 * r + 0.01 * ((double)(rng >> 8) / 8388608.0 - 1);
      out[2 * m] = (int16_t)lrint(16000 * sin(phase));
      out[2 * m + 1] = (int16_t)lrint(32767 * r);
    }
    if (fwrite(out, 2 * sizeof(int16_t), (size_t)m, stdout) != (size_t)m) return 1;
  }
  return 0;
}
EOF

cc -O2 -o "$d/gen" "$d/gen.c" -lm
cc -O2 -o "$d/runstat" "$here/runstat.c"

# The inputs are made at their own rates by the generator, so neither side's resampler is
# involved in making them; tul only wraps the raw samples in WAV.
make_wav() {  # rate output.wav
  "$d/gen" "$1" $((MINUTES * 60 * $1)) > "$d/gen.raw"
  "$TUL" -q -t s16 -r "$1" -c 2 "$d/gen.raw" "$2"
  rm -f "$d/gen.raw"
}
echo "rate_bench: making ${MINUTES} minutes of 44.1 kHz and of 96 kHz stereo 16-bit WAV in $d"
make_wav 44100 "$d/in-44100.wav"
make_wav 96000 "$d/in-96000.wav"
echo "rate_bench: tul: $TUL; best of $REPS runs, ours and the peers alternating"

# ---------------------------------------------------------------------------------------------
# Timing

# measure OUTPUT CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  local out=$1; shift
  rm -f "$out"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "rate_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  [ -s "$out" ] || { echo "rate_bench: no output from: $*" >&2; return 1; }
  read -r m_wall m_cpu m_kib < "$d/stat"
}

failures=0
qualities=(-q -m -h -v)
converters=(2 1 0)

# convert IN_RATE OUT_RATE: best wall and CPU time and peak memory of every command, then a
# table with one row per quality of ours and the ratios to each converter.
convert() {
  local in=$1 out=$2 input=$d/in-$1.wav
  declare -A wall cpu kib
  local r key
  for ((r = 0; r < REPS; r++)); do
    for key in "${qualities[@]}" "${converters[@]}"; do
      if [[ $key == -* ]]; then
        measure "$d/o.wav" "$TUL" -q -D "$input" -b 16 "$d/o.wav" rate "$key" "$out" || { failures=$((failures + 1)); continue; }
      else
        measure "$d/o.wav" sndfile-resample --no-normalize -to "$out" -c "$key" "$input" "$d/o.wav" || { failures=$((failures + 1)); continue; }
      fi
      if [ -z "${wall[$key]:-}" ] || ((m_wall < wall[$key])); then wall[$key]=$m_wall; fi
      if [ -z "${cpu[$key]:-}" ] || ((m_cpu < cpu[$key])); then cpu[$key]=$m_cpu; fi
      if [ -z "${kib[$key]:-}" ] || ((m_kib > kib[$key])); then kib[$key]=$m_kib; fi
    done
  done
  rm -f "$d/o.wav"
  printf '\n%s Hz -> %s Hz\n' "$in" "$out"
  printf '  peers: '
  for key in "${converters[@]}"; do
    awk -v k="$key" -v w="${wall[$key]:-0}" -v m="${kib[$key]:-0}" \
      'BEGIN { printf "converter %s %.2f s %.1f MiB;  ", k, w / 1e6, m / 1024 }'
  done
  printf '\n  %-8s %8s %8s %10s %10s %10s %10s\n' quality "ours s" "ours MiB" "/ fastest" "/ medium" "/ best" "cpu/fast."
  for key in "${qualities[@]}"; do
    awk -v q="$key" -v w="${wall[$key]:-0}" -v m="${kib[$key]:-0}" -v c="${cpu[$key]:-0}" \
        -v w2="${wall[2]:-0}" -v w1="${wall[1]:-0}" -v w0="${wall[0]:-0}" -v c2="${cpu[2]:-0}" 'BEGIN {
      printf "  %-8s %8.2f %8.1f %10.3f %10.3f %10.3f %10.3f\n", q, w / 1e6, m / 1024,
             (w2 > 0 ? w / w2 : 0), (w1 > 0 ? w / w1 : 0), (w0 > 0 ? w / w0 : 0),
             (c2 > 0 ? c / c2 : 0) }'
  done
}

convert 44100 48000
convert 96000 44100

echo
echo "ratios: wall time ours / peer converter (below 1 is faster); cpu/fast.: CPU time ours / converter 2"
echo "MiB: peak resident memory"
[ $failures -eq 0 ] || { echo "rate_bench: $failures run(s) failed" >&2; exit 1; }
