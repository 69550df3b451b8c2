"""quelnix.batch: a tree of sound files through a local run, the journal
across an interrupted run, and the same run on a Dask cluster."""

import csv
import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import speechlike
import quelnix
from quelnix import batch
from quelnix._library import lib
from quelnix.batch.inputs import InputError, collect
from quelnix.batch.segments import Segment, SegmentOptions, find_segments

FRAME = 0.01
# Where the quelnix under test comes from (the source tree or an installation).
PACKAGE_DIR = Path(quelnix.__file__).resolve().parents[1]
README = Path(__file__).resolve().parents[2] / "README.md"


def _tool() -> str:
    """quelnix-denoise beside the loaded library (a build tree) or in its prefix."""
    library = Path(lib._name).resolve()
    for candidate in [library.parent / "quelnix-denoise"] + [p / "bin" / "quelnix-denoise"
                                                             for p in library.parents]:
        if candidate.exists():
            return str(candidate)
    found = shutil.which("quelnix-denoise")
    if found is None:
        pytest.skip("quelnix-denoise is neither beside the library nor on PATH")
    return found


# The sound tools that make the fixtures, without a sanitizer runtime that
# the tests' own processes may have preloaded (espeak-ng hangs under it).
TOOLS_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _sox(path: Path, x: np.ndarray, rate: int, *encoding: str) -> None:
    """Writes float samples in [-1, 1] as a sound file of the given encoding."""
    channels = 1 if x.ndim == 1 else x.shape[1]
    raw = path.with_suffix(".f32")
    np.ascontiguousarray(x, dtype="<f4").tofile(raw)
    subprocess.run(["sox", "-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-r", str(rate),
                    "-c", str(channels), str(raw), *encoding, str(path)], check=True, env=TOOLS_ENV)
    raw.unlink()


# Where the speech of speech.wav starts and ends, in seconds.
SPOKEN = []


def _speech_fixture(path: Path, rate: int = 16000) -> None:
    """Two spoken sentences at known times over faint noise."""
    spoken = path.parent / "spoken.wav"
    x = np.zeros(int(9.0 * rate), dtype=np.float32)
    x += np.random.default_rng(7).standard_normal(x.size).astype(np.float32) * 0.003
    SPOKEN.clear()
    for start, text in ((1.0, "The quick brown fox jumps over the lazy dog"),
                        (5.5, "Nobody knew where we were")):
        subprocess.run(["espeak-ng", "-w", str(spoken), text], check=True, env=TOOLS_ENV)
        subprocess.run(["sox", "-D", str(spoken), "-r", str(rate), "-e", "floating-point",
                        "-b", "32", str(spoken.with_suffix(".f.wav"))], check=True, env=TOOLS_ENV)
        data = spoken.with_suffix(".f.wav").read_bytes()
        voice = np.frombuffer(data[data.index(b"data") + 8:], dtype="<f4")
        loud = np.flatnonzero(np.abs(voice) > 1e-3)
        voice = voice[loud[0]:loud[-1] + 1]
        at = int(start * rate)
        x[at:at + voice.size] += 0.8 * voice
        SPOKEN.append((at / rate, (at + voice.size) / rate))
    spoken.unlink()
    spoken.with_suffix(".f.wav").unlink()
    _sox(path, x, rate, "-b", "16")


def make_tree(root: Path) -> None:
    """Every kind of input the tool meets, and two it must refuse or pass over."""
    (root / "a" / "deep").mkdir(parents=True)
    _sox(root / "mono16k.wav", speechlike(2.0, 16000, seed=1), 16000, "-b", "16")
    _sox(root / "a" / "stereo44k.wav", speechlike(1.5, 44100, 2, seed=2), 44100, "-b", "24")
    _sox(root / "a" / "float48k.wav", speechlike(1.2, 48000, seed=3), 48000,
         "-e", "floating-point", "-b", "32")
    _sox(root / "a" / "deep" / "stereo48k.flac", speechlike(2.5, 48000, 2, seed=4), 48000, "-b", "16")
    _sox(root / "a" / "noise.flac", np.random.default_rng(8).standard_normal(16000).astype(np.float32) * 0.05,
         16000, "-b", "16")
    _sox(root / "empty.wav", np.zeros(0, dtype=np.float32), 16000, "-b", "16")
    _speech_fixture(root / "speech.wav")
    (root / "unreadable.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(64))
    (root / "notes.txt").write_text("not sound\n")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    make_tree(root)
    return root


@pytest.fixture(scope="module")
def local(tree, tmp_path_factory):
    """The tree through a local run of two workers: the report and the output folder."""
    out = tmp_path_factory.mktemp("local")
    return batch.run(tree, out, workers=2, progress=False), out


def _digest(path: Path) -> str:
    """The file's SHA-256, but for the time of writing that the sound library
    stamps into the PEAK chunk of float files (the only bytes that may
    differ between two runs)."""
    data = bytearray(path.read_bytes())
    peak = data.find(b"PEAK")
    if 0 <= peak < 512:
        data[peak + 12:peak + 16] = bytes(4)
    return hashlib.sha256(data).hexdigest()


def _outputs(folder: Path) -> dict:
    """Every file under ``folder`` but the run's side files, by relative path."""
    return {p.relative_to(folder).as_posix(): _digest(p) for p in sorted(folder.rglob("*"))
            if p.is_file() and p.name not in ("journal.jsonl", "segments.csv", "report.csv")}


def test_a_tree_gives_the_file_tools_bytes_and_reports_the_unreadable(local, tree, tmp_path):
    report, out = local
    status = {f.relative: f.status for f in report.files}
    assert status == {"mono16k.wav": "done", "a/stereo44k.wav": "done", "a/float48k.wav": "done",
                      "a/deep/stereo48k.flac": "done", "a/noise.flac": "done", "empty.wav": "done",
                      "speech.wav": "done", "unreadable.wav": "failed"}
    failed, = report.failed
    assert "unreadable.wav" in failed.reason and not report.ok
    for relative, state in status.items():
        if state != "done":
            continue
        expected = tmp_path / "expected" / relative
        expected.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([_tool(), "-q", str(tree / relative), str(expected)], check=True)
        assert _digest(out / relative) == _digest(expected), relative
    assert set(_outputs(out)) == {r for r, s in status.items() if s == "done"}
    rows = list(csv.DictReader(open(out / "report.csv")))
    assert [(r["path"], r["status"]) for r in rows] == sorted(status.items())
    assert {r["path"]: int(r["sample_rate"]) for r in rows if r["status"] == "done"} == {
        "mono16k.wav": 16000, "a/stereo44k.wav": 44100, "a/float48k.wav": 48000,
        "a/deep/stereo48k.flac": 48000, "a/noise.flac": 16000, "empty.wav": 16000,
        "speech.wav": 16000}


def test_segments_fall_within_a_frame_of_the_spoken_times(local):
    report, out = local
    speech = next(f for f in report.files if f.relative == "speech.wav")
    assert len(speech.segments) == len(SPOKEN)
    padding = SegmentOptions().padding / FRAME
    for got, (start, end) in zip(speech.segments, SPOKEN):
        # Segments begin and end on frame edges: the edges of the frames
        # that hold the first and the last spoken sample (widened by the
        # padding), one frame either way.
        first, last = np.floor(start / FRAME) - padding, np.ceil(end / FRAME) + padding
        assert abs(got.start / FRAME - first) <= 1 + 1e-6 and abs(got.end / FRAME - last) <= 1 + 1e-6, got
    rows = [r for r in csv.DictReader(open(out / "segments.csv")) if r["path"] == "speech.wav"]
    assert [(float(r["start"]), float(r["end"])) for r in rows] == \
        [(s.start, s.end) for s in speech.segments]


@pytest.mark.parametrize("probabilities, options, expected", [
    # A pause shorter than min_pause is bridged; a burst shorter than min_speech goes.
    ([0] * 10 + [1] * 30 + [0] * 20 + [1] * 30 + [0] * 40 + [1] * 5 + [0] * 65,
     SegmentOptions(min_pause=0.3, min_speech=0.25, padding=0), [(0.10, 0.90)]),
    # A pause of exactly min_pause splits; padding is kept within the file.
    ([1] * 30 + [0] * 30 + [1] * 30, SegmentOptions(padding=0.05), [(0.0, 0.35), (0.55, 0.9)]),
    # Padding that makes two segments meet joins them.
    ([1] * 30 + [0] * 30 + [1] * 30, SegmentOptions(padding=0.15), [(0.0, 0.9)]),
    # The threshold itself counts as speech; nothing above it, no segment.
    ([0.5] * 40, SegmentOptions(padding=0), [(0.0, 0.4)]),
    ([0.49] * 40, SegmentOptions(padding=0), []),
    ([], SegmentOptions(), []),
])
def test_segments_from_probabilities(probabilities, options, expected):
    duration = len(probabilities) * FRAME
    got = find_segments(np.array(probabilities, dtype=np.float32), duration, options)
    assert [(round(s.start, 6), round(s.end, 6)) for s in got] == expected


def test_manifests_and_patterns_select_and_mirror(tree, tmp_path):
    listed = ["mono16k.wav", str(tree / "a" / "float48k.wav"), "mono16k.wav", "../elsewhere.wav"]
    (tree / "list.csv").write_text("speaker,path\n" + "".join(f"s,{p}\n" for p in listed))
    (tree / "list.jsonl").write_text("".join(json.dumps({"path": p}) + "\n" for p in listed))
    for manifest in ("list.csv", "list.jsonl"):
        tasks, refused = collect(tree / manifest)
        assert [t.relative for t in tasks] == ["mono16k.wav", "a/float48k.wav"], manifest
        assert [r.relative for r in refused] == ["../elsewhere.wav"]
        assert "outside the root folder" in refused[0].reason
    (tree / "bad.csv").write_text("file\nx.wav\n")
    with pytest.raises(InputError, match="no 'path' column"):
        collect(tree / "bad.csv")
    by_pattern = [t.relative for t in collect(tree, include=["*.flac", "a/*.wav"])[0]]
    assert by_pattern == ["a/float48k.wav", "a/noise.flac", "a/stereo44k.wav", "a/deep/stereo48k.flac"]
    # An output folder inside the input tree is never read as input.
    (tree / "out").mkdir()
    shutil.copy(tree / "mono16k.wav", tree / "out" / "old.wav")
    assert "out/old.wav" not in [t.relative for t in collect(tree, skip=[tree / "out"])[0]]
    shutil.rmtree(tree / "out")
    for name in ("list.csv", "list.jsonl", "bad.csv"):
        (tree / name).unlink()


def _command(*args: str) -> list:
    return [sys.executable, "-m", "quelnix.batch", *args]


def _environment() -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(PACKAGE_DIR)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    if "QUELNIX_LIBRARY" not in env:
        env["QUELNIX_LIBRARY"] = lib._name
    return env


def _readme_section() -> str:
    return README.read_text().split("## Cleaning whole corpora")[1].split("\n## ")[0]


def _readme_commands() -> list:
    """The shell commands of the README's batch section, as argument lists."""
    block = _readme_section().split("```sh\n")[1].split("```")[0]
    return [shlex.split(line, comments=True) for line in block.splitlines() if line.strip()]


def test_the_readme_commands(tree, tmp_path, monkeypatch):
    """The README's commands on a copy of the tree without its unreadable file."""
    shutil.copytree(tree, tmp_path / "corpus", ignore=shutil.ignore_patterns("unreadable.wav"))
    (tmp_path / "list.csv").write_text("path,speaker\ncorpus/speech.wav,a\ncorpus/empty.wav,b\n")
    env = _environment()
    for command in _readme_commands():
        if "--scheduler" not in command:  # run on a cluster by the Dask test
            assert command[0] == "quelnix-batch"
            done = subprocess.run(_command("-q", *command[1:]), cwd=tmp_path, env=env)
            assert done.returncode == 0, command
    assert len(_outputs(tmp_path / "clean")) == 7
    # Only the FLAC files are taken, and only the one with speech-like bursts kept.
    assert list(_outputs(tmp_path / "clean-int8")) == ["a/deep/stereo48k.flac"]
    report = {r["path"]: r["status"] for r in csv.DictReader(open(tmp_path / "clean-int8" / "report.csv"))}
    assert report == {"a/deep/stereo48k.flac": "done", "a/noise.flac": "dropped"}
    speech = [json.loads(line) for line in open(tmp_path / "speech.jsonl")]
    assert [(s["path"], s["segment"]) for s in speech] == [("corpus/speech.wav", 1), ("corpus/speech.wav", 2)]
    assert set(_outputs(tmp_path / "clean-list")) == {"corpus/speech.wav", "corpus/empty.wav"}
    monkeypatch.chdir(tmp_path)
    python = _readme_section().split("```python\n")[1].split("```")[0]
    exec(compile(python, "README.md", "exec"), {"print": lambda *a: None})
    assert (tmp_path / "clean" / "report.csv").exists()


def _journal(out: Path) -> list:
    lines = (out / "journal.jsonl").read_text().splitlines()
    return [json.loads(line) for line in lines if line.strip()]


def test_an_interrupted_run_keeps_its_work_and_a_rerun_does_the_rest(tmp_path):
    corpus, out = tmp_path / "corpus", tmp_path / "out"
    corpus.mkdir()
    _sox(corpus / "f000.wav", speechlike(6.0, 48000, seed=5), 48000, "-b", "16")
    for k in range(1, 60):
        shutil.copy(corpus / "f000.wav", corpus / f"f{k:03d}.wav")
    run = subprocess.Popen(_command("-q", "-j", "1", str(corpus), str(out)), env=_environment())
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and run.poll() is None:
        if (out / "journal.jsonl").exists() and len(_journal(out)) >= 3:
            break
        time.sleep(0.01)
    run.send_signal(signal.SIGINT)
    assert run.wait(60) == 128 + signal.SIGINT
    first = {e["path"]: e for e in _journal(out)}
    assert 3 <= len(first) < 60
    # Nothing half-written: every output is a journalled one, whole.
    assert not [p for p in out.rglob(".*")]
    written = _outputs(out)
    assert written == {o["path"]: o["sha256"] for e in first.values() for o in e["outputs"]}
    times = {p: (out / p).stat().st_mtime_ns for p in written}

    changed = sorted(first)[0]
    _sox(corpus / changed, speechlike(6.0, 48000, seed=6), 48000, "-b", "16")
    assert subprocess.run(_command("-q", str(corpus), str(out)), env=_environment()).returncode == 0
    report = {r["path"]: r["status"] for r in csv.DictReader(open(out / "report.csv"))}
    assert len(report) == 60
    assert {p for p, s in report.items() if s == "skipped"} == set(first) - {changed}
    assert report[changed] == "done"
    for p in set(first) - {changed}:
        assert (out / p).stat().st_mtime_ns == times[p], p
    assert _digest(out / changed) != first[changed]["outputs"][0]["sha256"]


def _start(command: list, env: dict, log: Path) -> subprocess.Popen:
    return subprocess.Popen(command, env=env, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                            start_new_session=True)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado, inside distributed
def test_a_dask_cluster_writes_the_local_runs_bytes(local, tree, tmp_path):
    pytest.importorskip("distributed", reason="python3-distributed is not installed: "
                                              "no run on a Dask cluster")
    scheduler_bin, worker_bin = shutil.which("dask-scheduler"), shutil.which("dask-worker")
    if not (scheduler_bin and worker_bin):
        pytest.skip("dask-scheduler and dask-worker are not on PATH (python3-distributed)")
    env = _environment()
    info = tmp_path / "scheduler.json"
    cluster = [_start([scheduler_bin, "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                       "--scheduler-file", str(info)], env, tmp_path / "scheduler.log")]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        for k in range(2):
            cluster.append(_start([worker_bin, address, "--host", "127.0.0.1", "--nworkers", "1",
                                   "--nthreads", "1", "--no-dashboard", "--name", f"w{k}"],
                                  env, tmp_path / f"worker{k}.log"))
        from distributed import Client
        with Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        (tmp_path / "corpus").symlink_to(tree)
        out = tmp_path / "clean-dask"
        command, = [c for c in _readme_commands() if "--scheduler" in c]
        command[command.index("--scheduler") + 1] = address
        done = subprocess.run(_command(*command[1:]), cwd=tmp_path, env=env)
        assert done.returncode == 1  # the unreadable file
        assert _outputs(out) == _outputs(local[1])
        assert (out / "segments.csv").read_bytes() == (local[1] / "segments.csv").read_bytes()
    finally:
        for process in reversed(cluster):
            os.killpg(process.pid, signal.SIGTERM)
        for process in cluster:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)


@pytest.mark.parametrize("args, status, message", [
    (["--model", "bad.qxm", "corpus", "out"], 1, "Model blob does not parse"),
    (["missing", "out"], 2, "no such folder or manifest"),
    (["--threshold", "2", "corpus", "out"], 2, "need a share from 0 to 1"),
    (["corpus", "corpus"], 2, "the output folder is the input folder"),
    (["--int8", "--model", "bad.qxm", "corpus", "out"], 2, "exclude each other"),
    (["-a", "2000", "corpus", "out"], 2, "Attenuation limit out of range: 2000 dB"),
])
def test_command_line_failures_say_why_and_write_nothing(tmp_path, args, status, message):
    (tmp_path / "corpus").mkdir()
    _sox(tmp_path / "corpus" / "a.wav", speechlike(0.5, 16000), 16000, "-b", "16")
    (tmp_path / "bad.qxm").write_bytes(b"not a model")
    ran = subprocess.run(_command(*args), cwd=tmp_path, env=_environment(), capture_output=True, text=True)
    assert ran.returncode == status and message in ran.stderr, ran.stderr
    assert not (tmp_path / "out").exists()
    assert sorted(p.name for p in (tmp_path / "corpus").iterdir()) == ["a.wav"]
