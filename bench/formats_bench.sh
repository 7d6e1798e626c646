#!/usr/bin/env bash
# Times tul beside the tool a user would otherwise pick, in the same run, on ten minutes of
# 44.1 kHz stereo 16-bit audio: WAV sample conversions beside sndfile-convert, FLAC encoding
# and decoding beside flac, MP3 decoding beside madplay and mpg123, MP3 encoding beside lame.
# Each pair runs a few times, alternating, and the best time of each side is kept. Prints our
# time, theirs, the ratio (ours/theirs) of wall and of CPU time, the peak memory of both, and
# our peak memory on a one-minute file as well (it should not grow with the file's length).
#
# Usage: bench/formats_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3; the short WAV cases run 2*REPS+1 times, or WAV_REPS), MINUTES (10),
# FLAC_LEVELS ("5 8"), GEN=c (use the built-in generator even where tul has synth),
# BENCH_DIR (scratch directory, default a new one in /dev/shm, else in TMPDIR; removed at the
# end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
WAV_REPS=${WAV_REPS:-$((2 * REPS + 1))}
MINUTES=${MINUTES:-10}
FLAC_LEVELS=${FLAC_LEVELS:-5 8}
RATE=44100

for tool in sndfile-convert flac lame madplay mpg123 cc; do
  command -v "$tool" >/dev/null || { echo "formats_bench: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x "$TUL" ] || { echo "formats_bench: no tul at $TUL" >&2; exit 1; }

# Scratch files live in memory where possible, so disk write-back adds no noise.
if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 4000000 ]; then
  d=$(mktemp -d /dev/shm/tul-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

# ---------------------------------------------------------------------------------------------
# Two small C programs: the fallback signal generator and the timing wrapper.

cat > "$d/gen.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
/* gen FRAMES: raw signed 16-bit little-endian stereo at 44.1 kHz on stdout: a new three-note
   chord every half second, each note four decaying harmonics, panned apart, over noise at
   -60 dBFS. Deterministic. */
static uint32_t rng = 22222;
static double noise(void) {
  rng = rng * 1664525u + 1013904223u;
  return ((double)(rng >> 16) / 65536.0 - 0.5) * 0.002;
}
int main(int argc, char **argv) {
  const long frames = argc > 1 ? atol(argv[1]) : 0;
  const double rate = 44100, two_pi = 6.283185307179586;
  static const double scale[] = {1.0, 9 / 8.0, 5 / 4.0, 3 / 2.0, 5 / 3.0};
  const double pan[3] = {0.2, 0.5, 0.8}, decay = exp(-4.0 / rate);
  double freq[3] = {0}, phase[3] = {0}, env = 0;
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
      }
      double l = 0, r = 0;
      for (int v = 0; v < 3; ++v) {
        phase[v] += two_pi * freq[v] / rate;
        if (phase[v] > two_pi) phase[v] -= two_pi;
        const double p = phase[v];
        const double s = sin(p) + 0.5 * sin(2 * p) + 0.33 * sin(3 * p) + 0.25 * sin(4 * p);
        l += s * (1 - pan[v]);
        r += s * pan[v];
      }
      env *= decay;
      out[2 * m] = (int16_t)lrint(32767 * (0.5 * env * l + noise()));
      out[2 * m + 1] = (int16_t)lrint(32767 * (0.5 * env * r + noise()));
    }
    if (fwrite(out, 2 * sizeof(int16_t), (size_t)m, stdout) != (size_t)m) return 1;
  }
  return 0;
}
EOF

cc -O2 -o "$d/gen" "$d/gen.c" -lm
cc -O2 -o "$d/runstat" "$here/runstat.c"

# ---------------------------------------------------------------------------------------------
# Test signal: our own synth effect where tul has it (a sine sweep on the left, pink noise on
# the right), else the generator's chords made into WAV by tul from raw samples.

make_wav() {  # seconds output.wav
  local secs=$1 out=$2
  local usage
  usage=$("$TUL" --help-effect synth 2>&1 || true)
  if [ "${GEN:-}" != c ] && grep -q '^synth ' <<<"$usage" &&
     "$TUL" -q -r $RATE -c 2 -n -b 16 -e signed-integer "$out" synth "$secs" sine 50/12000 pinknoise gain -6 2>"$d/err"; then
    signal="tul synth (sine sweep left, pink noise right)"
    return
  fi
  "$d/gen" $((secs * RATE)) > "$d/gen.raw"
  "$TUL" -q -t s16 -r $RATE -c 2 "$d/gen.raw" "$out"
  rm -f "$d/gen.raw"
  signal="generated chords and noise"
}

echo "formats_bench: making ${MINUTES} minutes and 1 minute of 44.1 kHz stereo 16-bit WAV in $d"
for len in long short; do
  if [ $len = long ]; then secs=$((MINUTES * 60)); else secs=60; fi
  make_wav $secs "$d/$len-16.wav"
  sndfile-convert -pcm24 "$d/$len-16.wav" "$d/$len-24.wav"
  sndfile-convert -float32 "$d/$len-16.wav" "$d/$len-f32.wav"
  for level in $FLAC_LEVELS; do
    flac -s -f -"$level" -o "$d/$len-$level.flac" "$d/$len-16.wav"
  done
  lame --quiet -b 128 "$d/$len-16.wav" "$d/$len-cbr.mp3"
done
echo "formats_bench: signal: $signal; tul: $TUL"
echo "formats_bench: best of $WAV_REPS runs (WAV) or $REPS runs (others), ours and the peer alternating"

# ---------------------------------------------------------------------------------------------
# Timing.

# measure OUTPUT CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  local out=$1; shift
  rm -f "$out"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "formats_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  if [ ! -s "$out" ]; then
    echo "formats_bench: no output from: $*" >&2
    return 1
  fi
  read -r m_wall m_cpu m_kib < "$d/stat"
}

failures=0
printf '\n%-26s %-15s %7s %7s %6s %6s %9s %9s %7s\n' case peer "ours s" "peer s" ratio "cpu r" \
  "ours MiB" "peer MiB" "1m MiB"

# pair REPS LABEL PEER OURS_OUT PEER_OUT OURS_ARRAY PEER_ARRAY: runs both REPS times,
# alternating, and prints one row of best times and peak memory. The one-minute run ("1m MiB",
# ours) is OURS_ARRAY with every "/long-" input replaced by "/short-".
pair() {
  local reps=$1 label=$2 peer=$3 oout=$4 pout=$5
  local -n ocmd=$6 pcmd=$7
  local ow=-1 oc=-1 pw=-1 pc=-1 om=0 pm=0 r
  for ((r = 0; r < reps; r++)); do
    if ! measure "$oout" "${ocmd[@]}"; then
      failures=$((failures + 1)); printf '%-26s %-15s %7s\n' "$label" "$peer" failed; return
    fi
    ((ow < 0 || m_wall < ow)) && ow=$m_wall
    ((oc < 0 || m_cpu < oc)) && oc=$m_cpu
    ((m_kib > om)) && om=$m_kib
    if ! measure "$pout" "${pcmd[@]}"; then
      failures=$((failures + 1)); printf '%-26s %-15s %7s\n' "$label" "$peer" "peer failed"; return
    fi
    ((pw < 0 || m_wall < pw)) && pw=$m_wall
    ((pc < 0 || m_cpu < pc)) && pc=$m_cpu
    ((m_kib > pm)) && pm=$m_kib
  done
  local short_cmd=("${ocmd[@]//\/long-//short-}") sm=0
  if measure "$oout" "${short_cmd[@]}"; then sm=$m_kib; else failures=$((failures + 1)); fi
  rm -f "$oout" "$pout"
  awk -v l="$label" -v p="$peer" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v om="$om" \
      -v pm="$pm" -v sm="$sm" 'BEGIN {
    printf "%-26s %-15s %7.3f %7.3f %6.2f %6.2f %9.1f %9.1f %7.1f\n", l, p, ow / 1e6, pw / 1e6,
           (pw > 0 ? ow / pw : 0), (pc > 0 ? oc / pc : 0), om / 1024, pm / 1024, sm / 1024 }'
}

L=$d/long
o_out=$d/o.wav
p_out=$d/p.wav

# WAV sample conversions. The narrowing ones run with -D: the peer does not dither.
o=("$TUL" -q "$L-16.wav" -b 24 "$o_out"); p=(sndfile-convert -pcm24 "$L-16.wav" "$p_out")
pair "$WAV_REPS" "WAV 16 -> 24 bit" sndfile-convert "$o_out" "$p_out" o p
o=("$TUL" -q "$L-16.wav" -e floating-point -b 32 "$o_out"); p=(sndfile-convert -float32 "$L-16.wav" "$p_out")
pair "$WAV_REPS" "WAV 16 bit -> float" sndfile-convert "$o_out" "$p_out" o p
o=("$TUL" -q -D "$L-f32.wav" -e signed-integer -b 16 "$o_out"); p=(sndfile-convert -pcm16 "$L-f32.wav" "$p_out")
pair "$WAV_REPS" "WAV float -> 16 bit" sndfile-convert "$o_out" "$p_out" o p
o=("$TUL" -q -D "$L-24.wav" -b 16 "$o_out"); p=(sndfile-convert -pcm16 "$L-24.wav" "$p_out")
pair "$WAV_REPS" "WAV 24 -> 16 bit" sndfile-convert "$o_out" "$p_out" o p

# FLAC at the same compression level on both sides; decoding a file the flac tool wrote.
for level in $FLAC_LEVELS; do
  o=("$TUL" -q "$L-16.wav" -C "$level" "$d/o.flac"); p=(flac -s -f -"$level" -o "$d/p.flac" "$L-16.wav")
  pair "$REPS" "FLAC encode -$level" flac "$d/o.flac" "$d/p.flac" o p
  o=("$TUL" -q "$L-$level.flac" "$o_out"); p=(flac -s -f -d -o "$p_out" "$L-$level.flac")
  pair "$REPS" "FLAC decode (-$level file)" flac "$o_out" "$p_out" o p
done

# MP3 decoding of a 128 kbit/s CBR file from lame to 16-bit WAV, undithered on every side.
o=("$TUL" -q -D "$L-cbr.mp3" -b 16 "$o_out"); p=(madplay -Q -d -b 16 -o "wave:$p_out" "$L-cbr.mp3")
pair "$REPS" "MP3 decode" madplay "$o_out" "$p_out" o p
p=(mpg123 -q -w "$p_out" "$L-cbr.mp3")
pair "$REPS" "MP3 decode" mpg123 "$o_out" "$p_out" o p

# MP3 encoding with the encoder's default quality: 128 kbit/s CBR, and VBR quality 4.
o=("$TUL" -q "$L-16.wav" -C 128 "$d/o.mp3"); p=(lame --quiet -b 128 "$L-16.wav" "$d/p.mp3")
pair "$REPS" "MP3 encode CBR 128" lame "$d/o.mp3" "$d/p.mp3" o p
o=("$TUL" -q "$L-16.wav" -C -4 "$d/o.mp3"); p=(lame --quiet -V 4 "$L-16.wav" "$d/p.mp3")
pair "$REPS" "MP3 encode VBR 4" lame "$d/o.mp3" "$d/p.mp3" o p

echo
echo "ratio: wall time, ours / peer (below 1 is faster); cpu r: the same for user + system CPU time"
echo "MiB: peak resident memory; 1m: ours on the one-minute file (should equal the ten-minute figure)"
[ $failures -eq 0 ] || { echo "formats_bench: $failures case(s) failed" >&2; exit 1; }
