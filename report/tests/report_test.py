#!/usr/bin/env python3
"""Tests of kolvane1-report, run the same on the native program and on the
Windows program under Wine.

Usage: report_test.py GROUP --report PROGRAM --work DIR [--emulator wine]
                      [--ostracl PROGRAM --scenarios DIR]

GROUP is one of:
  cases      a table of status files, each with the row and problems it must
             give; the summary's figures, counted here independently, and the
             web page that must hold every one of them
  layout     how files and folders name desktops; lists of paths from a file
             and from standard input
  bad_input  command lines and output paths that must be refused with exit
             status 2, a message naming the fault, and no output left behind
  scenarios  every status file that the scenario suite's scenarios leave
             behind reads with no problem, and its row holds the file's keys

The program runs with its working folder inside DIR and is given relative
paths, which Wine maps to the same files.
"""
import argparse
import csv
import datetime
import glob
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import harness  # noqa: E402

KEYS = harness.status_key_names()
NOW = "202503150900"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def finish(group):
    """Prints the failures; returns the test's exit status."""
    for message in failures:
        print("FAILED: " + message)
    print(f"{group}: {len(failures)} failures")
    return 1 if failures else 0


def execute(command, cwd, stdin=None, env=None):
    """Runs a program; returns its status, standard output and error.
    The outputs go to files, not pipes: a wine process hands its pipes on
    to the prefix's server, which it may start, and a reader of a pipe
    would wait for that server to leave, seconds after the program."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as given:
        given.write(stdin or b"")
        given.seek(0)
        rc = subprocess.run(command, cwd=cwd, env=env, stdin=given, stdout=out, stderr=err,
                            timeout=600).returncode
        out.seek(0)
        err.seek(0)
        # The Windows program writes text with CR LF line ends.
        text = lambda f: f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return rc, text(out), text(err)


def run(args, command, stdin=None):
    return execute(args.emulator + [args.report] + command, args.work, stdin)


def group_arguments(groups, options=None):
    """The command line every report test takes: GROUP (one of GROUPS)
    --report PROGRAM --work DIR [--emulator wine], and what OPTIONS(parser)
    adds; the paths made absolute, since the program runs inside DIR."""
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=groups)
    parser.add_argument("--report", required=True)
    harness.add_common_options(parser, workdir="--work")
    if options:
        options(parser)
    args = parser.parse_args()
    args.emulator = harness.emulator_words(args.emulator)
    args.work = os.path.abspath(args.work)
    args.report = os.path.abspath(args.report)
    return args


def run_group(args, names):
    """Runs the group_ARGS.GROUP function of the test's NAMES (its globals());
    returns the test's exit status."""
    names["group_" + args.group](args)
    return finish(args.group)



def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def slashed(path):
    return path.replace("\\", "/")


def read_jsonl(path, by="desktop"):
    """The desktops' lines by name; the run record, the first line, apart
    (read_run_record)."""
    with open(path, encoding="utf-8") as f:
        lines = list(map(json.loads, f))
    check(lines and lines[0].get("record") == "run", f"{path} begins with the run record")
    return {slashed(r[by]): r for r in lines if "record" not in r}


def read_run_record(path):
    with open(path, encoding="utf-8") as f:
        return json.loads(f.readline())


def read_csv(path, by="desktop"):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    check(text.endswith("\r\n"), "CSV rows end with CR LF")
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    return {slashed(r[by]): r for r in rows}


def csv_form(value):
    """How a value shows in a CSV cell: a leading apostrophe where a
    spreadsheet would see a formula."""
    if value and value[0] in "=+-@\t\r":
        return "'" + value
    return value


def lines(*entries, end=b"\n"):
    return end.join(e.encode("latin-1") if isinstance(e, str) else e for e in entries) + end


FULL = ["[MailReplication]", "MailServer=Mail01/Acme", "LastReplication=202503120900",
        "LocalMailFile=mail\\jdoe.oxf", "UsingLocalReplica=1", "LastReplicationCheck=202503140900",
        "ClusterServers=Mail02/Acme;Mail03/Acme", "TemplateName=StdMail", "TemplateVersion=9.0.1",
        "TemplateBuildDate=01.06.2025 12:00:00"]
FULL_KEYS = {"MailServer": "Mail01/Acme", "LastReplication": "202503120900",
             "LocalMailFile": "mail\\jdoe.oxf", "UsingLocalReplica": "1",
             "LastReplicationCheck": "202503140900", "ClusterServers": "Mail02/Acme;Mail03/Acme",
             "TemplateName": "StdMail", "TemplateVersion": "9.0.1",
             "TemplateBuildDate": "01.06.2025 12:00:00"}
CODE0 = ["[MailReplication]", "MailServer=Mail01/Acme", "LocalMailFile=",
         "UsingLocalReplica=0", "LastReplicationCheck=202503140900", "ClusterServers=Mail02/Acme",
         "TemplateVersion=no local replica"]
CODE0_KEYS = {"MailServer": "Mail01/Acme", "LocalMailFile": "", "UsingLocalReplica": "0",
              "LastReplicationCheck": "202503140900", "ClusterServers": "Mail02/Acme",
              "TemplateVersion": "no local replica"}


def named_status(name):
    """A full status file whose server is NAME, to tell desktops apart."""
    return lines(*FULL).replace(b"Mail01/Acme", name.encode())


def replaced(base, **changes):
    """FULL's lines with keys changed (a value) or dropped (None)."""
    out = []
    for line in base:
        key = line.split("=", 1)[0]
        if key in changes:
            if changes[key] is not None:
                out.append(key + "=" + changes[key])
        else:
            out.append(line)
    return out


def keys_of(base_keys, **changes):
    keys = dict(base_keys)
    for key, value in changes.items():
        if value is None:
            keys.pop(key, None)
        else:
            keys[key] = value
    return keys


def bad_time(key, value):
    return (f"time {key}={value}", lines(*replaced(FULL, **{key: value})),
            keys_of(FULL_KEYS, **{key: value}), {"bad-value"})


# name: (file bytes, the keys its row must hold, the problem kinds it must give)
CASES = [
    ("code 1, LF", lines(*FULL), FULL_KEYS, set()),
    ("code 1, CRLF", lines(*FULL, end=b"\r\n"), FULL_KEYS, set()),
    ("code 1, lone CR", lines(*FULL, end=b"\r"), FULL_KEYS, set()),
    ("UTF-8 mark before the section", b"\xef\xbb\xbf" + lines(*FULL, end=b"\r\n"), FULL_KEYS, set()),
    ("code 2", lines(*replaced(FULL, UsingLocalReplica="2", LastReplication="202502050900")),
     keys_of(FULL_KEYS, UsingLocalReplica="2", LastReplication="202502050900"), set()),
    ("code 0, no local replica", lines(*CODE0), CODE0_KEYS, set()),
    ("code 0, history without entry", lines(*replaced(CODE0, LocalMailFile="mail\\jdoe.oxf")),
     keys_of(CODE0_KEYS, LocalMailFile="mail\\jdoe.oxf"), set()),
    ("code 0, no cluster list ever", lines(*replaced(CODE0, ClusterServers=None)),
     keys_of(CODE0_KEYS, ClusterServers=None), set()),
    ("empty cluster list", lines(*replaced(FULL, ClusterServers="")),
     keys_of(FULL_KEYS, ClusterServers=""), set()),
    ("template build date kept empty", lines(*replaced(FULL, TemplateBuildDate=None)),
     keys_of(FULL_KEYS, TemplateBuildDate=None), set()),
    ("first survey failed", lines("[MailReplication]", "MailServer=Mail01/Acme"),
     {"MailServer": "Mail01/Acme"}, set()),
    ("first survey failed at the replica",
     lines("[MailReplication]", "MailServer=Mail01/Acme", "LocalMailFile=mail\\jdoe.oxf"),
     {"MailServer": "Mail01/Acme", "LocalMailFile": "mail\\jdoe.oxf"}, set()),
    ("failed survey leaves an older one's keys",
     lines(*replaced(FULL, MailServer="Mail09/Acme", LastReplication="200001010000",
                     LastReplicationCheck="200001020000")),
     keys_of(FULL_KEYS, MailServer="Mail09/Acme", LastReplication="200001010000",
             LastReplicationCheck="200001020000"), set()),
    ("names in any case, blanks, comments, other sections",
     lines("MailServer=before any section", "[Other]", "MailServer=Other/Acme", "; comment",
           "  [ mailreplication ]  ", "  mailserver  =  Mail01/Acme  ", "",
           "USINGLOCALREPLICA=0", "LocalMailFile=", "TemplateVersion=no local replica",
           "[Tail]", "UsingLocalReplica=1", "[MailReplication]", "TemplateName=second section"),
     {"MailServer": "Mail01/Acme", "UsingLocalReplica": "0", "LocalMailFile": "",
      "TemplateVersion": "no local replica"}, set()),
    ("duplicate key, the first counts",
     lines(*FULL[:2], "MailServer=Mail07/Acme", *FULL[2:]), FULL_KEYS, {"duplicate-key"}),
    ("unknown key", lines(*FULL, "Colour=blue"), FULL_KEYS, set()),
    ("key without equals sign", lines(*replaced(FULL, ClusterServers=None), "ClusterServers"),
     keys_of(FULL_KEYS, ClusterServers=None), {"bad-value"}),
    ("no section", lines("[Other]", "MailServer=Mail01/Acme"), {}, {"no-section"}),
    ("empty section", lines("[MailReplication]", "[Other]"), {}, {"no-section"}),
    ("empty file", b"", {}, {"no-section"}),
    ("binary", lines(*FULL)[:40] + b"\0\0\0" + lines(*FULL)[40:], {}, {"binary"}),
    ("huge", lines(*FULL) + b";" + b"x" * (1 << 20) + b"\n", {}, {"huge"}),
    ("code 3", lines(*replaced(FULL, UsingLocalReplica="3")),
     keys_of(FULL_KEYS, UsingLocalReplica="3"), {"bad-value"}),
    ("code 01", lines(*replaced(FULL, UsingLocalReplica="01")),
     keys_of(FULL_KEYS, UsingLocalReplica="01"), {"bad-value"}),
    ("code empty", lines(*replaced(FULL, UsingLocalReplica="")),
     keys_of(FULL_KEYS, UsingLocalReplica=""), {"bad-value"}),
    ("empty server", lines(*replaced(FULL, MailServer="")),
     keys_of(FULL_KEYS, MailServer=""), {"bad-value"}),
    ("no server", lines(*replaced(FULL, MailServer=None)),
     keys_of(FULL_KEYS, MailServer=None), {"missing-key"}),
    bad_time("LastReplication", "202502291200"),
    bad_time("LastReplication", "202513010000"),
    bad_time("LastReplication", "202500011200"),
    bad_time("LastReplication", "202501320000"),
    bad_time("LastReplicationCheck", "202504310000"),
    bad_time("LastReplicationCheck", "202501012400"),
    bad_time("LastReplicationCheck", "202501011260"),
    bad_time("LastReplicationCheck", "20250101120"),
    bad_time("LastReplicationCheck", "2025010112000"),
    bad_time("LastReplicationCheck", "2025-0101120"),
    bad_time("LastReplicationCheck", "000001010000"),
    # The age buckets and the stale limit at their edges, from NOW.
    *[(f"last replication {when}", lines(*replaced(FULL, LastReplication=when)),
       keys_of(FULL_KEYS, LastReplication=when), set())
      for when in ["202503160900", "202503140901", "202503140900", "202503080901", "202503080900",
                   "202502130901", "202502130900", "202501290901", "202501290900"]],
    *[(f"last survey {when}", lines(*replaced(FULL, LastReplicationCheck=when)),
       keys_of(FULL_KEYS, LastReplicationCheck=when), set())
      for when in ["202503010900", "202503010859"]],
    ("leap day", lines(*replaced(FULL, LastReplication="202402291200")),
     keys_of(FULL_KEYS, LastReplication="202402291200"), set()),
    ("code 0 keeps LastReplication", lines(*CODE0, "LastReplication=202503120900"),
     keys_of(CODE0_KEYS, LastReplication="202503120900"), {"inconsistent"}),
    ("code 0 keeps the template name", lines(*CODE0, "TemplateName=StdMail"),
     keys_of(CODE0_KEYS, TemplateName="StdMail"), {"inconsistent"}),
    ("code 0 keeps the build date", lines(*CODE0, "TemplateBuildDate=x"),
     keys_of(CODE0_KEYS, TemplateBuildDate="x"), {"inconsistent"}),
    ("code 0 with a template version", lines(*replaced(CODE0, TemplateVersion="9.0.1")),
     keys_of(CODE0_KEYS, TemplateVersion="9.0.1"), {"inconsistent"}),
    ("code 0 without template version", lines(*replaced(CODE0, TemplateVersion=None)),
     keys_of(CODE0_KEYS, TemplateVersion=None), {"missing-key"}),
    # A code 0 survey, then one whose template design note was not found:
    # the library leaves the template keys, and the file is its own.
    ("no local replica with code 1", lines(*replaced(FULL, TemplateVersion="no local replica")),
     keys_of(FULL_KEYS, TemplateVersion="no local replica"), set()),
    # A collector's mark in a file no survey has written yet.
    ("a collector's key alone", lines("[MailReplication]", "Collected=2025-03-10"), {}, {"no-section"}),
    ("code 2 with an empty local path", lines(*replaced(FULL, UsingLocalReplica="2",
                                                        LocalMailFile="")),
     keys_of(FULL_KEYS, UsingLocalReplica="2", LocalMailFile=""), {"inconsistent"}),
    ("code without local path", lines(*replaced(FULL, LocalMailFile=None)),
     keys_of(FULL_KEYS, LocalMailFile=None), {"missing-key"}),
    ("survey time without code", lines(*replaced(FULL, UsingLocalReplica=None)),
     keys_of(FULL_KEYS, UsingLocalReplica=None), {"missing-key"}),
    ("8-bit values in code page 1252",
     lines(*replaced(FULL, TemplateName="Mod\xe8le \xc9t\xe9", LocalMailFile="C:\\Donn\xe9es\\m.oxf")),
     keys_of(FULL_KEYS, TemplateName="Mod\u00e8le \u00c9t\u00e9", LocalMailFile="C:\\Donn\u00e9es\\m.oxf"),
     set()),
    ("values that are markup, formulas and quotes",
     lines(*replaced(FULL, MailServer="=HYPERLINK(\"x\"),1",
                     TemplateName="<script>alert(1)</script>", TemplateVersion="+1;-2",
                     ClusterServers="@Mate/Acme;\"q\"/Acme")),
     keys_of(FULL_KEYS, MailServer="=HYPERLINK(\"x\"),1", TemplateName="<script>alert(1)</script>",
             TemplateVersion="+1;-2", ClusterServers="@Mate/Acme;\"q\"/Acme"), set()),
    # Cut short in a copy: the library ends every line it writes.
    ("truncated at the server", b"[MailReplication]\r\nMailServer=Mail",
     {"MailServer": "Mail"}, {"truncated"}),
    ("truncated section header", b"[MailRep", {}, {"truncated", "no-section"}),
    # What an editor saves as "Unicode": converted, then read as any other.
    ("UTF-16 little-endian", b"\xff\xfe" + lines(*FULL, end=b"\r\n").decode("latin-1").encode("utf-16-le"),
     FULL_KEYS, set()),
    ("UTF-16 big-endian", b"\xfe\xff" + lines(*FULL, end=b"\r\n").decode("latin-1").encode("utf-16-be"),
     FULL_KEYS, set()),
    ("UTF-16 beyond the code page",
     b"\xff\xfe" + "\r\n".join(replaced(FULL, TemplateName="\u041f\u043e\u0447\u0442\u0430 \U0001F4EC")
                                 + [""]).encode("utf-16-le"),
     keys_of(FULL_KEYS, TemplateName="\u041f\u043e\u0447\u0442\u0430 \U0001F4EC"), set()),
    ("UTF-16 cut in a character", b"\xff\xfe" + "\n".join(FULL + [""]).encode("utf-16-le") + b"X",
     FULL_KEYS, {"truncated", "bad-encoding"}),
    ("terminal control characters",
     lines(*replaced(FULL, TemplateName="A\x1b[2JB\x07")),
     keys_of(FULL_KEYS, TemplateName="A\x1b[2JB\x07"), set()),
]
MISSING_CASE = "missing file"


def desktop_name(name):
    return re.sub(r"[^A-Za-z0-9]+", "_", name).strip("_")


STATES = ["file-problem", "survey-failed", "never-completed", "survey-stale", "replica-lagging",
          "replica-dead", "no-local-replica", "healthy"]


def state_of(keys, kinds, stale_days=14, now=NOW):
    """The desktop's state and survey age as docs/report.md defines them,
    from the keys and problem kinds alone: the first rule that fits."""
    survey = keys.get("LastReplicationCheck")
    try:
        age = max(0, int((minutes(now) - minutes(survey)) // (24 * 60))) if survey else None
    except ValueError:
        age = None
    if survey and not re.fullmatch(r"\d{12}", survey):
        age = None
    if kinds:
        return "file-problem", age
    if "UsingLocalReplica" not in keys:
        return "survey-failed", age
    if survey is None:
        return "never-completed", age
    if minutes(now) - minutes(survey) > stale_days * 24 * 60:
        return "survey-stale", age
    code = keys["UsingLocalReplica"]
    if code == "2":
        return "replica-lagging", age
    if code == "0":
        return ("replica-dead" if keys.get("LocalMailFile") else "no-local-replica"), age
    return "healthy", age


def check_row(name, row, crow, keys, kinds, path):
    state, age = state_of(keys, kinds)
    check((row.get("state"), row.get("age_days")) == (state, age),
          f"{name}: JSON state {row.get('state')}, age {row.get('age_days')}; expected {state}, {age}")
    check((crow.get("state"), crow.get("age_days")) == (state, "" if age is None else str(age)),
          f"{name}: CSV state {crow.get('state')}, age {crow.get('age_days')}; expected {state}, {age}")
    for key in KEYS:
        want = keys.get(key)
        check(row[key] == want, f"{name}: JSON {key} is {row[key]!r}, expected {want!r}")
        check(crow[key] == csv_form(want or ""),
              f"{name}: CSV {key} is {crow[key]!r}, expected {csv_form(want or '')!r}")
    got = {p["kind"] for p in row["problems"]}
    check(got == kinds, f"{name}: problems {sorted(got)}, expected {sorted(kinds)}: {row['problems']}")
    cgot = {part.split(":", 1)[0] for part in crow["problems"].split("; ")} if crow["problems"] else set()
    check(cgot == kinds, f"{name}: CSV problems {crow['problems']!r}, expected {sorted(kinds)}")
    check(slashed(row["path"]) == path, f"{name}: path {row['path']!r}, expected {path!r}")
    check(crow["path"] == row["path"], f"{name}: CSV path {crow['path']!r}, JSON {row['path']!r}")


def minutes(text):
    t = datetime.datetime.strptime(text, "%Y%m%d%H%M")
    return (t - datetime.datetime(1, 1, 1)).total_seconds() // 60


def expected_summary(rows, stale_days):
    """The summary's figures, counted from the table's own expectations."""
    now = minutes(NOW)
    day = 24 * 60
    with_problems = sum(1 for _, kinds in rows if kinds)
    figures = {("Desktops", "read"): len(rows), ("Desktops", "with problems"): with_problems,
               ("Desktops", "without problems"): len(rows) - with_problems}
    kinds = {}
    for _, ks in rows:
        for k in ks:
            kinds[k] = kinds.get(k, 0) + 1
    for k, n in kinds.items():
        figures[("Problems by kind", k)] = n
    codes = {"1": "1 (replicated within 30 days)", "2": "2 (replicated 30 to 45 days ago)",
             "0": "0 (no replica, or older than 45 days)"}
    ages = ["under 1 day", "1 to 7 days", "7 to 30 days", "30 to 45 days", "over 45 days", "none"]
    checks = [f"within {stale_days} days", f"older than {stale_days} days", "none"]
    for label in list(codes.values()) + ["no value", "invalid value"]:
        figures[("UsingLocalReplica", label)] = 0
    for label in ages:
        figures[("Last replication", label)] = 0
    for label in checks:
        figures[("Last survey (LastReplicationCheck)", label)] = 0

    def valid(text):
        try:
            return len(text) == 12 and text.isdigit() and minutes(text) >= 0
        except ValueError:
            return False

    for keys, _ in rows:
        code = keys.get("UsingLocalReplica")
        label = "no value" if code is None else codes.get(code, "invalid value")
        figures[("UsingLocalReplica", label)] += 1
        last = keys.get("LastReplication")
        if last is not None and valid(last):
            age = now - minutes(last)
            bucket = next(i for i, limit in enumerate([day, 7 * day, 30 * day, 45 * day, None])
                          if limit is None or age < limit)
        else:
            bucket = 5
        figures[("Last replication", ages[bucket])] += 1
        survey = keys.get("LastReplicationCheck")
        if survey is not None and valid(survey):
            c = 1 if now - minutes(survey) > stale_days * day else 0
        else:
            c = 2
        figures[("Last survey (LastReplicationCheck)", checks[c])] += 1
    return figures


def parse_summary(text):
    """{(table title, first cell): [cells]} from the summary on standard output."""
    tables, title = {}, None
    for line in text.splitlines():
        if not line.startswith("  "):
            check(line.endswith(":"), f"summary line {line!r} is neither a title nor a row")
            title = line[:-1]
            continue
        cells = re.split(r"\s{2,}", line.strip())
        if cells == ["none"]:
            continue
        tables.setdefault(title, []).append(cells)
    return tables


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.row, self.cell = [], None, None
        self.tags, self.attrs_seen, self.text, self.open = [], [], [], []
        self.errors = []
        self.heading, self.heading_text, self.headed_rows = None, "", []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs_seen.extend(attrs)
        if tag not in ("meta", "rect", "br", "link", "img", "input"):
            self.open.append(tag)
        if tag in ("h2", "h3"):
            self.heading = []
        if tag == "tr":
            self.row = []
        elif tag in ("td", "th"):
            self.cell = []

    def handle_startendtag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs_seen.extend(attrs)

    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag:
            self.errors.append(f"</{tag}> closes {self.open[-1] if self.open else 'nothing'}")
        else:
            self.open.pop()
        if tag in ("td", "th") and self.cell is not None:
            self.row.append("".join(self.cell).strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.headed_rows.append((self.heading_text, self.row))
            self.row = None
        elif tag in ("h2", "h3") and isinstance(self.heading, list):
            self.heading_text = "".join(self.heading).strip()
            self.heading = None

    def handle_data(self, data):
        self.text.append(data)
        if isinstance(self.heading, list):
            self.heading.append(data)
        if self.cell is not None:
            self.cell.append(data)


def check_page(path, summary_tables):
    with open(path, encoding="utf-8") as f:
        page_text = f.read()
    page = Page()
    page.feed(page_text)
    page.close()
    check(not page.errors and not page.open, f"page structure: {page.errors[:3]} open {page.open}")
    check(page_text.startswith("<!DOCTYPE html>"), "page starts with its doctype")
    check("script" not in page.tags, "the page holds no script element")
    check("svg" in page.tags and "rect" in page.tags, "the page draws its bars as inline SVG")
    # Links lead within the page (to an anchor); nothing else names a place.
    fetching = [(k, v) for k, v in page.attrs_seen if k in ("src", "href", "xlink:href") and
                not (k == "href" and v.startswith("#"))]
    check(not fetching, f"nothing is fetched: {fetching}")
    check("url(" not in page_text and "@import" not in page_text, "no style fetches anything")
    for title, rows in summary_tables.items():
        for cells in rows:
            check(cells in page.rows, f"page lacks the summary row {title}: {cells}")
    return page


def group_cases(args):
    fleet = os.path.join(args.work, "fleet")
    fresh(fleet)
    expected = {}
    for name, data, keys, kinds in CASES:
        desktop = desktop_name(name)
        write(os.path.join(fleet, desktop + ".ini"), data)
        expected[desktop] = (name, keys, kinds, "fleet/" + desktop + ".ini")
    missing = desktop_name(MISSING_CASE)
    expected[missing] = (MISSING_CASE, {}, {"missing"}, missing + ".ini")
    # Not status files, so not read.
    write(os.path.join(fleet, "notes.txt"), b"[MailReplication]\n")
    outs = ["out/rows.csv", "out/rows.jsonl", "out/page.html"]
    fresh(os.path.join(args.work, "out"))
    rc, out, err = run(args, ["--now", NOW, "--csv", outs[0], "--jsonl", outs[1],
                              "--html", outs[2], "fleet", missing + ".ini"])
    check(rc == 1, f"exit status {rc} with some problems, expected 1; stderr {err}")
    rows = read_jsonl(os.path.join(args.work, outs[1]))
    crows = read_csv(os.path.join(args.work, outs[0]))
    check(set(rows) == set(expected), f"desktops {sorted(set(rows) ^ set(expected))} differ")
    check(set(crows) == set(rows), "CSV and JSON hold the same desktops")
    for desktop, (name, keys, kinds, path) in expected.items():
        if desktop in rows and desktop in crows:
            check_row(name, rows[desktop], crows[desktop], keys, kinds, path)

    summary = parse_summary(out)
    check("\x1b" not in out and "\x07" not in out, "no control character reaches the terminal")
    figures = expected_summary([(k, ks) for _, k, ks, _ in expected.values()], 14)
    for (title, label), n in figures.items():
        got = [cells for cells in summary.get(title, []) if cells[0] == label]
        check(got and got[0][-1] == str(n),
              f"summary {title} / {label}: {got}, expected {n}")
    listed = {(t, cells[0]) for t in ("Problems by kind",) for cells in summary.get(t, [])}
    check(listed == {k for k in figures if k[0] == "Problems by kind"},
          f"problem kinds listed {sorted(listed)}")
    templates = {}
    servers = {}
    for keys, _kinds in [(k, ks) for _, k, ks, _ in expected.values()]:
        if any(k in keys for k in ("UsingLocalReplica", "TemplateName", "TemplateVersion")):
            pair = (keys.get("TemplateName", "(none)") or "(empty)",
                    keys.get("TemplateVersion", "(none)") or "(empty)")
            templates[pair] = templates.get(pair, 0) + 1
        if "MailServer" in keys:
            s = servers.setdefault(keys["MailServer"] or "(empty)", [0, {}])
            s[0] += 1
            for mate in keys.get("ClusterServers", "").split(";"):
                if mate:
                    s[1][mate] = s[1].get(mate, 0) + 1
    shown = lambda v: re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02X" % ord(m.group()), v)
    got_templates = {(c[0], c[1]): int(c[2]) for c in summary.get("Templates", [])}
    want_templates = {(shown(a), shown(b)): n for (a, b), n in templates.items()}
    check(got_templates == want_templates,
          f"template counts {sorted(set(got_templates.items()) ^ set(want_templates.items()))}")
    got_servers = {c[0]: (int(c[1]), c[2]) for c in summary.get("Mail servers", [])}
    want_servers = {shown(s): (n, ", ".join(f"{m} ({k})" for m, k in sorted(mates.items()))
                               or "(none)") for s, (n, mates) in servers.items()}
    check(got_servers == want_servers,
          f"servers {sorted(set(got_servers.items()) ^ set(want_servers.items()))}")

    page = check_page(os.path.join(args.work, outs[2]), summary)
    check("<script>alert(1)</script>" in "".join(page.text),
          "markup from a desktop shows as text on the page")

    # The converter is the system's: the same bytes in another code page.
    one = os.path.join(args.work, "cyrillic")
    fresh(one)
    write(os.path.join(one, "pc.ini"), lines(*replaced(FULL, TemplateName="\xcf\xee\xf7\xf2\xe0")))
    rc, out, err = run(args, ["--now", NOW, "--codepage", "1251", "--jsonl", "out/cyr.jsonl",
                              "cyrillic"])
    rows = read_jsonl(os.path.join(args.work, "out/cyr.jsonl"))
    check(rc == 0 and rows["pc"]["TemplateName"] == "\u041f\u043e\u0447\u0442\u0430",
          f"code page 1251: rc {rc}, {rows.get('pc', {}).get('TemplateName')!r}; {err}")

    # Where the two systems' converters differ, each keeps its own answer;
    # these rows fail when either changes. (code page, value bytes,
    # (value, problems) on Linux, (value, problems) on Windows)
    windows = bool(args.emulator)
    for codepage, raw, linux, win in [
            # Five bytes have no character in code page 1252 for iconv; the
            # Windows table gives them the C1 control of the same number.
            (1252, b"A\x81B", ("A\ufffdB", ["bad-encoding"]), ("A\x81B", [])),
            # A lead byte without its trail: both refuse it, each puts its
            # own replacement in its place.
            (932, b"\x82\xa0x\x82", ("\u3042x\ufffd", ["bad-encoding"]),
             ("\u3042x\u30fb", ["bad-encoding"])),
    ]:
        fresh(one)
        write(os.path.join(one, "pc.ini"), lines("[MailReplication]", b"MailServer=" + raw))
        rc, out, err = run(args, ["--codepage", str(codepage), "--jsonl", "out/cp.jsonl", "cyrillic"])
        row = read_jsonl(os.path.join(args.work, "out/cp.jsonl")).get("pc", {})
        got = (row.get("MailServer"), [p["kind"] for p in row.get("problems", [])])
        want = win if windows else linux
        check(got == want, f"code page {codepage}, {raw!r}: {got!r}, expected {want!r}")

    # A stale limit of its own, and no outputs but the summary.
    rc, out, err = run(args, ["--now", NOW, "--stale-days", "0", "fleet"])
    figures = expected_summary([(k, ks) for name, k, ks, _path in expected.values()
                                if name != MISSING_CASE], 0)
    summary = parse_summary(out)
    for label in ("within 0 days", "older than 0 days", "none"):
        want = figures[("Last survey (LastReplicationCheck)", label)]
        got = [c for c in summary.get("Last survey (LastReplicationCheck)", []) if c[0] == label]
        check(got and got[0][-1] == str(want), f"--stale-days 0: {label} {got}, expected {want}")


def group_layout(args):
    root = os.path.join(args.work, "collected")
    fresh(root)
    status = lines(*FULL)
    files = {
        "collected/host01/kolvane1.ini": "host01",
        "collected/site2/host02/KOLVANE1.INI": "site2/host02",
        "collected/kolvane1.ini": "collected",
        "collected/flat/pc03.ini": "flat/pc03",
        "collected/flat/PC04.INI": "flat/PC04",
        "collected/site2/pc05.ini": "site2/pc05",
    }
    for rel in files:
        write(os.path.join(args.work, rel), status)
    write(os.path.join(root, "flat", "readme.txt"), b"not a status file")
    fresh(os.path.join(args.work, "single", "host06"))
    write(os.path.join(args.work, "single", "host06", "kolvane1.ini"), status)
    write(os.path.join(args.work, "single", "pc07.ini"), status)
    fresh(os.path.join(args.work, "out"))

    want = dict(files)
    want["single/host06/kolvane1.ini"] = "host06"
    want["single/pc07.ini"] = "pc07"
    direct = ["single/host06/kolvane1.ini", "single/pc07.ini"]
    list_text = "\r\n".join(["collected", ""] + direct).encode() + b"\r\n"
    write(os.path.join(args.work, "out", "list.txt"), list_text)
    ways = [("arguments", ["collected"] + direct, None),
            ("--from FILE", ["--from", "out/list.txt"], None),
            ("- (standard input)", ["-"], list_text),
            ("--from -", ["--from", "-"], list_text)]
    for label, command, stdin in ways:
        rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/layout.jsonl"] + command, stdin)
        rows = read_jsonl(os.path.join(args.work, "out", "layout.jsonl"))
        got = {slashed(r["path"]): d for d, r in rows.items()}
        check(rc == 0, f"{label}: exit status {rc}, expected 0: {err}")
        check(err == "", f"{label}: standard error is no terminal, yet it got {err!r}")
        check(got == want, f"{label}: desktops {sorted(set(got.items()) ^ set(want.items()))}")
        check(all(not r["problems"] for r in rows.values()), f"{label}: problems in {rows}")
    # A folder given with a trailing separator names the same desktops.
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/layout.jsonl", "collected/"])
    rows = read_jsonl(os.path.join(args.work, "out", "layout.jsonl"))
    check(set(rows) == {d for p, d in files.items()}, f"trailing separator: {sorted(rows)}")
    if not args.emulator:
        # The progress line, on a terminal only; the Windows console under
        # Wine is no terminal of this test's.
        import pty
        for extra, pattern in [([], rb"\rkolvane1-report: 6 desktops read, 0 with problems *\r?\n$"),
                               (["--no-progress"], rb"^$")]:
            master, slave = pty.openpty()
            with tempfile.TemporaryFile() as out:
                child = subprocess.Popen([args.report, "--now", NOW] + extra + ["collected"],
                                         cwd=args.work, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=slave)
                os.close(slave)
                data = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    data += chunk
                child.wait(timeout=60)
            os.close(master)
            check(re.search(pattern, data), f"progress with {extra}: {data!r}")
    # An empty folder is no desktop, and a run of nothing has a status of
    # its own (more in inputs_test.py).
    fresh(os.path.join(args.work, "empty"))
    rc, out, err = run(args, ["--now", NOW, "empty"])
    check(rc == 3 and re.search(r"^  read\s+0$", out, re.M), f"empty folder: rc {rc}, {out!r}")


def group_bad_input(args):
    work = args.work
    fresh(os.path.join(work, "in"))
    write(os.path.join(work, "in", "pc.ini"), lines(*FULL))
    fresh(os.path.join(work, "out"))
    os.makedirs(os.path.join(work, "out", "folder.csv"))
    write(os.path.join(work, "out", "kept.csv"), b"old contents\r\n")
    # (command, message that must appear, files that must not exist afterwards)
    table = [
        ([], "no status files or folders given", []),
        (["--bogus", "in"], "unknown option --bogus", []),
        (["in", "--csv"], "option --csv needs a value", []),
        (["--csv=", "in"], "option --csv needs a file name", []),
        (["--codepage", "abc", "in"], "option --codepage takes a code page number", []),
        (["--codepage", "12345", "in"], "code page 12345 is not known", []),
        (["--threads", "0", "in"], "option --threads takes a number from 1 to 256", []),
        (["--stale-days", "-1", "in"], "option --stale-days takes a number", []),
        (["--now", "202502301200", "in"], "option --now takes a local time", []),
        (["--csv", "a.csv", "--jsonl", "a.csv", "in"], "two outputs go to the same file a.csv",
         ["a.csv"]),
        (["-", "--from", "-"], "standard input can be read only once", []),
        (["--list", "sick", "in"], "option --list takes a state, not \"sick\"", []),
        (["--site-depth", "17", "in"], "option --site-depth takes a number", []),
        (["--since", "out/a.jsonl", "--jsonl", "out/a.jsonl", "in"],
         "the output out/a.jsonl is the earlier run that --since reads", ["out/a.jsonl"]),
        (["--since", "out/no-such-run.jsonl", "--csv", "out/s.csv", "in"], "out/no-such-run.jsonl",
         ["out/s.csv", "out/s.csv.partial"]),
        (["--csv-excel", "a.csv", "--csv", "a.csv", "in"], "two outputs go to the same file a.csv",
         ["a.csv"]),
        (["--from", "out/no-such-list.txt"], "out/no-such-list.txt", []),
        (["--csv", "out/no-such-folder/rows.csv", "in"], "out/no-such-folder/rows.csv",
         ["out/no-such-folder"]),
        (["--csv", "out/folder.csv", "in"], "out/folder.csv", ["out/folder.csv.partial"]),
        # The first output is open when the second fails: nothing of it stays.
        (["--jsonl", "out/first.jsonl", "--html", "out/no-such-folder/page.html", "in"],
         "out/no-such-folder/page.html", ["out/first.jsonl", "out/first.jsonl.partial"]),
        (["--csv", "out/kept.csv", "--html", "out/no-such-folder/page.html", "in"],
         "out/no-such-folder/page.html", ["out/kept.csv.partial"]),
    ]
    for command, message, absent in table:
        rc, out, err = run(args, command)
        label = " ".join(command) or "(no arguments)"
        check(rc == 2, f"{label}: exit status {rc}, expected 2")
        check(message in err, f"{label}: message {err!r} lacks {message!r}")
        check(out == "", f"{label}: wrote {out!r} to standard output")
        for rel in absent:
            check(not os.path.exists(os.path.join(work, rel)), f"{label}: left {rel} behind")
    with open(os.path.join(work, "out", "kept.csv"), "rb") as f:
        check(f.read() == b"old contents\r\n", "a failed run keeps the old output as it was")
    rc, out, err = run(args, ["--help"])
    check(rc == 0 and "--stale-days" in out, f"--help: rc {rc}")
    # A path that names nothing is that desktop's problem, not the run's.
    rc, out, err = run(args, ["--jsonl", "out/one.jsonl", "in", "in/absent.ini"])
    rows = read_jsonl(os.path.join(work, "out", "one.jsonl"))
    check(rc == 1 and [p["kind"] for p in rows["absent"]["problems"]] == ["missing"]
          and rows["pc"]["problems"] == [], f"a missing path: rc {rc}, {rows}")


def parse_status(data):
    """The section's keys as the system's reader gives them: first section
    of the name, first line of a key, names ignoring case and blanks."""
    keys, inside, seen = {}, False, False
    # An editor's UTF-8 mark before the first line is no part of it.
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    for raw in re.split(rb"\r\n|\n|\r", data):
        line = raw.split(b"\0")[0].strip(b" \t\r\v\f\x1a")
        if line.startswith(b"[") and b"]" in line:
            if inside:
                break
            name = line[1:line.rindex(b"]")].strip(b" \t\v\f\x1a").decode("latin-1")
            inside = not seen and name.lower() == "mailreplication"
            seen = seen or inside
            continue
        if not inside or not line or line.startswith(b";") or b"=" not in line:
            continue
        name, value = line.split(b"=", 1)
        name = name.strip(b" \t\v\f\x1a").decode("latin-1")
        for key in KEYS:
            if key.lower() == name.lower() and key not in keys:
                keys[key] = value.strip(b" \t\r\v\f\x1a").decode("cp1252")
    return keys


def group_scenarios(args):
    scenarios = sorted(p for p in glob.glob(os.path.join(args.scenarios, "**", "*.json"),
                                            recursive=True)
                       if not p.endswith(".fail.json") and "/checker/" not in slashed(p))
    check(scenarios, f"no scenarios under {args.scenarios}")
    root = os.path.join(args.work, "played")
    fresh(root)
    env = dict(os.environ)
    played = []
    for path in scenarios:
        name = desktop_name(os.path.relpath(path, args.scenarios)[:-5])
        env["KOLVANE1_RUNTIME_DIR"] = os.path.join(args.work, "runtime", name)
        rc, out, _err = execute(args.emulator + [args.ostracl, "--quiet", "--workdir",
                                                 os.path.join("played", name), path],
                                args.work, env=env)
        check(rc == 0, f"scenario {name}: ostracl exit status {rc}: {out[-400:]}")
        if os.path.isfile(os.path.join(root, name, "data", "kolvane1.ini")):
            played.append(name)
    check(len(played) > len(scenarios) // 2,
          f"only {len(played)} status files were left by {len(scenarios)} scenarios")
    fresh(os.path.join(args.work, "out"))
    status_files = [slashed(os.path.join("played", n, "data", "kolvane1.ini")) for n in played]
    write(os.path.join(args.work, "out", "list.txt"), "\n".join(status_files).encode() + b"\n")
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/played.jsonl", "--csv",
                              "out/played.csv", "--from", "out/list.txt"])
    check(rc == 0, f"scenario status files: exit status {rc}, expected 0; {err}")
    # Each file is given by itself, so each desktop is named "data", after
    # its folder: the paths tell them apart.
    rows = read_jsonl(os.path.join(args.work, "out", "played.jsonl"), by="path")
    crows = read_csv(os.path.join(args.work, "out", "played.csv"), by="path")
    check(len(rows) == len(played), f"{len(rows)} rows for {len(played)} status files")
    for name in played:
        desktop = slashed(os.path.join("played", name, "data", "kolvane1.ini"))
        if not check(desktop in rows, f"scenario {name}: no row"):
            continue
        check(rows[desktop]["desktop"] == "data", f"scenario {name}: desktop {rows[desktop]['desktop']}")
        with open(os.path.join(root, name, "data", "kolvane1.ini"), "rb") as f:
            keys = parse_status(f.read())
        check_row("scenario " + name, rows[desktop], crows[desktop], keys, set(),
                  slashed(os.path.join("played", name, "data", "kolvane1.ini")))
    # What the samples of docs/status-file.md are, as docs/report.md names
    # them: the library's own files, not only the test's reading of them.
    # A survey that fails after one that found no replica cannot be told
    # from a dead replica; the file holds the same keys.
    samples = {"docs_in_use": "healthy", "docs_directory_road": "healthy",
               "docs_no_mail_server_later": "healthy", "docs_lately_used": "replica-lagging",
               "docs_not_in_use": "replica-dead", "docs_no_local_replica": "no-local-replica",
               "docs_failed_first_start": "survey-failed", "docs_failing_start_retries": "survey-failed",
               "docs_failed_after_no_replica": "replica-dead",
               "docs_cluster_unreadable_later": "healthy", "docs_replica_back_later": "healthy",
               "docs_other_sections": "healthy", "docs_complete_without_check_time": "never-completed"}
    for name, state in samples.items():
        row = rows.get(slashed(os.path.join("played", name, "data", "kolvane1.ini")), {})
        check(row.get("state") == state, f"sample {name}: state {row.get('state')}, expected {state}")

def read_status(data):
    """The test's own reader for the generated fleet: the section's keys and
    the problem kinds, from the rules in docs/report.md, kept apart from the
    program's code."""
    kinds = set()
    if len(data) > 1 << 20:
        return {}, {"huge"}
    text = None
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        raw = data[2:]
        text = raw.decode("utf-16-le" if data[0] == 0xFF else "utf-16-be", "replace")
        if len(raw) % 2:
            kinds.add("bad-encoding")
    else:
        if b"\0" in data:
            return {}, {"binary"}
        text = data.decode("cp1252", "replace")
        if data.startswith(b"\xef\xbb\xbf"):
            text = data[3:].decode("cp1252", "replace")
    if text and text[-1] not in "\r\n":
        kinds.add("truncated")
    keys, inside, seen, entries = {}, False, False, 0
    for line in re.split(r"\r\n|\n|\r", text):
        line = line.strip(" \t")
        if line.startswith("[") and "]" in line:
            if inside:
                break
            inside = not seen and line[1:line.rindex("]")].strip().lower() == "mailreplication"
            seen = seen or inside
            continue
        if not inside or not line or line.startswith(";"):
            continue
        entries += 1
        name, eq, value = line.partition("=")
        key = next((k for k in KEYS if k.lower() == name.strip().lower()), None)
        if key is None:
            continue
        if not eq:
            kinds.add("bad-value")
        elif key in keys:
            kinds.add("duplicate-key")
        else:
            keys[key] = value.strip(" \t")
    if not entries:
        return {}, kinds | {"no-section"}
    if not keys and not kinds:
        return {}, {"no-section"}  # other software's keys alone
    has = lambda k: k in keys
    if not has("MailServer"):
        kinds.add("missing-key")
    elif keys["MailServer"] == "":
        kinds.add("bad-value")
    for k in ("LastReplication", "LastReplicationCheck"):
        if has(k):
            try:
                datetime.datetime.strptime(keys[k], "%Y%m%d%H%M")
                if not re.fullmatch(r"\d{12}", keys[k]):
                    raise ValueError
            except ValueError:
                kinds.add("bad-value")
    code = keys.get("UsingLocalReplica")
    if code is None:
        if any(has(k) for k in KEYS[KEYS.index("LastReplicationCheck"):] + ["LastReplication"]):
            kinds.add("missing-key")
    elif code not in ("0", "1", "2"):
        kinds.add("bad-value")
    else:
        if not has("LocalMailFile"):
            kinds.add("missing-key")
        if code == "0":
            if any(has(k) for k in ("LastReplication", "TemplateName", "TemplateBuildDate")):
                kinds.add("inconsistent")
            if not has("TemplateVersion"):
                kinds.add("missing-key")
            elif keys["TemplateVersion"] != "no local replica":
                kinds.add("inconsistent")
        elif keys.get("LocalMailFile") == "":
            kinds.add("inconsistent")
    return keys, kinds


def status(**changes):
    return lines(*replaced(FULL, **changes), end=b"\r\n")


def generated_fleet(root):
    """A fleet of every state and some junk, in both collector layouts: one
    folder per host holding kolvane1.ini, and one file per host in a site's
    folder. {relative path: file bytes}."""
    day = lambda d: (datetime.datetime.strptime(NOW, "%Y%m%d%H%M")
                     - datetime.timedelta(days=d)).strftime("%Y%m%d%H%M")
    kinds = {
        "healthy": lambda i: status(LastReplicationCheck=day(i % 10), LastReplication=day(i % 20)),
        "lagging": lambda i: status(UsingLocalReplica="2", LastReplication=day(31 + i % 10),
                                    LastReplicationCheck=day(i % 5)),
        "dead": lambda i: lines(*replaced(CODE0, LocalMailFile=f"mail\\u{i}.oxf",
                                          LastReplicationCheck=day(i % 7))),
        "none": lambda i: lines(*replaced(CODE0, LastReplicationCheck=day(i % 7))),
        "failed": lambda i: lines("[MailReplication]", "MailServer=Mail01/Acme",
                                  *(["LocalMailFile=mail\\jdoe.oxf"] if i % 2 else [])),
        "never": lambda i: lines(*replaced(FULL, LastReplicationCheck=None, ClusterServers=None)),
        "stale": lambda i: status(LastReplicationCheck=day(15 + 20 * i)),
        "stale0": lambda i: lines(*replaced(CODE0, LastReplicationCheck=day(40 + i))),
        "truncated": lambda i: status()[:-(3 + 7 * i)],
        "utf16": lambda i: b"\xff\xfe" + status(TemplateName="M\u00fcller").decode("latin-1")
        .encode("utf-16-le"),
        "binary": lambda i: b"\0" * 10,
        "empty": lambda i: b"",
        "bad": lambda i: status(UsingLocalReplica="7"),
        "edited": lambda i: lines(*CODE0, "TemplateName=StdMail"),
    }
    files = {}
    n = 0
    for site in ["berlin", "m\u00fcnchen", "paris"]:
        for kind, make in kinds.items():
            for i in range(2 if kind not in ("healthy",) else 6):
                n += 1
                files[f"{site}/{kind}{i:02d}-{n}/kolvane1.ini"] = make(i)
    for kind, make in list(kinds.items())[:8]:
        n += 1
        files[f"flat/pc-{kind}-{n}.ini"] = make(n)
        n += 1
        files[f"host-{kind}-{n}/kolvane1.ini"] = make(n)
    for rel, data in files.items():
        write(os.path.join(root, rel), data)
    return files


def page_lists(page):
    """{state title: [desktop, ...]} from the page's lists of desktops."""
    out = {}
    for heading, row in page.headed_rows:
        m = re.fullmatch(r"(.+) \((\d+)\)", heading)
        if m and heading.split(" (")[0] in TITLES and row[0] != "desktop":
            out.setdefault(m.group(1), []).append(row[0])
    return out


TITLES = ["file problem", "survey failed", "never completed", "survey stale",
          "replica lagging", "replica dead", "no local replica", "healthy"]


def text_tables(text):
    """{title: [rows]} from the summary, each row a list of cells, the
    header row first where the table has one."""
    tables, title = {}, None
    for line in text.splitlines():
        if not line.startswith("  "):
            title = line[:-1]
            tables[title] = []
            continue
        tables[title].append(re.split(r"\s{2,}", line.strip()))
    return tables


def group_fleet(args):
    root = os.path.join(args.work, "fleet")
    fresh(root)
    fresh(os.path.join(args.work, "out"))
    files = generated_fleet(root)
    want = {}
    for rel, data in files.items():
        desktop = rel[:-len("/kolvane1.ini")] if rel.endswith("/kolvane1.ini") else rel[:-4]
        keys, kinds = read_status(data)
        want[desktop] = state_of(keys, kinds)
    check(set(s for s, _ in want.values()) == set(STATES), f"the fleet lacks a state: {want}")

    rc, out, err = run(args, ["--now", NOW, "--csv", "out/a.csv", "--jsonl", "out/a.jsonl",
                              "--csv-excel", "out/a-excel.csv", "--html", "out/a.html",
                              "--list", "all", "fleet"])
    check(rc == 1, f"fleet: exit status {rc}; {err}")
    rows = read_jsonl(os.path.join(args.work, "out/a.jsonl"))
    crows = read_csv(os.path.join(args.work, "out/a.csv"))
    for label, got in [("JSON", {d: (r["state"], r["age_days"]) for d, r in rows.items()}),
                       ("CSV", {d: (r["state"], int(r["age_days"]) if r["age_days"] else None)
                                for d, r in crows.items()})]:
        check(got == want, f"{label} states: {sorted(set(got.items()) ^ set(want.items()))[:6]}")
    for d, r in rows.items():
        site = d.split("/")[0] if "/" in d else "(no site)"
        check(r["site"] == site and crows[d]["site"] == site, f"{d}: site {r['site']!r}")

    tables = text_tables(out)
    counts = {s: sum(1 for st, _ in want.values() if st == s) for s in STATES}
    got = {r[0]: int(r[1]) for r in tables.get("States", [])}
    check(got == counts, f"summary States {got}, expected {counts}")
    for s in STATES:
        listed = tables.get("Desktops in state " + s, [])
        names = sorted(r[0] for r in listed[1:])
        check(names == sorted(d for d, (st, _) in want.items() if st == s),
              f"--list all, {s}: {names}")
        ages = [int(r[3]) for r in listed[1:] if r[3] != "-"]
        check(ages == sorted(ages, reverse=True), f"--list {s}: oldest first: {ages}")
    sites = {}
    for d, (s, _) in want.items():
        site = d.split("/")[0] if "/" in d else "(no site)"
        sites.setdefault(site, dict.fromkeys(STATES, 0))[s] += 1
    header = tables.get("Sites", [[]])[0]
    got = {r[0]: dict(zip(header[2:], map(int, r[2:]))) for r in tables.get("Sites", [])[1:]}
    check(got == sites, f"summary Sites {got}, expected {sites}")

    page = check_page(os.path.join(args.work, "out/a.html"), {})
    lists = page_lists(page)
    for s, title in zip(STATES, TITLES):
        names = sorted(d for d, (st, _) in want.items() if st == s)
        if s == "healthy":
            check(title not in lists, "the page lists no healthy desktop")
        else:
            check(sorted(lists.get(title, [])) == names, f"page list {title}: {lists.get(title)}")
    headline = "".join(page.text)
    check(f"{len(want)} desktops read" in headline and
          f"{counts['healthy'] * 100 // len(want)}" in headline, "the page's headline")
    for s, title in zip(STATES, TITLES):
        check(f"{title}: {counts[s]} (" in headline, f"the page's headline names {title}")

    # The text lines up by characters, and cuts a long value but the last.
    long_server = "Mail-" + "\u00e9" * 60 + "/Acme"
    write(os.path.join(args.work, "wide", "m\u00fcller", "kolvane1.ini"),
          status(MailServer=long_server))
    write(os.path.join(args.work, "wide", "muller", "kolvane1.ini"), status())
    rc, out, err = run(args, ["--now", NOW, "--list", "all", "wide"])
    servers = [line for line in out.splitlines() if line.startswith("  Mail-")]
    check(servers and servers[0].split("  ")[1].startswith("Mail-" + "\u00e9" * 34 + "\u2026"),
          f"a long server cut to 40 characters with an ellipsis: {servers}")
    rows = [line for line in out.splitlines() if re.match(r"  (m\u00fcller|muller)  ", line)]
    check(len(rows) == 2 and len({r.index("(no site)") for r in rows}) == 1,
          f"columns line up by characters: {rows}")

    # The spreadsheet form: a mark, ISO times, every risky cell kept text.
    with open(os.path.join(args.work, "out/a-excel.csv"), "rb") as f:
        data = f.read()
    check(data.startswith(b"\xef\xbb\xbf"), "the spreadsheet CSV begins with a UTF-8 mark")
    xrows = list(csv.DictReader(io.StringIO(data[3:].decode("utf-8"), newline="")))
    joiner = "\u2060"
    for r in xrows:
        d = slashed(r["desktop"].lstrip(joiner))
        plain = crows[d]
        for key in KEYS:
            value = plain[key].lstrip("'") if plain[key][:2] in ("'=", "'+", "'-", "'@") else plain[key]
            if key in ("LastReplication", "LastReplicationCheck") and re.fullmatch(r"\d{12}", value):
                value = f"{value[:4]}-{value[4:6]}-{value[6:8]}T{value[8:10]}:{value[10:]}"
            risky = bool(re.search(r"\d", value)) or value[:1] in ("=", "+", "-", "@") \
                or value.lower() in ("true", "false")
            check(r[key] == (joiner + value if risky else value),
                  f"spreadsheet {d} {key}: {r[key]!r} for {value!r}")
        check(r["state"] == plain["state"] and r["age_days"] == plain["age_days"],
              f"spreadsheet {d}: state and age as in the plain CSV")

    # A week later: some desktops mended, some broken, some gone, some new.
    before = dict(want)
    shutil.copy(os.path.join(args.work, "out/a.jsonl"), os.path.join(args.work, "out/earlier.jsonl"))
    changed = {}
    for rel in list(files)[::7]:
        os.remove(os.path.join(root, rel))
    for i, rel in enumerate(list(files)[3::11]):
        if os.path.exists(os.path.join(root, rel)):
            write(os.path.join(root, rel), status() if i % 2 else b"\0")
    write(os.path.join(root, "paris/newcomer/kolvane1.ini"), status())
    want = {}
    for rel in files:
        path = os.path.join(root, rel)
        if os.path.exists(path):
            with open(path, "rb") as f:
                keys, kinds = read_status(f.read())
            desktop = rel[:-len("/kolvane1.ini")] if rel.endswith("/kolvane1.ini") else rel[:-4]
            want[desktop] = state_of(keys, kinds)
    want["paris/newcomer"] = ("healthy", 1)
    for d in set(want) | set(before):
        a, b = before.get(d, ("(new)",))[0], want.get(d, ("(gone)",))[0]
        if a != b:
            changed[d] = (a, b)
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/b.jsonl", "--html", "out/b.html",
                              "--since", "out/earlier.jsonl", "fleet"])
    rows = read_jsonl(os.path.join(args.work, "out/b.jsonl"))
    got = {d: r["previous_state"] for d, r in rows.items()}
    check(got == {d: before.get(d, ("new",))[0] for d in want}, f"previous_state {got}")
    tables = text_tables(out)
    # The earlier run by its time, and its file.
    title = "Changes since 2025-03-15 09:00 (out/earlier.jsonl)"
    got = {r[0]: tuple(r[1:]) for r in tables.get(title, [])[1:]}
    for s in STATES:
        then = sum(1 for st, _ in before.values() if st == s)
        now = sum(1 for st, _ in want.values() if st == s)
        entered = sum(1 for a, b in changed.values() if b == s)
        left = sum(1 for a, b in changed.values() if a == s)
        check(got.get(s) == (str(then), str(now), ("+" if now > then else "") + str(now - then),
                             str(entered), str(left)),
              f"change of {s}: {got.get(s)}, expected {then} to {now}, +{entered} -{left}")
    got = {r[0]: (r[2], r[3]) for r in tables.get("Desktops that changed", [])[1:]}
    check(got == changed, f"changed desktops {sorted(set(got.items()) ^ set(changed.items()))}")
    check(changed and any(b == "(gone)" for _, b in changed.values()), "some desktops are gone")
    page = check_page(os.path.join(args.work, "out/b.html"), tables)
    body = "".join(page.text)
    check(body.index(title) < body.index("Sites") < body.index("Desktops needing attention"),
          "the page shows the changes first, then the sites and the lists")
    # An earlier run that is no run's JSON lines is refused before anything.
    write(os.path.join(args.work, "out/bad.jsonl"), b'{"desktop": "a", "state": "healthy"}\n{"desktop": 1,\n')
    rc, out, err = run(args, ["--since", "out/bad.jsonl", "--csv", "out/c.csv", "fleet"])
    check(rc == 2 and "out/bad.jsonl line 2 column" in err and
          not os.path.exists(os.path.join(args.work, "out/c.csv")), f"bad --since: {rc} {err}")

    # Sites two folders deep, and none at all.
    for depth, site_of in [("2", lambda d: "/".join(d.split("/")[:-1][:2]) or "(no site)"),
                           ("0", lambda d: "")]:
        rc, out, err = run(args, ["--now", NOW, "--site-depth", depth, "--jsonl", "out/d.jsonl",
                                  "fleet"])
        rows = read_jsonl(os.path.join(args.work, "out/d.jsonl"))
        bad = [(d, r["site"]) for d, r in rows.items() if r["site"] != site_of(d)]
        check(not bad, f"--site-depth {depth}: {bad[:4]}")
        check(("Sites:" in out) == (depth != "0"), f"--site-depth {depth}: the summary's Sites")


class LinkedPage(html.parser.HTMLParser):
    """The page's anchors, links and desktop rows: for each element with an
    id, the first cells of the table rows inside it and the links inside it;
    for each link, its target and text, and the cell it sits in."""

    VOID = ("meta", "rect", "br", "link", "img", "input")

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []  # [tag, id or None]
        self.rows = {}  # id: [first cell of each body row]
        self.more = {}  # id: desktops its "and N more" notes name
        self.note = None
        self.inner_links = {}  # id: [target, ...]
        self.links = []  # (target, text, cell text or None, table header or None)
        self.link, self.cell, self.row, self.in_body = None, None, None, False
        self.header, self.headers = None, []

    def ids(self):
        return [i for _, i in self.stack if i]

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in self.VOID:
            return
        ident = attrs.get("id")
        if ident:
            check(ident not in self.rows, f"the id {ident} is on the page twice")
            self.rows[ident], self.inner_links[ident], self.more[ident] = [], [], 0
        self.stack.append([tag, ident])
        if tag == "thead":
            self.header = []
        elif tag == "tbody":
            self.in_body = True
        elif tag == "tr":
            self.row = []
        elif tag in ("td", "th"):
            self.cell = []
        elif tag == "p" and attrs.get("class") == "more":
            self.note = []
        elif tag == "a":
            check(attrs.get("href", "").startswith("#"), f"a link leaves the page: {attrs}")
            self.link = [attrs.get("href", "")[1:], []]
            for i in self.ids():
                self.inner_links[i].append(self.link[0])

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        while self.stack and self.stack[-1][0] != tag:
            self.stack.pop()
        if self.stack:
            self.stack.pop()
        if tag == "p" and self.note is not None:
            m = re.match(r"and (\d+) more, not listed here", "".join(self.note))
            for i in self.ids() if m else []:
                self.more[i] += int(m.group(1))
            self.note = None
        if tag == "a" and self.link:
            cell = None if self.cell is None else "".join(self.cell).strip()
            column = None
            if self.cell is not None and self.row is not None and self.headers:
                column = self.headers[-1][len(self.row)] if len(self.row) < len(self.headers[-1]) else None
            self.links.append((self.link[0], "".join(self.link[1]).strip(), cell, column))
            self.link = None
        elif tag in ("td", "th") and self.cell is not None:
            text = "".join(self.cell).strip()
            if self.header is not None and not self.in_body:
                self.header.append(text)
            elif self.row is not None:
                self.row.append(text)
            self.cell = None
        elif tag == "thead":
            self.headers.append(self.header)
            self.header = None
        elif tag == "tbody":
            self.in_body = False
        elif tag == "tr" and self.row is not None:
            if self.in_body and self.row:
                for i in self.ids():
                    self.rows[i].append(self.row[0])
            self.row = None

    def handle_data(self, data):
        if self.note is not None:
            self.note.append(data)
        if self.link:
            self.link[1].append(data)
        if self.cell is not None:
            self.cell.append(data)


def check_page_leads(path, rows, gone, label, keep=None):
    """Every link of the page resolves to an anchor; every count that is a
    link counts the desktops listed at its target; every desktop needing
    attention is listed; the moves hold each changed desktop once, and add
    up. `rows`: the run's JSON lines, `gone`: {desktop: earlier state} of
    the earlier run's desktops not read now. `keep`: the most desktops of a
    state the page holds, where the fleet has more; the rest it counts in
    a note ("and N more")."""
    with open(path, encoding="utf-8") as f:
        page = LinkedPage()
        page.feed(f.read())
    check(page.links, f"{label}: the page has links")
    counts = {s: sum(1 for r in rows.values() if r["state"] == s) for s in STATES}

    def listed(target):
        """How many desktops the target lists or counts as not listed."""
        found = page.rows.get(target)
        if found or page.more.get(target) or target not in page.inner_links:
            return None if found is None else len(found) + page.more[target]
        # An index: a line of links to the lists it gathers.
        return sum(len(page.rows.get(t) or []) + page.more.get(t, 0)
                   for t in page.inner_links[target])

    for target, text, cell, column in page.links:
        check(target in page.rows, f"{label}: the link to #{target} ({text!r}) resolves to nothing")
        if target not in page.rows or not re.fullmatch(r"\d+( new| gone)?", text):
            continue
        n = int(text.split()[0])
        if target == "state-healthy":
            # Declared: the page does not list healthy desktops; their
            # count leads to the note that says where they are.
            check(not page.rows[target] and n <= counts["healthy"],
                  f"{label}: a healthy count {n} leads to the note")
            continue
        got = listed(target)
        check(got == n, f"{label}: the count {n} ({column or cell}) leads to #{target}, "
              f"which lists {got}")

    attention = sorted(d for d, r in rows.items() if r["state"] != "healthy")
    for s in STATES[:-1]:
        got = sorted(page.rows.get("state-" + s, []))
        want = sorted(d for d, r in rows.items() if r["state"] == s)
        if keep is None or len(want) <= keep:
            check(got == want, f"{label}: the list of {s}")
        else:
            check(len(got) == keep and set(got) <= set(want) and
                  page.more["state-" + s] == len(want) - keep,
                  f"{label}: {s} holds {keep} of its {len(want)} and counts the rest: "
                  f"{len(got)}, {page.more['state-' + s]} more")
    if keep is None:
        check(sorted(page.rows.get("attention", [])) == attention,
              f"{label}: every desktop needing attention is listed once: "
              f"{sorted(set(page.rows.get('attention', [])) ^ set(attention))[:5]}")

    # Every state's name in a table and every site's name leads somewhere.
    sites = {r["site"] for r in rows.values() if r["state"] != "healthy" and r["site"]}
    linked = {(text, cell) for _, text, cell, _ in page.links}
    for s in STATES:
        if counts[s]:
            check((s, s) in linked, f"{label}: the state {s} in a table is a link")
    for site in sites:
        check((site, site) in linked, f"{label}: the site {site} is a link")

    if gone is None:
        return
    want = {}
    for d, r in rows.items():
        before = r["previous_state"]
        if before != r["state"]:
            want.setdefault((before, r["state"]), []).append(d)
    for d, before in gone.items():
        want.setdefault((before, "gone"), []).append(d)
    got, more = {}, {}
    for target, found in page.rows.items():
        m = re.fullmatch(r"move-(new|[a-z-]+?)-(gone|(?:%s))" % "|".join(STATES), target)
        if m:
            got[(m.group(1), m.group(2))] = sorted(found)
            more[(m.group(1), m.group(2))] = page.more[target]
    for move in set(got) | set(want):
        listed, all_of = got.get(move, []), sorted(want.get(move, []))
        if keep is None or len(all_of) <= keep:
            check(listed == all_of and not more.get(move), f"{label}: the move {move} holds its "
                  f"desktops: {sorted(set(listed) ^ set(all_of))[:4]}")
        else:
            check(len(listed) == keep and set(listed) <= set(all_of) and
                  more.get(move) == len(all_of) - keep,
                  f"{label}: the move {move} holds {keep} of its {len(all_of)}, counts the rest")
    changed = sum(len(v) for v in want.values())
    check(sum(len(v) for v in got.values()) + sum(more.values()) == changed,
          f"{label}: the moves add up to {changed}")


def group_page(args):
    """The page leads from every count to its desktops, over a fleet with
    more desktops in a state than the page shows at first sight."""
    root = os.path.join(args.work, "fleet")
    fresh(root)
    fresh(os.path.join(args.work, "out"))
    files = generated_fleet(root)
    day = lambda d: (datetime.datetime.strptime(NOW, "%Y%m%d%H%M")
                     - datetime.timedelta(days=d)).strftime("%Y%m%d%H%M")
    for i in range(130):
        write(os.path.join(root, "rome", f"pc{i:03d}.ini"), status(LastReplicationCheck=day(1)))
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/a.jsonl", "--html", "out/a.html",
                              "fleet"])
    check(rc == 1, f"first run: {rc} {err}")
    earlier = read_jsonl(os.path.join(args.work, "out/a.jsonl"))
    check_page_leads(os.path.join(args.work, "out/a.html"), earlier, None, "first run")

    # A week later: 120 of Rome's healthy desktops stale, some mended,
    # some gone, one new.
    for i in range(120):
        write(os.path.join(root, "rome", f"pc{i:03d}.ini"), status(LastReplicationCheck=day(20)))
    for rel in list(files)[::9]:
        os.remove(os.path.join(root, rel))
    for rel in list(files)[4::13]:
        if os.path.exists(os.path.join(root, rel)):
            write(os.path.join(root, rel), status())
    write(os.path.join(root, "paris/newcomer/kolvane1.ini"), b"\0")
    fresh(os.path.join(args.work, "hist"))
    shutil.copy(os.path.join(args.work, "out/a.jsonl"), os.path.join(args.work, "hist/a.jsonl"))
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/b.jsonl", "--html", "out/b.html",
                              "--since", "out/a.jsonl", "--history", "hist", "fleet"])
    check(rc == 1, f"second run: {rc} {err}")
    rows = read_jsonl(os.path.join(args.work, "out/b.jsonl"))
    # The trend's chart: a column per run, oldest first, each naming its
    # run and its counts.
    with open(os.path.join(args.work, "out/b.html"), encoding="utf-8") as f:
        chart = re.search(r'<svg class="trend".*?</svg>', f.read(), re.S)
    columns = re.findall(r"<g><title>([^<]*)</title>", chart.group(0)) if chart else []
    date = f"{NOW[:4]}-{NOW[4:6]}-{NOW[6:8]}"
    check(columns == [f"{date} ({name}): {len(r)} desktops, "
                      f"{sum(1 for x in r.values() if x['state'] != 'healthy')} need attention"
                      for name, r in (("a.jsonl", earlier), ("b.jsonl", rows))],
          f"the trend's columns: {columns}")
    gone = {d: r["state"] for d, r in earlier.items() if d not in rows}
    check(gone and sum(1 for r in rows.values() if r["previous_state"] == "healthy"
                       and r["state"] == "survey-stale") >= 120,
          "the second run has desktops gone and more healthy-to-stale moves than a list shows")
    check_page_leads(os.path.join(args.work, "out/b.html"), rows, gone, "second run")
    with open(os.path.join(args.work, "out/b.html"), encoding="utf-8") as f:
        text = f.read()
    check("<details" in text, "the longest lists fold their rest away")
    # Without sites: no site sections, and still no link that leads nowhere.
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/c.jsonl", "--html", "out/c.html",
                              "--site-depth", "0", "fleet"])
    check(rc == 1, f"no sites: {rc} {err}")
    check_page_leads(os.path.join(args.work, "out/c.html"),
                     read_jsonl(os.path.join(args.work, "out/c.jsonl")), None, "no sites")


def group_page_many(args):
    """A state with more desktops than the page holds (10,000): the page
    holds that many, names how many more the CSV and JSON lines have, and
    every count still adds up."""
    root = os.path.join(args.work, "fleet")
    fresh(root)
    fresh(os.path.join(args.work, "out"))
    stale = status(LastReplicationCheck="202502010900")
    for i in range(10050):
        write(os.path.join(root, "oslo" if i % 3 else "bergen", f"pc{i:05d}.ini"), stale)
    for i in range(20):
        write(os.path.join(root, "oslo", f"ok{i:02d}.ini"), status())
        write(os.path.join(root, "bergen", f"bad{i:02d}.ini"), b"\0")
    # A day after their last survey all of them were healthy; now stale.
    rc, out, err = run(args, ["--now", "202502020900", "--jsonl", "out/a.jsonl", "fleet"])
    check(rc == 1, f"{rc} {err}")
    rc, out, err = run(args, ["--now", NOW, "--jsonl", "out/b.jsonl", "--html", "out/b.html",
                              "--since", "out/a.jsonl", "fleet"])
    check(rc == 1, f"{rc} {err}")
    rows = read_jsonl(os.path.join(args.work, "out/b.jsonl"))
    check(sum(1 for r in rows.values() if r["state"] == "survey-stale" and
              r["previous_state"] == "healthy") == 10050,
          "the fleet has 10,050 desktops gone from healthy to stale")
    check_page_leads(os.path.join(args.work, "out/b.html"), rows, {}, "many", keep=10000)


def main():
    def options(parser):
        parser.add_argument("--ostracl")
        parser.add_argument("--scenarios")
    args = group_arguments(["cases", "layout", "bad_input", "scenarios", "fleet", "page",
                            "page_many"], options)
    args.ostracl = args.ostracl and os.path.abspath(args.ostracl)
    os.makedirs(args.work, exist_ok=True)
    return run_group(args, globals())


if __name__ == "__main__":
    sys.exit(main())
