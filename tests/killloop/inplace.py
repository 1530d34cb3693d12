#!/usr/bin/env python3
"""The kill loop of the in-place route: a status file with a second hard
link, which the writer must change in place, rewritten without end by
`rewriter` and killed at a random moment, again and again; then the next
writer (`probe`, one write that changes nothing) runs, as the next client
would. After it the file must read as one whole text: one section,
MailReplication, whole key=value lines each ended by a line end,
MailServer "m" and 'x's, Extra "present" or absent, then the filler section
that brings the file to --size bytes, byte for byte, and nothing else: no
padding, no journal left beside it. The second link must still
name the same file. Counts the kills that found the file empty or torn after
the next writer (both must be 0), and, for what a reader may see in between,
those that found it torn or padded right after the kill.

Under Wine (--emulator) another program (--holder) keeps the file open
all along as well, as an inventory agent reading it would. With --utf16 the
file is UTF-16 (little-endian, with its mark), which the writer must keep;
with --replaced it has no second link, and the writer replaces it whole.

Usage: inplace.py --rewriter PATH --probe PATH [--emulator CMD] [--holder PATH]
                  --workdir DIR --kills N --max-delay SECONDS [--size BYTES]
                  [--utf16] [--replaced]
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

SERVER = re.compile(r"^m x*$".replace(" ", ""))


FILLER_HEAD = b"[Filler]\n"


def filler(size):
    """The filler section: lines of 64 bytes up to about `size` bytes."""
    lines = [b"F%05d=%s\n" % (i, b"f" * 57) for i in range(max(0, size // 64))]
    return FILLER_HEAD + b"".join(lines)


MARK = b"\xff\xfe"
# What pads an in-place write up to the old length: vertical tabs (line ends
# in earlier releases, which the next writer leaves alone).
PADDING = b"\v"


def encoded(text, utf16):
    return MARK + text.decode("latin-1").encode("utf-16-le") if utf16 else text


def check(raw, tail, padding_allowed, utf16=False):
    """None when `raw` is one whole text ending in `tail`, else (kind,
    reason)."""
    if not raw:
        return "empty", "the file is empty"
    if utf16:
        if not raw.startswith(MARK) or len(raw) % 2 != 0:
            return "torn", f"not UTF-16 with its mark: {raw[:8]!r}"
        try:
            raw = raw[2:].decode("utf-16-le").encode("latin-1")
        except (UnicodeDecodeError, UnicodeEncodeError):
            return "torn", "not UTF-16 text of the writer's characters"
        if not raw:
            return "empty", "the mark alone"
    body = raw.rstrip(PADDING) if padding_allowed else raw
    if not body.endswith(tail):
        return "torn", "the filler section is not whole at the end"
    text = body[:len(body) - len(tail)].decode("latin-1")
    if not text.endswith("\n"):
        return "torn", "no line end after the last line"
    lines = text.rstrip("\n").split("\n") if padding_allowed else text[:-1].split("\n")
    if lines[0] != "[MailReplication]":
        return "torn", f"first line {lines[0][:40]!r}"
    seen = {}
    for line in lines[1:]:
        if "=" not in line:
            return "torn", f"not a key=value line: {line[:40]!r}"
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
    parser.add_argument("--probe", required=True)
    parser.add_argument("--holder", default=None)
    harness.add_common_options(parser)
    parser.add_argument("--kills", type=int, required=True)
    parser.add_argument("--max-delay", type=float, required=True)
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--utf16", action="store_true")
    parser.add_argument("--replaced", action="store_true")
    parser.add_argument("--clean", action="store_true",
                        help="remove the working folder after a run that passed (tmpfs)")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    status = os.path.join(args.workdir, "kolvane1.ini")
    other = os.path.join(args.workdir, "second-link.ini")
    journal = status + ".journal"
    tail = filler(args.size)
    emulator = harness.emulator_words(args.emulator)
    named = harness.windows_path(status) if emulator else status
    holder = None
    if args.holder:
        with open(status, "wb") as f:
            f.write(encoded(b"[MailReplication]\nMailServer=m\n" + tail, args.utf16))
        held = open(os.path.join(args.workdir, "holder.out"), "w+b")
        holder = subprocess.Popen(emulator + [args.holder, "rwd", named], stdout=held,
                                  stderr=subprocess.STDOUT)
    try:
        result = run_loop(args, rng, seed, emulator, named, status, other, journal, tail, holder)
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
    if result == 0 and args.clean:
        shutil.rmtree(args.workdir, ignore_errors=True)
    return result


def run_loop(args, rng, seed, emulator, named, status, other, journal, tail, holder):

    counts = {"kills": 0, "torn at the kill": 0, "padded at the kill": 0, "empty": 0,
              "torn": 0, "padded": 0, "journal left": 0, "link lost": 0}
    failures = []
    started = time.monotonic()
    while counts["kills"] < args.kills:
        # A fresh text each round: each kill is judged on its own. (Written
        # over, not made anew, when a holder keeps the file open.)
        for name in (other, journal) if holder else (status, other, journal):
            if os.path.exists(name):
                os.unlink(name)
        with open(status, "r+b" if holder else "wb") as f:
            f.write(encoded(b"[MailReplication]\nMailServer=m\n" + tail, args.utf16))
            f.truncate()
        if not args.replaced:
            os.link(status, other)
        inode = os.stat(status).st_ino
        child = subprocess.Popen(emulator + [args.rewriter, named], stdout=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            sys.exit(f"the rewriter ended with {child.returncode} before the kill")
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        counts["kills"] += 1
        with open(status, "rb") as f:
            raw = f.read()
        # What a reader sees before the next writer: told, not judged.
        if check(raw, tail, True, args.utf16) is not None:
            counts["torn at the kill"] += 1
        elif raw.endswith(b"\v\0" if args.utf16 else PADDING):
            counts["padded at the kill"] += 1
        subprocess.run(emulator + [args.probe, named], check=True, timeout=60)
        with open(status, "rb") as f:
            raw = f.read()
        problem = check(raw, tail, False, args.utf16)
        if problem is not None and check(raw, tail, True, args.utf16) is None:
            problem = ("padded", "padding survived the next write")
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {counts['kills']}: {problem[1]}")
        if os.path.exists(journal):
            counts["journal left"] += 1
            failures.append(f"kill {counts['kills']}: the journal is left after the next write")
        if args.replaced:
            pass
        elif os.stat(status).st_ino != inode or os.stat(other).st_ino != inode:
            counts["link lost"] += 1
            failures.append(f"kill {counts['kills']}: the file was replaced, not written in place")
    elapsed = time.monotonic() - started
    if holder is not None and holder.poll() is not None:
        failures.append(f"the holder ended early ({holder.returncode})")
    where = ("Wine" if emulator else "native") + (", held open" if holder else "")
    where += (", UTF-16" if args.utf16 else "") + (", replaced" if args.replaced else "")
    print(f"in-place kill loop ({where}, {args.size} bytes of filler, seed {seed}, "
          f"{elapsed:.0f} s): " +
          ", ".join(f"{name} {value}" for name, value in counts.items()))
    return harness.finish(failures[:40])


if __name__ == "__main__":
    sys.exit(main())
