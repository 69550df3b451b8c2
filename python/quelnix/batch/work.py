"""The work on one file, as a worker process or a Dask worker runs it.

:func:`process` denoises a file into its place in the output tree, finds its
speech segments and checksums what it wrote. It never raises for a fault of
the file itself: the returned :class:`Outcome` says what went wrong.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import time
from pathlib import Path, PurePosixPath
from typing import List, Optional, Tuple

from .inputs import Task
from .segments import Segment, SegmentOptions, find_segments, speech_seconds

# The containers --type may name (the library's names, each also the suffix
# its files are written with).
FILE_TYPES = ("wav", "flac", "ogg", "opus", "aiff", "caf", "mp3", "au", "w64", "rf64")
SAMPLE_FORMATS = ("s16", "s24", "s32", "f32")
CHANNEL_MODES = ("separate", "mix")


@dataclasses.dataclass(frozen=True)
class Settings:
    """Everything that decides a file's outputs: the same settings give the
    same bytes, on any worker."""

    model: Optional[str] = None       # a model file; None: the built-in model
    int8: bool = False                # the built-in model's int8 form
    attenuation_limit_db: Optional[float] = None
    channels: str = "separate"        # stereo: each channel apart, or the mix
    file_type: Optional[str] = None   # container of the outputs; None: the input's
    sample_format: Optional[str] = None
    segments: SegmentOptions = SegmentOptions()
    drop_silent: Optional[float] = None  # leave out files with less speech than this share

    def check(self) -> "Settings":
        if self.int8 and self.model is not None:
            raise ValueError("int8 and a model file exclude each other")
        if self.channels not in CHANNEL_MODES:
            raise ValueError(f"channels must be separate or mix, got {self.channels!r}")
        if self.file_type is not None and self.file_type not in FILE_TYPES:
            raise ValueError(f"unknown file type {self.file_type!r} (need {', '.join(FILE_TYPES)})")
        if self.sample_format is not None and self.sample_format not in SAMPLE_FORMATS:
            raise ValueError(f"unknown sample format {self.sample_format!r} "
                             f"(need {', '.join(SAMPLE_FORMATS)})")
        if self.drop_silent is not None and not 0.0 <= self.drop_silent <= 1.0:
            raise ValueError(f"the speech share for dropping must be in [0, 1], got {self.drop_silent}")
        self.segments.check()
        return self

    def key(self) -> str:
        """A text that changes whenever the outputs would."""
        fields = dataclasses.asdict(self)
        if self.model is not None:
            st = os.stat(self.model)
            fields["model"] = [os.path.abspath(self.model), st.st_size, st.st_mtime_ns]
        return json.dumps(fields, sort_keys=True)


@dataclasses.dataclass
class Outcome:
    """What became of one input file."""

    relative: str
    status: str                  # "done", "dropped", "failed" ("skipped" from the journal)
    reason: str = ""             # why it failed
    seconds: float = 0.0         # audio duration
    sample_rate: int = 0
    channels: int = 0
    segments: List[Segment] = dataclasses.field(default_factory=list)
    outputs: List[Tuple[str, int, str]] = dataclasses.field(default_factory=list)
    # (relative path, bytes, SHA-256) of every file written
    elapsed: float = 0.0         # processing time in seconds

    @property
    def speech_seconds(self) -> float:
        return speech_seconds(self.segments)


def output_relative(relative: str, settings: Settings) -> str:
    """The output's path in the output tree: the input's, with the suffix of
    the container asked for."""
    path = PurePosixPath(relative)
    suffix = f".{settings.file_type}"
    if settings.file_type is not None and path.suffix.lower() != suffix:
        path = path.with_suffix(suffix)
    return str(path)


def checksum(path: Path) -> Tuple[int, str]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return size, digest.hexdigest()
            size += len(block)
            digest.update(block)


def process(task: Task, settings: Settings, output_dir: str) -> Outcome:
    """Denoises one file into ``output_dir`` and finds its speech segments."""
    from . import file_work  # loads the library in the worker, not where tasks are made

    start = time.perf_counter()
    outcome = Outcome(task.relative, "failed")
    relative = output_relative(task.relative, settings)
    target = Path(output_dir) / relative
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        audio = file_work.Denoised(task.source, target, settings)
        outcome.seconds = audio.frames / audio.sample_rate if audio.sample_rate else 0.0
        outcome.sample_rate, outcome.channels = audio.sample_rate, audio.channels
        outcome.segments = find_segments(audio.probabilities, outcome.seconds, settings.segments)
        share = outcome.speech_seconds / outcome.seconds if outcome.seconds > 0 else 0.0
        if settings.drop_silent is not None and share < settings.drop_silent:
            # Written by the library's writer like any output, then taken back:
            # a file left out has no output, not even one of an earlier run.
            target.unlink()
            outcome.status = "dropped"
        else:
            outcome.outputs.append((relative, *checksum(target)))
            outcome.status = "done"
    except file_work.FileFailure as e:
        outcome.reason = str(e)
    except OSError as e:
        outcome.reason = f"{e.filename}: {e.strerror}" if e.filename else str(e)
    outcome.elapsed = time.perf_counter() - start
    return outcome
