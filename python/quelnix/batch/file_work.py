"""Denoising one sound file for the batch tool, through the library's
whole-file call: the file tool's route, options and bytes, written by the
library's one writer, with each frame's voice probability on the side."""

from __future__ import annotations

import array
import ctypes
import os
from pathlib import Path
from typing import Dict, Optional, Tuple

import numpy as np

from .._library import QuelnixFileInfo, QuelnixFileOptions, fail, lib
from .._model import Model
from .work import Settings


# The options' on_vad: each frame's voice probability, in order.
VAD_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_float)


class FileFailure(Exception):
    """The file cannot be denoised; the message is the library's."""


# The model of each settings' key, loaded once per process and kept for
# every file after (the built-in float model needs no handle).
_models: Dict[Tuple[Optional[str], bool], Optional[Model]] = {}


def prepare(settings: Settings) -> Optional[Model]:
    """The model these settings name, loaded on first use in this process."""
    key = (settings.model, settings.int8)
    if key not in _models:
        if settings.int8:
            _models[key] = Model.builtin_int8()
        elif settings.model is not None:
            _models[key] = Model(settings.model)
        else:
            _models[key] = None
    return _models[key]


def _options(settings: Settings, model_handle: Optional[int]) -> QuelnixFileOptions:
    options = QuelnixFileOptions()
    lib.quelnix_file_options_init(ctypes.byref(options))
    options.stream.model = model_handle
    if settings.attenuation_limit_db is not None:
        options.stream.attenuation_limit_db = settings.attenuation_limit_db
    options.mix_channels = 1 if settings.channels == "mix" else 0
    # The input's container unless another is asked for, whatever the name.
    options.type = (settings.file_type or "same").encode()
    options.sample_format = settings.sample_format.encode() if settings.sample_format else None
    return options


class Denoised:
    """``source`` denoised into ``target`` with the settings; what was read
    and every frame's voice probability (float32, frame k at k / 100 s)."""

    def __init__(self, source: str, target: Path, settings: Settings) -> None:
        model = prepare(settings)
        handle = model._acquire() if model is not None else None
        options = _options(settings, handle)
        probabilities = array.array("f")
        # Frames come in order, one each, from the first on; the callback
        # object lives until the call returns.
        on_vad = VAD_CALLBACK(lambda user, index, p: probabilities.append(p))
        options.on_vad = ctypes.cast(on_vad, ctypes.c_void_p).value
        info = QuelnixFileInfo()
        try:
            status = lib.quelnix_denoise_file(os.fsencode(source), os.fsencode(target),
                                              ctypes.byref(options), ctypes.byref(info))
        finally:
            if model is not None:
                model._release()
        if status != 0:
            raise FileFailure(str(fail("denoising failed")))
        self.target = Path(target)
        self.frames, self.sample_rate, self.channels = info.frames, info.sample_rate, info.channels
        self.probabilities = np.frombuffer(probabilities, dtype=np.float32) if probabilities \
            else np.zeros(0, dtype=np.float32)
