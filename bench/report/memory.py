#!/usr/bin/env python3
"""Peak resident size of kolvane1-report at 10,000 and at 1,000,000 status
files, each run in a process of its own, and their ratio.

Usage: memory.py BIN_FOLDER [--repetitions N]

The trees are generated once into BIN_FOLDER/../bench-report and reused; a
million files take a few GB of disk and a minute or two to make. Every run
prints the files it read and the CSV rows it wrote, from its own outputs.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

SIZES = [10000, 1000000]
TARGET = 2.0


def run_measured(command):
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        out = os.open(command["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(devnull, 0)
        os.dup2(out, 1)
        os.dup2(devnull, 2)
        try:
            os.execv(command["argv"][0], command["argv"])
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    report = os.path.join(args.bin, "kolvane1-report")
    make_tree = os.path.join(args.bin, "report_bench_tree")
    data = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench-report")
    os.makedirs(data, exist_ok=True)
    print("== kolvane1-report peak resident size (median of "
          f"{args.repetitions} runs each, 8 threads, summary and CSV)")
    peaks = {}
    for size in SIZES:
        tree = os.path.join(data, f"flat-{size}")
        made = subprocess.run([make_tree, tree, str(size)])
        if made.returncode != 0:
            sys.exit(f"cannot generate {tree}")
        csv_path = os.path.join(data, "memory.csv")
        summary = os.path.join(data, "memory-summary.txt")
        figures = []
        for _ in range(args.repetitions):
            rc, kib = run_measured({"argv": [report, "--threads", "8", "--no-progress",
                                             "--csv", csv_path, tree], "stdout": summary})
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
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
