"""``python3 -m quelnix``: denoise a WAV file, or print its voice activity.

    python3 -m quelnix denoise [options] IN.wav OUT.wav
    python3 -m quelnix vad [options] IN.wav

The options are those of ``quelnix-denoise``: ``--model``/``-m``,
``--int8``/``-8``, ``--attenuation-limit``/``-a`` and ``--vad``/``-v``
(denoise), ``--quiet``/``-q``. Both go through the library's file call, as
the tool does: any format libsndfile reads, mono or stereo, 8 to 768 kHz;
the output is what ``quelnix-denoise`` writes from the same options, byte
for byte. Exit status: 0 success, 1 failure (the message says why), 2 bad
usage.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import List, Optional

from ._denoiser import Denoiser
from ._file import _denoise_file
from ._library import QuelnixError
from ._model import Model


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


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    limit = getattr(args, "attenuation_limit", None)
    if limit is not None:
        try:  # the library's one check of the limit, before anything is read
            Denoiser(48000, attenuation_limit_db=limit).close()
        except ValueError as e:
            parser.error(str(e))
    started = time.monotonic()
    try:
        model = Model.builtin_int8() if args.int8 else (Model(args.model) if args.model else None)
        # Both commands are the library's file call, as quelnix-denoise makes
        # it: vad writes its audio to the null device and only the VAD file.
        if args.command == "vad":
            info = _denoise_file(args.input, os.devnull, model, vad_path=args.output or "-")
        else:
            info = _denoise_file(args.input, args.output, model, limit, vad_path=args.vad)
    except (QuelnixError, OSError) as e:
        print(f"python3 -m quelnix: {e}", file=sys.stderr)
        return 1
    if not args.quiet:
        seconds, took = info.frames / max(info.sample_rate, 1), time.monotonic() - started
        print(f"{seconds:.2f} s of audio in {took:.2f} s (real-time factor {took / max(seconds, 1e-9):.3f})",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
