"""libKelmCrypt as a client in another language sees it: loaded with ctypes and
driven through its C interface only.

A throwaway agent installation (base path, server information file, vault
values) carries a whole flow: every key family, the module cryptor and the
access log, with the interface's rules for NULL and for freeing results.
Standard library only.
"""

import argparse
import ctypes
import os
import re
import shutil
import sys
import tempfile
import unittest

LIBRARY = None
PROJECT_VERSION = None

# Set before the library is loaded: its diagnostic sink and its base path
# read the environment at their first use.
SCRATCH = tempfile.mkdtemp(prefix="kelmcrypt-ctypes-")
DIAGNOSTICS = os.path.join(SCRATCH, "diagnostics.log")
os.environ["KELMCRYPT_LOG_FILE"] = DIAGNOSTICS
os.environ["KELMCRYPT_LAUNCH_DAEMON_PLIST"] = os.path.join(SCRATCH, "no-launch-daemon.plist")
# The first master vault makes a binding secret where this says, never at
# the machine's default location.
os.environ.setdefault("KELMCRYPT_BINDING_FILE", os.path.join(SCRATCH, "machine", "binding"))

SERVER_SALT_OF_1700000000 = b"RiRIrLVliLVMqEhUPAsl"

lib = None

# name: (result type, argument types). Owned strings come back as c_void_p,
# so that the very pointer can be measured and handed back to KelmString_free.
STRING = ctypes.c_char_p
OWNED = ctypes.c_void_p
HANDLE = ctypes.c_void_p
ERROR_OUT = ctypes.POINTER(ctypes.c_void_p)
PROTOTYPES = {
    "KelmString_free": (None, [ctypes.c_void_p]),
    "KelmString_length": (ctypes.c_size_t, [ctypes.c_void_p]),
    "KelmError_code": (ctypes.c_int, [ctypes.c_void_p]),
    "KelmError_description": (ctypes.c_char_p, [ctypes.c_void_p]),
    "KelmError_free": (None, [ctypes.c_void_p]),
    "KelmAgent_setBasePath": (None, [STRING]),
    "KelmAgent_basePath": (OWNED, []),
    "KelmAgent_userLogsPath": (OWNED, []),
    "KelmAgent_vaultPath": (OWNED, []),
    "SecureKeyGenerator_init": (HANDLE, []),
    "SecureKeyGenerator_release": (None, [HANDLE]),
    "SecureKeyGenerator_fetchServerSalt": (OWNED, [HANDLE]),
    "KelmVaultManager_initWithVaultWithModule_andSubmodule_error": (HANDLE, [STRING, STRING, ERROR_OUT]),
    "KelmVaultManager_release": (None, [HANDLE]),
    "KelmVaultManager_store_forKey_error": (ctypes.c_bool, [HANDLE, STRING, STRING, ERROR_OUT]),
    "KelmVaultManager_delete_error": (ctypes.c_bool, [HANDLE, STRING, ERROR_OUT]),
    "KelmVaultManager_retrieveKeys": (HANDLE, [HANDLE]),
    "KelmStringArray_count": (ctypes.c_size_t, [HANDLE]),
    "KelmStringArray_at": (ctypes.c_void_p, [HANDLE, ctypes.c_size_t]),
    "KelmStringArray_lengthAt": (ctypes.c_size_t, [HANDLE, ctypes.c_size_t]),
    "KelmStringArray_free": (None, [HANDLE]),
    "kelmcrypt_version_string": (ctypes.c_char_p, []),
    "KelmCryptor_shared": (HANDLE, []),
    "KelmCryptor_init": (HANDLE, []),
    "KelmCryptor_release": (None, [HANDLE]),
    "KelmCryptor_encrypt_usingPassword_salt_withAlgorithm": (OWNED, [HANDLE, STRING, STRING, STRING, ctypes.c_int64]),
    "KelmCryptor_decrypt_usingPassword_salt_withAlgorithm": (OWNED, [HANDLE, STRING, STRING, STRING, ctypes.c_int64]),
    "KelmCryptor_decryptAuthToken_withDynamickey": (OWNED, [HANDLE, STRING, STRING]),
    "KelmModuleCryptor_initWithModule": (HANDLE, [ctypes.c_int64]),
    "KelmModuleCryptor_release": (None, [HANDLE]),
    "KelmModuleCryptor_encrypt": (OWNED, [HANDLE, STRING]),
    "KelmModuleCryptor_decrypt": (OWNED, [HANDLE, STRING]),
}
FAMILY_FUNCTIONS = [
    "KelmCryptor_encryptWithMasterKey", "KelmCryptor_decryptWithMasterKey",
    "KelmCryptor_encryptWithMasterKeyAndSalt", "KelmCryptor_decryptWithMasterKeyAndSalt",
    "KelmCryptor_encryptWithSetupKey", "KelmCryptor_decryptWithSetupKey",
    "KelmCryptor_encryptWithAgentKey", "KelmCryptor_decryptWithAgentKey",
    "KelmCryptor_encryptWithAgentKeyAndSalt", "KelmCryptor_decryptWithAgentKeyAndSalt",
    "KelmCryptor_encryptWithApprovalKeyAndSalt", "KelmCryptor_decryptWithApprovalKeyAndSalt",
    "KelmCryptor_decryptWithDynamicKey", "KelmCryptor_decryptWithDynamicKeyAndSalt",
]
for _name in FAMILY_FUNCTIONS:
    PROTOTYPES[_name] = (OWNED, [HANDLE, STRING])

# The families that can seal: (name, encrypt, decrypt).
SEALING_FAMILIES = [
    ("master", "KelmCryptor_encryptWithMasterKey", "KelmCryptor_decryptWithMasterKey"),
    ("master and salt", "KelmCryptor_encryptWithMasterKeyAndSalt", "KelmCryptor_decryptWithMasterKeyAndSalt"),
    ("setup", "KelmCryptor_encryptWithSetupKey", "KelmCryptor_decryptWithSetupKey"),
    ("agent", "KelmCryptor_encryptWithAgentKey", "KelmCryptor_decryptWithAgentKey"),
    ("agent and salt", "KelmCryptor_encryptWithAgentKeyAndSalt", "KelmCryptor_decryptWithAgentKeyAndSalt"),
    ("approval and salt", "KelmCryptor_encryptWithApprovalKeyAndSalt",
     "KelmCryptor_decryptWithApprovalKeyAndSalt"),
]

SOM, FRAMEWORK = 0, 1


def load(path):
    library = ctypes.CDLL(path)
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def take(pointer):
    """The bytes of a returned string, which is then freed; None for NULL."""
    if pointer is None:
        return None
    length = lib.KelmString_length(pointer)
    data = ctypes.string_at(pointer, length)
    lib.KelmString_free(pointer)
    return data


def call(name, *args):
    return take(getattr(lib, name)(*args))


# ---- Access log -------------------------------------------------------------

_ESCAPE = re.compile(rb"\\(\\|n|r|t|x[0-9A-Fa-f]{2})")
_UNESCAPED = {b"\\": b"\\", b"n": b"\n", b"r": b"\r", b"t": b"\t"}


def _unescape(field):
    def replace(match):
        code = match.group(1)
        return bytes([int(code[1:], 16)]) if code.startswith(b"x") else _UNESCAPED[code]
    return _ESCAPE.sub(replace, field)


def access_log_rows(path):
    """Every row after the heading row, as lists of cells (TAB-separated,
    padded with spaces, escaped; the vault log has no delimiter)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    rows = [[_unescape(field.rstrip(b" ")).decode() for field in line.split(b"\t")] for line in lines if line]
    assert rows[0] == ["Date & Time", "Process", "Operation", "Module", "Key"], rows[0]
    return rows[1:]


class Installation:
    """A fresh agent base path with a server information file."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="base-", dir=SCRATCH)
        lib.KelmAgent_setBasePath(self.base.encode())
        os.makedirs(os.path.join(self.base, "data"))
        self.server_info = os.path.join(self.base, "data", "serverinfo.plist")
        with open(self.server_info, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n")
        self.access_log = os.path.join(self.base, "logs", "UserLogs", "vaultaccess.log")
        self.rows_seen = 0

    def store(self, module, submodule, entries):
        error = ctypes.c_void_p()
        vault = lib.KelmVaultManager_initWithVaultWithModule_andSubmodule_error(module, submodule,
                                                                                 ctypes.byref(error))
        assert vault, error_text(error)
        for key, value in entries.items():
            assert lib.KelmVaultManager_store_forKey_error(vault, value, key, ctypes.byref(error)), error_text(error)
        lib.KelmVaultManager_release(vault)

    def new_rows(self):
        """(operation, module, key) of the rows written since the last call."""
        rows = access_log_rows(self.access_log)
        fresh = rows[self.rows_seen:]
        self.rows_seen = len(rows)
        for row in fresh:
            assert len(row) == 5 and row[1].endswith("(%d)" % os.getpid()), row
        return [tuple(row[2:]) for row in fresh]

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


def take_keys(array):
    """The strings of a returned array, which is then freed."""
    count = lib.KelmStringArray_count(array)
    keys = [ctypes.string_at(lib.KelmStringArray_at(array, index), lib.KelmStringArray_lengthAt(array, index))
            for index in range(count)]
    # Past the end: NULL and 0.
    assert lib.KelmStringArray_at(array, count) is None
    assert lib.KelmStringArray_lengthAt(array, count) == 0
    lib.KelmStringArray_free(array)
    return keys


def error_text(error):
    if not error:
        return "no error"
    text = lib.KelmError_description(error).decode()
    lib.KelmError_free(error)
    return text


def diagnostics():
    if not os.path.exists(DIAGNOSTICS):
        return []
    with open(DIAGNOSTICS, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


MASTER_RECORD = ("Retrieve", "Master-KeyChain", "Agent")


class CtypesClient(unittest.TestCase):
    def setUp(self):
        self.installation = Installation()
        self.cryptor = lib.KelmCryptor_shared()
        self.assertTrue(self.cryptor)
        self.diagnostics_seen = len(diagnostics())

    def new_diagnostics(self):
        lines = diagnostics()
        fresh = lines[self.diagnostics_seen:]
        self.diagnostics_seen = len(lines)
        return fresh

    def tearDown(self):
        self.installation.remove()

    def store_the_agents_keys(self):
        self.installation.store(b"Agent", b"Security", {b"ApprovalKey": b"approval key", b"DynamicKey": b"dynamic key"})
        self.installation.store(b"Agent", b"KeyShare", {b"SOM": b"som-key", b"som-key": b"som password",
                                                        b"FRAMEWORK": b"fw-key", b"fw-key": b"framework password"})
        self.installation.new_rows()

    def test_paths_follow_the_base_path(self):
        self.assertEqual(call("KelmAgent_basePath"), self.installation.base.encode())
        self.assertEqual(call("KelmAgent_vaultPath"), os.path.join(self.installation.base, "data", "vault").encode())
        self.assertEqual(call("KelmAgent_userLogsPath"),
                         os.path.join(self.installation.base, "logs", "UserLogs").encode())
        generator = lib.SecureKeyGenerator_init()
        self.assertEqual(call("SecureKeyGenerator_fetchServerSalt", generator), SERVER_SALT_OF_1700000000)
        lib.SecureKeyGenerator_release(generator)

    def test_every_key_family_round_trips_with_its_access_log_rows(self):
        self.store_the_agents_keys()
        cryptor = self.cryptor
        for name, encrypt, decrypt in SEALING_FAMILIES:
            with self.subTest(family=name):
                plain = ("sealed by %s" % name).encode()
                sealed = call(encrypt, cryptor, plain)
                self.assertIsNotNone(sealed)
                self.assertNotIn(plain, sealed)
                self.assertEqual(call(decrypt, cryptor, sealed), plain)

        # The dynamic key only opens: seal under it explicitly.
        token = call("KelmCryptor_encrypt_usingPassword_salt_withAlgorithm", cryptor, b"token", b"dynamic key",
                     None, 0)
        salted = call("KelmCryptor_encrypt_usingPassword_salt_withAlgorithm", cryptor, b"salted token",
                      b"dynamic key", SERVER_SALT_OF_1700000000, 0)
        self.assertEqual(call("KelmCryptor_decryptWithDynamicKey", cryptor, token), b"token")
        self.assertEqual(call("KelmCryptor_decryptWithDynamicKeyAndSalt", cryptor, salted), b"salted token")

        # An auth token opens under the master-key-encrypted dynamic key.
        encrypted_key = call("KelmCryptor_encryptWithMasterKey", cryptor, b"dynamic key")
        self.assertEqual(call("KelmCryptor_decryptAuthToken_withDynamickey", cryptor, token, encrypted_key), b"token")

        utility = lambda operation: (operation, "Master-KeyChain", "Utility")
        security = lambda key: [MASTER_RECORD, ("Retrieve", "Agent-Security", key)]
        self.assertEqual(self.installation.new_rows(),
                         [utility("Store"), utility("Retrieve"), utility("Retrieve"), utility("Retrieve")]
                         + security("ApprovalKey") * 2 + security("DynamicKey") * 2)

    def test_module_cryptor_round_trips_per_module_with_two_lookups_each(self):
        self.store_the_agents_keys()
        som = lib.KelmModuleCryptor_initWithModule(SOM)
        framework = lib.KelmModuleCryptor_initWithModule(FRAMEWORK)
        self.assertTrue(som and framework)
        sealed = call("KelmModuleCryptor_encrypt", som, b"for SOM")
        self.assertEqual(call("KelmModuleCryptor_decrypt", som, sealed), b"for SOM")
        self.assertIsNone(call("KelmModuleCryptor_decrypt", framework, sealed))
        lookups = lambda name, key: [MASTER_RECORD, ("Retrieve", "Agent-KeyShare", name),
                                     ("Retrieve", "Agent-KeyShare", key)]
        self.assertEqual(self.installation.new_rows(),
                         lookups("SOM", "som-key") * 2 + lookups("FRAMEWORK", "fw-key"))
        # NULL is the empty text, which seals and opens like any other.
        empty = call("KelmModuleCryptor_encrypt", framework, None)
        self.assertEqual(call("KelmModuleCryptor_decrypt", framework, empty), b"")
        lib.KelmModuleCryptor_release(som)
        lib.KelmModuleCryptor_release(framework)

    def test_failures_are_null_and_write_no_row_for_what_failed(self):
        cryptor = self.cryptor
        # Vaults without entries: neither the approval key nor SOM's key name
        # can be read.
        self.installation.store(b"Agent", b"Security", {})
        self.installation.store(b"Agent", b"KeyShare", {})
        self.installation.new_rows()
        self.new_diagnostics()
        self.assertIsNone(call("KelmCryptor_encryptWithApprovalKeyAndSalt", cryptor, b"x"))
        self.assertEqual(self.installation.new_rows(), [MASTER_RECORD])
        som = lib.KelmModuleCryptor_initWithModule(SOM)
        self.assertIsNone(call("KelmModuleCryptor_encrypt", som, b"x"))
        self.assertEqual(self.installation.new_rows(), [MASTER_RECORD])
        lib.KelmModuleCryptor_release(som)
        lines = self.new_diagnostics()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(" ERROR KelmCryptor approvalKey() 135 Error fetching approval key: ", lines[0])
        self.assertIn(" ERROR KelmModuleCryptor encrypt(_:) 49 Failed to encrypt for SOM : ", lines[1])

        # No server information file: the setup key is empty and refused.
        os.remove(self.installation.server_info)
        self.assertIsNone(call("KelmCryptor_encryptWithSetupKey", cryptor, b"x"))
        lines = self.new_diagnostics()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(" fetchServerSalt() 110 ", lines[0])
        self.assertIn(" encrypt(_:usingPassword:salt:withAlgorithm:) 68 Encryption failed: ", lines[1])

        # A dynamic key that is no master-key cipher text, or NULL (empty):
        # the core's one entry each.
        self.assertIsNone(call("KelmCryptor_decryptAuthToken_withDynamickey", cryptor, b"x", b"not cipher text"))
        self.assertIsNone(call("KelmCryptor_decryptAuthToken_withDynamickey", cryptor, b"x", None))
        lines = self.new_diagnostics()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertIn(" decrypt(_:usingPassword:salt:withAlgorithm:) 46 Decryption failed: ", line)
        self.assertEqual(self.installation.new_rows(), [])

    def test_a_vaults_keys_are_listed_in_byte_order_and_freed(self):
        error = ctypes.c_void_p()
        vault = lib.KelmVaultManager_initWithVaultWithModule_andSubmodule_error(b"Agent", b"Keys", ctypes.byref(error))
        self.assertTrue(vault, error_text(error))
        self.assertEqual(take_keys(lib.KelmVaultManager_retrieveKeys(vault)), [])
        stored = ["zeta", "Zeta", "\u00e9t\u00e9", "alpha", "a"]
        for key in stored:
            self.assertTrue(lib.KelmVaultManager_store_forKey_error(vault, b"value", key.encode(), None))
        self.installation.new_rows()
        self.assertEqual(take_keys(lib.KelmVaultManager_retrieveKeys(vault)),
                         sorted(key.encode() for key in stored))
        # Listing reads no value: no access-log row.
        self.assertEqual(self.installation.new_rows(), [])
        lib.KelmVaultManager_release(vault)
        self.assertIsNone(lib.KelmVaultManager_retrieveKeys(None))
        self.assertEqual(lib.KelmStringArray_count(None), 0)
        lib.KelmStringArray_free(None)

    def test_the_library_reports_the_projects_version(self):
        self.assertEqual(lib.kelmcrypt_version_string().decode(), PROJECT_VERSION)

    def test_null_handles_and_arguments(self):
        for name in FAMILY_FUNCTIONS:
            with self.subTest(function=name):
                self.assertIsNone(getattr(lib, name)(None, b"x"))
        self.assertIsNone(lib.KelmCryptor_decryptAuthToken_withDynamickey(None, b"x", b"y"))
        self.assertIsNone(lib.KelmModuleCryptor_encrypt(None, b"x"))
        self.assertIsNone(lib.KelmModuleCryptor_decrypt(None, b"x"))
        lib.KelmModuleCryptor_release(None)
        lib.KelmCryptor_release(None)
        lib.KelmString_free(None)
        self.assertEqual(lib.KelmString_length(None), 0)
        # A NULL text is the empty string; a NULL password is refused as empty.
        sealed = call("KelmCryptor_encrypt_usingPassword_salt_withAlgorithm", self.cryptor, None, b"pw", None, 1)
        self.assertEqual(call("KelmCryptor_decrypt_usingPassword_salt_withAlgorithm", self.cryptor, sealed, b"pw",
                              b"", 1), b"")
        self.assertIsNone(call("KelmCryptor_encrypt_usingPassword_salt_withAlgorithm", self.cryptor, b"x", None,
                               None, 1))

    def test_a_value_that_is_no_module_is_refused_at_construction(self):
        for raw in (2, -1, -(2 ** 63)):
            with self.subTest(raw=raw):
                self.assertIsNone(lib.KelmModuleCryptor_initWithModule(raw))
                lines = self.new_diagnostics()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(" ERROR ", lines[0])
                self.assertIn("KelmModuleCryptor_initWithModule", lines[0])
                self.assertIn("raw value %d" % raw, lines[0])
                self.assertIn("0 SOM, 1 FRAMEWORK", lines[0])

    def test_owned_cryptors_are_released_and_results_freed(self):
        # Under the sanitizer build a wrong free or a use after free aborts.
        for _ in range(3):
            owned = lib.KelmCryptor_init()
            self.assertTrue(owned)
            self.assertNotEqual(owned, self.cryptor)
            pointer = lib.KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(owned, b"abc", b"pw", b"", 1)
            self.assertGreater(lib.KelmString_length(pointer), 0)
            self.assertEqual(lib.KelmString_length(pointer), len(ctypes.string_at(pointer)))
            lib.KelmString_free(pointer)
            lib.KelmCryptor_release(owned)
        # The shared cryptor is borrowed: releasing it changes nothing.
        lib.KelmCryptor_release(self.cryptor)
        self.assertEqual(lib.KelmCryptor_shared(), self.cryptor)


def main():
    global LIBRARY, PROJECT_VERSION, lib
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True, help="path of libKelmCrypt.so")
    parser.add_argument("--project-version", required=True, help="the version the build gives the library")
    options, rest = parser.parse_known_args()
    LIBRARY = options.library
    PROJECT_VERSION = options.project_version
    lib = load(LIBRARY)
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
