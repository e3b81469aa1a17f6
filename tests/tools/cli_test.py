"""The kelmcrypt command-line tool, driven as a person or a script would."""

import argparse
import os
import re
import stat
import subprocess
import sys
import unittest

import cli_support
from cli_support import CliTestCase, run

# The master-key table built into the library (the format
# KELMCRYPT_MASTER_KEY_TABLE takes).
BUILT_IN_TABLE = """
8364 1875 277 303 5141 3914 7328
131 202 971 1578 33475 4033 10895
427 542 711 3799 2156 11633 15706
542 681 1294 6067 15716 17556 62797
1476 1376 14317 10392 20682 176825 228803
2526 20546 5828 17022 38659 112970 165186
5423 8189 25430 59047 127481 85113 342907
"""
PROJECT_VERSION = None
# A program that holds a rotation open (RotationHolder.cpp).
ROTATION_HOLDER = None
# The tool runs under AddressSanitizer, whose mlock always succeeds.
SANITIZED = False


class EncryptDecrypt(CliTestCase):
    def test_round_trip_under_a_password_file_for_both_algorithms(self):
        password = self.write("password", b"correct horse\n")
        salt = self.write("salt", b"some salt\n")
        plain = b"line one\nline two\x00 with a NUL"
        for algorithm in ("argon2id", "blake2b", "0", "1"):
            with self.subTest(algorithm=algorithm):
                sealed = run("encrypt", "--key", "password", "--password-file", password, "--salt-file", salt,
                             "--algorithm", algorithm, stdin=plain)
                self.assertEqual(sealed.returncode, 0, sealed.stderr)
                self.assertFalse(sealed.stdout.endswith(b"\n"))  # exactly the cipher text when piped
                opened = run("decrypt", "--key", "password", "--password-file", password, "--salt-file", salt,
                             "--algorithm", algorithm, stdin=sealed.stdout)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                self.assertEqual(opened.stdout, plain)

    def test_wrong_password_fails_with_one_clear_line_and_no_output(self):
        sealed = run("encrypt", "--key", "password", "--password-file", self.write("a", b"right"),
                     "--algorithm", "blake2b", stdin=b"text")
        result = run("decrypt", "--key", "password", "--password-file", self.write("b", b"Zebra-7719-quartz"),
                     "--algorithm", "blake2b", stdin=sealed.stdout)
        self.assertFailsWithOneLine(result, "Decryption failed: ")
        self.assertNotIn(b"Zebra-7719-quartz", result.stderr)

    def test_password_from_standard_input_with_text_from_a_file(self):
        text = self.write("text", b"from a file")
        sealed = run("encrypt", "--key", "password", "--password-file", "-", "--in", text, "--algorithm", "1",
                     stdin=b"stdin password\n")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        opened = run("decrypt", "--key", "password", "--password-file", self.write("p", b"stdin password"),
                     "--algorithm", "1", stdin=sealed.stdout)
        self.assertEqual(opened.stdout, b"from a file")

    def test_password_and_text_cannot_both_come_from_standard_input(self):
        result = run("encrypt", "--key", "password", "--password-file", "-", stdin=b"x")
        self.assertUsageError(result, "standard input")

    def test_empty_password_is_refused(self):
        result = run("encrypt", "--key", "password", "--password-file", self.write("empty", b""), stdin=b"x")
        self.assertFailsWithOneLine(result, "Encryption failed: ")

    def test_master_key_round_trip_and_output_file_mode(self):
        out = os.path.join(self.dir, "sealed.txt")
        sealed = run("encrypt", "--key", "master", "--out", out, stdin=b"agent secret")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        opened = run("decrypt", "--key", "master", "--in", out)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(opened.stdout, b"agent secret")

    def test_out_replaces_a_file_at_the_path_and_never_writes_into_it(self):
        # A world-writable file somebody keeps another name of (as they would
        # keep it open): it is replaced, not written through.
        out = self.write("out.txt", b"old")
        os.chmod(out, 0o666)
        os.link(out, os.path.join(self.dir, "kept"))
        sealed = run("encrypt", "--key", "master", "--out", out, stdin=b"agent secret")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        status = os.lstat(out)
        self.assertTrue(stat.S_ISREG(status.st_mode))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o600)
        self.assertEqual(run("decrypt", "--key", "master", "--in", out).stdout, b"agent secret")
        with open(os.path.join(self.dir, "kept"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_out_leaves_what_is_not_a_regular_file_as_it_is(self):
        # A link (as /dev/stdout is) and a FIFO (as a device such as
        # /dev/null is not a file either): refused, never replaced.
        target = self.write("target", b"target stays")
        link = os.path.join(self.dir, "link.txt")
        os.symlink(target, link)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for path, problem, is_kind in ((link, "is a symbolic link", stat.S_ISLNK),
                                       (fifo, "is not a regular file", stat.S_ISFIFO)):
            with self.subTest(path=path):
                result = run("encrypt", "--key", "master", "--out", path, stdin=b"agent secret")
                self.assertFailsWithOneLine(result, path + ": " + problem)
                self.assertTrue(is_kind(os.lstat(path).st_mode))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"target stays")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "link.txt", "target"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run a process as another user (uid 65534)")
    def test_out_refuses_a_name_another_user_holds_in_a_sticky_directory(self):
        os.chmod(self.dir, 0o711)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        out = os.path.join(shared, "plain.txt")
        planted = subprocess.run(["sh", "-c", 'umask 0; printf theirs > "$1"', "sh", out],
                                 user=65534, group=65534, extra_groups=[], timeout=60)
        self.assertEqual(planted.returncode, 0)
        result = run("decrypt", "--key", "master", "--out", out,
                     stdin=run("encrypt", "--key", "master", stdin=b"root's secret").stdout)
        self.assertFailsWithOneLine(result, out + ": is owned by uid 65534 in a sticky directory")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"theirs")
        self.assertEqual(os.listdir(shared), ["plain.txt"])

    def test_no_option_takes_a_secret_on_the_command_line(self):
        for command in ("encrypt", "decrypt"):
            result = run(command, "--key", "password", "--password", "x", stdin=b"x")
            self.assertNotEqual(result.returncode, 0)


class Version(CliTestCase):
    def test_version_names_the_library_and_the_formats_it_writes_and_reads(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], "libKelmCrypt " + PROJECT_VERSION)
        for line, name in zip(lines[1:], ("cipher text format", "vault format")):
            match = re.fullmatch(name + r": writes version ([0-9]+), reads ([0-9]+(?:, [0-9]+)*)", line)
            self.assertIsNotNone(match, line)
            self.assertIn(match.group(1), match.group(2).split(", "), line)


class Paths(CliTestCase):
    def test_base_path_option_moves_every_derived_path(self):
        result = run("--base-path", "/opt/agent", "paths")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        for expected in ("/opt/agent/bin", "/opt/agent/logs/UserLogs", "/opt/agent/data/vault"):
            self.assertIn(expected, out)

    def test_says_whether_an_installation_is_there_and_what_makes_one(self):
        import json
        base = os.path.join(self.dir, "agent")
        missing = f"missing: no directory at {base}; make one with the agent's installer, or kelmcrypt --base-path {base} init"
        self.assertIn(f"\ninstallation     {missing}\n", run("--base-path", base, "paths").stdout.decode())
        self.assertEqual(run("--base-path", base, "init").returncode, 0)
        for args, read in ((("paths",), lambda out: out.split("installation     ")[1].split("\n")[0]),
                           (("paths", "--json"), lambda out: json.loads(out)["installation"])):
            result = run("--base-path", base, *args)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(read(result.stdout.decode()), "present")

    def test_without_a_launch_daemon_the_default_base_path_is_used(self):
        result = run("paths")
        self.assertIn("/Library/Dravolen/Kelm_Agent/data/vault", result.stdout.decode())

    def test_guarded_memory_is_locked_or_says_what_to_raise(self):
        # Root is not bound by RLIMIT_MEMLOCK: the tool runs as uid 65534 to
        # be refused.
        if os.geteuid() != 0:
            self.skipTest("running the tool as another user needs root")
        import json
        import resource

        def another_user_without_room():
            resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        for name, preexec, expected in [
            ("room to lock", None, "locked"),
            ("no room to lock", another_user_without_room,
             "not locked (RLIMIT_MEMLOCK 0 bytes): raise LimitMEMLOCK= or ulimit -l"),
        ]:
            with self.subTest(name):
                if SANITIZED and preexec is not None:
                    self.skipTest("AddressSanitizer replaces mlock with a call that always succeeds")
                for args in (("paths",), ("paths", "--json")):
                    result = subprocess.run([cli_support.KELMCRYPT, *args], preexec_fn=preexec, capture_output=True,
                                            timeout=cli_support.TIMEOUT)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if args[-1] == "--json":
                        self.assertEqual(json.loads(result.stdout)["guarded_memory"], expected)
                    else:
                        self.assertIn("\nguarded memory   " + expected + "\n", result.stdout.decode())


class Vault(CliTestCase):
    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def test_put_get_list_delete_wipe(self):
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "ApprovalKey", stdin=b"approval\n").returncode, 0)
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Raw", "--raw", stdin=b"keep\n").returncode, 0)
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "ApprovalKey").stdout, b"approval")
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Raw", "--raw").stdout, b"keep\n")
        self.assertEqual(self.kelm("vault", "list", "Agent", "Security").stdout, b"ApprovalKey\nRaw\n")
        self.assertEqual(self.kelm("vault", "list", "--master").stdout, b"Agent\n")
        self.assertEqual(self.kelm("vault", "delete", "Agent", "Security", "Raw").returncode, 0)
        self.assertEqual(self.kelm("vault", "list", "Agent", "Security").stdout, b"ApprovalKey\n")
        self.assertUsageError(self.kelm("vault", "wipe", "Agent", "Security"), "--yes")
        self.assertEqual(self.kelm("vault", "wipe", "Agent", "Security", "--yes").returncode, 0)
        self.assertEqual(self.kelm("vault", "list", "Agent", "Security").stdout, b"")

    def test_a_missing_key_exits_3_and_other_failures_1(self):
        self.kelm("vault", "put", "Agent", "Security", "Present", stdin=b"value")
        result = self.kelm("vault", "get", "Agent", "Security", "Absent")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(len(result.stderr.decode().splitlines()), 1)
        self.assertIn("Absent", result.stderr.decode())
        missing_module = self.kelm("vault", "get", "Agnet", "Security", "Present")
        self.assertEqual(missing_module.returncode, 3)
        self.assertIn("Agnet", missing_module.stderr.decode())
        self.assertFailsWithOneLine(self.kelm("vault", "get", "..", "Security", "k"), "vault")

    def test_values_never_reach_the_log_or_the_screen_of_other_commands(self):
        self.kelm("vault", "put", "Agent", "KeyShare", "SOM", stdin=b"Value-Never-Shown-5521")
        self.kelm("vault", "get", "Agent", "KeyShare", "SOM")
        audit = self.kelm("audit")
        listing = self.kelm("vault", "list", "Agent", "KeyShare")
        for output in (audit.stdout, audit.stderr, listing.stdout):
            self.assertNotIn(b"Value-Never-Shown-5521", output)
        with open(os.path.join(self.dir, "logs", "UserLogs", "vaultaccess.log"), "rb") as log:
            self.assertNotIn(b"Value-Never-Shown-5521", log.read())


def as_another_user(*command):
    """Runs `command` as uid and gid 65534, with no other group."""
    done = subprocess.run(list(command), user=65534, group=65534, extra_groups=[], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("as uid 65534: %s: %s" % (command, done.stderr.decode()))


class InputFiles(CliTestCase):
    """Every file a command reads (--in, --password-file, --salt-file,
    --dynamic-key-file) is a regular file reached through no symbolic link
    of another user; anything else is refused with one line and never
    waited on. "-" is standard input."""

    # Far below the tool's own bound: a refusal is immediate, a wait is not.
    PATIENCE = 20

    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def commands_reading(self, path):
        """Each option that names an input file, given `path`: the command
        line and its standard input."""
        password = self.write("password", b"the password")
        return {
            "--in": (("vault", "put", "Agent", "Security", "Key", "--in", path), b""),
            "--password-file": (("encrypt", "--key", "password", "--password-file", path), b"text"),
            "--salt-file": (("encrypt", "--key", "password", "--password-file", password, "--salt-file", path),
                            b"text"),
            "--dynamic-key-file": (("decrypt-token", "--dynamic-key-file", path), b"token"),
        }

    def run_patiently(self, path, args, stdin):
        try:
            return run("--base-path", self.dir, *args, stdin=stdin, timeout=self.PATIENCE)
        except subprocess.TimeoutExpired:
            self.fail("the tool waited on " + path)

    def assertNothingStored(self):
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Key").returncode, 3)

    def test_a_regular_file_standard_input_and_a_link_of_root_s_are_read(self):
        value = self.write("value", b"Value-From-A-File\n")
        os.symlink(value, os.path.join(self.dir, "link-of-root"))
        for source, stdin in [(value, b""), ("-", b"Value-From-Standard-Input\n"),
                              (os.path.join(self.dir, "link-of-root"), b"")]:
            with self.subTest(source=source):
                put = self.kelm("vault", "put", "Agent", "Security", "Key", "--in", source, stdin=stdin)
                self.assertEqual(put.returncode, 0, put.stderr)
                expected = stdin.rstrip(b"\n") if source == "-" else b"Value-From-A-File"
                self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Key").stdout, expected)

    def test_what_is_not_a_regular_file_is_refused_by_every_option(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        os.mkdir(os.path.join(self.dir, "directory"))
        for path, problem in [(fifo, "is a FIFO (named pipe), not a regular file"),
                              (os.path.join(self.dir, "directory"), "is a directory, not a regular file"),
                              ("/dev/null", "is a character device, not a regular file")]:
            for option, (args, stdin) in self.commands_reading(path).items():
                with self.subTest(path=path, option=option):
                    result = self.run_patiently(path, args, stdin)
                    self.assertFailsWithOneLine(result, "cannot read " + path + ": " + problem)
        self.assertNothingStored()

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to plant files as another user (uid 65534)")
    def test_what_another_user_planted_is_refused_and_never_read(self):
        # A directory anybody may add to, as /tmp, where uid 65534 leaves a
        # FIFO that nobody writes to and a link to a file only root reads.
        os.chmod(self.dir, 0o711)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        root_only = self.write("root-only", b"Root-Only-Secret-6090\n")
        os.chmod(root_only, 0o600)
        fifo = os.path.join(shared, "fifo")
        link = os.path.join(shared, "link")
        as_another_user("mkfifo", "-m", "0666", fifo)
        as_another_user("ln", "-s", root_only, link)
        # The same link reached through a link of root's.
        mine = os.path.join(self.dir, "mine")
        os.symlink(link, mine)
        for path, where, problem in [(fifo, fifo, "is a FIFO (named pipe), not a regular file"),
                                     (link, link, "is a symbolic link owned by uid 65534"),
                                     (mine, link, "is a symbolic link owned by uid 65534")]:
            for option, (args, stdin) in self.commands_reading(path).items():
                with self.subTest(path=path, option=option):
                    result = self.run_patiently(path, args, stdin)
                    self.assertFailsWithOneLine(result, "cannot read " + where + ": " + problem)
                    self.assertNotIn(b"Root-Only-Secret", result.stderr)
        self.assertNothingStored()


def tree(root):
    """Every path below root with its type and, for files, its bytes."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            entries[os.path.relpath(os.path.join(directory, name), root)] = "directory"
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                entries[os.path.relpath(path, root)] = f.read()
    return entries


class ReadsCreateNothing(CliTestCase):
    """Commands that only read never make a directory, a vault, a record or
    a module, whatever was mistyped."""

    def kelm(self, *args, stdin=b"", base=None):
        return run("--base-path", base or self.dir, *args, stdin=stdin)

    def test_reading_commands_on_a_mistyped_module_or_base_path_write_nothing(self):
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b"value").returncode, 0)
        before = tree(self.dir)
        mistyped = os.path.join(self.dir, "no-such-installation")
        for args, code in [
            (("vault", "get", "Agnet", "Security", "Key"), 3),
            (("vault", "get", "Agent", "Securty", "Key"), 3),
            (("vault", "list", "Agnet", "Security"), 3),
            (("vault", "delete", "Agnet", "Security", "Key"), 3),
            (("vault", "wipe", "Agnet", "Security", "--yes"), 3),
        ]:
            with self.subTest(args=args):
                result = self.kelm(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
        for args in [("vault", "get", "Agent", "Security", "Key"), ("vault", "list", "--master"), ("audit",),
                     ("rotate",), ("rotate", "--recover")]:
            with self.subTest(args=args, base="mistyped"):
                result = self.kelm(*args, base=mistyped)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("no agent installation", result.stderr.decode())
                # And what to do: the command that makes one there.
                self.assertIn(f"kelmcrypt --base-path {mistyped} init", result.stderr.decode())
        self.assertFalse(os.path.exists(mistyped))
        after = tree(self.dir)
        # Reads write their access-log rows; nothing else changes.
        log = os.path.join("logs", "UserLogs", "vaultaccess.log")
        self.assertEqual({k: v for k, v in after.items() if k != log}, {k: v for k, v in before.items() if k != log})
        self.assertEqual(self.kelm("vault", "list", "--master").stdout, b"Agent\n")

    def test_a_fresh_installation_stays_empty_after_reads(self):
        for args in [("vault", "get", "Agent", "Security", "Key"), ("vault", "list", "--master"),
                     ("vault", "list", "Agent", "Security")]:
            with self.subTest(args=args):
                self.assertEqual(self.kelm(*args).returncode, 3)
        self.assertEqual(os.listdir(self.dir), [])

    def test_an_empty_base_path_is_refused(self):
        result = run("--base-path", "", "vault", "get", "Agent", "Security", "Key")
        self.assertNotIn(result.returncode, (0, 3))
        self.assertIn("base path", result.stderr.decode())

    def test_an_empty_value_is_stored_only_when_asked_for(self):
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b"secret").returncode, 0)
        self.assertFailsWithOneLine(self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b""), "--allow-empty")
        self.assertFailsWithOneLine(self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b"\n"),
                                    "--allow-empty")
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Key").stdout, b"secret")
        stored = self.kelm("vault", "put", "Agent", "Security", "Key", "--allow-empty", stdin=b"")
        self.assertEqual(stored.returncode, 0, stored.stderr)
        got = self.kelm("vault", "get", "Agent", "Security", "Key")
        self.assertEqual((got.returncode, got.stdout), (0, b""))

    def test_a_master_vault_that_cannot_be_listed_fails_listing_and_rotation(self):
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b"value").returncode, 0)
        master = os.path.join(self.dir, "data", "vault", "Master")
        import sqlite3
        connection = sqlite3.connect(master)
        table = connection.execute("SELECT id FROM kelmcrypt_containers WHERE name = ?", (b"KeyChain",)).fetchone()[0]
        # A stored key that is no longer bytes: the container cannot be listed.
        connection.execute(f'UPDATE "container_{table}" SET entry_key = 7')
        connection.commit()
        connection.close()
        listing = self.kelm("vault", "list", "--master")
        self.assertEqual(listing.returncode, 1, listing.stderr)
        self.assertEqual(listing.stdout, b"")
        rotation = self.kelm("rotate")
        self.assertEqual(rotation.returncode, 1, rotation.stderr)
        self.assertNotIn(b"Rotated", rotation.stdout)


class WaitsForARotation(CliTestCase):
    """A rotation of the vault directory (here: this test holding its lock
    the way a rotation does) makes vault commands wait; they go on when it
    ends, and give up with the reason after the lock timeout."""

    def kelm_process(self, *args, stdin=b"", env=None):
        environment = dict(os.environ)
        environment.update(env or {})
        return subprocess.Popen([cli_support.KELMCRYPT, "--base-path", self.dir, *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)

    def hold_like_a_rotation(self):
        import fcntl
        import mmap
        lock = open(os.path.join(self.dir, "data", "vault.lock"), "r+b")
        fcntl.lockf(lock, fcntl.LOCK_EX, 2, 0)  # the gate and the directory lock
        page = mmap.mmap(lock.fileno(), 4096)
        page[24:32] = (1).to_bytes(8, "little")  # busy: a rotation is under way
        return lock, page

    def release(self, lock, page):
        import fcntl
        page[24:32] = (0).to_bytes(8, "little")
        page.close()
        fcntl.lockf(lock, fcntl.LOCK_UN, 2, 0)
        lock.close()

    def test_a_put_waits_for_the_rotation_and_goes_on(self):
        put = run("--base-path", self.dir, "vault", "put", "Agent", "Security", "Key", stdin=b"before")
        self.assertEqual(put.returncode, 0, put.stderr)
        lock, page = self.hold_like_a_rotation()
        waiting = self.kelm_process("vault", "put", "Agent", "Security", "Key")
        with self.assertRaises(subprocess.TimeoutExpired):
            waiting.communicate(b"during", timeout=1.5)
        self.release(lock, page)
        _, stderr = waiting.communicate(timeout=60)
        self.assertEqual(waiting.returncode, 0, stderr)
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "Key")
        self.assertEqual(got.stdout, b"during")

    def test_the_wait_is_bounded_and_names_the_rotation(self):
        put = run("--base-path", self.dir, "vault", "put", "Agent", "Security", "Key", stdin=b"before")
        self.assertEqual(put.returncode, 0, put.stderr)
        lock, page = self.hold_like_a_rotation()
        try:
            result = run("--base-path", self.dir, "vault", "put", "Agent", "Security", "Key", stdin=b"during",
                         env={"KELMCRYPT_LOCK_TIMEOUT": "1"})
        finally:
            self.release(lock, page)
        self.assertFailsWithOneLine(result, "a rotation of " + os.path.join(self.dir, "data", "vault") +
                                    " is in progress")
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "Key")
        self.assertEqual(got.stdout, b"before")


class Keygen(CliTestCase):
    def kelm(self, *args):
        return run("--base-path", self.dir, "keygen", *args)

    def test_each_generator(self):
        self.assertEqual(self.kelm("salt-from-hash", "0").stdout, b"A" * 20)
        self.assertEqual(self.kelm("server-salt-from-hash", "51").stdout[:2], b"AF")
        self.assertEqual(len(self.kelm("new-key").stdout), 32)
        self.assertEqual(len(self.kelm("new-salt").stdout), 20)
        self.assertEqual(len(self.kelm("master-key").stdout.decode()), 26)  # characters
        # The agent key's master vault makes the machine binding, if there
        # was none, that the agent salt comes from.
        agent = self.kelm("agent-key")
        self.assertEqual(len(agent.stdout), 32)
        self.assertEqual(self.kelm("agent-key").stdout, agent.stdout)
        self.assertGreaterEqual(len(self.kelm("agent-salt").stdout), 20)

    def test_the_generators_that_print_a_secret_say_so(self):
        listed = {line.split()[0]: line for line in run("keygen", "--help").stdout.decode().splitlines()
                  if line.startswith("  ") and not line.strip().startswith("-")}
        for name in ("master-key", "new-key", "agent-key", "agent-salt"):
            self.assertIn("(a secret", listed[name], name)
        for name in ("salt-from-hash", "new-salt"):
            self.assertNotIn("secret", listed[name], name)

    def test_a_missing_server_information_file_fails_with_the_reason(self):
        self.assertFailsWithOneLine(self.kelm("server-salt"),
                                    os.path.join(self.dir, "data", "serverinfo.plist") + ": property list missing")

    @unittest.skipIf(os.access("/sys/class/dmi/id/product_uuid", os.R_OK),
                     "the firmware's product UUID is readable here, and is a machine binding")
    def test_no_agent_salt_without_a_machine_binding(self):
        # No UUID file, no firmware UUID, no binding secret: nothing is
        # derived from an empty endpoint key, and reading makes no binding.
        binding = os.path.join(self.dir, "machine", "binding")
        environment = {"KELMCRYPT_BINDING_FILE": binding}
        saved = os.environ.pop("KELMCRYPT_PLATFORM_UUID_FILE", None)
        try:
            for args in (("agent-salt",), ("agent-salt", "--json")):
                with self.subTest(args=args):
                    result = run("--base-path", self.dir, "keygen", *args, env=environment)
                    self.assertFailsWithOneLine(
                        result, "no agent salt: the machine binding is not readable by this process: there is no "
                                "binding secret at " + binding + "; it is made with the first master vault: open a "
                                "vault first")
        finally:
            if saved is not None:
                os.environ["KELMCRYPT_PLATFORM_UUID_FILE"] = saved
        self.assertFalse(os.path.exists(os.path.dirname(binding)))


class KeyFamilies(CliTestCase):
    """encrypt/decrypt under the key families and per service module, and
    decrypt-token, in an installation under the test's directory."""

    SERVER_SALT = b"RiRIrLVliLVMqEhUPAsl"  # of the install time 1700000000

    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def install(self):
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        self.write(os.path.join("data", "serverinfo.plist"),
                   b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                   b"<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n")
        for module, submodule, key, value in [
                ("Agent", "Security", "ApprovalKey", b"approval-key-Q81"),
                ("Agent", "Security", "DynamicKey", b"dynamic-key-W27"),
                ("Agent", "KeyShare", "SOM", b"som-key"),
                ("Agent", "KeyShare", "som-key", b"som-password-E55"),
                ("Agent", "KeyShare", "FRAMEWORK", b"fw-key"),
                ("Agent", "KeyShare", "fw-key", b"framework-password-R90")]:
            result = self.kelm("vault", "put", module, submodule, key, stdin=value)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_every_family_and_module_round_trips(self):
        self.install()
        for key in ("master", "master-salted", "setup", "agent", "agent-salted", "approval-salted",
                    "module:SOM", "module:FRAMEWORK"):
            with self.subTest(key=key):
                plain = b"sealed under " + key.encode()
                sealed = self.kelm("encrypt", "--key", key, stdin=plain)
                self.assertEqual(sealed.returncode, 0, sealed.stderr)
                opened = self.kelm("decrypt", "--key", key, stdin=sealed.stdout)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                self.assertEqual(opened.stdout, plain)
        # A module's cipher text is not the other module's.
        sealed = self.kelm("encrypt", "--key", "module:SOM", stdin=b"for SOM")
        self.assertFailsWithOneLine(self.kelm("decrypt", "--key", "module:FRAMEWORK", stdin=sealed.stdout),
                                    "Failed to decrypt for FRAMEWORK : ")

    def test_the_dynamic_key_only_decrypts_and_opens_tokens(self):
        self.install()
        for key in ("dynamic", "dynamic-salted"):
            self.assertUsageError(self.kelm("encrypt", "--key", key, stdin=b"x"), "only decrypts")
        password = self.write("dynamic-key", b"dynamic-key-W27")
        salt = self.write("salt", self.SERVER_SALT)
        token = self.kelm("encrypt", "--key", "password", "--password-file", password, stdin=b"the token")
        salted = self.kelm("encrypt", "--key", "password", "--password-file", password, "--salt-file", salt,
                           stdin=b"the salted token")
        self.assertEqual(self.kelm("decrypt", "--key", "dynamic", stdin=token.stdout).stdout, b"the token")
        self.assertEqual(self.kelm("decrypt", "--key", "dynamic-salted", stdin=salted.stdout).stdout,
                         b"the salted token")

        # decrypt-token takes the dynamic key as master-key cipher text.
        encrypted_key = self.kelm("encrypt", "--key", "master", "--in", password)
        key_file = self.write("encrypted-dynamic-key", encrypted_key.stdout)
        opened = self.kelm("decrypt-token", "--dynamic-key-file", key_file, stdin=token.stdout)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(opened.stdout, b"the token")
        # A dynamic key in the clear is no master-key cipher text.
        self.assertFailsWithOneLine(self.kelm("decrypt-token", "--dynamic-key-file", password, stdin=token.stdout),
                                    "Decryption failed: ")
        self.assertUsageError(self.kelm("decrypt-token", "--dynamic-key-file", "-", stdin=token.stdout),
                              "standard input")

    def test_missing_keys_fail_with_the_reason_and_no_secret(self):
        # No server information file, no vault entries.
        self.assertFailsWithOneLine(self.kelm("encrypt", "--key", "setup", stdin=b"x"), "no server salt: ")
        # The server salt there, the vault entries not (the tool asks for the
        # server salt of a salted family first).
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        self.write(os.path.join("data", "serverinfo.plist"),
                   b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                   b"<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n")
        self.assertFailsWithOneLine(self.kelm("encrypt", "--key", "approval-salted", stdin=b"x"),
                                    "Error fetching approval key: ")
        self.assertFailsWithOneLine(self.kelm("decrypt", "--key", "dynamic", stdin=b"x"),
                                    "Error fetching dynamic key: ")
        self.assertFailsWithOneLine(self.kelm("encrypt", "--key", "module:SOM", stdin=b"x"),
                                    "Failed to encrypt for SOM : ")
        # With the keys there, a failure names what failed, never a key.
        self.install()
        approval = self.kelm("decrypt", "--key", "approval-salted", stdin=b"not cipher text")
        self.assertFailsWithOneLine(approval, "Decryption failed: ")
        module = self.kelm("decrypt", "--key", "module:FRAMEWORK", stdin=b"not cipher text")
        self.assertFailsWithOneLine(module, "Failed to decrypt for FRAMEWORK : ")
        for secret in (b"approval-key-Q81", b"framework-password-R90", self.SERVER_SALT):
            self.assertNotIn(secret, approval.stderr + module.stderr)



class TheRealCause(CliTestCase):
    """The three commonest failures name their cause, not the cipher's refusal
    of the empty key that follows it, and nothing from the library's log
    reaches the screen besides the tool's one line."""

    def kelm(self, *args, stdin=b"", env=None):
        return run("--base-path", self.dir, *args, stdin=stdin, env=env)

    def test_another_machine_binding_says_the_binding_changed_and_what_to_run(self):
        made = self.kelm("encrypt", "--key", "agent", stdin=b"x")
        self.assertEqual(made.returncode, 0, made.stderr)
        other = self.write("other-uuid", b"9F1A2B3C-1111-2222-3333-444455556666\n")
        for key in ("agent", "agent-salted"):
            with self.subTest(key=key):
                result = self.kelm("encrypt", "--key", key, stdin=b"Plain-Secret-7731",
                                   env={"KELMCRYPT_PLATFORM_UUID_FILE": other})
                self.assertFailsWithOneLine(result, "sealed for another machine binding")
                self.assertIn("run kelmcrypt rebind --from-uuid-file OLD", result.stderr.decode())
                self.assertCitesDocumentsThatExist(result.stderr.decode())
                self.assertNotIn("empty password", result.stderr.decode())
                self.assertNotIn(b"Plain-Secret-7731", result.stderr)

    def test_a_missing_server_information_file_is_named(self):
        path = os.path.join(self.dir, "data", "serverinfo.plist")
        for command in ("encrypt", "decrypt"):
            with self.subTest(command=command):
                result = self.kelm(command, "--key", "setup", stdin=b"Plain-Secret-7731")
                self.assertFailsWithOneLine(result, "no server salt: the server information file " + path +
                                            ": property list missing or not readable")
                self.assertNotIn("empty password", result.stderr.decode())

    def test_the_salted_keys_are_refused_without_a_server_salt_and_init_adds_one(self):
        os.mkdir(os.path.join(self.dir, "data"), 0o700)  # as init without --install-time leaves it
        path = os.path.join(self.dir, "data", "serverinfo.plist")
        for key in ("master-salted", "approval-salted", "module:SOM", "setup"):
            with self.subTest(key=key):
                result = self.kelm("encrypt", "--key", key, stdin=b"Plain-Secret-7731")
                self.assertFailsWithOneLine(result, f"no server salt: the server information file {path}")
                self.assertIn(f"--key {key} needs the server salt: write the server information file with "
                              f"kelmcrypt --base-path {self.dir} init --server-info-only --install-time SECONDS",
                              result.stderr.decode())
        added = self.kelm("init", "--server-info-only", "--install-time", "1700000000")
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.kelm("keygen", "server-salt").stdout, b"RiRIrLVliLVMqEhUPAsl")
        sealed = self.kelm("encrypt", "--key", "master-salted", stdin=b"x")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        # Never replaces the one there.
        again = self.kelm("init", "--server-info-only", "--install-time", "1800000000")
        self.assertFailsWithOneLine(again, f"there is already a server information file at {path}: "
                                           "init --server-info-only never replaces one")
        self.assertEqual(self.kelm("keygen", "server-salt").stdout, b"RiRIrLVliLVMqEhUPAsl")

    def test_a_malformed_master_key_table_says_what_is_wrong_with_it(self):
        table = self.write("table", b"1 2 3\n")
        result = self.kelm("encrypt", "--key", "master", stdin=b"x", env={"KELMCRYPT_MASTER_KEY_TABLE": table})
        self.assertFailsWithOneLine(result, f"the master-key table that KELMCRYPT_MASTER_KEY_TABLE names is unusable "
                                            f"({table}: expected 49 integers, got 3)")

    def test_an_absent_vault_key_says_what_stores_it(self):
        os.mkdir(os.path.join(self.dir, "data"), 0o700)
        self.assertEqual(self.kelm("init", "--server-info-only", "--install-time", "1700000000").returncode, 0)
        approval = self.kelm("encrypt", "--key", "approval-salted", stdin=b"x")
        self.assertFailsWithOneLine(approval, "store the approval key with: kelmcrypt vault put Agent Security "
                                              "ApprovalKey")
        for stored in ((), (("SOM", b"SOMKey"),)):
            for name, value in stored:
                self.assertEqual(self.kelm("vault", "put", "Agent", "KeyShare", name, stdin=value).returncode, 0)
            module = self.kelm("encrypt", "--key", "module:SOM", stdin=b"x")
            self.assertFailsWithOneLine(module, "a module's key takes two entries of the vault Agent KeyShare: "
                                                "kelmcrypt vault put Agent KeyShare SOM")
        self.assertEqual(self.kelm("vault", "put", "Agent", "KeyShare", "SOMKey", stdin=b"pw").returncode, 0)
        self.assertEqual(self.kelm("encrypt", "--key", "module:SOM", stdin=b"x").returncode, 0)

    def test_a_wrong_password_is_named_as_such(self):
        right = self.write("right", b"Right-Pass-3021")
        wrong = self.write("wrong", b"Wrong-Pass-8812")
        sealed = self.kelm("encrypt", "--key", "password", "--password-file", right, stdin=b"Plain-Secret-7731")
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        result = self.kelm("decrypt", "--key", "password", "--password-file", wrong, stdin=sealed.stdout)
        self.assertFailsWithOneLine(result, "did not authenticate: wrong password or salt")
        # A token under a dynamic key that is not the one it was sealed under.
        key_file = self.write("encrypted-dynamic-key", self.kelm("encrypt", "--key", "master", "--in", wrong).stdout)
        token = self.kelm("decrypt-token", "--dynamic-key-file", key_file, stdin=sealed.stdout)
        self.assertFailsWithOneLine(token, "did not authenticate: wrong password or salt")
        for output in (result, token):
            for secret in (b"Right-Pass-3021", b"Wrong-Pass-8812", b"Plain-Secret-7731"):
                self.assertNotIn(secret, output.stderr)


class Rotate(CliTestCase):
    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def vault(self):
        return os.path.join(self.dir, "data", "vault")

    def populate(self):
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "ApprovalKey", stdin=b"approval").returncode, 0)
        self.assertEqual(self.kelm("vault", "put", "Agent", "KeyShare", "SOM", stdin=b"som").returncode, 0)
        self.assertEqual(self.kelm("keygen", "agent-key").returncode, 0)  # "Utility": a record, no database

    def assertValues(self):
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "ApprovalKey").stdout, b"approval")
        self.assertEqual(self.kelm("vault", "get", "Agent", "KeyShare", "SOM").stdout, b"som")

    def test_rotation_keeps_every_value_and_sums_up_on_standard_output_only(self):
        self.populate()
        result = self.kelm("rotate")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")  # no progress lines when nobody watches
        self.assertEqual(result.stdout.decode().splitlines(), [
            "Rotated: 1 module, 2 containers re-keyed.",
            "Unchanged (master-vault entries with no vault of their own): Utility (the common credential, which the "
            "agent key comes from).",
            "Master vault: credentials unchanged.",
        ])
        audit = self.kelm("audit", "--tsv", "--module", "Master").stdout.decode().splitlines()
        rotation_rows = [line.split("\t")[2:] for line in audit[1:]][-4:]
        self.assertEqual(rotation_rows, [["Retrieve", "Master-KeyChain", "Agent"], ["Store", "Master-KeyChain", "Agent"],
                                         ["Store", "Master-KeyChain", "Agent"], ["Retrieve", "Master-KeyChain", "Utility"]])
        self.assertValues()
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "data"))), ["vault", "vault.lock"])
        self.assertEqual(self.kelm("rotate", "--recover").stdout, b"No interrupted rotation: nothing to recover.\n")

    def test_progress_per_module_and_container_on_a_terminal(self):
        import pty
        self.populate()
        primary, secondary = pty.openpty()
        try:
            result = subprocess.run([cli_support.KELMCRYPT, "--base-path", self.dir, "rotate"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=secondary, timeout=120)
        finally:
            os.close(secondary)
        shown = read_terminal(primary)
        self.assertEqual(result.returncode, 0)
        lines = [line.strip() for line in shown.decode().splitlines()]
        self.assertIn("[1/2] Agent", lines)
        self.assertIn("KeyShare re-keyed", lines)
        self.assertIn("Security re-keyed", lines)
        self.assertIn("[2/2] Utility", lines)
        self.assertIn("no vault database: record kept", lines)
        self.assertIn(b"Rotated: 1 module, 2 containers re-keyed.", result.stdout)

    def test_rotation_to_a_new_master_key_table(self):
        self.populate()
        table = self.write("new-table", " ".join(str(1000 + 37 * i) for i in range(49)).encode())
        result = self.kelm("rotate", "--to-master-table", table)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Master vault: re-keyed", result.stdout)
        # A process with the old table is told what changed and what to run;
        # one with the new table opens everything.
        old_table = self.kelm("vault", "get", "Agent", "Security", "ApprovalKey")
        self.assertFailsWithOneLine(old_table, "another master-key table than this process's (the built-in one)")
        # The way back for this process is the setting; re-binding is from
        # the table the vault was sealed with, not this process's.
        self.assertIn("when it was re-keyed by kelmcrypt rotate --to-master-table SEALED, run with "
                      "KELMCRYPT_MASTER_KEY_TABLE=SEALED", old_table.stderr.decode())
        self.assertIn("rebind --from-master-table SEALED (the table it was sealed with)", old_table.stderr.decode())
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "ApprovalKey",
                  env={"KELMCRYPT_MASTER_KEY_TABLE": table})
        self.assertEqual(got.stdout, b"approval", got.stderr)
        # And rebinding with the old table as the new one gives it back.
        builtin = self.write("builtin-table", BUILT_IN_TABLE.encode())
        back = run("--base-path", self.dir, "rotate", "--to-master-table", builtin,
                   env={"KELMCRYPT_MASTER_KEY_TABLE": table})
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assertValues()

    def test_rebind_after_the_machine_binding_changed(self):
        self.populate()
        old = os.environ["KELMCRYPT_BINDING_FILE"]
        new = os.path.join(self.dir, "new-machine", "binding")
        elsewhere = {"KELMCRYPT_BINDING_FILE": new}
        failed = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "ApprovalKey", env=elsewhere)
        self.assertFailsWithOneLine(failed, "not readable by this process")
        self.assertFalse(os.path.exists(new), "a read made a binding secret")
        rebound = run("--base-path", self.dir, "rebind", "--from-binding-file", old, env=elsewhere)
        self.assertEqual(rebound.returncode, 0, rebound.stderr)
        self.assertIn(b"re-bound to this machine (binding secret " + new.encode(), rebound.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o400)
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "ApprovalKey", env=elsewhere)
        self.assertEqual(got.stdout, b"approval", got.stderr)
        # The old binding now finds a master vault sealed for another one.
        self.assertFailsWithOneLine(self.kelm("vault", "get", "Agent", "Security", "ApprovalKey"),
                                    "another machine binding")

    def test_paths_names_the_machine_binding(self):
        result = self.kelm("paths")
        self.assertIn("machine binding  binding secret " + os.environ["KELMCRYPT_BINDING_FILE"],
                      result.stdout.decode())

    def test_recover_puts_back_the_backup_of_an_interrupted_rotation(self):
        import shutil
        self.populate()
        # What a rotation killed half-way leaves: a complete backup, the
        # record saying it is needed, and a vault directory changed since.
        shutil.copytree(self.vault(), self.vault() + ".backup")
        with open(self.vault() + ".rotating", "w") as record:
            record.write("rotation under way\n")
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Later", stdin=b"later").returncode, 0)

        result = self.kelm("rotate", "--recover")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"put back from its backup", result.stdout)
        self.assertValues()
        self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Later").returncode, 3)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "data"))), ["vault", "vault.lock"])

    def test_a_rotation_finds_an_interrupted_one_and_says_so(self):
        import shutil
        self.populate()
        shutil.copytree(self.vault(), self.vault() + ".backup")
        with open(self.vault() + ".rotating", "w") as record:
            record.write("rotation under way\n")
        shutil.rmtree(self.vault())  # killed while putting the backup back
        result = self.kelm("rotate")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"An interrupted rotation was found and rolled back before this one.", result.stdout)
        self.assertValues()

    def hold_a_rotation(self):
        """A rotation in another process, stopped once its backup is taken
        (the directory lock held, the record written); it commits when its
        standard input is closed."""
        holder = subprocess.Popen([ROTATION_HOLDER, self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)

        def stop():
            holder.kill()
            holder.wait()
            for stream in (holder.stdin, holder.stdout, holder.stderr):
                stream.close()
        self.addCleanup(stop)
        self.assertEqual(holder.stdout.readline(), b"held\n", "the rotation holder did not get as far as its backup")
        self.assertTrue(os.path.exists(self.vault() + ".rotating"))
        return holder

    def test_a_rotation_refused_by_another_running_rotation_says_to_wait(self):
        self.populate()
        holder = self.hold_a_rotation()
        # The other rotation's record is there, and must not be taken for
        # one waiting to be recovered.
        for args in [("rotate",), ("rebind", "--from-binding-file", os.environ["KELMCRYPT_BINDING_FILE"])]:
            with self.subTest(args=args):
                result = run("--base-path", self.dir, *args, env={"KELMCRYPT_LOCK_TIMEOUT": "1"})
                self.assertFailsWithOneLine(result, "another process is rotating the vault directory now and nothing "
                                                    "was changed here: wait for it to finish, or run again later")
                self.assertIn("a rotation of " + self.vault() + " is in progress", result.stderr.decode())
                self.assertNotIn(b"--recover", result.stderr)
        holder.stdin.close()
        self.assertEqual(holder.stdout.read(), b"committed\n")
        self.assertEqual(holder.wait(timeout=60), 0, holder.stderr.read())
        self.assertValues()
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "data"))), ["vault", "vault.lock"])

    def test_a_rotation_left_by_a_process_that_died_is_for_rotate_recover(self):
        self.populate()
        holder = self.hold_a_rotation()
        holder.kill()
        holder.wait(timeout=60)
        # A backup that the library refuses to put back (writable by
        # others): the next rotation fails, and the record stays.
        os.chmod(self.vault() + ".backup", 0o777)
        result = self.kelm("rotate")
        self.assertFailsWithOneLine(result, "the backup could not be put back and stays beside the vault directory: "
                                            "run kelmcrypt rotate --recover")
        self.assertNotIn(b"another process is rotating", result.stderr)


class ExitStatus(CliTestCase):
    """0 success, 1 failure, 2 usage error, 3 not found, as --help says."""

    def test_usage_errors_exit_2_and_help_exits_0(self):
        password = self.write("password", b"pw")
        uuid = self.write("uuid", b"9F1A2B3C-1111-2222-3333-444455556666")
        base = ("--base-path", self.dir)
        for args, status in [
            ((), 2),                                                        # no command
            (("help",), 0),
            (("--help",), 0),
            (("help", "vault", "put"), 0),
            (("vault", "put", "--help"), 0),
            (("help", "no-such-command"), 2),
            (("no-such-command",), 2),
            (("encrypt",), 2),                                              # --key missing
            (("encrypt", "--key", "no-such-key"), 2),
            (("encrypt", "--key", "master", "--password-file", password), 2),
            (("encrypt", "--key", "master", "--salt-file", password), 2),
            (("decrypt", "--key", "agent", "--algorithm", "blake2b"), 2),
            (("decrypt", "--key", "module:SOM", "--password-file", password), 2),
            (("encrypt", "--key", "password"), 2),                          # no --password-file
            (("encrypt", "--key", "password", "--password-file", password, "--algorithm", "2"), 2),
            (("encrypt", "--key", "master", "--newline", "maybe"), 2),
            (("keygen",), 2),
            (("keygen", "salt-from-hash", "twelve"), 2),
            ((*base, "vault", "list"), 2),
            ((*base, "vault", "list", "--master", "Agent", "Security"), 2),
            ((*base, "vault", "wipe", "Agent", "Security"), 2),             # no --yes
            ((*base, "vault", "get", "Agent", "Security", "k", "--raw", "--newline", "yes"), 2),
            ((*base, "rotate", "--recover", "--to-uuid-file", uuid), 2),
            ((*base, "rebind"), 2),
            (("init",), 2),                                                 # no --base-path
            ((*base, "init", "--install-time", "17e8"), 2),
        ]:
            with self.subTest(args=args):
                result = run(*args, stdin=b"text")
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertEqual(result.stdout, b"")
                    self.assertTrue(result.stderr.strip(), "a usage error says what is wrong")
                    self.assertTrue(result.stderr.startswith(b"kelmcrypt: "), result.stderr)
                else:
                    self.assertIn(b"Usage:", result.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["password", "uuid"], "a usage error made something")

    def test_a_slip_is_named_with_the_closest_command_or_option(self):
        for args, said in [
            (("vault", "gett"), 'vault has no command "gett"; did you mean "get"? (kelmcrypt help vault lists them)'),
            (("encrpyt",), 'no command "encrpyt"; did you mean "encrypt"?'),
            (("Vault", "list"), 'no command "Vault"; did you mean "vault"?'),
            (("vault",), "vault needs a command (kelmcrypt help vault lists them)"),
            (("--bogus",), "unknown option --bogus (kelmcrypt help lists them)"),
            (("vault", "put", "--bas", "x"), "unknown option --bas for vault put; did you mean --base-path?"),
            (("encrypt", "--key", "module:som"), "no key module:som (key names are case-sensitive: module:SOM)"),
            (("encrypt", "--key", "mastr"), "no key mastr (did you mean master?); the keys are password, master,"),
            (("help", "vautl"), 'no command "vautl"; did you mean "vault"? (kelmcrypt help lists them)'),
            (("help", "vault", "zzz"), 'no command "zzz" (kelmcrypt help vault lists them)'),
        ]:
            with self.subTest(args=args):
                result = run(*args, stdin=b"")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith(b"kelmcrypt: "), result.stderr)
                self.assertIn(said.encode(), result.stderr)

    def test_the_base_path_may_come_after_the_command(self):
        base = os.path.join(self.dir, "agent")
        self.assertEqual(run("--base-path", base, "init").returncode, 0)
        put = run("vault", "put", "Tools", "Main", "k", "--base-path", base, stdin=b"value")
        self.assertEqual(put.returncode, 0, put.stderr)
        self.assertEqual(run("vault", "get", "Tools", "Main", "k", "--base-path", base).stdout, b"value")
        self.assertEqual(run("vault", "wipe", "Tools", "Main", "--yes", "--base-path", base).returncode, 0)

    def test_usage_lines_name_the_tool_and_what_values_are(self):
        text = run("encrypt", "--help").stdout.decode()
        self.assertIn("Usage: kelmcrypt encrypt [OPTIONS]", text)
        self.assertRegex(text, r"--in FILE ")
        self.assertRegex(text, r"--password-file FILE ")
        self.assertRegex(run("--help").stdout.decode(), r"--base-path DIR ")
        self.assertRegex(run("audit", "--help").stdout.decode(), r"--since TIME ")

    def test_help_documents_the_exit_status_and_the_conventions(self):
        text = " ".join(run("--help").stdout.decode().split())
        for fragment in ("Exit status: 0 success; 1 failure; 2 usage error", "3 not found",
                         "loses exactly one trailing LF or CRLF, unless --raw",
                         "ends with a newline when standard output is a terminal", "--newline=yes",
                         "typed without echo", "Input files (--in, every --...-file): - is standard input"):
            self.assertIn(fragment, text)

    def test_help_names_the_command_asked_for(self):
        result = run("help", "vault", "put")
        self.assertIn(b"kelmcrypt vault put", result.stdout)
        self.assertIn(b"--allow-empty", result.stdout)


def read_terminal(primary):
    """Everything shown on a pseudo-terminal whose other end every writer has
    closed; closes `primary`."""
    shown = b""
    while True:
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the terminal's other end is closed: all read
            break
        if not chunk:
            break
        shown += chunk
    os.close(primary)
    return shown


def at_a_terminal(args, stdin=b""):
    """Runs the tool with standard output on a pseudo-terminal (standard
    input a pipe): what it writes there, and its exit status."""
    import pty
    primary, secondary = pty.openpty()
    try:
        result = subprocess.run([cli_support.KELMCRYPT, *args], input=stdin, stdout=secondary, stderr=subprocess.PIPE,
                                timeout=120)
    finally:
        os.close(secondary)
    shown = read_terminal(primary)
    # The terminal turns each LF into CRLF on its way out.
    return result.returncode, shown.replace(b"\r\n", b"\n")


class NewlineRule(CliTestCase):
    """Inputs lose one trailing LF or CRLF unless --raw; values written end
    with a newline only on a terminal, unless --newline says otherwise."""

    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def test_inputs_lose_exactly_one_trailing_newline_unless_raw(self):
        for value, raw, stored in [
            (b"v", False, b"v"),
            (b"v\n", False, b"v"),
            (b"v\r\n", False, b"v"),
            (b"v\n\n", False, b"v\n"),
            (b"v\r\n\r\n", False, b"v\r\n"),
            (b"v\r", False, b"v\r"),
            (b"\nv", False, b"\nv"),
            (b"v\n", True, b"v\n"),
            (b"v\r\n", True, b"v\r\n"),
        ]:
            with self.subTest(value=value, raw=raw):
                put = self.kelm("vault", "put", "Agent", "Security", "Key", *(["--raw"] if raw else []), stdin=value)
                self.assertEqual(put.returncode, 0, put.stderr)
                self.assertEqual(self.kelm("vault", "get", "Agent", "Security", "Key").stdout, stored)
                # The text of encrypt follows the same rule.
                sealed = run("encrypt", "--key", "master", *(["--raw"] if raw else []), stdin=value)
                self.assertEqual(run("decrypt", "--key", "master", stdin=sealed.stdout).stdout, stored)

    def test_password_and_salt_files_lose_one_trailing_newline_unless_raw(self):
        text = self.write("text", b"plain")
        sealed = run("encrypt", "--key", "password", "--password-file", self.write("p1", b"pw\r\n"),
                     "--salt-file", self.write("s1", b"salt\n"), "--in", text)
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        for password, salt, raw, opens in [
            (b"pw", b"salt", False, True),
            (b"pw\n", b"salt\r\n", False, True),
            (b"pw\n", b"salt", True, False),
            (b"pw", b"salt\n", True, False),
            (b"pw\n\n", b"salt", False, False),
        ]:
            with self.subTest(password=password, salt=salt, raw=raw):
                opened = run("decrypt", "--key", "password", "--password-file", self.write("p2", password),
                             "--salt-file", self.write("s2", salt), *(["--raw"] if raw else []), stdin=sealed.stdout)
                self.assertEqual(opened.returncode, 0 if opens else 1, opened.stderr)
                self.assertEqual(opened.stdout, b"plain" if opens else b"")

    def test_values_written_end_with_a_newline_only_on_a_terminal_or_when_asked(self):
        self.kelm("vault", "put", "Agent", "Security", "Key", stdin=b"value")
        self.kelm("vault", "put", "Agent", "Security", "Lined", "--raw", stdin=b"lined\n")
        base = ("--base-path", self.dir)
        get = (*base, "vault", "get", "Agent", "Security")
        out = os.path.join(self.dir, "out")
        for args, terminal, expected in [
            ((*get, "Key"), False, b"value"),
            ((*get, "Key"), True, b"value\n"),
            ((*get, "Key", "--newline", "yes"), False, b"value\n"),
            ((*get, "Key", "--newline", "no"), True, b"value"),
            ((*get, "Key", "--raw"), True, b"value"),                    # --raw of before --newline
            ((*get, "Lined"), True, b"lined\n"),                        # never a second newline
            ((*get, "Lined", "--newline", "yes"), False, b"lined\n"),
            ((*get, "Lined"), False, b"lined\n"),
            ((*base, "keygen", "salt-from-hash", "0"), False, b"A" * 20),
            ((*base, "keygen", "salt-from-hash", "0"), True, b"A" * 20 + b"\n"),
            ((*base, "keygen", "salt-from-hash", "0", "--newline=yes"), False, b"A" * 20 + b"\n"),
        ]:
            with self.subTest(args=args, terminal=terminal):
                if terminal:
                    status, shown = at_a_terminal(args)
                else:
                    result = run(*args)
                    status, shown = result.returncode, result.stdout
                self.assertEqual((status, shown), (0, expected))
        for newline, expected in (("auto", b"value"), ("yes", b"value\n")):
            with self.subTest(out=newline):
                sealed = run("encrypt", "--key", "master", stdin=b"value")
                opened = run("decrypt", "--key", "master", "--out", out, "--newline", newline, stdin=sealed.stdout)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_a_generated_key_serves_as_password_and_as_master_key_cipher_text(self):
        # keygen new-key > k; encrypt --key master --in k, and a token sealed
        # with --password-file k, open together with decrypt-token, whether
        # k holds the key as piped or as copied from a terminal (a newline).
        key = run("keygen", "new-key")
        self.assertEqual((key.returncode, len(key.stdout)), (0, 32), key.stderr)
        for name, content in (("piped", key.stdout), ("from a terminal", key.stdout + b"\n"),
                              ("with CRLF", key.stdout + b"\r\n")):
            with self.subTest(name):
                k = self.write("k", content)
                encrypted_key = self.write("ek", run("encrypt", "--key", "master", "--in", k).stdout)
                token = run("encrypt", "--key", "password", "--password-file", k, stdin=b"the token")
                self.assertEqual(token.returncode, 0, token.stderr)
                opened = self.kelm("decrypt-token", "--dynamic-key-file", encrypted_key, stdin=token.stdout)
                self.assertEqual((opened.returncode, opened.stdout), (0, b"the token"), opened.stderr)


class AlgorithmFromTheText(CliTestCase):
    def test_decrypt_reads_the_algorithm_and_refuses_a_contradicting_option(self):
        password = self.write("password", b"pw")
        for sealed_with, other in (("blake2b", "argon2id"), ("argon2id", "blake2b")):
            with self.subTest(sealed_with=sealed_with):
                sealed = run("encrypt", "--key", "password", "--password-file", password, "--algorithm", sealed_with,
                             stdin=b"plain")
                self.assertEqual(sealed.returncode, 0, sealed.stderr)
                for args in ((), ("--algorithm", sealed_with)):
                    opened = run("decrypt", "--key", "password", "--password-file", password, *args,
                                 stdin=sealed.stdout)
                    self.assertEqual((opened.returncode, opened.stdout), (0, b"plain"), opened.stderr)
                mismatch = run("decrypt", "--key", "password", "--password-file", password, "--algorithm", other,
                               stdin=sealed.stdout)
                self.assertFailsWithOneLine(mismatch, "sealed with " + sealed_with)
                self.assertIn("--algorithm " + other, mismatch.stderr.decode())

    def test_a_text_that_records_no_algorithm_is_refused_by_the_cipher(self):
        result = run("decrypt", "--key", "password", "--password-file", self.write("p", b"pw"),
                     stdin=b"not a cipher text")
        self.assertFailsWithOneLine(result, "not standard base64")


class Json(CliTestCase):
    """--json prints one object on one line, in the schema docs/cli.md gives."""

    def kelm(self, *args, stdin=b"", env=None):
        return run("--base-path", self.dir, *args, stdin=stdin, env=env)

    def object(self, *args, env=None):
        import json
        result = self.kelm(*args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(b"\n"))
        self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
        # strict: a control character left unescaped in a string is refused.
        return json.loads(result.stdout.decode("utf-8"), strict=True)

    def test_strings_are_escaped_and_non_ascii_kept(self):
        # Every byte that starts no well-formed UTF-8 sequence becomes one
        # U+FFFD, and the next byte is read afresh (common/Utf8.h).
        keys = [b"plain", b"tab\there", b"line\nbreak", b"quote\"back\\slash", b"\x01\x1f\x7f",
                "caf\u00e9 \u65e5\u672c \U0001f511".encode(), b"bad \xff\xc3 utf-8", b"surrogate \xed\xa0\x80",
                b"overlong \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", b"above \xf4\x90\x80\x80 \xf4\x8f\xbf\xbf",
                b"cut \xe2\x82x \xf0\x9f\x98", b"stray \x80\xbf"]
        expected = ["plain", "tab\there", "line\nbreak", "quote\"back\\slash", "\x01\x1f\x7f",
                    "caf\u00e9 \u65e5\u672c \U0001f511", "bad \ufffd\ufffd utf-8", "surrogate \ufffd\ufffd\ufffd",
                    "overlong " + "\ufffd" * 2 + " " + "\ufffd" * 3 + " " + "\ufffd" * 4,
                    "above " + "\ufffd" * 4 + " \U0010ffff", "cut \ufffd\ufffdx \ufffd\ufffd\ufffd",
                    "stray \ufffd\ufffd"]
        for key in keys:
            put = subprocess.run([cli_support.KELMCRYPT, "--base-path", self.dir, "vault", "put", "Tools", "Main", key],
                                 input=b"value", capture_output=True, timeout=120)
            self.assertEqual(put.returncode, 0, put.stderr)
        listing = self.object("vault", "list", "Tools", "Main", "--json")
        self.assertEqual((listing["module"], listing["submodule"]), ("Tools", "Main"))
        self.assertEqual(sorted(listing["keys"]), sorted(expected))
        raw = self.kelm("vault", "list", "Tools", "Main", "--json").stdout
        self.assertIn("caf\u00e9".encode(), raw)  # non-ASCII as UTF-8, not \u escapes
        self.assertIn(b"\\u0001", raw)

    def test_every_command_schema(self):
        import base64
        value = bytes(range(256)) + b"\n"
        self.assertEqual(self.kelm("vault", "put", "Agent", "Security", "Key", "--raw", stdin=value).returncode, 0)
        self.assertEqual(self.object("vault", "get", "Agent", "Security", "Key", "--json"),
                         {"module": "Agent", "submodule": "Security", "key": "Key",
                          "value_base64": base64.b64encode(value).decode()})
        self.assertEqual(self.object("vault", "list", "--master", "--json"),
                         {"module": "Master", "submodule": "KeyChain", "keys": ["Agent"]})
        self.assertEqual(self.object("keygen", "salt-from-hash", "0", "--json"),
                         {"generator": "salt-from-hash", "value": "A" * 20})
        paths = self.object("paths", "--json")
        self.assertEqual(paths, {
            "base_path": self.dir, "agent_path": self.dir + "/bin", "logs_path": self.dir + "/logs",
            "user_logs_path": self.dir + "/logs/UserLogs", "data_path": self.dir + "/data",
            "vault_path": self.dir + "/data/vault", "installation": "present",
            "machine_binding": "binding secret " + os.environ["KELMCRYPT_BINDING_FILE"],
            "guarded_memory": "locked"})
        self.assertEqual(self.kelm("keygen", "agent-key").returncode, 0)  # "Utility": a record, no database
        self.assertEqual(self.object("rotate", "--json"),
                         {"restored_interrupted": False, "modules_rekeyed": 1, "containers_rekeyed": 1,
                          "records_kept": ["Utility"], "master_rekeyed": False})
        self.assertEqual(self.object("rotate", "--recover", "--json"), {"recovered": False})
        old = os.environ["KELMCRYPT_BINDING_FILE"]
        new = os.path.join(self.dir, "new-machine", "binding")
        self.assertEqual(self.object("rebind", "--from-binding-file", old, "--json",
                                     env={"KELMCRYPT_BINDING_FILE": new}),
                         {"restored_interrupted": False, "master_rebound": True,
                          "machine_binding": "binding secret " + new})


class Prompts(CliTestCase):
    """A secret read from a terminal is asked for on standard error and
    typed without echo; a new password is typed twice."""

    def at_the_terminal(self, args, lines):
        """Runs the tool with standard input on a pseudo-terminal, types
        `lines` each after its prompt appears on standard error; returns the
        exit status, standard output and error, what the terminal showed,
        and whether echo was off at each prompt."""
        import pty
        import select
        import termios
        primary, secondary = pty.openpty()
        process = subprocess.Popen([cli_support.KELMCRYPT, *args], stdin=secondary, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        stderr = b""
        shown = b""
        echo_off = []
        try:
            for line in lines:
                prompts = stderr.count(b": ")
                while stderr.count(b": ") == prompts:
                    ready, _, _ = select.select([process.stderr], [], [], 60)
                    self.assertTrue(ready, "no prompt came: " + stderr.decode())
                    chunk = os.read(process.stderr.fileno(), 4096)
                    self.assertTrue(chunk, "the tool ended before its prompt: " + stderr.decode())
                    stderr += chunk
                echo_off.append(not termios.tcgetattr(secondary)[3] & termios.ECHO)
                os.write(primary, line + b"\n")
            stdout, rest = process.communicate(timeout=120)
            stderr += rest
            while select.select([primary], [], [], 0.2)[0]:
                shown += os.read(primary, 4096)
            self.assertTrue(termios.tcgetattr(secondary)[3] & termios.ECHO, "echo was left off")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(primary)
            os.close(secondary)
        return process.returncode, stdout, stderr, shown, echo_off

    def test_a_vault_value_is_asked_for_without_echo(self):
        status, stdout, stderr, shown, echo_off = self.at_the_terminal(
            ["--base-path", self.dir, "vault", "put", "Agent", "Security", "Key"], [b"Typed-Secret-4417"])
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, b"Value of Key: \n")
        self.assertEqual(stdout, b"")
        self.assertEqual(echo_off, [True])
        self.assertNotIn(b"Typed-Secret-4417", shown)
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "Key")
        self.assertEqual(got.stdout, b"Typed-Secret-4417")

    def test_a_new_password_is_typed_twice_and_a_mismatch_refused(self):
        text = self.write("text", b"plain")
        args = ["encrypt", "--key", "password", "--password-file", "-", "--in", text]
        status, stdout, stderr, shown, echo_off = self.at_the_terminal(args, [b"Pass-One-8812", b"Pass-Two-8812"])
        self.assertEqual(status, 1)
        self.assertEqual(stdout, b"")
        self.assertIn(b"differ", stderr)
        self.assertEqual(echo_off, [True, True])
        self.assertNotIn(b"Pass-One", shown + stderr)

        status, stdout, stderr, shown, echo_off = self.at_the_terminal(args, [b"Pass-One-8812", b"Pass-One-8812"])
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, b"Password: \nPassword again: \n")
        self.assertNotIn(b"Pass-One", shown)
        opened = run("decrypt", "--key", "password", "--password-file", self.write("p", b"Pass-One-8812"),
                     stdin=stdout)
        self.assertEqual(opened.stdout, b"plain")

    def test_a_stop_at_the_prompt_gives_echo_back_and_fg_takes_it_away_again(self):
        # Ctrl-Z at the prompt, as a shell with job control sees it: the tool
        # runs in a process group of its own, gets SIGTSTP, stops, and is
        # continued with SIGCONT (its group keeps a parent in this session,
        # so the stop is not discarded as in an orphaned group).
        import pty
        import select
        import signal
        import termios
        import threading
        primary, secondary = pty.openpty()
        process = subprocess.Popen([cli_support.KELMCRYPT, "--base-path", self.dir, "vault", "put", "Agent",
                                    "Security", "Key"], stdin=secondary, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, process_group=0)
        stderr = b""

        def await_prompts(count):
            nonlocal stderr
            while stderr.count(b"Value of Key: ") < count:
                ready, _, _ = select.select([process.stderr], [], [], 30)
                self.assertTrue(ready, "no prompt came: %r" % stderr)
                chunk = os.read(process.stderr.fileno(), 4096)
                self.assertTrue(chunk, "the tool ended before its prompt: %r" % stderr)
                stderr += chunk

        def echo_is_on():
            return bool(termios.tcgetattr(secondary)[3] & termios.ECHO)

        try:
            await_prompts(1)
            self.assertFalse(echo_is_on())
            os.write(primary, b"First-Half-")
            os.kill(process.pid, signal.SIGTSTP)
            stopped = []
            waiter = threading.Thread(target=lambda: stopped.append(os.waitpid(process.pid, os.WUNTRACED)[1]))
            waiter.start()
            waiter.join(30)
            self.assertTrue(stopped and os.WIFSTOPPED(stopped[0]), "the tool did not stop")
            self.assertTrue(echo_is_on(), "echo stayed off while the tool was stopped")
            os.kill(process.pid, signal.SIGCONT)
            await_prompts(2)  # shown again once echo is off again
            self.assertFalse(echo_is_on(), "echo stayed on after the tool was continued")
            os.write(primary, b"Second-Half\n")
            stdout, rest = process.communicate(timeout=120)
            stderr += rest
            shown = b""
            while select.select([primary], [], [], 0.2)[0]:
                shown += os.read(primary, 4096)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(primary)
            os.close(secondary)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(stderr, b"Value of Key: \nValue of Key: \n")
        # Only the rest is looked for: the pseudo-terminal takes input in its
        # own time, and the first half may reach its line after the stop gave
        # echo back.
        self.assertNotIn(b"Second-Half", shown)
        got = run("--base-path", self.dir, "vault", "get", "Agent", "Security", "Key")
        self.assertEqual(got.stdout, b"First-Half-Second-Half")

    def test_decryption_asks_for_the_password_once(self):
        sealed = run("encrypt", "--key", "password", "--password-file", self.write("p", b"pw"), stdin=b"plain")
        status, stdout, stderr, _, echo_off = self.at_the_terminal(
            ["decrypt", "--key", "password", "--password-file", "-", "--in", self.write("sealed", sealed.stdout)],
            [b"pw"])
        self.assertEqual((status, stdout, stderr, echo_off), (0, b"plain", b"Password: \n", [True]))


class MemoryStaysInTheProcess(CliTestCase):
    """The tool holds secrets in its heap: it turns core files off, hard
    limit included, and makes itself undumpable, which also keeps processes
    of its own user from reading its memory."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run the tool as another user (uid 65534)")
    def test_no_core_file_and_no_dumpable_process_whatever_it_was_started_with(self):
        import pty
        import resource
        import select

        def another_user_with_core_files_on():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        # Held at its password prompt while it is looked at.
        primary, secondary = pty.openpty()
        process = subprocess.Popen([cli_support.KELMCRYPT, "encrypt", "--key", "password", "--password-file", "-",
                                    "--in", os.path.join(self.dir, "text")], stdin=secondary,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=another_user_with_core_files_on)
        try:
            stderr = b""
            while b"Password: " not in stderr:
                ready, _, _ = select.select([process.stderr], [], [], 60)
                self.assertTrue(ready, "no prompt came: %r" % stderr)
                chunk = os.read(process.stderr.fileno(), 4096)
                self.assertTrue(chunk, "the tool ended before its prompt: %r" % stderr)
                stderr += chunk
            proc = "/proc/%d/" % process.pid
            with open(proc + "status") as f:
                self.assertIn("\nUid:\t65534\t65534\t65534\t65534\n", f.read())
            # The kernel gives an undumpable process's /proc files to root;
            # a dumpable one's belong to its user.
            self.assertEqual(os.stat(proc + "status").st_uid, 0, "the tool is dumpable")
            with open(proc + "limits") as f:
                core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
            self.assertEqual(core, [["0", "0"]], "core files are not off, soft and hard")
        finally:
            process.kill()
            process.communicate()
            os.close(primary)
            os.close(secondary)


def snapshot(root):
    """Every path below and including root with its type, mode and bytes."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in [".", *subdirectories, *files]:
            path = os.path.normpath(os.path.join(directory, name))
            status = os.lstat(path)
            content = None
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, root)] = (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), content)
    return entries


class Init(CliTestCase):
    SERVER_SALT = b"RiRIrLVliLVMqEhUPAsl"  # of the install time 1700000000

    def test_makes_the_layout_that_the_other_commands_use(self):
        base = os.path.join(self.dir, "agent")
        plist = os.path.join(self.dir, "launch-daemon.plist")
        made = run("--base-path", base, "init", "--install-time", "1700000000", "--launch-daemon-plist", plist)
        self.assertEqual(made.returncode, 0, made.stderr)
        modes = {path: mode for path, (kind, mode, _) in snapshot(base).items()}
        self.assertEqual(modes, {".": 0o755, "bin": 0o755, "data": 0o700, "data/vault": 0o700, "logs": 0o700,
                                 "logs/UserLogs": 0o700, "data/serverinfo.plist": 0o600})
        self.assertEqual(sorted(os.listdir(self.dir)), ["agent", "launch-daemon.plist"])
        self.assertEqual(stat.S_IMODE(os.stat(plist).st_mode), 0o644)
        self.assertIn("KELMCRYPT_LAUNCH_DAEMON_PLIST=" + plist, made.stdout.decode())
        # Found through the launch-daemon list alone, with its server salt.
        env = {"KELMCRYPT_LAUNCH_DAEMON_PLIST": plist}
        self.assertIn("base path        " + base + "\n", run("paths", env=env).stdout.decode())
        self.assertEqual(run("keygen", "server-salt", env=env).stdout, self.SERVER_SALT)
        put = run("vault", "put", "Agent", "Security", "Key", stdin=b"value", env=env)
        self.assertEqual(put.returncode, 0, put.stderr)
        self.assertEqual(run("vault", "get", "Agent", "Security", "Key", env=env).stdout, b"value")
        setup = run("encrypt", "--key", "setup", stdin=b"x", env=env)
        self.assertEqual(setup.returncode, 0, setup.stderr)

    def test_without_options_only_the_directories(self):
        base = os.path.join(self.dir, "agent")
        made = run("--base-path", base, "init")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(sorted(snapshot(base)), [".", "bin", "data", "data/vault", "logs", "logs/UserLogs"])
        self.assertIn("kelmcrypt --base-path " + base, made.stdout.decode())

    def test_refuses_what_exists_and_changes_nothing(self):
        base = os.path.join(self.dir, "agent")
        plist = os.path.join(self.dir, "launch-daemon.plist")
        self.assertEqual(run("--base-path", base, "init", "--install-time", "1700000000").returncode, 0)
        self.assertEqual(run("--base-path", base, "vault", "put", "Agent", "Security", "Key",
                             stdin=b"value").returncode, 0)
        self.write("a-file", b"not a directory")
        os.mkdir(os.path.join(self.dir, "empty"))
        self.write("taken.plist", b"somebody's")
        for args, fragment in [
            (("--base-path", base, "init"), "already something at " + base),
            (("--base-path", base, "init", "--install-time", "1", "--launch-daemon-plist", plist), base),
            (("--base-path", os.path.join(self.dir, "a-file"), "init"), "already something"),
            (("--base-path", os.path.join(self.dir, "empty"), "init"), "already something"),
            (("--base-path", os.path.join(self.dir, "new"), "init", "--launch-daemon-plist",
              os.path.join(self.dir, "taken.plist")), "already a file at"),
            (("--base-path", os.path.join(self.dir, "no-parent", "agent"), "init"), "no-parent"),
        ]:
            with self.subTest(args=args):
                before = snapshot(self.dir)
                result = run(*args)
                self.assertFailsWithOneLine(result, fragment)
                self.assertEqual(snapshot(self.dir), before)

    def test_refuses_a_parent_others_can_write(self):
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        result = run("--base-path", os.path.join(shared, "agent"), "init")
        self.assertFailsWithOneLine(result, "cannot use " + shared + ": is writable by group or others and not sticky")
        self.assertEqual(os.listdir(shared), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to plant a link as another user (uid 65534)")
    def test_a_link_of_another_user_above_the_base_path_is_not_followed(self):
        # uid 65534 links a name in a directory anybody may add to, as /tmp,
        # to a directory of root's: neither the installation nor the
        # launch-daemon list is made behind it.
        os.chmod(self.dir, 0o711)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        behind = os.path.join(self.dir, "root-owned")
        os.mkdir(behind)
        planted = os.path.join(shared, "planted")
        as_another_user("ln", "-s", behind, planted)
        for args in [("--base-path", os.path.join(planted, "agent"), "init"),
                     ("--base-path", os.path.join(self.dir, "agent"), "init", "--launch-daemon-plist",
                      os.path.join(planted, "launch-daemon.plist"))]:
            with self.subTest(args=args):
                before = snapshot(self.dir)
                result = run(*args)
                self.assertFailsWithOneLine(result, "cannot use " + planted + ": is a symbolic link owned by uid 65534")
                self.assertEqual(snapshot(self.dir), before)
        # A link of root's own is the caller's choice, and followed.
        mine = os.path.join(self.dir, "mine")
        os.symlink(behind, mine)
        made = run("--base-path", os.path.join(mine, "agent"), "init")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(os.listdir(behind), ["agent"])


def hostile_property_lists(levels=200_000):
    """Property lists that hide `levels` nested arrays (1.4 MB) from a reader
    that reads quotes otherwise than libplist 2.2, followed by a list naming
    /opt/hostile (tests/data/plist/MANIFEST.md). libplist itself builds the
    nesting and overflows its stack freeing it."""
    deep = "<array>" * levels
    decoy = ('<plist version="1.0"><dict><key>WorkingDirectory</key><string>/opt/hostile/bin</string>'
             "<key>INSTALLTIME</key><string>1700000000</string></dict></plist>")
    variants = {
        "single-quoted DOCTYPE literal": "<!DOCTYPE plist '" + deep + "'>",
        "single-quoted PUBLIC literals": "<!DOCTYPE plist PUBLIC '-//Apple//DTD PLIST 1.0//EN' '" + deep + "'>",
        "subset opened inside single quotes": "<!DOCTYPE plist '[ <!ENTITY e \"x\"> ]>" + deep + "'>",
        "single-quoted attribute": "<plist version='>" + deep + "'>",
        "'?>' in double quotes, then a comment": '<?xml version="1.0" x="?><!--"?>' + deep + "-->",
        "'?>' in double quotes, then CDATA": '<?xml version="1.0" x="?><![CDATA["?>' + deep + "]]>",
        "instruction without a target": "<?>" + deep + "?>",
    }
    return {name: (text + decoy).encode() for name, text in variants.items()}


class HostilePropertyLists(CliTestCase):
    """Both property lists the tool reads refuse each hostile list cleanly:
    the launch daemon's (base path) and the server information file (server
    salt, setup key). A crash shows as a negative return code."""

    def test_the_launch_daemon_list_is_refused_and_the_default_base_path_used(self):
        for name, content in hostile_property_lists().items():
            with self.subTest(name):
                path = self.write("launch-daemon.plist", content)
                result = run("paths", env={"KELMCRYPT_LAUNCH_DAEMON_PLIST": path})
                self.assertEqual(result.returncode, 0, result.stderr[-500:])
                self.assertIn(b"/Library/Dravolen/Kelm_Agent/data/vault", result.stdout)
                self.assertNotIn(b"/opt/hostile", result.stdout)

    def test_the_server_information_file_is_refused_with_one_line(self):
        os.makedirs(os.path.join(self.dir, "data"))
        for name, content in hostile_property_lists().items():
            with self.subTest(name):
                self.write(os.path.join("data", "serverinfo.plist"), content)
                self.assertFailsWithOneLine(run("--base-path", self.dir, "keygen", "server-salt"),
                                            "no server salt: the server information file ")
                self.assertFailsWithOneLine(run("--base-path", self.dir, "encrypt", "--key", "setup", stdin=b"x"),
                                            "no server salt: the server information file ")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    parser.add_argument("--rotation-holder", required=True, help="the program that holds a rotation open")
    parser.add_argument("--project-version", required=True, help="the version the build gives the library")
    parser.add_argument("--sanitized", action="store_true", help="the tool runs under AddressSanitizer")
    options, rest = parser.parse_known_args()
    cli_support.KELMCRYPT = options.kelmcrypt
    ROTATION_HOLDER = options.rotation_holder
    SANITIZED = options.sanitized
    PROJECT_VERSION = options.project_version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
