"""A client of the agent's key chain written from the documents alone
(docs/key-chain.md, docs/cipher-text-format.md, docs/vault-store.md): it
reads a master-key table, a UUID file and a server information file as
those documents say, derives the master credentials and the salts, reads a
module's credentials record from the master vault and a value from the
module's vault, with Python's hashlib, plistlib, sqlite3 and unicodedata
and the ChaCha20-Poly1305 of the `cryptography` package. It shares no code
with the library.

key_chain_example_test.py runs it over the known-answer vault directory
(tests/data/vault), checks every figure of the worked example in
docs/key-chain.md, and checks the forms its tables list against both this
client and the library.
"""

import hashlib
import plistlib
import re
import sqlite3
import struct
import unicodedata

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

# ---- The master key ----------------------------------------------------------

N = 7
MASTER_KEY_LENGTH = 26


MAX_TABLE_BYTES = 64 * 1024
_WHITE = "[ \t\n\v\f\r]"
_ITEM = "-?[0-9]+"
_TABLE = re.compile(rf"{_WHITE}*({_ITEM}(?:(?:{_WHITE}+|{_WHITE}*,{_WHITE}*){_ITEM})*){_WHITE}*")


def parse_table(text):
    """The 49 integers of a master-key table file, row by row, by the
    grammar of docs/key-chain.md ("The master-key table file"). ValueError
    for anything else."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if len(data) > MAX_TABLE_BYTES:
        raise ValueError("larger than 64 KiB")
    # Only ASCII can match; any other byte is refused by the grammar.
    match = _TABLE.fullmatch(data.decode("latin-1"))
    if not match:
        raise ValueError("not a master-key table")
    values = [int(item) for item in re.findall(_ITEM, match.group(1))]
    if len(values) != N * N:
        raise ValueError(f"expected {N * N} integers, got {len(values)}")
    if any(not -2**63 <= value < 2**63 for value in values):
        raise ValueError("an integer outside the signed 64-bit range")
    return [values[r * N:(r + 1) * N] for r in range(N)]


def is_scalar(value):
    return 0 <= value <= 0x10FFFF and not 0xD800 <= value <= 0xDFFF


def master_key(table):
    m = [[table[r][c] >> (r + c) for c in range(N)] for r in range(N)]  # arithmetic shift
    m = [[v if is_scalar(v) else 0 for v in row] for row in m]
    for i in range(N // 2 + 1):
        m[i][N - 1 - i], m[N - 1 - i][i] = m[N - 1 - i][i], m[i][N - 1 - i]
    for i in range(N // 2 + 1):
        m[i][i], m[N - 1 - i][N - 1 - i] = m[N - 1 - i][N - 1 - i], m[i][i]
    for c in (0, 2, 5):
        for r in range(N // 2 + 1):
            m[r][c], m[N - 1 - r][c] = m[N - 1 - r][c], m[r][c]
    for r in (1, 4, 6):
        for j in range(N // 2 + 1):
            m[r][j], m[r][N - 1 - j] = m[r][N - 1 - j], m[r][j]
    flat = [v for row in m for v in row][:MASTER_KEY_LENGTH]
    return "".join(map(chr, flat)).encode("utf-8")


# ---- Salts -------------------------------------------------------------------

SALT_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
SERVER_SALT_ALPHABET = SALT_ALPHABET[:52]
SALT_LENGTH = 20


def signed(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def quotient_toward_zero(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def salt_from_hash(h):
    """20 letters and digits; 64-bit arithmetic that wraps."""
    modulus = len(SALT_ALPHABET) - 1
    s = h & (2**64 - 1)
    out = []
    for _ in range(SALT_LENGTH):
        seed = signed(s, 64)
        out.append(SALT_ALPHABET[seed % modulus])  # Python's % is never negative
        s = (s + quotient_toward_zero(seed, 10)) & (2**64 - 1)
    return "".join(out)


def server_salt_from_hash(h):
    """20 letters; 32-bit arithmetic on the low 32 bits of h."""
    modulus = len(SERVER_SALT_ALPHABET) - 1
    s = h & (2**32 - 1)
    out = []
    for _ in range(SALT_LENGTH):
        seed = signed(s, 32)
        v = s if seed >= 0 else (s + 2**31) & (2**32 - 1)
        out.append(SERVER_SALT_ALPHABET[v % modulus])
        s = (s + quotient_toward_zero(seed, 10)) & (2**32 - 1)
    return "".join(out)


def first_ten_digits(endpoint_key):
    """h of an endpoint key (str, or the bytes of a binding): its first ten
    characters of a Unicode numeric type, read as a decimal number when all
    of them are ASCII digits, 0 otherwise or when there are none. A byte
    that is no UTF-8 counts as a character that is not numeric."""
    data = endpoint_key.encode("utf-8") if isinstance(endpoint_key, str) else bytes(endpoint_key)
    # An ill-formed sequence becomes U+FFFD, which is not numeric.
    kept = [c for c in data.decode("utf-8", "replace") if unicodedata.numeric(c, None) is not None][:10]
    if any(not "0" <= c <= "9" for c in kept):
        return 0
    return int("".join(kept)) if kept else 0


def agent_salt(endpoint_key):
    """salt(h) followed by the endpoint key: str for a str, bytes for bytes."""
    salt = salt_from_hash(first_ten_digits(endpoint_key))
    return salt + endpoint_key if isinstance(endpoint_key, str) else salt.encode() + bytes(endpoint_key)


MAX_UUID_FILE_BYTES = 1024


def endpoint_key_of_uuid_file(data):
    """The endpoint key a UUID file's bytes give: less ASCII white space at
    both ends. None when it holds nothing else, or is too large."""
    if len(data) > MAX_UUID_FILE_BYTES:
        return None
    key = bytes(data).strip(b" \t\n\v\f\r")
    return key or None


def install_time(server_information):
    """INSTALLTIME of a server information file's bytes (XML or binary
    property list): a string of an optional sign and ASCII digits within the
    signed 64-bit range. None when there is no such entry."""
    entry = plistlib.loads(server_information).get("INSTALLTIME")
    if not isinstance(entry, str) or not re.fullmatch("[+-]?[0-9]+", entry):
        return None
    value = int(entry)
    return value if -2**63 <= value < 2**63 else None


# ---- Vault files -------------------------------------------------------------

BLAKE2B_ALGORITHM = 1


def container_key(password, salt, container_salt):
    """Version 1, algorithm 1 (keyed BLAKE2b), the container salt as the
    message salt."""
    password_key = hashlib.blake2b(password, digest_size=64).digest()
    return hashlib.blake2b(b"KelmCrypt blake2b key v1" + container_salt + salt,
                           digest_size=32, key=password_key).digest()


def subkey(key, number):
    """libsodium's crypto_kdf_derive_from_key(32, number, "KCvault1", key)."""
    return hashlib.blake2b(b"", digest_size=32, key=key, salt=struct.pack("<Q", number) + bytes(8),
                           person=b"KCvault1" + bytes(8)).digest()


def field(value):
    return struct.pack(">Q", len(value)) + value


def hchacha20(key, nonce16):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def quarter(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = (list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key))
         + list(struct.unpack("<4I", nonce16)))
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            quarter(s, a, b, c, d)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha20poly1305_open(key, nonce, sealed, associated):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).decrypt(b"\0\0\0\0" + nonce[16:], sealed, associated)


class Container:
    """One container of a vault file, opened with credentials."""

    def __init__(self, path, name, container, password, salt, algorithm):
        self.name, self.container = name.encode(), container.encode()
        # immutable: read the file as it is, make no side files.
        self.db = sqlite3.connect(f"file:{path}?immutable=1", uri=True)
        (application_id,) = self.db.execute("PRAGMA application_id").fetchone()
        (user_version,) = self.db.execute("PRAGMA user_version").fetchone()
        assert (application_id, user_version) == (0x4B435631, 1), (application_id, user_version)
        row = self.db.execute("SELECT id, algorithm, salt, check_nonce, check_sealed FROM kelmcrypt_containers "
                              "WHERE name = ?", (self.container,)).fetchone()
        self.id, stored_algorithm, self.container_salt, check_nonce, check_sealed = row
        assert stored_algorithm == algorithm == BLAKE2B_ALGORITHM
        self.key = container_key(password, salt, self.container_salt)
        self.sealing_key = subkey(self.key, 1)
        check = xchacha20poly1305_open(self.sealing_key, check_nonce, check_sealed,
                                       field(b"KelmCrypt vault key check v1") + field(self.name)
                                       + field(self.container))
        assert check == b"KelmCrypt vault key check"

    def entry(self, key, type_name=b""):
        nonce, sealed, stored_type = self.db.execute(
            f'SELECT nonce, sealed, type_name FROM "container_{self.id}" WHERE entry_key = ?', (key,)).fetchone()
        assert bytes(stored_type or b"") == type_name
        return xchacha20poly1305_open(self.sealing_key, nonce, sealed,
                                      field(b"KelmCrypt vault entry v1") + field(self.name) + field(self.container)
                                      + field(key) + field(type_name))

    def close(self):
        self.db.close()


def decode_credentials(record):
    """A credentials record: version 1, password and salt each with a 32-bit
    big-endian length, the algorithm byte."""
    assert record[0] == 1
    offset = 1
    fields = []
    for _ in range(2):
        (length,) = struct.unpack_from(">I", record, offset)
        fields.append(record[offset + 4:offset + 4 + length])
        offset += 4 + length
    assert offset == len(record) - 1
    return fields[0], fields[1], record[offset]
