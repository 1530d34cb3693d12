#!/usr/bin/env python3
"""Tests of what kolvane1-report says about its runs, run the same on the
native program and on the Windows program under Wine.

Usage: facts_test.py GROUP --report PROGRAM --work DIR [--emulator wine]

GROUP is one of:
  record   --version, and the run record that begins the JSON lines
  since    --since an earlier run written by this version, by 1.1.0 (no
           record) and by 1.0.0 (no record, no states), by other thresholds,
           and files that are no run's JSON lines, all within bounded memory
"""
import argparse
import datetime
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from report_test import (CODE0, FULL, STATES, check, execute, finish, fresh, lines,  # noqa: E402
                         read_jsonl, read_run_record, replaced, text_tables, write)

NOW = "202503150900"
# What 1.1.0 and 1.0.0 wrote to each desktop's line, in their order; each
# release only added keys at the end.
KEYS_1_0_0 = ["desktop", "path", "MailServer", "LastReplication", "LocalMailFile",
              "UsingLocalReplica", "LastReplicationCheck", "ClusterServers", "TemplateName",
              "TemplateVersion", "TemplateBuildDate", "problems"]
KEYS_1_1_0 = KEYS_1_0_0 + ["state", "age_days", "site", "previous_state"]


def run(args, command, stdin=None):
    return execute(args.emulator + [args.report] + command, args.work, stdin)


def day(d, now=NOW):
    return (datetime.datetime.strptime(now, "%Y%m%d%H%M")
            - datetime.timedelta(days=d)).strftime("%Y%m%d%H%M")


def iso(digits):
    return f"{digits[:4]}-{digits[4:6]}-{digits[6:8]}T{digits[8:10]}:{digits[10:]}"


def make_fleet(root, now=NOW):
    """Desktops of several states and survey ages; one surveyed at `now`
    itself, so that the newest survey is the run's time."""
    fresh(root)
    files = {
        "north/h1": lines(*replaced(FULL, LastReplicationCheck=now), end=b"\r\n"),
        "north/h2": lines(*replaced(FULL, LastReplicationCheck=day(20, now)), end=b"\r\n"),
        "north/h3": lines(*replaced(CODE0, LastReplicationCheck=day(3, now)), end=b"\r\n"),
        "south/h4": lines(*replaced(FULL, UsingLocalReplica="2", LastReplicationCheck=day(1, now)),
                          end=b"\r\n"),
        "south/h5": lines(*replaced(FULL, UsingLocalReplica=None, LastReplicationCheck=day(2, now)),
                          end=b"\r\n"),
        "south/h6": b"\0",
        "south/h7": lines(*replaced(FULL, LastReplicationCheck=day(40, now)), end=b"\r\n"),
    }
    for desktop, data in files.items():
        write(os.path.join(root, desktop, "kolvane1.ini"), data)
    return files


def older_form(path, keys, out):
    """The JSON lines of `path` as an older release wrote them: no record,
    and only that release's keys, in its order."""
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        for r in rows:
            if "record" not in r:
                f.write(json.dumps({k: r[k] for k in keys}, ensure_ascii=False) + "\n")


def group_record(args):
    rc, out, err = run(args, ["--version"])
    version = re.fullmatch(r"kolvane1-report (\d+\.\d+\.\d+)\n", out)
    check(rc == 0 and version, f"--version: {rc} {out!r} {err!r}")
    # Whatever else the command line holds.
    rc, out2, err = run(args, ["--no-such-option", "--version"])
    check(rc == 2, f"--version after a fault is still a fault: {rc}")
    rc, out2, err = run(args, ["--csv", "out/x.csv", "--version"])
    check(rc == 0 and out2 == out and not os.path.exists(os.path.join(args.work, "out/x.csv")),
          f"--version reads and writes nothing: {rc} {out2!r}")

    make_fleet(os.path.join(args.work, "fleet"))
    rc, out, err = run(args, ["--now", NOW, "--stale-days", "19", "--site-depth", "1",
                              "--jsonl", "out/r.jsonl", "fleet"])
    check(rc == 1, f"the fleet has problems: {rc} {err}")
    path = os.path.join(args.work, "out/r.jsonl")
    rows = read_jsonl(path)
    record = read_run_record(path)
    states = {s: sum(1 for r in rows.values() if r["state"] == s) for s in STATES}
    want = {"record": "run", "as_of": iso(NOW), "version": version and version.group(1),
            "stale_days": 19, "site_depth": 1, "codepage": 1252, "roots": ["fleet"],
            "counts": {"desktops": len(rows), "states": states}}
    check(record == want, f"the run record {record}, expected {want}")
    check(len(rows) == 7, f"7 desktops: {sorted(rows)}")
    with open(path, encoding="utf-8") as f:
        records = sum(1 for line in f if '"record"' in line)
    check(records == 1, f"one record: {records}")
    # Without --since every state begins now.
    since = {r["state_since"] for r in rows.values()}
    check(since == {iso(NOW)}, f"state_since without an earlier run: {since}")


def group_since(args):
    earlier_now = day(7)
    make_fleet(os.path.join(args.work, "fleet"), earlier_now)
    rc, out, err = run(args, ["--now", earlier_now, "--jsonl", "out/a.jsonl", "fleet"])
    check(rc == 1, f"earlier run: {rc} {err}")
    then = {d: r["state"] for d, r in read_jsonl(os.path.join(args.work, "out/a.jsonl")).items()}
    older_form(os.path.join(args.work, "out/a.jsonl"), KEYS_1_1_0,
               os.path.join(args.work, "out/a-1.1.0.jsonl"))
    older_form(os.path.join(args.work, "out/a.jsonl"), KEYS_1_0_0,
               os.path.join(args.work, "out/a-1.0.0.jsonl"))
    # A week later the same files: only ages have grown.
    shown = f"{earlier_now[:4]}-{earlier_now[4:6]}-{earlier_now[6:8]} {earlier_now[8:10]}:{earlier_now[10:]}"
    for name, title, note in [
            ("out/a.jsonl", f"Changes since {shown} (out/a.jsonl)", None),
            ("out/a-1.1.0.jsonl", f"Changes since about {shown} (out/a-1.1.0.jsonl)",
             "recorded neither its time nor its --stale-days"),
            ("out/a-1.0.0.jsonl", f"Changes since about {shown} (out/a-1.0.0.jsonl)",
             "wrote no states (1.0.0)")]:
        rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/b.jsonl", "--since", name, "fleet"])
        check(rc == 1, f"--since {name}: {rc} {err}")
        rows = read_jsonl(os.path.join(args.work, "out/b.jsonl"))
        got = {d: r["previous_state"] for d, r in rows.items()}
        check(got == then, f"--since {name}: previous_state {got}, expected {then}")
        tables = text_tables(out)
        check(title in tables, f"--since {name}: the title {title!r} in {list(tables)}")
        notes = [row for row in tables.get(title, []) if row and row[0].startswith("(")]
        check((note is None and not notes) or (note and notes and note in notes[0][0]),
              f"--since {name}: note {notes}, expected {note}")
        # A state that stays has lasted since the earlier run (which wrote
        # no start of its own), one that changed began now.
        for d, r in rows.items():
            stayed = r["state"] == then.get(d)
            check(r["state_since"] == iso(earlier_now if stayed else NOW),
                  f"--since {name}: {d} {r['state']} since {r['state_since']}")

    # Other thresholds: said plainly, in the summary and on the page.
    rc, out, err = run(args, ["--now", earlier_now, "--stale-days", "30", "--jsonl", "out/c.jsonl",
                              "fleet"])
    rc, out, err = run(args, ["--now", NOW, "--since", "out/c.jsonl", "--html", "out/c.html",
                              "fleet"])
    said = "The earlier run counted a survey as stale after 30 days, this run after 14"
    with open(os.path.join(args.work, "out/c.html"), encoding="utf-8") as f:
        page = f.read()
    check(rc == 1 and said in out and said in page, f"thresholds differ: {rc} {out}")

    # Files that are no run's JSON lines, refused by line (and column)
    # before anything is written, without reading them whole.
    write(os.path.join(args.work, "out/zeros.jsonl"), b"\0" * (9 << 20))
    write(os.path.join(args.work, "out/late-record.jsonl"),
          b'{"desktop":"a","state":"healthy"}\n{"record":"run"}\n')
    write(os.path.join(args.work, "out/ini.jsonl"), lines(*FULL))
    cases = [("out/zeros.jsonl", "out/zeros.jsonl line 1: longer than 8388608 bytes"),
             ("out/late-record.jsonl", "out/late-record.jsonl line 2 column 1: a run record after"),
             ("out/ini.jsonl", "out/ini.jsonl line 1 column 1: expected '{'")]
    if not args.emulator:
        # A device that never ends: refused at the limit, not grown into.
        cases.append(("/dev/zero", "/dev/zero line 1: longer than 8388608 bytes"))
    for name, message in cases:
        rc, out, err = run(args, ["--since", name, "--csv", "out/d.csv", "fleet"])
        check(rc == 2 and message in err and not os.path.exists(os.path.join(args.work, "out/d.csv")),
              f"--since {name}: {rc} {err!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=["record", "since"])
    parser.add_argument("--report", required=True)
    harness.add_common_options(parser, workdir="--work")
    args = parser.parse_args()
    args.emulator = harness.emulator_words(args.emulator)
    args.work = os.path.abspath(args.work)
    args.report = os.path.abspath(args.report)
    os.makedirs(args.work, exist_ok=True)
    fresh(os.path.join(args.work, "out"))
    globals()["group_" + args.group](args)
    return finish(args.group)


if __name__ == "__main__":
    sys.exit(main())
