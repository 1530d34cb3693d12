#!/usr/bin/env python3
"""A log line on a disk that is really full, on the native build or the
Windows build under Wine: a small tmpfs is mounted (root only; skipped with
77 otherwise), the log filled to a few bytes short of its last page and the
rest of the file system taken by a filler, so that the next line's append
comes up short. The line must then be reported not written and the log keep
its old bytes exactly; once the space is back, the next line starts on a
line of its own.

Usage: full_disk.py --writer PATH [--emulator CMD] --workdir DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

PAGE = 4096
ROOM = 10  # bytes left in the log's last page: less than the line


def fill(path):
    """Writes to PATH until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        block = b"f" * PAGE
        try:
            while True:
                f.write(block)
        except OSError:
            pass


def append(command, log, status):
    done = subprocess.run(command + ["--log", log, status], capture_output=True, timeout=120)
    lines = done.stdout.decode("latin-1").splitlines()
    if done.returncode != 0 or not lines or not lines[0].startswith("log "):
        return None, f"the writer ended with {done.returncode}: {lines} {done.stderr!r}"
    return int(lines[0].split()[1]), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    harness.add_common_options(parser)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root to mount a small file system: skipped")
        return 77
    shutil.rmtree(args.workdir, ignore_errors=True)
    mount = os.path.join(args.workdir, "small")
    os.makedirs(mount)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount]).returncode != 0:
        print("cannot mount a tmpfs here: skipped")
        return 77
    failures = []
    try:
        wine = bool(args.emulator)
        name = (lambda p: harness.windows_path(p)) if wine else (lambda p: p)
        command = harness.emulator_words(args.emulator) + [args.writer]
        # The status file lies outside the full file system: only the log is
        # tried here.
        status = name(os.path.join(args.workdir, "kolvane1.ini"))
        log = os.path.join(mount, "kolvane1.log")
        end = b"\r\n" if wine else b"\n"
        first = b"x" * (PAGE - ROOM - len(end)) + end
        with open(log, "wb") as f:
            f.write(first)
        fill(os.path.join(mount, "filler"))
        result, problem = append(command, name(log), status)
        with open(log, "rb") as f:
            after = f.read()
        if problem:
            failures.append(problem)
        elif result != 0:
            failures.append(f"full disk: the append was reported done, the log holds "
                            f"{len(after)} bytes")
        if after != first:
            failures.append(f"full disk: the log went from {len(first)} to {len(after)} bytes: "
                            f"...{after[-80:]!r}")
        os.unlink(os.path.join(mount, "filler"))
        result, problem = append(command, name(log), status)
        with open(log, "rb") as f:
            after = f.read()
        line = b"20250101 000000  a line" + end
        if problem:
            failures.append(problem)
        elif result != 1 or after != first + line:
            failures.append(f"space back: reported {result}, the log ends {after[-80:]!r}")
        print(f"full disk: log of {len(first)} bytes, then {len(after)} once space came back")
    finally:
        subprocess.run(["umount", "-l", mount])
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
