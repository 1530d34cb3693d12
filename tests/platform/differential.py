#!/usr/bin/env python3
"""Differential test of the profile-file functions.

Runs differential_cases.txt through the native program (this project's POSIX
reader and writer), through the Windows program under Wine (this project's
Windows writer, the system's GetPrivateProfileSectionA), and through the
Windows program once more with the system's own WritePrivateProfileStringA:
the reference. Each of our two writers is compared with the reference, case
by case:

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

WHAT may carry conditions: "read@posix" holds for the POSIX writer only,
"file@old" for the Windows writer on its route of the systems before Windows
Vista only (--route old: the program built with the by-handle call hidden),
"file@root" only when the test runs as root (Wine then writes files that
Windows would refuse).

A declared difference that no longer shows fails the test too, so that the
declarations stay true. The declarations hold for both of our writers, and
for both routes of the Windows one, alike: they share the text rules.

With --route old only the Windows writer is run: the POSIX one does not
change with the route, and its comparison is the plain run's.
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
                declared[current] = {"new": True}
            elif fields[0] in ("file", "file+", "repeat"):
                declared[current]["new"] = False
            elif fields[0] == "differs":
                what, *conditions = fields[1].split("@")
                if what not in ("layout", "file", "read"):
                    sys.exit(f"{path}: case {current}: unknown difference '{what}'")
                for condition in conditions:
                    if condition not in ("posix", "old", "root"):
                        sys.exit(f"{path}: case {current}: unknown condition '{condition}'")
                reason = fields[2].strip() if len(fields) > 2 else ""
                declared[current][what] = (reason, set(conditions))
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


def compare(ours, theirs, expect, exact_line_ends):
    """Problems of one case on one side (texts), and the note of a declared
    difference that shows as declared. With `exact_line_ends` a file the case
    made new must match the reference byte for byte, line ends included."""
    if ours is None or theirs is None:
        return [f"  missing from the {'our' if ours is None else 'reference'} run"], None
    problems = []
    note = None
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
        elif exact_line_ends and expect["new"] and ours_file != theirs_file:
            problems.append("  the new file's line ends differ from the reference's: "
                            f"ours {ours_file[:40]!r}, Wine {theirs_file[:40]!r}")
        if not exact and ("file" in expect or "layout" in expect) and not problems:
            kind = "file" if "file" in expect else "layout"
            note = f"differs ({kind}) on purpose: {expect[kind]}\n{show(a, b)}"
    if "read" in expect and ops_differ and not problems:
        note = f"read differs on purpose: {expect['read']}"
    return problems, note


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", required=True)
    parser.add_argument("--native")
    parser.add_argument("--windows", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--route", choices=("by-handle", "old"), default="by-handle",
                        help="the route the Windows program's writer takes")
    args = parser.parse_args()
    if (args.native is None) != (args.route == "old"):
        sys.exit("--native is required with the by-handle route and unused with the old one")

    if args.native is not None and not os.path.exists(args.native):
        sys.exit(f"native program {args.native} not found: build the native preset first "
                 "(cmake --preset native && cmake --build build/native), or point "
                 "KOLVANE1_NATIVE_BUILD_DIR at a native build folder")
    native_work = os.path.join(args.work, "native")
    windows_work = os.path.join(args.work, "windows")
    for folder in (native_work, windows_work):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    reference_work = os.path.join(args.work, "reference")
    shutil.rmtree(reference_work, ignore_errors=True)
    os.makedirs(reference_work)
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    sides = {}
    if args.native is not None:
        sides["POSIX"] = parse_output(run([args.native, args.cases, native_work]), "native")
    windows = "old-route Windows" if args.route == "old" else "Windows"
    sides[windows] = parse_output(run([args.wine, args.windows, args.cases, windows_work], env),
                                  "windows")
    reference = parse_output(
        run([args.wine, args.windows, args.cases, reference_work, "system"], env), "reference")
    declared = read_declarations(args.cases)

    failures = []
    notes = []
    for side, results in sides.items():
        for case in declared:
            holds = {"posix": side == "POSIX", "old": side == "old-route Windows",
                     "root": os.geteuid() == 0}
            expect = {"new": declared[case]["new"]}
            for what, value in declared[case].items():
                if what != "new" and all(holds[c] for c in value[1]):
                    expect[what] = value[0]
            # The Windows build writes a new file with the system's CR LF;
            # the POSIX build with LF.
            problems, note = compare(results.get(case), reference.get(case), expect,
                                     side != "POSIX")
            if problems:
                failures.append(f"{case} ({side} writer):\n" + "\n".join(problems))
            elif note:
                notes.append(f"{case} ({side} writer): {note}")

    for note in notes:
        print(note)
    print(f"{len(declared)} cases, each through the {' and '.join(sides)} writer{'s' if len(sides) > 1 else ''}; {len(notes)} declared "
          f"differences shown, {len(failures)} failures")
    if failures:
        print("\nFAILURES:\n" + "\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
