#!/usr/bin/env python3
"""Makes the pages an administrator looks at: a demo fleet of four sites read
six weeks running (each week some desktops break, mend, come and go), the
last run's page written with --since the one before, and screenshots of it
wide (1400 px), narrow (420 px) and printed, with headless Chromium when it
is there. docs/report-page.png is the wide one.

Usage: page_shots.py --report PROGRAM --work DIR [--emulator wine]
"""
import argparse
import datetime
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_test as rt  # noqa: E402

NOW = datetime.datetime(2025, 3, 15, 9, 0)


NARROW = """<!DOCTYPE html><html><body style="margin:0;background:#777">
<iframe id="f" src="fleet.html" style="border:0;width:420px;height:3000px;background:#fff"></iframe>
<script>
document.getElementById("f").onload = function () {
  var d = this.contentDocument, w = this.contentWindow.innerWidth, over = [];
  d.querySelectorAll("body *").forEach(function (e) {
    if (e.getBoundingClientRect().right > w + 0.5)
      over.push(e.tagName.toLowerCase() + " " + (e.textContent || "").slice(0, 30));
  });
  document.body.setAttribute("data-over", over.length ? over.join("; ") : "nothing");
};
</script></body></html>
"""


def stamp(when):
    return when.strftime("%Y%m%d%H%M")


def desktop(kind, now, i):
    day = lambda d: stamp(now - datetime.timedelta(days=d))
    if kind == "healthy":
        return rt.status(LastReplicationCheck=day(i % 3), LastReplication=day(i % 5))
    if kind == "stale":
        return rt.status(LastReplicationCheck=day(16 + i % 30), LastReplication=day(18 + i % 30))
    if kind == "lagging":
        return rt.status(UsingLocalReplica="2", LastReplication=day(33), LastReplicationCheck=day(1))
    if kind == "dead":
        return rt.lines(*rt.replaced(rt.CODE0, LocalMailFile=f"mail\\u{i}.oxf",
                                     LastReplicationCheck=day(2)))
    if kind == "failed":
        return rt.lines("[MailReplication]", "MailServer=Mail02/Acme", "LocalMailFile=mail\\a.oxf")
    return rt.status()[:-9]  # a file cut short: a file problem


def fleet(root, week):
    """The fleet as it is `week` weeks before NOW (0: now)."""
    shutil.rmtree(root, ignore_errors=True)
    now = NOW - datetime.timedelta(days=7 * week)
    sites = {"paris": 40, "berlin": 34, "lyon": 18,
             "a-very-long-site-name-of-the-northern-region": 12}
    for site, n in sites.items():
        for i in range(n):
            # A desktop's fate is its own; each week back, fewer of them
            # have met it.
            rng = random.Random(f"{site}{i}")
            r = rng.random()
            kind = rng.choice(["stale", "stale", "stale", "lagging", "dead", "failed", "cut"])
            if r > 0.08 + 0.05 * (5 - week) or (week == 0 and r < 0.03):
                kind = "healthy"
            if week == 0 and site == "paris" and i in (3, 4):
                continue  # gone since
            rt.write(os.path.join(root, site, f"pc{i:03d}", "kolvane1.ini"), desktop(kind, now, i))
    if week == 0:
        rt.write(os.path.join(root, "lyon", "pc900", "kolvane1.ini"), desktop("healthy", now, 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    args.emulator = args.emulator.split()
    args.work = os.path.abspath(args.work)
    args.report = os.path.abspath(args.report)
    os.makedirs(args.work, exist_ok=True)
    runs = os.path.join(args.work, "runs")
    os.makedirs(runs, exist_ok=True)
    earlier = None
    for week in (5, 4, 3, 2, 1, 0):
        fleet(os.path.join(args.work, "fleet"), week)
        name = f"runs/{stamp(NOW - datetime.timedelta(days=7 * week))[:8]}.jsonl"
        command = args.emulator + [args.report, "--now", stamp(NOW - datetime.timedelta(days=7 * week)),
                                   "--jsonl", name, "--html", "fleet.html", "--no-progress"]
        if earlier:
            command += ["--since", earlier, "--history", "runs"]
        subprocess.run(command + ["fleet"], cwd=args.work, stdout=subprocess.DEVNULL, check=False)
        earlier = name
    page = os.path.join(args.work, "fleet.html")
    chromium = shutil.which("chromium")
    if not chromium:
        print(f"{page} written; no chromium for the screenshots")
        return 0
    common = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
              "--allow-file-access-from-files", "--virtual-time-budget=3000"]
    # Headless windows are never narrower than 500 px: the narrow page is
    # drawn in a frame 420 px wide (grey beyond it), and the frame's page
    # names whatever reaches past its right edge.
    with open(os.path.join(args.work, "narrow.html"), "w") as f:
        f.write(NARROW)
    dom = subprocess.run(common + ["--window-size=500,2000", "--dump-dom",
                                   "file://" + os.path.join(args.work, "narrow.html")],
                         capture_output=True, text=True, check=False).stdout
    found = re.search(r'data-over="([^"]*)"', dom)
    print("past the right edge at 420 px:", found.group(1) if found else "(no answer)")
    subprocess.run(common + [f"--screenshot={args.work}/page-1400.png", "--window-size=1400,1800",
                             "file://" + page], stderr=subprocess.DEVNULL, check=False)
    subprocess.run(common + [f"--screenshot={args.work}/page-420.png", "--window-size=500,3000",
                             "file://" + os.path.join(args.work, "narrow.html")],
                   stderr=subprocess.DEVNULL, check=False)
    subprocess.run(common + [f"--print-to-pdf={args.work}/page.pdf", "file://" + page],
                   stderr=subprocess.DEVNULL, check=False)
    if shutil.which("pdftoppm"):
        subprocess.run(["pdftoppm", "-png", "-r", "60", f"{args.work}/page.pdf",
                        f"{args.work}/print"], check=False)
    print(f"{page} and its screenshots in {args.work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
