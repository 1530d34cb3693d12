#!/usr/bin/env python3
"""Differential test of the profile-file functions.

Runs differential_cases.txt through the native program (this project's POSIX
reader and writer) and through the Windows program under Wine (the system's
own GetPrivateProfileSectionA and WritePrivateProfileStringA), then compares
case by case:

  * every write result and every read buffer, byte for byte;
  * the resulting file, with CR LF read as LF.

A case may declare, with a reason, where the two differ on purpose:

  differs layout REASON   the files differ, but agree once the layout that
                          Wine rewrites is normalised on both sides (blank
                          lines dropped, blanks trimmed around names, values
                          and section names, header comments dropped, a final
                          line end);
  differs file REASON     the files differ even then;
  differs read REASON     the read buffers differ.

A declared difference that no longer shows fails the test too, so that the
declarations stay true.
"""
import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys


def unescape(field):
    if field == "~":
        return b""
    out = bytearray()
    i = 0
    simple = {"s": b" ", "t": b"\t", "r": b"\r", "n": b"\n", "0": b"\0", "\\": b"\\"}
    while i < len(field):
        c = field[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
        elif field[i + 1] == "x":
            out.append(int(field[i + 2:i + 4], 16))
            i += 4
        else:
            out += simple[field[i + 1]]
            i += 2
    return bytes(out)


def read_declarations(path):
    declared = {}
    current = None
    with open(path, encoding="latin-1") as cases:
        for line in cases:
            fields = line.split(None, 2)
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] == "case":
                current = fields[1]
                declared[current] = {}
            elif fields[0] == "differs":
                what = fields[1]
                if what not in ("layout", "file", "read"):
                    sys.exit(f"{path}: case {current}: unknown difference '{what}'")
                declared[current][what] = fields[2].strip() if len(fields) > 2 else ""
    return declared


def parse_output(text, side):
    """Returns {case: {"ops": [lines], "file": bytes or None}}."""
    results = {}
    current = None
    for line in text.splitlines():
        if line.startswith("case "):
            current = line[5:]
            results[current] = {"ops": [], "file": None}
        elif line.startswith("file "):
            value = line[5:]
            results[current]["file"] = None if value == "-" else unescape(value)
        elif current is not None:
            results[current]["ops"].append(line)
        else:
            sys.exit(f"{side}: unexpected output line {line!r}")
    return results


BLANKS = b" \t\r\v\f\x1a"


def normalise_layout(content):
    """The file as Wine's rewrite lays it out: one line per entry, comment or
    header, blanks trimmed, no blank lines, LF line ends."""
    lines = []
    for raw in re.split(rb"\r\n|\n|\r", content):
        line = raw.split(b"\0", 1)[0].strip(BLANKS)
        if not line:
            continue
        if line.startswith(b"[") and b"]" in line[1:]:
            name = line[1:line.rindex(b"]")].strip(BLANKS)
            lines.append(b"[" + name + b"]")
        elif b"=" in line and not line.startswith(b";"):
            name, value = line.split(b"=", 1)
            lines.append(name.strip(BLANKS) + b"=" + value.strip(BLANKS))
        else:
            lines.append(line)
    return b"".join(l + b"\n" for l in lines)


def show(ours, theirs):
    """A short line diff of the two files."""
    a = ours.decode("latin-1").splitlines(keepends=True)
    b = theirs.decode("latin-1").splitlines(keepends=True)
    lines = list(difflib.unified_diff(a, b, "ours", "Wine", n=1))
    if len(lines) > 24:
        lines = lines[:24] + [f"... {len(lines) - 24} more diff lines\n"]
    return "".join("    " + repr(l)[1:-1].replace("\\n", "") + "\n" for l in lines).rstrip()


def run(command, env=None):
    done = subprocess.run(command, capture_output=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n"
                 f"{done.stderr.decode(errors='replace')}")
    return done.stdout.decode("latin-1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine", default="wine")
    args = parser.parse_args()

    if not os.path.exists(args.native):
        sys.exit(f"native program {args.native} not found: build the native preset first "
                 "(cmake --preset native && cmake --build build/native), or point "
                 "KOLVANE1_NATIVE_BUILD_DIR at a native build folder")
    native_work = os.path.join(args.work, "native")
    windows_work = os.path.join(args.work, "windows")
    for folder in (native_work, windows_work):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    native = parse_output(run([args.native, args.cases, native_work]), "native")
    windows = parse_output(run([args.wine, args.windows, args.cases, windows_work], env),
                           "windows")
    declared = read_declarations(args.cases)

    failures = []
    notes = []
    for case in declared:
        ours, theirs = native.get(case), windows.get(case)
        if ours is None or theirs is None:
            failures.append(f"{case}: missing from the {'native' if ours is None else 'Wine'} run")
            continue
        expect = declared[case]
        problems = []

        ops_differ = ours["ops"] != theirs["ops"]
        if ops_differ and "read" not in expect:
            for a, b in zip(ours["ops"], theirs["ops"]):
                if a != b:
                    problems.append(f"  ours: {a}\n  Wine: {b}")
            if len(ours["ops"]) != len(theirs["ops"]):
                problems.append("  different number of operations")
        elif not ops_differ and "read" in expect:
            problems.append("  declared read difference no longer shows")

        ours_file, theirs_file = ours["file"], theirs["file"]
        if (ours_file is None) != (theirs_file is None):
            problems.append(f"  file exists: ours {ours_file is not None}, "
                            f"Wine {theirs_file is not None}")
        elif ours_file is not None:
            a = ours_file.replace(b"\r\n", b"\n")
            b = theirs_file.replace(b"\r\n", b"\n")
            exact = a == b
            layout = normalise_layout(a) == normalise_layout(b)
            if "file" in expect:
                if layout:
                    problems.append("  declared file difference no longer shows "
                                    "(the layouts agree)")
            elif "layout" in expect:
                if exact:
                    problems.append("  declared layout difference no longer shows")
                elif not layout:
                    problems.append(f"  files differ beyond layout:\n{show(a, b)}")
            elif not exact:
                problems.append(f"  files differ:\n{show(a, b)}")
            if not exact and ("file" in expect or "layout" in expect) and not problems:
                kind = "file" if "file" in expect else "layout"
                notes.append(f"{case}: differs ({kind}) on purpose: {expect[kind]}\n"
                             f"{show(a, b)}")
        if "read" in expect and ops_differ:
            notes.append(f"{case}: read differs on purpose: {expect['read']}")
        if problems:
            failures.append(f"{case}:\n" + "\n".join(problems))

    for note in notes:
        print(note)
    print(f"{len(declared)} cases, {len(notes)} declared differences, {len(failures)} failures")
    if failures:
        print("\nFAILURES:\n" + "\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
