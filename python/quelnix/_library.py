"""Finding and loading ``libtalvoren-quelnix.so`` and declaring its C calls.

The library is looked up in this order:

1. the path in the ``QUELNIX_LIBRARY`` environment variable (a build tree,
   for example); when it is set, nothing else is tried;
2. the dynamic loader's normal search (``LD_LIBRARY_PATH``, the ldconfig
   cache, the system directories);
3. the library directory of the prefix this package was installed into by
   ``cmake --install`` (recorded at installation in ``_installed.py``).
"""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import List, Optional

SONAME = "libtalvoren-quelnix.so.0"
ENV_VAR = "QUELNIX_LIBRARY"


class QuelnixError(RuntimeError):
    """A call into the library failed; the message is the library's own."""


QuelnixError.__module__ = "quelnix"


class QuelnixStreamOptions(ctypes.Structure):
    """Mirror of ``QuelnixStreamOptions`` in ``quelnix.h``."""

    _fields_ = [
        ("model", ctypes.c_void_p),
        ("attenuation_limit_db", ctypes.c_float),
        ("gate_threshold", ctypes.c_float),
        ("gate_hold_ms", ctypes.c_float),
    ]


class QuelnixFileOptions(ctypes.Structure):
    """Mirror of ``QuelnixFileOptions`` in ``quelnix.h``."""

    _fields_ = [
        ("stream", QuelnixStreamOptions),
        ("mix_channels", ctypes.c_int),
        ("type", ctypes.c_char_p),
        ("sample_format", ctypes.c_char_p),
        ("vad_path", ctypes.c_char_p),
        ("on_vad", ctypes.c_void_p),
        ("on_progress", ctypes.c_void_p),
        ("user", ctypes.c_void_p),
    ]


class QuelnixFileInfo(ctypes.Structure):
    """Mirror of ``QuelnixFileInfo`` in ``quelnix.h``."""

    _fields_ = [("frames", ctypes.c_uint64), ("sample_rate", ctypes.c_int), ("channels", ctypes.c_int)]


# Sample buffers are passed as addresses (numpy arrays' ``ctypes.data``).
_float_p = ctypes.c_void_p

# name: (result type, argument types)
_PROTOTYPES = {
    "quelnix_version": (ctypes.c_char_p, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
    "quelnix_get_frame_size": (ctypes.c_int, []),
    "quelnix_create": (ctypes.c_void_p, [ctypes.c_void_p]),
    "quelnix_destroy": (None, [ctypes.c_void_p]),
    "quelnix_process_frame": (ctypes.c_float, [ctypes.c_void_p, _float_p, _float_p]),
    "quelnix_model_from_buffer": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
    "quelnix_model_from_filename": (ctypes.c_void_p, [ctypes.c_char_p]),
    "quelnix_model_builtin_int8": (ctypes.c_void_p, []),
    "quelnix_model_free": (None, [ctypes.c_void_p]),
    "quelnix_process_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    "quelnix_file_options_init": (None, [ctypes.POINTER(QuelnixFileOptions)]),
    "quelnix_denoise_file": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(QuelnixFileOptions),
         ctypes.POINTER(QuelnixFileInfo)]),
    "quelnix_get_error": (ctypes.c_char_p, []),
    "quelnix_stream_options_init": (None, [ctypes.POINTER(QuelnixStreamOptions)]),
    "quelnix_stream_create": (
        ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.POINTER(QuelnixStreamOptions)]),
    "quelnix_stream_process": (
        ctypes.c_int, [ctypes.c_void_p, _float_p, _float_p, ctypes.c_int]),
    "quelnix_stream_latency": (ctypes.c_int, [ctypes.c_void_p]),
    "quelnix_stream_vad": (ctypes.c_float, [ctypes.c_void_p]),
    "quelnix_stream_read_vad": (ctypes.c_int, [ctypes.c_void_p, _float_p, ctypes.c_int]),
    "quelnix_stream_set_attenuation_limit": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_float]),
    "quelnix_stream_set_gate": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_float, ctypes.c_float]),
    "quelnix_stream_destroy": (None, [ctypes.c_void_p]),
}


def _installed_library() -> Optional[str]:
    """The library next to an installation made by ``cmake --install``."""
    try:
        from . import _installed  # type: ignore[attr-defined]  # written by cmake --install
    except ImportError:
        return None
    path = (Path(__file__).resolve().parent / _installed.LIBRARY_DIR / SONAME)
    return str(path) if path.exists() else None


def _candidates() -> List[str]:
    override = os.environ.get(ENV_VAR)
    if override:
        return [override]
    names = [SONAME]
    installed = _installed_library()
    if installed:
        names.append(installed)
    return names


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError as e:
            raise ImportError(
                f"{lib._name} has no {name}: it is not a compatible Quelnix library") from e
        fn.restype = restype
        fn.argtypes = argtypes


def load() -> ctypes.CDLL:
    """Loads the library and declares its calls; ImportError says what was tried."""
    failures = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            failures.append(f"{name}: {e}")
            continue
        _declare(lib)
        return lib
    where = f" (from {ENV_VAR})" if os.environ.get(ENV_VAR) else ""
    raise ImportError(f"cannot load the Quelnix library{where}; tried " + "; ".join(failures))


lib = load()


def library_version() -> str:
    """The version of the library this module loaded.

    Returns
    -------
    str
        ``"MAJOR.MINOR.PATCH"``.
    """
    return lib.quelnix_version(None, None, None).decode("ascii")


def last_error() -> str:
    """The calling thread's last message from the library."""
    message = lib.quelnix_get_error()
    return message.decode("utf-8", "replace") if message else ""


def fail(fallback: str) -> QuelnixError:
    """A QuelnixError with the library's message, or ``fallback`` when it set none."""
    return QuelnixError(last_error() or fallback)
