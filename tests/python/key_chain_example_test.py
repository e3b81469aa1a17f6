"""docs/key-chain.md, "Walking the chain from outside the library",
checked two ways: key_chain_example.py, a client written from the documents
alone, reads the known-answer vault directory and must reach every figure
of the worked example; and the library itself must derive the same master
keys and salts as that client, for the example's inputs, for edge cases of
each rule, and for every form the document's tables list, with the result
the table gives."""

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
KEY_CHAIN = (ROOT / "docs" / "key-chain.md").read_text(encoding="utf-8")


def example_figures():
    section = re.split(r"(?m)^#+ Worked example$", KEY_CHAIN, maxsplit=1)[1]
    block = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    figures = {}
    for line in block.splitlines():
        name, value = line.split(":", 1)
        figures[name.strip()] = value.strip()
    return figures


FIGURES = example_figures()


def unescape(text):
    """The bytes a text in the document's code quotes stands for: \\xHH a
    byte, \\uHHHH a character in UTF-8, \\t \\n \\v \\f \\r the controls."""
    controls = {"t": b"\t", "n": b"\n", "v": b"\v", "f": b"\f", "r": b"\r"}
    out = bytearray()
    for escape, hex_byte, hex_char, control, other in re.findall(
            r"(\\(?:x([0-9a-fA-F]{2})|u([0-9a-fA-F]{4})|([tnvfr])))|(.)", text, re.S):
        if hex_byte:
            out.append(int(hex_byte, 16))
        elif hex_char:
            out += chr(int(hex_char, 16)).encode("utf-8")
        elif control:
            out += controls[control]
        else:
            out += other.encode("utf-8")
    return bytes(out)


def document_table(heading):
    """The rows of the document's table whose header row is `heading` (its
    cells), each a list of cells; a cell's first code quote stands for the
    cell where there is one."""
    header = "| " + " | ".join(heading) + " |"
    lines = KEY_CHAIN.split("\n")
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        rows.append([quoted.group(1) if (quoted := re.match(r"`([^`]*)`", cell)) else cell for cell in cells])
    assert rows, heading
    return rows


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


# ---- The library derives what the document says -------------------------------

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
    # scalar by the document's rule.
    [-1, 0xD800 << 1, 0x110000, 65, 0x10FFFF << 4, -(2**63), 2**63 - 1],
    [0xDFFF << 1, 0x41 << 2, 0x263A << 3, 7 << 4, 0, 1, 2],
] + [[(r * 7 + c) * 1000 + 0x20 << (r + c) for c in range(7)] for r in range(2, 7)]


@pytest.mark.parametrize("table_text", [
    (VAULT_DATA / "master-key-table").read_text(),
    ",".join(str(v) for row in HOSTILE_TABLE for v in row),
], ids=["known-answer table", "hostile table"])
def test_the_library_s_master_key_is_the_document_s(tmp_path, table_text):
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
def test_the_library_s_agent_salt_is_the_document_s(tmp_path, endpoint_key):
    uuid_file = tmp_path / "uuid"
    uuid_file.write_text(f"  {endpoint_key}\n")
    shown = library_says("print(kelmcrypt.KeyGenerator().agent_salt())", KELMCRYPT_PLATFORM_UUID_FILE=str(uuid_file))
    assert shown.decode().rstrip("\n") == client.agent_salt(endpoint_key)


HASHES = [0, 1, 9, 10, 61, 1700000000, 6103927458, -1, -10, -61, 2**31 - 1, -(2**31), 2**32 + 5,
          2**62 + 12345, 2**63 - 1, -(2**63)]


def test_the_library_s_salts_are_the_document_s():
    code = ("g = kelmcrypt.KeyGenerator()\n"
            f"for h in {HASHES!r}:\n"
            "    print(g.salt_from_hash(h), g.server_salt_from_hash(h))\n")
    lines = library_says(code).decode().splitlines()
    assert lines == [f"{client.salt_from_hash(h)} {client.server_salt_from_hash(h)}" for h in HASHES]


# ---- The forms the document's tables list --------------------------------------

TABLE_ITEMS = (VAULT_DATA / "master-key-table").read_text().split()
# Item 10 is row 1, column 3: a cell of the key that no step moves.
ITEM_IN_THE_KEY = 10


def library_master_key(tmp_path, table):
    """The library's master key for a table file holding `table` (bytes),
    or None when the library finds it malformed."""
    table_file = tmp_path / "table"
    table_file.write_bytes(table)
    shown = library_says("import sys\n"
                         "try:\n"
                         "    key = kelmcrypt.KeyGenerator().master_key()\n"
                         "except kelmcrypt.KeyUnavailableError:\n"
                         "    sys.exit(0)\n"
                         "sys.stdout.buffer.write(b'key:' + key.encode())",
                         KELMCRYPT_MASTER_KEY_TABLE=str(table_file))
    return shown[len(b"key:"):] if shown.startswith(b"key:") else None


def client_master_key(table):
    try:
        return client.master_key(client.parse_table(table))
    except ValueError:
        return None


@pytest.mark.parametrize("item,read_as", document_table(["item", "read as"]))
def test_each_table_item_reads_as_the_document_says(tmp_path, item, read_as):
    items = [item.encode() for item in TABLE_ITEMS]
    items[ITEM_IN_THE_KEY] = unescape(item)
    table = b" ".join(items)
    if read_as == "refused":
        with pytest.raises(ValueError):
            client.parse_table(table)
        assert library_master_key(tmp_path, table) is None
    else:
        parsed = client.parse_table(table)
        assert parsed[ITEM_IN_THE_KEY // 7][ITEM_IN_THE_KEY % 7] == int(read_as)
        assert library_master_key(tmp_path, table) == client.master_key(parsed)


@pytest.mark.parametrize("where,text,result", document_table(["where", "text", "result"]))
def test_what_may_stand_between_table_items_is_as_the_document_says(tmp_path, where, text, result):
    assert result in ("accepted", "refused") and where in ("between items", "around the items")
    items = [item.encode() for item in TABLE_ITEMS]
    if where == "between items":
        table = unescape(text).join(items)
    else:
        table = unescape(text) + b" ".join(items) + unescape(text)
    expected = client.master_key(client.parse_table(b" ".join(items))) if result == "accepted" else None
    assert client_master_key(table) == expected
    assert library_master_key(tmp_path, table) == expected


def library_agent_salt(tmp_path, uuid_file_content):
    """The library's agent salt (bytes) for a UUID file holding the given
    bytes, or None when it reads no binding from it."""
    uuid_file = tmp_path / "uuid"
    uuid_file.write_bytes(uuid_file_content)
    shown = library_says("import sys\n"
                         "from kelmcrypt import _native\n"
                         "generator = kelmcrypt.KeyGenerator()\n"
                         "library = _native.library()\n"
                         "salt = _native.take_bytes(library.SecureKeyGenerator_fetchAgentSalt(generator._live()))\n"
                         "sys.stdout.buffer.write(b'salt:' + bytes(salt) if salt else b'')",
                         KELMCRYPT_PLATFORM_UUID_FILE=str(uuid_file))
    return shown[len(b"salt:"):] if shown.startswith(b"salt:") else None


@pytest.mark.parametrize("endpoint_key,h", [row[:2] for row in document_table(["endpoint key", "`h`"])])
def test_the_first_ten_digits_are_as_the_document_says(tmp_path, endpoint_key, h):
    key = unescape(endpoint_key)
    assert client.first_ten_digits(key) == int(h)
    assert library_agent_salt(tmp_path, key) == client.salt_from_hash(int(h)).encode() + key


@pytest.mark.parametrize("content,endpoint_key", [row[:2] for row in document_table(["file holds", "endpoint key"])])
def test_a_uuid_file_is_read_as_the_document_says(tmp_path, content, endpoint_key):
    data = unescape(content)
    if endpoint_key == "refused":
        assert client.endpoint_key_of_uuid_file(data) is None
        assert library_agent_salt(tmp_path, data) is None
    else:
        assert client.endpoint_key_of_uuid_file(data) == unescape(endpoint_key)
        assert library_agent_salt(tmp_path, data) == client.agent_salt(unescape(endpoint_key))


SERVER_INFORMATION = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                      b"  <key>INSTALLTIME</key>\n  %s\n</dict>\n</plist>\n")


def test_install_times_are_read_as_the_document_says(tmp_path):
    rows = document_table(["`INSTALLTIME` entry", "server salt of"])
    base = tmp_path / "agent"
    (base / "data").mkdir(parents=True)
    information = base / "data" / "serverinfo.plist"
    entries = [SERVER_INFORMATION % unescape(entry) for entry, _ in rows]
    # One process reads each file in turn: the server salt is read afresh
    # at every call.
    code = ("import sys\n"
            f"kelmcrypt.set_base_path({str(base)!r})\n"
            f"for entry in {entries!r}:\n"
            f"    with open({str(information)!r}, 'wb') as f:\n"
            "        f.write(entry)\n"
            "    try:\n"
            "        print(kelmcrypt.KeyGenerator().server_salt())\n"
            "    except kelmcrypt.KeyUnavailableError:\n"
            "        print('refused')\n")
    shown = library_says(code).decode().splitlines()
    assert len(shown) == len(rows)
    for (entry, salt_of), entry_bytes, library_salt in zip(rows, entries, shown):
        value = client.install_time(entry_bytes)
        if salt_of == "refused":
            assert (value, library_salt) == (None, "refused"), entry
        else:
            assert value is not None, entry
            assert client.server_salt_from_hash(value) == client.server_salt_from_hash(int(salt_of)), entry
            assert library_salt == client.server_salt_from_hash(int(salt_of)), entry
