"""The exceptions of the kelmcrypt package.

Every failure the C interface reports with a reason arrives as an instance
of KelmCryptError carrying the interface's error code (``code``, an
ErrorCode) and its description, which names the vault and key concerned and
never a value or a password. A few classes group the codes a caller handles
differently; each also derives from the built-in exception a Python reader
expects (a missing key is a LookupError, a refused argument a ValueError).

Failures the C interface reports without a reason (a text that does not
decrypt, a key family whose key cannot be had) raise CipherError, whose
code is None: the reason is in the library's diagnostic log.
"""

from __future__ import annotations

import enum
from typing import Optional


class ErrorCode(enum.IntEnum):
    """The values of KelmErrorCode (kelmcrypt.h)."""

    INTERNAL = 1
    INVALID_ARGUMENT = 2
    NOT_FOUND = 3
    WRONG_CREDENTIALS = 4
    INVALID_NAME = 5
    CORRUPT_DATA = 6
    STORAGE = 7
    OUT_OF_MEMORY = 8
    FILE_SYSTEM = 9
    BINDING_UNREADABLE = 10
    BINDING_CHANGED = 11
    EMPTY_PASSWORD = 12
    MALFORMED_TEXT = 13
    UNSUPPORTED_VERSION = 14
    UNSUPPORTED_ALGORITHM = 15
    ALGORITHM_MISMATCH = 16
    UNSUPPORTED_COST = 17
    SERVER_INFO_UNAVAILABLE = 18
    MASTER_KEY_UNAVAILABLE = 19


class KelmCryptError(Exception):
    """A failure of the library. ``code`` is the C error code, or None when
    the interface gave no reason; ``description`` is the library's text."""

    def __init__(self, description: str, code: Optional[ErrorCode] = None) -> None:
        super().__init__(description)
        self.description = description
        self.code = code

    def __str__(self) -> str:
        if self.code is None:
            return self.description
        name = self.code.name if isinstance(self.code, ErrorCode) else f"code {self.code}"
        return f"{self.description} [{name}]"


class NotFoundError(KelmCryptError, LookupError):
    """The key, vault, container or record is not there (NOT_FOUND)."""


class InvalidArgumentError(KelmCryptError, ValueError):
    """An argument or a vault name the library refuses (INVALID_ARGUMENT,
    INVALID_NAME)."""


class CredentialsError(KelmCryptError):
    """The credentials do not open the vault (WRONG_CREDENTIALS), or the
    machine binding cannot be read (BINDING_UNREADABLE) or has changed since
    the master vault was sealed (BINDING_CHANGED: see ``kelmcrypt rebind``)."""


class CorruptDataError(KelmCryptError):
    """Stored data that does not authenticate or decode (CORRUPT_DATA)."""


class StorageError(KelmCryptError):
    """The database or the file system failed (STORAGE, FILE_SYSTEM)."""


class CipherError(KelmCryptError):
    """An encryption or decryption that failed; the C interface gives no
    reason (``code`` is None), the library's diagnostic log has it."""


class LibraryNotFoundError(KelmCryptError, ImportError):
    """libKelmCrypt.so.1 could not be loaded, or is of another major
    version."""


_CLASS_OF_CODE = {
    ErrorCode.NOT_FOUND: NotFoundError,
    ErrorCode.INVALID_ARGUMENT: InvalidArgumentError,
    ErrorCode.INVALID_NAME: InvalidArgumentError,
    ErrorCode.WRONG_CREDENTIALS: CredentialsError,
    ErrorCode.BINDING_UNREADABLE: CredentialsError,
    ErrorCode.BINDING_CHANGED: CredentialsError,
    ErrorCode.CORRUPT_DATA: CorruptDataError,
    ErrorCode.STORAGE: StorageError,
    ErrorCode.FILE_SYSTEM: StorageError,
}


def error_for_code(code: int, description: str) -> KelmCryptError:
    """The exception for a C error code; a code this package does not know
    (from a later library) becomes a plain KelmCryptError keeping it."""
    try:
        known = ErrorCode(code)
    except ValueError:
        error = KelmCryptError(description)
        error.code = code  # type: ignore[assignment]
        return error
    return _CLASS_OF_CODE.get(known, KelmCryptError)(description, known)
