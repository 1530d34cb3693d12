#!/usr/bin/env python3
"""The kill loop: plays weekly_surveys.json (a status file with old values,
then a survey in every one of many weekly windows) and kills the client at a
random moment, again and again. After every kill:

- the status file exists and parses: one section, MailReplication; lines
  key=value, each ended by a line end; each key at most once, none other
  than the survey's;
- each key holds its old value or one a survey writes (or is absent where a
  survey removes it): never a mixture;
- no temporary file of ours is left once the killed process is gone (under
  Wine the server closes its handles a moment later); should one be, the next
  writer must remove it, and that is counted too.

Kills land at a random moment after the extension has started (its log file
exists), so nearly all of them hit a survey.

With --holder (Windows build), another program keeps the status file open
all along, sharing reading and writing (--holder-share rw) or deletion as
well (rwd), as inventory agents do while they read it: the writer cannot rename
over it and must write in place, which must be just as whole after a kill.
Such a write may leave padding at the end (vertical tabs, up to the old
length of a text that got shorter, before the file is cut to it); readers
pass over it, and so does the check. The loop then also fails when no write went in place.

Usage: killloop.py --ostracl PATH [--emulator CMD] --probe PATH --workdir DIR
                   --kills N [--share I/P] --max-delay SECONDS
                   [--holder PATH --holder-share rw|rwd] SCENARIO
The environment variable KOLVANE1_KILLLOOP_KILLS, when set, overrides --kills
(the longer run). The loop waits far more than it computes, so the kills are
shared out among P loops that run side by side: --share I/P makes this loop
the I-th of them (from 1), with its share of the N kills.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

TEMPORARY = re.compile(r"^\.kolvane1-(\d+-)?[0-9a-f]{16}\.tmp$")
START_TIMEOUT = 60
END_TIMEOUT = 120


def allowed_values(scenario):
    """Key -> the set of values it may hold after a kill; None in a set
    stands for "absent"."""
    fixture = next(f for f in scenario["files"] if f["name"] == "kolvane1.ini")
    old = dict(line.split("=", 1) for line in fixture["lines"][1:])
    # What the surveys of this road write: while the last replication is
    # recent, and once it is not.
    recent = {"MailServer": "Mail01/Acme", "LastReplication": "202503070900",
              "LocalMailFile": "mail\\jdoe.oxf", "UsingLocalReplica": "1",
              "ClusterServers": "Mail02/Acme;Mail03/Acme", "TemplateName": "StdMail",
              "TemplateVersion": "9.0.1", "TemplateBuildDate": "01.06.2025 12:00:00"}
    stale = {"UsingLocalReplica": "0", "TemplateVersion": "no local replica"}
    stale.update({k["name"]: None for k in harness.status_keys() if "no_replica" in k["removes"]})
    allowed = {key: {value, recent.get(key), stale.get(key, recent.get(key))}
               for key, value in old.items()}
    allowed["LastReplicationCheck"] = {old["LastReplicationCheck"]}
    start = datetime.datetime.fromisoformat(scenario["clock"]["start"])
    surveys = next(e for e in scenario["events"] if e.get("notify") == 63)
    for k in range(surveys.get("repeat", 1)):
        moment = start + datetime.timedelta(seconds=k * surveys.get("tick", 0))
        allowed["LastReplicationCheck"].add(moment.strftime("%Y%m%d%H%M"))
    return old, allowed


def check_status(path, allowed):
    """None when the file is sound, else (kind, text) with kind "empty" or
    "torn" or "value"."""
    if not os.path.exists(path):
        return "empty", "the status file is gone"
    with open(path, "rb") as f:
        raw = f.read()
    if not raw:
        return "empty", "the status file is empty"
    text = raw.decode("latin-1").rstrip("\v")
    lines = re.split(r"\r\n|\n", text)
    if lines[-1] != "":
        return "torn", f"no line end after the last line: {lines[-1]!r}"
    lines = lines[:-1]
    while lines and lines[-1] == "":
        lines.pop()
    if any("\r" in line for line in lines):
        return "torn", "a bare CR"
    if not lines or lines[0] != "[MailReplication]":
        return "torn", f"does not begin with [MailReplication]: {lines[:1]!r}"
    seen = {}
    for line in lines[1:]:
        if "=" not in line or line.startswith("["):
            return "torn", f"not a key=value line: {line!r}"
        key, value = line.split("=", 1)
        if key not in allowed:
            return "torn", f"unknown key {key!r}"
        if key in seen:
            return "torn", f"key {key} twice"
        seen[key] = value
    for key, values in allowed.items():
        value = seen.get(key)
        if value not in values:
            return "value", f"{key}={value!r} is neither old nor new"
    return None


def temporaries(folder):
    try:
        return sorted(n for n in os.listdir(folder) if TEMPORARY.match(n))
    except FileNotFoundError:
        return []


def share_of(total, share):
    """The I-th of P shares of TOTAL kills, the first ones taking the rest."""
    match = re.fullmatch(r"(\d+)/(\d+)", share)
    if not match or not 1 <= int(match.group(1)) <= int(match.group(2)):
        sys.exit(f"--share {share}: expected I/P with 1 <= I <= P")
    index, parts = int(match.group(1)), int(match.group(2))
    return total // parts + (1 if index <= total % parts else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostracl", required=True)
    parser.add_argument("--probe", required=True,
                        help="a program that makes one write, as the next client would")
    harness.add_common_options(parser)
    parser.add_argument("--kills", type=int, required=True)
    parser.add_argument("--max-delay", type=float, required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--share", default="1/1")
    parser.add_argument("--holder", default=None,
                        help="a program that keeps the status file open meanwhile")
    parser.add_argument("--holder-share", choices=("rw", "rwd"), default="rw")
    parser.add_argument("scenario")
    args = parser.parse_args()
    kills = share_of(int(os.environ.get("KOLVANE1_KILLLOOP_KILLS", args.kills)), args.share)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    emulator = harness.emulator_words(args.emulator)
    wine = bool(emulator)

    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    old, allowed = allowed_values(scenario)

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    work = os.path.join(args.workdir, "run")
    data = os.path.join(work, "data")
    status = os.path.join(data, "kolvane1.ini")
    log = os.path.join(data, "kolvane1.log")
    counts = {"kills": 0, "ended before the kill": 0, "after a write": 0, "empty": 0,
              "torn": 0, "value": 0, "temporary at the kill": 0,
              "temporary left after the next writer": 0}
    if args.holder:
        counts["written in place"] = 0
        counts["padded"] = 0
    failures = []
    holder = None
    if args.holder:
        held = open(os.path.join(args.workdir, "holder.out"), "w+b")
        holder = subprocess.Popen(emulator + [args.holder, args.holder_share,
                                              harness.windows_path(status) if wine else status],
                                  stdout=held, stderr=subprocess.STDOUT)
    try:
        return run_loop(args, kills, seed, rng, emulator, wine, old, allowed, data, status,
                        log, counts, failures, holder)
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()


def run_loop(args, kills, seed, rng, emulator, wine, old, allowed, data, status, log, counts,
             failures, holder):
    work = os.path.dirname(data)
    started = time.monotonic()
    while counts["kills"] < kills:
        for stale in (log, status):
            if os.path.exists(stale):
                os.unlink(stale)
        command = emulator + [args.ostracl, "--quiet", "--workdir", work, args.scenario]
        # Errors to a file, not a pipe: a Wine server that the client starts
        # inherits it and would hold a pipe open long after.
        errors = open(os.path.join(args.workdir, "client.err"), "w+b")
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(log) and child.poll() is None:
            if time.monotonic() > deadline:
                child.kill()
                child.wait()
                sys.exit("the client did not start within %d s" % START_TIMEOUT)
            time.sleep(0.001)
        # The file the client laid down, to tell a write in place from a
        # replacement afterwards.
        try:
            laid = os.stat(status).st_ino
        except FileNotFoundError:
            laid = None
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            counts["ended before the kill"] += 1
            errors.seek(0)
            error = errors.read().decode(errors="replace")
            errors.close()
            if child.returncode != 0:
                sys.exit(f"the client ended with {child.returncode} before the kill:\n{error}")
            if counts["ended before the kill"] > kills:
                sys.exit("the client ends before the kill again and again: lower --max-delay")
            continue
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=END_TIMEOUT)
        errors.close()
        counts["kills"] += 1
        number = counts["kills"]

        problem = check_status(status, allowed)
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {number}: {problem[1]}")
        elif os.path.exists(status):
            with open(status, "rb") as f:
                raw = f.read()
            lines = re.split(r"\r\n|\n", raw.decode("latin-1").rstrip("\v"))
            values = dict(line.split("=", 1) for line in lines[1:] if line)
            if raw.endswith(b"\v"):
                counts["padded"] += 1
            if values != old:
                counts["after a write"] += 1
                if holder is not None and os.stat(status).st_ino == laid:
                    counts["written in place"] += 1

        # Under Wine the server releases a killed process's handles (and with
        # them a temporary file pending deletion) a moment after its death.
        left = temporaries(data)
        settle = time.monotonic() + (2.0 if wine else 0.2)
        while left and time.monotonic() < settle:
            time.sleep(0.01)
            left = temporaries(data)
        if left:
            counts["temporary at the kill"] += 1
            probe = emulator + [args.probe, harness.windows_path(status) if wine else status]
            subprocess.run(probe, check=True, timeout=END_TIMEOUT)
            remaining = temporaries(data)
            if remaining:
                counts["temporary left after the next writer"] += 1
                failures.append(f"kill {number}: temporary files left: {remaining}")

    elapsed = time.monotonic() - started
    print(f"kill loop ({'Wine' if wine else 'native'}, seed {seed}, {elapsed:.0f} s): " +
          ", ".join(f"{name} {value}" for name, value in counts.items()))
    if counts["after a write"] == 0:
        failures.append("no kill landed after a write: the loop tested nothing")
    if holder is not None:
        if holder.poll() is not None:
            failures.append(f"the holder ended early ({holder.returncode})")
        if counts["written in place"] == 0:
            failures.append("no write went in place: the holder held nothing")
    return harness.finish(failures[:40])


if __name__ == "__main__":
    sys.exit(main())
