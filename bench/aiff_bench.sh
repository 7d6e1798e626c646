#!/usr/bin/env bash
# Times tul beside sndfile-convert, in the same run, on ten minutes of 44.1 kHz stereo AIFF:
# 16-bit to 24-bit, and 24-bit back to 16-bit (undithered on both sides, -D for tul). Each pair runs
# REPS times, alternating, and the best time of each side is kept. Prints both times, the
# ratio (ours / theirs; below 1 is faster) of wall and of CPU time, and the peak memory of both.
#
# Usage: bench/aiff_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (7), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-7}
MINUTES=${MINUTES:-10}

for tool in sndfile-convert cc; do
  command -v "$tool" >/dev/null || { echo "aiff_bench: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x "$TUL" ] || { echo "aiff_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT
cc -O2 -o "$d/runstat" "$here/runstat.c"

# A sine sweep on the left, pink noise on the right, written by tul's synth as 16-bit AIFF;
# libsndfile makes the 24-bit file.
secs=$((MINUTES * 60))
echo "aiff_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit AIFF in $d"
"$TUL" -q -r 44100 -c 2 -n -b 16 -e signed-integer "$d/in-16.aiff" synth "$secs" sine 50/12000 pinknoise gain -6
sndfile-convert -pcm24 "$d/in-16.aiff" "$d/in-24.aiff"

# run OUT CMD...: runs CMD once; sets wall, cpu (microseconds) and kib (peak memory).
run() {
  local out=$1; shift
  rm -f "$out"
  "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err" || { sed 's/^/  /' "$d/err" >&2; return 1; }
  [ -s "$out" ] || { echo "aiff_bench: no output from: $*" >&2; return 1; }
  read -r wall cpu kib < "$d/stat"
}

printf '\n%-22s %7s %7s %6s %6s %9s %9s\n' case "ours s" "peer s" ratio "cpu r" "ours MiB" "peer MiB"
# row LABEL INPUT OUTPUT_OPTIONS PEER_OPTION: both converters REPS times, alternating; one line.
row() {
  local label=$1 input=$2 ours_opts=$3 peer_opt=$4
  local ow=-1 oc=-1 om=0 pw=-1 pc=-1 pm=0 r
  for ((r = 0; r < REPS; r++)); do
    # shellcheck disable=SC2086
    run "$d/o.aiff" "$TUL" -q -D "$input" $ours_opts "$d/o.aiff"
    ((ow < 0 || wall < ow)) && ow=$wall; ((oc < 0 || cpu < oc)) && oc=$cpu; ((kib > om)) && om=$kib
    run "$d/p.aiff" sndfile-convert "$peer_opt" "$input" "$d/p.aiff"
    ((pw < 0 || wall < pw)) && pw=$wall; ((pc < 0 || cpu < pc)) && pc=$cpu; ((kib > pm)) && pm=$kib
  done
  awk -v l="$label" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v om="$om" -v pm="$pm" 'BEGIN {
    printf "%-22s %7.3f %7.3f %6.2f %6.2f %9.1f %9.1f\n", l, ow / 1e6, pw / 1e6, ow / pw, oc / pc, om / 1024, pm / 1024 }'
}

row "AIFF 16 -> 24 bit" "$d/in-16.aiff" "-b 24" -pcm24
row "AIFF 24 -> 16 bit" "$d/in-24.aiff" "-b 16" -pcm16
echo
echo "best of $REPS runs each, alternating; ratio: wall time, ours / sndfile-convert; cpu r: user + system"
