#!/usr/bin/env python3
"""The fleet simulator: many desktops over simulated weeks.

Every client session of every desktop is a process of its own
(bin/fleet/ostracl, sim/fleet/session.cpp) that loads the real extension
through the simulated client, so the library's schedule, start grace and
back-off run as on a desktop whose client starts each working morning. The
world (servers, clusters, the two roads to the replica ID, replicas, template
builds) and what happens to it are drawn from one seed and written to a truth
log. An inventory agent collects each desktop's kolvane1.ini every Monday
morning, and also at random moments while a client runs; every copy is
checked to be a whole file. After each weekly collection kolvane1-report runs
with --since the previous week's JSON lines, and each desktop's reported state
is set beside the truth at the moment of collection.

    fleet.py --bin BUILD/bin --out DIR [--desktops N] [--weeks W] [--seed S]
             [--jobs J] [--plant KIND] [--extra-event JSON] [--twins K]

It writes DIR/summary.json, DIR/fleet.html and DIR/truth.jsonl, prints the
truth table, the detection delays and the load, and exits 1 when a collected
copy was torn, the simulated client caught a handle fault, or a disagreement
between the truth and the report is no documented blind spot.
"""

import argparse
import datetime
import html
import json
import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from multiprocessing import Pool

DAY = 86400
WEEK = 7 * DAY
EPOCH = datetime.datetime(2026, 1, 5)  # a Monday, 00:00, the desktops' local time
COLLECT_AT = 6 * 3600  # the weekly collection: Monday 06:00, before the first client starts
STALE_DAYS = 14  # kolvane1-report's default, the threshold docs/report.md gives
KEYS = ["MailServer", "LastReplication", "LocalMailFile", "UsingLocalReplica",
        "LastReplicationCheck", "ClusterServers", "TemplateName", "TemplateVersion",
        "TemplateBuildDate"]
TEMPLATES = [("StdMail", "9.0.1", "14.03.2025 09:30:00"), ("StdMail", "9.0.2", "02.02.2026 10:00:00")]
# A kill at one of these client calls of a survey (the data directory opened,
# the replica looked up, the replica opened) stops it before any key after
# MailServer is written, on both roads: the killed survey leaves the file as a
# failed one does. Kills at later calls would leave keys of a half-finished
# survey, which the truth could not predict without the library's own order.
KILL_CALLS = (2, 3, 4)
DESKTOP_EVENTS = ("replica_stop", "replica_removed", "wrong_directory", "desktop_off",
                  "killed", "full_disk", "second_link", "other_owner", "clock_off")


class FleetError(Exception):
    """A session, the report or a twin failed: the fleet stops and says so.
    An Exception, not SystemExit, so that it crosses from a worker process of
    the pool to the main one (a worker that exits instead leaves the pool
    waiting for its task for ever)."""


def stamp(t):
    """Seconds after EPOCH as the client's date-time text."""
    return (EPOCH + datetime.timedelta(seconds=t)).strftime("%Y-%m-%dT%H:%M:%S")


def minute_text(t):
    """Seconds after EPOCH as the status file's twelve digits."""
    return (EPOCH + datetime.timedelta(seconds=t)).strftime("%Y%m%d%H%M")


def floor_minute(t):
    return t - t % 60


# ---------------------------------------------------------------- the world

def make_world(seed, n, weeks):
    """Servers, desktops and the events that befall them, all from `seed`.

    Each desktop draws from a generator of its own (seeded by the seed and its
    name), so adding or changing one desktop's event leaves every other
    desktop's life as it was."""
    rng = random.Random(f"{seed}:world")
    horizon = weeks * WEEK
    sites = max(2, n // 100)
    servers = {}
    for s in range(sites):
        a, b = f"Mail{2 * s + 1:03d}/Acme", f"Mail{2 * s + 2:03d}/Acme"
        servers[a] = {"site": s, "cluster": [b, "Hub01/Acme"]}
        servers[b] = {"site": s, "cluster": [a, "Hub01/Acme"]}
    events = []
    for name in sorted(servers):
        # About one outage per server in a quarter: hours or days.
        if rng.random() < 0.7 * weeks / 13:
            start = rng.randrange(horizon // DAY) * DAY + rng.randrange(6 * 3600, 12 * 3600)
            length = rng.choice([rng.randrange(2, 9) * 3600, rng.randrange(1, 4) * DAY])
            events.append({"t": start, "kind": "server_down", "server": name, "until": start + length})
    rollout = min(2 * WEEK, horizon // 3)  # the roll-out of the new template begins here
    desktops = []
    for i in range(n):
        name = f"pc{i:05d}"
        r = random.Random(f"{seed}:{name}")
        site = i % sites
        server = f"Mail{2 * site + 1 + r.randrange(2):03d}/Acme"
        d = {"name": name, "site": f"site{site:02d}", "index": i, "server": server,
             "user": f"User {i:05d}/Acme", "mailfile": f"mail\\u{i:05d}.oxf",
             "rid": f"8525{i:04X}:00{i * 7919 % 0xFFFFFF:06X}",
             "road": "dir" if r.random() < 0.25 else "ini",
             "has_replica": r.random() < 0.92,
             "last_repl": -r.randrange(3600, 3 * DAY),
             "start_minute": min(max(int(r.gauss(510, 40)), 420), 630),
             "template_at": rollout + r.randrange(2 * WEEK)}
        desktops.append(d)

        def at():
            return r.randrange(horizon // DAY) * DAY + r.randrange(DAY)
        if r.random() < 0.08:
            events.append({"t": at(), "kind": "replica_stop", "desktop": name})
        if r.random() < 0.03:
            events.append({"t": at(), "kind": "replica_removed", "desktop": name})
        if d["road"] == "dir" and r.random() < 0.06:
            events.append({"t": at(), "kind": "wrong_directory", "desktop": name})
        if r.random() < 0.04:
            t = at()
            events.append({"t": t, "kind": "desktop_off", "desktop": name,
                           "until": t + r.randrange(2, 6) * WEEK})
        if r.random() < 0.05:
            events.append({"t": at(), "kind": "killed", "desktop": name,
                           "call": r.choice(KILL_CALLS)})
        if r.random() < 0.02:
            t = at()
            events.append({"t": t, "kind": "full_disk", "desktop": name,
                           "until": t + r.randrange(1, 21) * DAY})
        if r.random() < 0.02:
            events.append({"t": at(), "kind": "second_link", "desktop": name})
        if r.random() < 0.01:
            events.append({"t": at(), "kind": "other_owner", "desktop": name})
        if r.random() < 0.02:
            events.append({"t": at(), "kind": "clock_off", "desktop": name,
                           "offset": r.choice([-1, 1]) * r.randrange(2, 7) * 3600})
        # A client left running for two to three weeks while its user is
        # away: the only way the library's weekly window comes round. The
        # simulated client's world is fixed for a session, so such a desktop
        # has no other event, is on the ini road, and its replica does not
        # replicate while the user is away.
        left = random.Random(f"{seed}:{name}:left")
        if d["road"] == "ini" and weeks >= 5 and left.random() < 0.04:
            events[:] = [e for e in events if e.get("desktop") != name]
            events.append({"t": left.randrange(1, weeks - 3) * WEEK, "kind": "left_running",
                           "desktop": name, "length": left.randrange(15, 21) * DAY})
    events.sort(key=lambda e: (e["t"], e["kind"], e.get("desktop", e.get("server", ""))))
    return {"seed": seed, "weeks": weeks, "servers": servers, "desktops": desktops,
            "events": events}


# ---------------------------------------------------------------- a desktop's life

class Desktop:
    """The truth of one desktop, moved on by its events and its sessions."""

    def __init__(self, d, events, outages):
        self.d = d
        self.events = sorted(events, key=lambda e: e["t"])
        self.outages = outages  # (start, end) of the desktop's mail server
        self.has_replica = d["has_replica"]
        self.replicating = True
        self.last_repl = d["last_repl"]
        self.dir_wrong = False
        self.off_until = -1
        self.disk_full_until = -1
        self.clock_off = 0
        self.kill_next = 0
        self.left_running = 0
        self.template = TEMPLATES[0]
        self.file_exists = False
        self.last_survey = None  # what the last completed survey saw
        self.last_session = None
        self.moved = []  # (time, kind) of each event as it took effect

    def server_up(self, t):
        return not any(a <= t < b for a, b in self.outages)

    def apply_events(self, upto, work):
        while self.events and self.events[0]["t"] <= upto:
            e = self.events.pop(0)
            k = e["kind"]
            if k == "replica_stop":
                self.replicating = False
            elif k == "replica_removed":
                self.has_replica = False
            elif k == "wrong_directory":
                self.dir_wrong = True
            elif k == "desktop_off":
                self.off_until = e["until"]
            elif k == "killed":
                self.kill_next = e["call"]
            elif k == "full_disk":
                self.disk_full_until = e["until"]
            elif k == "clock_off":
                self.clock_off = e["offset"]
            elif k == "left_running":
                self.left_running = e["length"]
            elif k in ("second_link", "other_owner"):
                status = os.path.join(work, "data", "kolvane1.ini")
                if os.path.exists(status):
                    if k == "second_link":
                        os.makedirs(os.path.join(work, "backup"), exist_ok=True)
                        link = os.path.join(work, "backup", "kolvane1.ini")
                        if not os.path.exists(link):
                            os.link(status, link)
                    else:
                        try:
                            os.chown(status, 54321, 54321)
                        except PermissionError:
                            # Only the superuser hands a file to another
                            # owner: without that right the event cannot
                            # happen here, and the summary counts it as not
                            # set up rather than stopping the fleet.
                            self.moved.append((e["t"], "other_owner not set up"))
                            continue
                else:
                    # Nothing to link or hand over yet: the event waits for the file.
                    self.events.insert(0, dict(e, t=upto + DAY))
                    self.events.sort(key=lambda x: x["t"])
                    continue
            self.moved.append((e["t"], k))
        if self.d["template_at"] is not None and upto >= self.d["template_at"]:
            self.template = TEMPLATES[1]

    def truth_at(self, t):
        """What a survey at `t` would find, and whether the desktop surveys."""
        age = t - self.last_repl
        if not self.has_replica:
            repl = "no-local-replica"
        elif age < 30 * DAY:
            repl = "healthy"
        elif age < 45 * DAY:
            repl = "replica-lagging"
        else:
            repl = "replica-dead"
        return repl

    def record_survey(self, t):
        """Keep what a survey completed at `t` saw as the last one: the code
        its replica's age gives, and the facts the file then holds."""
        code = {"healthy": "1", "replica-lagging": "2"}.get(self.truth_at(t), "0")
        self.last_survey = {"t": t, "check": floor_minute(t + self.clock_off), "code": code,
                            "local": self.has_replica,
                            "last_repl": floor_minute(self.last_repl + self.clock_off)
                            if code != "0" else None,
                            "template": self.template[1] if code != "0" else "no local replica"}


def scenario_for(dt, s, length, plant):
    """The client's world for the session that starts at `s`."""
    d = dt.d
    off = dt.clock_off
    up = dt.server_up(s)
    ini = ["[Ostra]", "Directory=data", "MailServer=" + d["server"]]
    if d["road"] == "ini":
        # The sequence number names the entry that holds the replica ID.
        ini[2:2] = ["NewMailSeqNum=17", f"NewMailSeqNum{d['rid']}=17"]
    servers = {}
    if up:
        servers[d["server"]] = {
            "users": [{"name": d["user"], "items": {
                "MailServer": d["server"],
                "MailFile": "mail\\moved.oxf" if dt.dir_wrong else d["mailfile"]}}],
            "databases": [{"path": d["mailfile"], "replica_id": d["rid"]}],
            "cluster": list(dt_cluster(d))}
    local = []
    if dt.has_replica:
        seen = dt.last_repl - (20 * DAY if plant == "stale-replication" else 0)
        name, version, built = dt.template
        day, month, year = built[:2], built[3:5], built[6:10]
        local.append({"path": d["mailfile"], "replica_id": d["rid"],
                      "history": [{"after": seen - s}],
                      "notes": [{"id": 262, "class": 1024, "items": {
                          "$Title": "$TemplateBuild", "$TemplateBuildName": name,
                          "$TemplateBuild": version,
                          "$TemplateBuildDate": {"time": f"{year}-{month}-{day}T{built[11:]}"}}}]})
    ev = [{"at": 0, "notify": 73}, {"at": 1, "notify": 63, "path": "names.oxd"},
          {"at": 3, "notify": 63, "path": "<data>\\cache.oxw"}]
    # The databases a client opens in its first half minute: each is a
    # notification, so a failing survey is retried at each (start grace).
    ev += [{"at": a, "notify": 63, "path": f"mail\\folder{a}.oxf"} for a in range(5, 30, 2)]
    ev += [{"at": a, "notify": 63, "path": "names.oxd"} for a in range(1800, length, 1800)]
    ev.append({"at": length, "notify": 69})
    return {"description": f"{d['name']} session at {stamp(s)}",
            "generated_by": "sim/fleet/fleet.py",
            "clock": {"start": stamp(s + off), "tz_offset_minutes": 0},
            "client": {"user": d["user"], "config": {"MailServer": d["server"]}},
            "files": [{"dir": "program", "name": "ostra.ini", "lines": ini}],
            "servers": servers, "local_databases": local, "events": ev}


_WORLD = {}


def dt_cluster(d):
    return _WORLD["servers"][d["server"]]["cluster"]


def parse_ini(text):
    """The keys of a status file, or None when it is no whole file."""
    # The padding an in-place write leaves before its cut (vertical tabs),
    # and blank lines at the end, which every reader passes over.
    lines = text.rstrip("\v").split("\n")
    if lines[-1] != "":
        return None  # the last line has no line end: cut short
    lines = lines[:-1]
    while lines and lines[-1].strip("\r") == "":
        lines.pop()
    if not lines or lines[0].rstrip("\r") != "[MailReplication]":
        return None
    keys = {}
    for line in lines[1:]:
        line = line.rstrip("\r")
        key, eq, value = line.partition("=")
        if not eq or key not in KEYS or key in keys:
            return None
        keys[key] = value
    return keys


def whole_copy(copy, before, after, passing):
    """A copy is whole when it is a status file and each key holds its value
    from before the session, from after it, or the one a survey writes on its
    way (`passing`: a survey whose code ends as 0 writes LastReplication and
    removes it again): a key write is one step."""
    if copy == b"" and before in (None, b""):
        return True
    keys = parse_ini(copy.decode("latin-1"))
    if keys is None:
        return False
    old = parse_ini(before.decode("latin-1")) if before else {}
    new = parse_ini(after.decode("latin-1")) if after else {}
    if old is None or new is None:
        return False
    return all(v in (old.get(k), new.get(k), passing.get(k)) for k, v in keys.items())


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def run_session(cfg, dt, s, length, work, live, collect=()):
    """One client session; returns the driver's facts (None if killed).
    `collect`: (seconds into the session, file) of the copies made while it runs."""
    sc = scenario_for(dt, s, length, cfg["plant"])
    path = os.path.join(work, "session.json")
    with open(path, "w") as f:
        json.dump(sc, f)
    cmd = cfg["session"] + ["--workdir", work] + [
        x for at, dest in collect for x in ("--collect", f"{at}={dest}")] + [path]
    kill = dt.kill_next
    if dt.d["name"] in cfg["twins"] and s < WEEK:
        # The Windows twin plays the same sessions of the first week.
        twin = os.path.join(cfg["out"], "twins", dt.d["name"])
        os.makedirs(twin, exist_ok=True)
        with open(os.path.join(twin, f"{s:07d}.json"), "w") as f:
            json.dump(sc, f)
        if kill:
            with open(os.path.join(twin, f"{s:07d}.kill"), "w") as f:
                f.write(str(kill))
    if kill:
        cmd[1:1] = ["--kill-call", str(kill)]
    full = s < dt.disk_full_until

    def limits():
        # A full disk: no file of this process may grow (a write fails with
        # EFBIG, the file system's answer to a file that may not grow).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    status = os.path.join(work, "data", "kolvane1.ini")
    copies = []
    before = read_or_none(status) if live else None
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cfg["env"],
                         preexec_fn=limits if full else None)
    if live:
        # The inventory agent's copy while the client writes: a plain read.
        while p.poll() is None:
            c = read_or_none(status)
            if c and cfg["plant"] == "torn-copy":
                c = c[: len(c) // 2]  # an agent that stops reading half-way
            if c is not None and (not copies or copies[-1] != c):
                copies.append(c)
    out, err = p.communicate()
    if kill:
        dt.kill_next = 0
        if p.returncode != 137:
            raise FleetError(f"{dt.d['name']}: the session to be killed ended {p.returncode}: {err.decode()}")
        facts = None
    else:
        if p.returncode not in (0, 1):
            raise FleetError(f"{dt.d['name']}: session failed ({p.returncode}): {err.decode()}")
        facts = json.loads(out)
    check = None
    if live:
        after = read_or_none(status)
        passing = {}
        if sc["local_databases"]:
            seen = s + dt.clock_off + sc["local_databases"][0]["history"][0]["after"]
            passing["LastReplication"] = minute_text(floor_minute(seen))
        torn = [c for c in copies if not whole_copy(c, before, after, passing)]
        check = {"copies": len(copies), "torn": len(torn),
                 "padded": sum(1 for c in copies if c.endswith(b"\v")),
                 "example": torn[0].decode("latin-1") if torn else None}
        if copies:
            dest = os.path.join(cfg["out"], "collect", "live", dt.d["site"], dt.d["name"])
            os.makedirs(dest, exist_ok=True)
            with open(os.path.join(dest, "kolvane1.ini"), "wb") as f:
                f.write(copies[-1])
    return facts, full, kill, check


def simulate_desktop(args):
    cfg, d, events, outages = args
    _WORLD["servers"] = cfg["servers"]
    dt = Desktop(d, events, outages)
    r = random.Random(f"{cfg['seed']}:{d['name']}:days")
    live_r = random.Random(f"{cfg['seed']}:{d['name']}:live")
    work = os.path.join(cfg["out"], "desktops", d["site"], d["name"])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    weeks = cfg["weeks"]
    collections = [k * WEEK + COLLECT_AT for k in range(1, weeks + 1)]
    snapshots, loads, checks = [], [], {"copies": 0, "torn": 0, "padded": 0, "examples": [],
                                  "sessions": 0}
    sessions = 0
    model_faults = []  # files that disagree with the model after a session
    starts = []  # per client start: road, server up, surveys, server requests
    faults = []

    def collect(t):
        dt.apply_events(t, work)
        k = t // WEEK
        dest = os.path.join(cfg["out"], "collect", f"week-{k:02d}", d["site"], d["name"])
        copy = read_or_none(os.path.join(work, "data", "kolvane1.ini"))
        if copy is not None:
            os.makedirs(dest, exist_ok=True)
            with open(os.path.join(dest, "kolvane1.ini"), "wb") as f:
                f.write(copy)
        snapshots.append(snapshot(dt, t, copy))

    def left_running(s, length):
        """A session of weeks: the weekly collections inside it are copied by
        the session itself at their moments, and the surveys it runs are
        those the weekly window allows, checked against the model's."""
        inside = []
        while collections and collections[0] < s + length:
            tc = collections.pop(0)
            k = tc // WEEK
            dest = os.path.join(cfg["out"], "collect", f"week-{k:02d}", d["site"], d["name"])
            os.makedirs(dest, exist_ok=True)
            inside.append((tc, os.path.join(dest, "kolvane1.ini")))
        facts, _, _, _ = run_session(cfg, dt, s, length, work, False,
                                     [(tc - s, dest) for tc, dest in inside])
        faults.extend(f"{d['name']}: {x}" for x in facts["handle_faults"])
        # The schedule: a survey at the cache's opening, then one at the first
        # database opened more than seven days after the window began.
        window, due = 0, [3]
        for a in range(1800, length, 1800):
            if a - window > 7 * DAY:
                window = a
                due.append(a)
        ran = [x[0] for x in facts["surveys"]]
        window_surveys[0] += max(0, len(ran) - 1)
        if ran != due:
            model_faults.append(f"{d['name']}: a client running {length // DAY} days surveyed at {ran} "
                                f"seconds, the weekly window says {due}")
        for at, lookups, opens, cluster in facts["surveys"]:
            loads.append((s + at, d["road"], dt.server_up(s), lookups + opens + cluster))
        starts.append((d["road"], dt.server_up(s), len(facts["surveys"]),
                       sum(sum(x[1:]) for x in facts["surveys"])))

        def surveyed(t):
            dt.record_survey(t)
        dt.file_exists = True
        for tc, dest in inside:
            for a in due:
                if s + a < tc and (dt.last_survey is None or dt.last_survey["t"] < s + a):
                    surveyed(s + a)
            dt.last_session = tc  # the client is running
            snapshots.append(snapshot(dt, tc, read_or_none(dest)))
        for a in due:
            if dt.last_survey is None or dt.last_survey["t"] < s + a:
                surveyed(s + a)
        dt.last_session = s + length
        nonlocal sessions
        sessions += 1

    resume = -1
    window_surveys = [0]  # surveys a new weekly window started, in sessions of weeks
    for day in range(weeks * 7):
        if day % 7 >= 5:
            continue
        s = day * DAY + (d["start_minute"] + r.randrange(-20, 21)) * 60 + r.randrange(60)
        length = r.randrange(6 * 3600, 10 * 3600)
        absent = r.random() < 0.03
        while collections and collections[0] <= s:
            collect(collections.pop(0))
        if s < resume:
            continue
        dt.apply_events(s, work)
        if dt.left_running:
            resume = s + dt.left_running
            left_running(s, dt.left_running)
            dt.left_running = 0
            continue
        if absent or s < dt.off_until:
            continue
        live = live_r.random() < cfg["live_share"] or (
            os.path.exists(os.path.join(work, "backup")) and live_r.random() < 0.5)
        facts, full, killed, check = run_session(cfg, dt, s, length, work, live)
        sessions += 1
        dt.last_session = s
        if check:
            checks["sessions"] += 1
            checks["copies"] += check["copies"]
            checks["torn"] += check["torn"]
            checks["padded"] += check["padded"]
            if check["example"] and len(checks["examples"]) < 3:
                checks["examples"].append({"desktop": d["name"], "copy": check["example"]})
        up = dt.server_up(s)
        starts.append((d["road"], up, len(facts["surveys"]) if facts else 1,
                       sum(sum(x[1:]) for x in facts["surveys"]) if facts else 0))
        if facts:
            faults += [f"{d['name']}: {x}" for x in facts["handle_faults"]]
            for at, lookups, opens, cluster in facts["surveys"]:
                loads.append((s + at, d["road"], up, lookups + opens + cluster))
        elif killed:
            loads.append((s + 3, d["road"], up, 0))
        # What the world lets the survey do, independent of what it wrote.
        if not full and not (killed and killed < 2):
            dt.file_exists = True
        completes = not full and not killed and (
            d["road"] == "ini" or (up and not dt.dir_wrong))
        if completes:
            dt.record_survey(s + 3)
        # The file after each session against the model: the time of the
        # last completed survey is the one the file holds.
        keys = parse_ini((read_or_none(os.path.join(work, "data", "kolvane1.ini")) or b"").decode("latin-1")) or {}
        want = minute_text(dt.last_survey["check"]) if dt.last_survey else None
        if keys.get("LastReplicationCheck") != want:
            model_faults.append(f"{d['name']}: after the session at {stamp(s)} LastReplicationCheck is "
                          f"{keys.get('LastReplicationCheck')}, the model's last completed survey {want}")
        if dt.has_replica and dt.replicating and up:
            dt.last_repl = s + length - r.randrange(60, 3600)
    while collections:
        collect(collections.pop(0))
    return {"name": d["name"], "site": d["site"], "road": d["road"], "snapshots": snapshots,
            "loads": loads, "starts": starts, "checks": checks, "sessions": sessions, "faults": faults, "model_faults": model_faults,
            "window_surveys": window_surveys[0], "moved": dt.moved}


def snapshot(dt, t, copy):
    """The truth at a collection, and what the last completed survey saw."""
    recent = dt.last_session is not None and t - dt.last_session <= STALE_DAYS * DAY
    ls = dt.last_survey
    surveyed = ls is not None and t - ls["t"] <= STALE_DAYS * DAY
    if not recent:
        truth = "off"
    elif not surveyed:
        truth = "surveys-failing"
    else:
        truth = dt.truth_at(t)
    return {"t": t, "truth": truth, "file": copy is not None, "last_survey": ls,
            "clock_off": dt.clock_off, "template": dt.template[1]}


# ---------------------------------------------------------------- the report against the truth

def expected_from_survey(snap, stale_days):
    """The state the report must show, from what the last completed survey saw."""
    if not snap["file"]:
        return "absent"
    ls = snap["last_survey"]
    if ls is None:
        return "survey-failed"
    if (floor_minute(snap["t"]) - ls["check"]) // 60 > stale_days * 1440:
        return "survey-stale"
    if ls["code"] == "1":
        return "healthy"
    if ls["code"] == "2":
        return "replica-lagging"
    return "replica-dead" if ls["local"] else "no-local-replica"


TRUTH_SHOWS = {"healthy": "healthy", "replica-lagging": "replica-lagging",
               "replica-dead": "replica-dead", "no-local-replica": "no-local-replica",
               "off": "survey-stale", "surveys-failing": "survey-stale"}


def blind_spot(snap, expect, truth_state):
    """Why the report, right about the last survey, differs from the truth."""
    ls = snap["last_survey"]
    if expect in ("survey-failed", "absent"):
        return "no survey has completed yet"
    if snap["clock_off"] and ls is not None:
        # Had the desktop's clock been right, would the report have agreed?
        true_time = dict(snap, last_survey=dict(ls, check=floor_minute(ls["t"])))
        if expected_from_survey(true_time, STALE_DAYS) == TRUTH_SHOWS.get(truth_state):
            return "desktop clock off: the survey's age is off by hours"
    if truth_state in ("off", "surveys-failing"):
        return f"no survey for a while, within --stale-days ({STALE_DAYS})"
    return "changed after the last survey"


def judge(world, results, out, bins, stale_days):
    """Runs the weekly reports and holds each desktop's state against the truth."""
    by_name = {r["name"]: r for r in results}
    weeks = world["weeks"]
    table, spots, faults = {}, {}, []
    reports = {}
    prev = None
    for k in range(1, weeks + 1):
        folder = os.path.join(out, "collect", f"week-{k:02d}")
        os.makedirs(folder, exist_ok=True)
        jsonl = os.path.join(out, "report", f"week-{k:02d}.jsonl")
        os.makedirs(os.path.dirname(jsonl), exist_ok=True)
        t = k * WEEK + COLLECT_AT
        cmd = [bins["report"], "--no-progress", "--jsonl", jsonl, "--now", minute_text(t),
               "--stale-days", str(stale_days)]
        if prev:
            cmd += ["--since", prev]
        if k == weeks:
            cmd += ["--html", os.path.join(out, "report", "last-week.html")]
        p = subprocess.run(cmd + [folder], capture_output=True, text=True)
        if p.returncode not in (0, 1, 3):
            raise SystemExit(f"kolvane1-report failed ({p.returncode}): {p.stderr}")
        if p.returncode == 3:
            open(jsonl, "w").close()
        rows = {}
        with open(jsonl) as f:
            for line in f:
                o = json.loads(line)
                if "desktop" in o:
                    rows[o["desktop"].split("/")[-1]] = o
        reports[k] = rows
        prev = jsonl if p.returncode != 3 else None
        for name, r in by_name.items():
            snap = r["snapshots"][k - 1]
            row = rows.get(name)
            got = row["state"] if row else "absent"
            truth = snap["truth"]
            table.setdefault(truth, {}).setdefault(got, 0)
            table[truth][got] += 1
            expect = expected_from_survey(snap, STALE_DAYS)
            wanted = TRUTH_SHOWS[truth]
            if truth in ("off", "surveys-failing"):
                # No survey for a while: the report says so by the state the
                # file allows: none at all, only failed ones, or an old one.
                wanted = ("absent" if not snap["file"] else
                          "survey-failed" if snap["last_survey"] is None else "survey-stale")
            if got == wanted:
                pass
            elif got == expect:
                why = blind_spot(snap, expect, truth)
                spots[why] = spots.get(why, 0) + 1
            else:
                faults.append(f"week {k} {name}: reported {got}, truth {truth}, "
                              f"the last survey says {expect}")
            ls = snap["last_survey"]
            if row and got in ("healthy", "replica-lagging") and ls and got == expect:
                if row.get("LastReplication") != minute_text(ls["last_repl"]):
                    faults.append(f"week {k} {name}: LastReplication {row.get('LastReplication')}, "
                                  f"the last survey saw {minute_text(ls['last_repl'])}")
                if row.get("TemplateVersion") != ls["template"]:
                    faults.append(f"week {k} {name}: TemplateVersion {row.get('TemplateVersion')}, "
                                  f"the last survey saw {ls['template']}")
    return table, spots, faults, reports


# What the report shows for each kind of event, for the delay from the event
# to the first weekly report that shows it.
SHOWN_BY = {
    "replica_stop": lambda row: row and row["state"] in ("replica-lagging", "replica-dead"),
    "replica_removed": lambda row: row and row["state"] == "no-local-replica",
    "wrong_directory": lambda row: row and row["state"] in ("survey-stale", "survey-failed"),
    "desktop_off": lambda row: row and row["state"] == "survey-stale",
    "full_disk": lambda row: row and row["state"] == "survey-stale",
    "template": lambda row: row and row.get("TemplateVersion") == TEMPLATES[1][1],
}


def delays(world, results, reports):
    out = {}
    by_name = {r["name"]: r for r in results}
    items = [(e["t"], e["kind"], e["desktop"]) for e in world["events"] if "desktop" in e]
    items += [(d["template_at"], "template", d["name"]) for d in world["desktops"]
              if d["template_at"] is not None and d["has_replica"]]
    for t, kind, name in items:
        if kind not in SHOWN_BY or name not in by_name:
            continue
        first = None
        for k in sorted(reports):
            tk = k * WEEK + COLLECT_AT
            if tk > t and SHOWN_BY[kind](reports[k].get(name)):
                first = (tk - t) / DAY
                break
        out.setdefault(kind, []).append(first)
    summary = {}
    for kind, values in sorted(out.items()):
        shown = sorted(v for v in values if v is not None)
        summary[kind] = {"events": len(values), "shown": len(shown),
                         "median": round(statistics.median(shown), 1) if shown else None,
                         "p90": round(shown[min(len(shown) - 1, int(0.9 * len(shown)))], 1) if shown else None,
                         "worst": round(shown[-1], 1) if shown else None}
    return summary


def load(world, results):
    """Server requests by hour of the day: both roads, normal days and days
    of an outage of the desktop's server (start grace retries included)."""
    n = len(results)
    workdays = sum(1 for day in range(world["weeks"] * 7) if day % 7 < 5)
    outage_days = set()
    for e in world["events"]:
        if e["kind"] == "server_down":
            for day in range(e["t"] // DAY, (e["until"] - 1) // DAY + 1):
                outage_days.add((e["server"], day))
    server_of = {d["name"]: d["server"] for d in world["desktops"]}
    hours = {(road, kind): [0] * 24 for road in ("ini", "dir") for kind in ("normal", "outage")}
    peak10 = {}
    totals = {"surveys": 0, "requests": 0}
    for r in results:
        for t, road, up, requests in r["loads"]:
            kind = "normal" if up else "outage"
            hours[(road, kind)][(t % DAY) // 3600] += requests
            b = (t // 600, kind)
            peak10[b] = peak10.get(b, 0) + requests
            totals["surveys"] += 1
            totals["requests"] += requests
    ndays = max(1, workdays)
    by_hour = []
    for h in range(24):
        row = {"hour": h}
        for (road, kind), counts in hours.items():
            row[f"{road}_{kind}"] = counts[h]
        # Requests per second in an average working day, fleet-wide.
        row["per_second"] = round(sum(c[h] for c in hours.values()) / ndays / 3600, 4)
        by_hour.append(row)
    busiest = max(by_hour, key=lambda x: x["per_second"])
    worst10 = max(peak10.items(), key=lambda x: x[1]) if peak10 else ((0, "normal"), 0)
    scale = {}
    for target in (100000, 1000000):
        f = target / n
        scale[str(target)] = {
            "busiest_hour_per_second": round(busiest["per_second"] * f, 1),
            "worst_ten_minutes_per_second": round(worst10[1] / 600 * f, 1)}
    per_start = {}
    for r in results:
        for road, up, surveys, requests in r["starts"]:
            k = f"{road}_{'normal' if up else 'outage'}"
            e = per_start.setdefault(k, {"starts": 0, "surveys": 0, "requests": 0})
            e["starts"] += 1
            e["surveys"] += surveys
            e["requests"] += requests
    for e in per_start.values():
        e["surveys_per_start"] = round(e["surveys"] / e["starts"], 2)
        e["requests_per_start"] = round(e["requests"] / e["starts"], 2)
    return {"by_hour": by_hour, "busiest_hour": busiest["hour"], "totals": totals,
            "per_start": dict(sorted(per_start.items())),
            "worst_ten_minutes": {"start": stamp(worst10[0][0] * 600), "kind": worst10[0][1],
                                  "requests": worst10[1]},
            "scaled": scale, "workdays": workdays}


# ---------------------------------------------------------------- the Windows twins

def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_twins(out, names, win_bin, prefix):
    """Plays each twin's sessions of the first week with the Windows build
    under Wine, one after another (the presence object is machine-wide, and
    one prefix is one machine), and compares its status file with the one
    the native build left at the first collection, line ends apart."""
    exe = os.path.join(win_bin, "fleet", "ostracl.exe")
    dll = wine_path(os.path.join(win_bin, "kolvane1.dll"))
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        raise FleetError(f"{prefix} is no booted Wine prefix (make test makes one)")
    # A few prefixes side by side, each a machine of its own with its own
    # server; copied from the template, its system folder hard-linked (no
    # session writes there, and it is most of a prefix's size).
    groups = [sorted(names)[i::TWIN_PREFIXES] for i in range(TWIN_PREFIXES)]
    subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=os.path.abspath(prefix)))

    def play(i):
        mine = os.path.join(out, "wine", f"prefix{i}")
        shutil.rmtree(mine, ignore_errors=True)
        os.makedirs(os.path.join(mine, "drive_c", "windows"))
        subprocess.run(f"tar -C '{prefix}' --exclude=./drive_c/windows/system32 -cf - . | tar -C '{mine}' -xf - && "
                       f"cp -al '{prefix}/drive_c/windows/system32' '{mine}/drive_c/windows/'",
                       shell=True, check=True)
        env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=mine, WINEPATH=wine_path(win_bin))
        try:
            return [compare_twin(out, name, exe, dll, env) for name in groups[i]]
        finally:
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True)

    with ThreadPoolExecutor(TWIN_PREFIXES) as ex:
        outcomes = [x for group in ex.map(play, range(TWIN_PREFIXES)) for x in group]
    result = {"twins": 0, "equal": 0, "differ": []}
    for name, equal in outcomes:
        if equal is None:
            continue
        result["twins"] += 1
        if equal:
            result["equal"] += 1
        else:
            result["differ"].append(name)
    shutil.rmtree(os.path.join(out, "wine"), ignore_errors=True)
    return result


TWIN_PREFIXES = 4


def compare_twin(out, name, exe, dll, env):
    """Plays one twin's saved sessions; (name, equal), equal None without any."""
    folder = os.path.join(out, "twins", name)
    if not os.path.isdir(folder):
        return name, None  # no session in the first week: nothing to compare
    work = os.path.join(folder, "work")
    for f in sorted(x for x in os.listdir(folder) if x.endswith(".json")):
        sc = os.path.join(folder, f)
        kill = read_or_none(sc[:-5] + ".kill")
        cmd = ["wine", exe, "--extension", dll, "--workdir", wine_path(work)]
        if kill:
            cmd += ["--kill-call", kill.decode()]
        p = subprocess.run(cmd + [wine_path(sc)], capture_output=True, env=env)
        if p.returncode not in (0, 137) or (p.returncode == 137) != bool(kill):
            raise FleetError(f"the Windows twin {name} failed ({p.returncode}): "
                             f"{p.stderr.decode(errors='replace')}")
    mine = read_or_none(os.path.join(work, "data", "kolvane1.ini"))
    site = next(x for x in os.listdir(os.path.join(out, "collect", "week-01"))
                if os.path.isdir(os.path.join(out, "collect", "week-01", x, name)))
    native = read_or_none(os.path.join(out, "collect", "week-01", site, name, "kolvane1.ini"))
    return name, mine is not None and native is not None and mine.replace(b"\r\n", b"\n") == native


# ---------------------------------------------------------------- output

def bar_chart(title, labels, values, unit):
    """An inline SVG bar chart: no script, nothing fetched."""
    w, h, pad = 720, 220, 30
    top = max(values + [1])
    bw = (w - 2 * pad) / max(1, len(values))
    parts = [f'<figure><figcaption>{html.escape(title)}</figcaption>'
             f'<svg viewBox="0 0 {w} {h + 40}" width="100%" role="img">']
    for i, (label, v) in enumerate(zip(labels, values)):
        bh = (h - pad) * v / top
        x = pad + i * bw
        parts.append(f'<rect x="{x:.1f}" y="{h - bh:.1f}" width="{bw * 0.8:.1f}" height="{bh:.1f}" fill="#4a6fa5">'
                     f'<title>{html.escape(str(label))}: {v} {unit}</title></rect>')
        parts.append(f'<text x="{x + bw * 0.4:.1f}" y="{h + 14}" font-size="10" text-anchor="middle">'
                     f'{html.escape(str(label))}</text>')
    parts.append(f'<text x="{pad}" y="12" font-size="10">max {top} {html.escape(unit)}</text></svg></figure>')
    return "".join(parts)


def write_page(out, summary):
    states = sorted({s for row in summary["truth_table"].values() for s in row})
    rows = "".join(
        f"<tr><th>{html.escape(t)}</th>" + "".join(
            f"<td>{summary['truth_table'][t].get(s, 0)}</td>" for s in states) + "</tr>"
        for t in sorted(summary["truth_table"]))
    table = (f"<table><tr><th>truth \\ report</th>{''.join(f'<th>{html.escape(s)}</th>' for s in states)}</tr>"
             f"{rows}</table>")
    spots = "".join(f"<li>{html.escape(k)}: {v}</li>" for k, v in summary["blind_spots"].items())
    dl = summary["delays"]
    delay_chart = bar_chart("Median days from event to the first report that shows it",
                            list(dl), [v["median"] or 0 for v in dl.values()], "days")
    delay_rows = "".join(f"<tr><th>{html.escape(k)}</th><td>{v['events']}</td><td>{v['shown']}</td>"
                         f"<td>{v['median']}</td><td>{v['p90']}</td><td>{v['worst']}</td></tr>"
                         for k, v in dl.items())
    ld = summary["load"]["by_hour"]
    load_chart = bar_chart("Server requests per hour of the day (all weeks, both roads)",
                           [r["hour"] for r in ld],
                           [sum(v for k, v in r.items() if k not in ("hour", "per_second")) for r in ld],
                           "requests")
    # The report's own page, inside this one: the page stays one file that
    # fetches nothing.
    try:
        with open(os.path.join(out, "report", "last-week.html"), encoding="utf-8") as f:
            report_page = f.read()
    except OSError:
        report_page = "<p>The last week's report wrote no page (no status file was collected).</p>"
    per_start = "".join(
        f"<tr><th>{html.escape(k)}</th><td>{e['starts']}</td><td>{e['surveys_per_start']}</td>"
        f"<td>{e['requests_per_start']}</td></tr>" for k, e in summary["load"]["per_start"].items())
    scaled = "".join(
        f"<tr><th>{int(k):,}</th><td>{v['busiest_hour_per_second']}</td>"
        f"<td>{v['worst_ten_minutes_per_second']}</td></tr>" for k, v in summary["load"]["scaled"].items())
    page = f"""<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">
<title>kolvane1 fleet, seed {summary['seed']}</title>
<style>body{{font-family:sans-serif;max-width:60em;margin:auto}}table{{border-collapse:collapse}}
td,th{{border:1px solid #999;padding:2px 6px;text-align:right}}</style></head><body>
<h1>Fleet of {summary['desktops']} desktops over {summary['weeks']} weeks, seed {summary['seed']}</h1>
<p>Collected copies checked: {summary['collection']['copies']} while clients ran,
torn: {summary['collection']['torn']}. Faults (truth and report disagree outside the blind spots):
{len(summary['faults'])}.</p>
<h2>Truth at collection by reported state (all weekly collections)</h2>{table}
<h3>Blind spots</h3><ul>{spots}</ul>
<h2>Detection delays (simulated days)</h2>
<table><tr><th>event</th><th>events</th><th>shown</th><th>median</th><th>90th</th><th>worst</th></tr>{delay_rows}</table>
{delay_chart}
<h2>Load on the servers</h2>{load_chart}
<table><tr><th>road, server</th><th>client starts</th><th>surveys per start</th><th>requests per start</th></tr>{per_start}</table>
<p>Scaled on paper (same mix, same mornings), requests per second:</p>
<table><tr><th>desktops</th><th>busiest hour</th><th>worst ten minutes</th></tr>{scaled}</table>
<h2>The report of the last week</h2>
<iframe title="the report of the last week" srcdoc="{html.escape(report_page)}" style="width:100%;height:60em;border:1px solid #999"></iframe>
</body></html>
"""
    with open(os.path.join(out, "fleet.html"), "w") as f:
        f.write(page)


def print_summary(s):
    print(f"fleet: {s['desktops']} desktops, {s['weeks']} weeks, seed {s['seed']}, "
          f"{s['sessions']} client sessions; {s['weekly_window_surveys']} surveys when a weekly "
          f"window came round in a client left running")
    states = sorted({x for row in s["truth_table"].values() for x in row})
    print("truth at collection \\ reported state:")
    print("  " + " ".join(f"{x:>17}" for x in ["truth"] + states))
    for t in sorted(s["truth_table"]):
        print("  " + " ".join(f"{x:>17}" for x in [t] + [str(s["truth_table"][t].get(x, 0)) for x in states]))
    for k, v in s["blind_spots"].items():
        print(f"  blind spot: {k}: {v}")
    h = s["healthy_in_truth_not"]
    if h["reported_healthy"]:
        print(f"  reported healthy: {h['reported_healthy']}, of them not healthy in truth: "
              f"{h['not_healthy_in_truth']} ({100 * h['not_healthy_in_truth'] / h['reported_healthy']:.2f} %)")
    print(f"  faults: {len(s['faults'])}")
    for f in s["faults"][:10]:
        print(f"    {f}")
    print("delay from event to the first weekly report that shows it (days):")
    for k, v in s["delays"].items():
        print(f"  {k:16} events {v['events']:4}  shown {v['shown']:4}  median {v['median']}  "
              f"90th {v['p90']}  worst {v['worst']}")
    ld = s["load"]
    print(f"load: {ld['totals']['requests']} server requests in {ld['totals']['surveys']} surveys; "
          f"busiest hour {ld['busiest_hour']:02d}:00")
    for r in ld["by_hour"]:
        if any(v for k, v in r.items() if k not in ("hour", "per_second")):
            print(f"  {r['hour']:02d}:00  ini {r['ini_normal']:6} (outage {r['ini_outage']:5})  "
                  f"dir {r['dir_normal']:6} (outage {r['dir_outage']:5})  {r['per_second']} /s")
    for k, e in ld["per_start"].items():
        print(f"  {k:11} {e['starts']:7} client starts: {e['surveys_per_start']} surveys and "
              f"{e['requests_per_start']} server requests per start")
    for target, v in ld["scaled"].items():
        print(f"  at {int(target):,} desktops: busiest hour {v['busiest_hour_per_second']} /s, "
              f"worst ten minutes {v['worst_ten_minutes_per_second']} /s")
    c = s["collection"]
    print(f"collection: {c['weekly']} weekly copies, {c['copies']} copies while clients ran "
          f"({c['sessions']} sessions; {c['padded']} with an in-place write's padding), torn {c['torn']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the build's bin folder")
    ap.add_argument("--out", required=True)
    ap.add_argument("--desktops", type=int, default=200)
    ap.add_argument("--weeks", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--live-share", type=float, default=0.03,
                    help="share of sessions during which the agent copies the file")
    ap.add_argument("--plant", choices=["stale-replication", "wrong-threshold", "torn-copy"],
                    help="a planted fault the run must catch")
    ap.add_argument("--extra-event", action="append", default=[],
                    help="one more event, as JSON ({\"t\":..., \"kind\":..., \"desktop\":...})")
    ap.add_argument("--twins", type=int, default=0,
                    help="desktops whose first week also runs on the Windows build under Wine")
    ap.add_argument("--win-bin", help="the Windows build's bin folder (for --twins)")
    ap.add_argument("--wine-prefix", help="the Wine prefix the twins run in")
    args = ap.parse_args()

    out = os.path.abspath(args.out)
    # Only a folder this program made is emptied (it carries a marker): an
    # --out that names someone's folder by mistake is refused untouched.
    if os.path.exists(out):
        if not os.path.exists(os.path.join(out, ".fleet-out")):
            raise SystemExit(f"fleet: {out} exists and was not made by fleet.py; name another --out")
        shutil.rmtree(out)
    os.makedirs(out)
    open(os.path.join(out, ".fleet-out"), "w").close()
    bins = {"session": os.path.join(args.bin, "fleet", "ostracl"),
            "extension": os.path.join(args.bin, "kolvane1.so"),
            "report": os.path.join(args.bin, "kolvane1-report")}
    # A program missing is named by its path: the build has not made it.
    for k, p in bins.items():
        if not os.path.exists(p):
            raise SystemExit(f"fleet: {p} is missing: build first")
    world = make_world(args.seed, args.desktops, args.weeks)
    for e in args.extra_event:
        world["events"].append(json.loads(e))
    world["events"].sort(key=lambda e: (e["t"], e["kind"], e.get("desktop", e.get("server", ""))))
    with open(os.path.join(out, "truth.jsonl"), "w") as f:
        for e in world["events"]:
            f.write(json.dumps(e, sort_keys=True) + "\n")
    cfg = {"seed": args.seed, "weeks": args.weeks, "out": out, "plant": args.plant,
           "servers": world["servers"], "live_share": args.live_share,
           "session": [bins["session"], "--extension", bins["extension"]],
           # Each desktop is a machine of its own: its presence object and log
           # lock live in its own runtime folder, never in one given from outside.
           "env": {k: v for k, v in os.environ.items()
                   if k not in ("KOLVANE1_RUNTIME_DIR", "KOLVANE1_SYSTEM_DIR")}}
    # Twins: desktops whose first week holds nothing the Windows side cannot
    # be given (a file-size limit, a second link, another owner).
    unfit = {e["desktop"] for e in world["events"]
             if e["kind"] in ("full_disk", "second_link", "other_owner") and e["t"] < 2 * WEEK}
    cfg["twins"] = [d["name"] for d in world["desktops"] if d["name"] not in unfit][:args.twins]
    if args.twins and not (args.win_bin and args.wine_prefix):
        raise SystemExit("fleet: --twins needs --win-bin and --wine-prefix")
    outages = {}
    for e in world["events"]:
        if e["kind"] == "server_down":
            outages.setdefault(e["server"], []).append((e["t"], e["until"]))
    work = []
    for d in world["desktops"]:
        mine = [e for e in world["events"] if e.get("desktop") == d["name"]]
        work.append((cfg, d, mine, outages.get(d["server"], [])))
    # The twins' desktops first, so that their Windows sessions run under
    # Wine beside the rest of the fleet rather than after it.
    first = [w for w in work if w[1]["name"] in cfg["twins"]]
    rest = [w for w in work if w[1]["name"] not in cfg["twins"]]
    with Pool(args.jobs) as pool, ThreadPoolExecutor(1) as background:
        results = pool.map(simulate_desktop, first)
        windows = background.submit(run_twins, out, cfg["twins"], args.win_bin,
                                    args.wine_prefix) if args.twins else None
        results += pool.map(simulate_desktop, rest, chunksize=4)
        twins = windows.result() if windows else None
    results.sort(key=lambda r: r["name"])
    stale_days = 7 if args.plant == "wrong-threshold" else STALE_DAYS
    table, spots, faults, reports = judge(world, results, out, bins, stale_days)
    handle_faults = [f for r in results for f in r["faults"]]
    faults = [f for r in results for f in r["model_faults"]] + faults
    checks = {"copies": sum(r["checks"]["copies"] for r in results),
              "torn": sum(r["checks"]["torn"] for r in results),
              "padded": sum(r["checks"]["padded"] for r in results),
              "sessions": sum(r["checks"]["sessions"] for r in results),
              "examples": [x for r in results for x in r["checks"]["examples"]][:5],
              "weekly": sum(1 for r in results for s in r["snapshots"] if s["file"])}
    reported_healthy = sum(row.get("healthy", 0) for row in table.values())
    truly_healthy = table.get("healthy", {}).get("healthy", 0)
    summary = {"seed": args.seed, "desktops": args.desktops, "weeks": args.weeks,
               "healthy_in_truth_not": {"reported_healthy": reported_healthy,
                                        "not_healthy_in_truth": reported_healthy - truly_healthy},
               "plant": args.plant,
               "sessions": sum(r["sessions"] for r in results),
               "weekly_window_surveys": sum(r["window_surveys"] for r in results),
               "events_not_set_up": sorted(f"{r['name']}: {k}" for r in results for _, k in r["moved"]
                                           if k.endswith("not set up")),
               "truth_table": table, "blind_spots": spots, "faults": faults,
               "handle_faults": handle_faults, "collection": checks, "twins": twins,
               "delays": delays(world, results, reports), "load": load(world, results),
               "final_states": {n: row["state"] for n, row in reports[args.weeks].items()}}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1, sort_keys=True)
    write_page(out, summary)
    print_summary(summary)
    if twins:
        print(f"windows twins: {twins['equal']} of {twins['twins']} status files equal their native "
              f"twins' after the first week" + (f"; differ: {twins['differ']}" if twins["differ"] else ""))
    bad = bool(faults or handle_faults or checks["torn"] or (twins and twins["differ"]))
    if bad:
        print("fleet: FAILED: " + ", ".join(x for x, y in [
            (f"{len(faults)} disagreements outside the blind spots", faults),
            (f"{len(handle_faults)} handle faults", handle_faults),
            (f"{checks['torn']} torn copies", checks["torn"]),
            (f"{len(twins['differ']) if twins else 0} Windows twins differ", twins and twins["differ"])] if y))
    return 1 if bad else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except FleetError as e:
        sys.exit(f"fleet: {e}")
