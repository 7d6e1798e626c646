#!/usr/bin/env bash
# Times tul's compand, mcompand (three bands) and reverb beside ecasound's compressor (-ec)
# and reverb (-etr) in the same run, on ten minutes of 44.1 kHz stereo 16-bit audio. Each
# command runs REPS times, ours and the peer alternating, and the best time of each is kept.
# Prints the times, the ratios ours / peer (below 1 is faster) and the peak memory of both.
# Both sides write 16-bit WAV without dither.
#
# Usage: bench/dynamics_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in ecasound cc; do
  command -v "$tool" >/dev/null || {
    echo "dynamics_bench: $tool is missing (bench/run.sh installs bench/packages.txt)" >&2
    exit 1
  }
done
[ -x "$TUL" ] || { echo "dynamics_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-dynamics-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

cc -O2 -o "$d/runstat" "$here/runstat.c"

# A sine sweep on the left and pink noise on the right, ten seconds loud and ten seconds
# 20 dB lower by turns, so that the companders have work to do.
in=$d/in.wav
echo "dynamics_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit WAV in $d"
"$TUL" -q -r 44100 -c 2 -n -b 16 -D "$d/loud.wav" synth 10 sine 50/12000 pinknoise gain -3
"$TUL" -q -D "$d/loud.wav" "$d/quiet.wav" gain -20
pieces=()
for ((i = 0; i < MINUTES * 3; i++)); do pieces+=("$d/loud.wav" "$d/quiet.wav"); done
"$TUL" -q "${pieces[@]}" "$in"
rm -f "$d/loud.wav" "$d/quiet.wav"
echo "dynamics_bench: tul: $TUL; ecasound: $(ecasound --version | head -n 1); best of $REPS runs"

# ---------------------------------------------------------------------------------------------

# run_once OUTPUT CMD...: sets t_wall, t_cpu (microseconds) and t_kib for one run of CMD.
run_once() {
  local out=$1; shift
  rm -f "$out"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err" || [ ! -s "$out" ]; then
    echo "dynamics_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  read -r t_wall t_cpu t_kib < "$d/stat"
}

failures=0
printf '\n%-10s %-22s %8s %8s %7s %8s %8s %7s %9s %9s\n' effect peer "ours s" "peer s" ratio \
  "ours cpu" "peer cpu" "cpu r" "ours MiB" "peer MiB"

# compare LABEL PEER_LABEL OURS_ARRAY PEER_ARRAY: best wall and CPU time of each side.
compare() {
  local label=$1 peer=$2
  local -n ocmd=$3 pcmd=$4
  local ow=-1 oc=-1 om=0 pw=-1 pc=-1 pm=0 r
  for ((r = 0; r < REPS; r++)); do
    run_once "$d/o.wav" "${ocmd[@]}" || { failures=$((failures + 1)); return; }
    ((ow < 0 || t_wall < ow)) && ow=$t_wall
    ((oc < 0 || t_cpu < oc)) && oc=$t_cpu
    ((t_kib > om)) && om=$t_kib
    run_once "$d/p.wav" "${pcmd[@]}" || { failures=$((failures + 1)); return; }
    ((pw < 0 || t_wall < pw)) && pw=$t_wall
    ((pc < 0 || t_cpu < pc)) && pc=$t_cpu
    ((t_kib > pm)) && pm=$t_kib
  done
  awk -v l="$label" -v p="$peer" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v om="$om" \
      -v pm="$pm" 'BEGIN {
    printf "%-10s %-22s %8.3f %8.3f %7.3f %8.3f %8.3f %7.3f %9.1f %9.1f\n", l, p, ow / 1e6,
           pw / 1e6, (pw > 0 ? ow / pw : 0), oc / 1e6, pc / 1e6, (pc > 0 ? oc / pc : 0),
           om / 1024, pm / 1024 }'
}

tul_run() { ours=("$TUL" -q -D "$in" -b 16 "$d/o.wav" "$@"); }
eca_run() { theirs=(ecasound -q -z:nodb -i "$in" -o "$d/p.wav" "$@"); }

tul_run compand 0.3,1 6:-70,-60,-20 -5 -90 0.2
eca_run -ec:3,0.5
compare compand "ecasound -ec:3,0.5" ours theirs

tul_run mcompand "0.005,0.1 -47,-40,-34,-34,-17,-33" 100 \
  "0.003,0.05 -47,-40,-34,-34,-17,-33 0 -90" 400 "0.000625,0.0125 -47,-40,-34,-34,-15,-33 0 -90"
compare mcompand "ecasound -ec:3,0.5" ours theirs

tul_run reverb
eca_run -etr:40,0,50
compare reverb "ecasound -etr:40,0,50" ours theirs

echo
echo "ratios: wall (and CPU) time ours / peer, below 1 is faster; MiB: peak resident memory"
[ $failures -eq 0 ] || { echo "dynamics_bench: $failures run(s) failed" >&2; exit 1; }
