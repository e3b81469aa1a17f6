"""kelmcrypt audit, kelmcrypt demo and the README's quick start, driven as a
person or a script would."""

import argparse
import json
import os
import re
import select
import signal
import stat
import subprocess
import sys
import time
import unittest

import cli_support
from cli_support import CliTestCase, run

def snapshot(root):
    """Every entry below root (root included) with its type, mode and
    modification time, and, for files, its bytes; links as their target."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in [".", *subdirectories, *files]:
            path = os.path.normpath(os.path.join(directory, name))
            status = os.lstat(path)
            entry = (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_mtime_ns)
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    entry += (f.read(),)
            elif stat.S_ISLNK(status.st_mode):
                entry += (os.readlink(path),)
            entries[os.path.relpath(path, root)] = entry
    return entries


class Audit(CliTestCase):
    def rows(self, *filters):
        result = self.kelm("audit", "--tsv", *filters)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0].split("\t"), ["Date & Time", "Process", "Operation", "Module", "Key"])
        return [line.split("\t")[2:] for line in lines[1:]]

    def plant_rows(self, rows):
        """Appends rows (time, key) of the module "Planted-Rows", as another
        process of this user would have written them, to the log."""
        log = os.path.join(self.dir, "logs", "UserLogs", "vaultaccess.log")
        with open(log, "a") as f:
            for when, key in rows:
                f.write(f"{when}\tagentd(4711)\tStore\tPlanted-Rows\t{key}\n")

    def test_rows_of_every_operation_and_the_filters(self):
        self.kelm("vault", "put", "Agent", "Security", "ApprovalKey", stdin=b"a")
        self.kelm("vault", "get", "Agent", "Security", "ApprovalKey")
        self.kelm("vault", "put", "Tools", "Main", "line\nbreak", stdin=b"b")
        self.assertEqual(self.rows(), [
            ["Store", "Master-KeyChain", "Agent"],
            ["Store", "Agent-Security", "ApprovalKey"],
            ["Retrieve", "Master-KeyChain", "Agent"],
            ["Retrieve", "Agent-Security", "ApprovalKey"],
            ["Store", "Master-KeyChain", "Tools"],
            ["Store", "Tools-Main", "line\\nbreak"],
        ])
        self.assertEqual(self.rows("--module", "Agent"), [
            ["Store", "Agent-Security", "ApprovalKey"], ["Retrieve", "Agent-Security", "ApprovalKey"]])
        # Operation names in any case.
        for spelling in ("Retrieve", "retrieve", "RETRIEVE"):
            self.assertEqual(self.rows("--operation", spelling, "--key", "Agent"), [
                ["Retrieve", "Master-KeyChain", "Agent"]], spelling)
        self.assertNotEqual(self.kelm("audit", "--operation", "fetch").returncode, 0)
        self.assertEqual(self.rows("--since", "9999-01-01"), [])
        self.assertEqual(len(self.rows("--until", "9999-12-31")), 6)
        table = self.kelm("audit").stdout.decode().splitlines()
        self.assertTrue(table[1].startswith("-----"))
        self.assertEqual(len(table), 8)

    def test_since_and_until_take_rfc_3339_times_and_dates(self):
        self.kelm("vault", "put", "Agent", "Security", "k", stdin=b"v")
        self.plant_rows([
            ("2026-12-12T23:52:59.999Z", "a"),
            ("2026-12-12T23:53:00.000Z", "b"),
            ("2026-12-12T23:53:00.123Z", "c"),
            ("2026-12-12T23:53:00.500Z", "d"),
            ("2026-12-13T00:00:00.000Z", "e"),
        ])
        cases = [
            (["--since", "2026-12-12T23:53:00Z"], "bcde"),
            (["--since", "2026-12-12T23:53:00.123Z"], "cde"),
            (["--since", "2026-12-12T23:53:00.1Z"], "cde"),
            (["--since", "2026-12-12t23:53:00.123456789z"], "de"),
            (["--since", "2026-12-13T00:53:00+01:00"], "bcde"),
            (["--since", "2026-12-12T18:53:00-05:00"], "bcde"),
            (["--since", "2026-12-12T23:53"], "bcde"),
            (["--since", "2026-12-13"], "e"),
            # An upper bound takes in the whole unit it names.
            (["--until", "2026-12-12T23:53:00Z"], "abcd"),
            (["--until", "2026-12-12T23:53:00.123Z"], "abc"),
            (["--until", "2026-12-12T23:52:59+00:00"], "a"),
            (["--until", "2026-12-12"], "abcd"),
            (["--since", "2026-12-12T23:53:00.001Z", "--until", "2026-12-12T23:53:00.4Z"], "c"),
            (["--since", "2026-12-12", "--until", "2026-12-13"], "abcde"),
        ]
        for bounds, keys in cases:
            with self.subTest(bounds=bounds):
                self.assertEqual("".join(row[2] for row in self.rows("--module", "Planted", *bounds)), keys)

    def test_an_invalid_time_is_a_usage_error_naming_it(self):
        self.kelm("vault", "put", "Agent", "Security", "k", stdin=b"v")
        for bad in ("2026-13-45", "2026-02-29", "2026-12-32", "2026-12-12T24:00:00Z", "2026-12-12T23:60:00Z",
                    "2026-12-12T23:53:00+1:00", "2026-12-12T23:53:00+01:60", "2026-12-12T23:53:00.Z",
                    "2026-12-12T", "26-12-12", "yesterday", "2026-12-12T23:53:00Zjunk"):
            for option in ("--since", "--until"):
                with self.subTest(option=option, value=bad):
                    self.assertFailsWithOneLine(self.kelm("audit", option, bad), f'{option}: "{bad}"', status=2)
        self.assertFailsWithOneLine(self.kelm("audit", "--since", "2026-12-13", "--until", "2026-12-12"),
                                    "is not before --until", status=2)

    def test_json_is_an_array_of_objects_with_named_fields(self):
        self.assertEqual(json.loads(self.kelm("audit", "--json").stdout), [])  # no log yet
        self.kelm("vault", "put", "Tools", "Main", "tab\there \x01", stdin=b"v")
        # Keys may hold any bytes; JSON holds Unicode only.
        self.assertEqual(run("--base-path", self.dir.encode(), "vault", "put", "Tools", "Main", b"bad\xffbyte",
                             stdin=b"v").returncode, 0)
        result = self.kelm("audit", "--json", "--module", "Tools")
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = json.loads(result.stdout.decode("utf-8"))
        self.assertEqual([list(entry) for entry in entries], [["time", "process", "operation", "module", "key"]] * 2)
        self.assertEqual([(e["operation"], e["module"], e["key"]) for e in entries], [
            ("Store", "Tools-Main", "tab\there \x01"),
            ("Store", "Tools-Main", "bad\ufffdbyte"),
        ])
        self.assertRegex(entries[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertRegex(entries[0]["process"], r"^kelmcrypt\(\d+\)$")
        self.assertNotEqual(self.kelm("audit", "--json", "--tsv").returncode, 0)

    def test_no_log_yet_is_an_empty_table(self):
        result = self.kelm("audit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.decode().splitlines()), 2)
        self.assertFailsWithOneLine(run("--base-path", os.path.join(self.dir, "missing"), "audit"),
                                    "no agent installation")


class AuditFollow(CliTestCase):
    """audit --follow as another process appends: its output read with a
    bound, never by sleeping for a guessed time."""

    def read_lines(self, process, count, seconds=60):
        lines = []
        buffered = b""
        deadline = time.monotonic() + seconds
        while len(lines) < count:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"only {lines} of {count} lines within {seconds} s")
            ready, _, _ = select.select([process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            self.assertNotEqual(chunk, b"", f"output ended after {lines}")
            buffered += chunk
            *complete, buffered = buffered.split(b"\n")
            lines.extend(complete)
        return lines

    def test_rows_appear_as_they_are_appended_until_a_signal(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop.name):
                module = f"Follow{stop.name}"
                self.kelm("vault", "put", module, "Main", "before", stdin=b"v")
                follower = subprocess.Popen(
                    [cli_support.KELMCRYPT, "--base-path", self.dir, "audit", "--follow", "--json", "--module", module],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    first = self.read_lines(follower, 1)
                    self.assertEqual(json.loads(first[0])["key"], "before")
                    # Another process appends while it follows.
                    for key in ("one", "two", "three"):
                        self.assertEqual(self.kelm("vault", "put", module, "Main", key, stdin=b"v").returncode, 0)
                        self.assertEqual(json.loads(self.read_lines(follower, 1)[0])["key"], key)
                    self.kelm("vault", "put", "Elsewhere", "Main", "unseen", stdin=b"v")
                    self.kelm("vault", "get", module, "Main", "one")
                    self.assertEqual(json.loads(self.read_lines(follower, 1)[0])["operation"], "Retrieve")
                    follower.send_signal(stop)
                    self.assertEqual(follower.wait(timeout=30), 0, follower.stderr.read())
                    self.assertEqual(follower.stdout.read(), b"")
                finally:
                    if follower.poll() is None:
                        follower.kill()
                        follower.wait()
                    follower.stdout.close()
                    follower.stderr.close()

    def test_a_table_starts_with_its_heading_and_a_log_made_afresh_is_followed(self):
        self.kelm("vault", "put", "Tools", "Main", "first", stdin=b"v")
        follower = subprocess.Popen(
            [cli_support.KELMCRYPT, "--base-path", self.dir, "audit", "--follow", "--module", "Tools"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            heading, rule, first = self.read_lines(follower, 3)
            self.assertTrue(heading.startswith(b"Date & Time"))
            self.assertTrue(rule.startswith(b"-----"))
            self.assertTrue(first.rstrip().endswith(b"first"))
            os.remove(os.path.join(self.dir, "logs", "UserLogs", "vaultaccess.log"))
            self.kelm("vault", "put", "Tools", "Main", "second", stdin=b"v")
            self.assertTrue(self.read_lines(follower, 1)[0].rstrip().endswith(b"second"))
            follower.send_signal(signal.SIGINT)
            self.assertEqual(follower.wait(timeout=30), 0)
        finally:
            if follower.poll() is None:
                follower.kill()
                follower.wait()
            follower.stdout.close()
            follower.stderr.close()


class Demo(CliTestCase):
    def populate(self, base):
        """A populated installation at base: vaults, the access log, a
        server information file."""
        os.makedirs(os.path.join(base, "data"), mode=0o700)
        with open(os.path.join(base, "data", "serverinfo.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                    "  <key>INSTALLTIME</key>\n  <string>1600000000</string>\n</dict>\n</plist>\n")
        for key in ("ApprovalKey", "DynamicKey"):
            self.assertEqual(run("--base-path", base, "vault", "put", "Agent", "Security", key,
                                 stdin=b"the installation's own").returncode, 0)
        self.assertEqual(run("--base-path", base, "encrypt", "--key", "setup", stdin=b"x").returncode, 0)
        # Older times than any the demo could write, so a touched file shows.
        for directory, subdirectories, files in os.walk(base):
            for name in [*subdirectories, *files]:
                os.utime(os.path.join(directory, name), ns=(1_600_000_000_000_000_000,) * 2)

    def demo_leftovers(self, temporary):
        return [name for name in os.listdir(temporary) if name.startswith("kelmcrypt-demo-")]

    def test_with_base_path_it_refuses_and_the_installation_stays_as_it_was(self):
        installation = os.path.join(self.dir, "installation")
        self.populate(installation)
        before = snapshot(installation)
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        for arguments in (["--base-path", installation, "demo"], ["--base-path", installation, "demo", "--keep"]):
            with self.subTest(arguments=arguments):
                result = run(*arguments, env={"TMPDIR": temporary})
                self.assertFailsWithOneLine(result, "takes no --base-path", status=2)
                self.assertEqual(snapshot(installation), before)
                self.assertEqual(self.demo_leftovers(temporary), [])

    def test_it_never_touches_the_default_installation_and_cleans_up(self):
        # The default installation, as the launch daemon's list names it.
        installation = os.path.join(self.dir, "installation")
        self.populate(installation)
        launch_daemon = os.path.join(self.dir, "launch-daemon.plist")
        with open(launch_daemon, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                    f"  <key>WorkingDirectory</key>\n  <string>{installation}/bin</string>\n</dict>\n</plist>\n")
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        environment = {"KELMCRYPT_LAUNCH_DAEMON_PLIST": launch_daemon, "HOME": home, "TMPDIR": temporary}
        self.assertIn(installation, run("paths", env=environment).stdout.decode())
        before = snapshot(installation)
        result = run("demo", env=environment)
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        self.assertIn("Demo complete.", out)
        self.assertNotIn("FAILED", out)
        self.assertIn("Next steps", out)
        self.assertIn("kelmcrypt demo --keep", out)
        self.assertCitesDocumentsThatExist(out[out.index("Next steps"):])
        self.assertEqual(snapshot(installation), before)
        self.assertEqual(os.listdir(home), [])
        self.assertEqual(self.demo_leftovers(temporary), [])

    def test_the_commands_it_shows_act_on_its_directory_when_copied(self):
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        result = run("demo", "--keep", env={"TMPDIR": temporary})
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        [kept] = self.demo_leftovers(temporary)
        base = os.path.join(temporary, kept)
        self.assertIn(f"rm -r {base}", out)
        lines = [line.strip() for line in out.splitlines()]
        # Each command's output is shown, the value `vault get` pipes out
        # without a newline of its own included.
        got = next(i for i, line in enumerate(lines) if line.startswith("$ ") and " vault get " in line)
        self.assertEqual(lines[got + 1], "hello from the command line")
        shown = [line[2:] for line in lines if line.startswith("$ ")]
        self.assertTrue(any(line.startswith("export ") for line in shown), shown)
        commands = [line for line in shown if "kelmcrypt " in line and "vault" in line]
        self.assertGreaterEqual(len(commands), 3, shown)
        for line in commands:
            self.assertIn(f"--base-path {base} ", line)
        # Copied into a shell whose kelmcrypt is this one, with no other
        # setting: the value the demo stored comes back from its directory.
        bin_directory = os.path.join(self.dir, "bin")
        os.mkdir(bin_directory)
        os.symlink(cli_support.KELMCRYPT, os.path.join(bin_directory, "kelmcrypt"))
        script = "\n".join(line for line in shown if line.startswith("export ") or "vault get" in line)
        environment = {"PATH": bin_directory + os.pathsep + os.environ["PATH"],
                       "KELMCRYPT_LAUNCH_DAEMON_PLIST": os.path.join(self.dir, "none.plist")}
        copied = subprocess.run(["sh", "-c", script], capture_output=True, env=environment, timeout=120)
        self.assertEqual(copied.returncode, 0, copied.stderr)
        self.assertEqual(copied.stdout.rstrip(b"\n"), b"hello from the command line")


class QuickStart(CliTestCase):
    def test_the_readme_s_quick_start_runs_as_written_inside_its_own_directory(self):
        with open(os.path.join(cli_support.SOURCE, "README.md"), encoding="utf-8") as f:
            section = f.read().split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
        script = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        bin_directory = os.path.join(self.dir, "bin")
        os.mkdir(bin_directory)
        os.symlink(cli_support.KELMCRYPT, os.path.join(bin_directory, "kelmcrypt"))
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        # Only what the script itself sets: no binding, installation or
        # launch-daemon list of the test's.
        environment = {name: value for name, value in os.environ.items() if not name.startswith("KELMCRYPT_")}
        environment.update(PATH=bin_directory + os.pathsep + os.environ["PATH"], TMPDIR=temporary)
        defaults = {path: os.path.exists(path) for path in ("/var/lib/kelmcrypt", "/Library")}
        result = subprocess.run(["bash", "-e", "-c", script], env=environment, capture_output=True, timeout=600)
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        self.assertIn("hello", out)
        # The master key's and the module's decryptions.
        self.assertEqual(out.count("attack at dawn"), 2, out)
        # The audit at the end: the module family read both of its entries.
        self.assertRegex(out, r"Retrieve +Agent-KeyShare +SomPassword")
        self.assertEqual(os.listdir(temporary), [])
        self.assertEqual({path: os.path.exists(path) for path in defaults}, defaults)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    options, rest = parser.parse_known_args()
    cli_support.KELMCRYPT = os.path.abspath(options.kelmcrypt)
    cli_support.TIMEOUT = 300  # the demo runs many commands in one
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
