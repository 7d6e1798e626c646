#!/usr/bin/env bash
# Times tul's Ogg Vorbis and WavPack handlers beside the libraries' own command-line tools, in
# the same run, on ten minutes of 44.1 kHz stereo 16-bit audio: Vorbis encoding at quality 3
# beside oggenc -q3 and decoding beside oggdec; WavPack lossless encoding in very high mode
# beside wavpack -hh and decoding beside wvunpack. Both sides use the same libraries, so the
# ratio shows what our own layers add. Each pair runs REPS times, alternating, and the best
# time of each side is kept. Prints both times, the ratio (ours / theirs) of wall and of CPU
# time, and the peak memory of both.
#
# Usage: bench/vorbis_wavpack_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in oggenc oggdec wavpack wvunpack cc; do
  command -v "$tool" >/dev/null || { echo "vorbis_wavpack_bench: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x "$TUL" ] || { echo "vorbis_wavpack_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT
cc -O2 -o "$d/runstat" "$here/runstat.c"

# A sine sweep on the left, pink noise on the right; the encoded files each side decodes are
# made once by the peer tools, so both decoders read the same bytes.
secs=$((MINUTES * 60))
echo "vorbis_wavpack_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit audio in $d"
"$TUL" -q -r 44100 -c 2 -n -b 16 -e signed-integer "$d/in.wav" synth "$secs" sine 50/12000 pinknoise gain -6
oggenc -Q -q3 -o "$d/in.ogg" "$d/in.wav"
wavpack -q -hh -y "$d/in.wav" -o "$d/in.wv"

# run OUT CMD...: runs CMD once; sets wall, cpu (microseconds) and kib (peak memory).
run() {
  local out=$1; shift
  rm -f "$out"
  "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err" || { sed 's/^/  /' "$d/err" >&2; return 1; }
  [ -s "$out" ] || { echo "vorbis_wavpack_bench: no output from: $*" >&2; return 1; }
  read -r wall cpu kib < "$d/stat"
}

printf '\n%-24s %7s %7s %6s %6s %9s %9s\n' case "ours s" "peer s" ratio "cpu r" "ours MiB" "peer MiB"
# row LABEL OUR_OUTPUT PEER_OUTPUT -- OUR_COMMAND... -- PEER_COMMAND...: REPS alternating runs.
row() {
  local label=$1 oo=$2 po=$3; shift 3
  local ours=() peer=()
  [ "$1" = -- ] && shift
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local ow=-1 oc=-1 om=0 pw=-1 pc=-1 pm=0 r
  for ((r = 0; r < REPS; r++)); do
    run "$oo" "${ours[@]}"
    ((ow < 0 || wall < ow)) && ow=$wall; ((oc < 0 || cpu < oc)) && oc=$cpu; ((kib > om)) && om=$kib
    run "$po" "${peer[@]}"
    ((pw < 0 || wall < pw)) && pw=$wall; ((pc < 0 || cpu < pc)) && pc=$cpu; ((kib > pm)) && pm=$kib
  done
  awk -v l="$label" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v om="$om" -v pm="$pm" 'BEGIN {
    printf "%-24s %7.3f %7.3f %6.2f %6.2f %9.1f %9.1f\n", l, ow / 1e6, pw / 1e6, ow / pw, oc / pc, om / 1024, pm / 1024 }'
}

row "Vorbis encode -q3" "$d/o.ogg" "$d/p.ogg" -- "$TUL" -q "$d/in.wav" -C 3 "$d/o.ogg" -- \
  oggenc -Q -q3 -o "$d/p.ogg" "$d/in.wav"
row "Vorbis decode" "$d/o.wav" "$d/p.wav" -- "$TUL" -q -D "$d/in.ogg" -b 16 "$d/o.wav" -- \
  oggdec -Q -b 16 -o "$d/p.wav" "$d/in.ogg"
row "WavPack encode -hh" "$d/o.wv" "$d/p.wv" -- "$TUL" -q "$d/in.wav" "$d/o.wv" -- \
  wavpack -q -hh -y "$d/in.wav" -o "$d/p.wv"
row "WavPack decode" "$d/o.wav" "$d/p.wav" -- "$TUL" -q "$d/in.wv" "$d/o.wav" -- \
  wvunpack -q -y "$d/in.wv" -o "$d/p.wav"
echo
echo "best of $REPS runs each, alternating; ratio: wall time, ours / the tool's; cpu r: user + system"
