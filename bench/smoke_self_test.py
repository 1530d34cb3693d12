#!/usr/bin/env python3
"""Holds bench/smoke.py against made-up benchmark programs, one per way a
run can go, so that a runner that stops seeing a broken benchmark fails."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402

SMOKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smoke.py")

# A stand-in for a Google Benchmark program: lists NAMES, and runs the ones
# the filter names, writing their JSON; ERRORS stop with an error, SKIP are
# left out of the results, and the program exits with STATUS.
PROGRAM = r'''#!/usr/bin/env python3
import json, re, sys
NAMES = %(names)r
ERRORS = %(errors)r
SKIP = %(skip)r
if "--benchmark_list_tests=true" in sys.argv:
    print("\n".join(NAMES))
    sys.exit(0)
args = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
pattern = re.compile(args["--benchmark_filter"])
ran = [n for n in NAMES if pattern.search(n) and n not in SKIP]
out = [dict({"name": n, "run_name": n}, **({"error_occurred": True, "error_message": "broken"}
                                           if n in ERRORS else {})) for n in ran]
with open(args["--benchmark_out"], "w") as f:
    json.dump({"benchmarks": out}, f)
print("ran " + " ".join(ran))
sys.exit(%(status)d)
'''

SIZED = ["BM_A/0", "BM_A/1", "BM_Read/1024", "BM_Read/32768", "BM_Plain"]

# (what the case shows, names, errors, skipped, exit status, passes, what it ran)
CASES = [
    ("a clean run passes, each sized family at its smallest", SIZED, [], [], 0, True,
     "ran BM_A/0 BM_A/1 BM_Read/1024 BM_Plain"),
    ("a benchmark that stops with an error fails", SIZED, ["BM_A/1"], [], 0, False, None),
    ("a program that exits with a failure fails", SIZED, [], [], 3, False, None),
    ("a program that lists nothing fails", [], [], [], 0, False, None),
    ("a chosen benchmark that did not run fails", SIZED, [], ["BM_Plain"], 0, False, None),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="kolvane1-smoke-self-") as folder:
        for number, (what, names, errors, skip, status, passes, ran) in enumerate(CASES):
            program = os.path.join(folder, "bench_%d" % number)
            with open(program, "w") as f:
                f.write(PROGRAM % {"names": names, "errors": errors, "skip": skip,
                                   "status": status})
            os.chmod(program, 0o755)
            run = subprocess.run([sys.executable, SMOKE, program], capture_output=True,
                                 text=True, timeout=60)
            if (run.returncode == 0) != passes:
                failures.append("%s: exit %d\n%s" % (what, run.returncode, run.stdout))
            elif ran is not None and not re.search("^" + re.escape(ran) + "$", run.stdout,
                                                    re.M):
                failures.append("%s: did not run just %r:\n%s" % (what, ran, run.stdout))
    print("%d cases" % len(CASES))
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
