"""Quelnix: real-time speech denoising with voice activity, for numpy arrays.

>>> import quelnix
>>> clean = quelnix.denoise(noisy, 16000)            # whole array, no delay
>>> times, probabilities = quelnix.vad(noisy, 16000)  # one value per 10 ms
>>> quelnix.denoise_file("noisy.wav", "clean.wav")

:class:`Denoiser` streams blocks of any length. The shared library
``libtalvoren-quelnix.so`` is found through ``QUELNIX_LIBRARY`` (a path to
it), the normal library path, or the prefix this package was installed into.
"""

from ._version import __version__
from ._library import QuelnixError, library_version
from ._model import Model
from ._denoiser import Denoiser, denoise, vad
from ._file import denoise_file

__all__ = ["Denoiser", "Model", "QuelnixError", "__version__", "denoise", "denoise_file",
           "library_version", "vad"]
