"""Shared fixtures: deterministic test signals and the frame-call reference."""


import numpy as np
import pytest

import quelnix
from quelnix._library import lib

FRAME = 480


def speechlike(seconds: float, rate: int, channels: int = 1, seed: int = 0) -> np.ndarray:
    """Voiced bursts at a syllable rate over steady noise, float32 peaking near 0.5.

    Stereo channels differ (own noise, a gain on the right) so that a mix-up
    of channels shows."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    pitch = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 2
    columns = []
    for c in range(channels):
        noise = rng.standard_normal(n) * 0.05
        columns.append((0.2 * envelope * voice + noise) * (1.0 - 0.3 * c))
    x = np.stack(columns, axis=1) if channels > 1 else columns[0]
    return x.astype(np.float32)


def frame_reference(x: np.ndarray, model=None):
    """48 kHz mono float32 run through quelnix_process_frame, aligned; `model`
    a library model handle (None: the built-in model).

    Returns (output, probabilities): output[i] is the denoised input
    sample i (the frame call's 960-sample lag removed, the input padded with
    zeros), probabilities one per 480-sample frame of the padded input."""
    n = x.size
    frames = -(-(n + 2 * FRAME) // FRAME)
    padded = np.zeros(frames * FRAME, dtype=np.float32)
    padded[:n] = x * np.float32(32768.0)
    out = np.empty_like(padded)
    state = lib.quelnix_create(model)
    assert state
    probabilities = np.empty(frames, dtype=np.float32)
    try:
        for k in range(frames):
            src = padded.ctypes.data + 4 * k * FRAME
            dst = out.ctypes.data + 4 * k * FRAME
            probabilities[k] = lib.quelnix_process_frame(state, dst, src)
    finally:
        lib.quelnix_destroy(state)
    return out[2 * FRAME:2 * FRAME + n] * np.float32(1.0 / 32768.0), probabilities


def run_blocks(denoiser: "quelnix.Denoiser", x: np.ndarray, sizes):
    """Feeds x in blocks cycling through ``sizes``; returns the joined output
    (flush included) and every voice probability."""
    outs, probs, i, k = [], [], 0, 0
    while i < x.shape[0]:
        size = sizes[k % len(sizes)]
        outs.append(denoiser.process(x[i:i + size]))
        probs.append(denoiser.vad)
        i += size
        k += 1
    outs.append(denoiser.flush())
    probs.append(denoiser.vad)
    return np.concatenate(outs), np.concatenate(probs)


@pytest.fixture(scope="module")
def speech48():
    # Longer than one piece handed to the library (256 frames).
    return speechlike(3.0, 48000)
