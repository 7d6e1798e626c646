#!/usr/bin/env bash
# Shows the main job working with the freshly built program: synthesises a short plucked
# arpeggio, one note at a time, then joins the notes, filters them, lowers the level, adds a
# tail of silence, writes demo.wav beside the program, describes it, measures it and draws its
# spectrogram in demo.png.
# Usage: scripts/demo.sh [path/to/tul]
set -euo pipefail
tul=${1:-build/tul}
dir=$(cd "$(dirname "$tul")" && pwd)
out="$dir/demo.wav"
picture="$dir/demo.png"

"$tul" --version

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each note: two plucked strings, one per channel (the second with its own excitation, for a
# little width). -R keeps the noise bursts the same on every run.
notes=(C4 E4 G4 C5 E5 C5 G4 E4)
files=()
for i in "${!notes[@]}"; do
  note=${notes[$i]}
  file="$work/note$i.wav"
  "$tul" -R -n -r 48000 -c 2 "$file" synth 0.35 pluck "$note" pluck "$note" 0 50
  files+=("$file")
done

# Join the notes, soften the top, leave headroom and let the last note ring into silence.
"$tul" -R "${files[@]}" -b 16 "$out" lowpass 5000 gain -3 pad 0 0.5
echo "Wrote $out"

# Describe the result: information mode, or at least its size.
if ! "$tul" --info "$out"; then
  ls -l "$out"
fi

# Measure it, and draw its spectrogram.
"$tul" "$out" -n stats
"$tul" "$out" -n spectrogram -t "The demo: a plucked arpeggio" -o "$picture"
echo "Wrote $picture"
