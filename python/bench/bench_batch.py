#!/usr/bin/env python3
"""quelnix-batch against a shell loop over quelnix-denoise, on a made corpus.

    QUELNIX_LIBRARY=build/release/libtalvoren-quelnix.so PYTHONPATH=python \\
        python3 python/bench/bench_batch.py [--hours 2] [--workers 1,2,4,8,0] [--rounds 1] [--no-dask]

Makes HOURS of speech-like audio in files of 2 to 30 s (16-bit WAV at 16,
44.1 and 48 kHz, mono and stereo), then times, one after the other on the
same files: the shell loop (one quelnix-denoise per file), quelnix-batch
with each worker count (0: one per core) on the float and the int8 model,
and quelnix-batch on a local Dask cluster of two single-thread workers;
with --rounds, every case once per round, the best round kept. Reported:
the wall time, the aggregate x real time, its ratio to the shell loop on
the same model, and each worker count's share of perfect scaling
(rate / (workers x the one-worker rate)); the load average beside each,
since a shared machine moves the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from conftest import speechlike  # noqa: E402


def make_corpus(folder: Path, hours: float, seed: int = 1) -> float:
    """Files of 2-30 s until ``hours`` are reached; returns the seconds made."""
    rng = np.random.default_rng(seed)
    total, k = 0.0, 0
    pieces = {}
    while total < hours * 3600:
        seconds = float(rng.uniform(2, 30))
        rate = int(rng.choice([16000, 16000, 16000, 44100, 48000]))
        channels = 2 if rng.random() < 0.2 else 1
        if (rate, channels) not in pieces:  # one long signal per layout, cut into files
            pieces[(rate, channels)] = speechlike(32.0, rate, channels, seed=k)
        start = int(rng.uniform(0, 2.0) * rate)
        x = pieces[(rate, channels)][start:start + int(seconds * rate)]
        path = folder / f"s{k % 40:02d}" / f"utt{k:05d}.wav"
        path.parent.mkdir(parents=True, exist_ok=True)
        with wave.open(str(path), "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(np.round(np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
        total += x.shape[0] / rate
        k += 1
    return total


def timed(command, env) -> float:
    start = time.monotonic()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def child_cpu() -> float:
    """CPU seconds of the finished child processes (and theirs) so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def shell_loop(tool: str, corpus: Path, out: Path, env, flags: str = "") -> float:
    script = ('cd "$1" && find . -name "*.wav" | while read -r f; do '
              'mkdir -p "$3/$(dirname "$f")"; "$2" -q $4 "$f" "$3/$f" || exit 1; done')
    return timed(["bash", "-c", script, "loop", str(corpus), tool, str(out), flags], env)


def start_cluster(env, logs: Path):
    info = logs / "scheduler.json"
    procs = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                               "--scheduler-file", str(info)], env=env, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    deadline = time.monotonic() + 60
    while not info.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    address = json.loads(info.read_text())["address"]
    for k in range(2):
        procs.append(subprocess.Popen(["dask-worker", address, "--host", "127.0.0.1", "--nworkers", "1",
                                       "--nthreads", "1", "--no-dashboard"], env=env,
                                      start_new_session=True, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    from distributed import Client
    with Client(address, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
    return address, procs


def stop_cluster(procs) -> None:
    for p in reversed(procs):
        os.killpg(p.pid, signal.SIGTERM)
    for p in procs:
        p.wait(30)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--workers", default="1,2,4,8,0", help="worker counts, 0: one per core")
    ap.add_argument("--no-dask", action="store_true")
    ap.add_argument("--rounds", type=int, default=1, help="runs of every case, the best kept")
    ap.add_argument("--scratch", help="folder for the corpus and outputs (default: a temporary one)")
    args = ap.parse_args()
    library = os.environ.get("QUELNIX_LIBRARY")
    tool = shutil.which("quelnix-denoise") or (library and str(Path(library).parent / "quelnix-denoise"))
    if not tool or not Path(tool).exists():
        print("quelnix-denoise not found: put it on PATH or set QUELNIX_LIBRARY", file=sys.stderr)
        return 2
    cores = len(os.sched_getaffinity(0))
    counts = [int(c) or cores for c in args.workers.split(",")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE.parent)] + [
        p for p in [os.environ.get("PYTHONPATH")] if p]))

    # Absolute: the shell loop runs inside the corpus, and its outputs must
    # not land in the corpus where the later cases would find them.
    scratch = Path(args.scratch or tempfile.mkdtemp(prefix="bench-batch-")).resolve()
    corpus = scratch / "corpus"
    try:
        made = time.monotonic()
        seconds = make_corpus(corpus, args.hours)
        files = sum(1 for _ in corpus.rglob("*.wav"))
        print(f"corpus: {files} files, {seconds / 3600:.2f} h, made in {time.monotonic() - made:.0f} s; "
              f"{cores} cores; load average {os.getloadavg()[0]:.1f}", flush=True)
        batch = [sys.executable, "-m", "quelnix.batch", "-q"]
        cases = []  # (name, workers, run)
        for model, flag in (("float", []), ("int8", ["--int8"])):
            cases.append((f"shell loop, {model}", None,
                          lambda out, flag=flag: shell_loop(tool, corpus, out, env, " ".join(flag))))
            for n in counts:
                cases.append((f"batch -j {n}, {model}", n, lambda out, n=n, flag=flag: timed(
                    batch + flag + ["-j", str(n), str(corpus), str(out)], env)))
        procs = []
        if not args.no_dask:
            address, procs = start_cluster(env, scratch)
            cases.append(("batch on Dask (2 workers), float", 2,
                          lambda out: timed(batch + ["--scheduler", address, str(corpus), str(out)], env)))
        best = {}
        try:
            # Every case once per round, the rounds one after the other: a
            # change of the machine's load then reaches all cases alike, and
            # each keeps its best round.
            for round_ in range(1, args.rounds + 1):
                print(f"round {round_}", flush=True)
                for name, workers, run in cases:
                    out = scratch / "out"
                    load, cpu = os.getloadavg()[0], child_cpu()
                    wall = run(out)
                    # A Dask cluster's workers are not this process's children.
                    used = "" if "Dask" in name else \
                        f", {(child_cpu() - cpu) / seconds * 3600:6.1f} CPU s per audio hour"
                    best[name] = min(best.get(name, wall), wall)
                    print(f"  {name:<32} {wall:7.1f} s {seconds / wall:7.1f}x real time{used} "
                          f"(load {load:.1f} -> {os.getloadavg()[0]:.1f})", flush=True)
                    shutil.rmtree(out, ignore_errors=True)
        finally:
            if procs:
                stop_cluster(procs)
        rows = [(name, workers, seconds / best[name]) for name, workers, _ in cases]

        loop = {name.rsplit(", ", 1)[1]: rate for name, _, rate in rows if name.startswith("shell")}
        print(f"\nbest of {args.rounds} round(s)                x real time  / shell loop  "
              f"scaling (rate / (N x one worker's))")
        one = {}
        for name, workers, rate in rows:
            model = name.rsplit(", ", 1)[1]
            if workers == 1 and "Dask" not in name:
                one[model] = rate
            scaling = f"{rate / (workers * one[model]):.2f}" if workers and model in one else ""
            print(f"{name:<32} {rate:10.1f} {rate / loop[model]:12.2f}  {scaling}")
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
