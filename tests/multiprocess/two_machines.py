#!/usr/bin/env python3
"""Two machines on one data folder, as two Wine servers (each its own prefix,
so no named object and no share mode of one reaches the other, as between
two machines on a file server; only what the host's file system carries, its
byte-range locks among them, does). Each round, two writers (key_writer)
write keys of their own and one key both write into one status file at
once, by the replacing route, and lines into one log; afterwards every key
of each must be there, the file whole, and every line of each in the log
once, whole.

Usage: two_machines.py --writer PATH --emulator CMD --workdir DIR [--rounds N]
Under CTest the test holds two Wine slots: the second writer runs in the
second one's prefix.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

KEYS = 25
LINES_PER_KEY = 40  # as key_writer appends
START = b"[Other]\r\nKeep=1\r\n[MailReplication]\r\nMailServer=Mail01/Acme\r\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--rounds", type=int, default=4)
    harness.add_common_options(parser)
    args = parser.parse_args()
    first_slot = os.environ.get("CTEST_RESOURCE_GROUP_0_WINE")
    second_slot = os.environ.get("CTEST_RESOURCE_GROUP_1_WINE")
    if not args.emulator or not first_slot or not second_slot:
        print("needs the Windows build and two Wine slots (run it through ctest): skipped")
        return 77
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    command = harness.emulator_words(args.emulator) + [args.writer]
    environments = [dict(os.environ), dict(os.environ, CTEST_RESOURCE_GROUP_0_WINE=second_slot)]
    failures = []
    for round_number in range(args.rounds):
        folder = os.path.join(args.workdir, str(round_number))
        os.makedirs(folder)
        status = os.path.join(folder, "kolvane1.ini")
        log = os.path.join(folder, "kolvane1.log")
        with open(status, "wb") as f:
            f.write(START)
        writers = []
        for index, name in enumerate(("A", "B")):
            out = open(os.path.join(folder, f"{name}.out"), "wb")
            writers.append((name, out, subprocess.Popen(
                command + [name, str(KEYS), harness.windows_path(status),
                           harness.windows_path(log)],
                stdout=out, stderr=subprocess.STDOUT, env=environments[index])))
        for name, out, process in writers:
            code = process.wait(timeout=600)
            out.close()
            if code != 0:
                with open(out.name, "rb") as f:
                    failures.append(f"round {round_number}: writer {name} ended with {code}: "
                                    f"{f.read()[-300:]!r}")
        with open(status, "rb") as f:
            text = f.read()
        lost = [f"{name}{key}" for name in "AB" for key in range(KEYS)
                if not re.search(rb"\r\n%s%d=%s%d" % (name.encode(), key, name.encode(), key), text)]
        if lost:
            failures.append(f"round {round_number}: lost {len(lost)} keys: {lost[:6]}")
        if not text.startswith(START[:-len(b"MailServer=Mail01/Acme\r\n")]) or \
                b"MailServer=Mail01/Acme\r\n" not in text or b"Shared=" not in text:
            failures.append(f"round {round_number}: the file is torn: {text[:200]!r}")
        with open(log, "rb") as f:
            lines = f.read().split(b"\r\n")
        wanted = [b"20270101 000000  %s key %d line %d" % (name.encode(), key, line)
                  for name in "AB" for key in range(KEYS) for line in range(LINES_PER_KEY)]
        missing = sorted(set(wanted) - set(lines))
        odd = [line for line in lines if line and line not in set(wanted)]
        if missing or odd or len(lines) != len(wanted) + 1:
            failures.append(f"round {round_number}: log lines: {len(missing)} missing, "
                            f"{len(odd)} not whole, {len(lines) - 1} in all: {odd[:3]}")
        print(f"round {round_number}: {len(lost)} keys lost, {len(text)} bytes; "
              f"{len(missing)} log lines missing, {len(odd)} not whole")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
