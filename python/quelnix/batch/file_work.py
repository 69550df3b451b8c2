"""Denoising one sound file for the batch tool.

Interim form: runs the ``quelnix-denoise`` tool per file, which writes the
tool's own bytes through its writer and the per-frame voice probabilities
to a side file. It is replaced by the library's whole-file call.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Optional

import numpy as np

from .work import Settings


class FileFailure(Exception):
    """The file cannot be denoised; the message says why."""


def _tool() -> str:
    found = os.environ.get("QUELNIX_DENOISE") or shutil.which("quelnix-denoise")
    if not found:
        raise FileFailure("quelnix-denoise not found")
    return found


def _arguments(settings: Settings) -> list:
    args = ["-q"]
    if settings.int8:
        args.append("--int8")
    if settings.model:
        args += ["--model", settings.model]
    if settings.attenuation_limit_db is not None:
        args += ["--attenuation-limit", repr(settings.attenuation_limit_db)]
    args += ["--channels", settings.channels]
    if settings.file_type:
        args += ["--type", settings.file_type]
    if settings.sample_format:
        args += ["--format", settings.sample_format]
    return args


class Denoised:
    """A file denoised into a hidden name beside ``target``, with what was
    learnt of it; :meth:`keep` puts it in place, leaving the block drops it."""

    def __init__(self, source: str, target: Path, settings: Settings) -> None:
        self.target = Path(target)
        self._hidden: Optional[Path] = self.target.with_name(f".{self.target.name}.part{os.getpid()}")
        with tempfile.TemporaryDirectory() as scratch:
            vad = Path(scratch, "vad.csv")
            run = subprocess.run([_tool(), *_arguments(settings), "--vad", str(vad), source,
                                  str(self._hidden)], capture_output=True, text=True)
            if run.returncode != 0:
                message = run.stderr.strip().splitlines()
                raise FileFailure(message[-1].split(": ", 1)[-1] if message else "denoising failed")
            rows = np.loadtxt(vad, delimiter=",", ndmin=2) if vad.stat().st_size else np.zeros((0, 2))
        self.probabilities = rows[:, 1].astype(np.float32)
        def soxi(flag: str) -> int:
            return int(subprocess.run(["soxi", flag, str(self._hidden)], capture_output=True,
                                      text=True).stdout.strip() or 0)
        self.sample_rate, self.channels, self.frames = soxi("-r"), soxi("-c"), soxi("-s")

    def keep(self) -> None:
        os.replace(self._hidden, self.target)
        self._hidden = None

    def write_part(self, path: Path, start: float, end: float) -> None:
        raise FileFailure("cutting needs the library's whole-file call")

    def __enter__(self) -> "Denoised":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._hidden is not None:
            try:
                os.unlink(self._hidden)
            except FileNotFoundError:
                pass


def prepare(settings: Settings) -> None:
    """Loads what every file of these settings needs, once per process."""
