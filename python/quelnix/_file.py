"""Whole-file denoising through the library's file call."""

from __future__ import annotations

import os

from ._library import fail, lib
from ._model import PathLike


def denoise_file(in_path: PathLike, out_path: PathLike) -> None:
    """Denoise a mono or stereo sound file into a 16-bit WAV file.

    The output has the input's rate, channel count and length and is
    time-aligned with it; the built-in model is used, and stereo is denoised
    as its mono mix. An existing file at `out_path` is replaced only on
    success.

    Parameters
    ----------
    in_path : str, bytes or os.PathLike
        The input: any format and sample format libsndfile reads, 8 kHz and
        up.
    out_path : str, bytes or os.PathLike
        The output file.

    Raises
    ------
    TypeError
        A path that is not a path.
    ValueError
        A path holding a NUL character.
    QuelnixError
        The file could not be read, denoised or written; the message is the
        library's, with the system's reason.
    """
    source, target = os.fsencode(in_path), os.fsencode(out_path)
    if b"\0" in source or b"\0" in target:
        raise ValueError("paths must not contain NUL characters")
    if lib.quelnix_process_file(source, target) != 0:
        raise fail("denoising the file failed")
