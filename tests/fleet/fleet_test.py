#!/usr/bin/env python3
"""The fleet simulator as a test: a small fleet, planted faults, one event moved.

    fleet_test.py --bin BUILD/bin --work DIR small
        80 desktops over 6 weeks: no torn copy, no handle fault, no
        disagreement between the truth and the report outside the blind spots,
        and the events it drew visible in the report.
    fleet_test.py --bin BUILD/bin --work DIR planted KIND
        a smaller fleet with a planted fault that makes the library or the
        report lie (stale-replication, wrong-threshold), or the agent's copy
        torn (torn-copy): the fleet must fail, naming the fault.
    fleet_test.py --bin BUILD/bin --work DIR refusals
        an event the user running the fleet may not set up (another owner,
        without the superuser's right) is counted as not set up; an output
        folder fleet.py did not make is refused untouched, a missing program
        named.
    fleet_test.py --bin BUILD/bin --work DIR one-event
        the same fleet (40 desktops, 4 weeks) twice, the second time with one replica removed: every
        desktop's collected files are the same in both runs but that one's,
        which moves to no-local-replica.
"""

import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "..", "sim", "fleet", "fleet.py")
DAY = 86400


def run(args, out, *extra):
    cmd = [sys.executable, FLEET, "--bin", args.bin, "--out", out, "--jobs", str(args.jobs)] + list(extra)
    p = subprocess.run(cmd, capture_output=True, text=True)
    with open(os.path.join(out, "summary.json")) as f:
        return p.returncode, p.stdout + p.stderr, json.load(f)


def check(cond, what, output=""):
    if not cond:
        print(output)
        raise SystemExit(f"fleet_test: FAILED: {what}")


# The small fleet: the smallest world whose seed draws every event its checks
# need, each more than once where it can: six weeks, so that a replica
# stopped in the first days reaches 30 days without replication (lagging) and
# a client is left running long enough for its weekly window to come round;
# 80 desktops, so that some 200 copies are taken while clients write, two
# clients are left running, four replicas removed and two stopped replicas
# shown. A fleet's cost is its client sessions, desktops times weeks.
SMALL = {"desktops": 80, "weeks": 6, "seed": 6}


def small(args):
    n, weeks = SMALL["desktops"], SMALL["weeks"]
    rc, text, s = run(args, os.path.join(args.work, "small"), "--desktops", str(n), "--weeks", str(weeks),
                      "--seed", str(SMALL["seed"]))
    print(text)
    check(rc == 0, f"the fleet failed (exit {rc})", text)
    check(not s["faults"], f"disagreements outside the blind spots: {s['faults'][:5]}")
    check(not s["handle_faults"], f"handle faults: {s['handle_faults'][:5]}")
    c = s["collection"]
    check(c["copies"] > 100 and c["torn"] == 0, f"copies while clients ran: {c}")
    check(c["weekly"] > n * (weeks - 1), f"weekly copies: {c['weekly']}")
    check(s["weekly_window_surveys"] > 0, "no client ran long enough for a weekly window to come round")
    reported = {st for row in s["truth_table"].values() for st in row}
    for state in ("healthy", "no-local-replica", "survey-stale", "replica-lagging"):
        check(state in reported, f"no desktop was ever reported {state}: the events did not reach the report")
    d = s["delays"]
    check(d["replica_removed"]["shown"] > 0 and d["replica_removed"]["worst"] <= 14,
          f"a removed replica shows at the next survey and collection: {d['replica_removed']}")
    check(d["replica_stop"]["shown"] > 0 and d["replica_stop"]["median"] >= 30,
          f"a stopped replica shows, and not before 30 days: {d['replica_stop']}")
    dl = s["load"]
    check(dl["totals"]["requests"] > 0 and dl["busiest_hour"] in (7, 8, 9),
          f"the load peaks in the morning: {dl['busiest_hour']}")
    print("fleet_test: small fleet passed")


def planted(args, kind):
    # Each fleet just large enough to meet its fault: a stale history and a
    # torn copy show in any fleet, a wrong threshold needs desktops whose last
    # survey is 7 to 14 days old at a collection.
    desktops, weeks = {"stale-replication": (40, 3), "torn-copy": (60, 3)}.get(kind, (60, 5))
    rc, text, s = run(args, os.path.join(args.work, f"planted-{kind}"), "--desktops", str(desktops),
                      "--weeks", str(weeks), "--seed", "7", "--plant", kind)
    check(rc == 1, f"the fleet with the planted fault {kind} did not fail (exit {rc})", text)
    if kind == "torn-copy":
        check(s["collection"]["torn"] > 0 and "torn copies" in text,
              f"half-read copies were not counted torn: {s['collection']}", text)
        print(f"fleet_test: planted fault {kind} caught: {s['collection']['torn']} torn copies")
        return
    word = {"stale-replication": "LastReplication", "wrong-threshold": "reported survey-stale"}[kind]
    check(any(word in f for f in s["faults"]),
          f"the planted fault {kind} was not named as such: {s['faults'][:5]}", text)
    print(f"fleet_test: planted fault {kind} caught: {len(s['faults'])} disagreements, e.g. {s['faults'][0]}")


def one_event(args):
    base = os.path.join(args.work, "event-base")
    moved = os.path.join(args.work, "event-moved")
    # Two sites and their servers' outages, and two weekly collections after
    # the event: enough for a life of one desktop to leak into another's.
    common = ["--desktops", "40", "--weeks", "4", "--seed", "11"]
    rc, text, a = run(args, base, *common)
    check(rc == 0, "the base fleet failed", text)
    victim = next(n for n, st in sorted(a["final_states"].items()) if st == "healthy")
    name = victim.split("/")[-1]
    event = {"t": 2 * 7 * DAY + 12 * 3600, "kind": "replica_removed", "desktop": name}
    rc, text, b = run(args, moved, *common, "--extra-event", json.dumps(event))
    check(rc == 0, "the fleet with one more event failed", text)
    changed = sorted(n for n in a["final_states"] if a["final_states"][n] != b["final_states"].get(n))
    check(changed == [victim], f"one removed replica moved {changed}, not [{victim}]")
    check(b["final_states"][victim] == "no-local-replica",
          f"{victim} is reported {b['final_states'][victim]}")
    # Same seed, same files: every weekly copy of every other desktop is the
    # same file in both runs; the victim's differ from its first survey after the event.
    differ = set()
    for week in sorted(os.listdir(os.path.join(base, "collect"))):
        if not week.startswith("week-"):
            continue
        cmp = filecmp.dircmp(os.path.join(base, "collect", week), os.path.join(moved, "collect", week))
        stack = [cmp]
        while stack:
            c = stack.pop()
            check(not c.left_only and not c.right_only, f"{week}: files only in one run: {c.left_only + c.right_only}")
            _, mismatch, errors = filecmp.cmpfiles(c.left, c.right, c.common_files, shallow=False)
            check(not errors, f"{week}: cannot compare {errors}")
            differ.update(os.path.basename(c.left) for m in mismatch)
            stack.extend(c.subdirs.values())
    check(differ == {name}, f"collected files differ for {sorted(differ)}, not only {name}")
    print(f"fleet_test: one removed replica moved {victim} alone, to no-local-replica")


def refusals(args):
    """A fleet run by a user who may not hand a file to another owner: the
    event is counted as not set up, and the desktop lives on."""
    sys.path.insert(0, os.path.dirname(FLEET))
    import fleet
    work = os.path.join(args.work, "refusal")
    os.makedirs(os.path.join(work, "data"), exist_ok=True)
    status = os.path.join(work, "data", "kolvane1.ini")
    with open(status, "w") as f:
        f.write("[MailReplication]\nMailServer=Mail001/Acme\n")
    d = {"has_replica": True, "last_repl": 0, "template_at": None}
    dt = fleet.Desktop(d, [{"t": 10, "kind": "other_owner", "desktop": "pc1"}], [])

    def refuse(*_):
        raise PermissionError(1, "Operation not permitted")
    real, fleet.os.chown = fleet.os.chown, refuse
    try:
        dt.apply_events(100, work)
    finally:
        fleet.os.chown = real
    check(dt.moved == [(10, "other_owner not set up")], f"the refused event: {dt.moved}")
    check(not dt.events, f"the refused event is not tried again: {dt.events}")
    print("fleet_test: a refused change of owner is counted as not set up")

    # An output folder fleet.py did not make is never emptied; a missing
    # program is named by its path.
    foreign = os.path.join(args.work, "foreign")
    shutil.rmtree(foreign, ignore_errors=True)
    os.makedirs(foreign)
    keep = os.path.join(foreign, "keep.txt")
    with open(keep, "w") as f:
        f.write("mine")
    for out, binary, words in [(foreign, args.bin, "was not made by fleet.py"),
                               (os.path.join(args.work, "nobin"), os.path.join(args.work, "none"),
                                os.path.join(args.work, "none", "fleet", "ostracl") + " is missing")]:
        p = subprocess.run([sys.executable, FLEET, "--bin", binary, "--out", out, "--desktops", "2",
                            "--weeks", "1"], capture_output=True, text=True)
        check(p.returncode != 0 and words in p.stderr, f"fleet.py said {p.returncode} {p.stderr!r}")
    check(open(keep).read() == "mine", "the foreign output folder was touched")
    # A session program that fails stops the fleet with its words: a fleet
    # that lost sessions would report on a world that did not happen.
    fake = os.path.join(args.work, "fakebin")
    os.makedirs(os.path.join(fake, "fleet"), exist_ok=True)
    for name in ("kolvane1.so", "kolvane1-report"):
        open(os.path.join(fake, name), "w").close()
    session = os.path.join(fake, "fleet", "ostracl")
    with open(session, "w") as f:
        f.write("#!/bin/sh\necho 'cannot load the extension' >&2\nexit 2\n")
    os.chmod(session, 0o755)
    p = subprocess.run([sys.executable, FLEET, "--bin", fake, "--out", os.path.join(args.work, "fakeout"),
                        "--desktops", "2", "--weeks", "1", "--jobs", "1"], capture_output=True, text=True)
    check(p.returncode != 0 and "session failed (2): cannot load the extension" in p.stderr,
          f"a failing session: {p.returncode} {p.stderr[-300:]!r}")
    print("fleet_test: a foreign output folder is left alone, a missing program named, a failed session stops the fleet")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("mode", choices=["small", "planted", "one-event", "refusals"])
    ap.add_argument("kind", nargs="?")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.mode == "small":
        small(args)
    elif args.mode == "planted":
        planted(args, args.kind)
    elif args.mode == "refusals":
        refusals(args)
    else:
        one_event(args)


if __name__ == "__main__":
    main()
