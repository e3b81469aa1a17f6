#!/usr/bin/env python3
"""Writes the kelmcrypt man page and its bash and zsh completions from the
tool's own --help output, so that they say what the tool does: every
command's --help is read (the commands found in each "Subcommands:" list,
recursively). What --help cannot say comes from the one document that
says it: the environment settings from the README's "Settings" table, the
EXAMPLES from the first sh block of docs/cli.md and the FILES from its
"Layout of an installation" table; the EXIT STATUS section is the "Exit
status:" paragraph of the tool's own --help.

    generate_cli_docs.py --tool build/.../kelmcrypt --readme README.md --cli-doc docs/cli.md \\
        --doc-dir /usr/share/doc/kelmcrypt --version 1.0.0 \\
        --man kelmcrypt.1 --bash kelmcrypt.bash --zsh _kelmcrypt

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


@dataclasses.dataclass
class Example:
    command: str
    comment: str


def markdown_section(text: str, heading: str, source: str) -> str:
    """The body of the "## heading" section of a markdown text."""
    parts = re.split(rf"^## {re.escape(heading)}\n", text, maxsplit=1, flags=re.M)
    if len(parts) != 2:
        sys.exit(f"{source}: no section '## {heading}'")
    return re.split(r"^## ", parts[1], maxsplit=1, flags=re.M)[0]


def read_examples(cli_doc: str) -> List[Example]:
    """The commands of the first sh block of docs/cli.md, each with its
    comment; a line that holds only a comment goes on the one above."""
    with open(cli_doc, encoding="utf-8") as f:
        block = re.search(r"^```sh\n(.*?)^```$", f.read(), re.M | re.S)
    if not block:
        sys.exit(f"{cli_doc}: no sh block of examples")
    examples: List[Example] = []
    for line in block.group(1).splitlines():
        stripped = line.strip()
        if stripped.startswith("#") and examples:
            examples[-1].comment = f"{examples[-1].comment} {stripped.lstrip('#').strip()}".strip()
        elif stripped:
            parts = re.split(r"\s+#\s*", stripped, maxsplit=1)
            examples.append(Example(parts[0], parts[1] if len(parts) > 1 else ""))
    return examples


def read_layout(cli_doc: str) -> Tuple[str, List[List[str]]]:
    """The paragraph before the table of docs/cli.md's "Layout of an
    installation", and the table's rows (path, mode, made by, holds)."""
    with open(cli_doc, encoding="utf-8") as f:
        section = markdown_section(f.read(), "Layout of an installation", cli_doc)
    introduction = " ".join(section.strip().split("\n\n", 1)[0].split())
    rows = [[cell.strip() for cell in line.strip().strip("|").split(" | ")]
            for line in section.splitlines() if line.startswith("| ") and not line.startswith("| path |")]
    if not rows or any(len(row) != 4 for row in rows):
        sys.exit(f"{cli_doc}: the table of 'Layout of an installation' is not path | mode | made by | holds")
    return introduction, rows


def split_exit_statuses(note: str) -> List[Tuple[str, str]]:
    """ "Exit status: 0 success; 1 failure (...)." as [("0", "success"), ...]:
    split at the semicolons outside parentheses."""
    items, depth, current = [], 0, ""
    for character in note.split(":", 1)[1].strip().rstrip("."):
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == ";" and depth == 0:
            items.append(current.strip())
            current = ""
        else:
            current += character
    items.append(current.strip())
    statuses = [tuple(item.split(" ", 1)) for item in items]
    if any(len(status) != 2 or not status[0].isdigit() for status in statuses):
        sys.exit(f"cannot read the exit statuses of --help: {note}")
    return statuses  # type: ignore[return-value]


# ---- The man page ------------------------------------------------------------------

def roff(text: str) -> str:
    """Plain text for roff: backslashes and hyphens escaped, markdown code
    quotes dropped, no line starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-").replace("`", "")
    # A long path may break after each slash (\: is an invisible break point).
    text = re.sub(r"\S{40,}", lambda word: word.group(0).replace("/", "/\\:"), text)
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def man_page(root: Command, settings: List[Tuple[str, str]], examples: List[Example],
             layout: Tuple[str, List[List[str]]], doc_dir: str, version: str) -> str:
    # No hyphenation and a ragged right margin: option names and file
    # names must stay whole to be typed back.
    out = [f'.TH KELMCRYPT 1 "" "KelmCrypt {version}" "User Commands"', ".nh", ".ad l"]
    summary = root.description.split(": ", 1)[-1]
    out += [".SH NAME", f"kelmcrypt \\- {roff(summary)}"]
    out += [".SH SYNOPSIS", f".B {roff(root.usage)}"]
    out += [".SH DESCRIPTION"]
    exit_statuses = [note for note in root.notes if note.startswith("Exit status:")]
    if len(exit_statuses) != 1:
        sys.exit("kelmcrypt --help has no one 'Exit status:' paragraph for the EXIT STATUS section")
    for note in root.notes:
        if note not in exit_statuses:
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
    out += [".SH EXIT STATUS"]
    for status, meaning in split_exit_statuses(exit_statuses[0]):
        out += [".TP", f".B {status}", roff(meaning[0].upper() + meaning[1:] + ".")]
    out += [".SH ENVIRONMENT"]
    for name, effect in settings:
        out += [".TP", f".B {name}", roff(effect)]
    introduction, rows = layout
    out += [".SH FILES", roff(introduction)]
    for path, mode, made_by, holds in rows:
        out += [".TP", f"\\fB{roff(path)}\\fR", roff(f"Mode {mode}, made by {made_by}. Holds {holds}.")]
    # Commands are shown unfilled, as they are typed: a line break inside
    # one would not be copied back.
    out += [".SH EXAMPLES"]
    for example in examples:
        out += [".PP", ".nf", f"\\fB{roff(example.command)}\\fR", ".fi"]
        if example.comment:
            out += [".RS", roff(example.comment), ".RE"]
    out += [".SH SEE ALSO", roff("The project's README.md (a quick start, the settings); docs/cli.md (the "
                                 "conventions every command follows, its JSON output, the layout of an "
                                 "installation, rotation and re-binding); docs/key-chain.md (how each key is "
                                 "made); docs/cipher-text-format.md, docs/vault-store.md, docs/rotation.md, "
                                 "docs/access-log.md and docs/security.md. Installed with the tool in "
                                 f"{doc_dir}.")]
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
           "  local -A words=() commands=() values=() choices=()"]
    for command in root.walk():
        key = " ".join(["kelmcrypt"] + command.path)
        subcommands = [e.name for e in command.section("Subcommands")]
        offered = subcommands + [flag for e in command.option_entries for flag in e.flags]
        out.append(f'  words["{key}"]="{shell_words(offered)}"')
        out.append(f'  commands["{key}"]="{shell_words(subcommands)}"')
        for entry in command.option_entries:
            if entry.takes_value:
                for flag in entry.flags:
                    out.append(f'  values["{key}|{flag}"]=1')
                    if entry.choices:
                        out.append(f'  choices["{key}|{flag}"]="{shell_words(entry.choices)}"')
    out += [# bash splits the line at every character of COMP_WORDBREAKS, ':'
            # among them: "--key module:SOM" arrives as "--key" "module" ":"
            # "SOM". The pieces are joined again where nothing separated
            # them on the line, so that a value is completed whole.
            "  local -a line=()",
            "  local rest=${COMP_LINE:0:COMP_POINT} piece space i",
            "  for ((i = 0; i <= COMP_CWORD; i++)); do",
            "    piece=${COMP_WORDS[i]}",
            '    space=${rest%%[![:space:]]*}',
            '    rest=${rest#"$space"}',
            '    rest=${rest#"$piece"}',
            '    if ((i > 0)) && [[ -z $space && ( $piece == :* || ${line[-1]} == *: ) ]]; then',
            '      line[-1]+=$piece',
            "    else",
            '      line+=("$piece")',
            "    fi",
            "  done",
            '  local cur=${line[-1]} prev=',
            '  ((${#line[@]} > 1)) && prev=${line[-2]}',
            # The command the words name; after "help", the command whose
            # --help is asked for (kelmcrypt help vault put).
            "  local path=kelmcrypt helped=kelmcrypt word",
            '  for word in "${line[@]:1:${#line[@]}-2}"; do',
            '    [[ $word == -* ]] && continue',
            '    if [[ $path == "kelmcrypt help" ]]; then',
            '      [[ " ${commands[$helped]} " == *" $word "* ]] && helped="$helped $word"',
            '    elif [[ -n ${words["$path $word"]+set} ]]; then',
            '      path="$path $word"',
            "    fi",
            "  done",
            '  if [[ -n ${choices["$path|$prev"]+set} ]]; then',
            # Only the choices: no file names when none matches.
            "    compopt +o default 2>/dev/null",
            '    COMPREPLY=($(compgen -W "${choices["$path|$prev"]}" -- "$cur"))',
            # bash replaces only what follows the last ':' of the word.
            '    if [[ $cur == *:* ]]; then',
            '      local typed=${cur%"${cur##*:}"}',
            '      COMPREPLY=("${COMPREPLY[@]#"$typed"}")',
            "    fi",
            "    return",
            "  fi",
            # An option's value (a file, a date): the shell's own completion.
            '  [[ -n ${values["$path|$prev"]+set} ]] && return',
            '  if [[ $path == "kelmcrypt help" ]]; then',
            '    local offered=" ${commands[$helped]} "',
            '    [[ $helped == kelmcrypt ]] && offered=${offered/ help / }',
            '    COMPREPLY=($(compgen -W "$offered ${words[$path]}" -- "$cur"))',
            "    return",
            "  fi",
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
    # After "help", the words name the command whose --help is asked for
    # (kelmcrypt help vault put): its subcommands are offered next.
    out += ["local path_=kelmcrypt helped_=kelmcrypt word i",
            "for ((i = 2; i < CURRENT; i++)); do",
            "  word=${words[i]}",
            "  [[ $word == -* ]] && continue",
            '  if [[ $path_ == "kelmcrypt help" ]]; then',
            '    [[ -n ${subcommands_[$helped_ $word]+set} ]] && helped_="$helped_ $word"',
            '  elif [[ -n ${subcommands_[$path_ $word]+set} ]]; then',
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
            'elif [[ $path_ == "kelmcrypt help" ]]; then',
            '  described=("${(@f)subcommands_[$helped_]}")',
            "  described=(${described:#help:*})",
            "  (( ${#described} )) && _describe -t commands command described",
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
    parser.add_argument("--cli-doc", required=True, help="docs/cli.md: the examples and the installation's files")
    parser.add_argument("--doc-dir", required=True, help="where README.md and docs/ are installed")
    parser.add_argument("--version", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--bash", required=True)
    parser.add_argument("--zsh", required=True)
    arguments = parser.parse_args()
    root = read_commands(arguments.tool, [])
    page = man_page(root, read_settings(arguments.readme), read_examples(arguments.cli_doc),
                    read_layout(arguments.cli_doc), arguments.doc_dir, arguments.version)
    for path, text in [(arguments.man, page),
                       (arguments.bash, bash_completion(root)), (arguments.zsh, zsh_completion(root))]:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
