"""Where the library's diagnostic entries go.

By default they go to the logger "kelmcrypt" of the logging module, which
has a NullHandler as a library's logger should: nothing is shown until the
program configures logging (logging.basicConfig(), or a handler of its own
on that logger). When the environment variable KELMCRYPT_LOG_FILE is set,
the operator has asked for that file: the library appends the entries to it
instead. A program may also take them as DiagnosticEntry objects, or drop
them:

    kelmcrypt.set_diagnostic_handler(my_handler)
    kelmcrypt.silence_diagnostics()
    kelmcrypt.restore_default_diagnostics()   # the logger, or the file

Each log record's message is "<component>: <message>"; the whole entry is
the record's attribute kelmcrypt_entry.

The library holds one C function of this module for the whole process, which
hands each entry to the handler set last: a handler can be replaced at any
time without anything being freed under a call in flight. Before the
interpreter exits, the library's own destination (standard error, or the
file) is restored, so that entries the library writes at exit never call
into a finished interpreter.
"""

from __future__ import annotations

import atexit
import enum
import logging
import os
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Union

from . import _native


class DiagnosticLevel(enum.IntEnum):
    """The values of KelmDiagnosticLevel (kelmcrypt.h)."""

    INFO = 0
    ERROR = 1
    CRITICAL = 2

    @property
    def logging_level(self) -> int:
        """The level of the logging module that matches."""
        return {DiagnosticLevel.INFO: logging.INFO, DiagnosticLevel.ERROR: logging.ERROR,
                DiagnosticLevel.CRITICAL: logging.CRITICAL}[self]


@dataclass(frozen=True)
class DiagnosticEntry:
    """One diagnostic entry. The message names no password, key, salt,
    value or plain text."""

    # A DiagnosticLevel, or an int for a level a later library adds.
    level: Union[DiagnosticLevel, int]
    # The part of the library that wrote it ("KelmCryptor",
    # "SecureKeyGenerator", ...).
    component: str
    function: str
    line: int
    message: str

    def __str__(self) -> str:
        level = self.level.name if isinstance(self.level, DiagnosticLevel) else f"level {self.level}"
        return f"{level} {self.component} {self.function}:{self.line} {self.message}"


DiagnosticHandler = Callable[[DiagnosticEntry], object]

_handler: Optional[DiagnosticHandler] = None
_exit_hook_lock = threading.Lock()
_exit_hook_registered = False


def _text(value: Optional[bytes]) -> str:
    return "" if value is None else value.decode("utf-8", "replace")


def _deliver(_context: Optional[int], level: int, component: Optional[bytes], function: Optional[bytes],
             line: int, message: Optional[bytes]) -> None:
    # Called by the library, on the thread that writes the entry. An
    # exception of the handler is reported by ctypes as unraisable
    # (sys.unraisablehook) and the entry is lost, nothing else.
    handler = _handler
    if handler is None:
        return
    try:
        known: Union[DiagnosticLevel, int] = DiagnosticLevel(level)
    except ValueError:
        known = level
    handler(DiagnosticEntry(known, _text(component), _text(function), int(line), _text(message)))


# Referenced from here for the life of the process: the library may call it
# at any time until it is replaced.
_SINK = _native.DiagnosticSink(_deliver)


def _restore_at_exit() -> None:
    global _exit_hook_registered
    with _exit_hook_lock:
        if _exit_hook_registered:
            return
        _exit_hook_registered = True
    atexit.register(_restore_library_default)


LOGGER = logging.getLogger("kelmcrypt")
LOGGER.addHandler(logging.NullHandler())


def _to_logger(entry: DiagnosticEntry) -> None:
    level = entry.level.logging_level if isinstance(entry.level, DiagnosticLevel) else logging.ERROR
    LOGGER.log(level, "%s: %s", entry.component, entry.message, extra={"kelmcrypt_entry": entry})


def _install(handler: Optional[DiagnosticHandler], library) -> None:
    global _handler
    _restore_at_exit()
    _handler = handler
    # Installing the same C function again retires the previous installation:
    # the library waits for calls in flight on other threads, which read the
    # handler before it was replaced.
    library.KelmDiagnostics_setSink(_SINK, None)


def _install_default(library) -> None:
    """The package's default: the file KELMCRYPT_LOG_FILE names, when it is
    set (the library's own), or else the logger."""
    if os.environ.get("KELMCRYPT_LOG_FILE"):
        library.KelmDiagnostics_restoreDefault()
    else:
        _install(_to_logger, library)


# From the moment the library is loaded.
_native.when_loaded(_install_default)


def set_diagnostic_handler(handler: DiagnosticHandler) -> None:
    """Hands every later entry of the library, from every thread, to
    handler(entry) instead of the default destination. handler is called on
    the thread that writes the entry, possibly on several threads at once;
    it may call the library, whose entries from those calls it is not given.
    When this returns, the handler it replaced is no longer running on
    another thread and is never called again."""
    if not callable(handler):
        raise TypeError(f"a diagnostic handler must be callable, not {type(handler).__name__}")
    _install(handler, _native.library())


def silence_diagnostics() -> None:
    """Drops every later entry of the library."""
    _native.library().KelmDiagnostics_silence()


def restore_default_diagnostics() -> None:
    """Sends later entries to the default destination again: the file that
    KELMCRYPT_LOG_FILE names as read now when it is set, or else the logger
    "kelmcrypt"."""
    _install_default(_native.library())


def _restore_library_default() -> None:
    _native.library().KelmDiagnostics_restoreDefault()
