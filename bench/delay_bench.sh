#!/usr/bin/env bash
# Times tul's delay-line effects beside their counterparts in the same run, on ten minutes of
# 44.1 kHz stereo 16-bit audio: echo beside ecasound's delay (-etd) and GStreamer's audioecho,
# chorus, phaser and flanger beside ecasound's (-etc, -etp, -etl), and tremolo beside ecasound's
# amplifier swept by its sine controller (-ea with -kos). Every command reads and writes 16-bit
# WAV (tul without dither, -D). Each runs REPS times, ours and the peers alternating, and the
# best time of each is kept. Prints the times, the ratios ours / peer (below 1 is faster) and
# the peak memory of both.
#
# The settings are alike, not equal: the effects differ in their details (ecasound's delay
# mixes, its chorus and flanger sweep by a number of samples), but each side does one delay
# line per channel with the same delays and sweep speeds.
#
# Usage: bench/delay_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in ecasound gst-launch-1.0 cc; do
  command -v "$tool" >/dev/null || {
    echo "delay_bench: $tool is missing (bench/run.sh installs bench/packages.txt)" >&2
    exit 1
  }
done
[ -x "$TUL" ] || { echo "delay_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-delay-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

cc -O2 -o "$d/runstat" "$here/runstat.c"

# The input: a swept tone on the left and pink noise on the right, made by tul's synth (not
# timed).
in=$d/in.wav
echo "delay_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit WAV in $d"
"$TUL" -q -n -r 44100 -c 2 -b 16 "$in" synth $((MINUTES * 60)) sine 100:4000 pinknoise vol 0.5
echo "delay_bench: tul: $TUL; best of $REPS runs, ours and the peers alternating"

# measure CMD...: runs CMD once, writing $d/o.wav; sets m_wall, m_cpu (microseconds), m_kib.
measure() {
  rm -f "$d/o.wav"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "delay_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  [ -s "$d/o.wav" ] || { echo "delay_bench: no output from: $*" >&2; return 1; }
  read -r m_wall m_cpu m_kib < "$d/stat"
}

# The command of case KEY (an effect, or effect.peer) in the array `argv'.
command_of() {
  local ours=("$TUL" -q -D "$in" -b 16 "$d/o.wav") eca=(ecasound -q -i "$in" -o "$d/o.wav")
  local gst=(gst-launch-1.0 -q filesrc location="$in" ! wavparse ! audioconvert)
  local gst_end=(! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location="$d/o.wav")
  case $1 in
    echo) argv=("${ours[@]}" echo 0.8 0.9 100 0.3) ;;
    echo.eca) argv=("${eca[@]}" -etd:100,0,1,30,0) ;;
    echo.gst) argv=("${gst[@]}" ! audioecho delay=100000000 max-delay=100000000 intensity=0.3
                    feedback=0 "${gst_end[@]}") ;;
    chorus) argv=("${ours[@]}" chorus 0.7 0.9 55 0.4 0.25 2 -t) ;;
    chorus.eca) argv=("${eca[@]}" -etc:55,88,0,0.25) ;;
    phaser) argv=("${ours[@]}" phaser 0.6 0.74 3 0.4 0.5 -s) ;;
    phaser.eca) argv=("${eca[@]}" -etp:3,132,40,0.5) ;;
    flanger) argv=("${ours[@]}" flanger 0 2 0 71 0.5) ;;
    flanger.eca) argv=("${eca[@]}" -etl:1,88,0,0.5) ;;
    tremolo) argv=("${ours[@]}" tremolo 5 40) ;;
    tremolo.eca) argv=("${eca[@]}" -ea:100 -kos:1,60,100,5,0) ;;
    *) return 1 ;;
  esac
}
cases=(echo chorus phaser flanger tremolo)
peers=(eca gst)

failures=0
declare -A wall cpu kib
keep() {  # key
  if [ -z "${wall[$1]:-}" ] || ((m_wall < wall[$1])); then wall[$1]=$m_wall; fi
  if [ -z "${cpu[$1]:-}" ] || ((m_cpu < cpu[$1])); then cpu[$1]=$m_cpu; fi
  if [ -z "${kib[$1]:-}" ] || ((m_kib > kib[$1])); then kib[$1]=$m_kib; fi
}
for ((r = 0; r < REPS; r++)); do
  for c in "${cases[@]}"; do
    for key in "$c" "${peers[@]/#/$c.}"; do
      command_of "$key" || continue
      if measure "${argv[@]}"; then keep "$key"; else failures=$((failures + 1)); fi
    done
  done
done

printf '\n%-8s %-10s %8s %8s %8s %8s %10s %10s\n' effect peer "ours s" "peer s" "ours MiB" \
  "peer MiB" "wall ratio" "cpu ratio"
for c in "${cases[@]}"; do
  for peer in "${peers[@]}"; do
    k=$c.$peer
    command_of "$k" || continue
    awk -v e="$c" -v p="$peer" -v w="${wall[$c]:-0}" -v pw="${wall[$k]:-0}" \
        -v m="${kib[$c]:-0}" -v pm="${kib[$k]:-0}" -v c="${cpu[$c]:-0}" -v pc="${cpu[$k]:-0}" '
      BEGIN {
        name = (p == "eca") ? "ecasound" : "gstreamer"
        printf "%-8s %-10s %8.2f %8.2f %8.1f %8.1f %10.3f %10.3f\n", e, name, w / 1e6, pw / 1e6,
               m / 1024, pm / 1024, (pw > 0 ? w / pw : 0), (pc > 0 ? c / pc : 0)
      }'
  done
done
echo
echo "ratios: ours / peer (below 1 is faster); MiB: peak resident memory"
[ $failures -eq 0 ] || { echo "delay_bench: $failures run(s) failed" >&2; exit 1; }
