"""Checking audio arrays and converting them to and from the library's format.

The library works on interleaved float32 samples on the [-1, 1] scale. Arrays
may be float32 or float64 on that scale, or int16 (full scale 32768), of shape
(n,) or (n, channels).
"""

from __future__ import annotations

import operator
from typing import Any

import numpy as np

DTYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.int16))
MIN_RATE = 8000
MAX_RATE = 192000
INT16_SCALE = 32768.0


def check_rate(sample_rate: Any) -> int:
    """The rate as an int; TypeError for a non-integer, ValueError out of range."""
    if isinstance(sample_rate, bool):
        raise TypeError("sample_rate must be an integer number of Hz, not bool")
    try:
        rate = operator.index(sample_rate)
    except TypeError:
        raise TypeError(
            f"sample_rate must be an integer number of Hz, not {type(sample_rate).__name__}"
        ) from None
    if not MIN_RATE <= rate <= MAX_RATE:
        raise ValueError(f"sample_rate must be {MIN_RATE}..{MAX_RATE} Hz, got {rate}")
    return rate


def check_channels(channels: Any) -> int:
    """The channel count as an int: 1 or 2."""
    if isinstance(channels, bool):
        raise TypeError("channels must be 1 or 2, not bool")
    try:
        count = operator.index(channels)
    except TypeError:
        raise TypeError(f"channels must be 1 or 2, not {type(channels).__name__}") from None
    if count not in (1, 2):
        raise ValueError(f"channels must be 1 or 2, got {count}")
    return count


def check_audio(x: Any, channels: int) -> np.ndarray:
    """Validates an input block; returns it unchanged."""
    if not isinstance(x, np.ndarray):
        raise TypeError(f"audio must be a numpy array, not {type(x).__name__}")
    if x.dtype.newbyteorder("=") not in DTYPES:
        raise TypeError(f"audio must be float32, float64 or int16, not {x.dtype}")
    if x.ndim == 1:
        if channels != 1:
            raise ValueError(
                f"a 1-D array is mono; this denoiser has {channels} channels: "
                f"pass shape (n, {channels})")
    elif x.ndim == 2:
        if x.shape[1] != channels:
            raise ValueError(
                f"audio of shape {x.shape} has {x.shape[1]} channels; expected {channels}")
    else:
        raise ValueError(f"audio must have shape (n,) or (n, channels), got {x.shape}")
    return x


def to_library(x: np.ndarray) -> np.ndarray:
    """A C-contiguous float32 copy (or view) of a checked block on the [-1, 1] scale."""
    if x.dtype.kind == "i":
        return np.ascontiguousarray(x, dtype=np.float32) * np.float32(1.0 / INT16_SCALE)
    return np.ascontiguousarray(x, dtype=np.float32)


def from_library(y: np.ndarray, like: np.ndarray) -> np.ndarray:
    """Float32 library output in the dtype and shape of the input block ``like``."""
    y = y.reshape((-1,) + like.shape[1:])
    if like.dtype.kind == "i":
        scaled = np.rint(y * np.float32(INT16_SCALE))
        return np.clip(scaled, -32768, 32767).astype(like.dtype)
    if y.dtype != like.dtype:
        return y.astype(like.dtype)
    return y
