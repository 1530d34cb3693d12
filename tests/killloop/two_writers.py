#!/usr/bin/env python3
"""Two serving processes on one status file: each writes its own key 1, 2,
... N, while this script reads the file again and again. Every snapshot must
be whole (one section, key=value lines with line ends, each key at most
once, the other lines as laid down), and at the end each key must hold N:
a write undone by the other writer would leave a smaller number. Both
routes: a plain file (replaced whole) and a hard-linked one (in place).

Usage: two_writers.py --writer PATH [--emulator CMD] --workdir DIR [--count N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

LAID = b"[MailReplication]\r\nMailServer=Mail01/Acme\r\nTemplateName=StdMail\r\n"
KEYS = ("WriterOne", "WriterTwo")


def client_form(path, wine):
    return harness.windows_path(path) if wine else path


def problem(raw):
    if not raw:
        return "empty"
    text = raw.decode("latin-1")
    lines = re.split(r"\r\n|\n", text)
    if lines[-1] != "":
        return f"no line end after the last line: {lines[-1]!r}"
    lines = lines[:-1]
    # A write in place may leave empty lines at the end for a moment.
    while lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != "[MailReplication]":
        return f"does not begin with the section: {lines[:1]!r}"
    seen = {}
    for line in lines[1:]:
        if "=" not in line:
            return f"not a key=value line: {line!r}"
        key, value = line.split("=", 1)
        if key in seen:
            return f"key {key} twice"
        seen[key] = value
    if seen.get("MailServer") != "Mail01/Acme" or seen.get("TemplateName") != "StdMail":
        return f"a laid-down line changed: {seen}"
    for key in KEYS:
        if key in seen and not seen[key].isdigit():
            return f"{key}={seen[key]!r}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    harness.add_common_options(parser)
    parser.add_argument("--count", type=int, default=150)
    args = parser.parse_args()
    emulator = harness.emulator_words(args.emulator)
    wine = bool(emulator)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    failures = []
    for route in ("replaced whole", "in place"):
        folder = os.path.join(args.workdir, route.replace(" ", "_"))
        os.makedirs(folder)
        status = os.path.join(folder, "kolvane1.ini")
        with open(status, "wb") as f:
            f.write(LAID)
        if route == "in place":
            os.link(status, os.path.join(folder, "link.ini"))
        writers = []
        for key in KEYS:
            err = open(os.path.join(folder, key + ".err"), "wb")
            writers.append((subprocess.Popen(
                emulator + [args.writer, key, str(args.count), client_form(status, wine)],
                stdout=subprocess.DEVNULL, stderr=err), err))
        snapshots = 0
        torn = []
        while any(w.poll() is None for w, _ in writers):
            try:
                with open(status, "rb") as f:
                    raw = f.read()
            except FileNotFoundError:
                raw = b""
            found = problem(raw)
            snapshots += 1
            if found and len(torn) < 5:
                torn.append(found)
            time.sleep(0.002)
        for w, err in writers:
            err.close()
            if w.returncode != 0:
                with open(err.name, "rb") as f:
                    failures.append(f"{route}: a writer ended with {w.returncode}: "
                                    f"{f.read().decode(errors='replace')}")
        with open(status, "rb") as f:
            raw = f.read()
        final = problem(raw)
        values = dict(line.split("=", 1) for line in raw.decode("latin-1").splitlines()[1:]
                      if "=" in line)
        for found in torn:
            failures.append(f"{route}: a snapshot is torn: {found}")
        if final:
            failures.append(f"{route}: the final file is torn: {final}")
        for key in KEYS:
            if values.get(key) != str(args.count):
                failures.append(f"{route}: {key}={values.get(key)!r} at the end: "
                                f"a write was undone")
        if route == "in place" and os.stat(status).st_nlink != 2:
            failures.append(f"{route}: the file lost its other link")
        print(f"{route}: {snapshots} snapshots, final {values}")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
