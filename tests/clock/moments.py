#!/usr/bin/env python3
"""The whole client under Wine with the machine's wall clock set to moments
past January 2038: at each moment of the table below, ostracl.exe plays its
built-in typical scenario and must exit 0, which it does only if its own log
check passed; and every kolvane1.log line's stamp must be the moved clock's
local time when the line was written, to the second, never today's date.

The clock is moved by the preloaded clockshift library (clockshift.c) in
every process of the run: a Wine prefix of its own for each moment, whose
server is started under the same offset before any client, so that the
client's and the server's clocks agree. Each moment runs in a zone given as
a POSIX rule (TZ), whose local time for the moment the table states, so a
stamp is compared exactly.

    moments.py --ostracl EXE --shim DIR [--emulator CMD] --workdir DIR

DIR holds lib/<multiarch>/libclockshift.so for each architecture, as the
loader's $LIB names them. The template prefix is KOLVANE1_WINE_TEMPLATE or,
outside CTest's slots, WINEPREFIX.
"""
import argparse
import calendar
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

# (name, moment in UTC, zone, the local time the zone's rule gives for the
# moment). The control is a moment a 32-bit time_t still holds; the others
# lie past its end (2038-01-19 03:14:07). The zones are POSIX rules, which
# the C library reads without a zone database: one in summer time, one west
# of UTC where the day before is a 28th of February that no 29th follows.
MOMENTS = [
    ("control-2026", "2026-06-15 12:00:00", "UTC0", "2026-06-15 12:00:00"),
    ("2038-01-19", "2038-01-19 03:14:10", "UTC0", "2038-01-19 03:14:10"),
    ("2038-06-01", "2038-06-01 12:00:00", "UTC0", "2038-06-01 12:00:00"),
    ("2100-03-01", "2100-03-01 00:00:00", "UTC0", "2100-03-01 00:00:00"),
    ("2038-06-01-summer", "2038-06-01 12:00:00", "CET-1CEST,M3.5.0,M10.5.0/3", "2038-06-01 14:00:00"),
    ("2100-03-01-west", "2100-03-01 00:00:00", "EST5EDT,M3.2.0,M11.1.0", "2100-02-28 19:00:00"),
]

# Every Wine run has a bound: a session's start, the scenario, the server's end.
STEP_TIMEOUT = 60

STAMP = re.compile(r"^(\d{8}) (\d{6})  (.+)$")


def utc_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def stamp_of(seconds):
    """The log's "YYYYMMDD HHMMSS" of SECONDS counted as in UTC."""
    return time.strftime("%Y%m%d %H%M%S", time.gmtime(seconds))


def copy_prefix(template, prefix):
    """A prefix of its own, made the way cmake/wine-slot.sh makes a slot's: the
    system folder hard-linked (no test writes there), the rest copied."""
    shutil.rmtree(prefix, ignore_errors=True)
    system32 = os.path.join("drive_c", "windows", "system32")
    shutil.copytree(template, prefix, symlinks=True,
                    ignore=lambda d, names: ["system32"] if os.path.abspath(d) == os.path.abspath(
                        os.path.join(template, "drive_c", "windows")) else [])
    shutil.copytree(os.path.join(template, system32), os.path.join(prefix, system32),
                    symlinks=True, copy_function=os.link)


def run(words, env, out, what):
    """Runs WORDS in a session of its own with output to the file OUT (never a
    pipe: a Wine session's own processes would keep it open); on a timeout the
    whole session is killed. Returns (exit status or None on a timeout,
    problem text or None)."""
    with open(out, "wb") as sink:
        proc = subprocess.Popen(words, env=env, stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            return proc.wait(timeout=STEP_TIMEOUT), None
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, "%s did not end within %d s (output: %s)" % (what, STEP_TIMEOUT, out)


def servers_of(prefix):
    """The process ids of the Wine servers started for PREFIX, with whether
    each has the clock library mapped."""
    found = []
    want = ("WINEPREFIX=" + prefix).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if not os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wineserver"):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/maps" % pid) as f:
                found.append((int(pid), "libclockshift.so" in f.read()))
        except OSError:
            continue
    return found


def check_log(name, path, first, last, today):
    """Every line of the log at PATH is "YYYYMMDD HHMMSS  message" with a stamp
    between FIRST and LAST (the moved clock's local time, in whole seconds,
    before and after the run) and not of TODAY (the real local date): the
    problems found."""
    problems = []
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except OSError as e:
        return ["%s: no log at %s (%s)" % (name, path, e.strerror)]
    lines = text.split("\r\n")
    if lines[-1] != "":
        problems.append("%s: the log does not end with CR LF: %r" % (name, lines[-1]))
    lines = lines[:-1]
    if len(lines) < 2:
        problems.append("%s: the log has %d lines, not a whole survey" % (name, len(lines)))
    low, high = stamp_of(first), stamp_of(last)
    for number, line in enumerate(lines, 1):
        m = STAMP.match(line)
        if not m:
            problems.append("%s: log line %d has no stamp: %r" % (name, number, line))
            continue
        stamp = m.group(1) + " " + m.group(2)
        if not low <= stamp <= high:
            problems.append("%s: log line %d is stamped %s, not between %s and %s: %r"
                            % (name, number, stamp, low, high, line))
        if m.group(1) == today:
            problems.append("%s: log line %d carries today's date %s, not the moved clock's"
                            % (name, number, today))
    return problems


def play(args, template, name, moment, zone, local):
    """One moment: a prefix and a server of its own under the moved clock, a
    session started, then the scenario. The problems found."""
    work = os.path.join(args.workdir, name)
    prefix = os.path.join(work, "prefix")
    copy_prefix(template, prefix)
    client_dir = os.path.join(work, "client")
    # The offset is fixed once for the moment: every process of its session
    # reads the same clock.
    offset = utc_seconds(moment) - int(time.time())
    env = {k: v for k, v in os.environ.items() if not k.startswith("CTEST_RESOURCE_GROUP")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", TZ=zone,
               KOLVANE1_CLOCK_OFFSET=str(offset),
               LD_PRELOAD=os.path.join(os.path.abspath(args.shim), "$LIB", "libclockshift.so"))
    problems = []
    try:
        # The server first, under the offset, then a session whose own
        # processes (services, desktop) start with nothing of the test's.
        rc, problem = run(["wineserver", "-p5"], env, os.path.join(work, "server.out"),
                          name + ": the Wine server's start")
        if problem or rc != 0:
            return [problem or "%s: the Wine server did not start (exit %d)" % (name, rc)]
        rc, problem = run(["wine", "cmd", "/c", "exit"], env, os.path.join(work, "session.out"),
                          name + ": the Wine session's start")
        if problem or rc != 0:
            return [problem or "%s: the Wine session did not start (exit %d)" % (name, rc)]
        servers = servers_of(prefix)
        if len(servers) != 1 or not servers[0][1]:
            problems.append("%s: the prefix's Wine server is not running under the moved clock: %r"
                            % (name, servers))
        # The zone's offset from UTC is the same all through the run: none of
        # the moments is near a change of summer time.
        shift = utc_seconds(local) - utc_seconds(moment)
        first = int(time.time()) + offset + shift
        out = os.path.join(work, "ostracl.out")
        rc, problem = run(["wine", args.ostracl, "--workdir", harness.windows_path(client_dir)],
                          env, out, name + ": ostracl.exe")
        last = int(time.time()) + offset + shift
        if problem:
            return problems + [problem]
        if rc != 0:
            with open(out, "rb") as f:
                said = f.read().decode("latin-1").splitlines()
            # Its own log check's findings first, else the end of its output.
            said = [line for line in said if line.startswith("ostracl: log:")][:3] or said[-8:]
            problems.append("%s: ostracl.exe exited %d (its log check or the survey failed):\n  %s"
                            % (name, rc, "\n  ".join(said)))
        today = stamp_of(time.time() + shift)[:8]
        found = check_log(name, os.path.join(client_dir, "data", "kolvane1.log"), first, last, today)
        if len(found) > 4:
            found = found[:3] + ["%s: ... and %d more problems in the log" % (name, len(found) - 3)]
        return problems + found
    finally:
        run(["wineserver", "-k"], env, os.path.join(work, "kill.out"), name + ": wineserver -k")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    harness.add_common_options(parser)
    parser.add_argument("--ostracl", required=True, help="the client, ostracl.exe")
    parser.add_argument("--shim", required=True,
                        help="the folder holding lib/<multiarch>/libclockshift.so")
    args = parser.parse_args()
    template = os.environ.get("KOLVANE1_WINE_TEMPLATE") or os.environ.get("WINEPREFIX")
    if not template:
        print("moments: set KOLVANE1_WINE_TEMPLATE or WINEPREFIX to a Wine prefix")
        return 2
    template = os.path.abspath(template)
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    # The template is booted by the emulator's first run (it waits for a boot
    # another test began).
    rc, problem = run(harness.emulator_words(args.emulator) + ["cmd", "/c", "exit"],
                      dict(os.environ), os.path.join(args.workdir, "template.out"),
                      "the template prefix's boot")
    if problem or rc != 0 or not os.path.isfile(os.path.join(template, "system.reg")):
        print("moments: no booted Wine prefix at %s (%s)" % (template, problem or "exit %s" % rc))
        return 1
    today = time.strftime("%Y-%m-%d", time.gmtime())
    failures = []
    for name, moment, zone, local in MOMENTS:
        if moment.startswith(today):
            failures.append("%s: the moment %s is today: it cannot tell a moved clock" % (name, moment))
            continue
        problems = play(args, template, name, moment, zone, local)
        print("%s (%s UTC, %s in %s): %s" % (name, moment, local, zone,
                                              "passed" if not problems else "FAILED"))
        failures += problems
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
