#!/usr/bin/env python3
"""Checks the relative links and images of Markdown documents: the file a
link or image names exists, and a #anchor names a heading of that file (the
anchors a Markdown viewer makes: lower case, punctuation dropped, blanks as
hyphens, a number appended to a repeated one). Links in code are not links.

With --inside ROOT every link must also stay inside ROOT (an unpacked release
archive), and with --shipped a document may not name a folder or tool that
exists only where the release is built.

usage: links.py [--inside ROOT] [--shipped] DOCUMENT...
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

# A link or an image (![text](file)): a document that shows a missing image
# is as broken as one that links a missing file.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1")
# Words that point an administrator who has only the archive at things they
# do not have: the build and test folders and the emulator the tests use.
BUILD_ONLY = re.compile(r"(?<![\w.-])(build/|tests/|Wine\b)")


def lines_outside_fences(text):
    """(line number, line) outside fenced code."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def prose_lines(text):
    """As lines_outside_fences, with inline code blanked: a link in code is
    no link. Headings keep theirs, as it is part of the anchor."""
    for number, line in lines_outside_fences(text):
        yield number, INLINE_CODE.sub(lambda m: " " * len(m.group(0)), line)


def anchors(text):
    seen = {}
    found = set()
    for _, line in lines_outside_fences(text):
        m = HEADING.match(line)
        if not m:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2)).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def check(document, inside=None, shipped=False):
    """The faults of one document, as 'path:line: text'."""
    with open(document, encoding="utf-8") as f:
        text = f.read()
    faults = []
    base = os.path.dirname(os.path.abspath(document))
    if shipped:
        # Code blocks too: a command an administrator cannot run is no help.
        for number, line in enumerate(text.split("\n"), 1):
            for m in BUILD_ONLY.finditer(line):
                faults.append(f"{document}:{number}: names {m.group(1)!r}, which a reader of the release does not have")
    for number, line in prose_lines(text):
        where = f"{document}:{number}"
        for m in LINK.finditer(line):
            target = m.group(1)
            if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(base, path)) if path else os.path.abspath(document)
            if inside and os.path.commonpath([os.path.abspath(inside), resolved]) != os.path.abspath(inside):
                faults.append(f"{where}: {target} leads out of {inside}")
                continue
            if not os.path.exists(resolved):
                faults.append(f"{where}: {target}: no such file")
                continue
            if anchor:
                if not resolved.endswith(".md") or os.path.isdir(resolved):
                    faults.append(f"{where}: {target}: an anchor into a file that is not a document")
                    continue
                with open(resolved, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        faults.append(f"{where}: {target}: no heading #{anchor} in {path or 'this document'}")
    return faults


def check_all(documents, inside=None, shipped=False):
    faults = []
    for document in documents:
        faults += check(document, inside, shipped)
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inside")
    parser.add_argument("--shipped", action="store_true")
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    faults = check_all(args.documents, args.inside, args.shipped)
    if not faults:
        print(f"links: {len(args.documents)} documents, every relative link resolves")
    return harness.finish(faults)


if __name__ == "__main__":
    sys.exit(main())
