"""python3 -m quelnix against quelnix-denoise: the same files from the same options."""

import os
import subprocess
import sys

import numpy as np
import pytest

import quelnix
from conftest import speechlike
from test_file import write_wav

# The tool of the build the library under test comes from.
TOOL = os.path.join(os.path.dirname(os.environ.get("QUELNIX_LIBRARY", "")), "quelnix-denoise")


# The package under test, whatever the folder the command runs in.
ENV = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(quelnix.__file__))))


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "quelnix", *args], cwd=cwd, env=ENV, capture_output=True, text=True)


@pytest.fixture
def noisy(tmp_path):
    write_wav(tmp_path / "in.wav", np.round(speechlike(1.2, 44100, channels=2) * 32768).astype(np.int16), 44100)
    write_wav(tmp_path / "mono.wav", np.round(speechlike(0.7, 16000) * 32768).astype(np.int16), 16000)
    return tmp_path


@pytest.mark.skipif(not os.access(TOOL, os.X_OK), reason="no quelnix-denoise beside QUELNIX_LIBRARY")
@pytest.mark.parametrize("options", [[], ["-8", "-a", "12"], ["--model", "model.qxm", "--attenuation-limit", "0"]])
@pytest.mark.parametrize("source", ["in.wav", "mono.wav"])
def test_denoise_and_vad_write_what_the_tool_writes(noisy, options, source):
    model = os.path.join(os.path.dirname(__file__), "..", "..", "models", "quelnix.qxm")
    os.symlink(os.path.abspath(model), noisy / "model.qxm")
    tool = subprocess.run([TOOL, "-q", *options, "--vad", "tool.csv", source, "tool.wav"], cwd=noisy)
    assert tool.returncode == 0
    ran = run("denoise", "-q", *options, "--vad", "ours.csv", source, "ours.wav", cwd=noisy)
    assert ran.returncode == 0, ran.stderr
    assert (noisy / "ours.wav").read_bytes() == (noisy / "tool.wav").read_bytes()
    assert (noisy / "ours.csv").read_text() == (noisy / "tool.csv").read_text()
    model_options = [o for o in options if o not in ("-a", "12", "--attenuation-limit", "0")]
    printed = run("vad", *model_options, source, cwd=noisy)
    assert printed.returncode == 0, printed.stderr
    assert printed.stdout == (noisy / "tool.csv").read_text()


@pytest.mark.parametrize("args, status, message", [
    (["denoise", "missing.wav", "out.wav"], 1, "Failed to open input WAV: missing.wav: No such file or directory"),
    (["denoise", "--model", "missing.qxm", "in.wav", "out.wav"], 1, "cannot read model file"),
    (["denoise", "--model", "in.wav", "in.wav", "out.wav"], 1, ""),
    (["denoise", "--int8", "--model", "m.qxm", "in.wav", "out.wav"], 2, "not allowed with"),
    (["denoise", "-a", "2000", "in.wav", "out.wav"], 2, "Attenuation limit out of range: 2000 dB"),
    (["denoise", "in.wav"], 2, "required"),
    (["vad"], 2, "required"),
])
def test_failures_say_why_and_keep_the_output(noisy, args, status, message):
    (noisy / "out.wav").write_bytes(b"old")
    ran = run(*args, cwd=noisy)
    assert ran.returncode == status
    assert message in ran.stderr
    assert (noisy / "out.wav").read_bytes() == b"old"
    assert [p.name for p in noisy.iterdir() if p.name.startswith(".")] == []
