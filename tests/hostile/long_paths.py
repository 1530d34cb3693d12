#!/usr/bin/env python3
"""Data directories near the path limit. For a folder of 225, 240, 246, 247
and 248 characters, as the client reports it (under Wine its drive path
"Z:\\...", natively the POSIX path), one log line and one key write through
the platform layer must give:

- the log line appended whole;
- the status file replaced whole (a new file: the crash-safe route, not a
  write in place), holding the new value, which the section read returns;
- no temporary file left, and nothing made anywhere else: not beside the
  folder, not in the writer's current folder;
- where the status path is past 259 characters, a UTF-16 file (which only
  the system's writer edits, and it takes no such path) refused unchanged.

Usage: long_paths.py --writer PATH [--emulator CMD] --workdir DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

LENGTHS = (225, 240, 246, 247, 248)
TIMEOUT = 60
OLD = b"[MailReplication]\r\nMailServer=old\r\n"


def client_form(path, wine):
    return harness.windows_path(path) if wine else path


def folder_of_length(base, length, wine):
    """A folder below `base` whose client form has exactly `length`
    characters, made of folders of x."""
    parts = []
    left = length - len(client_form(base, wine))
    if left < 2:
        sys.exit(f"the work folder is too long for a {length}-character data folder")
    while left > 0:
        size = min(left - 1, 100)
        if left - (size + 1) == 1:
            size -= 1
        parts.append("x" * size)
        left -= size + 1
    folder = os.path.join(base, *parts)
    assert len(client_form(folder, wine)) == length
    return folder


def tree(root, skip):
    """Every path below `root`, but those below `skip`."""
    found = set()
    for folder, folders, files in os.walk(root):
        if folder == skip or folder.startswith(skip + os.sep):
            continue
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    harness.add_common_options(parser)
    args = parser.parse_args()
    emulator = harness.emulator_words(args.emulator)
    wine = bool(emulator)
    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    for length in LENGTHS:
        seen = len(failures)
        base = os.path.join(work, str(length))
        current = os.path.join(base, "current")
        os.makedirs(current)
        data = folder_of_length(os.path.join(base, "d"), length, wine)
        os.makedirs(data)
        status = os.path.join(data, "kolvane1.ini")
        log = os.path.join(data, "kolvane1.log")
        with open(status, "wb") as f:
            f.write(OLD)
        laid = os.stat(status).st_ino
        before = tree(base, data)
        sep = "\\" if wine else "/"
        command = emulator + [args.writer, "--log", client_form(data, wine) + sep + "kolvane1.log",
                              client_form(data, wine) + sep + "kolvane1.ini"]
        out_path = os.path.join(base, "writer.out")
        # Output to files, not pipes: a Wine server that the writer starts
        # inherits them and would hold a pipe open.
        with open(out_path, "wb") as out, open(os.path.join(base, "writer.err"), "wb") as err:
            done = subprocess.run(command, stdout=out, stderr=err, cwd=current, timeout=TIMEOUT)
        with open(out_path, "rb") as out:
            lines = out.read().decode("latin-1").splitlines()
        name = f"{length} characters"
        if done.returncode != 0 or len(lines) != 3:
            failures.append(f"{name}: the writer ended with {done.returncode}: {lines}")
            continue
        if lines[0] != "log 1":
            failures.append(f"{name}: the log line was not written ({lines[0]})")
        line_end = b"\r\n" if wine else b"\n"
        try:
            with open(log, "rb") as f:
                logged = f.read()
        except FileNotFoundError:
            logged = None
        if logged != b"20250101 000000  a line" + line_end:
            failures.append(f"{name}: the log holds {logged!r}")
        if lines[1] != "write 1":
            failures.append(f"{name}: the key was not written ({lines[1]})")
        with open(status, "rb") as f:
            text = f.read()
        if b"MailServer=new" not in text or b"old" in text:
            failures.append(f"{name}: the status file holds {text!r}")
        if os.stat(status).st_ino == laid:
            failures.append(f"{name}: written in place, not replaced whole")
        if "MailServer=new" not in lines[2]:
            failures.append(f"{name}: the section read gives {lines[2]!r}")
        left = sorted(n for n in os.listdir(data)
                      if n not in ("kolvane1.ini", "kolvane1.log", "kolvane1.ini.lock"))
        if left:
            failures.append(f"{name}: left in the data folder: {left}")
        made = sorted(tree(base, data) - before - {"writer.out", "writer.err"})
        if made:
            failures.append(f"{name}: made outside the data folder: {made}")
        # A UTF-16 file at a path the system's functions cannot take (past
        # 259 characters): never handed to them. The Windows writer edits
        # it by its own route and keeps it UTF-16; the portable reader, which
        # reads such a path, refuses UTF-16 (read 0), as the POSIX build's
        # reader and writer do at any length.
        if len(client_form(status, wine)) > 259:
            utf16 = "[MailReplication]\r\nMailServer=old\r\n".encode("utf-16")
            with open(status, "wb") as f:
                f.write(utf16)
            with open(out_path, "wb") as out, open(os.path.join(base, "writer.err"), "wb") as err:
                subprocess.run(emulator + [args.writer, "--count-system", client_form(status, wine)],
                               stdout=out, stderr=err, cwd=current, timeout=TIMEOUT)
            with open(out_path, "rb") as out:
                lines = out.read().decode("latin-1").splitlines()
            with open(status, "rb") as f:
                after = f.read()
            expected = utf16.decode("utf-16").replace("old", "new").encode("utf-16")
            if wine:
                sound = lines == ["write 1", "read 0 ", "system 0 0"] and after == expected
            else:
                sound = lines == ["write 0", "read 0 ", "system 0 0"] and after == utf16
            if not sound:
                failures.append(f"{name}: a UTF-16 file past the system's limit: {lines}, "
                                f"{after[:80]!r}")
            made = sorted(tree(base, data) - before - {"writer.out", "writer.err"})
            if made:
                failures.append(f"{name}: the UTF-16 write made outside the data folder: {made}")
        print(f"{name}: {'sound' if len(failures) == seen else 'see below'}")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
