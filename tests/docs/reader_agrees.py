#!/usr/bin/env python3
"""Plays every scenario and judges the status file it leaves with the
integrator's reader (status_reader.py, written from docs/status-file.md
alone); the judgement must be what the run's log says: the code and time of
the last complete survey, no complete survey when every survey failed, no
file when no key was written, stale only past the threshold. The document's
samples are judged too, each as its scenario's file; and the scenarios named
after --fail-each-call are played again for each client call of their
surveys made to fail, so that every way a survey can stop is judged.

With --failing-only just those runs are played, so that the runs of a slow
build (Windows, under Wine) can be shared out among several tests.

usage: reader_agrees.py --ostracl PATH [--emulator CMD] --scenarios DIR --workdir DIR
                        DOCUMENT [--fail-each-call SCENARIO... [--failing-only]]
"""
import argparse
import calendar
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import status_reader as reader  # noqa: E402
import harness  # noqa: E402
from status_samples import read_samples  # noqa: E402

STAMP = re.compile(r"^\d{8} \d{6}  ")
UNWRITTEN = re.compile(r"^Status file key (\w+) could not be written\.$")


def shifted(twelve, minutes):
    t = calendar.timegm(time.strptime(twelve, "%Y%m%d%H%M")) + minutes * 60
    return time.strftime("%Y%m%d%H%M", time.gmtime(t))


def told_by_log(log):
    """What the log says the file must show: (any key written, [(code, time
    or None)] of each complete survey in order)."""
    messages = [STAMP.sub("", line) for line in log.decode("latin-1").replace("\r\n", "\n").split("\n")
                if STAMP.match(line)]
    written = False
    completed = []
    for i, message in enumerate(messages):
        refused = i + 1 < len(messages) and UNWRITTEN.match(messages[i + 1])
        if message.startswith("Mail server set to ") and not refused:
            written = True
        m = re.match(r"^Using local replica set to (.)\.$", message)
        if m:
            # The code is from this survey even when its write was refused;
            # the file then shows an earlier one, which the log cannot tell.
            completed.append([None if refused else m.group(1), None])
            written = written or not refused
        m = re.match(r"^Last replication check set to (\d{12})\.$", message)
        if m and completed and not refused:
            completed[-1][1] = m.group(1)
    return written, completed


def laid_down_status_file(scenario):
    """(whether the scenario lays down a status file, the reader's keys of
    it: None for none or a folder in its place)."""
    with open(scenario, encoding="utf-8") as f:
        entries = json.load(f).get("files", [])
    for e in entries:
        if e.get("dir") == "data" and e.get("name", "").lower() == "kolvane1.ini":
            if e.get("directory"):
                return True, None
            text = e["text"] if "text" in e else "".join(line + "\r\n" for line in e.get("lines", []))
            return True, reader.parse(text.encode("utf-8"))
    return False, None


NEVER = "209901010000"
LIMIT = reader.STALE_DAYS * 24 * 60


def around(check, expected):
    """The moments at which a judgement is asked: the survey's own, the last
    minute that is not stale, the first that is."""
    if check is None:
        return [(NEVER, expected(NEVER))]
    return [(now, expected(now)) for now in (check, shifted(check, LIMIT), shifted(check, LIMIT + 1))]


def expectations(scenario, log):
    """[(now, (step, code, check))] that the reader must give for the file
    the scenario leaves, or [] when the log cannot tell (a refused write of
    the code)."""
    written, completed = told_by_log(log)
    seeded, before = laid_down_status_file(scenario)
    if not completed:
        if seeded:
            # A failed survey writes MailServer and perhaps LocalMailFile,
            # neither of which moves the judgement: it stays the file's own.
            check = (before or {}).get("LastReplicationCheck")
            return around(check if reader.minutes(check) is not None else None,
                          lambda now: reader.judge(before, now))
        step = reader.NONE_COMPLETED if written else reader.NO_FILE
        return [(NEVER, (step, None, None))]
    code, check = completed[-1]
    if code is None:
        return []
    if check is None:
        earlier = [t for _, t in completed[:-1] if t]
        check = earlier[-1] if earlier else (before or {}).get("LastReplicationCheck")
        if check is None:
            return [(NEVER, (reader.TIME_UNKNOWN, code, None))]
        if reader.minutes(check) is None:
            return []

    def expected(now):
        return (reader.STALE if reader.minutes(now) - reader.minutes(check) > LIMIT else reader.CURRENT,
                code, check)
    return around(check, expected)


def play(emulator, ostracl, scenario, work, extra=()):
    subprocess.run(["rm", "-rf", work], check=True)
    proc = subprocess.run([*emulator, ostracl, "--quiet", "--workdir", work, *extra, scenario],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    data = os.path.join(work, "data")

    def content(name):
        path = os.path.join(data, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()
    return proc.returncode, content("kolvane1.ini"), content("kolvane1.log") or b"", proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostracl", required=True)
    harness.add_common_options(ap)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--fail-each-call", nargs="*", default=[],
                    help="scenarios also played once for each client call of their surveys made to fail")
    ap.add_argument("--failing-only", action="store_true",
                    help="play only the runs of --fail-each-call; the others are another test's")
    ap.add_argument("document")
    args = ap.parse_args()
    if args.failing_only and not args.fail_each_call:
        ap.error("--failing-only needs the scenarios of --fail-each-call")
    emulator = harness.emulator_words(args.emulator)

    scenarios = []
    for folder, _, files in os.walk(args.scenarios):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), args.scenarios)
            if name.endswith(".json") and not name.endswith(".fail.json") and not rel.startswith("sim/checker"):
                scenarios.append(rel)
    samples = {}
    for _, names, text in read_samples(args.document):
        for name in names:
            samples[name] = None if text is None else text.encode("latin-1")

    # Each failing call leaves the file some survey may leave; the log says
    # which, and so what the reader must make of it.
    runs = [] if args.failing_only else [(rel, ()) for rel in sorted(scenarios)]
    for rel in args.fail_each_call:
        for n in range(1, 200):
            runs.append((rel, ("--fail-call", str(n))))
    failures = []
    judged = unjudged = 0
    done_with = set()
    for rel, extra in runs:
        if rel in done_with and extra:
            continue
        scenario = os.path.join(args.scenarios, rel)
        name = rel + (f" --fail-call {extra[1]}" if extra else "")
        rc, status, log, output = play(emulator, args.ostracl, scenario,
                                       os.path.join(args.workdir, re.sub(r"\W+", "_", name)), extra)
        if extra and b"no call failed" in output:
            done_with.add(rel)
            continue
        if rc != 0:
            failures.append(f"{name}: ostracl exited {rc}")
            continue
        cases = expectations(scenario, log)
        if not cases:
            unjudged += 1
            continue
        judged += 1
        files = [("the file it leaves", status)]
        if rel in samples and not extra:
            files.append(("its sample", samples.pop(rel)))
        for what, raw in files:
            keys = reader.parse(raw)
            for now, expected in cases:
                got = reader.judge(keys, now)
                if got != expected:
                    failures.append(f"{name}, {what}, now {now}: the reader says {got}, the log {expected}")
            if keys is not None and b"could not be written" not in log and not laid_down_status_file(scenario)[0]:
                for fault in reader.inconsistencies(keys):
                    failures.append(f"{name}, {what}: the reader finds {fault}")
    for name in [] if args.failing_only else samples:
        failures.append(f"{name}: a sample whose scenario was not played")
    print(f"reader_agrees: {judged} files judged as their logs say, {unjudged} whose logs cannot tell "
          f"(a refused write of the code), {len(failures)} disagreements")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
