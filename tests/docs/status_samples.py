#!/usr/bin/env python3
"""Checks that every sample status file in docs/status-file.md is what its
scenario makes the extension write.

A sample is marked by an HTML comment that names one or more scenario files
(relative to tests/scenarios/), followed by a fenced code block with the file's
text:

    <!-- status-sample: docs/in_use.json docs/no_mail_server_later.json -->
    ```ini
    [MailReplication]
    ...
    ```

or, for a scenario after which there is no status file at all:

    <!-- status-sample: docs/no_mail_server.json (no file) -->

Each named scenario is played with ostracl (under the emulator, if one is
given); it must exit 0 and leave exactly the sample's text in
<work>/data/kolvane1.ini. Line ends are compared as LF; the file's own line
ends must be CR LF under Windows and LF elsewhere, as the document says
(where a scenario lays down a status file of its own, its line ends).
For each run the script also prints how much log its surveys wrote (lines
and bytes), the kind of figure the administration guide quotes.

Usage: status_samples.py --ostracl PATH [--emulator CMD] [--windows]
                         --scenarios DIR --workdir DIR DOCUMENT
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

MARKER = re.compile(r"<!--\s*status-sample:\s*(.*?)\s*-->")
NO_FILE = "(no file)"
TIMEOUT = 120
# The first line of every survey.
SURVEY_START = re.compile(r"^\d{8} \d{6}  Mail server (set to |could not be determined\.)")


def read_samples(document):
    """[(line number, [scenario, ...], text or None)] in document order.
    Raises ValueError on a marker without its code block."""
    with open(document, encoding="utf-8") as f:
        lines = f.read().split("\n")
    samples = []
    i = 0
    while i < len(lines):
        m = MARKER.search(lines[i])
        if not m:
            i += 1
            continue
        where = i + 1
        words = m.group(1)
        absent = words.endswith(NO_FILE)
        if absent:
            words = words[: -len(NO_FILE)]
        names = words.split()
        if not names:
            raise ValueError("line %d: a sample marker that names no scenario" % where)
        if absent:
            samples.append((where, names, None))
            i += 1
            continue
        j = i + 1
        while j < len(lines) and lines[j].strip() == "":
            j += 1
        if j >= len(lines) or not lines[j].startswith("```"):
            raise ValueError("line %d: the sample marker is not followed by a code block" % where)
        k = j + 1
        while k < len(lines) and not lines[k].startswith("```"):
            k += 1
        if k >= len(lines):
            raise ValueError("line %d: the sample's code block is not closed" % where)
        samples.append((where, names, "\n".join(lines[j + 1 : k]) + "\n"))
        i = k + 1
    return samples


def play(args, scenario, work):
    """Plays one scenario; returns (status file bytes or None, log bytes,
    a text naming what went wrong with the run or None)."""
    shutil.rmtree(work, ignore_errors=True)
    cmd = args.emulator + [args.ostracl, "--quiet", "--workdir", work, scenario]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    data = os.path.join(work, "data")
    status = None
    if os.path.exists(os.path.join(data, "kolvane1.ini")):
        with open(os.path.join(data, "kolvane1.ini"), "rb") as f:
            status = f.read()
    log = b""
    if os.path.exists(os.path.join(data, "kolvane1.log")):
        with open(os.path.join(data, "kolvane1.log"), "rb") as f:
            log = f.read()
    problem = None
    if proc.returncode != 0:
        problem = "ostracl exited %d:\n%s" % (proc.returncode, proc.stdout.decode("latin-1"))
    return status, log, problem


def line_end_problem(raw, windows):
    """A text naming the wrong line ends of `raw`, or None."""
    crlf = raw.count(b"\r\n")
    lf = raw.count(b"\n")
    if windows and crlf != lf:
        return "%d of its %d line ends are LF alone, expected CR LF" % (lf - crlf, lf)
    if not windows and crlf != 0:
        return "%d of its line ends are CR LF, expected LF" % crlf
    return None


def expects_crlf(scenario, windows):
    """Whether the status file must end its lines with CR LF: on Windows, and
    wherever the scenario lays down a status file of its own in CR LF lines
    (a writer keeps the line ends of the file it finds)."""
    with open(scenario, encoding="utf-8") as f:
        files = json.load(f).get("files", [])
    for entry in files:
        if entry.get("dir") == "data" and entry.get("name", "").lower() == "kolvane1.ini":
            return windows or "lines" in entry
    return windows


def survey_lines(log):
    """The log's lines that belong to surveys: all but the start and stop."""
    text = log.decode("latin-1").replace("\r\n", "\n")
    return [l for l in text.split("\n") if l and not l.endswith(("  Ostra is starting.",
                                                                   "  Ostra is terminating."))]


def check_one(args, name, text):
    """Plays scenario `name` and compares its status file with `text` (None:
    there must be no file). Returns the problems found, as texts."""
    scenario = os.path.join(args.scenarios, name)
    if not os.path.isfile(scenario):
        return ["no scenario file %s" % scenario]
    work = os.path.join(args.workdir, re.sub(r"[^A-Za-z0-9]+", "_", name))
    try:
        status, log, problem = play(args, scenario, work)
    except (subprocess.TimeoutExpired, OSError) as e:
        return [str(e)]
    # A run whose own expectations failed is still compared with the sample,
    # so that the report shows both.
    problems = [problem] if problem else []
    lines = survey_lines(log)
    surveys = sum(1 for l in lines if SURVEY_START.match(l))
    print("     %s: log %d bytes; %d survey(s): %d lines, %d bytes" %
          (name, len(log), surveys, len(lines),
           sum(len(l) + (2 if args.windows else 1) for l in lines)))
    if text is None:
        if status is not None:
            problems.append("the sample says no file, but the scenario wrote:\n%s" %
                            status.decode("latin-1"))
        return problems
    if status is None:
        return problems + ["the scenario wrote no status file"]
    line_ends = line_end_problem(status, expects_crlf(scenario, args.windows))
    if line_ends:
        problems.append("the status file: " + line_ends)
    actual = status.decode("latin-1").replace("\r\n", "\n")
    if actual != text:
        problems.append("the sample differs from what the scenario writes.\n"
                        "--- sample\n%s--- written\n%s---" % (text, actual))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostracl", required=True)
    harness.add_common_options(ap)
    ap.add_argument("--windows", action="store_true", help="the files are written by the Windows build")
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("document")
    args = ap.parse_args()
    args.emulator = harness.emulator_words(args.emulator)

    try:
        samples = read_samples(args.document)
    except (OSError, ValueError) as e:
        return harness.finish(["%s: %s" % (args.document, e)])
    if not samples:
        return harness.finish(["%s: no sample marked with <!-- status-sample: ... -->" %
                               args.document])

    failures = []
    for where, names, text in samples:
        for name in names:
            label = "%s:%d %s" % (os.path.basename(args.document), where, name)
            problems = check_one(args, name, text)
            failures += ["%s: %s" % (label, problem) for problem in problems]
            if not problems:
                print("ok   %s" % label)
    print("%d sample check(s) failed" % len(failures))
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
