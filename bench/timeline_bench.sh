#!/usr/bin/env bash
# Times tul's `reverse' and `silence' on an hour of 44.1 kHz stereo 16-bit audio beside a plain
# copy through tul in the same run. reverse reads the input once and its temporary files once
# backwards, so its yardstick is two copies; silence's is one copy. The signal alternates 7 s of
# sound with 1.5 s of silence, so that `silence 1 0.1 1% -1 0.5 1%' has pauses to remove. Peak
# memory of reverse is also taken on a one-minute file: it must not grow with the length.
#
# Usage: bench/timeline_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (60), BENCH_DIR (scratch directory, default a new one in
# /dev/shm when it has room, else in TMPDIR; removed at the end unless KEEP=1). The scratch
# directory needs about 45 MB per minute (input, output and reverse's temporary files).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-60}

command -v cc >/dev/null || { echo "timeline_bench: cc is missing" >&2; exit 1; }
[ -x "$TUL" ] || { echo "timeline_bench: no tul at $TUL" >&2; exit 1; }

need_kib=$((MINUTES * 46000 + 100000))
if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$need_kib" ]; then
  d=$(mktemp -d /dev/shm/tul-timeline-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

cat > "$d/gen.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
/* gen RATE FRAMES: raw signed 16-bit little-endian stereo on stdout: 7 s of two tones over
   noise, then 1.5 s of silence, repeated. Deterministic. */
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const double rate = atof(argv[1]), two_pi = 6.283185307179586;
  const long frames = atol(argv[2]), sound = (long)(7 * rate), cycle = (long)(8.5 * rate);
  double p[2] = {0, 0};
  const double f[2] = {440, 659.25};
  uint32_t rng = 12345;
  static int16_t out[2 * 4096];
  for (long i = 0; i < frames;) {
    int m = 0;
    for (; m < 4096 && i < frames; ++m, ++i) {
      double s[2] = {0, 0};
      if (i % cycle < sound)
        for (int c = 0; c < 2; ++c) {
          p[c] += two_pi * f[c] / rate;
          if (p[c] > two_pi) p[c] -= two_pi;
          rng = rng * 1664525u + 1013904223u;
          s[c] = 0.4 * sin(p[c]) + 0.02 * ((double)(rng >> 8) / 8388608.0 - 1);
        }
      out[2 * m] = (int16_t)lrint(32767 * s[0]);
      out[2 * m + 1] = (int16_t)lrint(32767 * s[1]);
    }
    if (fwrite(out, 2 * sizeof(int16_t), (size_t)m, stdout) != (size_t)m) return 1;
  }
  return 0;
}
EOF
cc -O2 -o "$d/gen" "$d/gen.c" -lm
cc -O2 -o "$d/runstat" "$here/runstat.c"

make_wav() {  # minutes output.wav
  "$d/gen" 44100 $(($1 * 60 * 44100)) > "$d/gen.raw"
  "$TUL" -q -t s16 -r 44100 -c 2 "$d/gen.raw" "$2"
  rm -f "$d/gen.raw"
}
echo "timeline_bench: making ${MINUTES} minutes and one minute of 44.1 kHz stereo 16-bit WAV in $d"
make_wav "$MINUTES" "$d/long.wav"
make_wav 1 "$d/short.wav"
echo "timeline_bench: tul: $TUL; best of $REPS runs"

# measure CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  rm -f "$d/out.wav"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "timeline_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    exit 1
  fi
  read -r m_wall m_cpu m_kib < "$d/stat"
}

declare -A wall kib
best() {  # key CMD...
  local key=$1 r; shift
  for ((r = 0; r < REPS; r++)); do
    measure "$@"
    if [ -z "${wall[$key]:-}" ] || ((m_wall < wall[$key])); then wall[$key]=$m_wall; fi
    if [ -z "${kib[$key]:-}" ] || ((m_kib > kib[$key])); then kib[$key]=$m_kib; fi
  done
}

best copy "$TUL" -q "$d/long.wav" "$d/out.wav"
best reverse "$TUL" -q --temp "$d" "$d/long.wav" "$d/out.wav" reverse
best silence "$TUL" -q "$d/long.wav" "$d/out.wav" silence 1 0.1 1% -1 0.5 1%
best reverse_1min "$TUL" -q --temp "$d" "$d/short.wav" "$d/out.wav" reverse
rm -f "$d/out.wav"

printf '\n%-28s %9s %9s %9s\n' "${MINUTES} min, 44.1 kHz stereo" "wall s" "MiB" "ratio"
row() {  # label key yardstick-microseconds
  awk -v l="$1" -v w="${wall[$2]}" -v m="${kib[$2]}" -v y="$3" \
    'BEGIN { printf "%-28s %9.2f %9.1f %9s\n", l, w / 1e6, m / 1024,
                     (y > 0 ? sprintf("%.3f", w / y) : "-") }'
}
row "copy" copy "${wall[copy]}"
row "reverse (/ two copies)" reverse $((2 * wall[copy]))
row "silence (/ one copy)" silence "${wall[copy]}"
row "reverse, 1 min" reverse_1min 0
echo
echo "ratio: wall time / the yardstick named (below 1 is faster); MiB: peak resident memory"
awk -v a="${kib[reverse]}" -v b="${kib[reverse_1min]}" \
  'BEGIN { printf "reverse peak memory, %s min / 1 min: %.3f\n", "'"$MINUTES"'", a / b }'
