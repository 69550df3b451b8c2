"""Whole-file denoising through the library's file call."""

from __future__ import annotations

import ctypes
import os
from typing import Optional, Union

from ._denoiser import _check_limit
from ._library import QuelnixFileInfo, QuelnixFileOptions, fail, lib
from ._model import Model, PathLike


def _path(name: str, value: PathLike) -> bytes:
    encoded = os.fsencode(value)  # TypeError for anything that is not a path
    if b"\0" in encoded:
        raise ValueError(f"{name}: paths must not contain NUL characters")
    return encoded


def _denoise_file(in_path: PathLike, out_path: PathLike, model: Union[None, Model, PathLike] = None,
                  attenuation_limit_db: Optional[float] = None, vad_path: Optional[PathLike] = None,
                  mix_channels: bool = False, type: Optional[str] = None,
                  sample_format: Optional[str] = None) -> QuelnixFileInfo:
    """denoise_file, returning what was read (frames, sample_rate, channels)."""
    source, target = _path("in_path", in_path), _path("out_path", out_path)
    options = QuelnixFileOptions()
    lib.quelnix_file_options_init(ctypes.byref(options))
    options.stream.attenuation_limit_db = _check_limit(attenuation_limit_db)
    options.mix_channels = int(bool(mix_channels))
    options.type = None if type is None else type.encode("utf-8")
    options.sample_format = None if sample_format is None else sample_format.encode("utf-8")
    options.vad_path = None if vad_path is None else _path("vad_path", vad_path)
    owned = model is not None and not isinstance(model, Model)
    chosen = Model(model) if owned else model
    handle = chosen._acquire() if chosen is not None else None
    try:
        options.stream.model = handle
        info = QuelnixFileInfo()
        if lib.quelnix_denoise_file(source, target, ctypes.byref(options), ctypes.byref(info)) != 0:
            raise fail("denoising the file failed")
    finally:
        if chosen is not None:
            chosen._release()
            if owned:
                chosen.close()
    return info


def denoise_file(in_path: PathLike, out_path: PathLike, model: Union[None, Model, PathLike] = None,
                 attenuation_limit_db: Optional[float] = None, vad_path: Optional[PathLike] = None,
                 mix_channels: bool = False, type: Optional[str] = None,
                 sample_format: Optional[str] = None) -> None:
    """Denoise a mono or stereo sound file as ``quelnix-denoise IN OUT`` does.

    The output has the input's rate, channel count, length and sample
    format and is time-aligned with it; its container is the one the
    extension of `out_path` names (``.flac``: FLAC), else the input's.
    Stereo channels are denoised each on their own. An existing file at
    `out_path` is replaced only on success, as the library's one writer does
    it (devices and FIFOs are written directly). The same call, with the
    same options, writes the same bytes as the tool.

    Parameters
    ----------
    in_path : str, bytes or os.PathLike
        The input: any format and sample format libsndfile reads, 8 kHz and
        up; ``"-"`` is standard input.
    out_path : str, bytes or os.PathLike
        The output file; an extension the library cannot write is refused.
    model : None, Model or path, optional
        ``None`` for the built-in weights, a :class:`Model`, or the path of a
        model file.
    attenuation_limit_db : float or None, optional
        As for :class:`Denoiser`; ``None``: no limit.
    vad_path : str, bytes, os.PathLike or None, optional
        Also write ``seconds,probability`` per 10 ms frame there (``"-"``:
        standard output), put in place together with the output.
    mix_channels : bool, optional
        Denoise a stereo file's mono mix, written to both channels.
    type, sample_format : str or None, optional
        The output's container (``"wav"``, ``"flac"``, ``"ogg"``, ...,
        ``"same"``) and sample format (``"s16"``, ``"s24"``, ``"s32"``,
        ``"f32"``); ``None``: as described above.

    Raises
    ------
    TypeError
        A path that is not a path, or a limit that is not a number.
    ValueError
        A path holding a NUL character.
    QuelnixError
        The library refused an option (such as a limit out of range) or the
        file could not be read, denoised or written; the message is the
        library's, with the system's reason.
    """
    _denoise_file(in_path, out_path, model, attenuation_limit_db, vad_path, mix_channels, type, sample_format)
