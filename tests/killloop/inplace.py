#!/usr/bin/env python3
"""The kill loop of the in-place route: a status file with a second hard
link, which the writer must change in place, rewritten without end by
`rewriter` and killed at a random moment, again and again. After every kill
the file must read as one whole text: one section, MailReplication, whole
key=value lines each ended by a line end, MailServer "m" and 'x's, Extra
"present" or absent, and nothing else; line ends after the text (the
padding of a shorter text whose final cut the kill forestalled) are blank
lines to every reader and allowed. The second link must still name the
same file. Counts the kills that found the file empty or torn (both must be
0), and those that found it padded.

Usage: inplace.py --rewriter PATH --workdir DIR --kills N --max-delay SECONDS
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

SERVER = re.compile(r"^m x*$".replace(" ", ""))


def check(raw):
    """None when `raw` is one whole text, else (kind, reason)."""
    if not raw:
        return "empty", "the file is empty"
    text = raw.decode("latin-1")
    if not text.endswith("\n"):
        return "torn", "no line end after the last line"
    lines = text.rstrip("\n").split("\n")
    if lines[0] != "[MailReplication]":
        return "torn", f"first line {lines[0]!r}"
    seen = {}
    for line in lines[1:]:
        if "=" not in line:
            return "torn", f"not a key=value line: {line!r}"
        key, value = line.split("=", 1)
        if key in seen:
            return "torn", f"key {key} twice"
        seen[key] = value
        if key == "MailServer" and not SERVER.match(value):
            return "torn", f"MailServer={value[:40]!r}..."
        if key == "Extra" and value != "present":
            return "torn", f"Extra={value!r}"
        if key not in ("MailServer", "Extra"):
            return "torn", f"unknown key {key[:40]!r}"
    if "MailServer" not in seen:
        return "torn", "MailServer missing"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rewriter", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--kills", type=int, required=True)
    parser.add_argument("--max-delay", type=float, required=True)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    status = os.path.join(args.workdir, "kolvane1.ini")
    other = os.path.join(args.workdir, "second-link.ini")

    counts = {"kills": 0, "padded": 0, "empty": 0, "torn": 0, "link lost": 0}
    failures = []
    started = time.monotonic()
    while counts["kills"] < args.kills:
        # A fresh file each round: each kill is judged on its own.
        for name in (status, other):
            if os.path.exists(name):
                os.unlink(name)
        with open(status, "wb") as f:
            f.write(b"[MailReplication]\nMailServer=m\n")
        os.link(status, other)
        inode = os.stat(status).st_ino
        child = subprocess.Popen([args.rewriter, status], stdout=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            sys.exit(f"the rewriter ended with {child.returncode} before the kill")
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        counts["kills"] += 1
        with open(status, "rb") as f:
            raw = f.read()
        problem = check(raw)
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {counts['kills']}: {problem[1]}")
        elif raw.endswith(b"\n\n"):
            counts["padded"] += 1
        if os.stat(status).st_ino != inode or os.stat(other).st_ino != inode:
            counts["link lost"] += 1
            failures.append(f"kill {counts['kills']}: the file was replaced, not written in place")
    elapsed = time.monotonic() - started
    print(f"in-place kill loop (seed {seed}, {elapsed:.0f} s): " +
          ", ".join(f"{name} {value}" for name, value in counts.items()))
    if failures:
        print("FAILURES:\n" + "\n".join(failures[:40]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
