"""Speech segments from the voice probabilities of 10 ms frames.

Frame k covers [k / 100, (k + 1) / 100) seconds of the input. A frame is
speech when its probability reaches the threshold; runs of speech closer
than ``min_pause`` are joined, runs shorter than ``min_speech`` dropped, and
what is left is widened by ``padding`` on each side (within the file) and
joined where the padding makes segments meet.
"""

from __future__ import annotations

import dataclasses
from typing import List, Sequence

import numpy as np

FRAME_SECONDS = 0.01


@dataclasses.dataclass(frozen=True)
class SegmentOptions:
    threshold: float = 0.5    # voice probability that counts as speech
    min_speech: float = 0.25  # seconds; shorter runs of speech are dropped
    min_pause: float = 0.3    # seconds; shorter pauses are bridged
    padding: float = 0.1      # seconds added before and after each segment

    def check(self) -> "SegmentOptions":
        if not 0.0 <= self.threshold <= 1.0:
            raise ValueError(f"the speech threshold must be in [0, 1], got {self.threshold}")
        for name in ("min_speech", "min_pause", "padding"):
            value = getattr(self, name)
            if not 0.0 <= value <= 3600.0:
                raise ValueError(f"{name} must be 0 to 3600 seconds, got {value}")
        return self


@dataclasses.dataclass(frozen=True)
class Segment:
    start: float  # seconds
    end: float
    probability: float  # mean voice probability of the frames within

    @property
    def seconds(self) -> float:
        return self.end - self.start


def _frames(seconds: float) -> int:
    # Half a frame of slack keeps 0.3 s at 30 frames despite binary fractions.
    return int(seconds / FRAME_SECONDS + 0.5)


def find_segments(probabilities: Sequence[float], duration: float,
                  options: SegmentOptions = SegmentOptions()) -> List[Segment]:
    """The speech segments of a file of ``duration`` seconds."""
    p = np.asarray(probabilities, dtype=np.float64)
    speech = np.concatenate([[False], p >= options.threshold, [False]])
    edges = np.flatnonzero(speech[1:] != speech[:-1])
    runs = [[int(a), int(b)] for a, b in zip(edges[0::2], edges[1::2])]  # frames [a, b)
    joined: List[List[int]] = []
    for run in runs:
        if joined and run[0] - joined[-1][1] < _frames(options.min_pause):
            joined[-1][1] = run[1]
        else:
            joined.append(run)
    kept = [r for r in joined if r[1] - r[0] >= _frames(options.min_speech)]
    pad = _frames(options.padding)
    last = max(p.size, _frames(duration))
    padded: List[List[int]] = []
    for a, b in kept:
        a, b = max(0, a - pad), min(last, b + pad)
        if padded and a <= padded[-1][1]:
            padded[-1][1] = b
        else:
            padded.append([a, b])
    return [Segment(round(a * FRAME_SECONDS, 2), round(min(b * FRAME_SECONDS, duration), 6),
                    round(float(p[a:b].mean()) if b > a and a < p.size else 0.0, 4))
            for a, b in padded]


def speech_seconds(segments: Sequence[Segment]) -> float:
    return sum(s.seconds for s in segments)
