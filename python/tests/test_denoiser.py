"""Denoiser, denoise() and vad(): agreement with the frame call, block-size
independence, dtypes and shapes."""

from pathlib import Path

import numpy as np
import pytest

import quelnix
from quelnix import _arrays
from quelnix._library import lib
from conftest import frame_reference, run_blocks, speechlike

ODD_SIZES = [1, 479, 7, 480, 481, 1000, 3, 2047, 160]
RATES = [8000, 16000, 22050, 44100, 48000, 96000]


def test_48k_float32_is_bit_identical_to_frame_call(speech48):
    expected, probabilities = frame_reference(speech48)
    out = quelnix.denoise(speech48, 48000)
    assert out.dtype == np.float32 and out.shape == speech48.shape
    np.testing.assert_array_equal(out, expected)
    times, p = quelnix.vad(speech48, 48000)
    frames = -(-speech48.size // 480)
    np.testing.assert_array_equal(p, probabilities[:frames])
    np.testing.assert_allclose(times, np.arange(frames) * 0.01)
    assert p.max() > 0.5 and p.min() >= 0.0


def test_48k_stereo_channels_denoised_independently():
    x = speechlike(2.7, 48000, channels=2, seed=3)  # more than one piece
    out = quelnix.denoise(x, 48000)
    for c in range(2):
        np.testing.assert_array_equal(out[:, c], frame_reference(np.ascontiguousarray(x[:, c]))[0])


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("channels", [1, 2])
def test_odd_blocks_equal_one_block_and_denoise(rate, channels):
    x = speechlike(0.6, rate, channels, seed=rate)
    with quelnix.Denoiser(rate, channels) as d:
        latency = d.latency
        assert latency > 0
        whole, whole_vad = run_blocks(d, x, [x.shape[0]])
        pieces, pieces_vad = run_blocks(d, x, ODD_SIZES)  # after flush: a fresh signal
    assert whole.shape == (x.shape[0] + latency,) + x.shape[1:]
    np.testing.assert_array_equal(pieces, whole)
    np.testing.assert_array_equal(pieces_vad, whole_vad)
    np.testing.assert_array_equal(quelnix.denoise(x, rate), whole[latency:])
    # Denoising changed the signal but kept it on the same scale.
    assert not np.array_equal(whole[latency:], x)
    assert 0.05 < np.std(whole[latency:]) / np.std(x) < 2


@pytest.mark.parametrize("rate", RATES)
def test_denoise_is_time_aligned_with_its_input(rate):
    # With no attenuation allowed the stream passes its high-passed input
    # through: denoise() must have removed exactly the latency.
    x = speechlike(1.0, rate, seed=1).astype(np.float64)
    y = quelnix.denoise(x, rate, attenuation_limit_db=0)
    core = slice(200, x.size - 200)
    lags = np.arange(-40, 41)
    match = [np.dot(x[core], np.roll(y, -lag)[core]) for lag in lags]
    assert lags[int(np.argmax(match))] == 0
    assert np.corrcoef(x[core], y[core])[0, 1] > 0.8


@pytest.mark.parametrize("rate", [16000, 44100])
def test_vad_gives_one_value_per_10ms_with_times(rate):
    x = speechlike(1.234, rate)
    times, p = quelnix.vad(x, rate)
    frames = -(-x.size * 100 // rate)
    assert p.shape == times.shape == (frames,)
    np.testing.assert_allclose(np.diff(times), 0.01)
    assert times[0] == 0.0 and p.dtype == np.float32
    assert np.all((p >= 0) & (p <= 1)) and p.max() > 0.5
    silent = quelnix.vad(np.zeros(rate // 2, dtype=np.float32), rate)[1]
    assert np.all(silent == 0)


def test_dtypes_and_shapes_agree():
    x = speechlike(0.5, 16000, seed=7)
    base = quelnix.denoise(x, 16000)
    cases = {
        "float64": (x.astype(np.float64), base.astype(np.float64)),
        "(n, 1)": (x[:, None], base[:, None]),
        "big-endian": (x.astype(">f4"), base),
        "strided": (np.repeat(x, 2)[::2], base),
    }
    for name, (arr, want) in cases.items():
        got = quelnix.denoise(arr, 16000)
        assert got.dtype == arr.dtype and got.shape == arr.shape, name
        np.testing.assert_array_equal(got, want, err_msg=name)

    pcm = np.round(x * 32768).astype(np.int16)
    got = quelnix.denoise(pcm, 16000)
    assert got.dtype == np.int16
    float_path = quelnix.denoise(pcm.astype(np.float32) / 32768, 16000)
    np.testing.assert_array_equal(got, np.clip(np.rint(float_path * 32768), -32768, 32767))

    stereo = speechlike(0.5, 16000, channels=2, seed=8)
    fortran = np.asfortranarray(stereo)
    np.testing.assert_array_equal(quelnix.denoise(fortran, 16000), quelnix.denoise(stereo, 16000))


def test_int16_output_rounds_and_clips_instead_of_wrapping():
    # Denoised samples can leave [-1, 1]; int16 results saturate.
    y = np.array([1.5, -1.5, 32767.4 / 32768, 32767.6 / 32768, -1.0, 0.5 / 32768, -2e-5],
                 dtype=np.float32)
    got = _arrays.from_library(y, np.zeros(0, dtype=np.int16))
    np.testing.assert_array_equal(got, [32767, -32768, 32767, 32767, -32768, 0, -1])


def test_process_keeps_dtype_across_flush_and_handles_empty_blocks():
    x = speechlike(0.3, 16000, seed=2)
    pcm = np.round(x * 32768).astype(np.int16)
    with quelnix.Denoiser(16000) as d:
        empty = d.process(pcm[:0])
        assert empty.shape == (0,) and empty.dtype == np.int16 and d.vad.size == 0
        head = d.process(pcm)
        tail = d.flush()
        assert tail.dtype == np.int16 and tail.shape == (d.latency,)
        np.testing.assert_array_equal(np.concatenate([head, tail])[d.latency:],
                                      quelnix.denoise(pcm, 16000))
        assert d.flush().dtype == np.float32  # nothing processed since the last flush
    with quelnix.Denoiser(16000, channels=2) as d:
        assert d.flush().shape == (d.latency, 2)


def test_input_block_is_not_modified(speech48):
    x = speech48.copy()
    with quelnix.Denoiser() as d:
        d.process(x)
    np.testing.assert_array_equal(x, speech48)


MODEL_FILE = Path(__file__).resolve().parents[2] / "models" / "quelnix.qxm"


@pytest.mark.skipif(not MODEL_FILE.exists(), reason="model file not in this tree")
def test_model_from_file_bytes_or_path_matches_built_in():
    # The committed model file is the blob compiled into the library.
    x = speechlike(0.4, 48000, seed=5)
    built_in = quelnix.denoise(x, 48000)
    np.testing.assert_array_equal(quelnix.denoise(x, 48000, model=MODEL_FILE), built_in)
    model = quelnix.Model.from_bytes(MODEL_FILE.read_bytes())
    d = quelnix.Denoiser(48000, model=model)
    model.close()  # deferred: the denoiser still uses it
    np.testing.assert_array_equal(run_blocks(d, x, [1000])[0][d.latency:], built_in)
    d.close()
    with pytest.raises(ValueError, match="closed"):
        quelnix.Denoiser(48000, model=model)


def test_builtin_int8_model_is_the_int8_frame_call(speech48):
    model = quelnix.Model.builtin_int8()
    out = quelnix.denoise(speech48, 48000, model=model)
    np.testing.assert_array_equal(out, frame_reference(speech48, lib.quelnix_model_builtin_int8())[0])
    float_out = quelnix.denoise(speech48, 48000)
    assert not np.array_equal(out, float_out)
    # The same denoising within a small margin: the difference lies far
    # below the output.
    difference = 10 * np.log10(np.sum((out - float_out) ** 2) / np.sum(float_out ** 2))
    assert difference < -20, difference
    model.close()
    model.close()  # the shared handle: closing is harmless, and twice too


def test_malformed_model_raises_library_error():
    x = speechlike(0.2, 16000)
    before = quelnix.denoise(x, 16000)
    for blob in (b"", b"\0" * 64, b"not a model" * 100):
        model = quelnix.Model.from_bytes(blob)
        with pytest.raises(quelnix.QuelnixError) as e:
            quelnix.Denoiser(16000, model=model)
        assert str(e.value)
        model.close()
    # A NaN in the first array (its data follows the 64-byte header): the
    # library's reason names it, as quelnix_create does.
    blob = bytearray(MODEL_FILE.read_bytes())
    blob[64:68] = np.float32("nan").tobytes()
    with pytest.raises(quelnix.QuelnixError, match='"conv1_weights_float" holds a non-finite value'):
        quelnix.Denoiser(16000, 2, model=quelnix.Model.from_bytes(blob))
    np.testing.assert_array_equal(quelnix.denoise(x, 16000), before)  # nothing poisoned


def test_options_reach_the_library_and_live_controls_match_them():
    x = speechlike(1.0, 16000, seed=11)

    def kept(y):  # share of the input's level left after the start-up
        return np.std(y[4000:]) / np.std(x[4000:])

    default = quelnix.denoise(x, 16000)
    unlimited = kept(default)
    no_cut = quelnix.denoise(x, 16000, attenuation_limit_db=0)
    six = quelnix.denoise(x, 16000, attenuation_limit_db=6)
    assert unlimited < kept(six) < kept(no_cut) and kept(no_cut) > 0.97
    closed = quelnix.denoise(x, 16000, gate_threshold=1.0)
    assert not closed.any()
    held = quelnix.denoise(x, 16000, gate_threshold=0.99, gate_hold_ms=0)
    assert 0 < kept(held) < unlimited

    for option, setter in [
        ({"attenuation_limit_db": 6}, lambda d: d.set_attenuation_limit(6)),
        ({"gate_threshold": 0.99, "gate_hold_ms": 0}, lambda d: d.set_gate(0.99, 0)),
    ]:
        with quelnix.Denoiser(16000) as d:
            setter(d)
            live = run_blocks(d, x, [x.size])[0][d.latency:]
        np.testing.assert_array_equal(live, quelnix.denoise(x, 16000, **option), err_msg=str(option))
