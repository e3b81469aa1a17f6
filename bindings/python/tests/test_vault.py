import os

import pytest

import kelmcrypt
from kelmcrypt import ErrorCode, NotFoundError

from conftest import run_python


def test_a_vault_stores_retrieves_lists_deletes_and_wipes(installation):
    with kelmcrypt.Vault.open("Tools", "Main") as vault:
        vault.store("greeting", "hello \u2603")
        vault.store(b"raw", b"\xff\xfe not UTF-8")
        vault.store("empty", "")
        assert vault.retrieve("greeting") == "hello \u2603"
        assert vault.retrieve_bytes("raw") == b"\xff\xfe not UTF-8"
        with pytest.raises(UnicodeDecodeError):
            vault.retrieve("raw")
        assert vault.retrieve("empty") == ""
        assert vault.keys() == ["empty", "greeting", "raw"]
        vault.delete("greeting")
        vault.delete("greeting")  # an absent key: no error
        assert vault.get("greeting") is None and vault.get("greeting", "default") == "default"
        with pytest.raises(NotFoundError) as missing:
            vault.retrieve("greeting")
        assert missing.value.code == ErrorCode.NOT_FOUND and isinstance(missing.value, LookupError)
        assert "greeting" in missing.value.description
        vault.wipe_all()
        assert vault.keys() == []
    with pytest.raises(ValueError, match="closed"):
        vault.keys()


def test_values_written_by_one_handle_are_read_by_another(installation):
    with kelmcrypt.Vault.open("Tools", "Main") as writer:
        writer.store("k", "v")
    with kelmcrypt.Vault.open("Tools", "Main", create=False) as reader:
        assert reader.retrieve("k") == "v"
    for create in (False, True):
        with kelmcrypt.Vault.open_master(create=create) as master:
            # The module's credentials record, made with its first vault.
            assert "Tools" in master.keys()


def test_the_first_opening_of_the_master_vault_makes_it(installation):
    with pytest.raises(NotFoundError):
        kelmcrypt.Vault.open_master(create=False)
    with kelmcrypt.Vault.open_master() as master:
        assert master.keys() == []
    with kelmcrypt.Vault.open_master(create=False) as master:
        assert master.keys() == []


def test_opening_without_create_makes_nothing(installation):
    for module, submodule in [("Nobody", "Main"), ("Tools", "Other")]:
        with pytest.raises(NotFoundError) as missing:
            kelmcrypt.Vault.open(module, submodule, create=False)
        assert missing.value.code == ErrorCode.NOT_FOUND
        if module == "Nobody":
            assert not os.path.exists(os.path.join(installation.base, "data", "vault", "Nobody"))
        kelmcrypt.Vault.open("Tools", "Main").close()


def test_no_installation_is_made_where_none_is(tmp_path):
    # A mistyped base path: the opening says there is no installation there,
    # and makes neither it nor a binding secret.
    base = tmp_path / "typo" / "deeper" / "agnet"
    binding = tmp_path / "machine" / "binding"
    code = (
        "import kelmcrypt\n"
        "kelmcrypt.set_base_path(%r)\n"
        "try:\n"
        "    with kelmcrypt.Vault.open('Tools', 'Main') as vault:\n"
        "        vault.store('greeting', 'hello')\n"
        "except kelmcrypt.NotFoundError as failure:\n"
        "    print(failure.description)\n" % str(base)
    )
    result = run_python(code, KELMCRYPT_BINDING_FILE=str(binding))
    assert result.returncode == 0, result.stderr
    assert "there is no agent installation at " + str(base) in result.stdout
    assert not (tmp_path / "typo").exists()
    assert not (tmp_path / "machine").exists()


@pytest.mark.parametrize("module, submodule", [("", "Main"), ("..", "Main"), ("a/b", "Main")])
def test_an_unusable_name_is_an_invalid_argument(installation, module, submodule):
    with pytest.raises(kelmcrypt.InvalidArgumentError) as refused:
        kelmcrypt.Vault.open(module, submodule)
    assert refused.value.code in (ErrorCode.INVALID_NAME, ErrorCode.INVALID_ARGUMENT)
    assert isinstance(refused.value, ValueError)


def test_paths_follow_the_base_path(installation):
    paths = kelmcrypt.agent_paths()
    assert kelmcrypt.base_path() == installation.base == paths.base
    assert paths.vault == os.path.join(installation.base, "data", "vault")
    assert paths.user_logs == os.path.join(installation.base, "logs", "UserLogs")


def test_rotation_and_recovery(installation):
    installation.store("Tools", "Main", {"k": "v"})
    assert kelmcrypt.recover_interrupted_rotation() is False
    with pytest.raises(kelmcrypt.CredentialsError) as refused:
        kelmcrypt.rotate_master_vault("", "salt")
    assert refused.value.code == ErrorCode.WRONG_CREDENTIALS
    with pytest.raises(kelmcrypt.CredentialsError) as unreadable:
        kelmcrypt.rebind_master_vault(uuid_file=os.path.join(installation.base, "no-such-uuid"))
    assert unreadable.value.code == ErrorCode.BINDING_UNREADABLE and "no-such-uuid" in str(unreadable.value)
    with kelmcrypt.Vault.open("Tools", "Main") as vault:
        assert vault.retrieve("k") == "v"
    assert "binding secret" in kelmcrypt.describe_machine_binding()


def test_the_library_is_found_through_the_variable_and_refused_when_missing(tmp_path):
    shown = run_python("import kelmcrypt; print(kelmcrypt.version())")
    assert shown.returncode == 0, shown.stderr
    missing = str(tmp_path / "libKelmCrypt.so.1")
    refused = run_python("import kelmcrypt\n"
                         "try:\n    kelmcrypt.version()\n"
                         "except kelmcrypt.LibraryNotFoundError as e:\n    print('refused:', e)\n",
                         KELMCRYPT_LIBRARY=missing)
    assert refused.returncode == 0, refused.stderr
    assert refused.stdout.startswith("refused: cannot load libKelmCrypt: " + missing)
