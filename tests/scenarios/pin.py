#!/usr/bin/env python3
"""Pins the scenarios to what the extension does now: the one command to run
after a change that alters what the status file or the log holds.

First it runs survey/generate.py, which writes the survey's scenarios from
its cases. Then it plays every other scenario under this folder, and the
built-in one (sim/scenarios/default.json), that pins the
status file or the log (an `expect` block with `status`, `status_keys`,
`status_text` or `log`) with ostracl, and rewrites those fields from what the
run left: `status_keys`, `status_text` and `log` whole; `status` keeps its
keys, each with its new value or null for a key now absent, and where the
block pins `status_keys` (the whole file) it takes the keys the file gained,
those the block named nowhere before. A run on an unchanged extension
changes nothing. The world's folders
are written back as their tokens (<data>, <program>, <system>, <work>).
`log_includes`, `log_excludes` and every other field stay as written. Only
a file whose pinned fields changed is written, in the form json.dump gives
with two blanks of indent (the form of the generated files).

Review the diff it makes: it is the change's effect on every pinned scenario.

Usage: python3 tests/scenarios/pin.py [--ostracl PROGRAM] [SCENARIO...]
(default program build/native/bin/ostracl, default every scenario)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness  # noqa: E402

PINNED = ("status", "status_keys", "status_text", "log")
SECTION = "[MailReplication]"


def scenarios():
    # The built-in scenario, compiled into ostracl, pins the typical road too.
    yield os.path.join(ROOT, "sim", "scenarios", "default.json")
    for folder, dirs, files in os.walk(HERE):
        dirs.sort()
        if os.path.relpath(folder, HERE).split(os.sep)[:2] == ["sim", "checker"]:
            continue
        for name in sorted(files):
            if name.endswith(".json") and not name.endswith(".fail.json"):
                yield os.path.join(folder, name)


def tokens(text, work):
    for folder in ("data", "program", "system"):
        text = text.replace(os.path.join(work, folder), "<%s>" % folder)
    return text.replace(work, "<work>")


def status_of(text):
    """The keys of the file's section in order, values trimmed."""
    keys = []
    inside = False
    for line in text.replace("\r\n", "\n").lstrip("\ufeff").split("\n"):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            inside = stripped.lower() == SECTION.lower()
        elif inside and "=" in line:
            name, _, value = line.partition("=")
            keys.append((name.strip(), value.strip()))
    return keys


def pinned_status(old, now, known):
    """`old` (key -> value or None) with the run's values, and the run's keys
    that the block knew nowhere before (not in `known`), each before the
    first pinned key the file holds after it."""
    values = dict(now)
    new = {k: values.get(k) for k in old}
    order = list(new)
    names = [k for k, _ in now]
    for i, k in enumerate(names):
        if k in new or k in known:
            continue
        later = [n for n in names[i + 1:] if n in new]
        order.insert(order.index(later[0]) if later else len(order), k)
        new[k] = values[k]
    return {k: new[k] for k in order}


def pin(path, ostracl, work):
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    before = json.dumps(scenario)
    if scenario.get("generated_by"):
        return None
    expect = scenario.get("expect")
    if not isinstance(expect, dict) or not any(k in expect for k in PINNED):
        return None
    if os.path.exists(work):
        shutil.rmtree(work)
    run = subprocess.run([ostracl, "--quiet", "--workdir", work, path], capture_output=True,
                         text=True, timeout=120)
    if run.returncode == 2:
        return "%s: ostracl refused it: %s" % (path, run.stdout + run.stderr)
    ini = os.path.join(work, "data", "kolvane1.ini")
    log = os.path.join(work, "data", "kolvane1.log")
    text = ""
    if os.path.isfile(ini):
        with open(ini, "rb") as f:
            raw = f.read()
        try:
            decoded = raw.decode("utf-8")
        except UnicodeDecodeError:
            decoded = raw.decode("latin-1")
        text = tokens(decoded.replace("\r\n", "\n"), work)
    now = status_of(text)
    if "status" in expect:
        known = set(expect.get("status_keys", [])) if "status_keys" in expect else None
        if known is not None:
            expect["status"] = pinned_status(expect["status"], now, known)
        else:
            expect["status"] = {k: dict(now).get(k) for k in expect["status"]}
    if "status_keys" in expect:
        expect["status_keys"] = [k for k, _ in now]
    if "status_text" in expect:
        expect["status_text"] = text
    if "log" in expect:
        messages = []
        if os.path.isfile(log):
            with open(log, encoding="latin-1", newline="") as f:
                for line in f.read().replace("\r\n", "\n").split("\n"):
                    if line:
                        messages.append(tokens(line[17:], work))
        expect["log"] = messages
    if json.dumps(scenario) == before:
        return None
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(scenario, f, indent=2, ensure_ascii=False)
        f.write("\n")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostracl", default=os.path.join(ROOT, "build", "native", "bin", "ostracl"))
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    failures = []
    generated = subprocess.run([sys.executable, os.path.join(HERE, "survey", "generate.py")])
    if generated.returncode != 0:
        failures.append("survey/generate.py failed")
    work = tempfile.mkdtemp(prefix="kolvane1-pin-")
    try:
        for path in args.files or list(scenarios()):
            problem = pin(os.path.abspath(path), args.ostracl, os.path.join(work, "w"))
            if problem:
                failures.append(problem)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
