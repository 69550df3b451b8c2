"""A whole batch run: inputs to tasks, the journal, an engine, the side files."""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Union

from .._denoiser import Denoiser
from . import inputs as _inputs
from .engines import DaskEngine, LocalEngine, default_workers
from .journal import Journal, outcome_of, record, replace_file
from .segments import SegmentOptions
from .work import Outcome, Settings, output_relative

SIDE_FILES = ("journal.jsonl", "segments.csv", "report.csv")
# What became of a file: worked on in this run (done, or dropped for too
# little speech), done before and unchanged (skipped), failed, or not
# reached before an interruption (pending).
STATUSES = ("done", "skipped", "dropped", "failed", "pending")


@dataclasses.dataclass
class Report:
    """What a run did, file by file (in path order), and its totals."""

    files: List[Outcome]
    elapsed: float            # seconds, the whole run
    workers: int
    interrupted: bool = False
    journal_path: Optional[Path] = None
    segments_path: Optional[Path] = None
    report_path: Optional[Path] = None

    def count(self, status: str) -> int:
        return sum(1 for f in self.files if f.status == status)

    @property
    def failed(self) -> List[Outcome]:
        return [f for f in self.files if f.status == "failed"]

    @property
    def ok(self) -> bool:
        """Every file done (or skipped as done before, or dropped), and the run not cut short."""
        return not self.interrupted and not self.failed

    @property
    def audio_seconds(self) -> float:
        return sum(f.seconds for f in self.files)

    @property
    def speech_seconds(self) -> float:
        return sum(f.speech_seconds for f in self.files if f.status != "failed")

    @property
    def processed_seconds(self) -> float:
        """Audio worked on in this run (not skipped)."""
        return sum(f.seconds for f in self.files if f.status in ("done", "dropped"))

    @property
    def realtime(self) -> float:
        """Audio worked on per second of the run: the aggregate x real time."""
        return self.processed_seconds / self.elapsed if self.elapsed > 0 else 0.0

    def summary(self) -> str:
        counts = ", ".join(f"{self.count(s)} {s}" for s in STATUSES if self.count(s) or s == "failed")
        text = (f"{len(self.files)} files ({counts}): {self.audio_seconds / 3600:.3f} h of audio, "
                f"{self.speech_seconds / 3600:.3f} h of speech; "
                f"{self.processed_seconds / 3600:.3f} h processed in {self.elapsed:.1f} s "
                f"on {self.workers} workers, {self.realtime:.1f}x real time")
        if self.interrupted:
            text += "; interrupted, the rest is done by running again"
        return text


def _side_path(path: Optional[Union[str, os.PathLike]], output_dir: Path, name: str) -> Path:
    return Path(path) if path is not None else output_dir / name


def _table(path: Path, columns: Sequence[str], rows: Iterable[Dict[str, Any]]) -> None:
    """A CSV file, or JSON lines when the name ends in .jsonl or .ndjson."""
    if path.suffix.lower() in (".jsonl", ".ndjson"):
        replace_file(path, (json.dumps(row) + "\n" for row in rows))
        return

    def lines():
        out = io.StringIO()
        writer = csv.DictWriter(out, columns, lineterminator="\n")
        writer.writeheader()
        for row in rows:
            writer.writerow(row)
            yield out.getvalue()
            out.seek(0)
            out.truncate()
        yield out.getvalue()
    replace_file(path, lines())


def write_segments(path: Path, files: Sequence[Outcome]) -> None:
    rows = ({"path": f.relative, "segment": k, "start": s.start, "end": s.end,
             "probability": s.probability}
            for f in files if f.status in ("done", "skipped", "dropped")
            for k, s in enumerate(f.segments, 1))
    _table(path, ("path", "segment", "start", "end", "probability"), rows)


def write_report(path: Path, files: Sequence[Outcome]) -> None:
    rows = ({"path": f.relative, "status": f.status, "seconds": round(f.seconds, 6),
             "speech_seconds": round(f.speech_seconds, 6), "segments": len(f.segments),
             "sample_rate": f.sample_rate, "channels": f.channels,
             "outputs": " ".join(o[0] for o in f.outputs), "reason": f.reason} for f in files)
    _table(path, ("path", "status", "seconds", "speech_seconds", "segments", "sample_rate",
                  "channels", "outputs", "reason"), rows)


class _Progress:
    """A bar over the input bytes (their share of the audio), with files,
    audio hours and x real time beside it; nothing when not wanted."""

    def __init__(self, enabled: Optional[bool], total_bytes: int, total_files: int) -> None:
        if enabled is None:
            enabled = sys.stderr.isatty()
        self._bar = None
        self._files, self._total_files, self._audio = 0, total_files, 0.0
        self._start = time.monotonic()
        if enabled and total_files:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._bar = tqdm(total=total_bytes, dynamic_ncols=True, file=sys.stderr,
                             bar_format="{percentage:3.0f}%|{bar}| {elapsed}<{remaining}{postfix}")
            self._update(0)

    def _update(self, size: int) -> None:
        elapsed = time.monotonic() - self._start
        speed = self._audio / elapsed if elapsed > 0 else 0.0
        self._bar.set_postfix_str(f"{self._files}/{self._total_files} files, "
                                  f"{self._audio / 3600:.2f} h, {speed:.0f}x real time", refresh=False)
        self._bar.update(size)

    def done(self, size: int, seconds: float) -> None:
        if self._bar is not None:
            self._files += 1
            self._audio += seconds
            self._update(size)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _claim_outputs(tasks: List[_inputs.Task], settings: Settings, output_dir: Path,
                   side: Sequence[Path]) -> Dict[str, str]:
    """Tasks whose output would be another's, a side file, or the input
    itself, with why: they fail rather than overwrite."""
    taken = {os.path.abspath(p): "a file of the run" for p in side}
    refused = {}
    for task in tasks:
        out = os.path.abspath(output_dir / output_relative(task.relative, settings))
        if out in taken:
            refused[task.relative] = f"its output {out} is also {taken[out]}"
        elif os.path.exists(out) and os.path.samefile(out, task.source):
            refused[task.relative] = "its output would replace the input itself"
        else:
            taken[out] = f"the output of {task.relative}"
    return refused


def run(inputs: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
        output_dir: Union[str, os.PathLike], *,
        include: Optional[Sequence[str]] = None, root: Optional[Union[str, os.PathLike]] = None,
        path_column: str = "path",
        workers: Optional[int] = None, scheduler: Any = None,
        model: Optional[Union[str, os.PathLike]] = None, int8: bool = False,
        attenuation_limit_db: Optional[float] = None, channels: str = "separate",
        file_type: Optional[str] = None, sample_format: Optional[str] = None,
        threshold: float = 0.5, min_speech: float = 0.25, min_pause: float = 0.3,
        padding: float = 0.1, drop_silent: Optional[float] = None,
        segments_path: Optional[Union[str, os.PathLike]] = None,
        report_path: Optional[Union[str, os.PathLike]] = None,
        journal_path: Optional[Union[str, os.PathLike]] = None,
        progress: Optional[bool] = None,
        on_file: Optional[Callable[[Outcome], None]] = None) -> Report:
    """Denoises every file of ``inputs`` into ``output_dir`` and finds its speech.

    See :mod:`quelnix.batch` for the inputs, outputs, side files and options.
    A KeyboardInterrupt (Ctrl-C) ends the run early: work that finished is
    kept and journalled, and the report says ``interrupted``.
    """
    started = time.monotonic()
    settings = Settings(os.fspath(model) if model is not None else None, int8, attenuation_limit_db,
                        channels, file_type, sample_format,
                        SegmentOptions(threshold, min_speech, min_pause, padding),
                        drop_silent).check()
    # A model that does not load or bind, or a limit the library refuses,
    # stops the run before any work with the library's reason, rather than
    # failing every file.
    Denoiser(model=settings.model, attenuation_limit_db=settings.attenuation_limit_db).close()
    key = settings.key()
    out = Path(os.path.abspath(os.fspath(output_dir)))
    side = [_side_path(journal_path, out, SIDE_FILES[0]), _side_path(segments_path, out, SIDE_FILES[1]),
            _side_path(report_path, out, SIDE_FILES[2])]
    if isinstance(inputs, (str, os.PathLike)) and os.path.isdir(inputs) \
            and os.path.realpath(inputs) == os.path.realpath(out):
        raise _inputs.InputError("the output folder is the input folder: outputs would replace inputs")
    tasks, refused = _inputs.collect(inputs, include, root, path_column, skip=[out])
    out.mkdir(parents=True, exist_ok=True)
    journal = Journal(side[0])
    results: Dict[str, Outcome] = {r.relative: Outcome(r.relative, "failed", r.reason) for r in refused}
    clashes = _claim_outputs(tasks, settings, out, side)
    todo = []
    for task in tasks:
        entry = journal.finished(task, key, out)
        if task.relative in clashes:
            results[task.relative] = Outcome(task.relative, "failed", clashes[task.relative])
        elif entry is not None:
            results[task.relative] = dataclasses.replace(outcome_of(entry), status="skipped")
        else:
            todo.append(task)
    todo.sort(key=lambda t: t.size, reverse=True)  # longest first: no long file left for last

    engine: Union[LocalEngine, DaskEngine]
    if scheduler is not None:
        engine = DaskEngine(scheduler)
    else:
        engine = LocalEngine(min(workers or default_workers(), max(1, len(todo))), settings)
    bar = _Progress(progress, sum(t.size for t in todo), len(todo))
    interrupted = False

    def finish(task: _inputs.Task, outcome: Outcome) -> None:
        journal.add(record(task, outcome, key))
        results[task.relative] = outcome
        bar.done(task.size, outcome.seconds)
        if on_file is not None:
            on_file(outcome)

    try:
        try:
            for task, outcome in engine.run(todo, settings, str(out)):
                finish(task, outcome)
        except KeyboardInterrupt:
            interrupted = True
        finally:  # whatever ended the loop: nothing left running, what finished kept
            for task, outcome in engine.stop():
                finish(task, outcome)
    finally:
        bar.close()
        journal.close()
    for task in todo:
        results.setdefault(task.relative, Outcome(task.relative, "pending"))
    files = sorted(results.values(), key=lambda f: f.relative)
    report = Report(files, time.monotonic() - started, engine.workers, interrupted,
                    side[0], side[1], side[2])
    write_segments(side[1], files)
    write_report(side[2], files)
    return report
