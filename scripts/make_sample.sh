#!/usr/bin/env bash
# Makes a noisy speech sample: synthetic speech (espeak-ng) mixed with
# generated pink and brown noise at a chosen signal-to-noise ratio, 48 kHz
# mono 16-bit. Repeatable: every sox step runs with a fixed seed (-R), the
# noise generators and the dither of the 16-bit conversions alike.
#   scripts/make_sample.sh [OUT_DIR] [SNR_DB]   (defaults: build/sample 5)
# Writes OUT_DIR/clean.wav (the speech alone) and OUT_DIR/noisy.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-build/sample}
SNR=${2:-5}
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: scripts/setup.sh --deps installs it" >&2; exit 1; }
done
mkdir -p "$OUT"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

TEXT="The quick brown fox jumps over the lazy dog. \
Noise suppression keeps the voice and removes the hiss, the hum and the rumble around it. \
Every ten milliseconds the denoiser decides how much of each band to keep."

espeak-ng -v en -s 150 -w "$TMP/speech.wav" "$TEXT"
# 48 kHz, half a second of quiet before and after.
sox -q -R "$TMP/speech.wav" -r 48000 -c 1 -b 16 "$OUT/clean.wav" pad 0.5 0.5 gain -n -6
frames=$(soxi -s "$OUT/clean.wav")

# Noise of the same length: pink with some brown rumble.
sox -q -D -R -n -r 48000 -c 1 -b 16 "$TMP/pink.wav" synth "${frames}s" pinknoise
sox -q -D -R -n -r 48000 -c 1 -b 16 "$TMP/brown.wav" synth "${frames}s" brownnoise
sox -q -R -m -v 0.4 "$TMP/pink.wav" -v 0.2 "$TMP/brown.wav" -e floating-point -b 32 "$TMP/noise.wav"

rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'; }
speech_rms=$(rms "$OUT/clean.wav")
noise_rms=$(rms "$TMP/noise.wav")
# Scale the noise so that 20 log10(speech_rms / noise_rms') = SNR.
# Both are halved before the sum so that it cannot clip.
noise_gain=$(awk -v s="$speech_rms" -v n="$noise_rms" -v snr="$SNR" 'BEGIN { printf "%.6f", 0.5 * s / (n * 10^(snr / 20)) }')
sox -q -R -m -v 0.5 "$OUT/clean.wav" -v "$noise_gain" "$TMP/noise.wav" -e floating-point -b 32 "$TMP/mix.wav"
# Peak at -1 dBFS; the same gain on speech and noise keeps the ratio.
sox -q -R "$TMP/mix.wav" -b 16 "$OUT/noisy.wav" gain -n -1

echo "$OUT/noisy.wav: $(soxi -d "$OUT/noisy.wav") at 48 kHz, speech to noise ${SNR} dB"
