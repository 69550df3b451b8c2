"""Cleaning whole speech corpora: denoising and speech segments for every file.

>>> from quelnix import batch
>>> report = batch.run("corpus/", "clean/", int8=True)        # all cores
>>> report = batch.run("list.csv", "clean/", scheduler="tcp://scheduler.example:8786")
>>> report.ok, report.summary()

Inputs are a folder tree (sound files by suffix, or the ``include``
patterns), a manifest (CSV with a header, or JSON lines, naming each file in
its ``path_column``), or a list of files. Every output goes to the same path
under ``output_dir`` in its input's container, sample format, rate and
channels (``file_type`` and ``sample_format`` change that), written through
the library's one writer (a temporary file renamed into place), exactly as
``quelnix-denoise`` writes it; ``drop_silent`` (a share of the length) leaves
out the files with less speech.

Beside the outputs (or where the ``*_path`` options say) the run keeps
``journal.jsonl``, with which a later run skips every file done before with
the same settings and unchanged since, and writes ``segments.csv`` (every
speech segment: threshold, minimum speech and pause, padding in seconds)
and ``report.csv`` (one line per file; a failure with its reason). Names
ending in ``.jsonl`` give JSON lines.

The work runs on ``workers`` processes of this machine (default: one per
core), each keeping its model loaded, longest files first; or, given
``scheduler`` (an address or a ``distributed.Client``), on the workers of a
Dask cluster, who write the outputs themselves: the inputs and the output
folder must be at the same paths there. Either way the outputs are the same
bytes.
"""

from .run import STATUSES, Report, run
from .segments import Segment
from .work import Outcome

__all__ = ["Outcome", "Report", "STATUSES", "Segment", "run"]
