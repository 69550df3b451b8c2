#!/usr/bin/env python3
"""Denoiser.process against the C stream calls, on 10 ms and 1 s blocks.

    QUELNIX_LIBRARY=build/release/libtalvoren-quelnix.so PYTHONPATH=python \\
        python3 python/bench/bench_process.py [--seconds 10] [--repeats 7]

The same signal goes through a small C program (built here with cc against
the same library), through the bare stream call from Python and through
Denoiser.process, block by block, in alternating runs so all three see
about the same machine load, each timed by its thread's CPU clock (a
loaded machine disturbs it far less than the wall clock). Reported: the
CPU time per block of each, the
overhead of Denoiser.process, its fixed cost per call, and the throughput
of 4 threads on 4 denoisers against one thread.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path

import numpy as np

import quelnix
from quelnix._library import lib

HERE = Path(__file__).resolve().parent
INCLUDE = HERE.parents[1] / "include"


def signal(seconds: float, rate: int) -> np.ndarray:
    """Voiced bursts over noise: frames that the denoiser works on in full."""
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * rate)) / rate
    phase = 2 * np.pi * np.cumsum(140 + 30 * np.sin(2 * np.pi * 0.7 * t)) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 2
    return (0.2 * envelope * voice + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


def build_timer(workdir: str) -> str:
    exe = os.path.join(workdir, "stream_timer")
    library = os.path.realpath(lib._name) if os.path.sep in lib._name else lib._name
    link = [library, f"-Wl,-rpath,{os.path.dirname(library)}"] if os.path.sep in library \
        else ["-ltalvoren-quelnix"]
    subprocess.run(["cc", "-O2", f"-I{INCLUDE}", str(HERE / "stream_timer.c"), "-o", exe, *link],
                   check=True)
    return exe


def time_python(x: np.ndarray, rate: int, block: int) -> float:
    blocks = [x[i:i + block] for i in range(0, x.size, block)]
    with quelnix.Denoiser(rate) as d:
        process = d.process
        start = time.thread_time()
        for b in blocks:
            process(b)
        return time.thread_time() - start


def time_raw(x: np.ndarray, rate: int, block: int) -> float:
    """The stream call itself from this process: no checks, no conversion,
    one output buffer."""
    stream = lib.quelnix_stream_create(rate, 1, None)
    out = np.empty_like(x)
    process, src, dst = lib.quelnix_stream_process, x.ctypes.data, out.ctypes.data
    try:
        start = time.thread_time()
        for i in range(0, x.size, block):
            process(stream, src + 4 * i, dst + 4 * i, min(block, x.size - i))
        return time.thread_time() - start
    finally:
        lib.quelnix_stream_destroy(stream)


def time_c(exe: str, raw: str, rate: int, block: int) -> float:
    out = subprocess.run([exe, raw, str(rate), "1", str(block)], check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def threads_throughput(x: np.ndarray, rate: int, block: int, count: int):
    """Wall seconds and summed thread CPU seconds for `count` threads, each
    pushing the whole signal through its own denoiser."""
    blocks = [x[i:i + block] for i in range(0, x.size, block)]
    cpu = [0.0] * count
    barrier = threading.Barrier(count + 1)

    def work(k):
        with quelnix.Denoiser(rate) as d:
            barrier.wait()
            start = time.thread_time()
            for b in blocks:
                d.process(b)
            cpu[k] = time.thread_time() - start

    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, sum(cpu)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="signal length")
    parser.add_argument("--repeats", type=int, default=7, help="runs of each side")
    parser.add_argument("--rate", type=int, default=48000)
    args = parser.parse_args()

    x = signal(args.seconds, args.rate)
    print(f"library {lib._name}; {args.seconds:g} s at {args.rate} Hz mono, "
          f"{args.repeats} alternating runs")
    print("CPU time per block, best run: the C program, the bare stream call through ctypes,")
    print("Denoiser.process; overhead of Denoiser.process over the C program and over the")
    print("bare call from the best runs, and over the C program as the median of per-run ratios")
    print(f"{'block':>7} {'C':>11} {'ctypes':>11} {'Denoiser':>11} {'over C':>8} {'over ctypes':>12}"
          f" {'median':>8}")
    with tempfile.TemporaryDirectory() as workdir:
        exe = build_timer(workdir)
        raw = os.path.join(workdir, "signal.f32")
        x.tofile(raw)
        for label, block in (("10 ms", args.rate // 100), ("1 s", args.rate)):
            c_runs, raw_runs, py_runs = [], [], []
            time_python(x[:block * 4], args.rate, block)  # warm-up
            for _ in range(args.repeats):
                c_runs.append(time_c(exe, raw, args.rate, block))
                raw_runs.append(time_raw(x, args.rate, block))
                py_runs.append(time_python(x, args.rate, block))
            calls = -(-x.size // block)
            # Each Denoiser run against the runs just before it: they saw
            # about the same load.
            median = statistics.median(p / c for p, c in zip(py_runs, c_runs)) - 1
            best = [min(runs) / calls for runs in (c_runs, raw_runs, py_runs)]
            print(f"{label:>7} {best[0] * 1e6:8.1f} us {best[1] * 1e6:8.1f} us "
                  f"{best[2] * 1e6:8.1f} us {(best[2] / best[0] - 1) * 100:7.2f}% "
                  f"{(best[2] / best[1] - 1) * 100:11.2f}% {median * 100:7.2f}%")

    tiny = x[:1]
    with quelnix.Denoiser(args.rate) as d:
        fixed = min(timeit.repeat(lambda: d.process(tiny), number=20000, repeat=5)) / 20000
    stream = lib.quelnix_stream_create(args.rate, 1, None)
    out = np.empty(1, dtype=np.float32)
    call, src, dst = lib.quelnix_stream_process, tiny.ctypes.data, out.ctypes.data
    bare = min(timeit.repeat(lambda: call(stream, src, dst, 1), number=20000, repeat=5)) / 20000
    lib.quelnix_stream_destroy(stream)
    print(f"fixed cost per call (1-sample blocks, best of 5): Denoiser.process {fixed * 1e6:.1f} us, "
          f"bare ctypes call {bare * 1e6:.1f} us")

    one_wall, _ = threads_throughput(x, args.rate, args.rate, 1)
    four_wall, four_cpu = threads_throughput(x, args.rate, args.rate, 4)
    print(f"4 threads on 4 denoisers (1 s blocks): {4 * one_wall / four_wall:.2f}x the "
          f"throughput of 1 thread; thread CPU over wall time {four_cpu / four_wall:.2f}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
