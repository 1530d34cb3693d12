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

With --session EXTENSION, --ostracl is the fleet's session program, which
loads EXTENSION and, unlike the client, keeps its working folder from run to
run as a desktop keeps its data directory. That allows two more loops:

- --next-run: the next client run is the next writer, not the probe. A
  temporary file left by kill N must be gone once a later run has completed
  a write (its status file differs from the one laid down); a run killed
  before it completed one may leave it for the run after (counted). After
  every kill that left one, a run is killed as it starts, before any write,
  so that the run after it meets that state. The probe makes the last write.
- --huge: the status file is the scenario's own with a filler section that
  takes it just past 64 MB, made once, which every write refuses before it
  opens anything for writing: after every kill it must be as it was (size,
  time, file) with no temporary file or journal beside it, the log must show
  each key it set as not written, and the probe's write is refused too; the
  file is then compared byte for byte by its digest.

Usage: killloop.py --ostracl PATH [--emulator CMD] --probe PATH --workdir DIR
                   --kills N [--share I/P] --max-delay SECONDS
                   [--holder PATH --holder-share rw|rwd]
                   [--session EXTENSION [--next-run | --huge]] SCENARIO
The environment variable KOLVANE1_KILLLOOP_KILLS, when set, overrides --kills
(the longer run). The loop waits far more than it computes, so the kills are
shared out among P loops that run side by side: --share I/P makes this loop
the I-th of them (from 1), with its share of the N kills.
"""
import argparse
import datetime
import hashlib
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


def next_run_check(data, number, wrote, pending, counts, failures):
    """The leftovers of killed writers, with the next client run as the next
    writer: PENDING (name -> the kill that left it) must hold none once run
    NUMBER has completed a write (WROTE); the ones it leaves join them."""
    left = temporaries(data)
    for name in left:
        if name not in pending:
            counts["temporary at the kill"] += 1
            pending[name] = number
        elif wrote:
            counts["temporary left after a completed write"] += 1
            failures.append(f"kill {number}: {name}, left by kill {pending[name]}, "
                            "survived a completed write")
            pending[name] = number
        else:
            counts["temporary left by a run killed before a write"] += 1
    for name in [n for n in pending if n not in left]:
        del pending[name]


def kill_at_start(args, emulator, wine, work, data, pending, counts, failures):
    """With leftovers PENDING, one run killed as it starts, before its first
    write: it may leave them, for the run after it to remove."""
    child, errors = start_client(args, emulator, wine, work, args.scenario, None, wait=False)
    os.kill(child.pid, signal.SIGKILL)
    child.wait(timeout=END_TIMEOUT)
    errors.close()
    counts["killed at its start"] += 1
    next_run_check(data, counts["kills"], False, pending, counts, failures)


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
    parser.add_argument("--session", default=None, metavar="EXTENSION",
                        help="--ostracl is the fleet's session program, which keeps its "
                        "working folder, loading EXTENSION")
    parser.add_argument("--huge", action="store_true",
                        help="a status file past the largest the writers read, refused")
    parser.add_argument("--next-run", action="store_true",
                        help="the next client run is the next writer, not the probe")
    parser.add_argument("scenario")
    args = parser.parse_args()
    if (args.next_run or args.huge) and not args.session:
        sys.exit("--next-run and --huge need --session: the client empties its working folder")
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
    if args.next_run:
        del counts["temporary left after the next writer"]
        counts["killed at its start"] = 0
        counts["temporary left by a run killed before a write"] = 0
        counts["temporary left after a completed write"] = 0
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
    if args.huge:
        for name in ("temporary left after the next writer", "after a write", "torn", "value"):
            del counts[name]
        return huge_loop(args, kills, seed, rng, emulator, wine, scenario, data, status, log,
                         counts, failures)
    try:
        return run_loop(args, kills, seed, rng, emulator, wine, old, allowed, data, status,
                        log, counts, failures, holder)
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()


def start_client(args, emulator, wine, work, scenario, log, wait=True):
    """Starts the client on SCENARIO in WORK and returns (process, its error
    file) once the extension has started (LOG exists) or the client ended;
    at once when not WAIT."""
    if args.session:
        # The session program finds the client library beside the extension.
        extension = harness.windows_path(args.session) if wine else args.session
        command = emulator + [args.ostracl, "--extension", extension, "--workdir", work, scenario]
        environment = dict(os.environ)
        if wine:
            environment["WINEPATH"] = harness.windows_path(os.path.dirname(args.session))
    else:
        command = emulator + [args.ostracl, "--quiet", "--workdir", work, scenario]
        environment = None
    # Errors to a file, not a pipe: a Wine server that the client starts
    # inherits it and would hold a pipe open long after.
    errors = open(os.path.join(args.workdir, "client.err"), "w+b")
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors, env=environment)
    deadline = time.monotonic() + START_TIMEOUT
    while wait and not os.path.exists(log) and child.poll() is None:
        if time.monotonic() > deadline:
            child.kill()
            child.wait()
            sys.exit("the client did not start within %d s" % START_TIMEOUT)
        time.sleep(0.001)
    return child, errors


def ended_early(child, errors, counts, kills):
    """Counts a client that ended before its kill; stops the loop when it
    failed or when that happens again and again."""
    counts["ended before the kill"] += 1
    errors.seek(0)
    error = errors.read().decode(errors="replace")
    errors.close()
    if child.returncode != 0:
        sys.exit(f"the client ended with {child.returncode} before the kill:\n{error}")
    if counts["ended before the kill"] > kills:
        sys.exit("the client ends before the kill again and again: lower --max-delay")


def kill(child, errors, counts):
    os.kill(child.pid, signal.SIGKILL)
    child.wait(timeout=END_TIMEOUT)
    errors.close()
    counts["kills"] += 1
    return counts["kills"]


HUGE_LIMIT = 64 * 1024 * 1024
REFUSED = re.compile(r"Status file key \w+ could not be written\.$")


def huge_file(path, scenario):
    """Lays down at PATH the scenario's status file with a filler section
    that takes it just past the largest file the writers read; returns its
    size and digest."""
    fixture = next(f for f in scenario["files"] if f["name"] == "kolvane1.ini")
    head = "".join(line + "\r\n" for line in fixture["lines"]).encode("ascii") + b"[Filler]\r\n"
    count = (HUGE_LIMIT + 4096 - len(head)) // 64 + 1
    with open(path, "wb") as f:
        f.write(head)
        f.write(b"".join(b"F%07d=%s\r\n" % (i, b"f" * 53) for i in range(count)))
    return os.path.getsize(path), digest(path)


def digest(path):
    check = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            check.update(block)
    return check.hexdigest()


def huge_loop(args, kills, seed, rng, emulator, wine, scenario, data, status, log, counts,
              failures):
    """The kill loop on a status file past the largest the writers read:
    every write is refused before anything is opened for writing, so after
    each kill the file is as it was, byte for byte, with no temporary file
    and no journal beside it, and the log says the keys were not written."""
    work = os.path.dirname(data)
    # The client lays down the scenario's other files over what is there,
    # but not the status file: the loop's own stays from run to run.
    road = dict(scenario, files=[f for f in scenario["files"] if f["name"] != "kolvane1.ini"])
    road_path = os.path.join(args.workdir, "huge.json")
    with open(road_path, "w", encoding="utf-8") as f:
        json.dump(road, f)
    os.makedirs(data)
    size, was = huge_file(status, scenario)
    laid = os.stat(status)
    journal = status + ".journal"
    counts.update({"changed": 0, "refusals logged": 0, "journal left": 0})
    started = time.monotonic()
    while counts["kills"] < kills:
        if os.path.exists(log):
            os.unlink(log)
        child, errors = start_client(args, emulator, wine, work, road_path, log)
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            ended_early(child, errors, counts, kills)
            continue
        number = kill(child, errors, counts)
        # Any write would move the file's time or put another file in place.
        now = os.stat(status)
        if now.st_size == 0:
            counts["empty"] += 1
            failures.append(f"kill {number}: the file is empty")
        elif (now.st_size, now.st_mtime_ns, now.st_ino) != (size, laid.st_mtime_ns, laid.st_ino):
            counts["changed"] += 1
            failures.append(f"kill {number}: the file changed: {now.st_size} bytes")
        check_refused_log(log, number, counts, failures)
        left = temporaries(data)
        if left:
            counts["temporary at the kill"] += 1
            failures.append(f"kill {number}: temporary files beside the file: {left}")
        if os.path.exists(journal):
            counts["journal left"] += 1
            failures.append(f"kill {number}: a journal beside the file")
    # The next write, as the next client's first: refused too.
    probe = emulator + [args.probe, harness.windows_path(status) if wine else status]
    if subprocess.run(probe, timeout=END_TIMEOUT).returncode != 1:
        failures.append("the next write was not refused")
    if os.path.getsize(status) != size or digest(status) != was:
        failures.append("the file is not byte for byte as it was")
    if temporaries(data) or os.path.exists(journal):
        failures.append(f"left after the next write: {temporaries(data)}, journal "
                        f"{os.path.exists(journal)}")
    if counts["refusals logged"] == 0:
        failures.append("no kill came after a refused write: the loop tested nothing")
    elapsed = time.monotonic() - started
    print(f"kill loop on {size} bytes ({'Wine' if wine else 'native'}, seed {seed}, "
          f"{elapsed:.0f} s): " + ", ".join(f"{name} {value}" for name, value in counts.items()))
    if not failures:
        os.unlink(status)  # 64 MB the next run makes afresh
    return harness.finish(failures[:40])


def check_refused_log(log, number, counts, failures):
    """Every key the survey set is followed by the line that says the file
    refused it; only the killed run's last line may lack it."""
    try:
        with open(log, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except FileNotFoundError:
        return
    for i, line in enumerate(lines):
        if REFUSED.search(line):
            counts["refusals logged"] += 1
        elif " set to " in line and i + 1 < len(lines) and not REFUSED.search(lines[i + 1]):
            failures.append(f"kill {number}: a key logged as set, not as refused: {line!r}")


def run_loop(args, kills, seed, rng, emulator, wine, old, allowed, data, status, log, counts,
             failures, holder):
    work = os.path.dirname(data)
    pending = {}
    started = time.monotonic()
    while counts["kills"] < kills:
        if args.next_run and pending:
            kill_at_start(args, emulator, wine, work, data, pending, counts, failures)
        for stale in (log, status):
            if os.path.exists(stale):
                os.unlink(stale)
        child, errors = start_client(args, emulator, wine, work, args.scenario, log)
        # The file the client laid down, to tell a write in place from a
        # replacement afterwards.
        try:
            laid = os.stat(status).st_ino
        except FileNotFoundError:
            laid = None
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            ended_early(child, errors, counts, kills)
            continue
        number = kill(child, errors, counts)

        problem = check_status(status, allowed)
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {number}: {problem[1]}")
        wrote = False
        if problem is None and os.path.exists(status):
            with open(status, "rb") as f:
                raw = f.read()
            lines = re.split(r"\r\n|\n", raw.decode("latin-1").rstrip("\v"))
            values = dict(line.split("=", 1) for line in lines[1:] if line)
            if raw.endswith(b"\v"):
                counts["padded"] += 1
            if values != old:
                wrote = True
                counts["after a write"] += 1
                if holder is not None and os.stat(status).st_ino == laid:
                    counts["written in place"] += 1

        if args.next_run:
            next_run_check(data, number, wrote, pending, counts, failures)
            continue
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

    if args.next_run:
        # The last kill's leftovers: gone once one more write has completed.
        probe = emulator + [args.probe, harness.windows_path(status) if wine else status]
        subprocess.run(probe, check=True, timeout=END_TIMEOUT)
        next_run_check(data, counts["kills"] + 1, True, pending, counts, failures)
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
