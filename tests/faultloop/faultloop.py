#!/usr/bin/env python3
"""The fault loop: plays a scenario with `ostracl --fail-call N` for N = 1, 2,
3, ... until a run reports that no fault was injected, and checks every run:

- ostracl ends normally (no crash, no hang) and reports no handle fault: every
  memory handle freed, every database and note closed, on every path;
- the log is well formed (time stamp, two blanks, message; one per line);
- the status file holds only what a survey may leave after that failure: one
  section, MailReplication, keys only from the survey's set, each once, in
  the order of their first write, values consistent with one another and
  with the world of the scenario.

Usage: faultloop.py --ostracl PATH [--emulator CMD] --workdir DIR SCENARIO...
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

WRITE_ORDER = harness.status_key_names()
# What a survey that failed once the mail server was known may leave written.
FAILED_WRITES = [k["name"] for k in harness.status_keys() if "failed" in k["writes"]]
LOG_LINE = re.compile(r"^\d{8} \d{6}  \S")
FIRED = re.compile(r"call \d+ of the surveys failed")
MAX_CALLS = 2000
TIMEOUT = 120


def read_status(path):
    """The keys of the file in order, or None when there is no file. Raises
    ValueError on anything but one section header and key=value lines."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("latin-1").replace("\r\n", "\n")
    if "\r" in text:
        raise ValueError("a bare CR in the file")
    lines = [l for l in text.split("\n") if l != ""]
    if not text.endswith("\n") and text:
        raise ValueError("the file does not end with a line end (torn write?)")
    if not lines or lines[0] != "[MailReplication]":
        raise ValueError("the file does not begin with [MailReplication]: %r" % lines[:1])
    keys = []
    for line in lines[1:]:
        if line.startswith("["):
            raise ValueError("a second section: %r" % line)
        if "=" not in line:
            raise ValueError("a line that is not key=value: %r" % line)
        k, v = line.split("=", 1)
        keys.append((k, v))
    return keys


def expected_world(scenario):
    server = scenario["client"]["config"]["MailServer"]
    mates = scenario["servers"][server]["cluster"]
    joined = [";".join(mates[:i]) for i in range(len(mates) + 1)]
    return server, joined


# Log lines after which the survey has failed: it may have written MailServer
# and LocalMailFile, nothing else.
FAILING = ("Local data directory open failed", "Local mail file open failed",
           "Get replication history failed")


def check_status(keys, scenario, messages):
    """Problems with the keys after one faulted run, as texts."""
    problems = []
    if keys is None:
        return problems
    survey_failed = (any(m.startswith(FAILING) for m in messages) or
                     (keys and not any(m.startswith("Mail file replica ID is ") for m in messages)))
    if survey_failed:
        extra = [k for k, _ in keys if k not in FAILED_WRITES]
        if extra:
            problems.append("a failed survey wrote %s" % extra)
    names = [k for k, _ in keys]
    values = dict(keys)
    for n in names:
        if n not in WRITE_ORDER:
            problems.append("a key the survey never writes: %s" % n)
    if len(set(names)) != len(names):
        problems.append("a key twice: %s" % names)
    order = [n for n in WRITE_ORDER if n in names]
    if [n for n in names if n in WRITE_ORDER] != order:
        problems.append("keys out of write order: %s" % names)
    server, joined = expected_world(scenario)
    if names and values.get("MailServer") != server:
        problems.append("MailServer is %r, not the configuration's %r" %
                        (values.get("MailServer"), server))
    code = values.get("UsingLocalReplica")
    if code is not None and code not in ("0", "1", "2"):
        problems.append("UsingLocalReplica is %r" % code)
    after = ["UsingLocalReplica", "LastReplicationCheck", "ClusterServers", "TemplateName",
             "TemplateVersion", "TemplateBuildDate"]
    # Everything from UsingLocalReplica on is written only by a survey that
    # did not fail, after it wrote LocalMailFile.
    if any(k in values for k in after):
        if "UsingLocalReplica" not in values or "LocalMailFile" not in values:
            problems.append("keys of a surviving survey without UsingLocalReplica and "
                            "LocalMailFile: %s" % names)
    if "ClusterServers" in values and values["ClusterServers"] not in joined:
        problems.append("ClusterServers %r is not a leading part of the list" %
                        values["ClusterServers"])
    if code == "0":
        if values.get("TemplateVersion") != "no local replica":
            problems.append("code 0 without TemplateVersion=no local replica")
        for k in ("TemplateName", "TemplateBuildDate", "LastReplication"):
            if k in values:
                problems.append("code 0 but %s is still there" % k)
    if code in ("1", "2") and values.get("TemplateVersion") == "no local replica":
        problems.append("code %s with TemplateVersion=no local replica" % code)
    if values.get("LocalMailFile") == "" and code not in (None, "0"):
        problems.append("no local replica but code %s" % code)
    for k in ("LastReplication", "LastReplicationCheck"):
        if k in values and not re.fullmatch(r"\d{12}", values[k]):
            problems.append("%s is not twelve digits: %r" % (k, values[k]))
    return problems


def run_loop(args, scenario_path):
    with open(scenario_path, encoding="utf-8") as f:
        scenario = json.load(f)
    name = os.path.splitext(os.path.basename(scenario_path))[0]
    failures = []
    fired_runs = 0
    for n in range(1, MAX_CALLS + 1):
        work = os.path.join(args.workdir, name, str(n))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cmd = args.emulator + [args.ostracl, "--quiet", "--workdir", work, "--fail-call", str(n),
                               scenario_path]
        # Output goes to a file, not a pipe: under Wine, helper processes that
        # outlive ostracl would hold a pipe open and stall every run.
        output = work + ".out"
        try:
            with open(output, "wb") as sink:
                p = subprocess.run(cmd, stdout=sink, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append("%s call %d: ostracl did not end within %d s" % (name, n, TIMEOUT))
            break
        with open(output, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        fired = FIRED.search(out)
        what = fired.group(0) if fired else "no fault injected"
        tag = "%s call %d (%s)" % (name, n, what)
        if p.returncode != 0:
            failures.append("%s: ostracl exited with %d:\n%s" % (tag, p.returncode, out.strip()))
        data = os.path.join(work, "data")
        log = os.path.join(data, "kolvane1.log")
        messages = []
        if os.path.exists(log):
            with open(log, "rb") as f:
                for line in f.read().decode("latin-1").splitlines():
                    if not LOG_LINE.match(line):
                        failures.append("%s: a malformed log line: %r" % (tag, line))
                    messages.append(line[17:])
        try:
            keys = read_status(os.path.join(data, "kolvane1.ini"))
            for problem in check_status(keys, scenario, messages):
                failures.append("%s: %s" % (tag, problem))
        except ValueError as e:
            failures.append("%s: %s" % (tag, e))
        if not fired:
            if keys is None or [k for k, _ in keys] != WRITE_ORDER:
                failures.append("%s: the run without a fault did not write every key: %s" %
                                (tag, keys))
            break
        fired_runs += 1
    else:
        failures.append("%s: still injecting faults after %d calls" % (name, MAX_CALLS))
    print("%s: %d runs with a fault, then one without" % (name, fired_runs))
    if fired_runs == 0:
        failures.append("%s: no run injected a fault; is --fail-call working?" % name)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostracl", required=True)
    harness.add_common_options(ap)
    ap.add_argument("scenarios", nargs="+")
    args = ap.parse_args()
    args.emulator = harness.emulator_words(args.emulator)
    failures = []
    failed_loops = 0
    for s in args.scenarios:
        found = run_loop(args, s)
        failed_loops += 1 if found else 0
        failures += found
    print("%d passed, %d failed" % (len(args.scenarios) - failed_loops, failed_loops))
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
