#!/usr/bin/env bash
# Times tul's FFT-convolution filters beside GStreamer's windowed-sinc FIR elements with the same
# kernel lengths, in the same run, on ten minutes of stereo 16-bit 44.1 kHz audio:
#   sinc 3000                 beside audiowsinclimit mode=high-pass cutoff=3000 (same length)
#   sinc -n 32767 300-3000    beside audiowsincband mode=band-pass 300-3000, length 32767
#   hilbert                   beside audiowsinclimit of its length (579 taps at 44.1 kHz)
#   loudness                  beside audiowsinclimit of its length (2047 taps)
# GStreamer has no Hilbert transformer or loudness filter: for those the peer is a FIR of the
# same length, which costs it the same whatever its taps. Both sides read WAV and write 16-bit
# WAV (tul without dither; GStreamer converts to and from doubles around the filter). Each
# command runs REPS times, ours and the peer alternating, and the best time of each is kept.
# Prints the times, the ratios ours / peer (below 1 is faster) and the peak memory of both.
#
# Usage: bench/fft_filter_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}

for tool in gst-launch-1.0 gst-inspect-1.0 cc; do
  command -v "$tool" >/dev/null || {
    echo "fft_filter_bench: $tool is missing (bench/run.sh installs bench/packages.txt)" >&2
    exit 1
  }
done
for element in audiowsinclimit audiowsincband wavparse wavenc; do
  gst-inspect-1.0 "$element" >/dev/null 2>&1 || {
    echo "fft_filter_bench: GStreamer element $element is missing (gstreamer1.0-plugins-good)" >&2
    exit 1
  }
done
[ -x "$TUL" ] || { echo "fft_filter_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-fft-filter-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT
cc -O2 -o "$d/runstat" "$here/runstat.c"

echo "fft_filter_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit WAV in $d"
"$TUL" -q -n -r 44100 -c 2 -b 16 "$d/in.wav" synth $((MINUTES * 60)) sine 20-20000 pinknoise
"$TUL" -q -n -r 44100 -c 1 -b 16 "$d/short.wav" synth 0.1 sine 1000

# The kernel lengths our filters choose, from their own messages.
sinc_taps=$("$TUL" -V3 "$d/short.wav" -n sinc 3000 2>&1 | sed -n 's/.*num taps = \([0-9]*\).*/\1/p')
hilbert_taps=$("$TUL" -V4 "$d/short.wav" -n hilbert 2>&1 |
  sed -n 's/.*choosing number of taps = \([0-9]*\).*/\1/p')
loudness_taps=2047  # 2 n + 1 with the default n of 1023
for v in sinc_taps hilbert_taps; do
  [ -n "${!v}" ] || { echo "fft_filter_bench: could not read $v from tul's messages" >&2; exit 1; }
done
echo "fft_filter_bench: tul: $TUL; best of $REPS runs, ours and the peer alternating"

# measure OUTPUT CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  local out=$1; shift
  rm -f "$out"
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "fft_filter_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  [ -s "$out" ] || { echo "fft_filter_bench: no output from: $*" >&2; return 1; }
  read -r m_wall m_cpu m_kib < "$d/stat"
}

# The peer's pipeline around ELEMENT PROPERTIES...: WAV in, 16-bit WAV out.
peer_pipeline() {
  local element=$1; shift
  peer=(gst-launch-1.0 -q filesrc location="$d/in.wav" ! wavparse ! audioconvert !
    audio/x-raw,format=F64LE ! "$element" "$@" ! audioconvert ! audio/x-raw,format=S16LE !
    wavenc ! filesink location="$d/o.wav")
}

failures=0
printf '\n  %-24s %6s %8s %8s %8s %8s %9s %9s\n' "ours" taps "ours s" "peer s" "ours MiB" \
  "peer MiB" "wall o/p" "cpu o/p"

# compare "OUR EFFECT" TAPS PEER-ELEMENT PEER-PROPERTIES...
compare() {
  local effect=$1 taps=$2; shift 2
  local r best_w=0 best_c=0 best_k=0 peer_w=0 peer_c=0 peer_k=0
  peer_pipeline "$@"
  for ((r = 0; r < REPS; r++)); do
    # shellcheck disable=SC2086
    if measure "$d/o.wav" "$TUL" -q -D "$d/in.wav" -b 16 "$d/o.wav" $effect; then
      if ((best_w == 0 || m_wall < best_w)); then best_w=$m_wall; fi
      if ((best_c == 0 || m_cpu < best_c)); then best_c=$m_cpu; fi
      if ((m_kib > best_k)); then best_k=$m_kib; fi
    else
      failures=$((failures + 1))
    fi
    if measure "$d/o.wav" "${peer[@]}"; then
      if ((peer_w == 0 || m_wall < peer_w)); then peer_w=$m_wall; fi
      if ((peer_c == 0 || m_cpu < peer_c)); then peer_c=$m_cpu; fi
      if ((m_kib > peer_k)); then peer_k=$m_kib; fi
    else
      failures=$((failures + 1))
    fi
  done
  awk -v e="$effect" -v t="$taps" -v w="$best_w" -v c="$best_c" -v k="$best_k" \
      -v pw="$peer_w" -v pc="$peer_c" -v pk="$peer_k" 'BEGIN {
    printf "  %-24s %6d %8.2f %8.2f %8.1f %8.1f %9.3f %9.3f\n", e, t, w / 1e6, pw / 1e6,
           k / 1024, pk / 1024, (pw > 0 ? w / pw : 0), (pc > 0 ? c / pc : 0) }'
}

compare "sinc 3000" "$sinc_taps" audiowsinclimit mode=high-pass cutoff=3000 length="$sinc_taps"
compare "sinc -n 32767 300-3000" 32767 audiowsincband mode=band-pass lower-frequency=300 \
  upper-frequency=3000 length=32767
compare "hilbert" "$hilbert_taps" audiowsinclimit mode=low-pass cutoff=10000 length="$hilbert_taps"
compare "loudness" "$loudness_taps" audiowsinclimit mode=low-pass cutoff=10000 \
  length="$loudness_taps"
rm -f "$d/o.wav"

echo
echo "peer: GStreamer's audiowsinclimit / audiowsincband of the same kernel length"
echo "wall o/p, cpu o/p: wall and CPU time ours / peer (below 1 is faster); MiB: peak memory"
[ $failures -eq 0 ] || { echo "fft_filter_bench: $failures run(s) failed" >&2; exit 1; }
