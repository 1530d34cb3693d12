#!/usr/bin/env python3
"""Which leftover temporary files a writer's first write removes: a table of
files laid down beside the status file, then one run of the probe (a write
that changes nothing), then a check of what is left.

Removed: our name pattern, our user's, and either of a process that no longer
runs or older than a few minutes. Kept: everything else.

Usage: stale.py --probe PATH [--emulator CMD] --workdir DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

NOBODY = 65534
OLD = time.time() - 10 * 60


def dead_pid():
    """A process id that no process has (on Linux: a child that has ended)."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def own_leftovers(args, emulator, wine):
    """The leftovers named with the writer's own process id, which the probe
    lays down itself: one made before the probe started is an earlier
    process's, which had the same id, and goes; one made since may be a
    write of the probe's own under way, and stays."""
    folder = os.path.join(args.workdir, "own")
    os.makedirs(folder)
    status = os.path.join(folder, "kolvane1.ini")
    with open(status, "w") as f:
        f.write("[MailReplication]\nMailServer=Mail01/Acme\n")
    target = harness.windows_path(status) if wine else status
    subprocess.run(emulator + [args.probe, "--own-leftovers", target], check=True, timeout=120)
    left = [n for n in os.listdir(folder) if n.startswith(".kolvane1-")]
    failures = []
    if any(n.endswith("-0000000000005a1e.tmp") for n in left):
        failures.append("a leftover with the writer's own id, older than the writer, was left")
    if not any(n.endswith("-00000000000f7e54.tmp") for n in left):
        failures.append("a file with the writer's own id, made while it ran, was removed")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    harness.add_common_options(parser)
    args = parser.parse_args()
    emulator = harness.emulator_words(args.emulator)
    wine = bool(emulator)
    root = os.geteuid() == 0

    # Under Wine the names carry Windows process ids; ids that high are
    # never handed out there.
    dead = 0x3FFFFFF0 if wine else dead_pid()
    hex16 = "0123456789abcdef"
    # name, age (None: fresh), owner (None: ours), kind, expected to remain
    rows = [
        (f".kolvane1-{dead}-{hex16}.tmp", None, None, "file", False),
        (f".kolvane1-{dead}-{hex16[::-1]}.tmp", OLD, None, "file", False),
        (f".kolvane1-{hex16}.tmp", OLD, None, "file", False),
        (f".kolvane1-{hex16[::-1]}.tmp", None, None, "file", True),
        (f".kolvane1-{dead}-{'a' * 16}.tmp", OLD, NOBODY, "file", True),
        (f".kolvane1-{dead}-{'b' * 16}.tmp", OLD, None, "directory", True),
        (f".kolvane1-{dead}-{'c' * 15}.tmp", OLD, None, "file", True),
        (f".kolvane1-{dead}-{'D' * 16}.tmp", OLD, None, "file", True),
        (f"kolvane1-{dead}-{'e' * 16}.tmp", OLD, None, "file", True),
        (f".kolvane1-{dead}-{'f' * 16}.ini", OLD, None, "file", True),
        ("kolvane1.ini.bak", OLD, None, "file", True),
        # A link named like a leftover, to a file outside the folder: the
        # link is no file of ours, and the file it names must survive (under
        # Wine, which shows a host link as a plain file, removing the link
        # would remove that file).
        (f".kolvane1-{dead}-{'9' * 16}.tmp", OLD, None, "link", True),
    ]
    if not wine:
        # A process that still runs (this one) may be in the middle of its
        # write: its file stays until it is old.
        rows.append((f".kolvane1-{os.getpid()}-{'1' * 16}.tmp", None, None, "file", True))
        rows.append((f".kolvane1-{os.getpid()}-{'2' * 16}.tmp", OLD, None, "file", False))

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    outside = os.path.join(os.path.dirname(os.path.abspath(args.workdir)), "outside-target.ini")
    if os.path.exists(outside):
        os.unlink(outside)
    failures = []
    for name, age, owner, kind, _ in rows:
        if owner is not None and not root:
            continue
        path = os.path.join(args.workdir, name)
        if kind == "directory":
            os.mkdir(path)
        elif kind == "link":
            outside = os.path.join(os.path.dirname(os.path.abspath(args.workdir)),
                                   "outside-target.ini")
            with open(outside, "w") as f:
                f.write("[Keep]\nsomeone=else\n")
            os.utime(outside, (age, age))
            os.symlink(outside, path)
        else:
            with open(path, "w") as f:
                f.write("[MailReplication]\nhalf")
        if owner is not None:
            os.chown(path, owner, owner)
        if age is not None:
            os.utime(path, (age, age), follow_symlinks=False)
    status = os.path.join(args.workdir, "kolvane1.ini")
    with open(status, "w") as f:
        f.write("[MailReplication]\nMailServer=Mail01/Acme\n")

    target = harness.windows_path(status) if wine else status
    subprocess.run(emulator + [args.probe, target], check=True, timeout=120)
    left = set(os.listdir(args.workdir))
    for name, age, owner, kind, remains in rows:
        if owner is not None and not root:
            continue
        if (name in left) != remains:
            failures.append(f"{name} ({kind}, {'fresh' if age is None else 'old'}, "
                            f"{'ours' if owner is None else 'another user'}'s): "
                            f"{'removed' if remains else 'left'}, expected "
                            f"{'it to stay' if remains else 'its removal'}")
    failures += own_leftovers(args, emulator, wine)
    if not os.path.exists(outside):
        failures.append("the file a planted link names, outside the folder, was removed")
    if "kolvane1.ini" not in left:
        failures.append("the status file itself is gone")
    print(f"{len(rows)} leftover files, {len(failures)} failures")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
