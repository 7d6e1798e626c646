#!/usr/bin/env bash
# Times tul's `tempo 1.25' and `pitch 300' beside GStreamer's scaletempo element in the same run,
# on ten minutes of 44.1 kHz stereo 16-bit audio (a tone sweep on the left, brown noise on the
# right). The peer plays the file through scaletempo at the playback rate 1.25 (a seek with
# that rate, the element's only way to be told a tempo); for the pitch shift it plays at
# 2^-0.25, relabels the result 2^0.25 times faster and resamples it back to 44.1 kHz, which is
# what `pitch 300' and the resampler after it do. Each command runs REPS times, ours and the
# peer alternating, and the best time of each is kept. Prints the times, the ratios ours / peer
# (below 1 is faster) and the peak memory of both.
#
# Usage: bench/tempo_bench.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (3), MINUTES (10), BENCH_DIR (scratch directory, default a new one in
# /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
REPS=${REPS:-3}
MINUTES=${MINUTES:-10}
PY=/usr/bin/python3  # the system's, which has the GStreamer bindings

command -v cc >/dev/null || { echo "tempo_bench: cc is missing" >&2; exit 1; }
"$PY" -c "import gi; gi.require_version('Gst', '1.0')" 2>/dev/null ||
  { echo "tempo_bench: GStreamer's Python bindings are missing (bench/run.sh installs them)" >&2; exit 1; }
[ -x "$TUL" ] || { echo "tempo_bench: no tul at $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 1000000 ]; then
  d=$(mktemp -d /dev/shm/tul-tempo-bench.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT

# The peer: a pipeline through scaletempo, run at a playback rate and optionally relabelled
# to another sample rate and resampled back.
cat > "$d/scaletempo.py" <<'EOF'
import sys
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst

Gst.init(None)
src, dst, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
relabel = sys.argv[4] if len(sys.argv) > 4 else None
desc = 'filesrc location="%s" ! wavparse ! audioconvert ! scaletempo ! audioconvert ! ' % src
if relabel:
    desc += ('capssetter caps="audio/x-raw,rate=%s" ! audioresample ! audio/x-raw,rate=44100 ! '
             % relabel)
desc += 'audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location="%s"' % dst
pipeline = Gst.parse_launch(desc)
pipeline.set_state(Gst.State.PAUSED)
pipeline.get_state(Gst.CLOCK_TIME_NONE)
if not pipeline.seek(rate, Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE,
                     Gst.SeekType.SET, 0, Gst.SeekType.NONE, -1):
    sys.exit("seek with rate %g refused" % rate)
pipeline.set_state(Gst.State.PLAYING)
msg = pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE,
                                            Gst.MessageType.EOS | Gst.MessageType.ERROR)
pipeline.set_state(Gst.State.NULL)
if msg.type == Gst.MessageType.ERROR:
    sys.exit(str(msg.parse_error()))
EOF

cc -O2 -o "$d/runstat" "$here/runstat.c"

echo "tempo_bench: making ${MINUTES} minutes of 44.1 kHz stereo 16-bit WAV in $d"
"$TUL" -q -n -r 44100 -c 2 -b 16 "$d/in.wav" synth $((MINUTES * 60)) sine 50-8000 brownnoise vol 0.5
echo "tempo_bench: tul: $TUL; best of $REPS runs, ours and the peer alternating"

# measure CMD...: runs CMD once into $d/o.wav; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  rm -f "$d/o.wav"
  "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err" && [ -s "$d/o.wav" ] || {
    echo "tempo_bench: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  }
  read -r m_wall m_cpu m_kib < "$d/stat"
}

declare -A wall cpu kib
keep() {  # key: the best times and the largest memory of that command
  if [ -z "${wall[$1]:-}" ] || ((m_wall < wall[$1])); then wall[$1]=$m_wall; fi
  if [ -z "${cpu[$1]:-}" ] || ((m_cpu < cpu[$1])); then cpu[$1]=$m_cpu; fi
  if [ -z "${kib[$1]:-}" ] || ((m_kib > kib[$1])); then kib[$1]=$m_kib; fi
}

for ((r = 0; r < REPS; r++)); do
  measure "$TUL" -q -D "$d/in.wav" -b 16 "$d/o.wav" tempo 1.25 && keep tempo
  measure "$PY" "$d/scaletempo.py" "$d/in.wav" "$d/o.wav" 1.25 && keep peer_tempo
  measure "$TUL" -q -D "$d/in.wav" -b 16 "$d/o.wav" pitch 300 && keep pitch
  measure "$PY" "$d/scaletempo.py" "$d/in.wav" "$d/o.wav" 0.840896 52444 && keep peer_pitch
done

printf '\n  %-10s %8s %8s %8s %8s %10s %10s\n' effect "ours s" "ours MiB" "peer s" "peer MiB" "wall ratio" "cpu ratio"
for e in tempo pitch; do
  p=peer_$e
  awk -v e="$e" -v w="${wall[$e]:-0}" -v c="${cpu[$e]:-0}" -v m="${kib[$e]:-0}" \
      -v pw="${wall[$p]:-0}" -v pc="${cpu[$p]:-0}" -v pm="${kib[$p]:-0}" 'BEGIN {
    printf "  %-10s %8.2f %8.1f %8.2f %8.1f %10.3f %10.3f\n", e, w / 1e6, m / 1024, pw / 1e6,
           pm / 1024, (pw > 0 ? w / pw : 0), (pc > 0 ? c / pc : 0) }'
done
echo
echo "ratios: ours / scaletempo (below 1 is faster); MiB: peak resident memory"
