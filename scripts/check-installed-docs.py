#!/usr/bin/env python3
"""Checks, in an installed tree (a DESTDIR staging or unpacked Debian
packages), that every document a reader of the installed tool is sent to is
there: each one the man page or the tool's and the library's messages cite
(docs/rotation.md, README), found in the directory the man page names for
them, and each file that a relative link of an installed document points
to. Prints one line per problem and exits 1 when there is any.

    scripts/check-installed-docs.py ROOT      # ROOT/usr/bin/kelmcrypt, ROOT/usr/share/...
"""

import glob
import gzip
import os
import re
import sys

# How the sources cite a document: the same forms doc_citations_test.py
# checks in the checkout.
CITATION = re.compile(rb"\b(docs/[a-z][\w.-]*\.md|README(?:\.md)?|CONTRIBUTING\.md|CHANGELOG\.md)")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def read_man_page(root):
    pages = glob.glob(os.path.join(root, "usr/share/man/man1/kelmcrypt.1*"))
    if len(pages) != 1:
        sys.exit(f"{root}: not one kelmcrypt man page ({pages})")
    opener = gzip.open if pages[0].endswith(".gz") else open
    with opener(pages[0], "rb") as f:
        # roff escapes hyphens and marks break points; cited names are read
        # as a reader sees them.
        return f.read().replace(b"\\-", b"-").replace(b"\\:", b"")


def documentation_directory(root, man_page):
    """The directory the man page's SEE ALSO says the documents are in."""
    found = re.search(rb"Installed with the tool in (/\S+?)\.?\n", man_page)
    if not found:
        sys.exit("the man page does not say where the documents are installed")
    return found.group(1).decode()


def cited(data):
    return {"README.md" if name.startswith(b"README") else name.decode() for name in CITATION.findall(data)}


def main():
    root = os.path.abspath(sys.argv[1])
    man_page = read_man_page(root)
    doc_dir = documentation_directory(root, man_page)
    installed = os.path.join(root, doc_dir.lstrip("/"))
    problems = []

    sources = {"the man page": man_page}
    binaries = [os.path.join(root, "usr/bin/kelmcrypt")]
    binaries += glob.glob(os.path.join(root, "usr/lib/*/libKelmCrypt.so.1")) or glob.glob(
        os.path.join(root, "usr/lib/libKelmCrypt.so.1"))
    for binary in binaries:
        with open(binary, "rb") as f:
            sources[os.path.relpath(binary, root)] = f.read()
    for source, data in sources.items():
        names = cited(data)
        if not names:
            problems.append(f"{source} cites no document: the pattern no longer matches what it says")
        for name in sorted(names):
            if not os.path.isfile(os.path.join(installed, name)):
                problems.append(f"{source} cites {name}, which is not installed in {doc_dir}")

    documents = [os.path.join(directory, name) for directory, _, names in os.walk(installed)
                 for name in names if name.endswith(".md")]
    for document in sorted(documents):
        with open(document, encoding="utf-8") as f:
            text = f.read()
        for link in LINK.findall(text):
            target = link.split("#", 1)[0]
            if not target or re.match(r"[a-z]+:", target):
                continue  # a link within the page, or to the web
            if not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(document), target))):
                problems.append(f"{os.path.relpath(document, root)} links to {link}, which is not installed")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{len(documents)} documents in {doc_dir}: every citation and link found")


if __name__ == "__main__":
    main()
