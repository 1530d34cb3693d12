"""A reader of kolvane1.ini as an integrator would write it from the status
file's document alone, and nothing else: it shares no code with the library
or the report tool, so that what it gets wrong is a fault of the document."""
import calendar
import re

SECTION = "mailreplication"
KEYS = ("MailServer", "LastReplication", "LocalMailFile", "UsingLocalReplica", "LastReplicationCheck",
        "ClusterServers", "TemplateName", "TemplateVersion", "TemplateBuildDate")
TIME = re.compile(r"^\d{12}$")
STALE_DAYS = 14

# The steps of "Reading the file in steps".
NO_FILE = "no file"
NONE_COMPLETED = "no survey completed"
TIME_UNKNOWN = "completed, time unknown"
STALE = "stale"
CURRENT = "current"


def parse(raw):
    """The section's keys, by their document names, from the file's bytes
    (None: no file). A leading UTF-8 mark is skipped; names match ignoring
    case; values are trimmed; of a key given twice the first counts."""
    if raw is None:
        return None
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    text = raw.decode("cp1252", errors="replace")
    names = {k.lower(): k for k in KEYS}
    keys = {}
    inside = False
    for line in re.split(r"\r\n|\n|\r", text):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            inside = stripped[1:-1].strip().lower() == SECTION
            continue
        if inside and "=" in line:
            name, _, value = line.partition("=")
            key = names.get(name.strip().lower())
            if key and key not in keys:
                keys[key] = value.strip()
    return keys


def minutes(twelve):
    """Minutes since 1970 of a twelve-digit local time, None if it is none."""
    if not TIME.match(twelve or ""):
        return None
    y, mo, d, h, mi = (int(twelve[0:4]), int(twelve[4:6]), int(twelve[6:8]), int(twelve[8:10]),
                       int(twelve[10:12]))
    try:
        return calendar.timegm((y, mo, d, h, mi, 0, 0, 0, 0)) // 60
    except (ValueError, OverflowError):
        return None


def inconsistencies(keys):
    """Pairs that no sequence of surveys leaves, as texts."""
    found = []
    code = keys.get("UsingLocalReplica")
    if code == "0":
        for key in ("TemplateName", "TemplateBuildDate", "LastReplication"):
            if key in keys:
                found.append(f"UsingLocalReplica=0 beside {key}")
        if keys.get("TemplateVersion") != "no local replica":
            found.append("UsingLocalReplica=0 without TemplateVersion=no local replica")
    if keys.get("LocalMailFile") == "" and code not in (None, "0"):
        found.append(f"an empty LocalMailFile beside UsingLocalReplica={code}")
    if code is not None and code not in ("0", "1", "2"):
        found.append(f"UsingLocalReplica={code}")
    return found


def judge(keys, now):
    """(step, code or None, LastReplicationCheck or None) for a file's keys
    at `now`, twelve digits in the desktop's local time."""
    if not keys:  # no file, or none of the document's keys in it (step 1)
        return NO_FILE, None, None
    code = keys.get("UsingLocalReplica")
    if code is None:
        return NONE_COMPLETED, None, None
    check = keys.get("LastReplicationCheck")
    if check is None:
        return TIME_UNKNOWN, code, None
    if minutes(now) - minutes(check) > STALE_DAYS * 24 * 60:
        return STALE, code, check
    return CURRENT, code, check
