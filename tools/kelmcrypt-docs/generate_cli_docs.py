#!/usr/bin/env python3
"""Writes the kelmcrypt man page and its bash and zsh completions from the
tool's own --help output, so that they say what the tool does: every
command's --help is read (the commands found in each "Subcommands:" list,
recursively), and the environment settings come from the README's
"Settings" table.

    generate_cli_docs.py --tool build/.../kelmcrypt --readme README.md \\
        --version 1.0.0 --man kelmcrypt.1 --bash kelmcrypt.bash --zsh _kelmcrypt

The --help text is the one CLI11 prints: an optional description line, a
"Usage:" line, then sections headed by a line ending in ":" ("Positionals:",
"Options:", "Subcommands:" or an option group's name) whose entries are
indented by two spaces, name and description separated by two or more
spaces or with the description on the next, deeper indented line. Any other
text (a footer) is kept as paragraphs.
"""

import argparse
import dataclasses
import re
import subprocess
import sys
from typing import List, Optional, Tuple


@dataclasses.dataclass
class Entry:
    name: str          # as printed: "--key TEXT:{a,b} REQUIRED", "module TEXT REQUIRED", "put"
    description: str

    @property
    def flags(self) -> List[str]:
        """The option's spellings ("-h", "--help"); [] for a positional or a command."""
        first = self.name.split(" ", 1)[0]
        return first.split(",") if first.startswith("-") else []

    @property
    def takes_value(self) -> bool:
        rest = self.name.split(" ", 1)[1:] if self.flags else []
        return bool(rest) and not rest[0].startswith(("REQUIRED", "Excludes", "Needs"))

    @property
    def choices(self) -> List[str]:
        found = re.search(r":\{([^}]*)\}", self.name)
        return found.group(1).split(",") if found else []


@dataclasses.dataclass
class Command:
    path: List[str]
    description: str = ""
    usage: str = ""
    sections: List[Tuple[str, List[Entry]]] = dataclasses.field(default_factory=list)
    notes: List[str] = dataclasses.field(default_factory=list)
    children: List["Command"] = dataclasses.field(default_factory=list)

    def section(self, heading: str) -> List[Entry]:
        return [e for h, entries in self.sections if h == heading for e in entries]

    @property
    def option_entries(self) -> List[Entry]:
        return [e for h, entries in self.sections if h not in ("Positionals", "Subcommands") for e in entries]

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


def parse_help(text: str, program: str) -> Command:
    command = Command(path=[])
    lines = text.rstrip("\n").split("\n")
    current: Optional[List[Entry]] = None
    paragraph: List[str] = []

    def end_paragraph():
        if paragraph:
            command.notes.append(" ".join(paragraph))
            paragraph.clear()

    for line in lines:
        if not line.strip():
            end_paragraph()
            current = None
            continue
        if line.startswith("Usage: "):
            end_paragraph()
            usage = line[len("Usage: "):]
            command.usage = "kelmcrypt" + usage[len(program):] if usage.startswith(program) else usage
            continue
        heading = re.fullmatch(r"(\S.*):", line)
        if heading and not line.startswith(" "):
            end_paragraph()
            current = []
            command.sections.append((heading.group(1), current))
            continue
        if current is not None and line.startswith("  "):
            stripped = line.strip()
            if line.startswith("   ") and current:
                # A description on its own, deeper indented line.
                entry = current[-1]
                entry.description = (entry.description + " " + stripped).strip()
            else:
                parts = re.split(r"\s{2,}", stripped, maxsplit=1)
                current.append(Entry(name=parts[0], description=parts[1] if len(parts) > 1 else ""))
            continue
        if not command.usage and not command.description:
            command.description = line.strip()
        else:
            paragraph.append(line.strip())
    end_paragraph()
    return command


def read_commands(tool: str, path: List[str]) -> Command:
    result = subprocess.run([tool, *path, "--help"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(path)} --help exited with {result.returncode}: {result.stderr}")
    command = parse_help(result.stdout, tool)
    command.path = path
    for entry in command.section("Subcommands"):
        command.children.append(read_commands(tool, path + [entry.name]))
    return command


def read_settings(readme: str) -> List[Tuple[str, str]]:
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `([A-Z_]+)` \| (.*) \|$", section, re.M)
    if not rows:
        sys.exit(f"{readme}: no settings table under '## Settings'")
    return rows


# ---- The man page ------------------------------------------------------------------

def roff(text: str) -> str:
    """Plain text for roff: backslashes and hyphens escaped, markdown code
    quotes dropped, no line starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-").replace("`", "")
    # A long path may break after each slash (\: is an invisible break point).
    text = re.sub(r"\S{40,}", lambda word: word.group(0).replace("/", "/\\:"), text)
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def man_page(root: Command, settings: List[Tuple[str, str]], version: str) -> str:
    # No hyphenation and a ragged right margin: option names and file
    # names must stay whole to be typed back.
    out = [f'.TH KELMCRYPT 1 "" "KelmCrypt {version}" "User Commands"', ".nh", ".ad l"]
    summary = root.description.split(": ", 1)[-1]
    out += [".SH NAME", f"kelmcrypt \\- {roff(summary)}"]
    out += [".SH SYNOPSIS", f".B {roff(root.usage)}"]
    out += [".SH DESCRIPTION"]
    for note in root.notes:
        out += [roff(note), ".PP"]
    out += ["Texts, values, passwords and salts come from standard input or files, never from the "
            "command line. Every command takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR."]
    out += [".SH OPTIONS"] + entries(root.option_entries)
    out += [".SH COMMANDS"]
    for command in list(root.walk())[1:]:
        out += [f".SS {roff(' '.join(command.path))}", roff(command.description), ".PP",
                f".B {roff(command.usage)}"]
        for heading, section in command.sections:
            shown = [e for e in section if e.flags != ["-h", "--help"]]
            if shown:
                out += [".PP", f"{roff(heading)}:", ".RS"] + entries(shown) + [".RE"]
        for note in command.notes:
            out += [".PP", roff(note)]
    out += [".SH ENVIRONMENT"]
    for name, effect in settings:
        out += [".TP", f".B {name}", roff(effect)]
    out += [".SH SEE ALSO", roff("The project's README.md (a quick start, the settings); docs/cli.md (the "
                                 "conventions every command follows, its JSON output, the layout of an "
                                 "installation, rotation and re-binding); docs/key-chain.md (how each key is "
                                 "made); docs/cipher-text-format.md, docs/vault-store.md, docs/rotation.md, "
                                 "docs/access-log.md and docs/security.md.")]
    return "\n".join(out) + "\n"


def entries(section: List[Entry]) -> List[str]:
    out = []
    for entry in section:
        words = entry.name.split(" ")
        if entry.flags:
            words = [", ".join(entry.flags)] + words[1:]
        head = f"\\fB{roff(words[0])}\\fR"
        for word in words[1:]:
            word = re.sub(r":\{[^}]*\}$", "", word)
            head += f" \\fI{roff(word)}\\fR" if word.isupper() and word != "REQUIRED" else f" {roff(word.lower())}"
        description = entry.description
        if entry.choices:
            description = description.rstrip(".") + f". One of: {', '.join(entry.choices)}."
        out += [".TP", head, roff(description)]
    return out


# ---- Completions -------------------------------------------------------------------

def shell_words(words: List[str]) -> str:
    return " ".join(words)


def bash_completion(root: Command) -> str:
    out = ["# bash completion for kelmcrypt. Generated from kelmcrypt --help by",
           "# tools/kelmcrypt-docs/generate_cli_docs.py: do not edit.",
           "_kelmcrypt() {",
           "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}",
           "  local -A words=() values=() choices=()"]
    for command in root.walk():
        key = " ".join(["kelmcrypt"] + command.path)
        offered = [e.name for e in command.section("Subcommands")]
        offered += [flag for e in command.option_entries for flag in e.flags]
        out.append(f'  words["{key}"]="{shell_words(offered)}"')
        for entry in command.option_entries:
            if entry.takes_value:
                for flag in entry.flags:
                    out.append(f'  values["{key}|{flag}"]=1')
                    if entry.choices:
                        out.append(f'  choices["{key}|{flag}"]="{shell_words(entry.choices)}"')
    out += ['  local path=kelmcrypt word i',
            "  for ((i = 1; i < COMP_CWORD; i++)); do",
            "    word=${COMP_WORDS[i]}",
            '    if [[ $word != -* && -n ${words["$path $word"]+set} ]]; then',
            '      path="$path $word"',
            "    fi",
            "  done",
            '  if [[ -n ${choices["$path|$prev"]+set} ]]; then',
            '    COMPREPLY=($(compgen -W "${choices["$path|$prev"]}" -- "$cur"))',
            "    return",
            "  fi",
            # An option's value (a file, a date): the shell's own completion.
            '  [[ -n ${values["$path|$prev"]+set} ]] && return',
            '  COMPREPLY=($(compgen -W "${words["$path"]}" -- "$cur"))',
            "}",
            "complete -o default -F _kelmcrypt kelmcrypt"]
    return "\n".join(out) + "\n"


def zsh_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


def zsh_completion(root: Command) -> str:
    # Associative arrays assigned as key-value lists: zsh would keep quotes
    # written inside a subscript as part of the key. (zsh's own parameters
    # named commands and options are why these names end in _.)
    tables = {"subcommands_": [], "options_": [], "values_": [], "choices_": []}
    for command in root.walk():
        key = " ".join(["kelmcrypt"] + command.path)
        subcommands = [f"{e.name}:{e.description}" for e in command.section("Subcommands")]
        options = [f"{flag}:{e.description}" for e in command.option_entries for flag in e.flags]
        tables["subcommands_"] += [key, "\n".join(subcommands)]
        tables["options_"] += [key, "\n".join(options)]
        for entry in command.option_entries:
            if entry.takes_value:
                for flag in entry.flags:
                    tables["values_"] += [f"{key}|{flag}", "1"]
                    if entry.choices:
                        tables["choices_"] += [f"{key}|{flag}", " ".join(entry.choices)]
    out = ["#compdef kelmcrypt",
           "# zsh completion for kelmcrypt. Generated from kelmcrypt --help by",
           "# tools/kelmcrypt-docs/generate_cli_docs.py: do not edit.",
           "local -A " + " ".join(tables)]
    for name, items in tables.items():
        out.append(f"{name}=(")
        out += [f"  {zsh_quote(k)} {zsh_quote(v)}" for k, v in zip(items[0::2], items[1::2])]
        out.append(")")
    out += ["local path_=kelmcrypt word i",
            "for ((i = 2; i < CURRENT; i++)); do",
            "  word=${words[i]}",
            '  if [[ $word != -* && -n ${subcommands_[$path_ $word]+set} ]]; then',
            '    path_="$path_ $word"',
            "  fi",
            "done",
            "local prev=${words[CURRENT-1]}",
            "local -a described",
            'if [[ -n ${choices_[$path_|$prev]+set} ]]; then',
            "  compadd -- ${=choices_[$path_|$prev]}",
            'elif [[ -n ${values_[$path_|$prev]+set} ]]; then',
            "  _files",
            "elif [[ ${words[CURRENT]} == -* ]]; then",
            '  described=("${(@f)options_[$path_]}")',
            "  _describe -t options option described",
            'elif [[ -n ${subcommands_[$path_]} ]]; then',
            '  described=("${(@f)subcommands_[$path_]}")',
            "  _describe -t commands command described",
            "else",
            "  _files",
            "fi"]
    return "\n".join(out) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--bash", required=True)
    parser.add_argument("--zsh", required=True)
    arguments = parser.parse_args()
    root = read_commands(arguments.tool, [])
    for path, text in [(arguments.man, man_page(root, read_settings(arguments.readme), arguments.version)),
                       (arguments.bash, bash_completion(root)), (arguments.zsh, zsh_completion(root))]:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
