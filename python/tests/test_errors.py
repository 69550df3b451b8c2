"""Wrong arguments raise TypeError/ValueError with a clear text and leave the
denoiser as it was; library failures raise QuelnixError with its message."""

import numpy as np
import pytest

import quelnix
from conftest import speechlike

GOOD = np.zeros(480, dtype=np.float32)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"sample_rate": 7999}, ValueError, "8000..192000"),
    ({"sample_rate": 192001}, ValueError, "8000..192000"),
    ({"sample_rate": 0}, ValueError, "8000..192000"),
    ({"sample_rate": 48000.0}, TypeError, "integer"),
    ({"sample_rate": "48000"}, TypeError, "integer"),
    ({"sample_rate": True}, TypeError, "bool"),
    ({"channels": 0}, ValueError, "1 or 2"),
    ({"channels": 3}, ValueError, "1 or 2"),
    ({"channels": 1.0}, TypeError, "1 or 2"),
    ({"attenuation_limit_db": 1000.5}, ValueError, "Attenuation limit out of range: 1000.5 dB"),
    ({"attenuation_limit_db": float("nan")}, ValueError, "Attenuation limit out of range: nan dB"),
    ({"attenuation_limit_db": "6"}, TypeError, "number"),
    ({"gate_threshold": 1.5}, ValueError, r"\[0, 1\]"),
    ({"gate_threshold": -0.1}, ValueError, r"\[0, 1\]"),
    ({"gate_hold_ms": -1}, ValueError, "0..60000"),
    ({"gate_hold_ms": 60001}, ValueError, "0..60000"),
    ({"gate_hold_ms": float("inf")}, ValueError, "finite"),
    ({"model": 12}, TypeError, ""),
    ({"model": "a\0b"}, ValueError, "NUL"),
    ({"model": "/nonexistent/model.qxm"}, quelnix.QuelnixError, "nonexistent"),
])
def test_bad_construction(kwargs, error, text):
    with pytest.raises(error, match=text):
        quelnix.Denoiser(**kwargs)


@pytest.mark.parametrize("channels, block, error, text", [
    (1, [0.0] * 480, TypeError, "numpy array"),
    (1, np.zeros(480, dtype=np.int32), TypeError, "int32"),
    (1, np.zeros(480, dtype=np.float16), TypeError, "float16"),
    (1, np.zeros(480, dtype=np.complex64), TypeError, "complex64"),
    (1, np.zeros(480, dtype=bool), TypeError, "bool"),
    (1, np.float32(0.0), TypeError, "numpy array"),
    (1, np.zeros((), dtype=np.float32), ValueError, "shape"),
    (1, np.zeros((480, 2), dtype=np.float32), ValueError, "2 channels; expected 1"),
    (1, np.zeros((2, 480, 1), dtype=np.float32), ValueError, "shape"),
    (2, np.zeros(480, dtype=np.float32), ValueError, "1-D array is mono"),
    (2, np.zeros((480, 3), dtype=np.float32), ValueError, "3 channels; expected 2"),
])
def test_bad_block_raises_and_changes_nothing(channels, block, error, text):
    x = speechlike(0.2, 48000, channels, seed=1)
    with quelnix.Denoiser(48000, channels) as clean, quelnix.Denoiser(48000, channels) as d:
        want = clean.process(x)
        with pytest.raises(error, match=text):
            d.process(block)
        np.testing.assert_array_equal(d.process(x), want)


@pytest.mark.parametrize("call, args", [
    (quelnix.denoise, (np.zeros((10, 3), dtype=np.float32), 48000)),
    (quelnix.denoise, (np.zeros((2, 2, 2), dtype=np.float32), 48000)),
    (quelnix.vad, ([0.0, 1.0], 48000)),
    (quelnix.denoise, (GOOD, 4000)),
    (quelnix.vad, (GOOD, None)),
])
def test_bad_whole_signal_calls(call, args):
    with pytest.raises((TypeError, ValueError)):
        call(*args)


def test_closed_denoiser_refuses_calls_and_closes_twice():
    d = quelnix.Denoiser(48000)
    d.close()
    d.close()
    assert d.closed
    for call in (lambda: d.process(GOOD), d.flush, lambda: d.set_gate(0.5),
                 lambda: d.set_attenuation_limit(6)):
        with pytest.raises(ValueError, match="closed"):
            call()
    with quelnix.Denoiser(48000) as d:
        assert not d.closed
    assert d.closed


def test_live_controls_check_their_values():
    with quelnix.Denoiser(48000) as d:
        with pytest.raises(ValueError):
            d.set_gate(2.0)
        with pytest.raises(ValueError, match="0 to 1000"):
            d.set_attenuation_limit(1001)
        d.set_attenuation_limit(-3)  # no limit, as None
        d.set_gate(0.5, 100)
        d.set_attenuation_limit(None)
        d.set_attenuation_limit(12)
