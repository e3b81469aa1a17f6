"""The generated man page and shell completions of kelmcrypt against the
tool itself: every command and option its --help shows is in the man page,
in that command's own section, and offered by the completions; the page
renders without warnings; every setting of the README is in its
ENVIRONMENT section; every document it names is in the checkout. The commands are found here with a reading of --help
of this test's own, not the generator's."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None


def tool_help(path):
    result = subprocess.run([ARGS.kelmcrypt, *path, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def commands(path=()):
    """{command path: set of its options}, for the tool and every command."""
    text = tool_help(list(path))
    flags = {flag for spelling in re.findall(r"^  (-\S+)", text, re.M) for flag in spelling.split(",")}
    found = {path: flags}
    block = re.search(r"^Subcommands:\n((?:  .*\n?)*)", text, re.M)
    for name in re.findall(r"^  (\S+)", block.group(1), re.M) if block else []:
        found.update(commands(path + (name,)))
    return found


def rendered_man_page():
    environment = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "-l", os.path.join(ARGS.docs_dir, "kelmcrypt.1")], capture_output=True,
                            text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    # No bold or underline by overstriking.
    return re.sub(r".\x08", "", result.stdout)


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = commands()
        cls.page = rendered_man_page()

    def test_it_renders_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(ARGS.docs_dir, "kelmcrypt.1")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "ENVIRONMENT"]:
            self.assertRegex(self.page, rf"(?m)^{heading}$")

    def section(self, path):
        """The text of a command's subsection: from its heading to the next
        heading at the same or a higher level."""
        if not path:
            return self.page.split("\nOPTIONS\n", 1)[1].split("\nCOMMANDS\n", 1)[0]
        match = re.search(rf"(?m)^   {re.escape(' '.join(path))}\n(.*?)(?=^   \S|^\S)", self.page, re.S)
        self.assertIsNotNone(match, f"no section for {' '.join(path)}")
        return match.group(1)

    def test_every_command_has_a_section_naming_each_of_its_options(self):
        self.assertGreater(len(self.commands), 10)
        for path, options in self.commands.items():
            with self.subTest(command=" ".join(path) or "kelmcrypt"):
                text = self.section(path)
                if path:
                    self.assertIn("kelmcrypt " + " ".join(path), text)  # the usage line
                for option in options - ({"-h", "--help"} if path else set()):
                    self.assertRegex(text, rf"(?m)^\s+(?:-\w, )?{re.escape(option)}\b")

    def test_every_setting_is_in_the_environment_section(self):
        with open(ARGS.readme, encoding="utf-8") as f:
            readme = f.read()
        settings = re.findall(r"^\| `(KELMCRYPT_[A-Z_]+)` \|", readme.split("\n## Settings\n")[1], re.M)
        self.assertGreater(len(settings), 5)
        environment = self.page.split("\nENVIRONMENT\n", 1)[1]
        for setting in settings:
            self.assertRegex(environment, rf"(?m)^       {setting}$")

    def test_every_document_it_names_is_in_the_checkout(self):
        source = os.path.dirname(os.path.abspath(ARGS.readme))
        named = re.findall(r"\b(?:docs/[\w.-]+|README|CONTRIBUTING)\.md\b", self.page.split("\nSEE ALSO\n", 1)[1])
        self.assertIn("docs/cli.md", named)
        for name in named:
            self.assertTrue(os.path.isfile(os.path.join(source, name)), name)


class Completions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = commands()
        cls.subcommands = {path: {p[-1] for p in cls.commands if len(p) == len(path) + 1 and p[:-1] == path}
                           for path in cls.commands}

    def bash_complete(self, words):
        script = (f"source {os.path.join(ARGS.docs_dir, 'kelmcrypt.bash')}\n"
                  'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelmcrypt\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        result = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return set(result.stdout.split())

    def test_bash_offers_each_command_s_subcommands_and_options(self):
        for path, options in self.commands.items():
            with self.subTest(command=" ".join(path) or "kelmcrypt"):
                self.assertEqual(self.bash_complete(["kelmcrypt", *path, ""]), options | self.subcommands[path])
                self.assertEqual(self.bash_complete(["kelmcrypt", "--base-path", "/tmp", *path, "--"]),
                                 {o for o in options if o.startswith("--")})

    def test_bash_offers_an_option_s_choices_and_files_for_its_value(self):
        self.assertEqual(self.bash_complete(["kelmcrypt", "decrypt", "--key", "dyn"]), {"dynamic", "dynamic-salted"})
        self.assertEqual(self.bash_complete(["kelmcrypt", "audit", "--operation", ""]),
                         {"Store", "Retrieve", "Delete", "Wipe"})
        # A file name: left to the shell (complete -o default), also where
        # the command would have subcommands to offer.
        self.assertEqual(self.bash_complete(["kelmcrypt", "vault", "put", "--in", ""]), set())
        self.assertEqual(self.bash_complete(["kelmcrypt", "--base-path", ""]), set())

    # The completion system's functions, printing what they are given.
    ZSH_STUBS = ('_describe() { local -a items; items=("${(@P)4}"); print -rl -- "${items[@]%%:*}" }\n'
                 'compadd() { print -rl -- "${@:2}" }\n_files() { print -r -- FILES }\n'
                 'complete() { words=("$@"); CURRENT=$#words; source "$KELMCRYPT_ZSH_COMPLETION" }\n'
                 'complete "$@"\n')

    def zsh_complete(self, words):
        environment = dict(os.environ, KELMCRYPT_ZSH_COMPLETION=os.path.join(ARGS.docs_dir, "_kelmcrypt"))
        result = subprocess.run(["zsh", "-f", "-c", self.ZSH_STUBS, "zsh", *words], capture_output=True, text=True,
                                env=environment, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return set(result.stdout.split())

    @unittest.skipUnless(shutil.which("zsh"), "zsh is not installed: its completion is not checked")
    def test_zsh_offers_each_command_s_subcommands_and_options(self):
        for path, options in self.commands.items():
            with self.subTest(command=" ".join(path) or "kelmcrypt"):
                for last, expected in [("", self.subcommands[path] or {"FILES"}), ("-", options)]:
                    self.assertEqual(self.zsh_complete(["kelmcrypt", *path, last]), expected)

    @unittest.skipUnless(shutil.which("zsh"), "zsh is not installed: its completion is not checked")
    def test_zsh_offers_an_option_s_choices_and_files_for_its_value(self):
        self.assertEqual(self.zsh_complete(["kelmcrypt", "audit", "--operation", ""]),
                         {"Store", "Retrieve", "Delete", "Wipe"})
        self.assertEqual(self.zsh_complete(["kelmcrypt", "--base-path", ""]), {"FILES"})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    parser.add_argument("--docs-dir", required=True)
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
