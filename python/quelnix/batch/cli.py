"""quelnix-batch: the command line of the batch tool."""

from __future__ import annotations

import argparse
import signal
import sys
from typing import List, Optional

from .work import CHANNEL_MODES, FILE_TYPES, SAMPLE_FORMATS

PROGRAM = "quelnix-batch"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

DESCRIPTION = """\
Denoises every sound file of a folder tree or a manifest into a mirrored
tree under OUTPUT_DIR (each output in its input's container, sample format,
rate and channels unless --type or --format say otherwise), finds the speech
segments of each, and keeps a journal so that running it again does only
what is not done yet or has changed since."""

EPILOG = """\
INPUT is a folder (the sound files under it, or those --include selects) or a
manifest: a CSV file with a header holding a 'path' column, or JSON lines
with a "path" key, paths relative to the manifest's folder.

OUTPUT_DIR receives, beside the outputs: journal.jsonl (every file handled,
with its input's size and time and its outputs' SHA-256), segments.csv (one
line per speech segment: path,segment,start,end,probability) and
report.csv (one line per file: its status, duration, speech and, for a
failure, why). Every output is written to a temporary file and renamed into
place when complete.

Ctrl-C stops the run once the files in work are finished; what finished is
kept. Exit status: 0 when every file succeeded, 1 when some failed, 2 on bad
usage, 128 + the signal's number when interrupted."""


def _within(low: float, high: float, what: str):
    """An argument type: a number from ``low`` to ``high``."""
    def parse(text: str) -> float:
        value = float(text)
        if not low <= value <= high:  # NaN too
            raise argparse.ArgumentTypeError(f"need {what} from {low:g} to {high:g}, got {text}")
        return value
    return parse


_share, _seconds = _within(0, 1, "a share"), _within(0, 3600, "seconds")


def _count(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"need at least 1, got {text}")
    return value


def parser() -> argparse.ArgumentParser:
    from .._version import __version__
    p = argparse.ArgumentParser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", metavar="INPUT", help="a folder, or a manifest (.csv, .jsonl)")
    p.add_argument("output_dir", metavar="OUTPUT_DIR", help="the folder of the outputs")
    p.add_argument("-V", "--version", action="version", version=f"{PROGRAM} {__version__}")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")

    g = p.add_argument_group("inputs")
    g.add_argument("-i", "--include", action="append", metavar="PATTERN",
                   help="folder input: take the files matching this pattern (repeatable; one "
                        "with a '/' is matched against the path under INPUT, one without "
                        "against the name; default: the sound-file suffixes)")
    g.add_argument("--root", metavar="DIR",
                   help="manifest: mirror its paths relative to DIR (default: its folder)")
    g.add_argument("--path-column", default="path", metavar="NAME",
                   help="manifest: the column or key holding the paths (path)")

    g = p.add_argument_group("denoising (as quelnix-denoise)")
    g.add_argument("-m", "--model", metavar="FILE", help="a model blob instead of the built-in model")
    g.add_argument("-8", "--int8", action="store_true", help="the built-in model's int8 form")
    g.add_argument("-a", "--attenuation-limit", type=float, metavar="DB",
                   help="suppress noise by at most DB decibels (0 to 1000)")
    g.add_argument("-c", "--channels", choices=CHANNEL_MODES, default="separate",
                   help="stereo: each channel on its own, or the mono mix on both (separate)")
    g.add_argument("-t", "--type", choices=FILE_TYPES + ("same",), metavar="TYPE",
                   help="container of the outputs, and their suffix: "
                        f"{', '.join(FILE_TYPES)} or same (the input's, the default)")
    g.add_argument("--format", choices=SAMPLE_FORMATS + ("same",),
                   help="sample format of the outputs (same: the input's)")

    g = p.add_argument_group("speech segments")
    g.add_argument("--threshold", type=_share, default=0.5, metavar="P",
                   help="voice probability that counts as speech (0.5)")
    g.add_argument("--min-speech", type=_seconds, default=0.25, metavar="S",
                   help="drop speech shorter than S seconds (0.25)")
    g.add_argument("--min-pause", type=_seconds, default=0.3, metavar="S",
                   help="join speech across pauses shorter than S seconds (0.3)")
    g.add_argument("--padding", type=_seconds, default=0.1, metavar="S",
                   help="widen each segment by S seconds on each side (0.1)")
    g.add_argument("--drop-silent", type=_share, metavar="SHARE",
                   help="write no output for files whose speech is less than SHARE "
                        "of their length")
    g.add_argument("--segments", metavar="FILE",
                   help="the segments file, .csv or .jsonl (OUTPUT_DIR/segments.csv)")
    g.add_argument("--report", metavar="FILE",
                   help="the per-file report, .csv or .jsonl (OUTPUT_DIR/report.csv)")
    g.add_argument("--journal", metavar="FILE", help="the journal (OUTPUT_DIR/journal.jsonl)")

    g = p.add_argument_group("where the work runs")
    g.add_argument("-j", "--workers", type=_count, metavar="N",
                   help="worker processes on this machine (default: one per core)")
    g.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="run on the Dask cluster of this scheduler instead; inputs and "
                        "OUTPUT_DIR must be at the same paths on its workers")
    return p


class _Stop(KeyboardInterrupt):
    """A stop signal, turned into the interrupt the run handles."""


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    from .. import QuelnixError
    from . import run
    from .inputs import InputError

    stopped = []

    def stop(number: int, frame: object) -> None:
        stopped.append(number)
        raise _Stop()

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)
    try:
        report = run(args.input, args.output_dir, include=args.include, root=args.root,
                     path_column=args.path_column, workers=args.workers, scheduler=args.scheduler,
                     model=args.model, int8=args.int8, attenuation_limit_db=args.attenuation_limit,
                     channels=args.channels,
                     file_type=None if args.type in (None, "same") else args.type,
                     sample_format=None if args.format in (None, "same") else args.format,
                     threshold=args.threshold, min_speech=args.min_speech, min_pause=args.min_pause,
                     padding=args.padding, drop_silent=args.drop_silent,
                     segments_path=args.segments, report_path=args.report, journal_path=args.journal,
                     progress=False if args.quiet else None)
    except KeyboardInterrupt:  # before the work began, or a second Ctrl-C
        return 128 + (stopped[0] if stopped else signal.SIGINT)
    except (InputError, ValueError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except (OSError, QuelnixError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return EXIT_FAILED
    if not args.quiet:
        for f in report.failed:
            print(f"{PROGRAM}: {f.relative}: {f.reason}", file=sys.stderr)
        print(f"{PROGRAM}: {report.summary()}", file=sys.stderr)
    if report.interrupted:
        return 128 + (stopped[0] if stopped else signal.SIGINT)
    return EXIT_OK if report.ok else EXIT_FAILED
