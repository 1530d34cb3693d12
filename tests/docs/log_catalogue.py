#!/usr/bin/env python3
"""Checks docs/log-messages.md against the messages the extension's sources
can write to kolvane1.log.

From every C++ file under the source folder it takes the format string of each
call of LogMessage (first argument) and LogMessageTo (second). Three formats
are filled in by a helper with a fixed text of its caller's, and stand in the
log only in that filled-in form, so each is replaced by one message per caller:

- "%s failed, error code = %hu." (CheckStatus): the label, its second argument;
- "%s set to "%s"." and "%s set to %s." (RecordKey): the key's name in words,
  from the row of the status-key table (src/statusfile/status_keys.inc) its
  first argument names; a text key takes the first form, a digits key the
  second.

The key helper's second argument, the value, fills the second %s when it is a
string literal, and "" in the first form when it is a null (a removal); any
other value stays %s.
A call whose format, label or name is not a string literal cannot be checked
and fails the test, as does a helper that no longer logs its format.

The catalogue's messages are the table rows of the document whose first cell
is one code span, e.g. | `Ostra is starting.` | ... |. The test fails on a
source message that the catalogue lacks and on a catalogue message that no
source has, and names each.

Usage: log_catalogue.py --sources DIR DOCUMENT
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

# Function name -> index of the argument that holds the checked text.
LOGGERS = {"LogMessage": 0, "LogMessageTo": 1}
# Format logged by a helper -> (helper, index of the argument filling its first
# %s, index of the argument filling its second %s when that is a literal or null).
FILLED = {
    "%s failed, error code = %hu.": ("CheckStatus", 1, None),
}
# The key helper: its first argument names a row of the status-key table.
KEY_HELPER = "RecordKey"
KEY_FORMS = {"text": '%s set to "%s".', "digits": "%s set to %s."}
NULLS = {"NULL", "nullptr"}
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "?": "?"}
CATALOGUE_ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|")
TOKEN = re.compile(r"""
    (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>\d[\w.]*)
  | (?P<punct>\S)
""", re.VERBOSE)


def strip_comments(text):
    """The text with comments replaced by blanks; string literals kept."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            end = n if j < 0 else j + 2
            # Keep the comment's line ends so that line numbers stay true.
            out.append(" " + "\n" * text.count("\n", i, end))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokens(text):
    """(kind, text, line counted from 0) of each token outside comments."""
    stripped = strip_comments(text)
    line = 0
    last = 0
    for m in TOKEN.finditer(stripped):
        line += stripped.count("\n", last, m.start())
        last = m.start()
        kind = m.lastgroup
        yield kind, m.group(kind), line


def unescape(literal):
    body = literal[1:-1]
    out = []
    i = 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            out.append(ESCAPES.get(body[i + 1], body[i + 1]))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def calls(path, names):
    """(name, line, [argument token lists]) for each call of one of `names` in
    the file; declarations and definitions (a type name before the function's
    name) are passed over."""
    with open(path, encoding="utf-8", errors="replace") as f:
        toks = list(tokens(f.read()))
    found = []
    for i, (kind, value, line) in enumerate(toks):
        if kind != "ident" or value not in names:
            continue
        if i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        if i > 0 and toks[i - 1][0] == "ident" and toks[i - 1][1] != "return":
            continue
        args = [[]]
        depth = 0
        for kind2, value2, _ in toks[i + 2 :]:
            if value2 in "([{" and kind2 == "punct":
                depth += 1
            elif value2 in ")]}" and kind2 == "punct":
                if depth == 0:
                    break
                depth -= 1
            elif value2 == "," and kind2 == "punct" and depth == 0:
                args.append([])
                continue
            args[-1].append((kind2, value2))
        found.append((value, line + 1, args))
    return found


def literal_argument(args, index):
    """The text of argument `index` when it is one or more adjacent string
    literals, else None."""
    if index >= len(args) or not args[index]:
        return None
    if any(kind != "string" for kind, _ in args[index]):
        return None
    return "".join(unescape(value) for _, value in args[index])


def source_messages(root):
    """{message: [where, ...]} and a list of problems."""
    messages = {}
    problems = []
    fills = {helper: [] for helper, _, _ in FILLED.values()}
    filled_seen = set()
    names = set(LOGGERS) | set(fills) | {KEY_HELPER}
    rows = {"kKey" + k["name"]: k for k in harness.status_keys()}
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".c", ".inc")):
                continue
            path = os.path.join(folder, name)
            where_file = os.path.relpath(path, root)
            for function, line, args in calls(path, names):
                where = "%s:%d" % (where_file, line)
                if function in LOGGERS:
                    text = literal_argument(args, LOGGERS[function])
                    if text is None:
                        problems.append("%s: %s is not given a literal format" % (where, function))
                    elif text in FILLED or text in KEY_FORMS.values():
                        filled_seen.add(text)
                    else:
                        messages.setdefault(text, []).append(where)
                elif function == KEY_HELPER:
                    key = args[0] if args else []
                    if len(key) != 1 or key[0][1] not in rows:
                        problems.append("%s: %s is not given a key of the table" % (where, function))
                        continue
                    row = rows[key[0][1]]
                    value_tokens = args[1] if len(args) > 1 else []
                    value = literal_argument(args, 1)
                    form = KEY_FORMS[row["form"]]
                    if len(value_tokens) == 1 and value_tokens[0][1] in NULLS:
                        form, value = KEY_FORMS["text"], ""
                    filled = form.replace("%s", row["words"], 1)
                    if value is not None:
                        filled = filled.replace("%s", value, 1)
                    messages.setdefault(filled, []).append(where)
                else:
                    for form, (helper, index, value_index) in FILLED.items():
                        if helper != function:
                            continue
                        text = literal_argument(args, index)
                        if text is None:
                            problems.append("%s: %s is not given a literal text" % (where, function))
                            continue
                        filled = form.replace("%s", text, 1)
                        if value_index is not None:
                            value = literal_argument(args, value_index)
                            value_tokens = args[value_index] if value_index < len(args) else []
                            if len(value_tokens) == 1 and value_tokens[0][1] in NULLS:
                                value = ""
                            if value is not None:
                                filled = filled.replace("%s", value, 1)
                        fills[helper].append((form, filled, where))
    for form in list(FILLED) + list(KEY_FORMS.values()):
        if form not in filled_seen:
            problems.append("no source logs %r any more: the test's table of filled formats "
                            "is out of date" % form)
            continue
        if form not in FILLED:
            continue
        for form2, text, where in fills[FILLED[form][0]]:
            if form2 == form:
                messages.setdefault(text, []).append(where)
    return messages, problems


def catalogue_messages(document):
    """{message: line number} of the catalogue's rows."""
    entries = {}
    with open(document, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = CATALOGUE_ROW.match(line)
            if m:
                entries.setdefault(m.group(1), number)
    return entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sources", required=True)
    ap.add_argument("document")
    args = ap.parse_args()

    messages, problems = source_messages(args.sources)
    try:
        entries = catalogue_messages(args.document)
    except OSError as e:
        return harness.finish(["the catalogue cannot be read: %s" % e])
    if not messages:
        problems.append("no log message found under %s" % args.sources)
    for text in sorted(set(messages) - set(entries)):
        problems.append("logged at %s but missing from %s: %s" %
                        (", ".join(messages[text]), os.path.basename(args.document), text))
    for text in sorted(set(entries) - set(messages), key=entries.get):
        problems.append("%s:%d lists a message that no source logs: %s" %
                        (os.path.basename(args.document), entries[text], text))
    print("%d messages in the sources, %d in the catalogue" % (len(messages), len(entries)))
    return harness.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
