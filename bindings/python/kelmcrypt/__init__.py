"""KelmCrypt for Python: the library's C interface (kelmcrypt.h) through
ctypes, with str and bytes in and out, exceptions carrying the library's
error code and description (kelmcrypt.errors), vault handles as context
managers, and the library's diagnostic entries for a handler of the
program's (kelmcrypt.diagnostics).

    import kelmcrypt

    sealed = kelmcrypt.Cryptor.shared().encrypt_with(kelmcrypt.KeyFamily.MASTER, "hello")
    with kelmcrypt.Vault.open("Agent", "Security") as vault:
        vault.store("ApprovalKey", "s3cret")
        vault.retrieve("ApprovalKey")            # 's3cret'

The library is found through KELMCRYPT_LIBRARY (a path) or the dynamic
loader's search for libKelmCrypt.so.1, at the first call. Every library
setting (KELMCRYPT_LOG_FILE, KELMCRYPT_BINDING_FILE, ...: the project's
README, "Settings") is read by the library from the process's environment.

Secrets. Arguments are copied into NUL-terminated buffers that are wiped
after each call, and the library wipes every string it returns when it is
freed. The *_bytes methods return a bytearray the caller can wipe with
kelmcrypt.wipe(); a str result is an immutable Python object that no one
can wipe, so prefer the bytes forms for keys and values that matter.
"""

from __future__ import annotations

import ctypes
import enum
import os
from dataclasses import dataclass
from typing import Optional, TypeVar, Union

from . import _native
from ._native import Text, wipe
from .diagnostics import (DiagnosticEntry, DiagnosticLevel, restore_default_diagnostics, set_diagnostic_handler,
                          silence_diagnostics)
from .errors import (CipherCorruptDataError, CipherCredentialsError, CipherError, CipherInvalidArgumentError,
                     CipherKeyUnavailableError, CipherNotFoundError, CipherStorageError, CorruptDataError,
                     CredentialsError, EmptyPasswordError, ErrorCode, InvalidArgumentError, KelmCryptError,
                     KeyUnavailableError, LibraryNotFoundError, MalformedTextError, NotFoundError, StorageError,
                     UnsupportedTextError)

__all__ = [
    "Algorithm", "KeyFamily", "ServiceModule", "Cryptor", "ModuleCryptor", "KeyGenerator", "Vault",
    "AgentPaths", "version", "describe_machine_binding", "base_path", "set_base_path", "agent_paths",
    "rotate_master_vault", "rebind_master_vault", "rotate_vault_keys_to_master",
    "recover_interrupted_rotation", "is_rotation_pending", "is_rotation_running", "rotation_backup_path",
    "AccessLogEntry", "AccessLogPosition", "AccessLogPage", "read_access_log", "wipe",
    "DiagnosticEntry", "DiagnosticLevel", "set_diagnostic_handler", "silence_diagnostics",
    "restore_default_diagnostics",
    "ErrorCode", "KelmCryptError", "NotFoundError", "InvalidArgumentError", "CredentialsError",
    "CorruptDataError", "StorageError", "KeyUnavailableError", "LibraryNotFoundError",
    "CipherError", "EmptyPasswordError", "MalformedTextError", "UnsupportedTextError", "CipherNotFoundError",
    "CipherInvalidArgumentError", "CipherCredentialsError", "CipherCorruptDataError", "CipherStorageError",
    "CipherKeyUnavailableError",
]

# The version of this package: the project release it was written with,
# whose library (or a later one of the same major version) it drives.
# version() tells which library was loaded.
__version__ = "1.0.0"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def version() -> str:
    """The version of the loaded library, "MAJOR.MINOR.PATCH"
    (kelmcrypt_version_string)."""
    return _native.library().kelmcrypt_version_string().decode()


class Algorithm(enum.IntEnum):
    """The cipher algorithms: 0 derives keys with Argon2id (for passwords),
    1 with keyed BLAKE2b (for machine-generated keys)."""

    ARGON2ID = 0
    BLAKE2B = 1


class KeyFamily(enum.Enum):
    """The agent's key families (docs/key-chain.md, "Key families"). The dynamic
    key families only decrypt."""

    MASTER = "MasterKey"
    MASTER_SALTED = "MasterKeyAndSalt"
    SETUP = "SetupKey"
    AGENT = "AgentKey"
    AGENT_SALTED = "AgentKeyAndSalt"
    APPROVAL_SALTED = "ApprovalKeyAndSalt"
    DYNAMIC = "DynamicKey"
    DYNAMIC_SALTED = "DynamicKeyAndSalt"


class ServiceModule(enum.IntEnum):
    """The service modules of the module cryptor."""

    SOM = 0
    FRAMEWORK = 1


def _cipher_result(pointer: Optional[int], error: _native.ErrorOut, failure: str) -> bytearray:
    """The result of a cryptor's ..._error call, or its error raised as a
    CipherError."""
    result = _native.take_bytes(pointer)
    if result is None:
        raise error.exception(failure, cipher=True)
    return result


def _cipher_text(pointer: Optional[int], error: _native.ErrorOut, failure: str) -> str:
    # Cipher texts are base64: nothing secret to wipe, and always ASCII.
    return _cipher_result(pointer, error, failure).decode("ascii")


def _decoded(data: bytearray) -> str:
    """data decoded as UTF-8; data is wiped."""
    try:
        return data.decode("utf-8")
    finally:
        wipe(data)


_H = TypeVar("_H", bound="_Handle")


class _Handle:
    """An owned handle of the C interface, given back by close() or at the
    end of a with block; any use after that raises ValueError."""

    _release_name = ""

    def __init__(self, handle: Optional[int]) -> None:
        self._handle = handle

    def _live(self) -> int:
        if not self._handle:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle

    def close(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            getattr(_native.library(), self._release_name)(handle)

    def __enter__(self: _H) -> _H:
        self._live()
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Cryptor(_Handle):
    """Encryption with an explicit password, salt and algorithm, or under a
    key family whose key the library finds on every call. Thread-safe.

    Failures raise CipherError, as the subclass of its code:
    CipherCredentialsError for a text that does not open (or was altered),
    MalformedTextError, EmptyPasswordError, and for a key family whose key
    cannot be had the reason of that (BINDING_CHANGED, NOT_FOUND,
    SERVER_INFO_UNAVAILABLE, ...)."""

    _release_name = "KelmCryptor_release"

    def __init__(self) -> None:
        """A cryptor with a key generator of its own."""
        super().__init__(_native.library().KelmCryptor_init())
        if not self._handle:
            raise MemoryError("KelmCryptor_init failed")

    @classmethod
    def shared(cls) -> "Cryptor":
        """The process's shared cryptor; closing it does nothing."""
        cryptor = cls.__new__(cls)
        # Giving the shared handle back (close, the end of a with block)
        # does nothing, as KelmCryptor_release promises.
        _Handle.__init__(cryptor, _native.library().KelmCryptor_shared())
        return cryptor

    @staticmethod
    def recorded_algorithm(cipher_text: Text) -> Optional[Algorithm]:
        """The algorithm cipher_text was sealed with, as its header records it
        (docs/cipher-text-format.md, "Envelope"), so that a caller who holds
        the password need not be told the algorithm too:

            cryptor.decrypt(text, password=pw, algorithm=Cryptor.recorded_algorithm(text))

        Reads the header only and authenticates nothing: None when the text
        does not begin like a cipher text of this library (not base64, too
        short, an unknown format version or algorithm); a text it names may
        still fail to decrypt. Raises nothing but ValueError for a NUL byte."""
        with _native.CStrings(cipher_text) as (text,):
            recorded = _native.library().KelmCryptor_recordedAlgorithm(text)
        return None if recorded < 0 else Algorithm(recorded)

    def encrypt(self, plain_text: Text, *, password: Text, salt: Optional[Text] = None,
                algorithm: Algorithm = Algorithm.ARGON2ID) -> str:
        """The cipher text (base64) of plain_text under password and salt.
        EmptyPasswordError for an empty password."""
        error = _native.ErrorOut()
        with _native.CStrings(plain_text, password, salt) as (text, pw, s):
            pointer = _native.library().KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error(
                self._live(), text, pw, s, int(algorithm), error.ref)
        return _cipher_text(pointer, error, "the encryption failed")

    def decrypt_bytes(self, cipher_text: Text, *, password: Text, salt: Optional[Text] = None,
                      algorithm: Algorithm = Algorithm.ARGON2ID) -> bytearray:
        """The plain text of cipher_text. CipherCredentialsError when the
        password and salt do not open it (or it was altered),
        MalformedTextError when it is no cipher text of this library,
        UnsupportedTextError when it was sealed under the other algorithm."""
        error = _native.ErrorOut()
        with _native.CStrings(cipher_text, password, salt) as (text, pw, s):
            pointer = _native.library().KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(
                self._live(), text, pw, s, int(algorithm), error.ref)
        return _cipher_result(pointer, error, "the decryption failed")

    def decrypt(self, cipher_text: Text, *, password: Text, salt: Optional[Text] = None,
                algorithm: Algorithm = Algorithm.ARGON2ID) -> str:
        """decrypt_bytes, decoded as UTF-8."""
        return _decoded(self.decrypt_bytes(cipher_text, password=password, salt=salt, algorithm=algorithm))

    def encrypt_with(self, family: KeyFamily, plain_text: Text) -> str:
        """The cipher text of plain_text under a key family. ValueError for
        the dynamic key, which only decrypts."""
        if family in (KeyFamily.DYNAMIC, KeyFamily.DYNAMIC_SALTED):
            raise ValueError(f"{family.name} only decrypts")
        function = getattr(_native.library(), f"KelmCryptor_encryptWith{family.value}_error")
        error = _native.ErrorOut()
        with _native.CStrings(plain_text) as (text,):
            pointer = function(self._live(), text, error.ref)
        return _cipher_text(pointer, error, f"the encryption under the {family.name} key family failed")

    def decrypt_bytes_with(self, family: KeyFamily, cipher_text: Text) -> bytearray:
        """The plain text of cipher_text under a key family."""
        function = getattr(_native.library(), f"KelmCryptor_decryptWith{family.value}_error")
        error = _native.ErrorOut()
        with _native.CStrings(cipher_text) as (text,):
            pointer = function(self._live(), text, error.ref)
        return _cipher_result(pointer, error, f"the decryption under the {family.name} key family failed")

    def decrypt_with(self, family: KeyFamily, cipher_text: Text) -> str:
        """decrypt_bytes_with, decoded as UTF-8."""
        return _decoded(self.decrypt_bytes_with(family, cipher_text))

    def decrypt_auth_token(self, token: Text, encrypted_dynamic_key: Text) -> str:
        """token decrypted under a dynamic key passed master-key-encrypted
        (as encrypt_with(KeyFamily.MASTER, key) makes it). Opens no vault."""
        error = _native.ErrorOut()
        with _native.CStrings(token, encrypted_dynamic_key) as (t, key):
            pointer = _native.library().KelmCryptor_decryptAuthToken_withDynamickey_error(
                self._live(), t, key, error.ref)
        return _decoded(_cipher_result(pointer, error, "the token or the dynamic key does not decrypt"))


class ModuleCryptor(_Handle):
    """Encryption for one service module under its password from the vault
    "Agent"/"KeyShare", with the server salt. Failures raise CipherError,
    as Cryptor's do."""

    _release_name = "KelmModuleCryptor_release"

    def __init__(self, module: ServiceModule) -> None:
        super().__init__(_native.library().KelmModuleCryptor_initWithModule(int(module)))
        if not self._handle:
            raise InvalidArgumentError(f"{module!r} is no service module", ErrorCode.INVALID_ARGUMENT)
        self.module = ServiceModule(module)

    def encrypt(self, plain_text: Text) -> str:
        error = _native.ErrorOut()
        with _native.CStrings(plain_text) as (text,):
            pointer = _native.library().KelmModuleCryptor_encrypt_error(self._live(), text, error.ref)
        return _cipher_text(pointer, error, f"the encryption for {self.module.name} failed")

    def decrypt_bytes(self, cipher_text: Text) -> bytearray:
        error = _native.ErrorOut()
        with _native.CStrings(cipher_text) as (text,):
            pointer = _native.library().KelmModuleCryptor_decrypt_error(self._live(), text, error.ref)
        return _cipher_result(pointer, error, f"the decryption for {self.module.name} failed")

    def decrypt(self, cipher_text: Text) -> str:
        return _decoded(self.decrypt_bytes(cipher_text))


class KeyGenerator(_Handle):
    """The library's keys and salts. The keys and salts read from the
    installation or the machine (master_key, server_salt, agent_salt,
    agent_key) raise the library's reason when they cannot be had, where the
    C interface returns the empty string: KeyUnavailableError for a
    malformed master-key table or an unusable server information file,
    CredentialsError when no machine binding can be read for the agent salt
    or the master vault does not open for the agent key."""

    _release_name = "SecureKeyGenerator_release"

    def __init__(self) -> None:
        super().__init__(_native.library().SecureKeyGenerator_init())
        if not self._handle:
            raise MemoryError("SecureKeyGenerator_init failed")

    def _call(self, name: str, *args: int) -> str:
        return _native.take_str(getattr(_native.library(), name)(self._live(), *args)) or ""

    def _fetch(self, name: str) -> str:
        # These return the empty string on failure and leave the reason for
        # KelmError_copyLast, on this thread, read before any other call.
        result = self._call(name)
        if not result:
            failure = _native.last_error()
            if failure is not None:
                raise failure
        return result

    def master_key(self) -> str:
        """The master key: 26 Unicode scalars. A secret."""
        return self._fetch("SecureKeyGenerator_fetchMasterKey")

    def server_salt(self) -> str:
        """The server salt from <base>/data/serverinfo.plist, read afresh."""
        return self._fetch("SecureKeyGenerator_fetchServerSalt")

    def server_salt_from_hash(self, value: int) -> str:
        """20 ASCII letters derived from value (its low 32 bits)."""
        return self._call("SecureKeyGenerator_generateServerSaltFromHash", value)

    def salt_from_hash(self, value: int) -> str:
        """20 ASCII letters and digits derived from value."""
        return self._call("SecureKeyGenerator_generateSaltFromHash", value)

    def new_salt(self) -> str:
        """The salt of the current second."""
        return self._call("SecureKeyGenerator_generateNewSalt")

    def new_key(self) -> str:
        """A new random key of 32 ASCII letters and digits. A secret."""
        return self._call("SecureKeyGenerator_generateNewKey")

    def agent_salt(self) -> str:
        """The agent salt: a 20-character salt of the machine binding,
        followed by the binding itself. CredentialsError
        (BINDING_UNREADABLE) when no binding can be read: nothing is derived
        from an empty one."""
        return self._fetch("SecureKeyGenerator_fetchAgentSalt")

    def agent_key(self) -> str:
        """The agent key (the common credential's password), created in the
        master vault on first use. A secret."""
        return self._fetch("SecureKeyGenerator_fetchAgentKey")


class Vault(_Handle):
    """An opened vault. Every successful store, retrieve, delete and wipe
    writes one access-log row. One thread at a time per Vault; any number of
    Vaults, in any processes, may work on one vault file at once."""

    _release_name = "KelmVaultManager_release"

    def __init__(self, handle: int, name: str) -> None:
        super().__init__(handle)
        self.name = name

    @classmethod
    def open(cls, module: str, submodule: str, *, create: bool = True) -> "Vault":
        """The vault of module and submodule under the agent's vault
        directory, made (with the module's credentials record) when absent
        unless create is False, when NotFoundError says something is
        missing."""
        lib = _native.library()
        function = (lib.KelmVaultManager_initWithVaultWithModule_andSubmodule_error if create
                    else lib.KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error)
        error = _native.ErrorOut()
        with _native.CStrings(module, submodule) as (m, s):
            handle = function(m, s, error.ref)
        if not handle:
            raise error.exception(f"cannot open the vault {module}-{submodule}")
        return cls(handle, f"{module}-{submodule}")

    @classmethod
    def open_master(cls, *, create: bool = True) -> "Vault":
        """The master vault ("Master"/"KeyChain"), made when absent unless
        create is False. CredentialsError (BINDING_CHANGED) when it was
        sealed for another machine binding or master-key table."""
        lib = _native.library()
        function = (lib.KelmVaultManager_initWithMaster_error if create
                    else lib.KelmVaultManager_initExistingWithMaster_error)
        error = _native.ErrorOut()
        handle = function(error.ref)
        if not handle:
            raise error.exception("cannot open the master vault")
        return cls(handle, "Master-KeyChain")

    def store(self, key: Text, value: Text) -> None:
        """Stores value under key, replacing what the key held."""
        error = _native.ErrorOut()
        with _native.CStrings(value, key) as (v, k):
            stored = _native.library().KelmVaultManager_store_forKey_error(self._live(), v, k, error.ref)
        if not stored:
            raise error.exception(f"cannot store into {self.name}")

    def retrieve_bytes(self, key: Text) -> bytearray:
        """The value stored under key; NotFoundError when there is none."""
        error = _native.ErrorOut()
        with _native.CStrings(key) as (k,):
            pointer = _native.library().KelmVaultManager_retrieveValueForKey_error(self._live(), k, error.ref)
        value = _native.take_bytes(pointer)
        if value is None:
            raise error.exception(f"cannot retrieve from {self.name}")
        return value

    def retrieve(self, key: Text) -> str:
        """retrieve_bytes, decoded as UTF-8."""
        data = self.retrieve_bytes(key)
        try:
            return data.decode("utf-8")
        finally:
            wipe(data)

    def get(self, key: Text, default: Optional[str] = None) -> Optional[str]:
        """retrieve, or default when the key holds nothing."""
        try:
            return self.retrieve(key)
        except NotFoundError:
            return default

    def delete(self, key: Text) -> None:
        """Removes key; removing an absent key succeeds."""
        error = _native.ErrorOut()
        with _native.CStrings(key) as (k,):
            deleted = _native.library().KelmVaultManager_delete_error(self._live(), k, error.ref)
        if not deleted:
            raise error.exception(f"cannot delete from {self.name}")

    def wipe_all(self) -> None:
        """Removes every key of the vault."""
        error = _native.ErrorOut()
        if not _native.library().KelmVaultManager_wipeAllAndReturnError(self._live(), error.ref):
            raise error.exception(f"cannot wipe {self.name}")

    def keys_bytes(self) -> list[bytes]:
        """Every key, in ascending byte order. Writes no access-log row."""
        error = _native.ErrorOut()
        array = _native.library().KelmVaultManager_listKeys_error(self._live(), error.ref)
        if not array:
            raise error.exception(f"cannot list {self.name}")
        return _native.take_string_array(array)

    def keys(self) -> list[str]:
        """keys_bytes, decoded as UTF-8 (invalid bytes escaped as
        surrogates, like file names)."""
        return [key.decode("utf-8", "surrogateescape") for key in self.keys_bytes()]


@dataclass(frozen=True)
class AgentPaths:
    """The directories of the agent installation the library works on."""

    base: str
    agent: str
    logs: str
    user_logs: str
    data: str
    vault: str


def _path(name: str) -> str:
    return os.fsdecode(bytes(_native.take_bytes(getattr(_native.library(), name)()) or b""))


def base_path() -> str:
    """The agent's base path: set_base_path's, or the one from the
    launch-daemon property list."""
    return _path("KelmAgent_basePath")


def set_base_path(path: PathLike) -> None:
    """Points every later operation of this process at another agent
    installation."""
    with _native.CStrings(os.fsencode(path)) as (p,):
        _native.library().KelmAgent_setBasePath(p)


def agent_paths() -> AgentPaths:
    return AgentPaths(base=_path("KelmAgent_basePath"), agent=_path("KelmAgent_agentPath"),
                      logs=_path("KelmAgent_logsPath"), user_logs=_path("KelmAgent_userLogsPath"),
                      data=_path("KelmAgent_dataPath"), vault=_path("KelmAgent_vaultPath"))


def describe_machine_binding() -> str:
    """Where this process's machine binding comes from, or why none can be
    read."""
    return _native.take_str(_native.library().SecureKeyGenerator_describeMachineBinding()) or ""


def rotate_master_vault(password: Text, salt: Text) -> None:
    """Gives every module vault new credentials and re-keys the master vault
    to password and salt, all or nothing, with a backup (docs/rotation.md).
    The library's derived master credentials must then be made to match."""
    error = _native.ErrorOut()
    with _native.CStrings(password, salt) as (pw, s):
        rotated = _native.library().KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error(
            pw, s, error.ref)
    if not rotated:
        raise error.exception("the rotation failed")


def _source(master_key_table_file: Optional[PathLike], uuid_file: Optional[PathLike],
            binding_secret_file: Optional[PathLike]) -> _native.MasterCredentialsSource:
    table, uuid, secret = _native.paths_as_bytes([master_key_table_file, uuid_file, binding_secret_file])
    return _native.MasterCredentialsSource(table, uuid, secret)


def rebind_master_vault(*, master_key_table_file: Optional[PathLike] = None,
                        uuid_file: Optional[PathLike] = None,
                        binding_secret_file: Optional[PathLike] = None) -> None:
    """Moves the master vault to this process's machine binding and
    master-key table from the credentials the given files derive (a field
    left None takes this process's own)."""
    source = _source(master_key_table_file, uuid_file, binding_secret_file)
    error = _native.ErrorOut()
    if not _native.library().KelmVaultManager_rebindMasterVault_error(ctypes.byref(source), error.ref):
        raise error.exception("the re-binding failed")


def rotate_vault_keys_to_master(*, master_key_table_file: Optional[PathLike] = None,
                                uuid_file: Optional[PathLike] = None,
                                binding_secret_file: Optional[PathLike] = None) -> None:
    """Rotation that re-keys the master vault to the credentials the given
    files derive."""
    source = _source(master_key_table_file, uuid_file, binding_secret_file)
    error = _native.ErrorOut()
    if not _native.library().KelmVaultManager_rotateVaultKeysToMaster_error(ctypes.byref(source),
                                                                              error.ref):
        raise error.exception("the rotation failed")


def recover_interrupted_rotation() -> bool:
    """Finishes an interrupted rotation; True when a backup was put back."""
    restored = ctypes.c_bool(False)
    error = _native.ErrorOut()
    if not _native.library().KelmVaultManager_recoverInterruptedRotation_error(
            ctypes.byref(restored), error.ref):
        raise error.exception("the recovery failed")
    return bool(restored.value)


def is_rotation_pending() -> bool:
    """Whether a rotation or re-binding is under way in some process, or was
    interrupted and its backup waits to be put back (its record lies beside
    the vault directory, docs/rotation.md). Reads only and takes no lock, so
    the answer may be out of date when it is used: for reports, not for
    deciding to recover (recover_interrupted_rotation decides that itself).
    StorageError when the record cannot be examined or another user made
    it."""
    pending = ctypes.c_bool(False)
    error = _native.ErrorOut()
    if not _native.library().KelmVaultManager_isRotationPending_error(ctypes.byref(pending), error.ref):
        raise error.exception("cannot tell whether a rotation is pending")
    return bool(pending.value)


def is_rotation_running() -> bool:
    """Whether another process runs a rotation, re-binding or recovery of
    the vault directory now (it holds the directory's lock). A pending
    rotation while this is False was interrupted and waits for its recovery.
    False for this process's own rotations and when there is no lock file.
    Reads only, for reports; StorageError when the lock file cannot be
    examined or is not this user's."""
    running = ctypes.c_bool(False)
    error = _native.ErrorOut()
    if not _native.library().KelmVaultManager_isRotationRunning_error(ctypes.byref(running), error.ref):
        raise error.exception("cannot tell whether a rotation is running")
    return bool(running.value)


def rotation_backup_path() -> str:
    """Where a rotation keeps its copy of the vault directory (the vault
    path followed by ".backup"), which exists only while a rotation runs or
    an interrupted one waits for its recovery. For messages."""
    return _path("KelmVaultManager_rotationBackupPath")


@dataclass(frozen=True)
class AccessLogEntry:
    """One row of the vault access log: one successful store, retrieve,
    delete or wipe, with names only, never a value (docs/access-log.md).
    module and key hold the log's bytes decoded as UTF-8, a byte that is not
    escaped as a surrogate (as file names are)."""

    time: str       # UTC, "YYYY-MM-DDThh:mm:ss.mmmZ": sorts as text in time order
    process: str    # the program's short name and its process ID: "agentd(4711)"
    operation: str  # "Store", "Retrieve", "Delete" or "Wipe"
    module: str     # module, "-", submodule: "Agent-Security"; "Master-KeyChain" for the master vault
    key: str        # the key acted on; "--" for a wipe


@dataclass(frozen=True)
class AccessLogPosition:
    """Where a reading of the access log ended. The default is the
    beginning; compare positions only for equality, their fields mean
    nothing else. A position stays valid across processes."""

    offset: int = 0
    last_line_length: int = 0
    last_line_digest: int = 0


@dataclass(frozen=True)
class AccessLogPage:
    """What one reading of the access log gives: its rows, in log order, and
    the position to read on from."""

    entries: list[AccessLogEntry]
    next: AccessLogPosition


def read_access_log(since: AccessLogPosition = AccessLogPosition()) -> AccessLogPage:
    """The rows of the current installation's access log written after
    since (all of them by default), and where the reading ended: pass
    page.next back to get only the rows appended meanwhile, the way
    `kelmcrypt audit --follow` does. A log removed and made afresh, or cut
    short, is read from its beginning. No log yet is no rows, with since
    returned unchanged. Creates nothing. StorageError when the log cannot
    be read or is not a file of this process's user that nobody else can
    write."""
    position = _native.AccessLogPosition(since.offset, since.last_line_length, since.last_line_digest)
    error = _native.ErrorOut()
    array = _native.library().KelmAccessLog_read_error(ctypes.byref(position), error.ref)
    if not array:
        raise error.exception("cannot read the access log")
    cells = [cell.decode("utf-8", "surrogateescape") for cell in _native.take_string_array(array)]
    entries = [AccessLogEntry(*cells[i:i + 5]) for i in range(0, len(cells), 5)]
    return AccessLogPage(entries, AccessLogPosition(position.offset, position.lastLineLength,
                                                    position.lastLineDigest))
