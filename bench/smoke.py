#!/usr/bin/env python3
"""Runs one benchmark program once, each benchmark at its smallest size, so
that the suite sees a benchmark that no longer does its work. No time is
judged: what fails the run is what the benchmark itself finds wrong with
its work (it stops with an error, and Google Benchmark still exits 0, so the
JSON output is read), a program that exits with another status, or one that
runs no benchmark at all.

Each benchmark runs for one iteration. Of a family (the name before its
first '/') whose first arguments are all 1024 or more, which this project's
benchmarks use only for sizes in bytes, only the smallest runs; every other
argument picks a variant (a disk or tmpfs, a new or an old file), and all of
those run. A program whose size is no argument takes its smallest from
the environment: KOLVANE1_BENCH_SMALLEST is set for it.

Usage: smoke.py [--emulator CMD] PROGRAM [ARGUMENT...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402

SIZE = 1024
TIMEOUT = 300


def first_argument(name):
    parts = name.split("/")
    if len(parts) < 2:
        return None
    m = re.fullmatch(r"(?:\w+:)?(\d+)", parts[1])
    return int(m.group(1)) if m else None


def smallest(names):
    """The benchmarks to run, in the program's order."""
    families = {}
    for name in names:
        families.setdefault(name.split("/")[0], []).append(name)
    chosen = []
    for name in names:
        family = families[name.split("/")[0]]
        sizes = [first_argument(n) for n in family]
        if len(family) > 1 and all(s is not None and s >= SIZE for s in sizes):
            if first_argument(name) != min(sizes):
                continue
        chosen.append(name)
    return chosen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emulator", default="")
    ap.add_argument("program")
    ap.add_argument("arguments", nargs="*")
    args = ap.parse_args()
    command = harness.emulator_words(args.emulator) + [args.program] + args.arguments
    os.environ["KOLVANE1_BENCH_SMALLEST"] = "1"
    failures = []
    listed = subprocess.run(command + ["--benchmark_list_tests=true"], capture_output=True,
                            text=True, timeout=TIMEOUT)
    names = [l.strip() for l in listed.stdout.splitlines() if l.strip()]
    if listed.returncode != 0 or not names:
        failures.append("the program listed no benchmarks (exit %d): %s" %
                        (listed.returncode, listed.stderr.strip()[-2000:]))
        return harness.finish(failures)
    chosen = smallest(names)
    with tempfile.TemporaryDirectory(prefix="kolvane1-smoke-") as folder:
        out = os.path.join(folder, "out.json")
        pattern = "^(" + "|".join(re.escape(n) for n in chosen) + ")$"
        # One iteration: the least time there is, since the first round of
        # iterations is one and stops as soon as any time has passed.
        run = subprocess.run(command + ["--benchmark_filter=" + pattern,
                                        "--benchmark_min_time=0.000000001",
                                        "--benchmark_repetitions=1",
                                        "--benchmark_out_format=json", "--benchmark_out=" + out],
                             capture_output=True, text=True, timeout=TIMEOUT)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode != 0:
            failures.append("the program exited with status %d" % run.returncode)
        try:
            with open(out, encoding="utf-8") as f:
                results = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            failures.append("no results: %s" % e)
            results = []
    ran = set()
    for result in results:
        name = result.get("run_name", result.get("name", "?"))
        ran.add(name)
        if result.get("error_occurred"):
            failures.append("%s: %s" % (name, result.get("error_message", "stopped")))
    for name in chosen:
        if name not in ran:
            failures.append("%s did not run" % name)
    print("%d of %d benchmarks run at their smallest size" % (len(ran), len(names)))
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
