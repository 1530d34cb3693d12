#!/usr/bin/env python3
"""Tests of what kolvane1-report says about its runs, run the same on the
native program and on the Windows program under Wine.

Usage: facts_test.py GROUP --report PROGRAM --work DIR [--emulator wine]

GROUP is one of:
  record   --version, and the run record that begins the JSON lines
  since    --since an earlier run written by this version, by 1.1.0 (no
           record) and by 1.0.0 (no record, no states), by other thresholds,
           and files that are no run's JSON lines, all within bounded memory
  history  a chain of three weekly runs: each desktop's days in its state,
           the lists in that order, and the trend from --history
  metrics  --metrics checked by promtool and read by a node exporter's
           textfile collector on loopback, whose /metrics then has the
           counts; --fail-on and its exit status
"""
import datetime
import html
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_test import (CODE0, FULL, STATES, check, fresh, group_arguments,  # noqa: E402
                         lines, read_jsonl, read_run_record, replaced, run, run_group,
                         text_tables, write)

NOW = "202503150900"
# What 1.1.0 and 1.0.0 wrote to each desktop's line, in their order; each
# release only added keys at the end.
KEYS_1_0_0 = ["desktop", "path", "MailServer", "LastReplication", "LocalMailFile",
              "UsingLocalReplica", "LastReplicationCheck", "ClusterServers", "TemplateName",
              "TemplateVersion", "TemplateBuildDate", "problems"]
KEYS_1_1_0 = KEYS_1_0_0 + ["state", "age_days", "site", "previous_state"]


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
    # Written as it goes (standard output): the room stays "null", the
    # desktops are all there.
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "-", "fleet"])
    streamed = [json.loads(line) for line in out.splitlines() if line.strip()]
    check(rc == 1 and streamed and streamed[0].get("record") == "run"
          and streamed[0].get("counts", 0) is None and len(streamed) == 8,
          f"--jsonl -: {rc} {streamed[:1]} {len(streamed)} {err}")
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
        rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/b.jsonl", "--html", "out/b.html",
                                  "--since", name, "fleet"])
        check(rc == 1, f"--since {name}: {rc} {err}")
        with open(os.path.join(args.work, "out/b.html"), encoding="utf-8") as f:
            page = html.unescape(f.read())
        check(title in page, f"--since {name}: the page names the earlier run {title!r}")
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
             # A folder opens as a file on some systems: its read fails.
             ("fleet", "cannot read the earlier run fleet"),
             ("out/late-record.jsonl", "out/late-record.jsonl line 2 column 1: a run record after"),
             ("out/ini.jsonl", "out/ini.jsonl line 1 column 1: expected '{'")]
    if not args.emulator:
        # A device that never ends: refused at the limit, not grown into.
        cases.append(("/dev/zero", "/dev/zero line 1: longer than 8388608 bytes"))
    for name, message in cases:
        rc, out, err = run(args, ["--since", name, "--csv", "out/d.csv", "fleet"])
        check(rc == 2 and message in err and not os.path.exists(os.path.join(args.work, "out/d.csv")),
              f"--since {name}: {rc} {err!r}")


def group_history(args):
    weeks = [day(14), day(7), NOW]
    root = os.path.join(args.work, "fleet")
    hist = os.path.join(args.work, "hist")
    fresh(hist)
    # Week 1 all healthy; in week 2 h2 stops surveying (stale from week 3
    # on), h3 breaks; in week 3 h3 mends, h4 is new.
    def files(week):
        now = weeks[week]
        out = {f"north/h{i}": lines(*replaced(FULL, LastReplicationCheck=day(1, now)), end=b"\r\n")
               for i in (1, 2, 3)}
        if week >= 1:
            out["north/h2"] = lines(*replaced(FULL, LastReplicationCheck=day(1, weeks[0])),
                                    end=b"\r\n")
        if week == 1:
            out["north/h3"] = b"\0"
        if week == 2:
            out["north/h4"] = out["north/h1"]
        return out
    runs = []
    for week, now in enumerate(weeks):
        fresh(root)
        for desktop, data in files(week).items():
            write(os.path.join(root, desktop, "kolvane1.ini"), data)
        out_name = f"hist/week{week + 1}.jsonl"
        command = ["--now", now, "--jsonl", out_name, "--list", "all"]
        if week:
            command += ["--since", runs[-1]]
        if week == 2:
            # Its own output's name in the folder too: an earlier file of
            # that name is replaced, not a run of the trend.
            shutil.copy(os.path.join(args.work, "hist/week1.jsonl"),
                        os.path.join(args.work, "hist/week3.jsonl"))
            write(os.path.join(args.work, "hist/notes.txt"), b"not a run")
            # Runs of 1.1.0 and 1.0.0 (week 1 as they wrote it) count too.
            for keys, name in [(KEYS_1_1_0, "old-1.1.0.jsonl"), (KEYS_1_0_0, "old-1.0.0.jsonl")]:
                older_form(os.path.join(args.work, "hist/week1.jsonl"), keys,
                           os.path.join(args.work, "hist", name))
            command += ["--history", "hist", "--html", "out/week3.html"]
        rc, out, err = run(args, command + ["fleet"])
        check(rc in (0, 1), f"week {week + 1}: {rc} {err}")
        runs.append(out_name)
    rows = read_jsonl(os.path.join(args.work, "hist/week3.jsonl"))
    want = {"north/h1": ("healthy", weeks[0]), "north/h2": ("survey-stale", NOW),
            "north/h3": ("healthy", NOW), "north/h4": ("healthy", NOW)}
    got = {d: (r["state"], r["state_since"]) for d, r in rows.items()}
    check(got == {d: (s, iso(w)) for d, (s, w) in want.items()}, f"states and their starts {got}")
    # Days in the state, in the list, longest first.
    tables = text_tables(out)
    listed = tables.get("Desktops in state healthy", [])
    check(listed and listed[0][:1] == ["desktop"] and "in state (days)" in listed[0],
          f"the list's header {listed[:1]}")
    if listed:
        column = listed[0].index("in state (days)")
        got = [(r[0], r[column]) for r in listed[1:]]
        check(got == [("north/h1", "14"), ("north/h3", "0"), ("north/h4", "0")],
              f"healthy, longest in the state first: {got}")
    # The trend: the two earlier runs of the folder, then this one.
    trend = tables.get("Trend", [])
    header = trend[0] if trend else []
    got = [(r[0], r[1], r[2], r[header.index("healthy")], r[header.index("file-problem")],
            r[header.index("survey-stale")]) for r in trend[1:]] if header else []
    shown = lambda d: f"{d[:4]}-{d[4:6]}-{d[6:8]} {d[8:10]}:{d[10:]}"
    # Without a record, a run's newest survey stands for its time.
    about = "about " + shown(day(1, weeks[0]))
    check(got == [(about, "old-1.0.0.jsonl", "3", "3", "0", "0"),
                  (about, "old-1.1.0.jsonl", "3", "3", "0", "0"),
                  (shown(weeks[0]), "week1.jsonl", "3", "3", "0", "0"),
                  (shown(weeks[1]), "week2.jsonl", "3", "2", "1", "0"),
                  (shown(NOW), "week3.jsonl", "4", "3", "0", "1")], f"the trend {got}")
    with open(os.path.join(args.work, "out/week3.html"), encoding="utf-8") as f:
        page = f.read()
    check("week2.jsonl" in page and ">Trend<" in page, "the trend on the page")
    # A file of the folder that is no run's: refused, named by line.
    write(os.path.join(args.work, "hist/broken.jsonl"), b'{"desktop":"a","state":"healthy"}\n[]\n')
    rc, out, err = run(args, ["--history", "hist", "--csv", "out/x.csv", "fleet"])
    check(rc == 2 and "hist/broken.jsonl line 2 column 1" in err
          and not os.path.exists(os.path.join(args.work, "out/x.csv")), f"broken history: {rc} {err}")
    os.remove(os.path.join(args.work, "hist/broken.jsonl"))
    for folder in ["no-such-folder", "hist/week1.jsonl"]:
        rc, out, err = run(args, ["--history", folder, "--csv", "out/x.csv", "fleet"])
        check(rc == 2 and f"cannot list the history folder {folder}" in err
              and not os.path.exists(os.path.join(args.work, "out/x.csv")),
              f"history folder {folder}: {rc} {err}")
    if not args.emulator:
        # A FIFO named like a run is no run: it is passed over, never waited
        # on. (Under Wine a FIFO shows as a plain file; Windows folders hold
        # none.)
        os.mkfifo(os.path.join(args.work, "hist/pipe.jsonl"))
        rc, out, err = run(args, ["--now", NOW, "--history", "hist", "fleet"])
        check(rc in (0, 1) and "pipe.jsonl" not in out, f"a FIFO in the history: {rc} {err}")


def metric_values(text):
    """{(name, labels): value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        m = re.fullmatch(r'([a-z0-9_]+)(?:\{(.*)\})? (\S+)', line)
        if m:
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_exporter_reads(args, folder, wanted):
    """Starts a node exporter with only its textfile collector on loopback,
    fetches /metrics until it holds `wanted` (at most 20 s) and stops it."""
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if not check(exporter, "prometheus-node-exporter is installed (make test installs it)"):
        return {}
    port = free_port()
    proc = subprocess.Popen([exporter, "--collector.disable-defaults", "--collector.textfile",
                             f"--collector.textfile.directory={folder}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = {}
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
                    got = metric_values(r.read().decode("utf-8"))
                if all(k in got for k in wanted):
                    break
            except OSError:
                pass
            time.sleep(0.2)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return got


def group_metrics(args):
    make_fleet(os.path.join(args.work, "fleet"))
    # A site whose name needs the format's quoting.
    write(os.path.join(args.work, "fleet", 'we"st\\', "h9", "kolvane1.ini"),
          lines(*replaced(FULL, LastReplicationCheck=day(1)), end=b"\r\n"))
    collected = os.path.join(args.work, "collected")
    fresh(collected)
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/m.jsonl", "--metrics",
                              "collected/kolvane1.prom", "fleet"])
    check(rc == 1, f"--metrics: {rc} {err}")
    path = os.path.join(collected, "kolvane1.prom")
    with open(path, "rb") as f:
        data = f.read()
    check(b"\r" not in data, "the exposition format's lines end with LF alone")
    text = data.decode("utf-8")
    promtool = shutil.which("promtool")
    if check(promtool, "promtool is installed (make test installs it)"):
        checked = subprocess.run([promtool, "check", "metrics"], input=data, capture_output=True,
                                 timeout=60)
        check(checked.returncode == 0, f"promtool check metrics: {checked.stdout} {checked.stderr}")
    rows = read_jsonl(os.path.join(args.work, "out/m.jsonl"))
    values = metric_values(text)
    wanted = {}
    for s in STATES:
        wanted[("kolvane1_report_desktops", f'state="{s}"')] = \
            sum(1 for r in rows.values() if r["state"] == s)
    for site in {r["site"] for r in rows.values()}:
        quoted = site.replace("\\", "\\\\").replace('"', '\\"')
        for s in STATES:
            wanted[("kolvane1_report_site_desktops", f'site="{quoted}",state="{s}"')] = \
                sum(1 for r in rows.values() if r["state"] == s and r["site"] == site)
    # Every file opened and read, the NUL file too; under Wine a name with a
    # quote or a backslash cannot be opened.
    wanted[("kolvane1_report_files_read", "")] = sum(
        1 for r in rows.values()
        if not any(p["kind"] in ("unreadable", "missing") for p in r["problems"]))
    for key, value in wanted.items():
        check(values.get(key) == value, f"metric {key}: {values.get(key)}, expected {value}")
    check(values.get(("kolvane1_report_run_info", f'as_of="{iso(NOW)}",version="'
                      + read_run_record(os.path.join(args.work, "out/m.jsonl"))["version"] + '"')) == 1,
          f"run_info in {text}")
    started = values.get(("kolvane1_report_run_start_timestamp_seconds", ""), 0)
    check(abs(started - time.time()) < 600, f"the run's time {started}")
    check(0 <= values.get(("kolvane1_report_run_duration_seconds", ""), -1) < 600, "its duration")
    # Only the finished file is ever in the collector's folder.
    check(os.listdir(collected) == ["kolvane1.prom"], f"the folder holds {os.listdir(collected)}")
    if not args.emulator:
        got = node_exporter_reads(args, collected, wanted)
        for key, value in wanted.items():
            check(got.get(key) == value, f"node exporter {key}: {got.get(key)}, expected {value}")

    # --fail-on: more than the count or the share passes it, with status 6
    # over that of the problems; every output is written all the same.
    counts = {s: sum(1 for r in rows.values() if r["state"] == s) for s in STATES}
    total = len(rows)
    stale = counts["survey-stale"]
    assert stale and total
    for given, passed in [
            ([f"survey-stale:{stale}"], []),
            ([f"survey-stale:{stale - 1}"], [f"survey-stale:{stale - 1}"]),
            (["survey-stale"], ["survey-stale"]),
            (["replica-dead"], []),
            # Just under the share passes; the share itself is not passed.
            ([f"survey-stale:{(stale * 100 - 1) // total}%"],
             [f"survey-stale:{(stale * 100 - 1) // total}%"]),
            ([f"survey-stale:{-(-stale * 100 // total)}%"], []),
            (["healthy:100%", "survey-stale:0"], ["survey-stale:0"]),
            (["file-problem:0%", "healthy:0"], ["file-problem:0%", "healthy:0"])]:
        command = ["--now", NOW, "--csv", "out/f.csv", "fleet"]
        for g in given:
            command += ["--fail-on", g]
        if os.path.exists(os.path.join(args.work, "out/f.csv")):
            os.remove(os.path.join(args.work, "out/f.csv"))
        rc, out, err = run(args, command)
        said = [m.group(1) for m in re.finditer(r"--fail-on (\S+): \d+ of \d+ desktops", err)]
        check(rc == (6 if passed else 1) and said == passed and
              os.path.exists(os.path.join(args.work, "out/f.csv")),
              f"--fail-on {given}: {rc} {err!r}")
    for bad in ["sick", "healthy:", "healthy:101%", "healthy:-1", "healthy:x%", ":3"]:
        rc, out, err = run(args, ["--fail-on", bad, "fleet"])
        check(rc == 2 and "option --fail-on takes" in err, f"--fail-on {bad}: {rc} {err}")


def main():
    args = group_arguments(["record", "since", "history", "metrics"])
    os.makedirs(args.work, exist_ok=True)
    fresh(os.path.join(args.work, "out"))
    return run_group(args, globals())


if __name__ == "__main__":
    sys.exit(main())
