#!/usr/bin/env python3
"""Writes the survey's scenario files into this folder.

Each case below is a variation of one world, "the typical road": a user whose
mail database has a local replica that replicated three days ago, a design
note, two cluster mates and an ostra.ini in the program folder. A case names
what it changes and what it expects; the file it yields is what ostracl plays.
Edit the cases here and run `python3 generate.py`; the JSON files are kept in
the repository so that a reader sees each scenario whole. Each file it writes
names this program in its "generated_by" field; a run replaces and removes
only such files, so hand-written scenarios may stand beside them.
"""
import copy
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import harness  # noqa: E402

GENERATED_BY = "tests/scenarios/survey/generate.py"

# ---- The world of the typical road ------------------------------------------
SERVER = "Mail01/Acme"
USER = "Jane Doe/Acme"
MAIL_FILE = "mail\\jdoe.oxf"
REPLICA = "85257A2B:0047C0DE"
START = "2025-03-10T09:00:00"
# LastReplicationCheck of a survey run at START.
CHECK = "202503100900"
THREE_DAYS = 259200
MATES = ["Mail02/Acme", "Mail03/Acme"]
BUILD_DATE = "2025-06-01T12:00:00"

# What the simulated client shows for these (see docs/scenarios.md).
PROGRAM_INI = "<program>\\ostra.ini"
SYSTEM_INI = "<system>\\ostra.ini"
LOCAL_PATH = MAIL_FILE                    # the path the client reports for the local replica
NETWORK_PATH = SERVER + "!!" + MAIL_FILE  # the client's network path of the server's mail file
BUILD_DATE_TEXT = "01.06.2025 12:00:00"

# Error texts the scenarios give the client, and those it knows of itself.
ERRORS = {"1025": "Server not responding", "4000": "Formula error"}
BUILT_IN_ERRORS = {"259": "File does not exist", "1028": "Entry not found in index",
                   "1999": "Simulated failure"}
NOT_FOUND = 1028

def ini_lines(seq="7", replica=REPLICA, extra=()):
    lines = ["[Ostra]", "Directory=C:\\Ostra\\Data"]
    lines += list(extra)
    if seq is not None:
        lines.append("NewMailSeqNum=" + seq)
    if replica is not None:
        lines.append("NewMailSeqNum" + replica + "=" + seq)
    return lines

def design_note(note_id=258, title="$TemplateBuild", name="StdMail", version="9.0.1",
                date=BUILD_DATE, flags=None):
    items = {"$Title": title}
    if name is not None:
        items["$TemplateBuildName"] = name
    if version is not None:
        items["$TemplateBuild"] = version
    if date is not None:
        items["$TemplateBuildDate"] = {"time": date}
    note = {"id": note_id, "class": 1024, "items": items}
    if flags is not None:
        note["result_flags"] = flags
    return note

def world():
    return {
        "clock": {"start": START, "tz_offset_minutes": 0},
        "client": {"user": USER, "config": {"MailServer": SERVER}, "error_texts": dict(ERRORS)},
        "files": [{"dir": "program", "name": "ostra.ini", "lines": ini_lines()}],
        "servers": {SERVER: {
            "users": [{"name": USER, "items": {"MailServer": SERVER, "MailFile": MAIL_FILE}}],
            "databases": [{"path": MAIL_FILE, "replica_id": REPLICA}],
            "cluster": list(MATES)}},
        "local_databases": [{"path": MAIL_FILE, "replica_id": REPLICA,
                             "history": [{"ago": THREE_DAYS}], "notes": [design_note()]}],
        "faults": [],
        "events": [{"at": 0, "notify": 73}, {"at": 0, "notify": 63, "path": "C:\\Data\\cache.oxw"},
                   {"at": 5, "notify": 69}],
    }

# An earlier survey's file: shows which keys a survey rewrites and which keep
# their values.
# Every key of the extension's table in its write order; a key without an old
# value here gets "Old" and its name.
OLD_VALUES = {"MailServer": "OldServer/Acme", "LastReplication": "200001010000",
              "LocalMailFile": "old\\mail.oxf", "UsingLocalReplica": "2",
              "LastReplicationCheck": "200001020000", "ClusterServers": "OldMate/Acme",
              "TemplateName": "OldName", "TemplateVersion": "OldVersion",
              "TemplateBuildDate": "OldDate"}
ORDER = harness.status_key_names()
OLD = [(k, OLD_VALUES.get(k, "Old" + k)) for k in ORDER]

def with_old_file(s):
    s["files"].append({"dir": "data", "name": "kolvane1.ini",
                       "lines": ["[MailReplication]"] + ["%s=%s" % kv for kv in OLD]})

# ---- Log lines ----------------------------------------------------------------
def ini_found(path=None):
    path = path or PROGRAM_INI
    return ['Ostra.ini path is "%s".' % path,
            'The mail file replica ID was obtained from "%s".' % path]

def failed(label, code):
    lines = ["%s failed, error code = %d." % (label, code)]
    text = ERRORS.get(str(code & 0x3FFF)) or BUILT_IN_ERRORS.get(str(code & 0x3FFF))
    if text:
        lines.append('Error description is "%s".' % text)
    return lines

def replica_line(replica=REPLICA):
    return ["Mail file replica ID is " + replica]

def history_lines(age, text):
    return ["Last replication was %d seconds ago." % age] + (
        ["Last replication set to %s." % text] if text else [])

def tail_lines(code, cluster=";".join(MATES), template=("StdMail", "9.0.1", BUILD_DATE_TEXT)):
    lines = ["Using local replica set to %s." % code, "Last replication check set to %s." % CHECK]
    if cluster is not None:
        lines.append('Cluster servers set to "%s".' % cluster)
    if code == "0":
        lines += ['Template name set to "".', 'Template version set to "no local replica".',
                  'Template build date set to "".', 'Last replication set to "".']
    elif template:
        for what, value in zip(("name", "version", "build date"), template):
            if value:
                lines.append('Template %s set to "%s".' % (what, value))
    return lines

def typical_log():
    return (["Ostra is starting.", 'Mail server set to "%s".' % SERVER] + ini_found() +
            replica_line() + history_lines(THREE_DAYS, "202503070900") +
            ['Local mail file set to "%s".' % LOCAL_PATH] + tail_lines("1") +
            ["Ostra is terminating."])

TYPICAL_STATUS = {"MailServer": SERVER, "LastReplication": "202503070900",
                  "LocalMailFile": LOCAL_PATH, "UsingLocalReplica": "1",
                  "LastReplicationCheck": CHECK, "ClusterServers": ";".join(MATES),
                  "TemplateName": "StdMail", "TemplateVersion": "9.0.1",
                  "TemplateBuildDate": BUILD_DATE_TEXT}

CASES = {}

def case(name, description):
    def register(build):
        CASES[name] = (description, build)
        return build
    return register

def write_all():
    for name, (description, build) in sorted(CASES.items()):
        s = world()
        build(s)
        s = {"description": description, "generated_by": GENERATED_BY, **s}
        if not s["faults"]:
            del s["faults"]
        with open(os.path.join(HERE, name + ".json"), "w", newline="\n") as f:
            json.dump(s, f, indent=2, ensure_ascii=False)
            f.write("\n")

def expect(s, log=None, status=None, keys=None, surveys=1, text=None, no_file=False):
    e = {}
    if no_file:
        e["no_status_file"] = True
    if status is not None:
        e["status"] = status
    if keys is not None:
        e["status_keys"] = keys
    if text is not None:
        e["status_text"] = text
    if log is not None:
        e["log"] = log
    e["surveys"] = surveys
    s["expect"] = e

def old_status(**changes):
    st = dict(OLD)
    st.update(changes)
    return st

def retry_probe(s):
    """A second notification 63 ten seconds in, within the start grace: it
    runs a survey again exactly when the first one released surveyBusy."""
    s["events"] = [{"at": 0, "notify": 73},
                   {"at": 0, "notify": 63, "path": "C:\\Data\\cache.oxw"},
                   {"at": 10, "notify": 63, "path": "C:\\Data\\names.oxd"},
                   {"at": 20, "notify": 69}]

def fault(s, op, status=None, arg=None, nth=None, fill=False):
    f = {"op": op}
    if fill:
        f["fill"] = True
    if arg is not None:
        f["arg"] = arg
    if status is not None:
        f["status"] = status
    if nth is not None:
        f["nth"] = nth
    s["faults"].append(f)

def no_ini(s):
    s["files"] = [f for f in s["files"] if f["name"] != "ostra.ini"]

def mail_server_line(server=SERVER):
    return ['Mail server set to "%s".' % server]

def directory_lines(network_path=None):
    network_path = network_path or NETWORK_PATH
    return ['User name is "%s".' % USER, 'Server mail file path is "%s".' % network_path,
            'The mail file replica ID was obtained from "%s".' % network_path]

def survey_log(head, body, times=1):
    return ["Ostra is starting."] + (head + body) * times + ["Ostra is terminating."]

def local_lines(age=THREE_DAYS, text="202503070900", path=None):
    path = LOCAL_PATH if path is None else path
    return (replica_line() + (history_lines(age, text) if age is not None else []) +
            ['Local mail file set to "%s".' % path])

# ---- The typical road ---------------------------------------------------------
@case("typical_road", "Start, arm, open the desktop cache, survey, terminate: every key.")
def _(s):
    expect(s, log=typical_log(), status=TYPICAL_STATUS, keys=ORDER)

# ---- Outcomes of one survey, by where it stops -----------------------------------
@case("outcome_mail_server_absent",
      "No MailServer variable: nothing is written and no survey runs again in the window.")
def _(s):
    s["client"]["config"] = {}
    retry_probe(s)
    expect(s, no_file=True, log=["Ostra is starting.", "Mail server could not be determined.",
                                 "Ostra is terminating."])

@case("outcome_mail_server_empty",
      "MailServer present but empty: as absent; an earlier file keeps every key.")
def _(s):
    s["client"]["config"] = {"MailServer": ""}
    with_old_file(s)
    retry_probe(s)
    expect(s, status=old_status(), keys=ORDER,
           log=["Ostra is starting.", "Mail server could not be determined.",
                "Ostra is terminating."])

@case("outcome_no_replica_id",
      "Neither ostra.ini nor the directory yields the replica ID: only MailServer is written, "
      "and the failed survey is retried within the start grace.")
def _(s):
    no_ini(s)
    s["servers"][SERVER]["users"] = []
    with_old_file(s)
    retry_probe(s)
    one = mail_server_line() + ['User name is "%s".' % USER,
                                "NAMELookup did not find mail server and mail file path."]
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER, surveys=2,
           log=survey_log([], one, 2))

@case("outcome_data_dir_unopenable",
      "The data directory cannot be opened: only MailServer is written; retried.")
def _(s):
    fault(s, "OcDbOpen", 259, arg="<data>")
    with_old_file(s)
    retry_probe(s)
    one = mail_server_line() + ini_found() + replica_line() + failed("Local data directory open", 259)
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER, surveys=2,
           log=survey_log([], one, 2))

@case("outcome_local_replica_unopenable",
      "The local replica is found but cannot be opened: MailServer and LocalMailFile; retried.")
def _(s):
    fault(s, "OcDbOpen", 259, arg=LOCAL_PATH)
    with_old_file(s)
    retry_probe(s)
    one = (mail_server_line() + ini_found() + replica_line() + failed("Local mail file open", 259) +
           ['Local mail file set to "%s".' % LOCAL_PATH])
    expect(s, status=old_status(MailServer=SERVER, LocalMailFile=LOCAL_PATH), keys=ORDER,
           surveys=2, log=survey_log([], one, 2))

@case("outcome_history_unreadable",
      "The replication history cannot be read: MailServer and LocalMailFile; retried.")
def _(s):
    fault(s, "OcReplicationHistory", 1025)
    with_old_file(s)
    retry_probe(s)
    one = (mail_server_line() + ini_found() + replica_line() +
           failed("Get replication history", 1025) + ['Local mail file set to "%s".' % LOCAL_PATH])
    expect(s, status=old_status(MailServer=SERVER, LocalMailFile=LOCAL_PATH), keys=ORDER,
           surveys=2, log=survey_log([], one, 2))

CODE0_STATUS = {"MailServer": SERVER, "LocalMailFile": LOCAL_PATH, "UsingLocalReplica": "0",
                "LastReplicationCheck": CHECK, "ClusterServers": ";".join(MATES),
                "TemplateVersion": "no local replica"}

def code0_expect(s, local, path=LOCAL_PATH, extra_status=None, retry=True):
    st = dict(old_status(**CODE0_STATUS))
    st["LocalMailFile"] = path
    for k in harness.status_keys():
        if "no_replica" in k["removes"]:
            st[k["name"]] = None
    if extra_status:
        st.update(extra_status)
    keys = [k for k in ORDER if st.get(k) is not None]
    expect(s, status=st, keys=keys, surveys=1,
           log=survey_log([], mail_server_line() + ini_found() + local + tail_lines("0")))

@case("outcome_no_local_replica",
      "No replica of the mail database in the data directory: LocalMailFile empty, code 0, "
      "template keys removed or marked; no retry.")
def _(s):
    s["local_databases"] = []
    with_old_file(s)
    retry_probe(s)
    code0_expect(s, replica_line() + failed("Find local mail file replica", NOT_FOUND) +
                 ['Local mail file set to "".'], path="")

@case("outcome_history_without_entry",
      "History read but empty: code 0, the same keys as without a replica except LocalMailFile.")
def _(s):
    s["local_databases"][0]["history"] = []
    with_old_file(s)
    retry_probe(s)
    code0_expect(s, local_lines(age=None))

@case("outcome_history_unlockable",
      "History read but its memory cannot be locked: code 0 as without an entry.")
def _(s):
    fault(s, "OcMemLock", nth=1)
    with_old_file(s)
    retry_probe(s)
    code0_expect(s, local_lines(age=None))

# ---- Recency of the last replication ------------------------------------------
import datetime

def stamp(seconds_before_start):
    t = datetime.datetime.fromisoformat(START) - datetime.timedelta(seconds=seconds_before_start)
    return t.strftime("%Y%m%d%H%M")

for age, code in ((2591999, "1"), (2592000, "2"), (3887999, "2"), (3888000, "0"),
                  (-3600, "1")):
    name = "recency_%s" % (("minus_%d" % -age) if age < 0 else str(age))

    def build(s, age=age, code=code):
        s["local_databases"][0]["history"] = [{"ago": age}, {"ago": age + 86400 * 60}]
        if code == "0":
            code0_expect(s, local_lines(age=age, text=stamp(age)))
            return
        st = dict(TYPICAL_STATUS, LastReplication=stamp(age), UsingLocalReplica=code)
        log = survey_log([], mail_server_line() + ini_found() +
                         local_lines(age=age, text=stamp(age)) + tail_lines(code))
        expect(s, log=log, status=st, keys=ORDER)
    CASES[name] = ("Last replication %d seconds before the survey: code %s%s." % (
        age, code, ", LastReplication written and removed again" if code == "0" else ""), build)

# ---- Template build search -----------------------------------------------------
def template_case(name, description, notes, template, faults=(), extra_log=(), found=True):
    def build(s):
        s["local_databases"][0]["notes"] = notes
        for f in faults:
            fault(s, **f)
        with_old_file(s)
        st = dict(TYPICAL_STATUS)
        for key, value in zip(("TemplateName", "TemplateVersion", "TemplateBuildDate"),
                              template or ("", "", "")):
            st[key] = value if value else old_status()[key]
        log = survey_log([], mail_server_line() + ini_found() + local_lines()[:-1] +
                         list(extra_log) + local_lines()[-1:] +
                         tail_lines("1", template=template))
        expect(s, log=log, status=st, keys=ORDER)
    CASES[name] = (description, build)

template_case("template_empty_build_date",
              "The design note lacks $TemplateBuildDate: TemplateBuildDate keeps its value.",
              [design_note(date=None)], ("StdMail", "9.0.1", None))
template_case("template_without_items",
              "The design note has only its title: found, but no template key is written.",
              [design_note(name=None, version=None, date=None)], None)
template_case("template_not_found",
              "No design note: the three template keys keep their values.", [], None)
template_case("template_title_case",
              "A title differing only in case is accepted.",
              [design_note(title="$TEMPLATEbuild", flags=0x01)], ("StdMail", "9.0.1", BUILD_DATE_TEXT))
template_case("template_flag_clear",
              "A note whose match flag is clear is not opened; the next one is used.",
              [design_note(note_id=258, name="Wrong", flags=0xFE), design_note(note_id=262)],
              ("StdMail", "9.0.1", BUILD_DATE_TEXT))
template_case("template_note_unopenable",
              "A note that cannot be opened is skipped and the search goes on with the next.",
              [design_note(note_id=258, name="Wrong"), design_note(note_id=262)],
              ("StdMail", "9.0.1", BUILD_DATE_TEXT),
              faults=[{"op": "OcNoteOpen", "status": 1025, "nth": 1}],
              extra_log=failed("Note open", 1025))
template_case("template_two_notes",
              "Two design notes: the first fills the values, the second is not opened.",
              [design_note(note_id=258), design_note(note_id=262, name="Second", version="2")],
              ("StdMail", "9.0.1", BUILD_DATE_TEXT),
              faults=[{"op": "OcNoteOpen", "status": 1025, "nth": 2}])
template_case("template_title_checked",
              "A note the search marks as matching but titled otherwise is passed over; "
              "the next one is used.",
              [design_note(note_id=258, title="$TemplateBuildOld", name="Wrong", flags=0x01),
               design_note(note_id=262)],
              ("StdMail", "9.0.1", BUILD_DATE_TEXT))
template_case("template_first_note_without_items_wins",
              "A first design note with only its title is the one found: the second is not "
              "opened, and the template keys keep their values.",
              [design_note(note_id=258, name=None, version=None, date=None),
               design_note(note_id=262)], None,
              faults=[{"op": "OcNoteOpen", "status": 1025, "nth": 2}])
template_case("template_formula_fails",
              "The formula does not compile: no search, the template keys keep their values.",
              [design_note()], None,
              faults=[{"op": "OcFormulaCompile", "status": 4000}],
              extra_log=failed("Formula compile", 4000))

# ---- Cluster mates -------------------------------------------------------------
def cluster_case(name, description, mates, value, faults=(), extra_log=()):
    def build(s):
        s["servers"][SERVER]["cluster"] = mates
        for f in faults:
            fault(s, **f)
        with_old_file(s)
        st = dict(TYPICAL_STATUS, ClusterServers=value if value is not None else "OldMate/Acme")
        tail = tail_lines("1", cluster=value)
        at = 2
        tail[at:at] = list(extra_log)
        log = survey_log([], mail_server_line() + ini_found() + local_lines() + tail)
        expect(s, log=log, status=st, keys=ORDER)
    CASES[name] = (description, build)

cluster_case("cluster_three", "Mates A, B and C give A;B;C.", ["A", "B", "C"], "A;B;C")
cluster_case("cluster_fails_on_third_of_five",
             "A failure on the third of five entries writes the first two.",
             ["A", "B", "C", "D", "E"], "A;B",
             faults=[{"op": "OcListEntry", "status": 1025, "nth": 3}],
             extra_log=failed("Get cluster list item", 1025))
cluster_case("cluster_empty_middle_entry", "Entries A, empty, C give A;;C.", ["A", "", "C"],
             "A;;C")
cluster_case("cluster_empty_first_entry", "Entries empty, B give B.", ["", "B"], "B")
cluster_case("cluster_fails_on_first",
             "A failure on the first entry writes ClusterServers with an empty value.",
             ["A", "B"], "", faults=[{"op": "OcListEntry", "status": 1025, "nth": 1}],
             extra_log=failed("Get cluster list item", 1025))
cluster_case("cluster_empty_list", "An empty list leaves ClusterServers as it was.", [], None)
cluster_case("cluster_long_entries",
             "Entries of 256 and 300 characters: the first whole, the second cut to 256.",
             ["S" * 256, "T" * 300, "U"], "S" * 256 + ";" + "T" * 256 + ";U")

# ---- Replica ID from the directory -------------------------------------------------
def directory_world(s):
    no_ini(s)

@case("directory_found", "No ostra.ini: the replica ID comes from the mail server's directory.")
def _(s):
    directory_world(s)
    log = survey_log([], mail_server_line() + directory_lines() + local_lines() + tail_lines("1"))
    expect(s, log=log, status=TYPICAL_STATUS, keys=ORDER)

@case("directory_two_matches",
      "Two entries for the user's name: nothing is read, the survey fails.")
def _(s):
    directory_world(s)
    users = s["servers"][SERVER]["users"]
    users.append(copy.deepcopy(users[0]))
    with_old_file(s)
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER,
           log=survey_log([], mail_server_line() + ['User name is "%s".' % USER,
                          "NAMELookup did not find mail server and mail file path."]))

@case("directory_empty_user_name",
      "The user name comes back empty: only that is logged, and the survey fails.")
def _(s):
    directory_world(s)
    s["client"]["user"] = ""
    with_old_file(s)
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER,
           log=survey_log([], mail_server_line() + ["User name could not be determined."]))

@case("directory_lookup_fails", "The lookup fails: only its failure is logged; the survey fails.")
def _(s):
    directory_world(s)
    fault(s, "OcDirectoryLookup", 1025)
    with_old_file(s)
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER,
           log=survey_log([], mail_server_line() + ['User name is "%s".' % USER] +
                          failed("NAMELookup", 1025)))

for item, message in (("MailServer", "Mail server name could not be validated from server names.oxd."),
                      ("MailFile",
                       "Mail file path on server could not be obtained from server names.oxd.")):
    def build(s, item=item, message=message):
        directory_world(s)
        del s["servers"][SERVER]["users"][0]["items"][item]
        with_old_file(s)
        expect(s, status=old_status(MailServer=SERVER), keys=ORDER,
               log=survey_log([], mail_server_line() + ['User name is "%s".' % USER, message,
                              "NAMELookup did not find mail server and mail file path."]))
    CASES["directory_entry_lacks_%s" % item.lower()] = (
        "The user's entry lacks %s: that is logged, and the survey fails." % item, build)

OTHER = "Mail09/Acme"

@case("directory_names_other_server",
      "The directory names another mail server: it serves the mail file and the cluster list, "
      "while MailServer keeps the configuration's value.")
def _(s):
    directory_world(s)
    s["servers"][SERVER]["users"][0]["items"]["MailServer"] = OTHER
    s["servers"][SERVER]["cluster"] = ["WrongMate/Acme"]
    s["servers"][OTHER] = {"users": [], "databases": [{"path": MAIL_FILE, "replica_id": REPLICA}],
                           "cluster": ["Mail10/Acme"]}
    path = OTHER + NETWORK_PATH[len(SERVER):]
    log = survey_log([], mail_server_line() + directory_lines(path) + local_lines() +
                     tail_lines("1", cluster="Mail10/Acme"))
    expect(s, log=log, status=dict(TYPICAL_STATUS, ClusterServers="Mail10/Acme"), keys=ORDER)

@case("directory_replica_info_unreadable",
      "The server's mail file gives no replica information: it is still closed; the survey fails.")
def _(s):
    directory_world(s)
    fault(s, "OcDbReplicaInfo", 1025)
    with_old_file(s)
    log = survey_log([], mail_server_line() + directory_lines()[:2] +
                     failed("Obtain server mail file replica information", 1025))
    expect(s, status=old_status(MailServer=SERVER), keys=ORDER, log=log)

# ---- ostra.ini -----------------------------------------------------------------------
OTHER_REPLICA = "11112222:33334444"

@case("ini_program_dir_first",
      "ostra.ini in the program folder is used though the system folder has one too.")
def _(s):
    s["files"].append({"dir": "system", "name": "ostra.ini",
                       "lines": ini_lines(replica=OTHER_REPLICA)})
    expect(s, log=typical_log(), status=TYPICAL_STATUS, keys=ORDER)

@case("ini_folder_named_ostra_ini",
      "A folder named ostra.ini in the program folder is passed over for the system folder's file.")
def _(s):
    s["files"] = [{"dir": "program", "name": "ostra.ini", "directory": True},
                  {"dir": "system", "name": "ostra.ini", "lines": ini_lines()}]
    log = survey_log([], mail_server_line() + ini_found(SYSTEM_INI) + local_lines() +
                     tail_lines("1"))
    expect(s, log=log, status=TYPICAL_STATUS, keys=ORDER)

@case("ini_program_dir_trailing_separator",
      "A program folder reported with a trailing backslash yields one backslash before ostra.ini.")
def _(s):
    s["client"]["program_dir_trailing_separator"] = True
    expect(s, log=typical_log(), status=TYPICAL_STATUS, keys=ORDER)

@case("ini_without_match_falls_back",
      "ostra.ini without a matching replica entry: silently, the directory is asked.")
def _(s):
    s["files"] = [{"dir": "program", "name": "ostra.ini",
                   "lines": ["[Ostra]", "NewMailSeqNum=8", "NewMailSeqNum%s=7" % OTHER_REPLICA]}]
    log = survey_log([], mail_server_line() + ini_found()[:1] + directory_lines() + local_lines() +
                     tail_lines("1"))
    expect(s, log=log, status=TYPICAL_STATUS, keys=ORDER)

@case("ini_entry_order_variants",
      "Replica entry before the sequence entry, lower case, a blank after '=' and an empty "
      "sequence entry first.")
def _(s):
    s["files"][0]["lines"] = ["[Ostra]", "newmailseqnum%s=12" % REPLICA.lower(),
                              "NewMailSeqNum=", "NewMailSeqNum= 12abc",
                              "NewMailSeqNum%s=12" % OTHER_REPLICA]
    expect(s, log=typical_log(), status=TYPICAL_STATUS, keys=ORDER)

# ---- A second survey in a later window ----------------------------------------------
@case("window_second_survey_code_0",
      "Replicated 29 days before the first survey (code 1); the survey of a new window 16 days "
      "later finds it 45 days old (code 0) and removes the template keys.")
def _(s):
    age = 29 * 86400
    later = 16 * 86400
    s["local_databases"][0]["history"] = [{"ago": age}]
    s["events"] = [{"at": 0, "notify": 73},
                   {"at": 0, "notify": 63, "path": "C:\\Data\\cache.oxw"},
                   {"at": 3600, "notify": 63, "path": "C:\\Data\\cache.oxw"},
                   {"at": later, "notify": 63, "path": "C:\\Data\\cache.oxw"},
                   {"at": later + 5, "notify": 69}]
    second_check = (datetime.datetime.fromisoformat(START) +
                    datetime.timedelta(seconds=later)).strftime("%Y%m%d%H%M")
    first = (mail_server_line() + ini_found() + local_lines(age=age, text=stamp(age)) +
             tail_lines("1"))
    second = (mail_server_line() + ini_found() + local_lines(age=age + later, text=stamp(age)) +
              [l.replace(CHECK, second_check) for l in tail_lines("0")])
    st = {"MailServer": SERVER, "LastReplication": None, "LocalMailFile": LOCAL_PATH,
          "UsingLocalReplica": "0", "LastReplicationCheck": second_check,
          "ClusterServers": ";".join(MATES), "TemplateName": None,
          "TemplateVersion": "no local replica", "TemplateBuildDate": None}
    expect(s, log=["Ostra is starting."] + first + second + ["Ostra is terminating."], status=st,
           keys=["MailServer", "LocalMailFile", "UsingLocalReplica", "LastReplicationCheck",
                 "ClusterServers", "TemplateVersion"], surveys=2)

# ---- Values from outside cannot shape the file ----------------------------------------
@case("status_line_breaks_in_values",
      "A server name and template items holding CR LF and a section header: the file keeps one "
      "section and the survey's keys only.")
def _(s):
    evil = SERVER + "\r\n[Other]\r\nInjected=1"
    s["client"]["config"]["MailServer"] = evil
    s["servers"][evil] = s["servers"].pop(SERVER)
    s["servers"][evil]["cluster"] = ["Mate\r\n[Other]", "B"]
    note = s["local_databases"][0]["notes"][0]
    note["items"]["$TemplateBuildName"] = "Std\nMail"
    note["items"]["$TemplateBuild"] = "9.0\r\nTemplateName=Evil"
    blank = lambda v: v.replace("\r", " ").replace("\n", " ")
    values = [("MailServer", blank(evil)), ("LastReplication", "202503070900"),
              ("LocalMailFile", LOCAL_PATH), ("UsingLocalReplica", "1"),
              ("LastReplicationCheck", CHECK), ("ClusterServers", "Mate  [Other];B"),
              ("TemplateName", "Std Mail"), ("TemplateVersion", "9.0  TemplateName=Evil"),
              ("TemplateBuildDate", BUILD_DATE_TEXT)]
    text = "[MailReplication]\n" + "".join("%s=%s\n" % kv for kv in values)
    log = survey_log([], ['Mail server set to "%s".' % blank(evil)] + ini_found() +
                     local_lines() + tail_lines("1", cluster="Mate  [Other];B",
                                                template=("Std Mail", "9.0  TemplateName=Evil",
                                                          BUILD_DATE_TEXT)))
    expect(s, text=text, log=log)

# ---- Each checked client call failing in turn ----------------------------------------
# Label, the call to fail (and how), whether the replica ID comes from the
# directory, and what follows: "fail" (MailServer, perhaps LocalMailFile;
# surveyBusy released, so the probe ten seconds later runs it again) or the
# keys of a survey that goes on.
FAULT_CODE = 1025 | 0x8000  # a top bit set: logged in full, its text found without it

# Calls that fill a path even as they fail: the survey must judge by the status
# (the local path is emptied) or, for the network path, by what it left.
FILLS_PATH = ("OcNetworkPath", "OcDbFindByReplica")

def label_case(n, label, op, arg=None, nth=None, directory=False, fill=False):
    name = "fault_%02d_%s" % (n, label.lower().replace(" ", "_"))
    if fill:
        name += "_with_path" if op in FILLS_PATH else "_with_handle"

    def build(s):
        if directory:
            no_ini(s)
        fault(s, op, FAULT_CODE, arg=arg, nth=nth, fill=fill)
        with_old_file(s)
        retry_probe(s)
        head = mail_server_line() + (['User name is "%s".' % USER] if directory else ini_found())
        fail_lines = failed(label, FAULT_CODE)
        surveys = 1
        if label in ("Get user name",):
            one = mail_server_line() + fail_lines + ["User name could not be determined."]
            st, surveys = old_status(MailServer=SERVER), 2
        elif label == "Construct server mail file path" and fill:
            # The failure is logged, but a path was left: the survey goes on.
            one = head + fail_lines + directory_lines()[2:] + local_lines() + tail_lines("1")
            st = TYPICAL_STATUS
        elif directory and label != "Server mail file close":
            upto = {"NAMELookup": 0, "Construct server mail file path": 0,
                    "Server mail file open": 1, "Obtain server mail file replica information": 1}
            one = head + directory_lines()[1:1 + upto[label]] + fail_lines
            st, surveys = old_status(MailServer=SERVER), 2
        elif label == "Server mail file close":
            one = (head + directory_lines()[1:] + fail_lines + local_lines() + tail_lines("1"))
            st = TYPICAL_STATUS
        elif label == "Local data directory open":
            one = head + replica_line() + fail_lines
            st, surveys = old_status(MailServer=SERVER), 2
        elif label == "Find local mail file replica":
            code0_expect(s, replica_line() + fail_lines + ['Local mail file set to "".'], path="")
            return
        elif label in ("Local mail file open", "Get replication history"):
            one = head + replica_line() + fail_lines + ['Local mail file set to "%s".' % LOCAL_PATH]
            st, surveys = old_status(MailServer=SERVER, LocalMailFile=LOCAL_PATH), 2
        elif label in ("Formula compile", "Search mail database", "Note open"):
            one = head + local_lines()[:-1] + fail_lines + local_lines()[-1:] + tail_lines(
                "1", template=None)
            st = dict(TYPICAL_STATUS, TemplateName="OldName", TemplateVersion="OldVersion",
                      TemplateBuildDate="OldDate")
        elif label in ("Local mail file close", "Local data directory close"):
            one = head + local_lines()[:-1] + fail_lines + local_lines()[-1:] + tail_lines("1")
            st = TYPICAL_STATUS
        elif label == "Get mail server cluster list":
            tail = tail_lines("1", cluster=None)
            one = head + local_lines() + tail[:2] + fail_lines + tail[2:]
            st = dict(TYPICAL_STATUS, ClusterServers="OldMate/Acme")
        elif label == "Get cluster list item":
            tail = tail_lines("1", cluster="")
            one = head + local_lines() + tail[:2] + fail_lines + tail[2:]
            st = dict(TYPICAL_STATUS, ClusterServers="")
        else:
            raise SystemExit("no expectation for " + label)
        expect(s, status=st, keys=ORDER, surveys=surveys, log=survey_log([], one, surveys))
    if not fill:
        how = ""
    elif op in FILLS_PATH:
        how = ", though the client fills in the path all the same"
    else:
        how = ", though the client hands over the memory all the same: the survey frees it"
    CASES[name] = ('"%s" fails with status %d%s.' % (label, FAULT_CODE, how), build)

LABELS = [
    ("Get user name", "OcUserName", None, None, True),
    ("NAMELookup", "OcDirectoryLookup", None, None, True),
    ("Construct server mail file path", "OcNetworkPath", None, None, True),
    ("Server mail file open", "OcDbOpen", NETWORK_PATH, None, True),
    ("Obtain server mail file replica information", "OcDbReplicaInfo", None, None, True),
    ("Server mail file close", "OcDbClose", None, 1, True),
    ("Local data directory open", "OcDbOpen", "<data>", None, False),
    ("Find local mail file replica", "OcDbFindByReplica", None, None, False),
    ("Local mail file open", "OcDbOpen", LOCAL_PATH, None, False),
    ("Get replication history", "OcReplicationHistory", None, None, False),
    ("Formula compile", "OcFormulaCompile", None, None, False),
    ("Search mail database", "OcDbSearch", None, None, False),
    ("Note open", "OcNoteOpen", None, None, False),
    ("Local mail file close", "OcDbClose", None, 1, False),
    ("Local data directory close", "OcDbClose", None, 2, False),
    ("Get mail server cluster list", "OcClusterMates", None, None, False),
    ("Get cluster list item", "OcListEntry", None, None, False),
]
for i, (label, op, arg, nth, directory) in enumerate(LABELS, 1):
    label_case(i, label, op, arg, nth, directory)
    # Calls that yield a memory handle: a failure that still yields one must
    # not leak it.
    if op in ("OcDirectoryLookup", "OcReplicationHistory", "OcClusterMates") + FILLS_PATH:
        label_case(i, label, op, arg, nth, directory, fill=True)

def generated_here(path):
    """Whether this program wrote the file (and so may replace or remove it)."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("generated_by") == GENERATED_BY
    except (OSError, ValueError, AttributeError):
        return False

if __name__ == "__main__":
    for f in os.listdir(HERE):
        path = os.path.join(HERE, f)
        if f.endswith(".json") and generated_here(path):
            os.remove(path)
    write_all()
    print("%d scenarios written" % len(CASES), file=sys.stderr)
