"""The README's worked example of the key chain ("Walking the chain from
outside the library"), checked two ways: key_chain_example.py, a client
written from the README alone, reads the known-answer vault directory and
must reach every figure the README prints; and the library itself must
derive the same master keys and salts as that client, for the example's
inputs and for edge cases of each rule."""

import os
import pathlib
import re
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidTag

import key_chain_example as client

ROOT = pathlib.Path(__file__).resolve().parents[2]
VAULT_DATA = ROOT / "tests" / "data" / "vault"


def readme_figures():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("#### Worked example", 1)[1]
    block = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    figures = {}
    for line in block.splitlines():
        name, value = line.split(":", 1)
        figures[name.strip()] = value.strip()
    return figures


FIGURES = readme_figures()


def hex_of(data):
    return data.hex()


def test_the_example_s_table_and_binding_are_the_known_answer_directory_s():
    table = client.parse_table((VAULT_DATA / "master-key-table").read_text())
    assert [FIGURES[f"table row {r}"] for r in range(7)] == [" ".join(map(str, row)) for row in table]
    assert FIGURES["endpoint key"] == (VAULT_DATA / "uuid").read_text().strip()


def test_a_client_written_from_the_readme_reaches_every_figure():
    table = client.parse_table((VAULT_DATA / "master-key-table").read_text())
    master_key = client.master_key(table)
    assert " ".join("U+%04X" % ord(c) for c in master_key.decode()) == FIGURES["master key"]
    assert str(len(master_key)) == FIGURES["master key bytes"]

    endpoint_key = FIGURES["endpoint key"]
    assert str(client.first_ten_digits(endpoint_key)) == FIGURES["first ten digits"]
    agent_salt = client.agent_salt(endpoint_key)
    assert agent_salt == FIGURES["agent salt"]

    vault = VAULT_DATA / "base" / "data" / "vault"
    master = client.Container(vault / "Master", "Master", "KeyChain", master_key, agent_salt.encode(),
                              client.BLAKE2B_ALGORITHM)
    assert hex_of(master.container_salt) == FIGURES["Master/KeyChain salt"]
    assert hex_of(master.key) == FIGURES["Master/KeyChain key"]
    assert hex_of(master.sealing_key) == FIGURES["Master sealing key"]
    record = master.entry(b"Agent", b"VaultCredentials")
    assert hex_of(record) == FIGURES["Agent record"]
    password, salt, algorithm = client.decode_credentials(record)
    assert (password.decode(), salt.decode(), str(algorithm)) == (
        FIGURES["Agent password"], FIGURES["Agent salt"], FIGURES["Agent algorithm"])
    agent_key, _, _ = client.decode_credentials(master.entry(b"Utility", b"VaultCredentials"))
    assert agent_key.decode() == FIGURES["agent key"]
    master.close()

    security = client.Container(vault / "Agent", "Agent", "Security", password, salt, algorithm)
    assert hex_of(security.container_salt) == FIGURES["Agent/Security salt"]
    assert hex_of(security.key) == FIGURES["Agent/Security key"]
    assert security.entry(b"ApprovalKey").decode() == FIGURES["ApprovalKey"]
    security.close()

    assert client.server_salt_from_hash(1700000000) == FIGURES["server salt of 1700000000"]


def test_a_wrong_master_key_does_not_open_the_key_check():
    # The client's key check is a real one: one changed byte of the master
    # key fails authentication.
    table = client.parse_table((VAULT_DATA / "master-key-table").read_text())
    table[1][3] += 1 << (1 + 3)  # entry 10 of the key, which no step moves
    assert client.master_key(table) != client.master_key(client.parse_table(
        (VAULT_DATA / "master-key-table").read_text()))
    with pytest.raises(InvalidTag):
        client.Container(VAULT_DATA / "base" / "data" / "vault" / "Master", "Master", "KeyChain",
                         client.master_key(table), FIGURES["agent salt"].encode(), client.BLAKE2B_ALGORITHM)


# ---- The library derives what the README says ---------------------------------

def library_says(code, **settings):
    """The output of code run in a fresh process (the library reads its
    settings once per process)."""
    environment = dict(os.environ, **settings)
    result = subprocess.run([sys.executable, "-c", "import kelmcrypt\n" + code], env=environment,
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


HOSTILE_TABLE = [
    # Negative values, a surrogate after the shift (0xD800 << 2), values
    # above 0x10FFFF and at the 64-bit ends: each becomes U+0000 or a
    # scalar by the README's rule.
    [-1, 0xD800 << 1, 0x110000, 65, 0x10FFFF << 4, -(2**63), 2**63 - 1],
    [0xDFFF << 1, 0x41 << 2, 0x263A << 3, 7 << 4, 0, 1, 2],
] + [[(r * 7 + c) * 1000 + 0x20 << (r + c) for c in range(7)] for r in range(2, 7)]


@pytest.mark.parametrize("table_text", [
    (VAULT_DATA / "master-key-table").read_text(),
    ",".join(str(v) for row in HOSTILE_TABLE for v in row),
], ids=["known-answer table", "hostile table"])
def test_the_library_s_master_key_is_the_readme_s(tmp_path, table_text):
    table_file = tmp_path / "table"
    table_file.write_text(table_text)
    expected = client.master_key(client.parse_table(table_text))
    shown = library_says("import sys\nsys.stdout.buffer.write(kelmcrypt.KeyGenerator().master_key().encode())",
                         KELMCRYPT_MASTER_KEY_TABLE=str(table_file))
    assert shown == expected


@pytest.mark.parametrize("endpoint_key", [
    "6A1F0C3E-9B27-4D58-8E41-0F2C7B9D5A63",
    "ABCDEF-no-digits",
    "12345",
    "99999999999999999999",
    "0000000000000000000000000000000000000000000000000000000000000001",
])
def test_the_library_s_agent_salt_is_the_readme_s(tmp_path, endpoint_key):
    uuid_file = tmp_path / "uuid"
    uuid_file.write_text(f"  {endpoint_key}\n")
    shown = library_says("print(kelmcrypt.KeyGenerator().agent_salt())", KELMCRYPT_PLATFORM_UUID_FILE=str(uuid_file))
    assert shown.decode().rstrip("\n") == client.agent_salt(endpoint_key)


HASHES = [0, 1, 9, 10, 61, 1700000000, 6103927458, -1, -10, -61, 2**31 - 1, -(2**31), 2**32 + 5,
          2**62 + 12345, 2**63 - 1, -(2**63)]


def test_the_library_s_salts_are_the_readme_s():
    code = ("g = kelmcrypt.KeyGenerator()\n"
            f"for h in {HASHES!r}:\n"
            "    print(g.salt_from_hash(h), g.server_salt_from_hash(h))\n")
    lines = library_says(code).decode().splitlines()
    assert lines == [f"{client.salt_from_hash(h)} {client.server_salt_from_hash(h)}" for h in HASHES]
