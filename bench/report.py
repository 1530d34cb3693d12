#!/usr/bin/env python3
"""Runs the benchmark programs and prints medians and ratios.

Usage: bench/report.py BIN_FOLDER [--repetitions N] [--only NAME...]

Every program named bench_* in BIN_FOLDER runs once, all of its benchmarks
side by side in that run, repeated and randomly interleaved, and the median
of each is reported. The programs listed in REPORTS below also get ratios
(with the target each one should meet) and, for series, the cost per unit
of size, which stays flat when the cost grows linearly. To add a program,
add an entry to REPORTS; a program without one still has its medians shown.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

# program: {"ratios": [(label, numerator, denominator, most or None)],
#           "series": [(label, [(benchmark, size), ...], unit name)]}
REPORTS = {
    "bench_notify": {
        "ratios": [("notification 63 fast path / its two client calls (own client)",
                    "Notification63FastPath", "BareClientCalls", 1.5)],
    },
    "bench_notify_sim": {
        "ratios": [("notification 63 fast path / its two client calls (simulated client)",
                    "Notification63FastPath", "BareClientCalls", 1.5)],
    },
    "bench_survey": {
        "ratios": [("typical survey / its bare file operations", "BM_TypicalSurvey",
                    "BM_BareFileOperations", 1.5)],
    },
    "bench_report": {
        "ratios": [("report, summary and CSV / bare open-read-close, 100,000 files",
                    "BM_Report/iterations:1/real_time", "BM_BareRead/iterations:1/real_time", 1.5)],
    },
    "bench_profile": {
        "ratios": [
            ("key write / floor, 10-key status file", "BM_WriteKey/0", "BM_Floor/0", 1.3),
            ("key write / floor, 1,000 other lines", "BM_WriteKey/1", "BM_Floor/1", 1.3),
            ("key write / SimpleIni, 10-key status file", "BM_WriteKey/0", "BM_SimpleIni/0", None),
            ("key write / SimpleIni, 1,000 other lines", "BM_WriteKey/1", "BM_SimpleIni/1", 1.0),
        ],
        "series": [
            ("section read, cost per KB",
             [("BM_ReadSection/1024", 1), ("BM_ReadSection/32768", 32),
              ("BM_ReadSection/1048576", 1024)], "KB"),
        ],
    },
}


# Fields of Google Benchmark's JSON that are not a benchmark's own counters.
STANDARD_FIELDS = {"family_index", "per_family_instance_index", "repetitions", "threads",
                   "iterations", "real_time", "cpu_time", "repetition_index"}


def run(program, repetitions):
    command = [program, f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", "--benchmark_format=json"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    medians, counters = {}, {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            factor = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[entry["time_unit"]]
            medians[entry["run_name"]] = entry["real_time"] * factor
            counters[entry["run_name"]] = {k: v for k, v in entry.items()
                                           if k not in STANDARD_FIELDS and isinstance(v, (int, float))}
    return medians, counters


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()

    programs = sorted(glob.glob(os.path.join(args.bin, "bench_*")))
    programs = [p for p in programs if os.access(p, os.X_OK)]
    if args.only:
        programs = [p for p in programs if os.path.basename(p) in args.only]
    if not programs:
        sys.exit(f"no bench_* programs in {args.bin}: build with -DKOLVANE1_BENCH=ON "
                 "(preset native-release)")

    missed = []
    for program in programs:
        name = os.path.basename(program)
        print(f"== {name} (medians of {args.repetitions} interleaved repetitions, real time)")
        medians, counters = run(program, args.repetitions)
        for bench, micros in sorted(medians.items()):
            shown = "".join(f"  {k}={v:,.0f}" for k, v in sorted(counters.get(bench, {}).items()))
            print(f"   {bench:<40} {micros:12.4f} us{shown}")
        report = REPORTS.get(name, {})
        for label, top, bottom, most in report.get("ratios", []):
            if top not in medians or bottom not in medians:
                print(f"   {label}: missing {top if top not in medians else bottom}")
                missed.append(label)
                continue
            ratio = medians[top] / medians[bottom]
            verdict = ""
            if most is not None:
                verdict = f"  (target <= {most:g}: {'met' if ratio <= most else 'MISSED'})"
                if ratio > most:
                    missed.append(label)
            print(f"   ratio {label:<48} {ratio:6.2f}x{verdict}")
        for label, points, unit in report.get("series", []):
            costs = [(size, medians[b] / size) for b, size in points if b in medians]
            shown = ", ".join(f"{size:g} {unit}: {cost * 1000:.1f} ns/{unit}" for size, cost in costs)
            print(f"   {label}: {shown}")
            if len(costs) >= 2:
                growth = costs[-1][1] / costs[0][1]
                print(f"   per-{unit} cost, largest / smallest size: {growth:.2f} "
                      "(about 1 or below: linear)")
        print()
    # Peak memory needs a process per fleet size, so it has a script of its own.
    memory = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report", "memory.py")
    if os.access(os.path.join(args.bin, "kolvane1-report"), os.X_OK) and (
            not args.only or "report_memory" in args.only):
        if subprocess.run([sys.executable, memory, args.bin]).returncode != 0:
            missed.append("report peak memory")
        print()
    if missed:
        print("targets missed: " + "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
