"""Failure reasons: every failure raises the class of the library's code,
with its code and description, and none of them names a secret."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

import kelmcrypt
from kelmcrypt import Algorithm, ErrorCode, KeyFamily

from conftest import run_python

PASSWORD = "Pass-Secret-7731"
SALT = "Salt-Secret-4419"
PLAIN = "Plain-Secret-90ab"
VALUE = "Value-Secret-5e2b"


def sealed_text() -> str:
    return kelmcrypt.Cryptor.shared().encrypt(PLAIN, password=PASSWORD, salt=SALT, algorithm=Algorithm.BLAKE2B)


def altered(text: str) -> str:
    """text with one base64 character of its sealed body changed."""
    middle = len(text) // 2
    return text[:middle] + ("A" if text[middle] != "A" else "B") + text[middle + 1:]


def decrypt(text: str, password: str = PASSWORD, salt: str = SALT, algorithm: Algorithm = Algorithm.BLAKE2B):
    return kelmcrypt.Cryptor.shared().decrypt(text, password=password, salt=salt, algorithm=algorithm)


CIPHER_FAILURES = [
    # (what, call on a sealed text, class, code, words of the description)
    ("wrong password", lambda t: decrypt(t, password="Other-Pass-2b7e"),
     kelmcrypt.CipherCredentialsError, ErrorCode.WRONG_CREDENTIALS, "did not authenticate"),
    ("wrong salt", lambda t: decrypt(t, salt="Other-Salt"),
     kelmcrypt.CipherCredentialsError, ErrorCode.WRONG_CREDENTIALS, "did not authenticate"),
    ("altered text", lambda t: decrypt(altered(t)),
     kelmcrypt.CipherCredentialsError, ErrorCode.WRONG_CREDENTIALS, "did not authenticate"),
    ("other algorithm", lambda t: decrypt(t, algorithm=Algorithm.ARGON2ID),
     kelmcrypt.UnsupportedTextError, ErrorCode.ALGORITHM_MISMATCH, "blake2b"),
    ("not base64", lambda t: decrypt(PLAIN),
     kelmcrypt.MalformedTextError, ErrorCode.MALFORMED_TEXT, "base64"),
    ("empty text", lambda t: decrypt(""),
     kelmcrypt.MalformedTextError, ErrorCode.MALFORMED_TEXT, "empty"),
    ("truncated text", lambda t: decrypt(t[:20]),
     kelmcrypt.MalformedTextError, ErrorCode.MALFORMED_TEXT, "expected at least"),
    ("empty password, encrypting", lambda t: kelmcrypt.Cryptor.shared().encrypt(PLAIN, password=""),
     kelmcrypt.EmptyPasswordError, ErrorCode.EMPTY_PASSWORD, "empty password"),
    ("empty password, decrypting", lambda t: decrypt(t, password=""),
     kelmcrypt.EmptyPasswordError, ErrorCode.EMPTY_PASSWORD, "empty password"),
    ("token under a key that is no cipher text", lambda t: kelmcrypt.Cryptor.shared().decrypt_auth_token(t, PLAIN),
     kelmcrypt.MalformedTextError, ErrorCode.MALFORMED_TEXT, "dynamic key"),
]


@pytest.mark.parametrize("call, cls, code, words", [c[1:] for c in CIPHER_FAILURES],
                         ids=[c[0] for c in CIPHER_FAILURES])
def test_each_cipher_failure_raises_its_code(call, cls, code, words):
    with pytest.raises(kelmcrypt.CipherError) as failed:
        call(sealed_text())
    error = failed.value
    assert type(error) is cls and error.code == code, str(error)
    assert words in error.description and str(error).endswith(f"[{code.name}]")


def test_a_missing_server_information_file_is_named(installation):
    os.remove(installation.server_info)
    cryptor = kelmcrypt.Cryptor.shared()
    # (The master key with the server salt then has an empty salt, as
    # KelmCryptor.h says, and does not fail.)
    for call in (lambda: cryptor.encrypt_with(KeyFamily.SETUP, PLAIN),
                 lambda: cryptor.decrypt_with(KeyFamily.SETUP, sealed_text())):
        with pytest.raises(kelmcrypt.CipherKeyUnavailableError) as unavailable:
            call()
        assert unavailable.value.code == ErrorCode.SERVER_INFO_UNAVAILABLE
        assert "serverinfo.plist" in unavailable.value.description
    # The same reason from the key generator, which is no cipher.
    with pytest.raises(kelmcrypt.KeyUnavailableError) as unavailable:
        kelmcrypt.KeyGenerator().server_salt()
    assert type(unavailable.value) is kelmcrypt.KeyUnavailableError
    assert unavailable.value.code == ErrorCode.SERVER_INFO_UNAVAILABLE
    assert "serverinfo.plist" in unavailable.value.description


# Run by fresh interpreters: the machine binding and the master-key table are
# read once per process. Prints, for each attempt, its exception's class
# names, code and description (or its result).
ATTEMPTS = r'''
import json, sys, kelmcrypt
from kelmcrypt import KeyFamily
kelmcrypt.set_base_path(sys.argv[1])
outcomes = {}
def attempt(name, call):
    try:
        outcomes[name] = {"result": call()}
    except kelmcrypt.KelmCryptError as e:
        outcomes[name] = {"classes": [c.__name__ for c in type(e).__mro__], "code": int(e.code),
                          "description": e.description}
def read(vault, key):
    with vault as v:
        return v.retrieve(key)
cryptor = kelmcrypt.Cryptor.shared()
'''


def attempts(base: str, body: str, **environment: str) -> dict:
    ran = run_python(ATTEMPTS + body + "\nprint(json.dumps(outcomes))", base, **environment)
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


def vault_files(base: str) -> dict:
    vault = os.path.join(base, "data", "vault")
    return {os.path.relpath(os.path.join(d, f), vault): hashlib.sha256(open(os.path.join(d, f), "rb").read()).digest()
            for d, _, files in os.walk(vault) for f in files}


def test_another_machine_binding_is_named_by_every_call_that_needs_the_master_vault(installation, tmp_path):
    first, second = tmp_path / "first-uuid", tmp_path / "second-uuid"
    first.write_text("0E7A6A3C-56A1-4C0E-9B8E-6D9A1C2B3F40\n")
    second.write_text("5F1D2E3C-4B5A-4978-8695-A4B3C2D1E0F9\n")
    made = attempts(installation.base, f'''
attempt("store", lambda: kelmcrypt.Vault.open("Tools", "Main").store("k", {VALUE!r}))
attempt("sealed", lambda: cryptor.encrypt_with(KeyFamily.AGENT, {PLAIN!r}))
''', KELMCRYPT_PLATFORM_UUID_FILE=str(first))
    assert made["store"] == {"result": None}, made
    sealed = made["sealed"]["result"]
    before = vault_files(installation.base)

    moved = attempts(installation.base, f'''
attempt("encrypt under the agent key", lambda: cryptor.encrypt_with(KeyFamily.AGENT, {PLAIN!r}))
attempt("decrypt under the agent key", lambda: cryptor.decrypt_with(KeyFamily.AGENT, {sealed!r}))
attempt("the agent key", lambda: kelmcrypt.KeyGenerator().agent_key())
attempt("the master vault", lambda: kelmcrypt.Vault.open_master())
attempt("the existing master vault", lambda: kelmcrypt.Vault.open_master(create=False))
attempt("a module vault", lambda: kelmcrypt.Vault.open("Tools", "Main"))
''', KELMCRYPT_PLATFORM_UUID_FILE=str(second))
    ciphers = {"encrypt under the agent key", "decrypt under the agent key"}
    for name, outcome in moved.items():
        assert outcome.get("code") == ErrorCode.BINDING_CHANGED, (name, outcome)
        assert "CredentialsError" in outcome["classes"]
        assert ("CipherError" in outcome["classes"]) == (name in ciphers), (name, outcome)
        assert "rebind" in outcome["description"], (name, outcome)
    # Opening with create made nothing in place of the vaults sealed for the
    # first binding.
    assert vault_files(installation.base) == before

    # What the reason points at puts it right.
    rebound = attempts(installation.base, f'''
attempt("rebind", lambda: kelmcrypt.rebind_master_vault(uuid_file={str(first)!r}))
attempt("value", lambda: read(kelmcrypt.Vault.open("Tools", "Main"), "k"))
attempt("agent key text", lambda: cryptor.decrypt_with(KeyFamily.AGENT, {sealed!r}))
''', KELMCRYPT_PLATFORM_UUID_FILE=str(second))
    assert rebound == {"rebind": {"result": None}, "value": {"result": VALUE}, "agent key text": {"result": PLAIN}}


@pytest.mark.skipif(os.access("/sys/class/dmi/id/product_uuid", os.R_OK),
                    reason="the firmware's product UUID is readable here, and is a machine binding")
def test_no_agent_salt_without_a_machine_binding(installation, tmp_path):
    environment = {name: value for name, value in os.environ.items() if name != "KELMCRYPT_PLATFORM_UUID_FILE"}
    environment["KELMCRYPT_BINDING_FILE"] = str(tmp_path / "machine" / "binding")
    ran = subprocess.run([sys.executable, "-c", ATTEMPTS + '''
attempt("agent salt", lambda: kelmcrypt.KeyGenerator().agent_salt())
print(json.dumps(outcomes))''', installation.base], env=environment, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    outcome = json.loads(ran.stdout)["agent salt"]
    assert outcome.get("code") == ErrorCode.BINDING_UNREADABLE, outcome
    assert "CredentialsError" in outcome["classes"]
    assert "no binding secret at " + str(tmp_path / "machine" / "binding") in outcome["description"]
    assert not (tmp_path / "machine").exists()


def test_a_malformed_master_key_table_is_named(installation, tmp_path):
    table = tmp_path / "table"
    table.write_text("1 2 3\n")
    outcomes = attempts(installation.base, '''
attempt("encrypt", lambda: cryptor.encrypt_with(KeyFamily.MASTER, "x"))
attempt("master key", lambda: kelmcrypt.KeyGenerator().master_key())
''', KELMCRYPT_MASTER_KEY_TABLE=str(table))
    assert outcomes["encrypt"]["classes"][:2] == ["CipherKeyUnavailableError", "CipherError"]
    assert outcomes["master key"]["classes"][0] == "KeyUnavailableError"
    for outcome in outcomes.values():
        assert outcome["code"] == ErrorCode.MASTER_KEY_UNAVAILABLE, outcome


def test_no_description_or_diagnostic_entry_names_a_secret(installation, diagnostic_entries):
    cryptor = kelmcrypt.Cryptor.shared()
    text = sealed_text()
    installation.store("Agent", "Security", {"ApprovalKey": VALUE, "DynamicKey": VALUE})
    with kelmcrypt.Vault.open("Tools", "Main") as vault:
        vault.store("stored", VALUE)
    failures = [
        lambda: decrypt(text, password=PASSWORD + "-other"),
        lambda: decrypt(text, salt=SALT + "-other"),
        lambda: decrypt(altered(text)),
        lambda: decrypt(PLAIN),  # a plain text given as the cipher text
        lambda: decrypt(text, algorithm=Algorithm.ARGON2ID),
        lambda: cryptor.encrypt(PLAIN, password="", salt=SALT),
        # The vault-held keys are VALUE: a text sealed under another key.
        lambda: cryptor.decrypt_with(KeyFamily.APPROVAL_SALTED, text),
        lambda: cryptor.decrypt_with(KeyFamily.DYNAMIC, text),
        lambda: cryptor.decrypt_auth_token(text, cryptor.encrypt_with(KeyFamily.MASTER, PASSWORD)),
        lambda: cryptor.decrypt_with(KeyFamily.AGENT_SALTED, text),
        lambda: kelmcrypt.Vault.open("Tools", "Main").retrieve("absent"),
        lambda: kelmcrypt.rotate_master_vault("", SALT),
        lambda: kelmcrypt.ModuleCryptor(kelmcrypt.ServiceModule.SOM).decrypt(text),
    ]
    raised = []
    for failure in failures:
        with pytest.raises(kelmcrypt.KelmCryptError) as failed:
            failure()
        raised.append(failed.value)
    os.remove(installation.server_info)
    for failure in (lambda: cryptor.encrypt_with(KeyFamily.SETUP, PLAIN),
                    lambda: kelmcrypt.KeyGenerator().server_salt()):
        with pytest.raises(kelmcrypt.KelmCryptError) as failed:
            failure()
        raised.append(failed.value)

    assert all(error.code is not None for error in raised)
    words = [str(error) for error in raised] + [repr(error) for error in raised]
    words += [str(entry) for entry in diagnostic_entries]
    assert diagnostic_entries, "the failures above write entries"
    for secret in (PASSWORD, SALT, PLAIN, VALUE):
        leaks = [w for w in words if secret in w]
        assert not leaks, f"{secret} in {leaks}"
