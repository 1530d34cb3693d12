#!/usr/bin/env python3
"""Where the report's Windows build spends its time under Wine.

Usage: wine.py BIN_FOLDER [--repetitions N]

Runs report_calls natively and report_calls_win32.exe under Wine over the
same 10,000 host folders (made by report_bench_tree), and prints each
system call's cost per call side by side with the ratio. Then, where the
Windows build of the program is there (build/win32/bin/kolvane1-report.exe,
beside BIN_FOLDER's build), the program itself both ways on the same tree,
medians of N runs, with 8 threads. Wine runs in a prefix of its own under
BIN_FOLDER/.., made on first use.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

SIZE = 10000


def calls(command, env):
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    lines = done.stdout.split("\n")
    head = lines[0].split()
    costs = {}
    for line in lines[1:]:
        if line.strip():
            name, count, micros = line.split()
            costs[name] = (int(count), float(micros))
    return dict(zip(head[::2], map(int, head[1::2]))), costs


def timed(command, env, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.monotonic()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        times.append(time.monotonic() - start)
        if done.returncode not in (0, 1):
            sys.exit(f"{command} failed ({done.returncode}): {done.stderr.decode()}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    build = os.path.dirname(os.path.abspath(args.bin))
    data = os.path.join(build, "bench-report")
    tree = os.path.join(data, f"hosts-{SIZE}")
    if subprocess.run([os.path.join(args.bin, "report_bench_tree"), tree, str(SIZE),
                       "--host-folders"]).returncode != 0:
        sys.exit(f"cannot generate {tree}")
    print(f"== kolvane1-report under Wine: the cost of each call, one thread, warm, "
          f"{SIZE:,} host folders")
    native_env = dict(os.environ)
    counts, native = calls([os.path.join(args.bin, "report_calls"), tree], native_env)
    windows = os.path.join(args.bin, "report_calls_win32.exe")
    if not shutil.which("wine") or not os.path.exists(windows):
        print("   not measured: no wine, or no cross compiler for report_calls_win32.exe")
        return 0
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.path.join(build, "wineprefix-bench"))
    if not os.path.isdir(env["WINEPREFIX"]):
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    wine_counts, wine = calls(["wine", windows, tree], env)
    ok = counts == wine_counts and counts.get("files") == SIZE
    print(f"   native: {counts}; under Wine: {wine_counts}")
    print(f"   {'call':<16} {'native us':>10} {'Wine us':>10} {'ratio':>7}   per host, Wine")
    # The walk asks a root's whole identity only: it is shown apart.
    walk = [name for name in native if name != "whole-identity"]
    total_native = sum(native[name][1] for name in walk)
    total_wine = sum(wine[name][1] for name in walk)
    for name in walk + ["whole-identity"]:
        micros, w = native[name][1], wine[name][1]
        share = f"{100 * w / total_wine:5.1f}% of {total_wine:.0f} us" if name in walk else "(roots only)"
        print(f"   {name:<16} {micros:10.2f} {w:10.2f} {w / micros:6.0f}x   {share}")
    print(f"   {'a host, all':<16} {total_native:10.2f} {total_wine:10.2f} "
          f"{total_wine / total_native:6.0f}x")
    program = os.path.join(build, "..", "win32", "bin", "kolvane1-report.exe")
    if not os.path.exists(program):
        print("   the program itself: not measured (build the win32 preset's kolvane1-report)")
        return 0 if ok else 1
    csv = os.path.join(data, "wine-rows.csv")
    report = os.path.join(args.bin, "kolvane1-report")
    native_time = timed([report, "--no-progress", "--csv", csv, tree], native_env, args.repetitions)
    wine_time = timed(["wine", program, "--no-progress", "--csv", csv, tree], env, args.repetitions)
    print(f"   the program, 8 threads, summary and CSV: native {native_time * 1000:.0f} ms, "
          f"under Wine {wine_time * 1000:.0f} ms: {wine_time / native_time:.0f}x")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
