"""denoise_file over the library's file call."""

import wave

import numpy as np
import pytest

import quelnix
from conftest import frame_reference, speechlike


def write_wav(path, samples: np.ndarray, rate: int) -> None:
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(samples, dtype="<i2").tobytes())


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.reshape(-1, w.getnchannels()), w.getframerate()


def test_48k_mono_file_is_the_frame_call_output(tmp_path):
    pcm = np.round(speechlike(0.5, 48000) * 32768).astype(np.int16)
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    write_wav(src, pcm, 48000)
    quelnix.denoise_file(src, str(dst))  # Path and str both accepted
    out, rate = read_wav(dst)
    assert rate == 48000 and out.shape == (pcm.size, 1)
    aligned = frame_reference(pcm.astype(np.float32) / 32768)[0]
    expected = aligned * 32767  # time-aligned, 16-bit
    assert np.max(np.abs(out[:, 0] - expected)) <= 1.0


def test_stereo_file_keeps_rate_channels_and_length(tmp_path):
    pcm = np.round(speechlike(0.3, 44100, channels=2) * 32768).astype(np.int16)
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    write_wav(src, pcm, 44100)
    quelnix.denoise_file(src, dst)
    out, rate = read_wav(dst)
    assert rate == 44100 and out.shape == pcm.shape


def test_file_keeps_the_sample_format_and_takes_the_type_from_the_name(tmp_path):
    pcm = np.round(speechlike(0.2, 16000) * 32768).astype(np.int16)
    src = tmp_path / "in.wav"
    with wave.open(str(src), "wb") as w:  # 24-bit samples
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(16000)
        w.writeframes(b"".join(int(v * 256).to_bytes(3, "little", signed=True) for v in pcm))
    quelnix.denoise_file(src, tmp_path / "out.wav")
    with wave.open(str(tmp_path / "out.wav"), "rb") as w:
        assert (w.getsampwidth(), w.getnframes(), w.getframerate()) == (3, pcm.size, 16000)
    quelnix.denoise_file(src, tmp_path / "out.flac")
    assert (tmp_path / "out.flac").read_bytes()[:4] == b"fLaC"


def test_file_failures_carry_the_library_message(tmp_path):
    three = tmp_path / "three.wav"
    write_wav(three, np.zeros((100, 3), dtype=np.int16), 16000)
    good = tmp_path / "good.wav"
    write_wav(good, np.zeros(100, dtype=np.int16), 16000)
    missing = tmp_path / "missing.wav"
    no_dir = tmp_path / "no" / "out.wav"
    cases = [
        (missing, tmp_path / "o1.wav", f"Failed to open input WAV: {missing}: No such file or directory"),
        (three, tmp_path / "o2.wav", "Unsupported channel count: 3 (need 1 or 2)"),
        (good, no_dir, f"Failed to open output WAV: {no_dir}: No such file or directory"),
        (good, tmp_path / "o4.xyz", f"Cannot write .xyz files: {tmp_path / 'o4.xyz'} "
                                    "(name another extension or give the type)"),
    ]
    for src, dst, message in cases:
        with pytest.raises(quelnix.QuelnixError) as e:
            quelnix.denoise_file(src, dst)
        assert str(e.value) == message
        assert not dst.exists()
    quelnix.denoise_file(good, tmp_path / "o3.wav")  # a later success raises nothing


@pytest.mark.parametrize("args, error", [
    ((12, "out.wav"), TypeError),
    (("in.wav", None), TypeError),
    (("in\0.wav", "out.wav"), ValueError),
])
def test_file_argument_types(args, error):
    with pytest.raises(error):
        quelnix.denoise_file(*args)
