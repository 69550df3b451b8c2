#!/usr/bin/env bash
# Makes the clean-speech fixture of the quality test: a calm sentence, then a
# loud, high-pitched, expressive stretch (synthesised high and fast, pitch
# and formants raised by four semitones, compressed and overdriven toward full
# scale), 48 kHz mono 16-bit. Repeatable: espeak-ng is deterministic, and sox
# runs with a fixed random seed (-R) and without dither (-D).
#   tests/make_expressive_fixture.sh OUT.wav
set -euo pipefail
OUT=$1
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: scripts/setup.sh --deps installs it" >&2; exit 1; }
done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

espeak-ng -v en -s 150 -p 45 -w "$TMP/calm.wav" "The meeting starts at nine tomorrow morning, in the small room."
espeak-ng -v en+f3 -s 190 -p 90 -w "$TMP/loud.wav" "Watch out! Get back, get back now! We have to run!"
sox -q -R -D "$TMP/calm.wav" -r 48000 -c 1 -b 16 "$TMP/calm48.wav" rate 48000 gain -n -12 pad 0 0.4
sox -q -R -D "$TMP/loud.wav" -r 48000 -c 1 -e floating-point -b 32 "$TMP/loud48.wav" \
    rate 48000 pitch 400 compand 0.003,0.08 6:-70,-70,-30,-12,0,-4 0 -90 0.01 overdrive 12 20 gain -n -0.5
sox -q -R -D "$TMP/loud48.wav" -b 16 "$TMP/loud16.wav"
# Silence before, the calm sentence, a pause, the shouted stretch, silence after.
sox -q -R -D "$TMP/calm48.wav" "$TMP/loud16.wav" -b 16 "$OUT.tmp.wav" pad 0.5 0.5
mv -f "$OUT.tmp.wav" "$OUT"
