"""What the `quelnixdenoise` element costs, all figures from one run.

1. Cost per audio second: the element in `appsrc ! quelnixdenoise ! fakesink`
   (less the same pipeline with `identity`: GStreamer's own share) against the
   bare stream calls on the same samples in the same 10-ms blocks, in turns,
   median of the runs.
2. A live pipeline at 10-ms buffers (`audiotestsrc is-live=true` at 48 kHz,
   pink noise, `fakesink sync=true`): the time the element takes per buffer,
   from a probe on its sink pad to one on its source pad; worst, 99.9th
   percentile and median, next to the same figures for `identity` (what the
   probes and the framework take by themselves).

  GST_PLUGIN_PATH=build/release/plugins/gstreamer \\
  QUELNIX_LIBRARY=build/release/libtalvoren-quelnix.so PYTHONPATH=python \\
  /usr/bin/python3 bench/gstreamer_bench.py [--seconds S] [--live-seconds S] [--runs N]
"""

import argparse
import ctypes
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

from quelnix._library import lib  # noqa: E402

RATE = 48000
BLOCK = RATE // 100
SOURCE = Path(__file__).resolve().parent.parent


def speech(seconds):
    """The project's noisy speech sample, repeated to `seconds`, float32."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([SOURCE / "scripts/make_sample.sh", d], check=True, capture_output=True)
        raw = subprocess.run(["sox", f"{d}/noisy.wav", "-t", "f32", "-"], check=True, capture_output=True).stdout
    x = np.frombuffer(raw, dtype="<f4")
    return np.resize(x, int(seconds * RATE) // BLOCK * BLOCK)


def bare(x):
    """Seconds the stream calls take over `x` in 10-ms blocks."""
    stream = lib.quelnix_stream_create(RATE, 1, None)
    out = np.empty_like(x)
    start = time.perf_counter()
    for i in range(0, x.size, BLOCK):
        lib.quelnix_stream_process(stream, x.ctypes.data + 4 * i, out.ctypes.data + 4 * i, BLOCK)
    elapsed = time.perf_counter() - start
    lib.quelnix_stream_destroy(stream)
    return elapsed


def pipeline_seconds(x, element):
    """Seconds from PLAYING to EOS of appsrc ! ELEMENT ! fakesink, every
    10-ms buffer queued in appsrc beforehand."""
    pipeline = Gst.parse_launch(
        f"appsrc name=in format=time max-bytes=0 caps=audio/x-raw,format=F32LE,layout=interleaved,rate={RATE},"
        f"channels=1 ! {element} ! fakesink sync=false")
    src = pipeline.get_by_name("in")
    for i in range(0, x.size, BLOCK):
        buf = Gst.Buffer.new_wrapped(x[i:i + BLOCK].tobytes())
        buf.pts = i * Gst.SECOND // RATE
        buf.duration = Gst.SECOND // 100
        src.emit("push-buffer", buf)
    src.emit("end-of-stream")
    pipeline.set_state(Gst.State.PAUSED)
    pipeline.get_state(Gst.CLOCK_TIME_NONE)
    start = time.perf_counter()
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    elapsed = time.perf_counter() - start
    pipeline.set_state(Gst.State.NULL)
    if msg.type == Gst.MessageType.ERROR:
        sys.exit(f"{element}: {msg.parse_error()}")
    return elapsed


def live_times(element, seconds):
    """Per-buffer times (µs) of ELEMENT in a live 48 kHz pipeline at 10-ms buffers."""
    pipeline = Gst.parse_launch(
        f"audiotestsrc is-live=true wave=pink-noise samplesperbuffer={BLOCK} num-buffers={int(seconds * 100)} ! "
        f"audio/x-raw,format=F32LE,rate={RATE},channels=1 ! {element} name=e ! fakesink sync=true")
    e = pipeline.get_by_name("e")
    entered, spans = [0], []

    def on_sink(pad, info):
        entered[0] = time.perf_counter_ns()
        return Gst.PadProbeReturn.OK

    def on_src(pad, info):
        spans.append((time.perf_counter_ns() - entered[0]) / 1000)
        return Gst.PadProbeReturn.OK

    e.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_sink)
    e.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_src)
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg.type == Gst.MessageType.ERROR:
        sys.exit(f"{element}: {msg.parse_error()}")
    return np.array(spans)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60, help="audio per cost run (60)")
    parser.add_argument("--runs", type=int, default=7, help="cost runs of each kind, in turns (7)")
    parser.add_argument("--live-seconds", type=float, default=60, help="length of each live run (60)")
    args = parser.parse_args()
    Gst.init(None)
    lib.quelnix_stream_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    x = speech(args.seconds)
    audio = x.size / RATE

    times = {"bare stream calls": [], "quelnixdenoise": [], "identity": []}
    for _ in range(args.runs):
        times["bare stream calls"].append(bare(x))
        times["quelnixdenoise"].append(pipeline_seconds(x, "quelnixdenoise"))
        times["identity"].append(pipeline_seconds(x, "identity"))
    median = {k: statistics.median(v) for k, v in times.items()}
    print(f"cost per audio second, {audio:.0f} s of speech at {RATE} Hz in 10-ms buffers, "
          f"median of {args.runs} runs in turns:")
    for k, v in median.items():
        print(f"  {k:28s} {1000 * v / audio:7.3f} ms   (min {1000 * min(times[k]) / audio:.3f})")
    element = median["quelnixdenoise"] - median["identity"]
    print(f"  {'element (less identity)':28s} {1000 * element / audio:7.3f} ms")
    print(f"  element / bare stream calls: {element / median['bare stream calls']:.3f}")

    print(f"live pipeline, 48 kHz, 10-ms buffers, {args.live_seconds:.0f} s, time per buffer in the element (µs):")
    for element in ["quelnixdenoise", "quelnixdenoise int8=true", "identity"]:
        t = live_times(element, args.live_seconds)
        print(f"  {element:25s} buffers {t.size:6d}  median {np.median(t):8.1f}  99.9th "
              f"{np.percentile(t, 99.9):8.1f}  worst {t.max():8.1f}")


if __name__ == "__main__":
    main()
