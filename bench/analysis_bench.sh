#!/usr/bin/env bash
# Times tul's analysis effects beside GStreamer's in the same run, on ten minutes of 44.1 kHz
# stereo 16-bit WAV: `stats' beside the `level' element, and a default `spectrogram' (a
# 512-point transform per channel for stereo) beside the `spectrum' element with the same
# transform size (257 bands) and a result per channel. Both read the same file and throw the
# audio away. Each command runs REPS times, alternating, and the best time of each is kept.
# Prints the times, the ratios ours / peer (below 1 is faster) and the peak memory of both.
#
# Usage: bench/analysis_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in gst-launch-1.0 gst-inspect-1.0 cc; do
  command -v "$tool" >/dev/null || {
    echo "analysis_bench: $tool is missing (bench/run.sh installs bench/packages.txt)" >&2
    exit 1
  }
done
for element in level spectrum wavparse; do
  gst-inspect-1.0 "$element" >/dev/null 2>&1 || {
    echo "analysis_bench: the GStreamer element $element is missing (gstreamer1.0-plugins-good)" >&2
    exit 1
  }
done
[ -x "$TUL" ] || { echo "analysis_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-analysis-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

cc -O2 -o "$d/runstat" "$here/runstat.c"

# A sweep on the left, pink noise on the right.
in=$d/in.wav
echo "analysis_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit WAV in $d"
"$TUL" -q -R -n -r 44100 -c 2 -b 16 "$in" synth $((MINUTES * 60)) sine 20/20000 pinknoise
echo "analysis_bench: tul: $TUL; best of $REPS runs, ours and the peers alternating"

# measure CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "analysis_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  read -r m_wall m_cpu m_kib < "$d/stat"
}

gst="gst-launch-1.0 -q filesrc location=$in ! wavparse ! audioconvert !"
declare -A cmd
cmd[stats]="$TUL -q $in -n stats"
cmd[level]="$gst level ! fakesink"
cmd[spectrogram]="$TUL -q $in -n spectrogram -o $d/out.png"
cmd[spectrum]="$gst spectrum bands=257 multi-channel=true ! fakesink"
keys=(stats level spectrogram spectrum)

declare -A wall cpu kib
failures=0
for ((r = 0; r < REPS; r++)); do
  for key in "${keys[@]}"; do
    # shellcheck disable=SC2086  # the commands are word lists
    measure ${cmd[$key]} || { failures=$((failures + 1)); continue; }
    if [ -z "${wall[$key]:-}" ] || ((m_wall < wall[$key])); then wall[$key]=$m_wall; fi
    if [ -z "${cpu[$key]:-}" ] || ((m_cpu < cpu[$key])); then cpu[$key]=$m_cpu; fi
    if [ -z "${kib[$key]:-}" ] || ((m_kib > kib[$key])); then kib[$key]=$m_kib; fi
  done
done

printf '\n  %-24s %8s %8s %8s %8s %10s %10s\n' "ours / peer" "ours s" "peer s" "ours MiB" "peer MiB" "wall" "cpu"
for pair in stats:level spectrogram:spectrum; do
  ours=${pair%%:*} peer=${pair##*:}
  awk -v n="$ours / $peer" -v w="${wall[$ours]:-0}" -v pw="${wall[$peer]:-0}" \
      -v c="${cpu[$ours]:-0}" -v pc="${cpu[$peer]:-0}" -v m="${kib[$ours]:-0}" -v pm="${kib[$peer]:-0}" 'BEGIN {
    printf "  %-24s %8.2f %8.2f %8.1f %8.1f %10.3f %10.3f\n", n, w / 1e6, pw / 1e6, m / 1024, pm / 1024,
           (pw > 0 ? w / pw : 0), (pc > 0 ? c / pc : 0) }'
done
echo
echo "ratios: time ours / peer (below 1 is faster); MiB: peak resident memory"
[ $failures -eq 0 ] || { echo "analysis_bench: $failures run(s) failed" >&2; exit 1; }
