import pytest

import kelmcrypt
from kelmcrypt import Algorithm, CipherCredentialsError, CipherError, ErrorCode, KeyFamily, ServiceModule

from conftest import SERVER_SALT


@pytest.mark.parametrize("algorithm", list(Algorithm))
@pytest.mark.parametrize("plain, password, salt", [
    ("hello", "a password", "a salt"),
    (b"bytes \xff\xfe in, not UTF-8", b"pw", None),
    ("snowman \u2603 and an empty salt", "p\u00e4ssword", ""),
    ("", "empty text", "s"),
])
def test_explicit_password_round_trips_and_refuses_other_credentials(algorithm, plain, password, salt):
    cryptor = kelmcrypt.Cryptor()
    sealed = cryptor.encrypt(plain, password=password, salt=salt, algorithm=algorithm)
    assert isinstance(sealed, str)
    expected = plain.encode() if isinstance(plain, str) else plain
    opened = cryptor.decrypt_bytes(sealed, password=password, salt=salt, algorithm=algorithm)
    assert isinstance(opened, bytearray) and opened == expected
    if isinstance(plain, str):
        assert cryptor.decrypt(sealed, password=password, salt=salt, algorithm=algorithm) == plain
    with pytest.raises(CipherCredentialsError) as refused:
        cryptor.decrypt(sealed, password="another password", salt=salt, algorithm=algorithm)
    assert refused.value.code == ErrorCode.WRONG_CREDENTIALS
    cryptor.close()


@pytest.mark.parametrize("algorithm", list(Algorithm))
def test_the_recorded_algorithm_is_the_one_that_sealed_the_text(algorithm):
    cryptor = kelmcrypt.Cryptor.shared()
    sealed = cryptor.encrypt("hello", password="pw", algorithm=algorithm)
    recorded = kelmcrypt.Cryptor.recorded_algorithm(sealed)
    assert recorded is algorithm
    assert cryptor.decrypt(sealed, password="pw", algorithm=recorded) == "hello"
    # Read from the header alone: a text whose body was altered still names it.
    assert kelmcrypt.Cryptor.recorded_algorithm(sealed[:-4] + ("AAAA" if sealed[-4:] != "AAAA" else "BBBB")) \
        is algorithm


@pytest.mark.parametrize("text", ["", "not cipher text", "QUJD", b"\xff\xfe", "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"])
def test_a_text_that_is_no_cipher_text_records_no_algorithm(text):
    assert kelmcrypt.Cryptor.recorded_algorithm(text) is None


def test_password_and_salt_reach_the_library_in_their_places():
    cryptor = kelmcrypt.Cryptor.shared()
    sealed = cryptor.encrypt("x", password="first", salt="second", algorithm=Algorithm.BLAKE2B)
    with pytest.raises(CipherCredentialsError):
        cryptor.decrypt(sealed, password="second", salt="first", algorithm=Algorithm.BLAKE2B)
    # The text records its algorithm; the other one does not open it.
    with pytest.raises(kelmcrypt.UnsupportedTextError) as mismatch:
        cryptor.decrypt(sealed, password="first", salt="second", algorithm=Algorithm.ARGON2ID)
    assert mismatch.value.code == ErrorCode.ALGORITHM_MISMATCH


def test_a_nul_byte_in_an_argument_is_refused_rather_than_cut_short():
    cryptor = kelmcrypt.Cryptor.shared()
    for arguments in [dict(plain_text=b"a\0b", password="p"), dict(plain_text="a", password="p\0assword"),
                      dict(plain_text="a", password="p", salt="s\0")]:
        with pytest.raises(ValueError, match="NUL"):
            cryptor.encrypt(**arguments)


def test_a_caller_s_bytearray_is_copied_not_wiped():
    secret = bytearray(b"caller's password")
    sealed = kelmcrypt.Cryptor.shared().encrypt("x", password=secret, algorithm=Algorithm.BLAKE2B)
    assert secret == bytearray(b"caller's password")
    assert kelmcrypt.Cryptor.shared().decrypt(sealed, password=secret, algorithm=Algorithm.BLAKE2B) == "x"


def test_a_closed_cryptor_refuses_use():
    cryptor = kelmcrypt.Cryptor()
    with cryptor:
        cryptor.encrypt("x", password="p", algorithm=Algorithm.BLAKE2B)
    with pytest.raises(ValueError, match="closed"):
        cryptor.encrypt("x", password="p", algorithm=Algorithm.BLAKE2B)


SEALING_FAMILIES = [KeyFamily.MASTER, KeyFamily.MASTER_SALTED, KeyFamily.SETUP, KeyFamily.AGENT,
                    KeyFamily.AGENT_SALTED, KeyFamily.APPROVAL_SALTED]


def test_every_key_family_round_trips_and_keeps_to_its_own_key(installation):
    installation.store("Agent", "Security", {"ApprovalKey": "approval key", "DynamicKey": "dynamic key"})
    cryptor = kelmcrypt.Cryptor.shared()
    sealed = {family: cryptor.encrypt_with(family, f"sealed by {family.name}") for family in SEALING_FAMILIES}
    for family, text in sealed.items():
        assert cryptor.decrypt_with(family, text) == f"sealed by {family.name}"
    # The master key with and without the server salt are two keys.
    with pytest.raises(CipherCredentialsError):
        cryptor.decrypt_with(KeyFamily.MASTER_SALTED, sealed[KeyFamily.MASTER])
    # The setup key is the server salt used as the password.
    assert cryptor.decrypt(sealed[KeyFamily.SETUP], password=SERVER_SALT) == "sealed by SETUP"


def test_the_dynamic_key_only_decrypts(installation):
    installation.store("Agent", "Security", {"DynamicKey": "dynamic key"})
    cryptor = kelmcrypt.Cryptor.shared()
    token = cryptor.encrypt("token", password="dynamic key")
    salted = cryptor.encrypt("salted token", password="dynamic key", salt=SERVER_SALT)
    assert cryptor.decrypt_with(KeyFamily.DYNAMIC, token) == "token"
    assert cryptor.decrypt_with(KeyFamily.DYNAMIC_SALTED, salted) == "salted token"
    for family in (KeyFamily.DYNAMIC, KeyFamily.DYNAMIC_SALTED):
        with pytest.raises(ValueError, match="only decrypts"):
            cryptor.encrypt_with(family, "x")
    encrypted_key = cryptor.encrypt_with(KeyFamily.MASTER, "dynamic key")
    assert cryptor.decrypt_auth_token(token, encrypted_key) == "token"
    with pytest.raises(kelmcrypt.MalformedTextError):
        cryptor.decrypt_auth_token(token, "not a cipher text")
    with pytest.raises(CipherCredentialsError):
        cryptor.decrypt_auth_token(token, cryptor.encrypt_with(KeyFamily.MASTER, "another dynamic key"))


def test_a_family_whose_key_is_missing_says_which_key(installation):
    installation.store("Agent", "Security", {})
    with pytest.raises(kelmcrypt.CipherNotFoundError) as missing:
        kelmcrypt.Cryptor.shared().encrypt_with(KeyFamily.APPROVAL_SALTED, "x")
    assert missing.value.code == ErrorCode.NOT_FOUND and "ApprovalKey" in missing.value.description
    assert isinstance(missing.value, kelmcrypt.NotFoundError) and isinstance(missing.value, CipherError)


def test_module_cryptor_round_trips_per_module(installation):
    installation.store("Agent", "KeyShare", {"SOM": "som-key", "som-key": "som password",
                                             "FRAMEWORK": "fw-key", "fw-key": "framework password"})
    with kelmcrypt.ModuleCryptor(ServiceModule.SOM) as som, \
            kelmcrypt.ModuleCryptor(ServiceModule.FRAMEWORK) as framework:
        sealed = som.encrypt("for SOM")
        assert som.decrypt(sealed) == "for SOM"
        with pytest.raises(CipherCredentialsError, match="FRAMEWORK"):
            framework.decrypt(sealed)
        assert kelmcrypt.Cryptor.shared().decrypt(sealed, password="som password", salt=SERVER_SALT) == "for SOM"
    with pytest.raises(kelmcrypt.InvalidArgumentError):
        kelmcrypt.ModuleCryptor(7)


def test_key_generator_results(installation):
    with kelmcrypt.KeyGenerator() as generator:
        assert generator.server_salt() == SERVER_SALT
        assert generator.server_salt_from_hash(1700000000) == SERVER_SALT
        # Only the low 32 bits of the hash count.
        assert generator.server_salt_from_hash(1700000000 + (1 << 32)) == SERVER_SALT
        assert len(generator.master_key()) == 26
        key = generator.new_key()
        assert len(key) == 32 and key.isalnum() and key != generator.new_key()
        salt = generator.salt_from_hash(-5)
        assert len(salt) == 20 and salt.isalnum() and salt == generator.salt_from_hash(-5)
        agent_key = generator.agent_key()
        assert len(agent_key) == 32
        assert generator.agent_key() == agent_key
