#!/usr/bin/env python3
"""What kolvane1-report's outputs may name, and runs that write the same
outputs at once, run the same on the native program and on the Windows
program under Wine.

Usage: outputs_test.py GROUP --report PROGRAM --work DIR [--emulator wine]

GROUP is one of:
  kinds     an output that is a device, a FIFO, a socket, a link, "-", a
            folder or a block device: written to, written through or
            refused, and never replaced by a plain file
  together  two and eight runs on the same outputs: every output published
            is one run's whole output; a run that cannot get an output in
            time says so with its own status
  names     names with bytes that are no UTF-8: every output (CSV, the
            spreadsheet's CSV, JSON lines, page, summary, metrics) is strict
            UTF-8 and shows each such name in the one escaped form
  small     --list keeps whole names; which files are read as desktops; the
            change table adds up with names given twice; system errors in
            words; a value longer than a spreadsheet's cell is marked
  full      a disk that fills up under an output: the run says so, and
            publishes none of its outputs
  memory    a run that cannot get memory (natively, through --no-memory, a
            library that refuses large requests): its own status and
            message, no unfinished file or lock left, last run's outputs kept

Where the Windows program under Wine and the native one differ by the
system's own doing, the test says so and expects each its own answer.
"""
import csv
import io
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_test import (FULL, check, execute, fresh, group_arguments, lines,  # noqa: E402
                         named_status, run_group, write)

BUSY = 4
OUT_OF_MEMORY = 5


def run(args, command, stdin=None):
    return execute(args.emulator + [args.report, "--no-progress"] + command, args.work, stdin)


def fleet(args, count):
    root = os.path.join(args.work, "fleet")
    fresh(root)
    for n in range(count):
        write(os.path.join(root, f"site{n % 3}", f"h{n:04}", "kolvane1.ini"), named_status(f"h{n:04}"))
    return "fleet"


def csv_rows(data):
    """The rows of a whole CSV output, or None where it is not one."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if not text.endswith("\r\n"):
        return None
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or any(len(r) != len(rows[0]) for r in rows):
        return None
    return rows[1:]


def jsonl_rows(data):
    """The desktops' lines of a whole JSON lines output (its run record
    left out), or None where it is not one."""
    try:
        lines = [json.loads(line) for line in data.decode("utf-8").splitlines()]
    except ValueError:
        return None
    if not lines or lines[0].get("record") != "run":
        return None
    return lines[1:]


def leftovers(*folders):
    return sorted(n for f in folders for n in os.listdir(f)
                  if n.endswith((".partial", ".lock")))


def reading(path, into):
    """Reads a FIFO to its end on a thread of its own."""
    def read():
        with open(path, "rb") as f:
            into.append(f.read())
    t = threading.Thread(target=read, daemon=True)
    t.start()
    return t


def group_kinds(args):
    windows = bool(args.emulator)
    work = args.work
    source = fleet(args, 3)
    out = os.path.join(work, "out")
    fresh(out)
    root = os.geteuid() == 0

    # A device node of the test's own, standing for /dev/null: still the
    # same device afterwards, not a plain file.
    if root:
        node = os.path.join(out, "null")
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        rc, _, err = run(args, ["--csv", "out/null", source])
        st = os.lstat(node)
        check(rc == 0, f"a device: exit status {rc}: {err}")
        check(stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3),
              "a device: the node is no longer the device")
    else:
        print("NOTE: not root; no device node is made")
    system_null = "NUL" if windows else "/dev/null"
    rc, _, err = run(args, ["--csv", system_null, source])
    check(rc == 0, f"{system_null}: exit status {rc}: {err}")
    check(stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is no longer a device")

    # A FIFO with a reader gets the whole output, and stays a FIFO.
    fifo = os.path.join(out, "rows.fifo")
    os.mkfifo(fifo)
    got = []
    reader = reading(fifo, got)
    rc, _, err = run(args, ["--csv", "out/rows.fifo", source])
    reader.join(30)
    check(rc == 0, f"a FIFO: exit status {rc}: {err}")
    rows = csv_rows(got[0]) if got else None
    check(rows is not None and len(rows) == 3, f"a FIFO: its reader got {got!r}")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "a FIFO: replaced")
    # A FIFO that no program reads holds the run no longer than --wait and
    # is refused before anything is read. Wine's writer opens it without a
    # reader and loses what it writes: the run says it wrote it.
    started = time.monotonic()
    rc, _, err = run(args, ["--wait", "1", "--csv", "out/rows.fifo", source])
    if windows:
        check(rc == 0, f"a FIFO without a reader under Wine: exit status {rc}: {err}")
    else:
        check(rc == 2 and "no program reads the FIFO" in err,
              f"a FIFO without a reader: exit status {rc}: {err}")
        check(time.monotonic() - started < 30, "a FIFO without a reader: the run waited on")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "a FIFO without a reader: replaced")

    # A socket, natively: connected to and written.
    if not windows:
        path = os.path.join(out, "rows.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        got = []

        def serve():
            conn, _ = server.accept()
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
            got.append(data)
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        rc, _, err = run(args, ["--csv", "out/rows.sock", source])
        t.join(30)
        server.close()
        check(rc == 0, f"a socket: exit status {rc}: {err}")
        rows = csv_rows(got[0]) if got else None
        check(rows is not None and len(rows) == 3, f"a socket: it got {got!r}")
        check(stat.S_ISSOCK(os.lstat(path).st_mode), "a socket: replaced")

    # A link into another folder: the file it names is replaced there, the
    # link stays, and neither folder keeps a temporary or a lock. Then a
    # link to a link, and a link to nothing yet.
    elsewhere = os.path.join(work, "elsewhere")
    fresh(elsewhere)
    write(os.path.join(elsewhere, "target.csv"), b"last week\r\n")
    os.symlink(os.path.join("..", "elsewhere", "target.csv"), os.path.join(out, "link.csv"))
    os.symlink("link.csv", os.path.join(out, "link2.csv"))
    os.symlink(os.path.join("..", "elsewhere", "new.csv"), os.path.join(out, "dangling.csv"))
    for name, target in [("link.csv", "target.csv"), ("link2.csv", "target.csv"),
                         ("dangling.csv", "new.csv")]:
        rc, _, err = run(args, ["--csv", "out/" + name, source])
        # The Windows program refuses a link to nothing, whose file it
        # cannot tell, rather than replace the link; but Wine shows a host's
        # link to nothing as nothing at all, so there it is replaced.
        if windows and name == "dangling.csv":
            check(rc == 0 and not os.path.islink(os.path.join(out, name)),
                  f"a link to nothing under Wine: {rc}: {err}")
            continue
        check(rc == 0, f"a link ({name}): exit status {rc}: {err}")
        check(os.path.islink(os.path.join(out, name)), f"a link ({name}): replaced by a file")
        with open(os.path.join(elsewhere, target), "rb") as f:
            rows = csv_rows(f.read())
        check(rows is not None and len(rows) == 3, f"a link ({name}): {target} holds {rows}")
        check(leftovers(out, elsewhere) == [], f"a link ({name}): left {leftovers(out, elsewhere)}")

    # "-": standard output holds the output alone, no summary beside it;
    # only one output may go there.
    rc, text, err = run(args, ["--jsonl", "-", source])
    rows = jsonl_rows(text.encode())
    check(rc == 0 and rows is not None and len(rows) == 3, f"-: exit status {rc}, {text!r}: {err}")
    check(not os.path.exists(os.path.join(work, "-")), "-: wrote a file named -")
    rc, text, err = run(args, ["--csv", "-", source])
    check(rc == 0 and csv_rows(text.replace("\n", "\r\n").encode()) is not None
          and "States:" not in text, f"--csv -: {rc}, {text!r}")
    rc, text, err = run(args, ["--csv", "-", "--jsonl", "-", source])
    check(rc == 2 and "standard output can take only one output" in err, f"two -: {rc}: {err}")
    if not windows:
        rc, text, err = run(args, ["--csv", "/dev/stdout", source])
        check(rc == 0 and text.startswith("desktop,path,"), f"/dev/stdout: {rc}, {text[:80]!r}")
    # CON is the console; Wine has one only on a terminal.
    if windows and shutil.which("script"):
        command = " ".join(f"'{a}'" for a in args.emulator + [args.report, "--no-progress", "--csv",
                                                              "CON", source])
        rc, text, err = execute(["script", "-qec", command, "/dev/null"], work)
        check(rc == 0 and "desktop,path," in text, f"CON: {rc}, {text[:200]!r}")

    # What no output may replace, refused before anything is read: the
    # earlier run named is no JSON lines, and is never looked at.
    write(os.path.join(out, "junk.jsonl"), b"not json\n")
    os.makedirs(os.path.join(out, "folder"))
    refused = [("out/folder", "it is a folder")]
    if not windows:
        os.symlink("folder", os.path.join(out, "folder-link"))
        refused.append(("out/folder-link", "it is a link to a folder"))
    if root and not windows:
        block = os.path.join(out, "block")
        os.mknod(block, 0o600 | stat.S_IFBLK, os.makedev(7, 250))
        refused.append(("out/block", "it is a block device"))
    # A path through a file, and (natively) a loop of links: the system's
    # reason, before anything is read.
    refused.append(("out/junk.jsonl/rows.csv", "cannot write out/junk.jsonl/rows.csv: "))
    if not windows:
        os.symlink("loop-b", os.path.join(out, "loop-a"))
        os.symlink("loop-a", os.path.join(out, "loop-b"))
        refused.append(("out/loop-a", "Too many levels of symbolic links"))
    for name, message in refused:
        rc, text, err = run(args, ["--csv", name, "--since", "out/junk.jsonl", source])
        check(rc == 2 and message in err and "nothing was read or written" in err,
              f"{name}: exit status {rc}: {err}")
        check(text == "", f"{name}: a summary was written")
    # A socket no program listens on any more: refused once the earlier
    # checks are done, before any status file is read.
    if not windows:
        path = os.path.join(out, "dead.sock")
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(path)
        dead.close()
        rc, text, err = run(args, ["--csv", "out/dead.sock", source])
        check(rc == 2 and "cannot write out/dead.sock: Connection refused" in err,
              f"a socket no one listens on: {rc}: {err}")
        os.remove(path)
    if root and not windows:
        check(stat.S_ISBLK(os.lstat(block).st_mode), "a block device: replaced")
    check(os.path.isdir(os.path.join(out, "folder")), "a folder: replaced")
    check(leftovers(out) == [], f"left {leftovers(out)}")


def start(args, command):
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    child = subprocess.Popen(args.emulator + [args.report, "--no-progress"] + command,
                             cwd=args.work, stdin=subprocess.PIPE, stdout=out, stderr=err)
    return child, out, err


def said(err):
    err.seek(0)
    return err.read().decode("utf-8", "replace")


def group_together(args):
    work = args.work
    source = fleet(args, 300)
    out = os.path.join(work, "out")
    fresh(out)
    outputs = ["--csv", "out/rows.csv", "--jsonl", "out/rows.jsonl", "--html", "out/page.html",
               "--csv-excel", "out/sheet.csv"]
    for runs in [2, 8]:
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
        started = [start(args, ["--wait", "120"] + outputs + [source]) for _ in range(runs)]
        for child, _, _ in started:
            child.stdin.close()
        codes = []
        for child, o, e in started:
            codes.append(child.wait(timeout=600))
            check(codes[-1] in (0, BUSY), f"{runs} runs: exit status {codes[-1]}: {said(e)}")
        check(0 in codes, f"{runs} runs: no run published its outputs: {codes}")
        with open(os.path.join(out, "rows.csv"), "rb") as f:
            rows = csv_rows(f.read())
        check(rows is not None and len(rows) == 300 and len({r[0] for r in rows}) == 300,
              f"{runs} runs: rows.csv is no whole output")
        with open(os.path.join(out, "sheet.csv"), "rb") as f:
            data = f.read()
        rows = csv_rows(data[3:]) if data.startswith(b"\xef\xbb\xbf") else None
        check(rows is not None and len(rows) == 300, f"{runs} runs: sheet.csv is no whole output")
        with open(os.path.join(out, "rows.jsonl"), "rb") as f:
            rows = jsonl_rows(f.read())
        check(rows is not None and len({r["desktop"] for r in rows}) == 300,
              f"{runs} runs: rows.jsonl is no whole output")
        with open(os.path.join(out, "page.html"), "rb") as f:
            page = f.read().decode("utf-8")
        check(page.count("<html") == 1 and page.rstrip().endswith("</html>"),
              f"{runs} runs: page.html is no whole page")
        check(leftovers(out) == [], f"{runs} runs: left {leftovers(out)}")

    # Runs writing one FIFO: its reader gets one whole output after the
    # other, never their bytes mixed. Natively only: Windows has no FIFO,
    # and the Windows program locks none.
    if not args.emulator:
        fifo = os.path.join(out, "rows.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        data = b""
        started = [start(args, ["--wait", "120", "--csv", "out/rows.fifo", source])
                   for _ in range(4)]
        for child, _, _ in started:
            child.stdin.close()
        while True:
            ended = all(child.poll() is not None for child, _, _ in started)
            try:
                chunk = os.read(reader, 1 << 16)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
            elif ended:
                break
            else:
                time.sleep(0.01)
        os.close(reader)
        codes = [child.wait() for child, _, _ in started]
        header = data.split(b"\r\n", 1)[0] + b"\r\n"
        parts = [header + p for p in data.split(header)[1:]]
        whole = [csv_rows(p) for p in parts]
        check(codes == [0] * 4 and len(parts) == 4
              and all(r is not None and len(r) == 300 for r in whole),
              f"runs on one FIFO: {codes}, {len(parts)} outputs of "
              f"{[len(r) if r else r for r in whole]} rows")

    # A run holding the outputs (its list of paths not ended yet) makes
    # another wait no longer than --wait and leave with its own status,
    # having written nothing; the first then publishes its own.
    with open(os.path.join(out, "rows.csv"), "rb") as f:
        before = f.read()
    holder, o, e = start(args, outputs + ["--from", "-"])
    deadline = time.monotonic() + 60
    while not any(n.endswith(".partial") for n in os.listdir(out)) and time.monotonic() < deadline:
        time.sleep(0.05)
    rc, text, err = run(args, ["--wait", "1"] + outputs + [source])
    check(rc == BUSY and "another run is writing it" in err and "nothing was written" in err,
          f"a held output: exit status {rc}: {err}")
    with open(os.path.join(out, "rows.csv"), "rb") as f:
        check(f.read() == before, "a held output: replaced by the run that waited")
    holder.stdin.write(b"fleet/site0/h0000/kolvane1.ini\n")
    holder.stdin.close()
    rc = holder.wait(timeout=120)
    check(rc == 0, f"the holding run: exit status {rc}: {said(e)}")
    with open(os.path.join(out, "rows.csv"), "rb") as f:
        rows = csv_rows(f.read())
    check(rows is not None and len(rows) == 1, "the holding run: its rows.csv is not its own")
    check(leftovers(out) == [], f"a held output: left {leftovers(out)}")


def group_full(args):
    windows = bool(args.emulator)
    work = args.work
    source = fleet(args, 300)
    out = os.path.join(work, "out")
    fresh(out)
    fresh(os.path.join(work, "full"))
    write(os.path.join(out, "rows.csv"), b"last week\r\n")
    if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("NOTE: no mount namespace here; a full disk is not tried")
        return
    # A file system of 64 KiB, in a mount namespace of the run's own; under
    # Wine the prefix's server must start inside it too, to see the mount.
    quoted = " ".join("'" + a + "'" for a in args.emulator + [args.report])
    server = ("".join("'" + a + "' " for a in args.emulator) + "wineserver -k; ") if windows else ""
    script = (f"{server}mount -t tmpfs -o size=64k tmpfs full && printf 'last week\\n' >full/rows.jsonl"
              f" && {quoted} --no-progress --csv out/rows.csv --jsonl full/rows.jsonl {source}"
              f" >/dev/null; rc=$?; {server}ls -a full; cat full/rows.jsonl; exit $rc")
    rc, text, err = execute(["unshare", "-rm", "sh", "-c", script], work)
    check(rc == 2 and "cannot write full/rows.jsonl: " in err and "nothing was written" in err,
          f"a full disk: exit status {rc}: {err}")
    check(text.split() == [".", "..", "rows.jsonl", "last", "week"],
          f"a full disk: left on it {text!r}")
    with open(os.path.join(out, "rows.csv"), "rb") as f:
        check(f.read() == b"last week\r\n", "a full disk: the CSV beside it was published")
    check(leftovers(out) == [], f"a full disk: left {leftovers(out)}")


def group_memory(args):
    work = args.work
    source = fleet(args, 200)
    # A status file over the size limit is read up to one byte past it, in a
    # buffer of that size: the request that the library refuses.
    write(os.path.join(work, source, "big", "kolvane1.ini"), b"[MailReplication]\n" + b"x" * (2 << 20))
    out = os.path.join(work, "out")
    fresh(out)
    old = b"last week\r\n"
    outputs = ["--csv", "out/rows.csv", "--jsonl", "out/rows.jsonl", "--html", "out/page.html",
               "--csv-excel", "out/sheet.csv"]
    for name in ["rows.csv", "rows.jsonl", "page.html", "sheet.csv"]:
        write(os.path.join(out, name), old)
    env = dict(os.environ, LD_PRELOAD=args.no_memory, KOLVANE1_TEST_NO_MEMORY_ABOVE=str(600000))
    for threads in ["1", "8"]:
        rc, text, err = execute([args.report, "--no-progress", "--threads", threads] + outputs
                                + [source], work, env=env)
        check(rc == OUT_OF_MEMORY and "out of memory; nothing was written" in err,
              f"out of memory ({threads} threads): exit status {rc}: {err}")
        check(text == "", f"out of memory ({threads} threads): a summary was written")
        check(leftovers(out) == [], f"out of memory ({threads} threads): left {leftovers(out)}")
        for name in ["rows.csv", "rows.jsonl", "page.html", "sheet.csv"]:
            with open(os.path.join(out, name), "rb") as f:
                check(f.read() == old, f"out of memory ({threads} threads): {name} replaced")
    # The same run with the memory it needs: the file is huge, not fatal.
    rc, text, err = execute([args.report, "--no-progress"] + outputs + [source], work)
    check(rc == 1, f"with memory: exit status {rc}: {err}")


def strict_utf8(label, data):
    try:
        return data.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        check(False, f"{label} is not UTF-8: {e}")
        return None


def strict_json(line):
    """A JSON object by a parser that takes nothing but JSON: no NaN, no
    lone surrogate escapes."""
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    value = json.loads(line, parse_constant=refuse)
    json.dumps(value, ensure_ascii=False).encode("utf-8", errors="strict")
    return value


def group_names(args):
    windows = bool(args.emulator)
    work = args.work
    root = os.path.join(args.work, "fleet").encode()
    shutil.rmtree(root, ignore_errors=True)
    # (folder's bytes, the desktop as every output shows it)
    names = [(b"host\xff", "host\\xFF"), (b"caf\xc3\xa9", "caf\u00e9"), (b"cut\xc3", "cut\\xC3"),
             (b"x\xed\xa0\x80y", "x\\xED\\xA0\\x80y"), (b"ok", "ok")]
    want, paths = set(), {}
    for site, site_shown in [(b"s\xfe", "s\\xFE"), (b"plain", "plain")]:
        for folder, shown in names:
            write(os.path.join(root, site, folder, b"kolvane1.ini"), named_status("x"))
            want.add(site_shown + "/" + shown)
            paths[site_shown + "/" + shown] = os.path.join(b"fleet", site, folder, b"kolvane1.ini")
    out = os.path.join(work, "out")
    fresh(out)
    rc, text, err = execute(args.emulator + [args.report, "--no-progress", "--list", "all",
                            "--csv", "out/rows.csv", "--csv-excel", "out/sheet.csv",
                            "--jsonl", "out/rows.jsonl", "--html", "out/page.html",
                            "--metrics", "out/fleet.prom", "fleet"], work)
    check(rc == 0, f"names: exit status {rc}: {err}")
    with tempfile.TemporaryFile() as raw:
        # The summary again, as bytes: the harness's text is decoded leniently.
        subprocess.run(args.emulator + [args.report, "--no-progress", "--list", "all", "fleet"],
                       cwd=work, stdout=raw, stderr=subprocess.DEVNULL, timeout=600)
        raw.seek(0)
        summary = strict_utf8("the summary", raw.read())
    outputs = {}
    for name in ["rows.csv", "sheet.csv", "rows.jsonl", "page.html", "fleet.prom"]:
        with open(os.path.join(out, name), "rb") as f:
            outputs[name] = strict_utf8(name, f.read())
    if None in outputs.values() or summary is None:
        return
    lines = [strict_json(line) for line in outputs["rows.jsonl"].splitlines()][1:]
    got = {row["desktop"] for row in lines}
    if windows:
        # Wine hands the Windows program each byte that is no UTF-8 as
        # U+FFFD (one for the three bytes of a surrogate's form, by its own
        # rule): the program sees names that are text already, and its
        # outputs show them as they are, with no escape.
        check(len(got) == len(want) and {"plain/ok", "plain/caf\u00e9", "s\ufffd/ok"} <= got
              and all("\\x" not in d for d in got)
              and sum("\ufffd" in d for d in got) == 8, f"names under Wine: {sorted(got)}")
        return
    check(got == want, f"names: desktops {sorted(got)}, expected {sorted(want)}")
    for row in lines:
        raw_path = paths.get(row["desktop"])
        # The bytes beside the path on every line with an escape in it.
        needed = any(b >= 0x80 for b in raw_path) and row["desktop"] != "plain/caf\u00e9"
        check(row.get("path_bytes") == (raw_path.hex() if needed else None),
              f"{row['desktop']}: path_bytes {row.get('path_bytes')}, expected {raw_path.hex()}")
        check(row["path"] == "fleet/" + row["desktop"] + "/kolvane1.ini",
              f"{row['desktop']}: path {row['path']}")
        check(row["site"] == row["desktop"].split("/")[0], f"{row['desktop']}: site {row['site']}")
    rows = list(csv.DictReader(io.StringIO(outputs["rows.csv"], newline="")))
    check({r["desktop"] for r in rows} == want, f"names: the CSV's desktops {[r['desktop'] for r in rows]}")
    for shown in want:
        for label, body in [("the spreadsheet's CSV", outputs["sheet.csv"]),
                            ("the page", outputs["page.html"]), ("the summary", summary)]:
            check(shown in body, f"names: {label} lacks {shown}")
    check('site="s\\\\xFE"' in outputs["fleet.prom"], "names: the metrics lack the escaped site")


def change_table(summary):
    """The change table of the summary: {state: (earlier, now, entered, left)},
    "all desktops" with its new and gone."""
    table, inside = {}, False
    for line in summary.splitlines():
        if line.startswith("Changes since"):
            inside = True
            continue
        if inside and not line.startswith("  "):
            break
        words = line.split()
        if inside and words and words[0] != "state":
            name = " ".join(words[:2]) if words[0] == "all" else words[0]
            numbers = [w for w in words[len(name.split()):] if w not in ("new", "gone")]
            table[name] = tuple(int(n) for n in numbers)
    return table


def group_small(args):
    work = args.work
    out = os.path.join(work, "out")
    fresh(out)
    root = os.path.join(work, "fleet")
    fresh(root)
    # Which files are read: a desktop's kolvane1.ini and a host's NAME.ini,
    # not Windows' desktop.ini, copies of the status file, nor the client's
    # own settings in the program folder of a client's folder.
    long_name = "h" + "-very-long-desktop-name" * 3
    write(os.path.join(root, long_name, "kolvane1.ini"), named_status("x"))
    for name in ["desktop.ini", "kolvane1 - Copy.ini", "kolvane1 (2).ini", "Kolvane1.old.ini"]:
        write(os.path.join(root, long_name, name), named_status("copy"))
    write(os.path.join(root, "site", "pc05.ini"), named_status("x"))
    write(os.path.join(root, "site", "desktop.ini"), b"[.ShellClassInfo]\nIconResource=x\n")
    write(os.path.join(root, "run", "program", "ostra.ini"), b"[Ostra]\nMailServer=Mail01/Acme\n")
    write(os.path.join(root, "run", "data", "kolvane1.ini"), named_status("x"))
    rc, text, err = run(args, ["--jsonl", "out/rows.jsonl", "--list", "all", "fleet"])
    with open(os.path.join(out, "rows.jsonl"), "rb") as f:
        got = sorted(r["desktop"] for r in jsonl_rows(f.read()))
    check(got == sorted([long_name, "site/pc05", "run/data"]), f"desktops read: {got}")
    # The list shows the whole name, 70 characters, where other cells stop at 40.
    listed = [line for line in text.splitlines() if line.startswith("  " + long_name)]
    check(len(listed) == 1 and (long_name + " ") in listed[0], f"--list: {listed}: {text}")

    # A desktop named twice (two files given by themselves), against an
    # earlier run that had it once, and then twice with one file read
    # twice: every state's line and the line of all desktops add up.
    write(os.path.join(work, "one", "h1", "kolvane1.ini"), named_status("x"))
    write(os.path.join(work, "two", "h1", "kolvane1.ini"), lines("[MailReplication]", "MailServer=M"))
    one, two = "one/h1/kolvane1.ini", "two/h1/kolvane1.ini"
    for earlier, now in [([one], [one, two]), ([one, one, two], [one, one, two]),
                         ([one, two], [two, two, one, one])]:
        rc, _, err = run(args, ["--jsonl", "out/earlier.jsonl"] + earlier)
        rc, text, err = run(args, ["--since", "out/earlier.jsonl"] + now)
        table = change_table(text)
        label = f"changes of {earlier} to {now}"
        check(len(table) == 9, f"{label}: the table {table}: {text}")
        for state, (before, after, *moves) in table.items():
            if state == "all desktops":
                new, gone = moves[1:]
                check(before + new - gone == after, f"{label}: {state} {before} {after} {moves}")
            else:
                entered, left, = moves[1:]
                check(before + entered - left == after, f"{label}: {state} {before} {after} {moves}")

    # One file by two names: refused at once, not left to wait for the
    # run's own lock.
    write(os.path.join(out, "same.csv"), b"last week\r\n")
    os.symlink("same.csv", os.path.join(out, "same-link.csv"))
    for second in ["out/./same.csv", "out/same-link.csv"]:
        started = time.monotonic()
        rc, _, err = run(args, ["--csv", "out/same.csv", "--jsonl", second, "fleet"])
        check(rc == 2 and f"two outputs go to the same file: out/same.csv and {second}" in err,
              f"one file by two names ({second}): {rc}: {err}")
        check(time.monotonic() - started < 30, f"one file by two names ({second}): it waited")
    # The usage: one option a line.
    rc, text, err = run(args, ["--help"])
    crowded = [line for line in text.splitlines() if line.count("  --") > 1]
    check(rc == 0 and crowded == [], f"--help: lines with two options: {crowded}")

    # A system's error in its words, not a bare number.
    rc, _, err = run(args, ["--csv", "out/no-such-folder/rows.csv", "fleet"])
    check(rc == 2 and "cannot write out/no-such-folder/rows.csv: " in err, f"no folder: {rc}: {err}")
    words = err.split("rows.csv: ", 1)[-1]
    check(len([w for w in words.split() if w.isalpha()]) >= 3, f"no folder: not in words: {err}")

    # A value longer than a spreadsheet's cell holds (32,767 characters) is
    # cut in the spreadsheet's CSV with a mark that says so; --csv keeps it.
    servers = ";".join(f"Mail{n:05}/Acme" for n in range(3000))
    def with_servers(value):
        return lines(*[("ClusterServers=" + value).encode() if e.startswith("ClusterServers=")
                       else e for e in FULL])
    write(os.path.join(work, "wide", "h1", "kolvane1.ini"), with_servers(servers))
    write(os.path.join(work, "wide", "h2", "kolvane1.ini"),
          with_servers("\U0001f600" + servers[:32765]))
    rc, _, err = run(args, ["--codepage", "65001", "--csv", "out/rows.csv", "--csv-excel",
                            "out/sheet.csv", "wide"])
    with open(os.path.join(out, "sheet.csv"), "rb") as f:
        sheet = list(csv.DictReader(io.StringIO(f.read().decode("utf-8")[1:], newline="")))
    with open(os.path.join(out, "rows.csv"), "rb") as f:
        plain = {r["desktop"]: r for r in csv.DictReader(io.StringIO(f.read().decode("utf-8"),
                                                                     newline=""))}
    cells = {r["desktop"].lstrip("\u2060"): r["ClusterServers"] for r in sheet}
    check(plain["h1"]["ClusterServers"] == servers, "--csv: the long value was cut")
    units = lambda t: len(t.encode("utf-16-le")) // 2
    check(units(cells["h1"]) <= 32767 and cells["h1"].endswith(
        f"[cut: {len(servers)} characters in all; the whole value is in --csv and --jsonl]")
        and cells["h1"].lstrip("\u2060").startswith(servers[:30000]), f"the spreadsheet's cell: {cells['h1'][-120:]}")
    # 32,766 characters, one of them two UTF-16 units, and the word joiner
    # before them: over the limit by the units a spreadsheet counts.
    check(units(cells["h2"]) <= 32767 and "[cut: 32767 characters" in cells["h2"],
          f"the spreadsheet's cell of a character outside the BMP: {cells['h2'][-120:]}")


def main():
    args = group_arguments(
        ["kinds", "together", "names", "small", "full", "memory"],
        lambda parser: parser.add_argument("--no-memory",
                                           help="the library that refuses large requests"))
    fresh(args.work)
    return run_group(args, globals())


if __name__ == "__main__":
    sys.exit(main())
