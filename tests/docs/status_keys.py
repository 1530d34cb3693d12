#!/usr/bin/env python3
"""Checks docs/status-file.md against the extension's table of status keys
(src/statusfile/status_keys.inc): its table of keys names every key of the
table, and no other, in the table's write order, and so does the list of
keys of a complete survey in its table of outcomes. The document's reader
(status_reader.py) takes its keys from the document, so a key the table
gains reaches it only through this check.

Usage: status_keys.py DOCUMENT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

KEY_ROW = re.compile(r"^\| `(\w+)` \|")
COMPLETE_ROW = re.compile(r"^\| Complete, code `1` or `2` \| in this order, all of ([^|]*)\|")


def document_keys(text):
    """The keys of the first table of the section "The keys" in order, and
    those of the complete survey's row of outcomes (None when the row is
    missing)."""
    keys = []
    inside = False
    complete = None
    for line in text.splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## The keys"
            continue
        if inside and keys and not line.startswith("|"):
            inside = False
        m = KEY_ROW.match(line)
        if inside and m:
            keys.append(m.group(1))
        m = COMPLETE_ROW.match(line)
        if m:
            complete = re.findall(r"`(\w+)`", m.group(1))
    return keys, complete


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    failures = []
    table = harness.status_key_names()
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            keys, complete = document_keys(f.read())
    except OSError as e:
        return harness.finish(["the document cannot be read: %s" % e])
    if keys != table:
        failures.append("the document's keys %s are not the table's %s" % (keys, table))
    if complete is None:
        failures.append("the document has no row for a complete survey with code 1 or 2")
    elif complete != table:
        failures.append("a complete survey writes %s by the document, %s by the table" %
                        (complete, table))
    print("%d keys in the table" % len(table))
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
