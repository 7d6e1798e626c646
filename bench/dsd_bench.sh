#!/usr/bin/env bash
# Times tul decoding DSD: a five-minute stereo DSD64 (2822400 Hz) DSF file, and the same
# audio as DSDIFF, read (1) into the null output, which measures the readers' bit unpacking
# alone, and (2) converted to 24-bit WAV at 176.4 kHz, the one-bit samples going through
# `rate'. Each command runs REPS times and the best time is kept. Prints wall and CPU times,
# the throughput as multiples of real time, and peak memory.
#
# The input is made by a small first-order sigma-delta modulator compiled here (a 1 kHz and a
# 3 kHz tone), so that tul's own modulator is not involved in making it.
#
# Usage: bench/dsd_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (5), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-5}

command -v cc >/dev/null || { echo "dsd_bench: cc is missing" >&2; exit 1; }
[ -x "$TUL" ] || { echo "dsd_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2000000 ]; then
  d=$(mktemp -d /dev/shm/tul-dsd-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

cat > "$d/gen.c" <<'EOF'
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
/* gen SECONDS > out.dsf: stereo DSD64 in DSF, 1 kHz on the left and 3 kHz on the right at
   half scale, from a first-order sigma-delta modulator. */
static void le(FILE *f, uint64_t v, int n) { for (int i = 0; i < n; ++i) fputc((int)(v >> (8 * i)) & 255, f); }
int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const uint64_t rate = 2822400, n = (uint64_t)atol(argv[1]) * rate, bs = 4096;
  const uint64_t groups = (n / 8 + bs - 1) / bs, data = groups * bs * 2;
  FILE *f = stdout;
  fwrite("DSD ", 1, 4, f); le(f, 28, 8); le(f, 92 + data, 8); le(f, 0, 8);
  fwrite("fmt ", 1, 4, f); le(f, 52, 8); le(f, 1, 4); le(f, 0, 4); le(f, 2, 4); le(f, 2, 4);
  le(f, rate, 4); le(f, 1, 4); le(f, n, 8); le(f, bs, 4); le(f, 0, 4);
  fwrite("data", 1, 4, f); le(f, 12 + data, 8);
  static unsigned char block[2 * 4096];
  const double w[2] = {2 * M_PI * 1000 / rate, 2 * M_PI * 3000 / rate};
  double acc[2] = {0, 0}, y[2] = {1, 1};
  uint64_t t = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    memset(block, 0, sizeof block);
    for (uint64_t byte = 0; byte < bs; ++byte)
      for (int bit = 0; bit < 8; ++bit, ++t)
        for (int c = 0; c < 2; ++c) {
          const double x = t < n ? 0.5 * sin(w[c] * (double)t) : 0;
          acc[c] += x - y[c];
          y[c] = acc[c] >= 0 ? 1 : -1;
          if (y[c] > 0) block[c * bs + byte] |= (unsigned char)(1u << bit);
        }
    if (fwrite(block, 1, sizeof block, f) != sizeof block) return 1;
  }
  return 0;
}
EOF
cc -O2 -o "$d/gen" "$d/gen.c" -lm
cc -O2 -o "$d/runstat" "$here/runstat.c"

seconds=$((MINUTES * 60))
echo "dsd_bench: making ${MINUTES} minutes of stereo DSD64 in $d"
"$d/gen" "$seconds" > "$d/in.dsf"
"$TUL" -q "$d/in.dsf" "$d/in.dff"
echo "dsd_bench: tul: $TUL; best of $REPS runs"

# best OUTPUT CMD...: removes OUTPUT before each run; the best wall and CPU time (microseconds) and the peak memory of REPS runs.
best() {
  local out=$1; shift
  b_wall=0 b_cpu=0 b_kib=0
  for _ in $(seq "$REPS"); do
    rm -f "$out"
    if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
      echo "dsd_bench: failed: $*" >&2
      sed 's/^/  /' "$d/err" >&2
      exit 1
    fi
    read -r wall cpu kib < "$d/stat"
    if [ "$b_wall" = 0 ] || [ "$wall" -lt "$b_wall" ]; then b_wall=$wall b_cpu=$cpu; fi
    if [ "$kib" -gt "$b_kib" ]; then b_kib=$kib; fi
  done
}

printf '%-44s %9s %9s %10s %9s\n' "task" "wall s" "cpu s" "x realtime" "peak MiB"
row() {
  printf '%-44s %9.2f %9.2f %10.1f %9.1f\n' "$1" "$(echo "$b_wall / 1000000" | bc -l)" \
    "$(echo "$b_cpu / 1000000" | bc -l)" "$(echo "$seconds * 1000000 / $b_wall" | bc -l)" \
    "$(echo "$b_kib / 1024" | bc -l)"
}
for fmt in dsf dff; do
  # Not -q: with nothing to show and no effects, a run into the null file ends at once.
  best "$d/none" "$TUL" "$d/in.$fmt" -n
  row "$fmt: read one-bit samples (null output)"
  best "$d/out.wav" "$TUL" -q "$d/in.$fmt" -r 176400 -b 24 "$d/out.wav"
  row "$fmt: to 24-bit 176.4 kHz WAV (rate)"
done
