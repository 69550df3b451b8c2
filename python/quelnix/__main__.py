"""``python3 -m quelnix``: denoise a WAV file, or print its voice activity.

    python3 -m quelnix denoise [options] IN.wav OUT.wav
    python3 -m quelnix vad [options] IN.wav

The options are those of ``quelnix-denoise``: ``--model``/``-m``,
``--int8``/``-8``, ``--attenuation-limit``/``-a`` and ``--vad``/``-v``
(denoise), ``--quiet``/``-q``. Files are PCM WAV (8, 16, 24 or 32 bits, mono
or stereo, 8 to 192 kHz); the output keeps the input's rate, channels,
sample width and exact length. Exit status: 0 success, 1 failure (the
message says why), 2 bad usage.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
import wave
from typing import List, Optional, Tuple

import numpy as np

from ._denoiser import _check_limit, _denoise_whole
from ._library import QuelnixError
from ._model import Model


def _read_wav(path: str) -> Tuple[np.ndarray, int, int]:
    """The samples (float32 on [-1, 1], shape (n,) or (n, 2)), rate and sample width."""
    with wave.open(path, "rb") as f:
        channels, width, rate = f.getnchannels(), f.getsampwidth(), f.getframerate()
        raw = f.readframes(f.getnframes())
    if channels not in (1, 2):
        raise QuelnixError(f"{path}: {channels} channels; mono or stereo only")
    if width == 1:
        x = (np.frombuffer(raw, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        x = ((b[:, 0] << 8 | b[:, 1] << 16 | b[:, 2] << 24) >> 8).astype(np.float32) / 8388608.0
    else:
        x = np.frombuffer(raw, {2: "<i2", 4: "<i4"}[width]).astype(np.float32) / float(1 << (8 * width - 1))
    return (x.reshape(-1, 2) if channels == 2 else x), rate, width


def _pcm(y: np.ndarray, width: int) -> bytes:
    """Samples on [-1, 1] as little-endian PCM of `width` bytes, as the library
    writes them: clamped, times 2^(bits-1) - 1 in single precision, rounded
    half away from zero."""
    scaled = np.clip(y.astype(np.float32).reshape(-1), -1.0, 1.0) * np.float32((1 << (8 * width - 1)) - 1)
    q = (np.sign(scaled) * np.floor(np.abs(scaled.astype(np.float64)) + 0.5)).astype(np.int64)
    if width == 1:
        return (q + 128).astype(np.uint8).tobytes()
    if width == 3:
        return q.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    return q.astype({2: "<i2", 4: "<i4"}[width]).tobytes()


def _write_replacing(path: str, write) -> None:
    """Writes through a temporary file beside `path`, put in place only when
    complete; an existing file keeps its mode and is left as it was on failure."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        try:
            os.chmod(temporary, os.stat(path).st_mode & 0o7777)
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _write_wav(path: str, y: np.ndarray, rate: int, width: int) -> None:
    def write(f) -> None:
        with wave.open(f, "wb") as w:
            w.setnchannels(1 if y.ndim == 1 else y.shape[1])
            w.setsampwidth(width)
            w.setframerate(rate)
            w.writeframes(_pcm(y, width))
    _write_replacing(path, write)


def _csv(times: np.ndarray, probabilities: np.ndarray) -> str:
    return "".join(f"{t:.2f},{p:.6f}\n" for t, p in zip(times, probabilities))


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m quelnix",
                                     description="Remove background noise from speech, or tell where voice is.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    model_options = argparse.ArgumentParser(add_help=False)
    which = model_options.add_mutually_exclusive_group()
    which.add_argument("-m", "--model", metavar="FILE", help="a model blob instead of the built-in model")
    which.add_argument("-8", "--int8", action="store_true", help="the built-in model's int8 form (about twice as fast)")
    model_options.add_argument("-q", "--quiet", action="store_true", help="no summary line")

    d = commands.add_parser("denoise", parents=[model_options], help="denoise IN.wav into OUT.wav")
    d.add_argument("input", metavar="IN.wav")
    d.add_argument("output", metavar="OUT.wav")
    d.add_argument("-a", "--attenuation-limit", metavar="DB", type=float,
                   help="push noise down by at most DB decibels (0 passes the input through)")
    d.add_argument("-v", "--vad", metavar="FILE.csv",
                   help="also write 'seconds,probability' per 10 ms frame ('-': standard output)")

    v = commands.add_parser("vad", parents=[model_options],
                            help="print 'seconds,probability' per 10 ms frame of IN.wav")
    v.add_argument("input", metavar="IN.wav")
    v.add_argument("-o", "--output", metavar="FILE.csv", help="write to FILE.csv instead of standard output")
    return parser


def _emit_csv(target: Optional[str], text: str) -> None:
    if target is None or target == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        _write_replacing(target, lambda f: f.write(text.encode("ascii")))


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    limit = getattr(args, "attenuation_limit", None)
    try:
        _check_limit(limit)
    except ValueError as e:
        parser.error(str(e))
    started = time.monotonic()
    try:
        model = Model.builtin_int8() if args.int8 else (Model(args.model) if args.model else None)
        try:
            x, rate, width = _read_wav(args.input)
        except (OSError, EOFError, wave.Error) as e:
            raise QuelnixError(f"cannot read {args.input} as PCM WAV: {e}") from None
        y, times, probabilities = _denoise_whole(x, rate, model, limit, None, None)
        if args.command == "vad":
            _emit_csv(args.output, _csv(times, probabilities))
        else:
            _write_wav(args.output, y, rate, width)
            if args.vad is not None:
                _emit_csv(args.vad, _csv(times, probabilities))
    except (QuelnixError, OSError, ValueError) as e:
        print(f"python3 -m quelnix: {e}", file=sys.stderr)
        return 1
    if not args.quiet:
        seconds, took = x.shape[0] / rate, time.monotonic() - started
        print(f"{seconds:.2f} s of audio in {took:.2f} s (real-time factor {took / max(seconds, 1e-9):.3f})",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
