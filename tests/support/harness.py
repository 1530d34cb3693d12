"""What the test harnesses share: the options each of them takes, and how a
path of this machine reads to a program of the Windows build under Wine.

A harness finds this module beside its own folder:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "support"))
    import harness
"""
import os
import re


def add_common_options(parser, workdir="--workdir"):
    """--emulator CMD (the words that start a program of the build; empty on
    the native build) and the working folder option, named WORKDIR."""
    parser.add_argument("--emulator", default="",
                        help="the command that runs a program of the build (Wine)")
    parser.add_argument(workdir, required=True,
                        help="the harness's working folder, made afresh")


def emulator_words(text):
    """The --emulator text as the words a command starts with."""
    return text.split() if text else []


def windows_path(path):
    """PATH as a Windows program under Wine names it: Wine maps the root of
    this machine to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def finish(failures):
    """The harness's exit status: 0 when FAILURES is empty, else 1 after
    listing them, so every harness ends its output the same way."""
    if failures:
        print("FAILURES:\n" + "\n".join(failures))
        return 1
    return 0


STATUS_KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                           "statusfile", "status_keys.inc")
OUTCOMES = {"KV_RECENT": "recent", "KV_NO_REPLICA": "no_replica", "KV_FAILED": "failed"}


def status_keys(path=STATUS_KEYS):
    """The status file's keys as the extension's table lists them, in the order
    a survey writes them: dicts with name, words, form ("text" or "digits"),
    writes and removes (sets of "recent", "no_replica", "failed"). Raises
    ValueError on a row it cannot read, so that a table it misreads fails the
    harness instead of shrinking what it checks."""
    row = re.compile(r'^KV_STATUS_KEY\((\w+), "([^"]*)", (KV_TEXT|KV_DIGITS), ([\w |]+), ([\w |]+)\)$')

    def outcomes(text):
        words = [w.strip() for w in text.split("|")]
        if words == ["0"]:
            return set()
        if any(w not in OUTCOMES for w in words):
            raise ValueError("%s: unknown outcome in %r" % (path, text))
        return {OUTCOMES[w] for w in words}

    keys = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line.startswith("KV_STATUS_KEY("):
                continue
            m = row.match(line)
            if not m:
                raise ValueError("%s:%d: a row this reader cannot read" % (path, number))
            keys.append({"name": m.group(1), "words": m.group(2),
                         "form": "digits" if m.group(3) == "KV_DIGITS" else "text",
                         "writes": outcomes(m.group(4)), "removes": outcomes(m.group(5))})
    if not keys:
        raise ValueError("%s: no rows" % path)
    return keys


def status_key_names():
    """The keys' names in write order."""
    return [k["name"] for k in status_keys()]
