import configparser
import os
import re

import pytest

import kelmcrypt
from kelmcrypt.errors import error_for_code
from kelmcrypt import ErrorCode


@pytest.mark.parametrize("code, cls, builtin", [
    (1, kelmcrypt.KelmCryptError, None),
    (2, kelmcrypt.InvalidArgumentError, ValueError),
    (3, kelmcrypt.NotFoundError, LookupError),
    (4, kelmcrypt.CredentialsError, None),
    (5, kelmcrypt.InvalidArgumentError, ValueError),
    (6, kelmcrypt.CorruptDataError, None),
    (7, kelmcrypt.StorageError, None),
    (8, kelmcrypt.KelmCryptError, None),
    (9, kelmcrypt.StorageError, None),
    (10, kelmcrypt.CredentialsError, None),
    (11, kelmcrypt.CredentialsError, None),
])
def test_each_code_has_its_class(code, cls, builtin):
    error = error_for_code(code, "the description")
    assert type(error) is cls and error.code == code and error.code.name in str(error)
    assert error.description == "the description"
    if builtin:
        assert isinstance(error, builtin)


def test_a_code_of_a_later_library_is_kept():
    error = error_for_code(99, "new reason")
    assert type(error) is kelmcrypt.KelmCryptError and error.code == 99 and "code 99" in str(error)


def test_the_codes_are_those_of_the_header():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "..", "include", "kelmcrypt", "kelmcrypt.h")
    with open(header) as f:
        declared = dict(re.findall(r"KELM_ERROR_(\w+) = (\d+)", f.read()))
    assert {name: int(value) for name, value in declared.items()} == {e.name: e.value for e in ErrorCode}


def test_the_package_version_is_the_library_s():
    project = os.path.join(os.path.dirname(__file__), "..", "pyproject.toml")
    with open(project) as f:
        version = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)
    assert kelmcrypt.version() == version
    expected = os.environ.get("KELMCRYPT_PROJECT_VERSION")
    if expected:
        assert version == expected
