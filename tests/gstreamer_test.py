"""The `quelnixdenoise` element in GStreamer's own tools and in a Python
application, against the stream API's output for the same samples.

Run by CTest with GST_PLUGIN_PATH on the build's element, QUELNIX_LIBRARY
on the build's library (the reference) and QUELNIX_BUILD_DIR on the build.
QUELNIX_HOST_PRELOAD, when set, is preloaded into every GStreamer tool (a
sanitizer runtime for a sanitizer build).
"""

import ctypes
import os
import re
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest

# Each run scans the plugins into a registry of its own, so that no other
# build's element is found; in this process, not by the scanner helper.
_REGISTRY_DIR = tempfile.TemporaryDirectory()
os.environ["GST_REGISTRY"] = os.path.join(_REGISTRY_DIR.name, "registry.bin")
os.environ["GST_REGISTRY_FORK"] = "no"

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402,F401

import quelnix  # noqa: E402
from quelnix._library import lib  # noqa: E402

Gst.init(None)

SOURCE = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ["QUELNIX_BUILD_DIR"])
lib.quelnix_stream_set_model.restype = ctypes.c_int
lib.quelnix_stream_set_model.argtypes = [ctypes.c_void_p, ctypes.c_void_p]


def tool_env(**extra):
    """The environment of a GStreamer tool: with the sanitizer runtime, when
    the element needs one."""
    env = dict(os.environ, **extra)
    if os.environ.get("QUELNIX_HOST_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["QUELNIX_HOST_PRELOAD"]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def run(*command):
    """Any other program, without a preloaded runtime (which this
    interpreter may have been given)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env)


def gst_launch(*pipeline, **env):
    return subprocess.run(["gst-launch-1.0", *pipeline], capture_output=True, text=True,
                          env=tool_env(**env), timeout=300)


def read_wav(path):
    """(rate, samples): float32 of shape (n,) or (n, channels); 16-bit PCM
    is scaled by 1/32768, as audioconvert does."""
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    kind, channels, rate, _, _, bits = fmt
    if (kind, bits) == (1, 16):
        x = np.frombuffer(samples, dtype="<i2").astype(np.float32) / np.float32(32768)
    else:
        assert (kind, bits) == (3, 32), f"{path}: format {kind}, {bits} bits"
        x = np.frombuffer(samples, dtype="<f4").copy()
    return rate, (x.reshape(-1, channels) if channels > 1 else x)


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    """The project's noisy speech, 4 s: 48 kHz mono, a 44.1 kHz stereo pair
    (the right channel is the left reversed) and 16 kHz mono."""
    d = tmp_path_factory.mktemp("fixtures")
    run(SOURCE / "scripts/make_sample.sh", d / "sample")
    run("sox", "-q", d / "sample/noisy.wav", d / "mono48.wav", "trim", "0", "4")
    run("sox", "-q", d / "mono48.wav", d / "reversed.wav", "reverse")
    run("sox", "-q", "-M", d / "mono48.wav", d / "reversed.wav", "-r", "44100", d / "stereo44.wav")
    run("sox", "-q", d / "mono48.wav", "-r", "16000", d / "mono16.wav")
    return d


# ------------------------------------------------------------------ tools

def test_inspect_lists_pads_and_properties():
    out = subprocess.run(["gst-inspect-1.0", "quelnixdenoise"], capture_output=True, text=True,
                         env=tool_env(), check=True).stdout
    for line in ["SINK template: 'sink'", "SRC template: 'src'", "format: F32LE", "layout: interleaved",
                 "rate: [ 8000, 192000 ]", "channels: [ 1, 2 ]", "Klass                    Filter/Effect/Audio"]:
        assert line in out, line
    # name: (type and range line, changeable while playing)
    properties = {
        "attenuation-limit": ("Float. Range: -1 - 1000 Default: -1", True),
        "gate-threshold": ("Float. Range: 0 - 1 Default: 0", True),
        "gate-hold": ("Float. Range: 0 - 60000 Default: 300", True),
        "int8": ("Boolean. Default: false", True),
        "model": ("String. Default: null", False),
        "vad-interval": ("Unsigned Integer. Range: 0 - 3600000 Default: 100", True),
    }
    for name, (values, live) in properties.items():
        m = re.search(rf"^  {name} +:.*\n +flags: (.*)\n +(.*)$", out, re.M)
        assert m, f"{name} not listed"
        assert re.sub(r"\s+", " ", m.group(2)).strip() == values, name
        assert ("PLAYING" in m.group(1)) == live, f"{name}: {m.group(1)}"


@pytest.mark.parametrize("name, out_format, steps", [
    ("mono48", "F32LE", 0),
    ("stereo44", "S16LE", 1),
    ("mono16", "F32LE", 0),
])
def test_file_pipeline_matches_stream(fixtures, tmp_path, name, out_format, steps):
    """The issue's pipeline: the stream API's output for the same samples,
    time-aligned, of the input's length."""
    src, out = fixtures / f"{name}.wav", tmp_path / "out.wav"
    r = gst_launch("filesrc", f"location={src}", "!", "decodebin", "!", "audioconvert", "!", "audioresample", "!",
                   "quelnixdenoise", "!", "audioconvert", "dithering=none", "!",
                   f"audio/x-raw,format={out_format}", "!", "wavenc", "!", "filesink", f"location={out}")
    assert r.returncode == 0, r.stderr
    rate, x = read_wav(src)
    out_rate, y = read_wav(out)
    reference = quelnix.denoise(x, rate)
    assert (out_rate, y.shape) == (rate, x.shape)
    worst = np.max(np.abs(y.astype(np.float64) - reference)) * 32768
    assert worst <= steps, f"{name}: {worst:.3f} steps"
    # Denoised: the opening noise (before the speech at 0.5 s) falls by 15 dB.
    head = slice(int(0.1 * rate), int(0.45 * rate))
    left = (slice(None),) if y.ndim == 1 else (slice(None), 0)  # the right channel is reversed
    assert np.sqrt(np.mean(y[left][head] ** 2)) < np.sqrt(np.mean(x[left][head] ** 2)) * 10 ** (-15 / 20)


def library_reason(path):
    """What the library says of a model file: why it does not open or bind."""
    model = lib.quelnix_model_from_filename(os.fsencode(path))
    if model:
        state = lib.quelnix_create(model)
        assert not state, "the model binds"
        lib.quelnix_model_free(model)
    return lib.quelnix_get_error().decode()


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    run(BUILD / "quelnix-model", "dump", d / "builtin.qxm")
    blob = (d / "builtin.qxm").read_bytes()
    (d / "truncated.qxm").write_bytes(blob[:len(blob) // 2])
    (d / "text.qxm").write_text("not a model\n" * 20)
    # Parses, but its first array (float, after a 64-byte header) holds a NaN.
    (d / "nan.qxm").write_bytes(blob[:64] + struct.pack("<f", float("nan")) + blob[68:])
    return d


@pytest.mark.parametrize("name", ["missing.qxm", "text.qxm", "truncated.qxm", "nan.qxm"])
def test_bad_model_fails_with_the_reason(model_files, name):
    path = model_files / name
    r = gst_launch("audiotestsrc", "num-buffers=10", "!", "audioconvert", "!", "quelnixdenoise", f"model={path}",
                   "!", "fakesink")
    # gst-launch-1.0 exits with -1 when the pipeline cannot start; a crash
    # would be a signal.
    assert r.returncode == 255, f"exit {r.returncode}: {r.stderr}"
    message = r.stdout + r.stderr
    assert f'Cannot use the model file "{path}": {library_reason(path)}' in message, message


def test_model_file_is_used(model_files, fixtures, tmp_path):
    """The built-in model written to a file gives the built-in output; the
    int8 switch does not apply to it, and the element says so."""
    out = tmp_path / "out.wav"
    r = gst_launch("filesrc", f"location={fixtures / 'mono16.wav'}", "!", "wavparse", "!", "audioconvert", "!",
                   "quelnixdenoise", f"model={model_files / 'builtin.qxm'}", "int8=true", "!", "wavenc", "!",
                   "filesink", f"location={out}")
    assert r.returncode == 0, r.stderr
    assert "The int8 property is ignored while a model file is in use" in r.stdout + r.stderr
    rate, x = read_wav(fixtures / "mono16.wav")
    assert np.array_equal(read_wav(out)[1], quelnix.denoise(x, rate))


@pytest.mark.parametrize("caps, accepted", [
    ("audio/x-raw,format=F32LE,rate=48000,channels=1", True),
    ("audio/x-raw,format=F32LE,rate=8000,channels=2", True),
    ("audio/x-raw,format=S16LE,rate=48000,channels=1", False),
    ("audio/x-raw,format=F64LE,rate=48000,channels=1", False),
    ("audio/x-raw,format=F32LE,rate=48000,channels=3", False),
    ("audio/x-raw,format=F32LE,rate=4000,channels=1", False),
    ("audio/x-raw,format=F32LE,rate=192001,channels=1", False),
    ("audio/x-raw,format=F32LE,layout=non-interleaved,rate=48000,channels=2", False),
])
def test_caps_are_negotiated_or_refused(caps, accepted):
    r = gst_launch("audiotestsrc", "num-buffers=20", "!", caps, "!", "quelnixdenoise", "!", "fakesink")
    if accepted:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1 and re.search(r"not-negotiated|could not link", r.stdout + r.stderr), \
            f"{caps}: exit {r.returncode}: {r.stdout} {r.stderr}"


def test_installed_element_runs(tmp_path, fixtures):
    """cmake --install puts the element in lib/<multiarch>/gstreamer-1.0,
    says how to reach it there, and it runs on the prefix's library."""
    prefix = tmp_path / "prefix"
    r = run(os.environ["QUELNIX_CMAKE"], "--install", BUILD, "--prefix", prefix)
    plugin_dirs = list(prefix.glob("lib/*/gstreamer-1.0/libgstquelnix.so"))
    assert len(plugin_dirs) == 1, r.stdout
    plugin_dir = plugin_dirs[0].parent
    assert f"export GST_PLUGIN_PATH={plugin_dir}" in r.stdout
    linked = run("ldd", plugin_dirs[0]).stdout
    assert re.search(rf"libtalvoren-quelnix\.so\.0 => {re.escape(str(prefix))}/", linked), linked
    env = {"GST_PLUGIN_PATH": str(plugin_dir), "GST_REGISTRY": str(tmp_path / "registry.bin")}
    inspect = subprocess.run(["gst-inspect-1.0", "quelnixdenoise"], capture_output=True, text=True,
                             env=tool_env(**env), check=True).stdout
    assert f"Filename                 {plugin_dirs[0]}" in inspect
    out = tmp_path / "out.wav"
    r = gst_launch("filesrc", f"location={fixtures / 'mono16.wav'}", "!", "wavparse", "!", "audioconvert", "!",
                   "quelnixdenoise", "!", "wavenc", "!", "filesink", f"location={out}", **env)
    assert r.returncode == 0, r.stderr
    assert read_wav(out)[1].shape == read_wav(fixtures / "mono16.wav")[1].shape


# ------------------------------------------------------- in an application

def buffers_of(sink):
    """Every buffer an appsink receives until EOS: (pts, duration, discont, samples)."""
    got = []
    while True:
        sample = sink.try_pull_sample(60 * Gst.SECOND)
        if sample is None:
            assert sink.is_eos(), "no buffer within a minute"
            return got
        got.append(unpack(sample.get_buffer()))


def unpack(buf):
    ok, info = buf.map(Gst.MapFlags.READ)
    samples = np.frombuffer(info.data, dtype="<f4").copy()
    buf.unmap(info)
    return buf.pts, buf.duration, buf.has_flags(Gst.BufferFlags.DISCONT), samples


def check_timestamps(got, start, rate, channels):
    """Each buffer carries the times of the input samples it holds."""
    offset = 0
    for i, (pts, duration, _, samples) in enumerate(got):
        frames = samples.size // channels
        assert pts == start + Gst.util_uint64_scale_int(offset, Gst.SECOND, rate), f"buffer {i}"
        end = start + Gst.util_uint64_scale_int(offset + frames, Gst.SECOND, rate)
        assert pts + duration == end, f"buffer {i}"
        offset += frames


def finish(pipeline):
    """Runs to EOS; returns the element messages that were posted."""
    bus = pipeline.get_bus()
    messages = []
    while True:
        msg = bus.timed_pop_filtered(60 * Gst.SECOND,
                                     Gst.MessageType.EOS | Gst.MessageType.ERROR | Gst.MessageType.ELEMENT)
        assert msg is not None, "no EOS within a minute"
        if msg.type == Gst.MessageType.ERROR:
            pipeline.set_state(Gst.State.NULL)
            pytest.fail(f"pipeline error: {msg.parse_error()}")
        if msg.type == Gst.MessageType.EOS:
            pipeline.set_state(Gst.State.NULL)
            return messages
        messages.append(msg.get_structure().copy())


def test_seek_restarts_the_stream(fixtures):
    """After a flushing seek the output is what a fresh stream gives from
    the new position: nothing of the audio before it leaks in."""
    rate, x = read_wav(fixtures / "mono48.wav")
    pipeline = Gst.parse_launch(f"filesrc location={fixtures / 'mono48.wav'} ! wavparse ! audioconvert ! "
                                "quelnixdenoise ! appsink name=out sync=false max-buffers=4")
    sink = pipeline.get_by_name("out")
    pipeline.set_state(Gst.State.PLAYING)
    before = []
    while not before or before[-1][0] < Gst.SECOND:
        before.append(unpack(sink.pull_sample().get_buffer()))
    target = 5 * Gst.SECOND // 2
    assert pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, target)
    after = buffers_of(sink)
    pipeline.set_state(Gst.State.NULL)

    whole = quelnix.denoise(x, rate)
    played = np.concatenate([b[3] for b in before])
    assert np.array_equal(played, whole[:played.size])
    check_timestamps(before, 0, rate, 1)
    start = int(target * rate // Gst.SECOND)
    assert after[0][2], "the first buffer after the seek is not marked DISCONT"
    check_timestamps(after, target, rate, 1)
    np.testing.assert_array_equal(np.concatenate([b[3] for b in after]), quelnix.denoise(x[start:], rate))


BLOCK = 700  # frames per pushed buffer: not a multiple of the 10-ms frame
# block index: property changes made just before the element takes that block
CHANGES = {
    20: {"attenuation-limit": 6.0},
    45: {"gate-threshold": 0.6, "gate-hold": 50.0},
    70: {"int8": True},
    95: {"attenuation-limit": -1.0, "gate-threshold": 0.0},
}


def apply_to_reference(d, changes):
    for name, value in changes.items():
        if name == "attenuation-limit":
            d.set_attenuation_limit(None if value < 0 else value)
        elif name == "gate-threshold":
            d.set_gate(value)
        elif name == "gate-hold":
            d.set_gate(d._gate[0], value)
        elif name == "int8":
            assert lib.quelnix_stream_set_model(d._stream, lib.quelnix_model_builtin_int8()) == 0


def reference_blocks(x, rate, blocks, changes):
    """The stream fed `blocks` frames at a time with the changes applied
    between blocks; aligned and of x's length."""
    with quelnix.Denoiser(rate, 1) as d:
        out = []
        for i, start in enumerate(range(0, x.size, blocks)):
            apply_to_reference(d, changes.get(i, {}))
            out.append(d.process(x[start:start + blocks]))
        out.append(d.flush())
        return np.concatenate(out)[d.latency:]


def test_live_changes_and_a_gap(fixtures):
    """Property changes take effect where the stream's own calls made at the
    same sample would; a gap in the timestamps ends the stream (its tail is
    pushed) and starts a fresh one with the settings then in force."""
    rate, x = read_wav(fixtures / "mono48.wav")
    gap_at = 110 * BLOCK
    gap = 3 * Gst.SECOND
    pipeline = Gst.parse_launch(
        f"appsrc name=in format=time max-bytes=0 caps=audio/x-raw,format=F32LE,layout=interleaved,rate={rate},"
        "channels=1 ! quelnixdenoise name=q ! appsink name=out sync=false")
    src, q = pipeline.get_by_name("in"), pipeline.get_by_name("q")
    block_at = {}
    for i, start in enumerate(range(0, x.size, BLOCK)):
        pts = Gst.util_uint64_scale_int(start, Gst.SECOND, rate) + (gap if start >= gap_at else 0)
        buf = Gst.Buffer.new_wrapped(x[start:start + BLOCK].tobytes())
        buf.pts = pts
        buf.duration = Gst.util_uint64_scale_int(min(BLOCK, x.size - start), Gst.SECOND, rate)
        block_at[pts] = i
        src.emit("push-buffer", buf)
    src.emit("end-of-stream")

    def on_buffer(pad, info):
        for name, value in CHANGES.get(block_at[info.get_buffer().pts], {}).items():
            q.set_property(name, value)
        return Gst.PadProbeReturn.OK

    q.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    pipeline.set_state(Gst.State.PLAYING)
    got = buffers_of(pipeline.get_by_name("out"))
    pipeline.set_state(Gst.State.NULL)

    first = [b for b in got if b[0] < gap_at * Gst.SECOND // rate + gap // 2]
    second = got[len(first):]
    check_timestamps(first, 0, rate, 1)
    check_timestamps(second, Gst.util_uint64_scale_int(gap_at, Gst.SECOND, rate) + gap, rate, 1)
    y1 = np.concatenate([b[3] for b in first])
    y2 = np.concatenate([b[3] for b in second])
    np.testing.assert_array_equal(y1, reference_blocks(x[:gap_at], rate, BLOCK, CHANGES))
    # The second stream starts with every change made.
    in_force = {k: v for changes in CHANGES.values() for k, v in changes.items()}
    np.testing.assert_array_equal(y2, reference_blocks(x[gap_at:], rate, BLOCK, {0: in_force}))
    # The changes mattered, and none reached output made before it (the
    # output of a frame holds input up to the stream latency older).
    plain = quelnix.denoise(x[:gap_at], rate)
    changed = np.flatnonzero(y1 != plain)
    with quelnix.Denoiser(rate, 1) as d:
        assert changed.size and changed[0] >= 20 * BLOCK - d.latency


@pytest.mark.parametrize("interval_ms", [100, 30])
def test_vad_messages(fixtures, interval_ms):
    """One message per interval with the interval's largest 10-ms
    probability, low over the opening noise and high in the speech."""
    rate, x = read_wav(fixtures / "mono48.wav")
    pipeline = Gst.parse_launch(f"filesrc location={fixtures / 'mono48.wav'} ! wavparse ! audioconvert ! "
                                f"quelnixdenoise vad-interval={interval_ms} ! fakesink")
    pipeline.set_state(Gst.State.PLAYING)
    messages = [m for m in finish(pipeline) if m.get_name() == "quelnix-vad"]
    _, frames = quelnix.vad(x, rate)
    per = interval_ms // 10
    peaks = [frames[i:i + per].max() for i in range(0, frames.size, per)]
    assert len(messages) == len(peaks)
    for k, m in enumerate(messages):
        assert m.get_value("timestamp") == k * interval_ms * Gst.MSECOND
        assert m.get_value("running-time") == k * interval_ms * Gst.MSECOND
        assert m.get_value("duration") == min(per, frames.size - k * per) * 10 * Gst.MSECOND
        assert np.float32(m.get_value("voice-probability")) == peaks[k], f"message {k}"
    p = np.array(peaks)
    opening = int(400 / interval_ms)
    assert p[:opening].max() < 0.5 and p[opening:].max() > 0.9, p


@pytest.mark.parametrize("rate", [48000, 44100, 16000])
def test_latency_query_adds_the_stream_latency(rate):
    pipeline = Gst.parse_launch(f"audiotestsrc is-live=true samplesperbuffer={rate // 100} ! "
                                f"audio/x-raw,format=F32LE,rate={rate},channels=1 ! quelnixdenoise name=q ! "
                                "fakesink sync=true")
    pipeline.set_state(Gst.State.PLAYING)
    assert pipeline.get_state(10 * Gst.SECOND)[0] == Gst.StateChangeReturn.SUCCESS
    q = pipeline.get_by_name("q")
    upstream, ours = Gst.Query.new_latency(), Gst.Query.new_latency()
    assert q.get_static_pad("sink").peer_query(upstream)
    assert q.get_static_pad("src").query(ours)
    pipeline.set_state(Gst.State.NULL)
    live, up_min, up_max = upstream.parse_latency()
    live2, our_min, our_max = ours.parse_latency()
    with quelnix.Denoiser(rate, 1) as d:
        latency = Gst.util_uint64_scale_int(d.latency, Gst.SECOND, rate)
    assert live and live2 and latency > 0
    assert our_min == up_min + latency
    assert our_max == (up_max + latency if up_max != Gst.CLOCK_TIME_NONE else up_max)


def test_new_segment_and_new_caps_end_the_stream(fixtures):
    """Files played one after another (concat sends a segment for each)
    come out each denoised as on its own, at its full length; so do blocks
    whose caps change rate mid-stream."""
    rate, x = read_wav(fixtures / "mono48.wav")
    first, second = fixtures / "mono48.wav", fixtures / "mono16.wav"
    pipeline = Gst.parse_launch(
        "concat name=c ! quelnixdenoise ! appsink name=out sync=false "
        f"filesrc location={first} ! wavparse ! audioconvert ! c. "
        f"filesrc location={second} ! wavparse ! audioconvert ! audioresample ! audio/x-raw,rate={rate} ! c.")
    pipeline.set_state(Gst.State.PLAYING)
    got = np.concatenate([b[3] for b in buffers_of(pipeline.get_by_name("out"))])
    pipeline.set_state(Gst.State.NULL)
    assert got.size > x.size
    np.testing.assert_array_equal(got[:x.size], quelnix.denoise(x, rate))

    low_rate, z = read_wav(second)
    pipeline = Gst.parse_launch("appsrc name=in format=time ! quelnixdenoise ! appsink name=out sync=false")
    src = pipeline.get_by_name("in")
    start = 0
    for signal, r in [(x, rate), (z, low_rate)]:
        caps = Gst.Caps.from_string(f"audio/x-raw,format=F32LE,layout=interleaved,rate={r},channels=1")
        for i in range(0, signal.size, r // 50):
            buf = Gst.Buffer.new_wrapped(signal[i:i + r // 50].tobytes())
            buf.pts = start + Gst.util_uint64_scale_int(i, Gst.SECOND, r)
            src.emit("push-sample", Gst.Sample.new(buf, caps, None, None))
        start += Gst.util_uint64_scale_int(signal.size, Gst.SECOND, r)
    src.emit("end-of-stream")
    pipeline.set_state(Gst.State.PLAYING)
    got = buffers_of(pipeline.get_by_name("out"))
    pipeline.set_state(Gst.State.NULL)
    boundary = Gst.util_uint64_scale_int(x.size, Gst.SECOND, rate)
    before = [b for b in got if b[0] < boundary]
    after = got[len(before):]
    check_timestamps(before, 0, rate, 1)
    check_timestamps(after, boundary, low_rate, 1)
    np.testing.assert_array_equal(np.concatenate([b[3] for b in before]), quelnix.denoise(x, rate))
    np.testing.assert_array_equal(np.concatenate([b[3] for b in after]), quelnix.denoise(z, low_rate))
