#!/usr/bin/env python3
"""Peak resident size of kolvane1-report at 10,000 and at 1,000,000 status
files, laid out as collectors lay them out (a folder per host, 1,000 hosts to
a site folder), each run in a process of its own, and their ratio.

Usage: memory.py BIN_FOLDER [--repetitions N]

Each run is started by report_peak, a small launcher that forks and execs
the tool and reads the peak the system counted for that process. The count
takes in what the process held before its exec, the launcher's few pages:
/bin/true run the same way shows how much that is, and is printed first.
(A fork from this script would count the interpreter's own memory instead.)

The trees are generated once into BIN_FOLDER/../bench-report and reused; a
million host folders take about 8 GB of disk and a minute or two to make.
Every run prints the files it read and the CSV rows it wrote, from its own
outputs.

Then, at the largest size, --since an earlier run of the same desktops (its
JSON lines, written once by the tool): that run's peak against the run
without it plus the table --since keeps of the earlier desktops, computed
from the earlier file as the table is laid out (a 40-byte entry, a hash map
node of 48 bytes and its bucket of 8, a flag, and the name and site in one
text); the changes it lists are counted from its CSV.
"""
import argparse
import csv
import json
import os
import re
import statistics
import subprocess
import sys

SIZES = [10000, 1000000]
TARGET = 1.5
SINCE_TARGET = 1.5
# What the earlier-run table holds per desktop beside its name and site.
ENTRY_BYTES = 40 + 48 + 8 + 1


def peak(launcher, output, argv):
    """(peak resident KiB, exit status) of one run."""
    done = subprocess.run([launcher, output] + argv, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"report_peak failed: {done.stderr}")
    kib, status = done.stdout.split()
    return int(kib), int(status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    report = os.path.join(args.bin, "kolvane1-report")
    make_tree = os.path.join(args.bin, "report_bench_tree")
    launcher = os.path.join(args.bin, "report_peak")
    data = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench-report")
    os.makedirs(data, exist_ok=True)
    print("== kolvane1-report peak resident size of its own process (median of "
          f"{args.repetitions} runs each, 8 threads, summary and CSV, a folder per host)")
    summary = os.path.join(data, "memory-summary.txt")
    floor = statistics.median(peak(launcher, summary, ["/bin/true"])[0]
                              for _ in range(args.repetitions))
    print(f"   /bin/true the same way: {floor / 1024:.1f} MiB (what the launcher adds at most)")
    peaks = {}
    for size in SIZES:
        tree = os.path.join(data, f"hosts-{size}")
        made = subprocess.run([make_tree, tree, str(size), "--host-folders"])
        if made.returncode != 0:
            sys.exit(f"cannot generate {tree}")
        csv_path = os.path.join(data, "memory.csv")
        figures = []
        for _ in range(args.repetitions):
            kib, rc = peak(launcher, summary, [report, "--threads", "8", "--no-progress",
                                               "--csv", csv_path, tree])
            if rc not in (0, 1):
                sys.exit(f"kolvane1-report failed ({rc}) on {tree}")
            figures.append(kib)
        with open(summary, encoding="utf-8") as f:
            read = re.search(r"^  read\s+(\d+)$", f.read(), re.M)
        with open(csv_path, "rb") as f:
            rows = sum(1 for _ in f) - 1
        peaks[size] = statistics.median(figures)
        print(f"   {size:>9,} files: {read.group(1) if read else '?'} desktops read, "
              f"{rows:,} CSV rows, {os.path.getsize(csv_path):,} CSV bytes; "
              f"peak RSS {peaks[size] / 1024:.1f} MiB (runs: "
              + ", ".join(f"{k / 1024:.1f}" for k in figures) + ")")
    ratio = peaks[SIZES[-1]] / peaks[SIZES[0]]
    verdict = "met" if ratio <= TARGET else "MISSED"
    print(f"   ratio peak RSS {SIZES[-1]:,} / {SIZES[0]:,} files {ratio:6.2f}x  "
          f"(target <= {TARGET:g}: {verdict})")
    since_ok = since(args, launcher, report, summary, data, tree, peaks[SIZES[-1]])
    return 0 if ratio <= TARGET and since_ok else 1


def since(args, launcher, report, summary, data, tree, without):
    """--since an earlier run of the same desktops, at the largest size."""
    earlier = os.path.join(data, "memory-earlier.jsonl")
    kib, rc = peak(launcher, summary, [report, "--threads", "8", "--no-progress", "--jsonl",
                                       earlier, tree])
    if rc not in (0, 1):
        sys.exit(f"kolvane1-report failed ({rc}) writing {earlier}")
    desktops, text = 0, 0
    with open(earlier, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if "record" in row:
                continue
            desktops += 1
            text += len(row["desktop"].encode()) + len(row["site"].encode())
    table = desktops * ENTRY_BYTES + text
    csv_path = os.path.join(data, "memory-since.csv")
    figures = []
    for _ in range(args.repetitions):
        kib, rc = peak(launcher, summary, [report, "--threads", "8", "--no-progress", "--csv",
                                           csv_path, "--since", earlier, tree])
        if rc not in (0, 1):
            sys.exit(f"kolvane1-report --since failed ({rc})")
        figures.append(kib)
    changed = 0
    with open(csv_path, encoding="utf-8", newline="") as f:
        for r in csv.DictReader(f):
            changed += r["previous_state"] != r["state"]
    with_since = statistics.median(figures)
    aim = SINCE_TARGET * without + table / 1024
    ratio = (with_since - table / 1024) / without
    verdict = "met" if with_since <= aim else "MISSED"
    print(f"   --since an earlier run of {desktops:,} desktops ({os.path.getsize(earlier):,} bytes "
          f"of JSON lines, {changed:,} changed): peak RSS {with_since / 1024:.1f} MiB (runs: "
          + ", ".join(f"{k / 1024:.1f}" for k in figures) + f"); its table {table / 2**20:.1f} MiB")
    print(f"   ratio (--since less its table) / without {ratio:6.2f}x  "
          f"({with_since / 1024:.1f} MiB against {without / 1024:.1f} MiB + {table / 2**20:.1f} MiB; "
          f"target <= {SINCE_TARGET:g}x + the table: {verdict})")
    return with_since <= aim


if __name__ == "__main__":
    sys.exit(main())
