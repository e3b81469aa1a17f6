"""Every document the sources name is there, and so is every section they
quote: code comments, messages, tests, scripts and the documents themselves
cite pages as docs/NAME.md, README or CONTRIBUTING.md, often with a section
(docs/rotation.md, "Re-binding"), and a page that moves or a heading that
is renamed must take its citations along."""

import os
import re
import sys
import unittest

ROOT = None

# Where citations are written; data, corpora and build trees hold none.
EXTENSIONS = {".cpp", ".h", ".c", ".in", ".py", ".md", ".txt", ".sh", ".toml"}
NAMES = {"rules", "run"}
SKIPPED = {".git", "build", "data", "corpus"}

SECTION = r'\\?"([A-Za-z][^"\\]{0,99})\\?"'
CITATION = re.compile(r"\b(docs/[\w.-]+\.md|README(?:\.md)?|CONTRIBUTING\.md),?\s+\(?"
                      rf"({SECTION}(?:(?:,\s*|\s+and\s+){SECTION})*)")
DOCUMENT = re.compile(r"\bdocs/[a-z][\w.-]*\.md\b")


def sources():
    for directory, subdirectories, files in os.walk(ROOT):
        if "CMakeCache.txt" in files:
            subdirectories[:] = []  # a build tree (the package build makes one inside the sources)
            continue
        subdirectories[:] = [d for d in subdirectories if d not in SKIPPED]
        if directory == os.path.join(ROOT, "debian"):
            subdirectories[:] = []  # what the package build stages there
        for name in files:
            if os.path.splitext(name)[1] in EXTENSIONS or name in NAMES:
                yield os.path.join(directory, name)


def joined(path, text):
    """The text with its lines joined, comment leaders dropped, so that a
    citation broken across comment lines reads as one."""
    leader = r"[ \t]*" if path.endswith(".md") else r"[ \t]*(?://+|#+|\*+(?!/))?[ \t]*"
    return re.sub(r"\n" + leader, " ", text)


def headings(path):
    with open(path, encoding="utf-8") as f:
        return {" ".join(title.split()) for title in re.findall(r"(?m)^#+ (.+)$", f.read())}


class Citations(unittest.TestCase):
    def test_every_cited_document_and_section_exists(self):
        problems = []
        cited = 0
        for path in sources():
            with open(path, encoding="utf-8", errors="replace") as f:
                text = joined(path, f.read())
            where = os.path.relpath(path, ROOT)
            for document in set(DOCUMENT.findall(text)):
                if not os.path.isfile(os.path.join(ROOT, document)):
                    problems.append(f"{where}: {document} does not exist")
            for citation in CITATION.finditer(text):
                document = "README.md" if citation.group(1).startswith("README") else citation.group(1)
                target = os.path.join(ROOT, document)
                if not os.path.isfile(target):
                    continue  # reported above, or a README of its own folder's
                known = headings(target)
                for section in re.findall(SECTION, citation.group(2)):
                    cited += 1
                    if " ".join(section.split()) not in known:
                        problems.append(f'{where}: {document} has no section "{section}"')
        self.assertGreater(cited, 0, "no citation was found: the pattern no longer matches the sources")
        self.assertEqual(problems, [])


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
