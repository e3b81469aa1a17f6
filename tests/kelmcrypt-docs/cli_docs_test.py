"""The generated man page and shell completions of kelmcrypt against the
tool itself: every command and option its --help shows is in the man page,
in that command's own section, and offered by the completions; the page
renders without warnings; every setting of the README is in its
ENVIRONMENT section, every exit status --help states in EXIT STATUS, every
path of docs/cli.md's layout table in FILES, and its EXAMPLES are the
examples of docs/cli.md, each of which the tool takes; every document it
names is in the checkout. The commands are found here with a reading of
--help of this test's own, not the generator's."""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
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


def read_cli_doc():
    with open(os.path.join(os.path.dirname(os.path.abspath(ARGS.readme)), "docs", "cli.md"), encoding="utf-8") as f:
        return f.read()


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
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"]:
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

    def top_section(self, heading):
        return re.search(rf"(?ms)^{heading}\n(.*?)(?=^\S)", self.page).group(1)

    def test_every_exit_status_the_tool_states_is_explained(self):
        stated = re.search(r"(?m)^Exit status: (.*(?:\n\S.*)*)", tool_help([])).group(1)
        statuses = re.findall(r"(?:^|; )(\d+) (\w+)", " ".join(stated.split()))
        self.assertEqual([status for status, _ in statuses], ["0", "1", "2", "3"])
        section = self.top_section("EXIT STATUS")
        # Each status is an entry of its own, followed by the words --help gives it.
        self.assertEqual(re.findall(r"(?m)^       (\d+) ", section), ["0", "1", "2", "3"])
        for status, first_word in statuses:
            self.assertRegex(section, rf"(?m)^       {status} +{first_word.capitalize()}\b")
        # docs/cli.md, "Conventions", states the same statuses.
        conventions = read_cli_doc().split("\n## Conventions\n", 1)[1]
        documented = re.search(r"\*\*Exit status\*\*: (.*?)\n\n", conventions, re.S).group(1)
        self.assertEqual(re.findall(r"`(\d)` ", documented), ["0", "1", "2", "3"])

    def test_files_are_the_rows_of_the_layout_of_an_installation(self):
        layout = read_cli_doc().split("\n## Layout of an installation\n", 1)[1].split("\n## ", 1)[0]
        paths = [row.replace("`", "") for row in re.findall(r"(?m)^\| (.+?) \| [0-7]", layout)]
        self.assertIn("DIR/data/serverinfo.plist", paths)
        self.assertIn("binding secret", paths)
        # Paragraphs: the introduction, then one per entry, which starts with
        # its name (the description beside it when the name is short).
        paragraphs = [p for p in self.top_section("FILES").split("\n\n") if p.strip()]
        names = [re.match(r"       (\S.*?)(?: {2,}|$)", p.split("\n")[0]).group(1) for p in paragraphs[1:]]
        self.assertEqual(names, paths)

    def test_see_also_says_where_the_documents_are_installed(self):
        self.assertRegex(" ".join(self.top_section("SEE ALSO").split()),
                         r"Installed with the tool in /\S+/doc/kelmcrypt\.")

    def test_every_document_it_names_is_in_the_checkout(self):
        source = os.path.dirname(os.path.abspath(ARGS.readme))
        named = re.findall(r"\b(?:docs/[\w.-]+|README|CONTRIBUTING)\.md\b", self.page.split("\nSEE ALSO\n", 1)[1])
        self.assertIn("docs/cli.md", named)
        for name in named:
            self.assertTrue(os.path.isfile(os.path.join(source, name)), name)


class Examples(unittest.TestCase):
    """The EXAMPLES of the man page are docs/cli.md's, and each is a command
    line the tool takes: run as written, by bash, in an installation of its
    own, it ends with any status but that of a usage error (2)."""

    @classmethod
    def setUpClass(cls):
        page = rendered_man_page()
        section = re.search(r"(?ms)^EXAMPLES\n(.*?)(?=^\S)", page).group(1)
        # Commands at the section's indent, their comments deeper.
        cls.examples = re.findall(r"(?m)^       (\S.*?)\s*$", section)

    def test_they_are_the_examples_of_docs_cli_md(self):
        block = re.search(r"(?ms)^```sh\n(.*?)^```$", read_cli_doc()).group(1)
        documented = [re.split(r"\s+#", line.strip(), maxsplit=1)[0] for line in block.splitlines()
                      if line.strip() and not line.strip().startswith("#")]
        self.assertGreater(len(documented), 10)
        self.assertEqual(self.examples, documented)

    def test_the_tool_takes_each_of_them(self):
        scratch = tempfile.mkdtemp(prefix="kelmcrypt-examples-")
        self.addCleanup(shutil.rmtree, scratch, True)
        work, bin_dir, tmp = (os.path.join(scratch, name) for name in ("work", "bin", "tmp"))
        for directory in (work, bin_dir, tmp):
            os.mkdir(directory)
        # The tool as `kelmcrypt` on PATH, noting each time it is run: an
        # example the shell could not start (a missing input file) ran
        # nothing and proves nothing.
        calls = os.path.join(scratch, "calls")
        wrapper = os.path.join(bin_dir, "kelmcrypt")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\necho run >> "{calls}"\nexec "{os.path.abspath(ARGS.kelmcrypt)}" "$@"\n')
        os.chmod(wrapper, 0o755)
        plist = os.path.join(scratch, "agent.plist")
        environment = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], TMPDIR=tmp, HOME=scratch,
                           KELMCRYPT_LAUNCH_DAEMON_PLIST=plist,
                           KELMCRYPT_BINDING_FILE=os.path.join(scratch, "binding", "secret"),
                           KELMCRYPT_LOG_FILE=os.path.join(scratch, "diagnostics.log"))
        environment.pop("KELMCRYPT_PLATFORM_UUID_FILE", None)
        made = subprocess.run([ARGS.kelmcrypt, "--base-path", os.path.join(scratch, "agent"), "init",
                               "--install-time", "1700000000", "--launch-daemon-plist", plist],
                              env=environment, capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertGreater(len(self.examples), 10)
        for example in self.examples:
            with self.subTest(example=example):
                words = shlex.split(example)
                # The files an example reads: after "<" and after options
                # that name a file.
                for before, word in zip(words, words[1:]):
                    if before == "<" or re.fullmatch(r"--\S+-(file|table)", before):
                        with open(os.path.join(work, word), "w") as f:
                            f.write("not a real one\n")
                if os.path.exists(calls):
                    os.unlink(calls)
                process = subprocess.Popen(["bash", "-c", example], cwd=work, env=environment,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True, start_new_session=True)
                if "--follow" in words:
                    # Runs until interrupted: once it has printed what
                    # there is, Ctrl-C.
                    first_line = process.stdout.readline()
                    os.killpg(process.pid, signal.SIGINT)
                    self.assertNotEqual(first_line, "", process.stderr.read())
                try:
                    _, stderr = process.communicate(timeout=300)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    raise
                self.assertTrue(os.path.exists(calls), f"the tool never ran: {stderr}")
                self.assertNotEqual(process.returncode, 2, stderr)
                self.assertNotRegex(stderr, r"(?i)usage|unknown option|no command|did you mean")


class Completions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = commands()
        cls.subcommands = {path: {p[-1] for p in cls.commands if len(p) == len(path) + 1 and p[:-1] == path}
                           for path in cls.commands}

    def bash_complete(self, words, line=None):
        """What _kelmcrypt offers for words (as bash splits the line, which
        is the words joined by spaces unless given), the cursor at the end."""
        script = (f"source {os.path.join(ARGS.docs_dir, 'kelmcrypt.bash')}\n"
                  'COMP_LINE=$1; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n'
                  'COMP_POINT=${#COMP_LINE}; _kelmcrypt\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        line = " ".join(words) if line is None else line
        result = subprocess.run(["bash", "-c", script, "bash", line, *words], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return set(result.stdout.split())

    def offered(self, path):
        """What completing a word after a command offers: its subcommands
        and options; after help, the commands whose help it prints."""
        if path == ("help",):
            return self.commands[path] | (self.subcommands[()] - {"help"})
        return self.commands[path] | self.subcommands[path]

    def test_bash_offers_each_command_s_subcommands_and_options(self):
        for path in self.commands:
            with self.subTest(command=" ".join(path) or "kelmcrypt"):
                self.assertEqual(self.bash_complete(["kelmcrypt", *path, ""]), self.offered(path))
                self.assertEqual(self.bash_complete(["kelmcrypt", "--base-path", "/tmp", *path, "--"]),
                                 {o for o in self.commands[path] if o.startswith("--")})
        # After help, each word that names a command leads to its subcommands.
        self.assertEqual(self.bash_complete(["kelmcrypt", "help", "vault", ""]),
                         self.commands[("help",)] | self.subcommands[("vault",)])
        self.assertEqual(self.bash_complete(["kelmcrypt", "help", "vault", "p"]), {"put"})

    def test_bash_offers_an_option_s_choices_and_files_for_its_value(self):
        self.assertEqual(self.bash_complete(["kelmcrypt", "decrypt", "--key", "dyn"]), {"dynamic", "dynamic-salted"})
        # bash splits "module:S" at the colon and replaces only what follows
        # it: the module names are offered without the "module:" typed.
        self.assertEqual(self.bash_complete(["kelmcrypt", "encrypt", "--key", "module", ":", "S"],
                                            "kelmcrypt encrypt --key module:S"), {"SOM"})
        self.assertEqual(self.bash_complete(["kelmcrypt", "encrypt", "--key", "module", ":"],
                                            "kelmcrypt encrypt --key module:"), {"SOM", "FRAMEWORK"})
        self.assertEqual(self.bash_complete(["kelmcrypt", "encrypt", "--key", "mod"]), {"module:SOM", "module:FRAMEWORK"})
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
                offered = self.subcommands[()] - {"help"} if path == ("help",) else self.subcommands[path] or {"FILES"}
                for last, expected in [("", offered), ("-", options)]:
                    self.assertEqual(self.zsh_complete(["kelmcrypt", *path, last]), expected)

    @unittest.skipUnless(shutil.which("zsh"), "zsh is not installed: its completion is not checked")
    def test_zsh_offers_an_option_s_choices_and_files_for_its_value(self):
        self.assertEqual(self.zsh_complete(["kelmcrypt", "audit", "--operation", ""]),
                         {"Store", "Retrieve", "Delete", "Wipe"})
        self.assertEqual(self.zsh_complete(["kelmcrypt", "--base-path", ""]), {"FILES"})
        self.assertEqual(self.zsh_complete(["kelmcrypt", "help", "vault", ""]), self.subcommands[("vault",)])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelmcrypt", required=True)
    parser.add_argument("--docs-dir", required=True)
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
