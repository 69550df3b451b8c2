"""What a run works on: the sound files of a folder tree or of a manifest.

Each input becomes a :class:`Task` with the path it is read from and the
path relative to the input's root that its outputs mirror. Relative paths
never leave their root, so an output never lands outside the output folder.
"""

from __future__ import annotations

import csv
import dataclasses
import fnmatch
import json
import os
from pathlib import Path, PurePosixPath
from typing import Iterable, List, Optional, Sequence, Tuple, Union

PathLike = Union[str, "os.PathLike[str]"]

# The containers the sound library reads, by file name suffix (any case).
SOUND_SUFFIXES = frozenset({
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".aif", ".aiff", ".aifc", ".caf", ".au", ".snd",
    ".w64", ".rf64"})
MANIFEST_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl"}


@dataclasses.dataclass(frozen=True)
class Task:
    """One input file: where it is read from and the path its outputs mirror."""

    source: str    # absolute path of the input
    relative: str  # POSIX path under the input's root, e.g. "speaker1/a.wav"
    size: int      # bytes, at listing time
    mtime_ns: int


@dataclasses.dataclass(frozen=True)
class Refused:
    """An input named by a manifest that cannot become a task, and why."""

    relative: str
    reason: str


class InputError(ValueError):
    """The inputs as a whole cannot be read (a missing folder, a malformed manifest)."""


def _stat_task(source: Path, relative: str) -> Union[Task, Refused]:
    try:
        st = source.stat()
    except OSError as e:
        return Refused(relative, f"cannot read it: {e.strerror}")
    if not source.is_file():
        return Refused(relative, "not a regular file")
    return Task(str(source), relative, st.st_size, st.st_mtime_ns)


def _included(relative: str, patterns: Optional[Sequence[str]]) -> bool:
    """A pattern with a '/' is matched against the whole relative path, one
    without against the file name; no patterns: the sound-file suffixes."""
    name = relative.rsplit("/", 1)[-1]
    if not patterns:
        return os.path.splitext(name)[1].lower() in SOUND_SUFFIXES
    return any(fnmatch.fnmatchcase(relative if "/" in p else name, p) for p in patterns)


def scan_folder(root: Path, include: Optional[Sequence[str]] = None,
                skip: Iterable[Path] = ()) -> Tuple[List[Task], List[Refused]]:
    """The files under ``root`` that ``include`` selects, in path order.

    Hidden files and folders (names starting with '.', such as temporary
    outputs) are passed over, and so are the folders in ``skip`` (an output
    folder inside the input tree). Symbolic links to files are followed;
    links to folders are not descended, so a tree with a loop still ends; a
    link to nothing is refused.
    """
    skipped = {os.path.realpath(p) for p in skip}
    tasks: List[Task] = []
    refused: List[Refused] = []
    for folder, dirs, files in os.walk(root, onerror=_raise_walk_error):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and os.path.realpath(os.path.join(folder, d)) not in skipped)
        for name in sorted(files):
            if name.startswith("."):
                continue
            path = Path(folder, name)
            relative = path.relative_to(root).as_posix()
            if _included(relative, include):
                found = _stat_task(path, relative)
                (tasks if isinstance(found, Task) else refused).append(found)
    return tasks, refused


def _raise_walk_error(error: OSError) -> None:
    raise InputError(f"cannot read folder {error.filename}: {error.strerror}")


def _manifest_paths(manifest: Path, kind: str, column: str) -> List[str]:
    """The path column of every row, in order."""
    try:
        with open(manifest, newline="", encoding="utf-8") as f:
            if kind == "csv":
                reader = csv.DictReader(f)
                if reader.fieldnames is None or column not in reader.fieldnames:
                    raise InputError(f"{manifest}: no '{column}' column in the header")
                rows = [(reader.line_num, row.get(column)) for row in reader]
            else:
                rows = []
                for number, line in enumerate(f, 1):
                    if not line.strip():
                        continue
                    try:
                        record = json.loads(line)
                    except json.JSONDecodeError as e:
                        raise InputError(f"{manifest}:{number}: not JSON: {e.msg}") from None
                    if not isinstance(record, dict):
                        raise InputError(f"{manifest}:{number}: not a JSON object")
                    rows.append((number, record.get(column)))
    except OSError as e:
        raise InputError(f"cannot read manifest {manifest}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise InputError(f"{manifest}: not UTF-8 text") from None
    paths = []
    for number, value in rows:
        if not isinstance(value, str) or not value:
            raise InputError(f"{manifest}:{number}: no path in column '{column}'")
        paths.append(value)
    return paths


def _under(root: Path, path: Path) -> Optional[str]:
    """``path`` relative to ``root`` as a POSIX path, or None when it is outside."""
    try:
        relative = PurePosixPath(Path(os.path.normpath(path)).relative_to(root).as_posix())
    except ValueError:
        return None
    return None if str(relative) == "." else str(relative)


def _tasks_under(root: Path, named: Iterable[Tuple[str, Path]]) -> Tuple[List[Task], List[Refused]]:
    """Tasks for (path as given, absolute path) pairs, mirrored relative to
    ``root``; a path outside it is refused, one named twice taken once."""
    tasks: List[Task] = []
    refused: List[Refused] = []
    seen = set()
    for given, path in named:
        relative = _under(root, path)
        if relative is None:
            refused.append(Refused(given, f"outside the root folder {root}"))
        elif relative not in seen:
            seen.add(relative)
            found = _stat_task(path, relative)
            (tasks if isinstance(found, Task) else refused).append(found)
    return tasks, refused


def read_manifest(manifest: Path, root: Optional[Path] = None,
                  column: str = "path") -> Tuple[List[Task], List[Refused]]:
    """The files a manifest lists (CSV with a header, or JSON lines).

    Relative paths are taken from the manifest's folder; outputs mirror each
    path relative to ``root`` (default: the manifest's folder).
    """
    kind = MANIFEST_SUFFIXES.get(manifest.suffix.lower())
    if kind is None:
        raise InputError(f"{manifest}: a manifest must end in .csv, .jsonl or .ndjson")
    base = manifest.resolve().parent
    return _tasks_under(root or base, ((value, Path(os.path.normpath(base / value)))
                                       for value in _manifest_paths(manifest, kind, column)))


def read_paths(paths: Iterable[PathLike], root: Optional[Path] = None) -> Tuple[List[Task], List[Refused]]:
    """Tasks for a list of files; outputs mirror them relative to ``root``
    (default: the folder that holds them all)."""
    absolute = [Path(os.path.abspath(os.fspath(p))) for p in paths]
    if not absolute:
        return [], []
    if root is None:
        root = Path(os.path.commonpath([str(p.parent) for p in absolute]))
    return _tasks_under(root, ((str(p), p) for p in absolute))


def collect(inputs: Union[PathLike, Iterable[PathLike]], include: Optional[Sequence[str]] = None,
            root: Optional[PathLike] = None, path_column: str = "path",
            skip: Iterable[Path] = ()) -> Tuple[List[Task], List[Refused]]:
    """The tasks of a folder (``include`` patterns), a manifest or a list of files
    (both mirrored relative to ``root``)."""
    root_path = Path(os.path.abspath(os.fspath(root))) if root is not None else None
    if not isinstance(inputs, (str, os.PathLike)):
        return read_paths(inputs, root_path)
    path = Path(os.path.abspath(os.fspath(inputs)))
    if path.is_dir():
        return scan_folder(path, include, skip)
    if not path.exists():
        raise InputError(f"no such folder or manifest: {path}")
    return read_manifest(path, root_path, path_column)
