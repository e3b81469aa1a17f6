"""What the kelmcrypt tool's test scripts share: running the tool, and a
test case with a throwaway installation of its own."""

import os
import re
import subprocess
import tempfile
import unittest

# The tool under test, and how long one run of it may take; each script
# sets them from its arguments before its tests run.
KELMCRYPT = None
TIMEOUT = 120

# The checkout the tool was built from: the documents its messages name.
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cited_documents(text):
    """The documents `text` sends its reader to, as (path, section or None):
    docs/NAME.md, README.md or CONTRIBUTING.md, with the section when a
    quoted one follows (docs/rotation.md, "Re-binding")."""
    return re.findall(r'\b((?:docs/[\w.-]+|README|CONTRIBUTING)\.md)(?:, "([^"]+)")?', text)


def run(*args, stdin=b"", env=None, timeout=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([KELMCRYPT, *args], input=stdin, capture_output=True, env=environment,
                          timeout=timeout or TIMEOUT)


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.dir = self.directory.name
        # Never read or write a real installation.
        os.environ["KELMCRYPT_LAUNCH_DAEMON_PLIST"] = os.path.join(self.dir, "no-launch-daemon.plist")
        os.environ.pop("KELMCRYPT_LOG_FILE", None)

    def tearDown(self):
        self.directory.cleanup()

    def kelm(self, *args, stdin=b""):
        return run("--base-path", self.dir, *args, stdin=stdin)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def assertFailsWithOneLine(self, result, fragment, status=1):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("kelmcrypt: "), lines[0])
        self.assertIn(fragment, lines[0])

    def assertCitesDocumentsThatExist(self, text):
        """Every document `text` names is in the checkout, with a heading of
        the section it quotes; and it names at least one."""
        cited = cited_documents(text)
        self.assertTrue(cited, text)
        for path, section in cited:
            self.assertTrue(os.path.isfile(os.path.join(SOURCE, path)), f"{path}, named in: {text}")
            with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
                document = f.read()
            if section:
                self.assertRegex(document, rf"(?m)^#+ {re.escape(section)}$", f"{path} has no section {section!r}")

    def assertUsageError(self, result, fragment):
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertIn(fragment, result.stderr.decode())
