"""The generated bash completion as a person meets it: an interactive bash
(--norc --noprofile -i) under a pseudo-terminal sources it, the test types a
line and TAB, and reads what the line became or what bash listed. Here
`kelmcrypt` is a shell function that prints its arguments, so pressing Enter
shows the completed line word by word; the real tool is asked only for its
list of commands. Skipped when bash is not installed."""

import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

ARGS = None
BASH = shutil.which("bash")


class Shell:
    """An interactive bash on a pseudo-terminal of 200 columns."""

    def __init__(self, directory, completion):
        inputrc = os.path.join(directory, "inputrc")
        with open(inputrc, "w") as f:
            # One TAB lists the choices at once; no pager, no question, no
            # bell and no escape sequences around the line.
            f.write("set show-all-if-ambiguous on\nset completion-query-items 0\nset page-completions off\n"
                    "set bell-style none\nset enable-bracketed-paste off\n")
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory, "TERM": "dumb",
                       "INPUTRC": inputrc, "PS1": "$ ", "LC_ALL": "C.UTF-8"}
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(directory)
                os.execve(BASH, [BASH, "--norc", "--noprofile", "-i"], environment)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.marks = 0
        self.unread = b""  # read from the terminal by await_echo, not yet by settle
        self.type(f"source {completion}; kelmcrypt() {{ printf '<%s>' \"$@\"; echo; }}\n")
        self.settle()

    def type(self, text):
        os.write(self.fd, text.encode())

    def settle(self):
        """Everything the shell printed up to now: a marker command is typed
        and its output awaited (the marker is computed, so its echo does not
        count). Reads until it arrives; the deadline only bounds a failure."""
        self.marks += 1
        marker = f"@@{self.marks * 1000 + 7}@@"
        self.type(f"echo @@$(({self.marks} * 1000 + 7))@@\n")
        output, self.unread = self.unread, b""
        while marker.encode() not in output:
            ready, _, _ = select.select([self.fd], [], [], 60)
            if not ready:
                raise AssertionError(f"bash did not answer; it printed: {output!r}")
            output += os.read(self.fd, 65536)
        text = output.decode("utf-8", "replace").split(marker)[0]
        # What a terminal would not show: bells and the escape sequences
        # readline may send even to a dumb terminal. A carriage return,
        # with which readline starts the line again, ends a line here.
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x07", "", text).replace("\r", "\n")

    def completed_line(self, typed):
        """The arguments of the line after typing `typed` (TABs included)
        and Enter, as the function prints them."""
        self.type(typed + "\n")
        found = re.findall(r"(?m)^((?:<[^>\n]*>)+)$", self.settle())
        assert len(found) == 1, f"no one line of arguments for {typed!r}"
        return re.findall(r"<([^>]*)>", found[0])

    def listed(self, typed):
        """The words bash listed after typing `typed` (ending in TAB), the
        line then emptied (Ctrl-U)."""
        self.type(typed)
        # Readline may take the Ctrl-U below before it has answered the TAB
        # when both are already waiting: the listing is awaited first. After
        # it, readline shows the prompt and the line again, so the line is
        # then on the terminal twice (the deadline only bounds a failure,
        # where nothing is listed).
        self.await_echo(typed.replace("\t", ""), 2)
        self.type("\x15")
        # Up to the marker command settle() types.
        output = self.settle().split("echo @@")[0]
        prompt_and_line = {"$", *typed.replace("\t", " ").split()}
        # The listing is what is neither the typed line, redisplayed, nor
        # the prompt.
        return {word for word in output.split() if word not in prompt_and_line}

    def await_echo(self, text, times, seconds=10):
        while self.unread.count(text.encode()) < times:
            ready, _, _ = select.select([self.fd], [], [], seconds)
            if not ready:
                return
            self.unread += os.read(self.fd, 65536)

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def tool_commands():
    text = subprocess.run([ARGS.kelmcrypt, "--help"], capture_output=True, text=True, timeout=60, check=True).stdout
    block = re.search(r"^Subcommands:\n((?:  .*\n?)*)", text, re.M).group(1)
    return set(re.findall(r"^  (\S+)", block, re.M))


@unittest.skipUnless(BASH, "bash is not installed: its completion is not tried under a terminal")
class BashUnderATerminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="kelmcrypt-completion-")
        # Files the shell would offer, were the completion to fall back on
        # file names: one for any word, one for the module part of a key.
        for name in ("notes.txt", "SOM-notes.txt", "Xylophone.txt"):
            open(os.path.join(cls.directory, name), "w").close()
        cls.shell = Shell(cls.directory, os.path.join(ARGS.docs_dir, "kelmcrypt.bash"))

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_a_module_key_is_completed_after_its_colon(self):
        cases = [
            ("kelmcrypt encrypt --key module:S\t", ["encrypt", "--key", "module:SOM"]),
            ("kelmcrypt encrypt --key module:F\t", ["encrypt", "--key", "module:FRAMEWORK"]),
            # The common start first, then the module.
            ("kelmcrypt decrypt --key mod\tS\t", ["decrypt", "--key", "module:SOM"]),
            # No module starts so: the line stays as it is, no file name is put in.
            ("kelmcrypt encrypt --key module:X\t", ["encrypt", "--key", "module:X"]),
        ]
        for typed, expected in cases:
            with self.subTest(typed=typed):
                self.assertEqual(self.shell.completed_line(typed), expected)

    def test_the_module_names_are_listed_after_the_colon_and_no_file(self):
        self.assertEqual(self.shell.listed("kelmcrypt encrypt --key module:\t"), {"SOM", "FRAMEWORK"})

    def test_help_offers_the_commands(self):
        commands = tool_commands()
        self.assertIn("vault", commands)
        self.assertEqual(self.shell.listed("kelmcrypt help \t"), commands - {"help"} | {"-h", "--help"})
        self.assertEqual(self.shell.completed_line("kelmcrypt help va\t"), ["help", "vault"])
        self.assertEqual(self.shell.completed_line("kelmcrypt help vault pu\t"), ["help", "vault", "put"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    parser.add_argument("--docs-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
