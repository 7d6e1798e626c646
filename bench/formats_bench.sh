#!/usr/bin/env bash
# Times tul beside the tool a user would otherwise pick, in the same run, on ten minutes of
# 44.1 kHz stereo 16-bit audio: WAV sample conversions beside sndfile-convert, FLAC encoding
# and decoding beside flac, MP3 decoding beside madplay and mpg123, MP3 encoding beside lame.
# Each pair runs REPS times, alternating; the best time of each side is kept. Prints our time,
# theirs, the ratio (ours/theirs), the peak memory of both, and our peak memory on a one-minute
# file as well (it should not grow with the file's length).
#
# Usage: bench/formats_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), FLAC_LEVELS ("5 8"), BENCH_DIR (scratch directory,
# default a new one in /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}
FLAC_LEVELS=${FLAC_LEVELS:-5 8}
RATE=44100

for tool in sndfile-convert flac lame madplay mpg123 cc; do
  command -v "$tool" >/dev/null || { echo "formats_bench: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "formats_bench: /usr/bin/time is missing (package time)" >&2; exit 1; }
[ -x "$TUL" ] || { echo "formats_bench: no tul at $TUL" >&2; exit 1; }

# Scratch files live in memory where possible, so disk write-back does not add noise.
if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 4000000 ]; then
  d=$(mktemp -d /dev/shm/tul-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

# ---------------------------------------------------------------------------------------------
# Test signal: with our own synth effect where it exists, else a small generator of plucked
# chords with a little noise (deterministic), made into WAV by tul.

cat > "$d/gen.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
/* Raw signed 16-bit little-endian stereo at 44.1 kHz on stdout: a new three-note chord every
   half second, each note four decaying harmonics, panned apart, over noise at -60 dBFS. */
int main(int argc, char **argv) {
  const long frames = argc > 1 ? atol(argv[1]) : 0;
  const double rate = 44100, two_pi = 6.283185307179586;
  static const double scale[] = {1.0, 9 / 8.0, 5 / 4.0, 3 / 2.0, 5 / 3.0};
  uint32_t rng = 22222;
  double freq[3] = {0}, phase[3] = {0}, pan[3] = {0.2, 0.5, 0.8}, env = 0, decay = 0;
  static int16_t out[2 * 4096];
  for (long i = 0; i < frames;) {
    int m = 0;
    for (; m < 4096 && i < frames; ++m, ++i) {
      if (i % 22050 == 0) {
        for (int v = 0; v < 3; ++v) {
          rng = rng * 1664525u + 1013904223u;
          freq[v] = 110.0 * scale[(rng >> 8) % 5] * (double)(1 << ((rng >> 16) % 4));
        }
        env = 0.25;
        decay = exp(-4.0 / rate);
      }
      double l = 0, r = 0;
      for (int v = 0; v < 3; ++v) {
        phase[v] += two_pi * freq[v] / rate;
        if (phase[v] > two_pi) phase[v] -= two_pi;
        const double s = sin(phase[v]) + 0.5 * sin(2 * phase[v]) + 0.33 * sin(3 * phase[v]) +
                         0.25 * sin(4 * phase[v]);
        l += s * (1 - pan[v]);
        r += s * pan[v];
      }
      env *= decay;
      rng = rng * 1664525u + 1013904223u;
      const double noise = ((double)(rng >> 16) / 65536.0 - 0.5) * 0.002;
      out[2 * m] = (int16_t)lrint(32767 * (l * env * 0.5 + noise));
      rng = rng * 1664525u + 1013904223u;
      out[2 * m + 1] = (int16_t)lrint(32767 * (r * env * 0.5 + ((double)(rng >> 16) / 65536.0 - 0.5) * 0.002));
    }
    if (fwrite(out, 2 * sizeof(int16_t), (size_t)m, stdout) != (size_t)m) return 1;
  }
  return 0;
}
EOF

make_wav() {  # seconds output.wav
  local secs=$1 out=$2
  if [ "${GEN:-}" != c ] && "$TUL" --help-effect synth >/dev/null 2>&1 &&
     "$TUL" -q -r $RATE -c 2 -n -b 16 -e signed-integer "$out" synth "$secs" sine 100/8000 brownnoise 2>/dev/null; then
    signal="tul synth (sine sweep / brown noise)"
    return
  fi
  [ -x "$d/gen" ] || cc -O2 -o "$d/gen" "$d/gen.c" -lm
  "$d/gen" $((secs * RATE)) > "$d/gen.raw"
  "$TUL" -q -t s16 -r $RATE -c 2 "$d/gen.raw" "$out"
  rm -f "$d/gen.raw"
  signal="generated chords + noise"
}

echo "formats_bench: making ${MINUTES} minutes and 1 minute of 44.1 kHz stereo 16-bit WAV in $d"
for len in long short; do
  [ $len = long ] && secs=$((MINUTES * 60)) || secs=60
  make_wav $secs "$d/$len-16.wav"
  sndfile-convert -pcm24 "$d/$len-16.wav" "$d/$len-24.wav"
  sndfile-convert -float32 "$d/$len-16.wav" "$d/$len-f32.wav"
  for level in $FLAC_LEVELS; do
    flac -s -f -$level -o "$d/$len-$level.flac" "$d/$len-16.wav"
  done
  lame --quiet -b 128 "$d/$len-16.wav" "$d/$len-cbr.mp3"
done
echo "formats_bench: signal: $signal; best of $REPS runs each; tul: $TUL"

# ---------------------------------------------------------------------------------------------
# Timing.

# measure OUTPUT CMD...: runs CMD once; sets m_ms (wall time) and m_kib (peak resident memory).
measure() {
  local out=$1; shift
  rm -f "$out"
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f '%M' -o "$d/rss" "$@" >/dev/null 2>"$d/err"; then
    echo "formats_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  t1=$(date +%s%N)
  if [ ! -s "$out" ]; then
    echo "formats_bench: no output from: $*" >&2
    return 1
  fi
  m_ms=$(((t1 - t0) / 1000000))
  m_kib=$(tail -n 1 "$d/rss")
}

failures=0
printf '\n%-28s %-15s %8s %8s %6s %9s %9s %11s\n' case peer "ours s" "peer s" ratio "ours MiB" "peer MiB" "ours 1m MiB"

# pair LABEL PEER OURS_OUT PEER_OUT OURS_ARRAY PEER_ARRAY: times both, prints one row. The one-
# minute run is OURS_ARRAY with every "/long-" input replaced by "/short-".
pair() {
  local label=$1 peer=$2 oout=$3 pout=$4
  local -n ocmd=$5 pcmd=$6
  local best_o=-1 best_p=-1 mem_o=0 mem_p=0 r
  for ((r = 0; r < REPS; r++)); do
    if ! measure "$oout" "${ocmd[@]}"; then failures=$((failures + 1)); printf '%-28s %-15s %8s\n' "$label" "$peer" failed; return; fi
    ((best_o < 0 || m_ms < best_o)) && best_o=$m_ms
    ((m_kib > mem_o)) && mem_o=$m_kib
    if ! measure "$pout" "${pcmd[@]}"; then failures=$((failures + 1)); printf '%-28s %-15s %8s\n' "$label" "$peer" "peer failed"; return; fi
    ((best_p < 0 || m_ms < best_p)) && best_p=$m_ms
    ((m_kib > mem_p)) && mem_p=$m_kib
  done
  local short_cmd=("${ocmd[@]//\/long-//short-}") mem_s=0
  if measure "$oout" "${short_cmd[@]}"; then mem_s=$m_kib; else failures=$((failures + 1)); fi
  rm -f "$oout" "$pout"
  awk -v l="$label" -v p="$peer" -v o=$best_o -v t=$best_p -v mo=$mem_o -v mp=$mem_p -v ms=$mem_s 'BEGIN {
    printf "%-28s %-15s %8.2f %8.2f %6.2f %9.1f %9.1f %11.1f\n", l, p, o / 1000, t / 1000,
           (t > 0 ? o / t : 0), mo / 1024, mp / 1024, ms / 1024 }'
}

L=$d/long
# WAV sample conversions. Narrowing conversions run with -D: the peer does not dither.
o=("$TUL" -q "$L-16.wav" -b 24 "$d/o.wav"); p=(sndfile-convert -pcm24 "$L-16.wav" "$d/p.wav")
pair "WAV 16 -> 24 bit" sndfile-convert "$d/o.wav" "$d/p.wav" o p
o=("$TUL" -q "$L-16.wav" -e floating-point -b 32 "$d/o.wav"); p=(sndfile-convert -float32 "$L-16.wav" "$d/p.wav")
pair "WAV 16 bit -> float" sndfile-convert "$d/o.wav" "$d/p.wav" o p
o=("$TUL" -q -D "$L-f32.wav" -e signed-integer -b 16 "$d/o.wav"); p=(sndfile-convert -pcm16 "$L-f32.wav" "$d/p.wav")
pair "WAV float -> 16 bit" sndfile-convert "$d/o.wav" "$d/p.wav" o p
o=("$TUL" -q -D "$L-24.wav" -b 16 "$d/o.wav"); p=(sndfile-convert -pcm16 "$L-24.wav" "$d/p.wav")
pair "WAV 24 -> 16 bit" sndfile-convert "$d/o.wav" "$d/p.wav" o p

# FLAC at the same compression level on both sides.
for level in $FLAC_LEVELS; do
  o=("$TUL" -q "$L-16.wav" -C "$level" "$d/o.flac"); p=(flac -s -f -"$level" -o "$d/p.flac" "$L-16.wav")
  pair "FLAC encode -$level" flac "$d/o.flac" "$d/p.flac" o p
  o=("$TUL" -q "$L-$level.flac" "$d/o.wav"); p=(flac -s -f -d -o "$d/p.wav" "$L-$level.flac")
  pair "FLAC decode (-$level file)" flac "$d/o.wav" "$d/p.wav" o p
done

# MP3 decoding of a 128 kbit/s CBR file to 16-bit WAV, undithered on every side.
o=("$TUL" -q -D "$L-cbr.mp3" -b 16 "$d/o.wav"); p=(madplay -Q -d -b 16 -o "wave:$d/p.wav" "$L-cbr.mp3")
pair "MP3 decode" madplay "$d/o.wav" "$d/p.wav" o p
p=(mpg123 -q -w "$d/p.wav" "$L-cbr.mp3")
pair "MP3 decode" mpg123 "$d/o.wav" "$d/p.wav" o p

# MP3 encoding with the encoder's defaults at 128 kbit/s CBR, and VBR quality 4.
o=("$TUL" -q "$L-16.wav" -C 128 "$d/o.mp3"); p=(lame --quiet -b 128 "$L-16.wav" "$d/p.mp3")
pair "MP3 encode CBR 128" lame "$d/o.mp3" "$d/p.mp3" o p
o=("$TUL" -q "$L-16.wav" -C -4 "$d/o.mp3"); p=(lame --quiet -V 4 "$L-16.wav" "$d/p.mp3")
pair "MP3 encode VBR 4" lame "$d/o.mp3" "$d/p.mp3" o p

echo
echo "ratio = ours / peer (below 1 is faster); memory is peak resident set size"
[ $failures -eq 0 ] || { echo "formats_bench: $failures case(s) failed" >&2; exit 1; }
