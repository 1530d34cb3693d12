#!/usr/bin/env python3
"""Holds the reader written from docs/status-file.md alone (status_reader.py)
and kolvane1-report to one judgement of the files where the two documents
once parted: a code 1 file that kept `TemplateVersion=no local replica`, a
section of a collector's own key alone, and beside them the files the
status document speaks of in its reading rules (a check time without a
code, a duplicate key). Each row names the reader's step and the report's
state; a row where the two name different things says why, as the
documents do.

usage: classifications_agree.py --report PATH [--emulator CMD] --workdir DIR
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import status_reader as reader  # noqa: E402

NOW = "202503101200"
FULL = ["[MailReplication]", "MailServer=Mail01/Acme", "LastReplication=202503100800",
        "LocalMailFile=mail\\jdoe.oxf", "UsingLocalReplica=1", "LastReplicationCheck=202503100900",
        "ClusterServers=Mail02/Acme", "TemplateName=StdMail", "TemplateVersion=9.0.1",
        "TemplateBuildDate=20240101"]


def changed(**keys):
    out = []
    for line in FULL:
        name = line.partition("=")[0]
        if name in keys:
            if keys[name] is not None:
                out.append(f"{name}={keys[name]}")
        else:
            out.append(line)
    return out


# desktop: (lines, the reader's step, the report's state, the report's problem kind or None)
CASES = {
    "complete": (FULL, reader.CURRENT, "healthy", None),
    # A code 0 survey, then one that found no template design note.
    "template-kept-from-code-0": (changed(TemplateVersion="no local replica"), reader.CURRENT, "healthy", None),
    # A collector's mark in a file no survey has written: as no file.
    "collector-key-alone": (["[MailReplication]", "Collected=2025-03-10"], reader.NO_FILE, "file-problem",
                            "no-section"),
    "first-survey-failed": (["[MailReplication]", "MailServer=Mail01/Acme"], reader.NONE_COMPLETED,
                            "survey-failed", None),
    # Both documents: nothing sure of the replica. The reader takes it as no
    # survey completed, the report as a file the library did not leave so.
    "check-time-without-code": (changed(UsingLocalReplica=None), reader.NONE_COMPLETED, "file-problem",
                                "missing-key"),
    # Both documents: the first line counts; the report flags the file too.
    "duplicate-code": (FULL + ["UsingLocalReplica=0"], reader.CURRENT, "file-problem", "duplicate-key"),
}
# The report's state for each step the reader gives, where the two agree.
AGREEING = {reader.CURRENT: {"healthy", "replica-lagging", "replica-dead", "no-local-replica"},
            reader.NONE_COMPLETED: {"survey-failed"}, reader.TIME_UNKNOWN: {"never-completed"},
            reader.STALE: {"survey-stale"}, reader.NO_FILE: {"file-problem"}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    harness.add_common_options(parser)
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    fleet = os.path.join(args.workdir, "fleet")
    for desktop, (lines, *_) in CASES.items():
        os.makedirs(os.path.join(fleet, desktop))
        with open(os.path.join(fleet, desktop, "kolvane1.ini"), "wb") as f:
            f.write("".join(line + "\r\n" for line in lines).encode("cp1252"))
    out = os.path.join(args.workdir, "fleet.jsonl")
    emulator = harness.emulator_words(args.emulator)
    paths = (harness.windows_path(out), harness.windows_path(fleet)) if emulator else (out, fleet)
    ran = subprocess.run([*emulator, args.report, "--no-progress", "--site-depth", "0", "--now", NOW,
                          "--jsonl", paths[0], paths[1]], capture_output=True, text=True, timeout=120)
    failures = []
    if ran.returncode not in (0, 1) or not os.path.isfile(out):
        return harness.finish([f"kolvane1-report exited {ran.returncode}:\n{ran.stdout}{ran.stderr}"])
    rows = {}
    with open(out, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if "desktop" in row:
                rows[row["desktop"]] = row
    for desktop, (lines, step, state, kind) in CASES.items():
        raw = "".join(line + "\r\n" for line in lines).encode("cp1252")
        got_step = reader.judge(reader.parse(raw), NOW)[0]
        row = rows.get(desktop)
        if row is None:
            failures.append(f"{desktop}: no row in the report")
            continue
        kinds = [p["kind"] for p in row.get("problems", [])]
        if got_step != step:
            failures.append(f"{desktop}: the document's reader says {got_step!r}, expected {step!r}")
        if row.get("state") != state or (kind is None and kinds) or (kind is not None and kind not in kinds):
            failures.append(f"{desktop}: the report says {row.get('state')} {kinds}, expected {state} {kind}")
        if kind in (None, "no-section") and state not in AGREEING[step]:
            failures.append(f"{desktop}: row says the two agree, but {step!r} is not {state!r}")
    print(f"classifications_agree: {len(CASES)} files, the document's reader and the report as their "
          f"documents say")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
