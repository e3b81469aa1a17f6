import os
import pickle
import re

import pytest

import kelmcrypt
from kelmcrypt.errors import error_for_code
from kelmcrypt import ErrorCode


# The class of each code from any call, and from an encryption or decryption
# (always a CipherError), with the built-in exception both derive from.
@pytest.mark.parametrize("code, cls, cipher_cls, builtin", [
    (1, kelmcrypt.KelmCryptError, kelmcrypt.CipherError, None),
    (2, kelmcrypt.InvalidArgumentError, kelmcrypt.CipherInvalidArgumentError, ValueError),
    (3, kelmcrypt.NotFoundError, kelmcrypt.CipherNotFoundError, LookupError),
    (4, kelmcrypt.CredentialsError, kelmcrypt.CipherCredentialsError, None),
    (5, kelmcrypt.InvalidArgumentError, kelmcrypt.CipherInvalidArgumentError, ValueError),
    (6, kelmcrypt.CorruptDataError, kelmcrypt.CipherCorruptDataError, None),
    (7, kelmcrypt.StorageError, kelmcrypt.CipherStorageError, None),
    (8, kelmcrypt.KelmCryptError, kelmcrypt.CipherError, None),
    (9, kelmcrypt.StorageError, kelmcrypt.CipherStorageError, None),
    (10, kelmcrypt.CredentialsError, kelmcrypt.CipherCredentialsError, None),
    (11, kelmcrypt.CredentialsError, kelmcrypt.CipherCredentialsError, None),
    (12, kelmcrypt.EmptyPasswordError, kelmcrypt.EmptyPasswordError, ValueError),
    (13, kelmcrypt.MalformedTextError, kelmcrypt.MalformedTextError, ValueError),
    (14, kelmcrypt.UnsupportedTextError, kelmcrypt.UnsupportedTextError, None),
    (15, kelmcrypt.UnsupportedTextError, kelmcrypt.UnsupportedTextError, None),
    (16, kelmcrypt.UnsupportedTextError, kelmcrypt.UnsupportedTextError, None),
    (17, kelmcrypt.UnsupportedTextError, kelmcrypt.UnsupportedTextError, None),
    (18, kelmcrypt.KeyUnavailableError, kelmcrypt.CipherKeyUnavailableError, None),
    (19, kelmcrypt.KeyUnavailableError, kelmcrypt.CipherKeyUnavailableError, None),
])
def test_each_code_has_its_class(code, cls, cipher_cls, builtin):
    for cipher, expected in ((False, cls), (True, cipher_cls)):
        error = error_for_code(code, "the description", cipher=cipher)
        assert type(error) is expected and error.code == code and str(error).endswith(f"[{error.code.name}]")
        assert error.description == "the description"
        # The cipher form is still caught by the code's class, and by
        # CipherError; the plain form is a CipherError only for the codes
        # no other call gives.
        assert isinstance(error, cls)
        assert isinstance(error, kelmcrypt.CipherError) == (cipher or code >= 12 and code <= 17)
        if builtin:
            assert isinstance(error, builtin)
        # Pickled (as multiprocessing does) with its class and code.
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is expected and copy.code == code and str(copy) == str(error)


def test_a_code_of_a_later_library_is_kept():
    error = error_for_code(99, "new reason")
    assert type(error) is kelmcrypt.KelmCryptError and error.code == 99 and "code 99" in str(error)
    cipher = error_for_code(99, "new reason", cipher=True)
    assert type(cipher) is kelmcrypt.CipherError and cipher.code == 99


def _source(*parts):
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", *parts)) as f:
        return f.read()


def test_the_codes_are_those_of_the_header():
    declared = dict(re.findall(r"KELM_ERROR_(\w+) = (\d+)", _source("include", "kelmcrypt", "error_code.h")))
    assert {name: int(value) for name, value in declared.items()} == {e.name: e.value for e in ErrorCode}


def test_every_code_has_its_cpp_name_and_its_row_in_the_documentation():
    # The C++ FailureCode is defined from the C names; the documentation's
    # table gives number, C name and C++ name for each.
    cpp = dict(re.findall(r"^\s*(\w+) = KELM_ERROR_(\w+),", _source("include", "kelmcrypt", "Failure.h"), re.M))
    assert sorted(cpp.values()) == sorted(e.name for e in ErrorCode)
    rows = re.findall(r"^\| (\d+) \| `KELM_ERROR_(\w+)` \| `(\w+)` \|", _source("docs", "api.md"), re.M)
    assert [(int(number), c_name, cpp_name) for number, c_name, cpp_name in rows] == \
        [(e.value, e.name, next(k for k, v in cpp.items() if v == e.name)) for e in ErrorCode]


def test_the_package_version_is_the_project_s_and_the_library_s():
    project = os.path.join(os.path.dirname(__file__), "..", "pyproject.toml")
    with open(project) as f:
        version = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)
    assert kelmcrypt.__version__ == version
    assert kelmcrypt.version() == version
    expected = os.environ.get("KELMCRYPT_PROJECT_VERSION")
    if expected:
        assert version == expected
