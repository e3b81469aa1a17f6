"""Where the library's diagnostic entries go.

By default the library writes them to standard error, or appends them to
the file the environment variable KELMCRYPT_LOG_FILE names. A program may
take them instead, as DiagnosticEntry objects, or drop them:

    kelmcrypt.set_diagnostic_handler(lambda entry: log.log(entry.level.logging_level, "%s", entry))
    kelmcrypt.silence_diagnostics()
    kelmcrypt.restore_default_diagnostics()

The library holds one C function of this module for the whole process, which
hands each entry to the handler set last: a handler can be replaced at any
time without anything being freed under a call in flight. Before the
interpreter exits, the default destination is restored, so that entries the
library writes at exit never call into a finished interpreter.
"""

from __future__ import annotations

import atexit
import enum
import logging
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
    atexit.register(restore_default_diagnostics)


def set_diagnostic_handler(handler: DiagnosticHandler) -> None:
    """Hands every later entry of the library, from every thread, to
    handler(entry) instead of the default destination. handler is called on
    the thread that writes the entry, possibly on several threads at once;
    it may call the library, whose entries from those calls it is not given.
    When this returns, the handler it replaced is no longer running on
    another thread and is never called again."""
    global _handler
    if not callable(handler):
        raise TypeError(f"a diagnostic handler must be callable, not {type(handler).__name__}")
    _restore_at_exit()
    _handler = handler
    # Installing the same C function again retires the previous installation:
    # the library waits for calls in flight on other threads, which read the
    # handler before it was replaced.
    _native.library().KelmDiagnostics_setSink(_SINK, None)


def silence_diagnostics() -> None:
    """Drops every later entry of the library."""
    _native.library().KelmDiagnostics_silence()


def restore_default_diagnostics() -> None:
    """Sends later entries to the default destination again: standard error,
    or the file that KELMCRYPT_LOG_FILE names as read now."""
    _native.library().KelmDiagnostics_restoreDefault()
