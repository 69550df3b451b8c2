"""The run's journal, and the side files written beside the outputs.

The journal is a JSON-lines file with one record per file handled: the
input's size and modification time, the settings, and the outputs with
their sizes and SHA-256 checksums. A record is appended and flushed as each
file finishes, so an interrupted run loses nothing it finished; a torn last
line (a crash mid-write) is ignored. The latest record of a path counts.
"""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path
from typing import BinaryIO, Dict, Iterable, Optional

from .inputs import Task
from .segments import Segment
from .work import Outcome


def replace_file(path: Path, lines: Iterable[str]) -> None:
    """Writes a text file through a temporary file in its folder, renamed
    over ``path`` only once complete and on disk: a reader sees the old file
    or the new one, never a part."""
    path = Path(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            for line in lines:
                f.write(line)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def record(task: Task, outcome: Outcome, settings_key: str) -> dict:
    return {
        "path": outcome.relative, "status": outcome.status, "reason": outcome.reason,
        "size": task.size, "mtime_ns": task.mtime_ns, "settings": settings_key,
        "seconds": outcome.seconds, "sample_rate": outcome.sample_rate,
        "channels": outcome.channels,
        "segments": [[s.start, s.end, s.probability] for s in outcome.segments],
        "outputs": [{"path": p, "size": n, "sha256": h} for p, n, h in outcome.outputs],
        "elapsed": round(outcome.elapsed, 4),
    }


def outcome_of(entry: dict) -> Outcome:
    """The outcome a journal record stands for."""
    return Outcome(
        entry["path"], entry["status"], entry.get("reason", ""), entry.get("seconds", 0.0),
        entry.get("sample_rate", 0), entry.get("channels", 0),
        [Segment(*s) for s in entry.get("segments", [])],
        [(o["path"], o["size"], o["sha256"]) for o in entry.get("outputs", [])],
        entry.get("elapsed", 0.0))


class Journal:
    def __init__(self, path: Path) -> None:
        self.path = Path(path)
        self.entries: Dict[str, dict] = {}
        self._file: Optional[BinaryIO] = None
        try:
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except json.JSONDecodeError:
                        continue
                    if isinstance(entry, dict) and isinstance(entry.get("path"), str):
                        self.entries[entry["path"]] = entry
        except FileNotFoundError:
            pass

    def finished(self, task: Task, settings_key: str, output_dir: Path) -> Optional[dict]:
        """The record of a task that needs no work: done (or dropped) with the
        same settings from an input of the same size and time, its outputs
        still there at their recorded sizes."""
        entry = self.entries.get(task.relative)
        if (entry is None or entry.get("status") not in ("done", "dropped")
                or entry.get("size") != task.size or entry.get("mtime_ns") != task.mtime_ns
                or entry.get("settings") != settings_key):
            return None
        for output in entry.get("outputs", []):
            try:
                if os.stat(output_dir / output["path"]).st_size != output["size"]:
                    return None
            except OSError:
                return None
        return entry

    def add(self, entry: dict) -> None:
        if self._file is None:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self._file = open(self.path, "a+b")
            if self._file.tell() > 0:
                self._file.seek(-1, os.SEEK_END)
                if self._file.read(1) != b"\n":
                    self._file.write(b"\n")  # ends a torn line, so the next record reads
        self._file.write(json.dumps(entry, separators=(",", ":")).encode() + b"\n")
        self._file.flush()
        self.entries[entry["path"]] = entry

    def close(self) -> None:
        if self._file is not None:
            os.fsync(self._file.fileno())
            self._file.close()
            self._file = None
