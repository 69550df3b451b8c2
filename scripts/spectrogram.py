#!/usr/bin/python3
"""Draws the README's picture: spectrograms of a noisy recording and of its
denoised version, one above the other, on one colour scale.

    scripts/spectrogram.py NOISY.wav DENOISED.wav OUT.png

The inputs are 16-bit PCM WAV files of one rate and channel count (the
first channel is drawn); scripts/setup.sh writes such a pair to
build/sample/. Needs numpy, matplotlib and Pillow (Debian: python3-matplotlib).
"""
import io
import sys
import wave

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

FRAME = 1024
HOP = 256
MAX_HZ = 8000
FLOOR_DB = -100


def read(path):
    with wave.open(path, "rb") as f:
        if f.getsampwidth() != 2:
            sys.exit(f"{path}: not 16-bit PCM")
        x = np.frombuffer(f.readframes(f.getnframes()), "<i2").reshape(-1, f.getnchannels())[:, 0]
        return x.astype(np.float64) / 32768.0, f.getframerate()


def spectrogram_db(x):
    window = np.hanning(FRAME)
    count = 1 + (len(x) - FRAME) // HOP
    frames = np.stack([x[k * HOP:k * HOP + FRAME] * window for k in range(count)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2 / np.sum(window ** 2)
    return 10 * np.log10(np.maximum(power, 10 ** (FLOOR_DB / 10))).T


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    (noisy, rate), (denoised, rate2) = read(sys.argv[1]), read(sys.argv[2])
    if rate != rate2 or len(noisy) != len(denoised):
        sys.exit("the two files differ in rate or length")
    bins = int(MAX_HZ * FRAME / rate) + 1
    images = [spectrogram_db(x)[:bins] for x in (noisy, denoised)]
    top = max(image.max() for image in images)
    figure, axes = plt.subplots(2, 1, figsize=(8, 4.2), sharex=True, constrained_layout=True)
    extent = (0, len(noisy) / rate, 0, (bins - 1) * rate / FRAME / 1000)
    for ax, image, title in zip(axes, images, ("Noisy input", "Denoised by Quelnix")):
        shown = ax.imshow(image, origin="lower", aspect="auto", extent=extent, cmap="magma",
                          vmin=top - 80, vmax=top, interpolation="nearest")
        ax.set_title(title, fontsize=10, loc="left")
        ax.set_ylabel("kHz")
    axes[1].set_xlabel("seconds")
    figure.colorbar(shown, ax=axes, label="dB", shrink=0.9)
    # Drawn at full colour, stored with a palette: a few tens of kilobytes.
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    buffer.seek(0)
    Image.open(buffer).convert("RGB").quantize(colors=48).save(sys.argv[3], optimize=True)


if __name__ == "__main__":
    main()
