"""Loading libKelmCrypt and crossing its C interface (kelmcrypt.h).

Everything that touches ctypes lives here: the prototypes, the strings
handed in (NUL-terminated copies, wiped after the call), the strings handed
back (copied out, then wiped and freed by KelmString_free), the errors
handed back (turned into the package's exceptions and freed) and the
diagnostic sink.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Iterator, Optional, Sequence, Union

from .errors import ErrorCode, KelmCryptError, LibraryNotFoundError, error_for_code

# The shared object of the major version this package is written for.
SONAME = "libKelmCrypt.so.1"
MAJOR_VERSION = 1
# Set to a path to load that library file instead of searching.
LIBRARY_VARIABLE = "KELMCRYPT_LIBRARY"

Text = Union[str, bytes, bytearray, memoryview]

_HANDLE = ctypes.c_void_p
_STRING = ctypes.c_void_p  # a NUL-terminated copy made by CStrings
_OWNED = ctypes.c_void_p  # a string the caller frees with KelmString_free
_ERROR_OUT = ctypes.POINTER(ctypes.c_void_p)
_BOOL = ctypes.c_bool
_INT64 = ctypes.c_int64
# KelmDiagnosticSink: context, level, component, function, line, message.
DiagnosticSink = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.c_uint64, ctypes.c_char_p)

_PROTOTYPES = {
    "kelmcrypt_version_string": (ctypes.c_char_p, []),
    "KelmString_free": (None, [ctypes.c_void_p]),
    "KelmString_length": (ctypes.c_size_t, [ctypes.c_void_p]),
    "KelmStringArray_count": (ctypes.c_size_t, [_HANDLE]),
    "KelmStringArray_at": (ctypes.c_void_p, [_HANDLE, ctypes.c_size_t]),
    "KelmStringArray_lengthAt": (ctypes.c_size_t, [_HANDLE, ctypes.c_size_t]),
    "KelmStringArray_free": (None, [_HANDLE]),
    "KelmError_code": (ctypes.c_int, [ctypes.c_void_p]),
    "KelmError_description": (ctypes.c_char_p, [ctypes.c_void_p]),
    "KelmError_free": (None, [ctypes.c_void_p]),
    "KelmError_copyLast": (ctypes.c_void_p, []),
    "SecureKeyGenerator_init": (_HANDLE, []),
    "SecureKeyGenerator_release": (None, [_HANDLE]),
    "SecureKeyGenerator_fetchMasterKey": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_fetchServerSalt": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_generateServerSaltFromHash": (_OWNED, [_HANDLE, _INT64]),
    "SecureKeyGenerator_generateSaltFromHash": (_OWNED, [_HANDLE, _INT64]),
    "SecureKeyGenerator_generateNewSalt": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_generateNewKey": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_fetchAgentSalt": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_fetchAgentKey": (_OWNED, [_HANDLE]),
    "SecureKeyGenerator_describeMachineBinding": (_OWNED, []),
    "KelmCryptor_shared": (_HANDLE, []),
    "KelmCryptor_init": (_HANDLE, []),
    "KelmCryptor_release": (None, [_HANDLE]),
    "KelmCryptor_encrypt_usingPassword_salt_withAlgorithm": (_OWNED, [_HANDLE, _STRING, _STRING, _STRING, _INT64]),
    "KelmCryptor_decrypt_usingPassword_salt_withAlgorithm": (_OWNED, [_HANDLE, _STRING, _STRING, _STRING, _INT64]),
    "KelmCryptor_decryptAuthToken_withDynamickey": (_OWNED, [_HANDLE, _STRING, _STRING]),
    "KelmModuleCryptor_initWithModule": (_HANDLE, [_INT64]),
    "KelmModuleCryptor_release": (None, [_HANDLE]),
    "KelmModuleCryptor_encrypt": (_OWNED, [_HANDLE, _STRING]),
    "KelmModuleCryptor_decrypt": (_OWNED, [_HANDLE, _STRING]),
    "KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error":
        (_OWNED, [_HANDLE, _STRING, _STRING, _STRING, _INT64, _ERROR_OUT]),
    "KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error":
        (_OWNED, [_HANDLE, _STRING, _STRING, _STRING, _INT64, _ERROR_OUT]),
    "KelmCryptor_decryptAuthToken_withDynamickey_error": (_OWNED, [_HANDLE, _STRING, _STRING, _ERROR_OUT]),
    "KelmModuleCryptor_encrypt_error": (_OWNED, [_HANDLE, _STRING, _ERROR_OUT]),
    "KelmModuleCryptor_decrypt_error": (_OWNED, [_HANDLE, _STRING, _ERROR_OUT]),
    "KelmVaultManager_initWithVaultWithModule_andSubmodule_error": (_HANDLE, [_STRING, _STRING, _ERROR_OUT]),
    "KelmVaultManager_initWithMaster": (_HANDLE, []),
    "KelmVaultManager_initWithMaster_error": (_HANDLE, [_ERROR_OUT]),
    "KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error": (_HANDLE, [_STRING, _STRING, _ERROR_OUT]),
    "KelmVaultManager_initExistingWithMaster_error": (_HANDLE, [_ERROR_OUT]),
    "KelmVaultManager_release": (None, [_HANDLE]),
    "KelmVaultManager_store_forKey_error": (_BOOL, [_HANDLE, _STRING, _STRING, _ERROR_OUT]),
    "KelmVaultManager_retrieveValueForKey_error": (_OWNED, [_HANDLE, _STRING, _ERROR_OUT]),
    "KelmVaultManager_delete_error": (_BOOL, [_HANDLE, _STRING, _ERROR_OUT]),
    "KelmVaultManager_wipeAllAndReturnError": (_BOOL, [_HANDLE, _ERROR_OUT]),
    "KelmVaultManager_listKeys_error": (_HANDLE, [_HANDLE, _ERROR_OUT]),
    "KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error": (_BOOL, [_STRING, _STRING, _ERROR_OUT]),
    "KelmVaultManager_rebindMasterVault_error": (_BOOL, [ctypes.c_void_p, _ERROR_OUT]),
    "KelmVaultManager_rotateVaultKeysToMaster_error": (_BOOL, [ctypes.c_void_p, _ERROR_OUT]),
    "KelmVaultManager_recoverInterruptedRotation_error": (_BOOL, [ctypes.POINTER(ctypes.c_bool), _ERROR_OUT]),
    "KelmVaultManager_isRotationPending_error": (_BOOL, [ctypes.POINTER(ctypes.c_bool), _ERROR_OUT]),
    "KelmVaultManager_isRotationRunning_error": (_BOOL, [ctypes.POINTER(ctypes.c_bool), _ERROR_OUT]),
    "KelmVaultManager_rotationBackupPath": (_OWNED, []),
    "KelmAccessLog_read_error": (_HANDLE, [ctypes.c_void_p, _ERROR_OUT]),
    "KelmCryptor_recordedAlgorithm": (_INT64, [_STRING]),
    "KelmAgent_basePath": (_OWNED, []),
    "KelmAgent_setBasePath": (None, [_STRING]),
    "KelmAgent_agentPath": (_OWNED, []),
    "KelmAgent_logsPath": (_OWNED, []),
    "KelmAgent_userLogsPath": (_OWNED, []),
    "KelmAgent_dataPath": (_OWNED, []),
    "KelmAgent_vaultPath": (_OWNED, []),
    "KelmDiagnostics_setSink": (None, [DiagnosticSink, ctypes.c_void_p]),
    "KelmDiagnostics_silence": (None, []),
    "KelmDiagnostics_restoreDefault": (None, []),
}

_FAMILY_FUNCTIONS = [
    "KelmCryptor_encryptWithMasterKey", "KelmCryptor_decryptWithMasterKey",
    "KelmCryptor_encryptWithMasterKeyAndSalt", "KelmCryptor_decryptWithMasterKeyAndSalt",
    "KelmCryptor_encryptWithSetupKey", "KelmCryptor_decryptWithSetupKey",
    "KelmCryptor_encryptWithAgentKey", "KelmCryptor_decryptWithAgentKey",
    "KelmCryptor_encryptWithAgentKeyAndSalt", "KelmCryptor_decryptWithAgentKeyAndSalt",
    "KelmCryptor_encryptWithApprovalKeyAndSalt", "KelmCryptor_decryptWithApprovalKeyAndSalt",
    "KelmCryptor_decryptWithDynamicKey", "KelmCryptor_decryptWithDynamicKeyAndSalt",
]
for _name in _FAMILY_FUNCTIONS:
    _PROTOTYPES[_name] = (_OWNED, [_HANDLE, _STRING])
    _PROTOTYPES[_name + "_error"] = (_OWNED, [_HANDLE, _STRING, _ERROR_OUT])


class MasterCredentialsSource(ctypes.Structure):
    """KelmMasterCredentialsSource: three file paths, NULL for this
    process's own table or binding."""

    _fields_ = [
        ("masterKeyTableFile", ctypes.c_char_p),
        ("uuidFile", ctypes.c_char_p),
        ("bindingSecretFile", ctypes.c_char_p),
    ]


class AccessLogPosition(ctypes.Structure):
    """KelmAccessLogPosition: where a reading of the access log ended."""

    _fields_ = [
        ("offset", ctypes.c_uint64),
        ("lastLineLength", ctypes.c_uint64),
        ("lastLineDigest", ctypes.c_uint64),
    ]


_library: Optional[ctypes.CDLL] = None
_lock = threading.Lock()


def _candidates() -> Iterator[str]:
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        yield explicit
        return
    # The dynamic loader's own search (LD_LIBRARY_PATH, the cache, the
    # multiarch directories), then whatever ctypes finds under the
    # unversioned name.
    yield SONAME
    found = ctypes.util.find_library("KelmCrypt")
    if found and found != SONAME:
        yield found


# Called with the library once it is loaded, before any other use of it.
_loaded_hooks: list = []


def when_loaded(hook) -> None:
    """Calls hook(library) once the library is loaded (at once when it is)."""
    with _lock:
        if _library is None:
            _loaded_hooks.append(hook)
            return
    hook(_library)


def library() -> ctypes.CDLL:
    """The loaded library with every prototype set; loaded at first use.
    Raises LibraryNotFoundError when it cannot be loaded or is of another
    major version."""
    global _library
    if _library is not None:
        return _library
    with _lock:
        if _library is not None:
            return _library
        failures = []
        for candidate in _candidates():
            try:
                loaded = ctypes.CDLL(candidate)
            except OSError as error:
                failures.append(f"{candidate}: {error}")
                continue
            for name, (restype, argtypes) in _PROTOTYPES.items():
                function = getattr(loaded, name)
                function.restype = restype
                function.argtypes = argtypes
            version = loaded.kelmcrypt_version_string().decode()
            if version.split(".")[0] != str(MAJOR_VERSION):
                failures.append(f"{candidate}: version {version}, this package needs {MAJOR_VERSION}.x")
                continue
            _library = loaded
            for hook in _loaded_hooks:
                hook(loaded)
            _loaded_hooks.clear()
            return loaded
        hint = f"set {LIBRARY_VARIABLE} to the library's path" if LIBRARY_VARIABLE not in os.environ else ""
        raise LibraryNotFoundError("cannot load libKelmCrypt: " + "; ".join(failures + ([hint] if hint else [])))


def wipe(buffer: bytearray) -> None:
    """Overwrites a bytearray with zeros in place (its length stays)."""
    if buffer:
        ctypes.memset((ctypes.c_char * len(buffer)).from_buffer(buffer), 0, len(buffer))


class CStrings:
    """NUL-terminated copies of the arguments for one call, wiped when the
    block ends. str is encoded as UTF-8; None stays NULL (the interface's
    empty string). A NUL byte inside an argument is refused: the interface
    would see only what comes before it."""

    def __init__(self, *values: Optional[Text]) -> None:
        self._buffers: list[Optional[bytearray]] = []
        for value in values:
            if value is None:
                self._buffers.append(None)
                continue
            data = bytearray(value.encode("utf-8") if isinstance(value, str) else value)
            if 0 in data:
                wipe(data)
                self.close()
                raise ValueError("an argument holds a NUL byte, which the C interface cannot take")
            data.append(0)
            self._buffers.append(data)

    def pointers(self) -> list[Optional[int]]:
        return [None if b is None else ctypes.addressof((ctypes.c_char * len(b)).from_buffer(b))
                for b in self._buffers]

    def close(self) -> None:
        for buffer in self._buffers:
            if buffer is not None:
                wipe(buffer)
        self._buffers = []

    def __enter__(self) -> list[Optional[int]]:
        return self.pointers()

    def __exit__(self, *_: object) -> None:
        self.close()


def take_bytes(pointer: Optional[int]) -> Optional[bytearray]:
    """The bytes of a string the library returned, copied straight into a
    bytearray (which the caller may wipe); the library's string is wiped and
    freed. None for NULL."""
    if pointer is None:
        return None
    lib = library()
    length = lib.KelmString_length(pointer)
    result = bytearray(length)
    if length:
        ctypes.memmove((ctypes.c_char * length).from_buffer(result), pointer, length)
    lib.KelmString_free(pointer)
    return result


def take_str(pointer: Optional[int]) -> Optional[str]:
    """The same, decoded as UTF-8 (the bytearray is wiped)."""
    data = take_bytes(pointer)
    if data is None:
        return None
    try:
        return data.decode("utf-8")
    finally:
        wipe(data)


def take_string_array(array: Optional[int]) -> list[bytes]:
    """The strings of a KelmStringArray, which is then freed."""
    if not array:
        return []
    lib = library()
    try:
        return [ctypes.string_at(lib.KelmStringArray_at(array, i), lib.KelmStringArray_lengthAt(array, i))
                for i in range(lib.KelmStringArray_count(array))]
    finally:
        lib.KelmStringArray_free(array)


def _take_error(error: int, *, cipher: bool) -> KelmCryptError:
    """The exception for a KelmError, which is freed."""
    lib = library()
    try:
        code = lib.KelmError_code(error)
        description = lib.KelmError_description(error).decode("utf-8", "replace")
    finally:
        lib.KelmError_free(error)
    return error_for_code(code, description, cipher=cipher)


def _unexplained(failure: str, *, cipher: bool) -> KelmCryptError:
    # The library sets an error on every failure; it is missing only when
    # the error itself could not be allocated.
    return error_for_code(ErrorCode.OUT_OF_MEMORY, f"{failure}: out of memory (the library could not say why)",
                          cipher=cipher)


class ErrorOut:
    """A KelmError ** out-parameter for one call; exception() turns what it
    holds into the package's exception and frees it."""

    def __init__(self) -> None:
        self.value = ctypes.c_void_p()

    @property
    def ref(self) -> "ctypes._Pointer[ctypes.c_void_p]":
        return ctypes.pointer(self.value)

    def exception(self, failure: str, *, cipher: bool = False) -> KelmCryptError:
        """The error set by the call (failure is what the call was about,
        used only if the library could give no error), as a CipherError
        with cipher."""
        if not self.value:
            return _unexplained(failure, cipher=cipher)
        error, self.value = self.value.value, ctypes.c_void_p()
        return _take_error(error, cipher=cipher)


def last_error() -> Optional[KelmCryptError]:
    """Why the last call of this thread that returned an empty result
    without an error argument failed (KelmError_copyLast), or None when it
    succeeded. Call it right after that call."""
    error = library().KelmError_copyLast()
    return None if not error else _take_error(error, cipher=False)


def paths_as_bytes(values: Sequence[Optional[Union[str, os.PathLike]]]) -> list[Optional[bytes]]:
    return [None if v is None else os.fsencode(v) for v in values]
