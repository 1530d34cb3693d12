#!/usr/bin/env python3
"""Inputs that must not hurt kolvane1-report, run the same on the native
program and on the Windows program under Wine.

Usage: inputs_test.py GROUP --report PROGRAM --work DIR [--emulator wine]

GROUP is one of:
  links      folder links and loops of them: each desktop once, and the run
             ends
  special    FIFOs, sockets and devices named *.ini: a problem of that
             desktop, never a wait
  clash      an output that is an input, lies in an input folder or is the
             list: refused with exit status 2, nothing read or written
  lists      lists of paths in UTF-8 (with and without a mark) and UTF-16
             (with a mark), from a file and from standard input
  interrupt  the outputs' unfinished files removed when the run is stopped
  nothing    a run that finds no status file says so with its own status

Where the Windows program under Wine and the native one differ by the
system's own doing, the test says so and expects each its own answer.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_test import (check, execute, fresh, group_arguments, named_status,  # noqa: E402
                         read_jsonl, run, run_group, write)

NOTHING_FOUND = 3


def rows_of(args, command, stdin=None):
    out_path = os.path.join(args.work, "out", "rows.jsonl")
    if os.path.exists(out_path):
        os.remove(out_path)
    rc, out, err = run(args, ["--jsonl", "out/rows.jsonl"] + command, stdin)
    rows = read_jsonl(out_path) if os.path.exists(out_path) else {}
    return rc, rows, err


def partials(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".partial"))


def group_links(args):
    windows = bool(args.emulator)
    root = os.path.join(args.work, "fleet")
    fresh(root)
    fresh(os.path.join(args.work, "out"))
    for host in ["site1/h1", "site1/h2", "site2/deep/h3"]:
        write(os.path.join(root, host, "kolvane1.ini"), named_status(host))
    # Two loops, one to the folder above and one two levels up, and a link
    # to a sibling desktop's folder.
    os.symlink("..", os.path.join(root, "site1", "h1", "up"))
    os.symlink(os.path.join("..", ".."), os.path.join(root, "site2", "deep", "back"))
    os.symlink("h1", os.path.join(root, "site1", "copy"))
    started = time.monotonic()
    rc, rows, err = rows_of(args, ["fleet"])
    took = time.monotonic() - started
    # No folder link is entered, nor the link to a sibling that closes no
    # loop: Wine, too, lists a host's symbolic link to a folder as a reparse
    # point.
    want = {"site1/h1", "site1/h2", "site2/deep/h3"}
    check(rc == 0, f"links: exit status {rc}: {err}")
    check(set(rows) == want, f"links: desktops {sorted(rows)}, expected {sorted(want)}")
    for desktop, row in rows.items():
        check(row["MailServer"] == desktop, f"links: {desktop} holds {row['MailServer']}")
    check(took < 60, f"links: the run took {took:.0f} s")
    check(partials(os.path.join(args.work, "out")) == [], "links: unfinished outputs left")

    # A folder that is its own child through a link, given as the root.
    fresh(os.path.join(args.work, "self"))
    write(os.path.join(args.work, "self", "kolvane1.ini"), named_status("self"))
    os.symlink(".", os.path.join(args.work, "self", "again"))
    rc, rows, err = rows_of(args, ["self"])
    check(rc == 0 and set(rows) == {"self"}, f"a link to itself: rc {rc}, {sorted(rows)}; {err}")

    # A loop that no listing shows as a link: a folder mounted inside
    # itself. Only the folders' identity stops it. The mount lives in a
    # mount namespace of the run's own; under Wine the prefix's server must
    # start inside it too, to see the mount, so the run ends the server of
    # earlier runs first, and its own server after it.
    if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("NOTE: no mount namespace here; the loop of a mounted folder is not tried")
        return
    fresh(os.path.join(args.work, "mounted"))
    write(os.path.join(args.work, "mounted", "h1", "kolvane1.ini"), named_status("h1"))
    os.makedirs(os.path.join(args.work, "mounted", "h1", "inside"))
    quoted = " ".join("'" + a + "'" for a in args.emulator + [args.report])
    server = ("".join("'" + a + "' " for a in args.emulator) + "wineserver -k; ") if windows else ""
    script = (f"{server}mount --bind mounted mounted/h1/inside && "
              f"{quoted} --jsonl out/rows.jsonl mounted; rc=$?; {server}exit $rc")
    if os.path.exists(os.path.join(args.work, "out", "rows.jsonl")):
        os.remove(os.path.join(args.work, "out", "rows.jsonl"))
    rc, out, err = execute(["unshare", "-rm", "sh", "-c", script], args.work)
    rows = read_jsonl(os.path.join(args.work, "out", "rows.jsonl"))
    check(rc == 0 and set(rows) == {"h1"}, f"a folder mounted in itself: rc {rc}, {sorted(rows)}; {err}")


def group_special(args):
    windows = bool(args.emulator)
    root = os.path.join(args.work, "fleet")
    fresh(root)
    fresh(os.path.join(args.work, "out"))
    write(os.path.join(root, "h1", "kolvane1.ini"), named_status("h1"))
    os.makedirs(os.path.join(root, "h2"))
    os.mkfifo(os.path.join(root, "h2", "kolvane1.ini"))
    os.makedirs(os.path.join(root, "h3"))
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(os.path.join(root, "h3", "kolvane1.ini"))
    held.listen(1)
    os.makedirs(os.path.join(root, "h4"))
    os.symlink("/dev/zero", os.path.join(root, "h4", "kolvane1.ini"))
    os.makedirs(os.path.join(root, "h5"))
    os.symlink("no-such-file", os.path.join(root, "h5", "kolvane1.ini"))
    fifo = os.path.join(args.work, "out", "given.ini")
    os.mkfifo(fifo)
    write(os.path.join(args.work, "out", "list.txt"), b"out/given.ini\n")
    try:
        for label, command in [("a folder", ["fleet"]), ("a FIFO given by itself", ["out/given.ini"]),
                               ("a FIFO in a list", ["--from", "out/list.txt"])]:
            try:
                rc, rows, err = rows_of(args, command)
            except subprocess.TimeoutExpired:
                check(False, f"{label}: the run waited on a special file")
                continue
            check(rc == 1, f"{label}: exit status {rc}, expected 1: {err}")
            kinds = {d: [p["kind"] for p in r["problems"]] for d, r in rows.items()}
            if label == "a folder":
                want = {"h1": [], "h2": ["unreadable"], "h3": ["unreadable"], "h4": ["unreadable"],
                        "h5": ["unreadable"]}
                # Wine does not list a link to nothing.
                if windows:
                    del want["h5"]
                check(kinds == want, f"{label}: {kinds}, expected {want}")
                if not windows:
                    details = {d: r["problems"][0]["detail"] for d, r in rows.items() if r["problems"]}
                    check(details == {"h2": "is a FIFO", "h3": "is a socket", "h4": "is a device",
                                      "h5": "is a link to nothing"}, f"{label}: {details}")
            else:
                check(kinds == {"given": ["unreadable"]}, f"{label}: {kinds}")
    finally:
        held.close()


def group_clash(args):
    work = args.work
    fresh(os.path.join(work, "eq"))
    fresh(os.path.join(work, "out"))
    ini = os.path.join(work, "eq", "h1", "kolvane1.ini")
    write(ini, named_status("h1"))
    os.symlink("eq", os.path.join(work, "eqlink"))
    list_path = os.path.join(work, "out", "list.txt")
    list_text = b"eq/h1/kolvane1.ini\n"
    write(list_path, list_text)
    write(os.path.join(work, "out", "folders.txt"), b"out/other\neq\n")
    write(os.path.join(work, "out", "other", "h9", "kolvane1.ini"), named_status("h9"))
    # (command, message, when: "before" nothing is read, "listed" when reached)
    table = [
        (["--csv", "eq/h1/kolvane1.ini", "eq"], "lies in the input folder eq", "before"),
        (["--csv", "eq/h1/kolvane1.ini", "eq/h1/kolvane1.ini"], "is also the input", "before"),
        (["--jsonl", "eq/h1/kolvane1.ini", "eq/h1/../h1/kolvane1.ini"], "is also the input",
         "before"),
        (["--html", "eq/page.html", "eq"], "lies in the input folder eq", "before"),
        (["--csv", "out/rows.csv", "--from", "out/list.txt", "--html", "out/list.txt"],
         "is also the input out/list.txt", "before"),
        # A link to the input folder: the same folder by identity.
        (["--csv", "eqlink/h1/kolvane1.ini", "eq"], "lies in the input folder eq", "before"),
        (["--csv", "eq/h1/kolvane1.ini", "eqlink"], "lies in the input folder eqlink", "before"),
        (["--csv", "eq/h1/kolvane1.ini", "--from", "out/list.txt"], "is an output", "listed"),
        (["--csv", "eq/rows.csv", "--from", "out/folders.txt"], "holds an output", "listed"),
    ]
    for command, message, when in table:
        label = " ".join(command)
        rc, out, err = run(args, command)
        check(rc == 2, f"{label}: exit status {rc}, expected 2: {err}")
        check(message in err, f"{label}: message {err!r} lacks {message!r}")
        wanted = "nothing was read or written" if when == "before" else "nothing was written"
        check(wanted in err, f"{label}: message {err!r} lacks {wanted!r}")
        check(out == "", f"{label}: wrote a summary")
        with open(ini, "rb") as f:
            check(f.read() == named_status("h1"), f"{label}: the status file was changed")
        with open(list_path, "rb") as f:
            check(f.read() == list_text, f"{label}: the list was changed")
        for folder in ["eq", "eq/h1", "out"]:
            check(partials(os.path.join(work, folder)) == [], f"{label}: left {folder}/*.partial")
        check(not os.path.exists(os.path.join(work, "eq", "rows.csv"))
              and not os.path.exists(os.path.join(work, "eq", "page.html"))
              and not os.path.exists(os.path.join(work, "out", "rows.csv")),
              f"{label}: an output was written")
    # Outputs beside the inputs, not in them, are fine.
    rc, out, err = run(args, ["--csv", "out/rows.csv", "--from", "out/list.txt", "eq"])
    check(rc == 0 and os.path.exists(os.path.join(work, "out", "rows.csv")),
          f"outputs beside the inputs: rc {rc}: {err}")


def group_lists(args):
    work = args.work
    fresh(os.path.join(work, "fleet"))
    fresh(os.path.join(work, "out"))
    # U+041A is the bytes 1A 04 in UTF-16 LE: read as text, not bytes, the
    # list would end at its 0x1A.
    names = ["h1", "Z\u00fcrich/h2", "\u041a\u0430\u0437\u0430\u043d\u044c/h3", "\U0001f600/h4"]
    for name in names:
        write(os.path.join(work, "fleet", name, "kolvane1.ini").encode(), named_status("x"))
    paths = ["fleet/" + n + "/kolvane1.ini" for n in names]
    want = {n.split("/")[-1] for n in names}
    text = "\r\n".join(paths) + "\r\n\r\n"
    # (label, list bytes)
    encodings = [
        ("UTF-8", text.encode("utf-8")),
        ("UTF-8 with a mark", b"\xef\xbb\xbf" + text.encode("utf-8")),
        ("UTF-8 with a mark, LF", b"\xef\xbb\xbf" + text.replace("\r\n", "\n").encode("utf-8")),
        ("UTF-16 LE with a mark", b"\xff\xfe" + text.encode("utf-16-le")),
        ("UTF-16 BE with a mark", b"\xfe\xff" + text.encode("utf-16-be")),
        ("UTF-16 LE with a mark, no last line end", b"\xff\xfe" + text.rstrip().encode("utf-16-le")),
    ]
    for label, data in encodings:
        write(os.path.join(work, "out", "list.txt"), data)
        for way, command, stdin in [("file", ["--from", "out/list.txt"], None),
                                    ("standard input", ["--from", "-"], data)]:
            rc, rows, err = rows_of(args, ["--csv", "out/rows.csv"] + command, stdin)
            check(rc == 0, f"{label} list ({way}): exit status {rc}: {err}")
            check(set(rows) == want, f"{label} list ({way}): desktops {sorted(rows)}")
            check(all(not r["problems"] for r in rows.values()), f"{label} list ({way}): {rows}")
            with open(os.path.join(work, "out", "rows.csv"), "rb") as f:
                check(b"\0" not in f.read(), f"{label} list ({way}): NUL bytes in the CSV")
    # UTF-16 without its mark cannot be told from bytes that hold NULs: such
    # a line names no path any system takes.
    # Files that are no lists are refused where they stop being one, by line
    # (every line counted, blank ones too) and column (in characters), and
    # within bounded memory: /dev/zero never ends a line.
    long_line = "fleet/h1/kolvane1.ini\n\n" + "\u00e9" * 10 + "x" * (1 << 18)
    zero = "Z:\\dev\\zero" if args.emulator else "/dev/zero"
    for label, data, where, what in [
            ("UTF-16 without a mark", text.encode("utf-16-le"), "line 1, column 2", "NUL"),
            ("a NUL after blank lines", b"\r\n\r\nfleet/\xc3\xa9\x00", "line 3, column 8", "NUL"),
            ("a line longer than any path", long_line.encode("utf-8"), "line 3, column 131063",
             "longer than 131072 bytes"),
            ("/dev/zero", None, "line 1, column 1", "NUL")]:
        if data is not None:
            write(os.path.join(work, "out", "list.txt"), data)
        named = "out/list.txt" if data is not None else zero
        rc, rows, err = rows_of(args, ["--from", named])
        check(rc == 2 and f"the list of paths {named} is no list of paths: {where}:" in err
              and what in err, f"{label}: rc {rc}, {err!r}")
        check(not os.path.exists(os.path.join(work, "out", "rows.jsonl")),
              f"{label}: an output was written")
    # A cut UTF-16 list: the half character left over names no file.
    write(os.path.join(work, "out", "list.txt"), b"\xff\xfe" + "fleet/h1/kolvane1.ini\nx".encode(
        "utf-16-le")[:-1])
    rc, rows, err = rows_of(args, ["--from", "out/list.txt"])
    check(rc == 1 and set(rows) == {"h1", "\ufffd"}
          and [p["kind"] for p in rows["\ufffd"]["problems"]] == ["missing"],
          f"cut UTF-16 list: rc {rc}, {rows}; {err}")


def group_interrupt(args):
    windows = bool(args.emulator)
    work = args.work
    fresh(os.path.join(work, "fleet"))
    fresh(os.path.join(work, "out"))
    write(os.path.join(work, "fleet", "h1", "kolvane1.ini"), named_status("h1"))
    old = b"last week's rows\r\n"
    write(os.path.join(work, "out", "rows.csv"), old)
    # Windows has no SIGTERM or SIGHUP; Wine ends the program on them
    # without a console event, so there the unfinished files stay. On
    # Windows itself the console closed, logoff and shutdown come to the
    # same handler as Ctrl-C.
    cases = [(signal.SIGINT, True), (signal.SIGTERM, not windows), (signal.SIGHUP, not windows)]
    for sig, removed in cases:
        outputs = ["out/rows.csv", "out/rows.jsonl", "out/page.html"]
        command = args.emulator + [args.report, "--csv", outputs[0], "--jsonl", outputs[1],
                                   "--html", outputs[2], "--from", "-"]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            child = subprocess.Popen(command, cwd=work, stdin=subprocess.PIPE, stdout=out, stderr=err)
            # A list that never ends holds the run in the middle of its work.
            child.stdin.write(b"fleet/h1/kolvane1.ini\n")
            child.stdin.flush()
            deadline = time.monotonic() + 60
            while len(partials(os.path.join(work, "out"))) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            check(len(partials(os.path.join(work, "out"))) == 3, f"{sig.name}: the run never began")
            time.sleep(0.3)
            child.send_signal(sig)
            try:
                rc = child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                rc = child.wait()
                check(False, f"{sig.name}: the run went on")
            child.stdin.close()
            # What the run said, a sanitizer's report among it, for a failure below.
            err.seek(0)
            said = err.read().decode("utf-8", "replace")
        left = partials(os.path.join(work, "out"))
        # The outputs' locks go with the run, however it ends: removed by
        # its clean-up, or (Windows) with the handle the system closes. Wine's
        # server closes a dead program's handles, and so deletes its
        # delete-on-close locks, a moment after the program has ended: give
        # it a few seconds there before calling a lock left behind.
        def held_locks():
            return sorted(n for n in os.listdir(os.path.join(work, "out")) if n.endswith(".lock"))
        locks = held_locks()
        deadline = time.monotonic() + 10
        while windows and locks and time.monotonic() < deadline:
            time.sleep(0.05)
            locks = held_locks()
        check(locks == [], f"{sig.name}: left the locks {locks}")
        if removed:
            check(left == [], f"{sig.name}: left {left}")
        else:
            check(len(left) == 3, f"{sig.name} under Wine: expected the unfinished files, got {left}")
            for name in left:
                os.remove(os.path.join(work, "out", name))
        # Ended by the signal natively; under Wine by the exit status of an
        # interrupted console program, 0xC000013A, of which POSIX keeps the
        # low byte.
        want = (0xC000013A & 0xFF) if windows and sig == signal.SIGINT else -sig
        check(rc == want, f"{sig.name}: exit status {rc}, expected {want}; it said:\n{said}")
        with open(os.path.join(work, "out", "rows.csv"), "rb") as f:
            check(f.read() == old, f"{sig.name}: the old output was replaced")
        check(not os.path.exists(os.path.join(work, "out", "rows.jsonl")),
              f"{sig.name}: an unfinished output was moved into place")


def group_nothing(args):
    work = args.work
    fresh(os.path.join(work, "empty"))
    fresh(os.path.join(work, "junk"))
    write(os.path.join(work, "junk", "h1", "kolvane1.log"), b"not a status file")
    fresh(os.path.join(work, "out"))
    old = b"last week's rows\r\n"
    write(os.path.join(work, "out", "rows.csv"), old)
    write(os.path.join(work, "out", "empty.txt"), b"\r\n\r\n")
    for label, command in [("an empty folder", ["empty"]), ("a folder of no status file", ["junk"]),
                           ("an empty list", ["--from", "out/empty.txt"]),
                           ("two such", ["empty", "junk"])]:
        rc, out, err = run(args, ["--csv", "out/rows.csv"] + command)
        check(rc == NOTHING_FOUND, f"{label}: exit status {rc}, expected {NOTHING_FOUND}")
        check("no status file found" in err and "no output was written" in err,
              f"{label}: message {err!r}")
        check("read              0" in out, f"{label}: summary {out!r}")
        with open(os.path.join(work, "out", "rows.csv"), "rb") as f:
            check(f.read() == old, f"{label}: the old output was replaced")
        check(partials(os.path.join(work, "out")) == [], f"{label}: unfinished outputs left")
    # A path that names nothing is a desktop with a problem: something was
    # asked for and is missing.
    rc, out, err = run(args, ["--csv", "out/rows.csv", "empty/h1/kolvane1.ini"])
    check(rc == 1, f"a missing file: exit status {rc}, expected 1: {err}")


def main():
    args = group_arguments(["links", "special", "clash", "lists", "interrupt", "nothing"])
    fresh(args.work)
    return run_group(args, globals())


if __name__ == "__main__":
    sys.exit(main())
