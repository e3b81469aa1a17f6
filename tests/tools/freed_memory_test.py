"""The kelmcrypt tool leaves no copy of a secret in the memory it frees.

Every command runs with a preloaded library (FreedMemoryDump.c) that writes
each heap block the process frees, as it is at that moment, to a file; the
test then looks for the command's secrets there: vault values (one of
300 KB, read and written in chunks), passwords and salts read from files
and standard input, decrypted plain text, the keys keygen prints, the
master key and the master-key table, the vault-held keys and the machine
binding behind them."""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

KELMCRYPT = None
PRELOAD = None

# A value of 300 KB made of one marker, so that any part of it longer than
# the marker that is left anywhere shows.
VALUE_MARKER = b"Vault-Value-Marker-1f6b|"
BIG_VALUE = VALUE_MARKER * (300 * 1024 // len(VALUE_MARKER))
PLAIN_MARKER = b"Plain-Text-Marker-a41c|"
PASSWORD = b"Password-Marker-83d2"
SALT = b"Salt-Marker-5c0e"
SERVER_SALT = b"RiRIrLVliLVMqEhUPAsl"  # of the install time 1700000000
NEW_TABLE = " ".join(str(1000 + 37 * i) for i in range(49)).encode()


class FreedMemoryTestCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.dir = self.directory.name
        self.base = os.path.join(self.dir, "agent-installation")
        os.mkdir(self.base)
        self.runs = 0
        os.environ["KELMCRYPT_LAUNCH_DAEMON_PLIST"] = os.path.join(self.dir, "no-launch-daemon.plist")
        os.environ.pop("KELMCRYPT_LOG_FILE", None)

    def tearDown(self):
        self.directory.cleanup()

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def kelm(self, *args, stdin=b"", env=None):
        """Runs the tool on the test's installation without watching."""
        environment = dict(os.environ)
        environment.update(env or {})
        result = subprocess.run([KELMCRYPT, "--base-path", self.base, *args], input=stdin, capture_output=True,
                                env=environment, timeout=300)
        self.assertEqual(result.returncode, 0, (args, result.stderr))
        return result.stdout

    def watched(self, *args, stdin=b"", env=None):
        """Runs the tool with every freed block dumped; returns its standard
        output and the dump."""
        self.runs += 1
        dump = os.path.join(self.dir, "freed-%d" % self.runs)
        environment = dict(os.environ)
        environment.update(env or {})
        environment["LD_PRELOAD"] = PRELOAD
        environment["KELMCRYPT_FREED_MEMORY_DUMP"] = dump
        result = subprocess.run([KELMCRYPT, "--base-path", self.base, *args], input=stdin, capture_output=True,
                                env=environment, timeout=300)
        self.assertEqual(result.returncode, 0, (args, result.stderr))
        with open(dump, "rb") as f:
            freed = f.read()
        # The dump saw the process free memory: the command line's own
        # strings (the installation's path among them) go back unwiped at
        # exit, as they should.
        self.assertIn(self.base.encode(), freed, "the dump saw nothing freed: is the library preloaded?")
        return result.stdout, freed

    def assertNotFreed(self, freed, secrets, command):
        for name, secret in secrets.items():
            with self.subTest(command=command, secret=name):
                self.assertGreater(len(secret), 8, "a secret too short to look for")
                count = freed.count(secret)
                at = freed.find(secret)
                self.assertEqual(count, 0, "%s: %d copies of the %s in freed memory, the first at dump offset %d"
                                 % (command, count, name, at))

    def install(self):
        os.makedirs(os.path.join(self.base, "data"), exist_ok=True)
        with open(os.path.join(self.base, "data", "serverinfo.plist"), "wb") as f:
            f.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    b"<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n")
        for submodule, key, value in [("Security", "ApprovalKey", b"Approval-Key-Marker-Q81x"),
                                      ("KeyShare", "SOM", b"som-key"),
                                      ("KeyShare", "som-key", b"Module-Password-Marker-E55")]:
            self.kelm("vault", "put", "Agent", submodule, key, stdin=value)

    def bindingKey(self):
        """The machine binding of the test process in lower-case hex: the
        endpoint key inside the master vault's salt."""
        with open(os.environ["KELMCRYPT_BINDING_FILE"], "rb") as f:
            return f.read().hex().encode()


class VaultValues(FreedMemoryTestCase):
    def test_a_300_kb_value_put_and_got(self):
        stored, freed = self.watched("vault", "put", "Agent", "Security", "Big", stdin=BIG_VALUE)
        self.assertNotFreed(freed, {"value read from standard input": VALUE_MARKER}, "vault put")
        value = self.write("value", BIG_VALUE + b"\n")
        stored, freed = self.watched("vault", "put", "Agent", "Security", "Big", "--in", value)
        self.assertNotFreed(freed, {"value read from a file": VALUE_MARKER}, "vault put --in")

        # Piped: exactly the value; --newline=yes: a copy with the newline.
        for options, ending in (([], b""), (["--newline", "yes"], b"\n"), (["--raw"], b""), (["--json"], None)):
            got, freed = self.watched("vault", "get", "Agent", "Security", "Big", *options)
            if ending is None:
                self.assertEqual(base64.b64decode(json.loads(got)["value_base64"]), BIG_VALUE)
            else:
                self.assertEqual(got, BIG_VALUE + ending)
            self.assertNotFreed(freed, {"value": VALUE_MARKER}, "vault get " + " ".join(options))

    def test_a_short_value(self):
        # Short enough to live inside a string object, outside the heap.
        self.kelm("vault", "put", "Agent", "Security", "Short", stdin=b"Short-Val-6e2d")
        got, freed = self.watched("vault", "get", "Agent", "Security", "Short", "--newline", "yes")
        self.assertEqual(got, b"Short-Val-6e2d\n")
        self.assertNotFreed(freed, {"value": b"Short-Val-6e2d"}, "vault get")


class Cipher(FreedMemoryTestCase):
    def test_password_salt_and_plain_text(self):
        plain = PLAIN_MARKER * 4000
        password = self.write("password", PASSWORD + b"\n")
        salt = self.write("salt", SALT + b"\n")
        secrets = {"password": PASSWORD, "salt": SALT, "plain text": PLAIN_MARKER}
        for algorithm in ("argon2id", "blake2b"):
            options = ["--key", "password", "--password-file", password, "--salt-file", salt, "--algorithm",
                       algorithm]
            sealed, freed = self.watched("encrypt", *options, stdin=plain)
            self.assertNotFreed(freed, secrets, "encrypt " + algorithm)
            opened, freed = self.watched("decrypt", *options, stdin=sealed)
            self.assertEqual(opened, plain)
            self.assertNotFreed(freed, secrets, "decrypt " + algorithm)
        # The password from standard input, the text from a file.
        text = self.write("text", plain)
        sealed, freed = self.watched("encrypt", "--key", "password", "--password-file", "-", "--in", text,
                                     stdin=PASSWORD + b"\n")
        self.assertNotFreed(freed, secrets, "encrypt --password-file -")

    def test_master_key(self):
        master = self.kelm("keygen", "master-key").rstrip(b"\n")
        secrets = {"master key": master, "plain text": PLAIN_MARKER}
        sealed, freed = self.watched("encrypt", "--key", "master", stdin=PLAIN_MARKER * 10)
        self.assertNotFreed(freed, secrets, "encrypt --key master")
        opened, freed = self.watched("decrypt", "--key", "master", stdin=sealed)
        self.assertEqual(opened, PLAIN_MARKER * 10)
        self.assertNotFreed(freed, secrets, "decrypt --key master")

    def test_vault_held_keys_server_salt_and_module_password(self):
        self.install()
        secrets = {"approval key": b"Approval-Key-Marker-Q81x", "server salt": SERVER_SALT,
                   "module password": b"Module-Password-Marker-E55", "plain text": PLAIN_MARKER}
        for key in ("approval-salted", "setup", "module:SOM", "master-salted"):
            sealed, freed = self.watched("encrypt", "--key", key, stdin=PLAIN_MARKER)
            self.assertNotFreed(freed, secrets, "encrypt --key " + key)
            opened, freed = self.watched("decrypt", "--key", key, stdin=sealed)
            self.assertEqual(opened, PLAIN_MARKER)
            self.assertNotFreed(freed, secrets, "decrypt --key " + key)

    def test_agent_key_and_machine_binding(self):
        agent = self.kelm("keygen", "agent-key").rstrip(b"\n")
        secrets = {"agent key": agent, "endpoint key": self.bindingKey(), "plain text": PLAIN_MARKER}
        for key in ("agent", "agent-salted"):
            sealed, freed = self.watched("encrypt", "--key", key, stdin=PLAIN_MARKER)
            self.assertNotFreed(freed, secrets, "encrypt --key " + key)
            opened, freed = self.watched("decrypt", "--key", key, stdin=sealed)
            self.assertEqual(opened, PLAIN_MARKER)
            self.assertNotFreed(freed, secrets, "decrypt --key " + key)

    def test_decrypt_token(self):
        self.install()
        dynamic = b"Dynamic-Key-Marker-W27z"
        token = self.kelm("encrypt", "--key", "password", "--password-file", self.write("dynamic", dynamic),
                          stdin=PLAIN_MARKER)
        key_file = self.write("encrypted-dynamic-key", self.kelm("encrypt", "--key", "master", stdin=dynamic))
        opened, freed = self.watched("decrypt-token", "--dynamic-key-file", key_file, stdin=token)
        self.assertEqual(opened, PLAIN_MARKER)
        self.assertNotFreed(freed, {"dynamic key": dynamic, "token": PLAIN_MARKER}, "decrypt-token")


class Keygen(FreedMemoryTestCase):
    def test_every_key_printed(self):
        for generator in ("master-key", "new-key", "agent-key", "agent-salt", "server-salt"):
            if generator == "server-salt":
                self.install()
            for options in ([], ["--json"]):
                printed, freed = self.watched("keygen", generator, *options)
                key = json.loads(printed)["value"].encode() if options else printed
                secrets = {generator: key}
                if generator == "agent-salt":
                    secrets["endpoint key"] = self.bindingKey()
                self.assertNotFreed(freed, secrets, " ".join(["keygen", generator, *options]))


class MasterKeyMaterial(FreedMemoryTestCase):
    def test_rotation_to_a_new_master_key_table_and_back(self):
        self.kelm("vault", "put", "Agent", "Security", "ApprovalKey", stdin=b"Approval-Key-Marker-Q81x")
        table = self.write("new-table", NEW_TABLE)
        old_master = self.kelm("keygen", "master-key").rstrip(b"\n")
        new_master = self.kelm("keygen", "master-key", env={"KELMCRYPT_MASTER_KEY_TABLE": table}).rstrip(b"\n")
        secrets = {"old master key": old_master, "new master key": new_master, "master-key table": NEW_TABLE,
                   "endpoint key": self.bindingKey(), "vault value": b"Approval-Key-Marker-Q81x"}
        _, freed = self.watched("rotate", "--to-master-table", table)
        self.assertNotFreed(freed, secrets, "rotate --to-master-table")
        got, freed = self.watched("vault", "get", "Agent", "Security", "ApprovalKey",
                                  env={"KELMCRYPT_MASTER_KEY_TABLE": table})
        self.assertEqual(got, b"Approval-Key-Marker-Q81x")
        self.assertNotFreed(freed, secrets, "vault get under the new table")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    parser.add_argument("--preload", required=True, help="LD_PRELOAD for the tool: the dump library, last")
    options, rest = parser.parse_known_args()
    KELMCRYPT = options.kelmcrypt
    PRELOAD = options.preload
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
