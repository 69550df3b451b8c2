"""Model handles: a model blob used instead of the built-in weights."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional, Union

from ._library import QuelnixError, lib

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Model:
    """A model blob for :class:`Denoiser`.

    ``Model(path)`` reads a model file; ``Model.from_bytes(data)`` takes the
    blob from memory (it is copied); ``Model.builtin_int8()`` is the built-in
    model's int8 form. Denoisers keep the model they were made with alive;
    :meth:`close` is deferred until they are all closed.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The model file.

    Raises
    ------
    TypeError
        `path` is not a path.
    ValueError
        `path` holds a NUL character.
    QuelnixError
        The file cannot be read. A blob that does not parse is refused later,
        when a denoiser is created with it, with the library's reason.
    """

    def __init__(self, path: PathLike) -> None:
        encoded = os.fsencode(path)  # TypeError for anything that is not a path
        if b"\0" in encoded:
            raise ValueError("a model path must not contain NUL characters")
        self._buffer: Optional[ctypes.Array] = None
        self._handle: Optional[int] = lib.quelnix_model_from_filename(encoded)
        if not self._handle:
            raise QuelnixError(f"cannot read model file {os.fsdecode(encoded)!r}")
        self._start_use()

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview]) -> "Model":
        """A model from a blob in memory.

        Parameters
        ----------
        data : bytes, bytearray or memoryview
            The blob; it is copied.

        Returns
        -------
        Model

        Raises
        ------
        TypeError
            `data` is not bytes-like.
        ValueError
            `data` is larger than 2 GiB.
        QuelnixError
            The library refused the blob.
        """
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"model data must be bytes-like, not {type(data).__name__}")
        blob = bytes(data)
        if len(blob) > 0x7FFFFFFF:
            raise ValueError("model data is larger than 2 GiB")
        self = cls.__new__(cls)
        # The library borrows the bytes: this copy lives as long as the handle.
        self._buffer = ctypes.create_string_buffer(blob, len(blob) or 1)
        self._handle = lib.quelnix_model_from_buffer(ctypes.addressof(self._buffer), len(blob))
        if not self._handle:
            raise QuelnixError("cannot wrap the model data")
        self._start_use()
        return self

    @classmethod
    def builtin_int8(cls) -> "Model":
        """The built-in weights in their int8 form.

        About twice as fast per frame as the float form, at nearly the same
        quality; the handle is shared, and closing it does nothing.

        Returns
        -------
        Model
        """
        self = cls.__new__(cls)
        self._buffer = None
        self._handle = lib.quelnix_model_builtin_int8()  # shared; freeing it does nothing
        self._start_use()
        return self

    def _start_use(self) -> None:
        """No denoiser uses the new handle yet."""
        self._users = 0
        self._closing = False
        self._lock = threading.Lock()

    def _acquire(self) -> int:
        with self._lock:
            if self._closing or not self._handle:
                raise ValueError("the model is closed")
            self._users += 1
            return self._handle

    def _release(self) -> None:
        with self._lock:
            self._users -= 1
            free = self._closing and self._users == 0
        if free:
            self._free()

    def _free(self) -> None:
        if self._handle:
            lib.quelnix_model_free(self._handle)
            self._handle = None
            self._buffer = None

    def close(self) -> None:
        """Release the handle once no denoiser uses it any more."""
        with self._lock:
            self._closing = True
            free = self._users == 0
        if free:
            self._free()

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) and lib is not None:
            self._free()
