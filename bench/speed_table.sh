#!/usr/bin/env bash
# Prints the table of the paths most users run by default, in one run: ten minutes of 44.1 kHz
# stereo through tul beside the tool a user would otherwise pick (GStreamer's audioconvert,
# audioresample and audiotestsrc, sndfile-convert, cp, sndfile-info, mpg123), or beside a
# cheaper run of tul itself where that is the yardstick. Each pair runs REPS times, alternating;
# the medians of wall and CPU (user + system) time are kept, and the peak memory of both. The
# machine may be loaded: the CPU ratio is the steadier figure.
#
# Usage: bench/speed_table.sh [TUL]      TUL defaults to build-bench/tul
# Environment: REPS (5), MINUTES (10), INFO_RUNS (200 tuli runs per timing), ROWS (a regular
# expression: only rows whose label matches), BENCH_DIR (scratch directory, default a new one
# in /dev/shm, else in TMPDIR; removed at the end unless KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
TUL=$(realpath "${1:-$here/../build-bench/tul}")
TULI=$(dirname "$TUL")/tuli
REPS=${REPS:-5}
MINUTES=${MINUTES:-10}
INFO_RUNS=${INFO_RUNS:-200}
ROWS=${ROWS:-.}
RATE=44100

for tool in gst-launch-1.0 sndfile-convert sndfile-info mpg123 lame cc; do
  command -v "$tool" >/dev/null || { echo "speed_table: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
[ -x "$TUL" ] || { echo "speed_table: no tul at $TUL" >&2; exit 1; }
[ -x "$TULI" ] || { echo "speed_table: no tuli beside $TUL" >&2; exit 1; }

if [ -n "${BENCH_DIR:-}" ]; then
  d=$BENCH_DIR; mkdir -p "$d"
elif [ -w /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 4000000 ]; then
  d=$(mktemp -d /dev/shm/tul-speed.XXXXXX)
else
  d=$(mktemp -d)
fi
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$d"' EXIT
cc -O2 -o "$d/runstat" "$here/runstat.c"

secs=$((MINUTES * 60))
L=$d/long
echo "speed_table: making $MINUTES minutes of 44.1 kHz stereo (sine sweep left, pink noise right) in $d"
"$TUL" -q -r $RATE -c 2 -n -b 16 -e signed-integer "$L-16.wav" synth "$secs" sine 50/12000 pinknoise gain -6
sndfile-convert -pcm24 "$L-16.wav" "$L-24.wav"
"$TUL" -q -r $RATE -c 2 -n -b 16 "$d/small.wav" synth 1 sine 440
lame --quiet -b 128 "$L-16.wav" "$L.mp3"
echo "speed_table: tul: $TUL; median of $REPS runs each, ours and the peer alternating"

# measure CMD...: runs CMD once; sets m_wall, m_cpu (microseconds) and m_kib.
measure() {
  if ! "$d/runstat" "$d/stat" "$@" >/dev/null 2>"$d/err"; then
    echo "speed_table: failed: $*" >&2
    sed 's/^/  /' "$d/err" >&2
    return 1
  fi
  read -r m_wall m_cpu m_kib < "$d/stat"
}

median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

failures=0
printf '\n%-26s %-30s %7s %7s %6s %7s %7s %6s %8s %8s\n' work peer "ours s" "peer s" ratio \
  "ours cpu" "peer cpu" "cpu r" "ours MiB" "peer MiB"

# pair LABEL PEER OURS_ARRAY PEER_ARRAY: runs both REPS times, alternating; prints one row.
pair() {
  local label=$1 peer=$2
  local -n ocmd=$3 pcmd=$4
  [[ $label =~ $ROWS ]] || return 0
  local ow=() oc=() pw=() pc=() om=0 pm=0 r
  for ((r = 0; r < REPS; r++)); do
    if ! measure "${ocmd[@]}"; then
      failures=$((failures + 1)); printf '%-26s %-30s %7s\n' "$label" "$peer" failed; return
    fi
    ow+=("$m_wall"); oc+=("$m_cpu"); ((m_kib > om)) && om=$m_kib
    if ! measure "${pcmd[@]}"; then
      failures=$((failures + 1)); printf '%-26s %-30s %7s\n' "$label" "$peer" "peer failed"; return
    fi
    pw+=("$m_wall"); pc+=("$m_cpu"); ((m_kib > pm)) && pm=$m_kib
  done
  rm -f "$d"/o.* "$d"/p.*
  awk -v l="$label" -v p="$peer" -v ow="$(median <<<"${ow[*]}")" -v pw="$(median <<<"${pw[*]}")" \
      -v oc="$(median <<<"${oc[*]}")" -v pc="$(median <<<"${pc[*]}")" -v om="$om" -v pm="$pm" 'BEGIN {
    printf "%-26s %-30s %7.3f %7.3f %6.2f %7.3f %7.3f %6.2f %8.1f %8.1f\n", l, p, ow / 1e6, pw / 1e6,
           (pw > 0 ? ow / pw : 0), oc / 1e6, pc / 1e6, (pc > 0 ? oc / pc : 0), om / 1024, pm / 1024 }'
}

gst() { echo gst-launch-1.0 -q "$@"; }
wavsrc() { echo filesrc location="$1" ! wavparse; }
wavsink() { echo wavenc ! filesink location="$d/p.wav"; }
S16="audio/x-raw,format=S16LE"
# audiotestsrc: 44.1 kHz stereo 16-bit, the same length as ours.
testsrc() { echo audiotestsrc wave="$1" samplesperbuffer=4410 num-buffers=$((secs * 10)) ! "$S16,rate=$RATE,channels=2"; }

o=("$TUL" -q "$L-24.wav" -b 16 "$d/o.wav")
read -ra p <<<"$(gst $(wavsrc "$L-24.wav") ! audioconvert dithering=tpdf noise-shaping=none ! $S16 ! $(wavsink))"
pair "TPDF dither 24 -> 16 bit" "audioconvert dithering=tpdf" o p

o=("$TUL" -q "$L-16.wav" "$d/o.wav" vol 0.5); p=("$TUL" -q -D "$L-16.wav" "$d/p.wav" vol 0.5)
pair "vol 0.5 (auto dither)" "tul -D vol 0.5" o p

o=("$TUL" -q "$L-24.wav" -b 16 "$d/o.wav" dither -s)
read -ra p <<<"$(gst $(wavsrc "$L-24.wav") ! audioconvert dithering=tpdf noise-shaping=high ! $S16 ! $(wavsink))"
pair "dither -s" "audioconvert noise-shaping=high" o p

o=("$TUL" -q "$L-16.wav" -r 48000 "$d/o.wav" rate -h)
read -ra p <<<"$(gst $(wavsrc "$L-16.wav") ! audioresample quality=10 ! "$S16,rate=48000" ! $(wavsink))"
pair "rate -h 44.1 -> 48 kHz" "audioresample quality=10" o p

o=("$TUL" -q -r $RATE -c 2 -n -b 16 "$d/o.wav" synth "$secs" sine 440)
read -ra p <<<"$(gst $(testsrc sine) ! $(wavsink))"
pair "synth sine 440" "audiotestsrc wave=sine" o p

o=("$TUL" -q -r $RATE -c 2 -n -b 16 "$d/o.wav" synth "$secs" whitenoise)
read -ra p <<<"$(gst $(testsrc white-noise) ! $(wavsink))"
pair "synth whitenoise" "audiotestsrc wave=white-noise" o p

read -ra p <<<"$(gst $(wavsrc "$L-16.wav") ! audioconvert ! "$S16,channels=1" ! $(wavsink))"
o=("$TUL" -q "$L-16.wav" "$d/o.wav" remix 1,2)
pair "remix 1,2" "audioconvert to one channel" o p
o=("$TUL" -q "$L-16.wav" "$d/o.wav" channels 1)
pair "channels 1" "audioconvert to one channel" o p

p=("$TUL" -q "$L-16.wav" "$d/p.wav" vol 0.5)
o=("$TUL" -q "$L-16.wav" "$d/o.wav" gain -n)
pair "gain -n" "tul vol 0.5" o p
o=("$TUL" -q "$L-16.wav" "$d/o.wav" norm)
pair "norm" "tul vol 0.5" o p

# Both write WAV (a quiet run into the null file with no effect reads nothing).
o=("$TUL" -q "$L.mp3" "$d/o.wav"); p=(mpg123 -q -w "$d/p.wav" "$L.mp3")
pair "MP3 decode" "mpg123 -w" o p

o=("$TUL" -q "$L-16.wav" -b 24 "$d/o.wav"); p=(sndfile-convert -pcm24 "$L-16.wav" "$d/p.wav")
pair "WAV 16 -> 24 bit" "sndfile-convert -pcm24" o p
p=(cp "$L-24.wav" "$d/p.wav")
pair "WAV 16 -> 24 bit" "cp of the 24-bit file" o p

# A single look at a small file takes a millisecond or two: each timing is INFO_RUNS of them.
cat > "$d/loop.sh" <<'EOF'
n=$1; shift
i=0
while [ "$i" -lt "$n" ]; do "$@" >/dev/null || exit 1; i=$((i + 1)); done
EOF
o=(sh "$d/loop.sh" "$INFO_RUNS" "$TULI" "$d/small.wav")
p=(sh "$d/loop.sh" "$INFO_RUNS" sndfile-info "$d/small.wav")
pair "tuli, small file (x$INFO_RUNS)" "sndfile-info" o p

[ "$failures" -eq 0 ] || { echo "speed_table: $failures failures" >&2; exit 1; }
