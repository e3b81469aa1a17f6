#!/usr/bin/env python3
"""Recomputes the known-answer cipher texts of docs/cipher-text-format.md ("Known answers"),
of every format version, without libsodium: BLAKE2b from hashlib, Argon2id and ChaCha20-Poly1305 from
the `cryptography` package (44 or later, on OpenSSL 3.2 or later), HChaCha20
written out below. Each primitive is first checked against the independent
vectors of tests/data/kat. Not part of the test run; CipherFormatTest.cpp
holds the printed values."""
import base64
import hashlib
import json
import pathlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter_round(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = (list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key))
         + list(struct.unpack("<4I", nonce16)))
    for _ in range(10):
        quarter_round(s, 0, 4, 8, 12)
        quarter_round(s, 1, 5, 9, 13)
        quarter_round(s, 2, 6, 10, 14)
        quarter_round(s, 3, 7, 11, 15)
        quarter_round(s, 0, 5, 10, 15)
        quarter_round(s, 1, 6, 11, 12)
        quarter_round(s, 2, 7, 8, 13)
        quarter_round(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha20poly1305_seal(key, nonce, plain, associated):
    subkey = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(subkey).encrypt(b"\0\0\0\0" + nonce[16:], plain, associated)


def self_check():
    # HChaCha20 test vector of the XChaCha draft, section 2.2.1.
    out = hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927"))
    assert out.hex() == "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"
    here = pathlib.Path(__file__).resolve().parent
    kat = json.loads((here / "../../data/kat/rfc_vectors.json").read_text())
    for v in kat["aead"]:
        if "XCHACHA" in v["algorithm"]:
            out = xchacha20poly1305_seal(bytes.fromhex(v["key"]), bytes.fromhex(v["nonce"]),
                                         bytes.fromhex(v["plaintext"]), bytes.fromhex(v["aad"]))
            assert out.hex() == v["combined_ciphertext_and_tag"], v["id"]
    for v in kat["argon2_rfc9106"]:
        if v["algorithm"] == "Argon2id":
            key = Argon2id(salt=bytes.fromhex(v["salt"]), length=v["tag_length"], iterations=v["passes"],
                           lanes=v["lanes"], memory_cost=v["memory_kib"], ad=bytes.fromhex(v["associated_data"]),
                           secret=bytes.fromhex(v["secret"])).derive(bytes.fromhex(v["password"]))
            assert key.hex() == v["tag"], v["id"]


def cipher_text(algorithm, password, salt, message_salt, nonce, plain, passes=None, memory_kib=None):
    header = bytes([1, algorithm])
    if algorithm == 0:
        header += struct.pack("<II", passes, memory_kib)
        argon2_salt = hashlib.blake2b(b"KelmCrypt argon2id salt v1" + message_salt + salt, digest_size=16).digest()
        key = Argon2id(salt=argon2_salt, length=32, iterations=passes, lanes=1,
                       memory_cost=memory_kib).derive(password)
    else:
        password_key = hashlib.blake2b(password, digest_size=64).digest()
        key = hashlib.blake2b(b"KelmCrypt blake2b key v1" + message_salt + salt, digest_size=32,
                              key=password_key).digest()
    header += message_salt + nonce
    return base64.b64encode(header + xchacha20poly1305_seal(key, nonce, plain, header)).decode()


def cipher_text_v2(password, salt, key_salt, message_salt, nonce, plain, passes, memory_kib):
    header = bytes([2, 0]) + struct.pack("<II", passes, memory_kib) + key_salt + message_salt + nonce
    argon2_salt = hashlib.blake2b(b"KelmCrypt argon2id key salt v2" + key_salt + salt, digest_size=16).digest()
    password_key = Argon2id(salt=argon2_salt, length=32, iterations=passes, lanes=1,
                            memory_cost=memory_kib).derive(password)
    key = hashlib.blake2b(b"KelmCrypt message key v2" + message_salt, digest_size=32, key=password_key).digest()
    return base64.b64encode(header + xchacha20poly1305_seal(key, nonce, plain, header)).decode()


def main():
    self_check()
    message_salt = bytes(range(0x00, 0x10))
    nonce = bytes(range(0x10, 0x28))
    args = (b"correct horse", b"pepper\0salt", message_salt, nonce, b"attack at dawn")
    print("algorithm 1:                    ", cipher_text(1, *args))
    print("algorithm 0, 1 pass, 8 KiB:     ", cipher_text(0, *args, 1, 8))
    print("algorithm 0, 2 passes, 64 MiB:  ", cipher_text(0, *args, 2, 65536))
    # Version 2 (algorithm 0 only): key salt 00..0f, message salt 10..1f,
    # nonce 20..37, as one draw of 56 counting bytes gives them.
    v2 = (b"correct horse", b"pepper\0salt", bytes(range(0x00, 0x10)), bytes(range(0x10, 0x20)),
          bytes(range(0x20, 0x38)), b"attack at dawn")
    print("version 2, 1 pass, 8 KiB:       ", cipher_text_v2(*v2, 1, 8))
    print("version 2, 2 passes, 64 MiB:    ", cipher_text_v2(*v2, 2, 65536))


if __name__ == "__main__":
    main()
