#!/usr/bin/env python3
"""Runs the benchmark programs and prints medians and ratios.

Usage: bench/report.py BIN_FOLDER [--repetitions N] [--only NAME...]

Every program named bench_* in BIN_FOLDER runs once, all of its benchmarks
side by side in that run, repeated and randomly interleaved, and the median
of each is reported. The programs listed in REPORTS below also get ratios
(with the target each one should meet) and, for series, the cost per unit
of size, which stays flat when the cost grows linearly. Beside each median
stand the work counters the benchmark reports (key writes, fsyncs, bytes,
page faults...), so that a figure can be checked against the work it names;
a benchmark that finds its work is not what it names stops with an error,
which is shown here and makes the report exit with status 1. To add a
program, add an entry to REPORTS; a program without one still has its
medians shown.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

# program: {"ratios": [(label, numerator, denominator, most or None)],
#           "series": [(label, [(benchmark, size), ...], unit name, most or None)]}
# A series' target bounds the cost per unit at every size against the cost
# per unit at its first (smallest) size.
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
        "ratios": [
            ("repeat survey / floor, disk", "BM_RepeatSurvey/0", "BM_RepeatBare/0", 1.15),
            ("repeat survey / floor, tmpfs", "BM_RepeatSurvey/1", "BM_RepeatBare/1", 1.4),
            ("first survey / floor, disk", "BM_FirstSurvey/0", "BM_FirstBare/0", 1.3),
            ("first survey / floor, tmpfs", "BM_FirstSurvey/1", "BM_FirstBare/1", 1.3),
        ],
    },
    "bench_report": {
        "ratios": [
            ("report, summary and CSV / bare walk and read, 100,000 files, warm",
             "BM_Report/threads:8/dropped:0/iterations:1/manual_time",
             "BM_BareRead/threads:8/dropped:0/iterations:1/manual_time", 1.3),
            ("the same, file pages dropped",
             "BM_Report/threads:8/dropped:1/iterations:1/manual_time",
             "BM_BareRead/threads:8/dropped:1/iterations:1/manual_time", 1.3),
            ("report --since an earlier run of 100,000 / report",
             "BM_ReportSince/threads:8/iterations:1/manual_time",
             "BM_Report/threads:8/dropped:0/iterations:1/manual_time", 1.3),
            ("every output, --since and --history of one run / every output (CSV, JSON lines, "
             "metrics)",
             "BM_ReportOutputs/since:1/iterations:1/manual_time",
             "BM_ReportOutputs/since:0/iterations:1/manual_time", 1.3),
            ("--since reading an earlier run of 100,000 / reading its lines (read, memchr)",
             "BM_EarlierRead/iterations:1/manual_time",
             "BM_EarlierFloor/iterations:1/manual_time", None),
            ("report, 1 thread / bare, 1 thread",
             "BM_Report/threads:1/dropped:0/iterations:1/manual_time",
             "BM_BareRead/threads:1/dropped:0/iterations:1/manual_time", 1.3),
            ("report, 1 thread / 8 threads (the walk scales)",
             "BM_Report/threads:1/dropped:0/iterations:1/manual_time",
             "BM_Report/threads:8/dropped:0/iterations:1/manual_time", None),
        ],
    },
    "bench_profile": {
        "ratios": [
            ("key write / floor, 10-key status file, tmpfs", "BM_WriteKey/0/0", "BM_Floor/0/0",
             1.2),
            ("key write / floor, 1,000 other lines, tmpfs", "BM_WriteKey/1/0", "BM_Floor/1/0",
             1.2),
            ("key write / floor, 10-key status file, disk", "BM_WriteKey/0/1", "BM_Floor/0/1",
             1.0),
            ("key write / SimpleIni, 10-key status file", "BM_WriteKey/0/0", "BM_SimpleIni/0",
             None),
            ("key write / SimpleIni, 1,000 other lines", "BM_WriteKey/1/0", "BM_SimpleIni/1", 1.0),
        ],
        "series": [
            ("section read, cost per KB",
             [("BM_ReadSection/32768", 32), ("BM_ReadSection/1048576", 1024),
              ("BM_ReadSection/4194304", 4096), ("BM_ReadSection/10485760", 10240)], "KB", 1.5),
            ("key write, cost per KB",
             [("BM_WriteKeySized/32768", 32), ("BM_WriteKeySized/1048576", 1024),
              ("BM_WriteKeySized/4194304", 4096), ("BM_WriteKeySized/10485760", 10240)], "KB",
             1.5),
        ],
    },
}


def Count(value):
    """A counter as it reads best: whole numbers in full, others to three places."""
    if isinstance(value, float) and value.is_integer():
        return f"{value:.0f}"
    return f"{value:.3g}" if isinstance(value, float) else str(value)


def run(program, repetitions):
    command = [program, f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", "--benchmark_format=json"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    medians, work, errors = {}, {}, {}
    document = json.loads(done.stdout)
    # What a program adds to the context (where its files lie, say).
    standard = {"date", "host_name", "executable", "num_cpus", "mhz_per_cpu",
                "cpu_scaling_enabled", "caches", "load_avg", "library_build_type",
                "json_schema_version"}
    for key, value in sorted(document.get("context", {}).items()):
        if key not in standard:
            print(f"   {key}: {value}")
    known = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
             "repetitions", "repetition_index", "threads", "aggregate_name", "aggregate_unit",
             "iterations", "real_time", "cpu_time", "time_unit", "bytes_per_second",
             "items_per_second", "label", "error_occurred", "error_message"}
    for entry in document["benchmarks"]:
        if entry.get("error_occurred"):
            errors[entry["run_name"]] = entry.get("error_message", "error")
            continue
        if entry.get("aggregate_name") == "median":
            factor = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[entry["time_unit"]]
            medians[entry["run_name"]] = entry["real_time"] * factor
            counters = [f"{key}={Count(entry[key])}" for key in entry if key not in known]
            if entry.get("label"):
                counters.insert(0, entry["label"])
            work[entry["run_name"]] = " ".join(counters)
    return medians, work, errors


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
    failed = []
    for program in programs:
        name = os.path.basename(program)
        print(f"== {name} (medians of {args.repetitions} interleaved repetitions, real time)")
        medians, work, errors = run(program, args.repetitions)
        for bench, micros in sorted(medians.items()):
            print(f"   {bench:<40} {micros:12.4f} us   {work.get(bench, '')}")
        for bench, message in sorted(errors.items()):
            print(f"   {bench:<40} FAILED: {message}")
            failed.append(f"{name} {bench}: {message}")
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
        for label, points, unit, most in report.get("series", []):
            costs = [(size, medians[b] / size) for b, size in points if b in medians]
            shown = ", ".join(f"{size:g} {unit}: {cost * 1000:.1f} ns/{unit}" for size, cost in costs)
            print(f"   {label}: {shown}")
            if len(costs) < len(points):
                print(f"   {label}: missing sizes")
                missed.append(label)
                continue
            if len(costs) >= 2:
                first = costs[0][1]
                worst = max(cost for _, cost in costs) / first
                # The smallest size carries the fixed cost of opening the
                # file; the largest against the cheapest shows what is left
                # of any growth.
                spread = costs[-1][1] / min(cost for _, cost in costs)
                verdict = ""
                if most is not None:
                    verdict = f"  (target <= {most:g}: {'met' if worst <= most else 'MISSED'})"
                    if worst > most:
                        missed.append(label)
                print(f"   per-{unit} cost, dearest size / {costs[0][0]:g} {unit}: {worst:.2f}"
                      f"{verdict}; largest size / cheapest: {spread:.2f}")
        print()
    # Peak memory needs a process per fleet size, and the report under Wine
    # two systems, so each has a script of its own.
    scripts = [("memory.py", "kolvane1-report", "report_memory",
                lambda: missed.append("report peak memory")),
               ("wine.py", "report_calls", "report_wine",
                lambda: failed.append("report under Wine: the per-call programs did not read "
                                      "every file"))]
    for script, needs, name, on_failure in scripts:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report", script)
        if os.access(os.path.join(args.bin, needs), os.X_OK) and (
                not args.only or name in args.only):
            if subprocess.run([sys.executable, path, args.bin]).returncode != 0:
                on_failure()
            print()
    if missed:
        print("targets missed: " + "; ".join(missed))
    if failed:
        print("benchmarks that failed their own check of the work done:\n   " +
              "\n   ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
