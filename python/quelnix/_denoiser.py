"""Streaming denoiser on the library's stream calls, and the whole-array calls."""

from __future__ import annotations

import ctypes
import math
import numbers
import threading
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _arrays
from ._library import QuelnixStreamOptions, fail, last_error, lib
from ._model import Model, PathLike

ModelArg = Union[None, Model, PathLike]

# Input is handed to the library in pieces of this many 10 ms frames, so the
# library's ring of voice probabilities is read before it can fill up.
_CHUNK_FRAMES = 256
_VAD_READ = 64
MAX_HOLD_MS = 60000.0


def _real(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value}")
    return value


def _check_limit(db: Optional[float]) -> float:
    """None: no limit. A number goes to the library, whose one check says
    what it refuses (see _apply_limit)."""
    if db is None:
        return -1.0
    if isinstance(db, bool) or not isinstance(db, numbers.Real):
        raise TypeError(f"attenuation_limit_db must be a number, not {type(db).__name__}")
    return float(db)


def _apply_limit(stream: int, db: float) -> None:
    """Sets the limit; ValueError with the library's message when refused."""
    if lib.quelnix_stream_set_attenuation_limit(stream, db) != 0:
        raise ValueError(last_error())


def _check_gate(threshold: Optional[float], hold_ms: Optional[float],
                default_hold: float) -> Tuple[float, float]:
    level = 0.0 if threshold is None else _real("gate_threshold", threshold)
    if not 0.0 <= level <= 1.0:
        raise ValueError(f"gate_threshold must be in [0, 1] or None, got {level}")
    hold = default_hold if hold_ms is None else _real("gate_hold_ms", hold_ms)
    if not 0.0 <= hold <= MAX_HOLD_MS:
        raise ValueError(f"gate_hold_ms must be 0..{MAX_HOLD_MS:g} or None, got {hold}")
    return level, hold


class Denoiser:
    """A streaming denoiser for one signal of 1 or 2 channels at any rate 8..192 kHz.

    :meth:`process` takes blocks of any length and returns blocks of the same
    length, shape and dtype, ``latency`` samples late; :meth:`flush` returns
    the last ``latency`` samples and starts a new signal. Joining every
    result of :meth:`process` and :meth:`flush` and dropping the first
    ``latency`` samples gives exactly :func:`denoise` of the whole input.

    Parameters
    ----------
    sample_rate : int, optional
        Samples per second per channel, 8000 to 192000 (default 48000).
    channels : int, optional
        1 or 2 (default 1); stereo channels are denoised each on their own.
    model : None, Model or path, optional
        ``None`` for the built-in weights, a :class:`Model`, or the path of a
        model file.
    attenuation_limit_db : float or None, optional
        0 to 1000: noise is pushed down by at most this many decibels (0
        passes the filtered input through), by the rule of ``quelnix.h``.
        ``None`` or negative: no limit.
    gate_threshold : float or None, optional
        0 to 1: the output is silenced (with a limit, lowered by it) while the
        voice probability stays below this. ``None`` or 0: no gate.
    gate_hold_ms : float or None, optional
        0 to 60000: how long the gate stays open after voice ends. ``None``:
        the library's 300 ms.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A rate, channel count or option out of range.
    QuelnixError
        The library refused the model or the stream; the message says why.

    Notes
    -----
    Blocks are float32 or float64 on the [-1, 1] scale, or int16, of shape
    (n,) for mono or (n, channels). One denoiser serves one thread at a time
    (calls from several threads are serialised); separate denoisers run in
    parallel, as the library is called without the global interpreter lock.

    Examples
    --------
    >>> with quelnix.Denoiser(16000, attenuation_limit_db=20) as d:
    ...     out = [d.process(block) for block in blocks] + [d.flush()]
    """

    def __init__(self, sample_rate: int = 48000, channels: int = 1, model: ModelArg = None,
                 attenuation_limit_db: Optional[float] = None,
                 gate_threshold: Optional[float] = None,
                 gate_hold_ms: Optional[float] = None) -> None:
        self._stream: Optional[int] = None
        self._model: Optional[Model] = None
        self._owns_model = False
        self._rate = _arrays.check_rate(sample_rate)
        self._channels = _arrays.check_channels(channels)
        defaults = QuelnixStreamOptions()
        lib.quelnix_stream_options_init(ctypes.byref(defaults))
        self._limit = _check_limit(attenuation_limit_db)
        self._gate = _check_gate(gate_threshold, gate_hold_ms, defaults.gate_hold_ms)
        if isinstance(model, Model):
            self._model = model
        elif model is not None:
            self._model = Model(model)
            self._owns_model = True
        self._model_handle = self._model._acquire() if self._model else None
        self._lock = threading.Lock()
        self._chunk = _CHUNK_FRAMES * -(-self._rate // 100)
        self._vad_buffer = np.zeros(_VAD_READ, dtype=np.float32)
        self._vad_address = self._vad_buffer.ctypes.data
        self._vad = np.zeros(0, dtype=np.float32)
        self._like = self._fresh_like()
        try:
            self._open()
        except BaseException:
            self._drop_model()
            raise
        self._latency: int = lib.quelnix_stream_latency(self._stream)

    def _open(self) -> None:
        options = QuelnixStreamOptions()
        lib.quelnix_stream_options_init(ctypes.byref(options))
        options.model = self._model_handle
        options.gate_threshold, options.gate_hold_ms = self._gate
        stream = lib.quelnix_stream_create(self._rate, self._channels, ctypes.byref(options))
        if not stream:
            raise fail("cannot create the denoising stream")
        try:
            _apply_limit(stream, self._limit)  # before the first frame, as if created with it
        except ValueError:
            lib.quelnix_stream_destroy(stream)
            raise
        self._stream = stream

    def _fresh_like(self) -> np.ndarray:
        """The empty block whose dtype and shape flush() follows before any process()."""
        shape = (0,) if self._channels == 1 else (0, self._channels)
        return np.zeros(shape, dtype=np.float32)

    def _drop_model(self) -> None:
        if self._model is not None:
            if self._model_handle:
                self._model._release()
            if self._owns_model:
                self._model.close()
            self._model = None
            self._model_handle = None

    @property
    def sample_rate(self) -> int:
        """Samples per second per channel."""
        return self._rate

    @property
    def channels(self) -> int:
        """Channel count, 1 or 2."""
        return self._channels

    @property
    def latency(self) -> int:
        """How many samples (per channel) the output lags the input."""
        return self._latency

    @property
    def vad(self) -> np.ndarray:
        """Voice probabilities (float32, oldest first) of the 10 ms frames that the
        last :meth:`process` or :meth:`flush` completed; the larger of the two
        channels' for stereo."""
        return self._vad

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return self._stream is None

    def _check_open(self) -> int:
        if self._stream is None:
            raise ValueError("the denoiser is closed")
        return self._stream

    def _run(self, block: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Pushes an interleaved float32 block; returns the output and the new
        voice probabilities."""
        stream = self._check_open()
        out = np.empty_like(block)
        frames = block.size // self._channels
        src, dst = block.ctypes.data, out.ctypes.data
        if frames <= self._chunk:  # the common case: one call
            if lib.quelnix_stream_process(stream, src, dst, frames) != 0:
                raise fail("denoising failed")
            return out, self._read_vad(stream)
        width = self._channels * block.itemsize
        probabilities = []
        for start in range(0, frames, self._chunk):
            count = min(self._chunk, frames - start)
            if lib.quelnix_stream_process(stream, src + start * width,
                                          dst + start * width, count) != 0:
                raise fail("denoising failed")
            probabilities.append(self._read_vad(stream))
        return out, np.concatenate(probabilities)

    def _read_vad(self, stream: int) -> np.ndarray:
        buffer, address = self._vad_buffer, self._vad_address
        count = lib.quelnix_stream_read_vad(stream, address, _VAD_READ)
        if count < _VAD_READ:
            return buffer[:count].copy()
        parts = [buffer.copy()]
        while count == _VAD_READ:
            count = lib.quelnix_stream_read_vad(stream, address, _VAD_READ)
            parts.append(buffer[:count].copy())
        return np.concatenate(parts)

    def process(self, x: np.ndarray) -> np.ndarray:
        """Denoise the next block of the signal.

        Parameters
        ----------
        x : numpy.ndarray
            The next samples, any number of them: float32, float64 or int16,
            shape (n,) for mono or (n, channels).

        Returns
        -------
        numpy.ndarray
            A new array of the same shape and dtype, delayed by ``latency``
            samples. :attr:`vad` then holds the voice probabilities of the
            frames this block completed.

        Raises
        ------
        TypeError
            `x` is not a numpy array of a supported dtype.
        ValueError
            `x` has the wrong shape, or the denoiser is closed.
        QuelnixError
            The library failed; the message says why.
        """
        _arrays.check_audio(x, self._channels)
        block = _arrays.to_library(x)
        with self._lock:
            out, self._vad = self._run(block)
            self._like = np.zeros((0,) + x.shape[1:], dtype=x.dtype)
        return _arrays.from_library(out, x)

    def flush(self) -> np.ndarray:
        """Return the last ``latency`` samples of the signal and start a new one.

        The next :meth:`process` begins a fresh signal with the same settings,
        including those changed by :meth:`set_gate` and
        :meth:`set_attenuation_limit`.

        Returns
        -------
        numpy.ndarray
            ``latency`` rows in the dtype and layout of the last block given
            to :meth:`process`; without one, float32 of shape (latency,) for
            mono or (latency, channels) for stereo.

        Raises
        ------
        ValueError
            The denoiser is closed.
        QuelnixError
            The library failed; the message says why.
        """
        zeros = np.zeros(self._latency * self._channels, dtype=np.float32)
        with self._lock:
            out, self._vad = self._run(zeros)
            old = self._stream
            self._stream = None
            lib.quelnix_stream_destroy(old)
            self._open()
            like, self._like = self._like, self._fresh_like()
        return _arrays.from_library(out, like)

    def set_attenuation_limit(self, db: Optional[float]) -> None:
        """Change the attenuation limit from the next 10 ms frame on.

        Parameters
        ----------
        db : float or None
            0 to 1000 dB, as for :class:`Denoiser`; ``None`` or negative: no
            limit.

        Raises
        ------
        TypeError
            `db` is not a number.
        ValueError
            `db` is out of range (the library's message), or the denoiser
            is closed.
        """
        value = _check_limit(db)
        with self._lock:
            _apply_limit(self._check_open(), value)
            self._limit = value

    def set_gate(self, threshold: Optional[float], hold_ms: Optional[float] = None) -> None:
        """Change the voice gate from the next 10 ms frame on.

        Parameters
        ----------
        threshold : float or None
            0 to 1, as for :class:`Denoiser`; ``None`` or 0: no gate.
        hold_ms : float or None, optional
            0 to 60000 ms; ``None`` keeps the current hold.

        Raises
        ------
        TypeError, ValueError
            A value that is not a number or out of range, or the denoiser is
            closed.
        QuelnixError
            The library refused the values.
        """
        level, hold = _check_gate(threshold, hold_ms, self._gate[1])
        with self._lock:
            if lib.quelnix_stream_set_gate(self._check_open(), level, hold) != 0:
                raise fail("cannot set the gate")
            self._gate = (level, hold)

    def close(self) -> None:
        """Release the stream; further calls raise ValueError. Closing twice is fine."""
        with self._lock:
            if self._stream is not None:
                lib.quelnix_stream_destroy(self._stream)
                self._stream = None
            self._drop_model()

    def __enter__(self) -> "Denoiser":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_stream", None) is not None and lib is not None:
            lib.quelnix_stream_destroy(self._stream)
            self._stream = None
            self._drop_model()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"latency={self._latency}"
        return f"<quelnix.Denoiser {self._rate} Hz, {self._channels} ch, {state}>"


def _channels_of(x: np.ndarray) -> int:
    """The channel count a whole-signal array implies: (n,) mono, (n, c) c channels."""
    if not isinstance(x, np.ndarray):
        raise TypeError(f"audio must be a numpy array, not {type(x).__name__}")
    if x.ndim == 1:
        return 1
    if x.ndim == 2 and x.shape[1] in (1, 2):
        return x.shape[1]
    raise ValueError(f"audio must have shape (n,), (n, 1) or (n, 2), got {x.shape}")


def _whole(x: np.ndarray, denoiser: Denoiser) -> Tuple[np.ndarray, np.ndarray]:
    """The aligned output of the whole array and every voice probability."""
    _arrays.check_audio(x, denoiser.channels)
    head = denoiser.process(x)
    head_vad = denoiser.vad
    tail = denoiser.flush()
    joined = np.concatenate([head, tail])[denoiser.latency:].astype(x.dtype, copy=False)
    return joined, np.concatenate([head_vad, denoiser.vad])


def _denoise_whole(x: np.ndarray, sample_rate: int, model: ModelArg, attenuation_limit_db: Optional[float],
                   gate_threshold: Optional[float],
                   gate_hold_ms: Optional[float]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The aligned output, and the start time and voice probability of every
    10 ms frame that holds input."""
    channels = _channels_of(x)
    with Denoiser(sample_rate, channels, model, attenuation_limit_db, gate_threshold, gate_hold_ms) as d:
        out, probabilities = _whole(x, d)
    frames = -(-x.shape[0] * 100 // d.sample_rate)
    probabilities = probabilities[:frames]
    return out, np.arange(probabilities.size) / 100, probabilities


def denoise(x: np.ndarray, sample_rate: int, model: ModelArg = None,
            attenuation_limit_db: Optional[float] = None,
            gate_threshold: Optional[float] = None,
            gate_hold_ms: Optional[float] = None) -> np.ndarray:
    """Denoise a whole signal at once.

    Parameters
    ----------
    x : numpy.ndarray
        The signal: float32 or float64 on the [-1, 1] scale, or int16; shape
        (n,) for mono, (n, 1) or (n, 2).
    sample_rate : int
        Samples per second per channel, 8000 to 192000.
    model, attenuation_limit_db, gate_threshold, gate_hold_ms
        As for :class:`Denoiser`.

    Returns
    -------
    numpy.ndarray
        The denoised signal: the same length, shape and dtype, with no delay
        (the stream's latency is removed).

    Raises
    ------
    TypeError
        `x` is not a numpy array of a supported dtype, or an option has the
        wrong type.
    ValueError
        A shape, rate or option out of range.
    QuelnixError
        The library refused the model or the stream; the message says why.

    Examples
    --------
    >>> clean = quelnix.denoise(noisy, 16000, attenuation_limit_db=20)
    """
    return _denoise_whole(x, sample_rate, model, attenuation_limit_db, gate_threshold, gate_hold_ms)[0]


def vad(x: np.ndarray, sample_rate: int,
        model: ModelArg = None) -> Tuple[np.ndarray, np.ndarray]:
    """Voice probabilities of a whole signal, one per 10 ms frame.

    Parameters
    ----------
    x : numpy.ndarray
        The signal, as for :func:`denoise`; for stereo each frame's value is
        the larger of the two channels'.
    sample_rate : int
        Samples per second per channel, 8000 to 192000.
    model : None, Model or path, optional
        As for :class:`Denoiser`.

    Returns
    -------
    times : numpy.ndarray
        The start of each frame in seconds (float64, k / 100), for every
        frame that holds input.
    probabilities : numpy.ndarray
        Each frame's voice probability in [0, 1] (float32).

    Raises
    ------
    TypeError, ValueError, QuelnixError
        As for :func:`denoise`.
    """
    return _denoise_whole(x, sample_rate, model, None, None, None)[1:]
