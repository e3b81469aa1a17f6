"""The exceptions of the kelmcrypt package.

Every failure arrives as an instance of KelmCryptError carrying the C
interface's error code (``code``, an ErrorCode) and the library's
description, which names the vault, key, key family or file concerned and
never a value, password, salt or plain text. A class groups the codes a
caller handles alike; each also derives from the built-in exception a Python
reader expects (a missing key is a LookupError, a refused argument or text a
ValueError).

Failures of an encryption or decryption (Cryptor, ModuleCryptor) are
CipherError, raised as the subclass that is also the class of their code:
a text that does not open under the password given is a
CipherCredentialsError, caught by ``except CipherError`` and by
``except CredentialsError`` alike.

    KelmCryptError
    ├── NotFoundError (LookupError)             NOT_FOUND
    ├── InvalidArgumentError (ValueError)       INVALID_ARGUMENT, INVALID_NAME
    ├── CredentialsError                        WRONG_CREDENTIALS, BINDING_UNREADABLE, BINDING_CHANGED
    ├── CorruptDataError                        CORRUPT_DATA
    ├── StorageError                            STORAGE, FILE_SYSTEM
    ├── KeyUnavailableError                     SERVER_INFO_UNAVAILABLE, MASTER_KEY_UNAVAILABLE
    ├── LibraryNotFoundError (ImportError)      (no code: the library did not load)
    └── CipherError                             any code of a failed encryption or decryption
        ├── EmptyPasswordError (InvalidArgumentError)   EMPTY_PASSWORD
        ├── MalformedTextError (ValueError)             MALFORMED_TEXT
        ├── UnsupportedTextError                        UNSUPPORTED_VERSION, UNSUPPORTED_ALGORITHM,
        │                                               ALGORITHM_MISMATCH, UNSUPPORTED_COST
        └── Cipher<X>Error (X)                          the codes of X above, for each X

INTERNAL and OUT_OF_MEMORY have no class of their own (KelmCryptError, or
CipherError from a cryptor); a code that a later library adds arrives the
same way, as a plain int.
"""

from __future__ import annotations

import enum
from typing import Optional, Union


class ErrorCode(enum.IntEnum):
    """The values of KelmErrorCode (kelmcrypt/error_code.h), the library's
    one list of failure codes (docs/api.md, "Error codes")."""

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
    """A failure of the library. ``code`` is the C error code (an ErrorCode,
    or an int for a code this package does not know), None only where no
    library call gave one; ``description`` is the library's text."""

    def __init__(self, description: str, code: Optional[Union[ErrorCode, int]] = None) -> None:
        super().__init__(description)
        self.description = description
        self.code = code

    def __str__(self) -> str:
        if self.code is None:
            return self.description
        name = self.code.name if isinstance(self.code, ErrorCode) else f"code {self.code}"
        return f"{self.description} [{name}]"

    def __reduce__(self):  # type: ignore[override]
        # Pickled (multiprocessing, concurrent.futures) with its code.
        return type(self), (self.description, self.code)


class NotFoundError(KelmCryptError, LookupError):
    """The key, vault, container or record is not there (NOT_FOUND)."""


class InvalidArgumentError(KelmCryptError, ValueError):
    """An argument or a vault name the library refuses (INVALID_ARGUMENT,
    INVALID_NAME)."""


class CredentialsError(KelmCryptError):
    """The credentials do not open the vault or the text (WRONG_CREDENTIALS),
    or the machine binding cannot be read (BINDING_UNREADABLE) or has changed
    since the master vault was sealed (BINDING_CHANGED: see
    ``kelmcrypt rebind``)."""


class CorruptDataError(KelmCryptError):
    """Stored data that does not authenticate or decode (CORRUPT_DATA)."""


class StorageError(KelmCryptError):
    """The database or the file system failed (STORAGE, FILE_SYSTEM)."""


class KeyUnavailableError(KelmCryptError):
    """The installation cannot give a key: its server information file is
    missing, unreadable or has no usable install time
    (SERVER_INFO_UNAVAILABLE), or the master-key table the settings name is
    malformed (MASTER_KEY_UNAVAILABLE)."""


class LibraryNotFoundError(KelmCryptError, ImportError):
    """libKelmCrypt.so.1 could not be loaded, or is of another major
    version."""


class CipherError(KelmCryptError):
    """An encryption or decryption that failed, for the reason its code and
    description give. Raised as one of its subclasses where the code has a
    class."""


class EmptyPasswordError(CipherError, InvalidArgumentError):
    """Nothing is sealed or opened under an empty password (EMPTY_PASSWORD)."""


class MalformedTextError(CipherError, ValueError):
    """A cipher text that is empty, not base64, truncated or not of this
    library's format (MALFORMED_TEXT)."""


class UnsupportedTextError(CipherError):
    """A cipher text this library cannot open as asked: a format version or
    algorithm it does not read (UNSUPPORTED_VERSION, UNSUPPORTED_ALGORITHM),
    a key-derivation cost outside its bounds (UNSUPPORTED_COST), or sealed
    under the other algorithm than the one given (ALGORITHM_MISMATCH)."""


# The reasons a key family's key could not be had, and the cipher's refusal
# of a text, as failures of the encryption or decryption that needed them.

class CipherNotFoundError(CipherError, NotFoundError):
    """A key's vault, entry or record is not there (NOT_FOUND)."""


class CipherInvalidArgumentError(CipherError, InvalidArgumentError):
    """An argument the cryptor refuses (INVALID_ARGUMENT, INVALID_NAME)."""


class CipherCredentialsError(CipherError, CredentialsError):
    """The password and salt do not open the text, or it was altered
    (WRONG_CREDENTIALS); or the vault that holds the key would not open
    (WRONG_CREDENTIALS, BINDING_UNREADABLE, BINDING_CHANGED)."""


class CipherCorruptDataError(CipherError, CorruptDataError):
    """The vault that holds the key does not authenticate or decode
    (CORRUPT_DATA)."""


class CipherStorageError(CipherError, StorageError):
    """The vault that holds the key could not be read (STORAGE,
    FILE_SYSTEM)."""


class CipherKeyUnavailableError(CipherError, KeyUnavailableError):
    """The key family's key cannot be had from the installation
    (SERVER_INFO_UNAVAILABLE, MASTER_KEY_UNAVAILABLE)."""


_CODES_OF_CLASS = {
    NotFoundError: (ErrorCode.NOT_FOUND,),
    InvalidArgumentError: (ErrorCode.INVALID_ARGUMENT, ErrorCode.INVALID_NAME),
    CredentialsError: (ErrorCode.WRONG_CREDENTIALS, ErrorCode.BINDING_UNREADABLE, ErrorCode.BINDING_CHANGED),
    CorruptDataError: (ErrorCode.CORRUPT_DATA,),
    StorageError: (ErrorCode.STORAGE, ErrorCode.FILE_SYSTEM),
    KeyUnavailableError: (ErrorCode.SERVER_INFO_UNAVAILABLE, ErrorCode.MASTER_KEY_UNAVAILABLE),
    # Codes only an encryption or decryption gives.
    EmptyPasswordError: (ErrorCode.EMPTY_PASSWORD,),
    MalformedTextError: (ErrorCode.MALFORMED_TEXT,),
    UnsupportedTextError: (ErrorCode.UNSUPPORTED_VERSION, ErrorCode.UNSUPPORTED_ALGORITHM,
                           ErrorCode.ALGORITHM_MISMATCH, ErrorCode.UNSUPPORTED_COST),
}

_CIPHER_CLASS_OF = {
    NotFoundError: CipherNotFoundError,
    InvalidArgumentError: CipherInvalidArgumentError,
    CredentialsError: CipherCredentialsError,
    CorruptDataError: CipherCorruptDataError,
    StorageError: CipherStorageError,
    KeyUnavailableError: CipherKeyUnavailableError,
}

_CLASS_OF_CODE = {code: cls for cls, codes in _CODES_OF_CLASS.items() for code in codes}


def error_for_code(code: int, description: str, *, cipher: bool = False) -> KelmCryptError:
    """The exception for a C error code. With cipher, for a failed
    encryption or decryption: always a CipherError. A code this package does
    not know (from a later library) is kept as an int, on a plain
    KelmCryptError (or CipherError)."""
    try:
        known: Union[ErrorCode, int] = ErrorCode(code)
    except ValueError:
        known = int(code)
    cls = _CLASS_OF_CODE.get(known, KelmCryptError)  # type: ignore[call-overload]
    if cipher:
        cls = CipherError if cls is KelmCryptError else _CIPHER_CLASS_OF.get(cls, cls)
    return cls(description, known)
