#!/usr/bin/env bash
# MP3 decoding beside mpg123: ten minutes of 44.1 kHz stereo encoded by lame (128 kbit/s CBR,
# and VBR quality 2), decoded to 16-bit WAV by `tul` and by `mpg123 -w`, alternating, REPS
# times each; the best CPU and wall time of each side are kept. Prints both times, the ratios
# (ours / theirs; CPU time is what counts on a loaded machine) and the peak memory of both.
#
# Usage: bench/mp3_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (5), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-5}
MINUTES=${MINUTES:-10}

for tool in lame mpg123 cc; do
  command -v "$tool" >/dev/null || { echo "mp3_bench: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x "$TUL" ] || { echo "mp3_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-mp3-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT
cc -O2 -o "$d/runstat" "$here/runstat.c"

# A sine sweep on the left and pink noise on the right: busy enough for the encoder to use its
# bits on both channels.
secs=$((MINUTES * 60))
"$TUL" -q -r 44100 -c 2 -n -b 16 -e signed-integer "$d/in.wav" synth "$secs" sine 50/12000 pinknoise gain -8
lame --quiet -b 128 "$d/in.wav" "$d/cbr.mp3"
lame --quiet -V 2 "$d/in.wav" "$d/vbr.mp3"
rm -f "$d/in.wav"
echo "mp3_bench: $MINUTES minutes of 44.1 kHz stereo; best of $REPS runs, alternating; tul: $TUL"

# measure OUTPUT CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  local out=$1; shift
  rm -f "$out"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err" || [ ! -s "$out" ]; then
    echo "mp3_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  read -r m_wall m_cpu m_kib < "$d/stat"
}

printf '\n%-22s %8s %8s %8s %8s %6s %6s %8s %8s\n' case "ours cpu" "peer cpu" "ours s" "peer s" \
  "cpu r" "wall r" "ours MiB" "peer MiB"
failures=0
for kind in cbr vbr; do
  ow=-1 oc=-1 pw=-1 pc=-1 om=0 pm=0
  for ((r = 0; r < REPS; r++)); do
    measure "$d/o.wav" "$TUL" -q "$d/$kind.mp3" -b 16 "$d/o.wav" || { failures=$((failures + 1)); continue 2; }
    ((ow < 0 || m_wall < ow)) && ow=$m_wall; ((oc < 0 || m_cpu < oc)) && oc=$m_cpu; ((m_kib > om)) && om=$m_kib
    measure "$d/p.wav" mpg123 -q -w "$d/p.wav" "$d/$kind.mp3" || { failures=$((failures + 1)); continue 2; }
    ((pw < 0 || m_wall < pw)) && pw=$m_wall; ((pc < 0 || m_cpu < pc)) && pc=$m_cpu; ((m_kib > pm)) && pm=$m_kib
  done
  label="MP3 decode ($kind)"
  awk -v l="$label" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v om="$om" -v pm="$pm" 'BEGIN {
    printf "%-22s %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f %8.1f %8.1f\n", l, oc / 1e6, pc / 1e6,
           ow / 1e6, pw / 1e6, (pc > 0 ? oc / pc : 0), (pw > 0 ? ow / pw : 0), om / 1024, pm / 1024 }'
  # Both decoders give the same length (the encoder's delay and padding removed on both sides).
  o_bytes=$(stat -c %s "$d/o.wav"); p_bytes=$(stat -c %s "$d/p.wav")
  [ "$o_bytes" = "$p_bytes" ] || echo "mp3_bench: note: output sizes differ ($o_bytes, $p_bytes bytes)"
done
exit $((failures > 0))
