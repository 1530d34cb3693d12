#!/usr/bin/env python3
"""Hostile paths as the status file, on the native build or the Windows build
under Wine: each row lays down kolvane1.ini in a fresh folder, runs one write
and one read through the platform layer (writer.cpp), with a time limit, and
checks the outcome the row must give.

Usage: hostile.py --writer PATH [--emulator CMD] --workdir DIR
"""
import argparse
import os
import shutil
import socket
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

OLD = b"[MailReplication]\r\nMailServer=old\r\n"
NEW_SECTION = "MailServer=new"
NOBODY = 65534
TIMEOUT = 30


LOCK_NAME = "kolvane1.ini.lock"


def lock_file_problems(lock, wine):
    """What is wrong with the writers' lock file at LOCK: it must be an empty
    plain file, not a link, that no other user may open. Natively it is made
    0600. The Windows build makes it with an access list for its user alone,
    which Wine turns into the host's mode 0750 (it gives the user's entry to
    the owning group too): declared here, so that a change shows."""
    info = os.lstat(lock)
    problems = []
    if not stat.S_ISREG(info.st_mode) or info.st_size != 0:
        problems.append(f"the lock file is no empty plain file: {info}")
    expected = 0o750 if wine else 0o600
    if info.st_mode & 0o777 != expected:
        problems.append(f"the lock file's mode is {info.st_mode & 0o777:o}, not {expected:o}")
    return problems


def plain(folder):
    path = os.path.join(folder, "kolvane1.ini")
    with open(path, "wb") as f:
        f.write(OLD)
    return path


def fifo(folder):
    path = os.path.join(folder, "kolvane1.ini")
    os.mkfifo(path)
    return path


def unix_socket(folder):
    path = os.path.join(folder, "kolvane1.ini")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    KEEP.append(listener)  # open, listening, for the whole row
    return path


def directory(folder):
    path = os.path.join(folder, "kolvane1.ini")
    os.mkdir(path)
    return path


def dangling_link(folder):
    path = os.path.join(folder, "kolvane1.ini")
    os.symlink("elsewhere/absent.ini", path)
    os.mkdir(os.path.join(folder, "elsewhere"))
    return path


def our_link(folder):
    """A symbolic link of our own user to a status file elsewhere (under Wine
    a host link, which shows as a plain file)."""
    os.mkdir(os.path.join(folder, "elsewhere"))
    plain(os.path.join(folder, "elsewhere"))
    path = os.path.join(folder, "kolvane1.ini")
    os.symlink(os.path.join("elsewhere", "kolvane1.ini"), path)
    return path


def expect_written_through(path, before, result, read):
    """The link stays and names its file, which holds the new text."""
    problems = []
    if result != 1:
        problems.append("the write failed")
    if not os.path.islink(path):
        problems.append("the link was replaced by a file")
    target = os.path.join(os.path.dirname(path), "elsewhere", "kolvane1.ini")
    with open(target, "rb") as f:
        content = f.read()
    if b"MailServer=new" not in content or b"old" in content:
        problems.append(f"the link's file holds {content!r}")
    if NEW_SECTION not in read[1]:
        problems.append(f"the read gave {read}")
    return problems


def read_only_file(folder):
    path = plain(folder)
    os.chmod(path, 0o444)
    return path


def read_only_folder(folder):
    inner = os.path.join(folder, "ro")
    os.mkdir(inner)
    path = plain(inner)
    os.chmod(path, 0o666)
    if os.geteuid() == 0:
        os.chown(inner, NOBODY, NOBODY)
        os.chown(path, NOBODY, NOBODY)
    os.chmod(inner, 0o555)
    return path


LARGE_TAIL = b"".join(b"[Filler%04d]\r\nF=%s\r\n" % (i, b"f" * 40) for i in range(300))


def read_only_folder_large(folder):
    """A read-only folder, and a file whose change runs over many pages."""
    path = read_only_folder(folder)
    os.chmod(os.path.dirname(path), 0o755)
    with open(path, "ab") as f:
        f.write(LARGE_TAIL)
    os.chmod(os.path.dirname(path), 0o555)
    return path


def expect_large_refused(path, before, result, read):
    """No journal can be made beside it, and a change over pages would tear
    at a kill: refused, the file as it was."""
    problems = []
    if result != 0:
        problems.append("the write reported success")
    with open(path, "rb") as f:
        if f.read() != OLD + LARGE_TAIL:
            problems.append("the file changed")
    if "MailServer=old" not in read[1]:
        problems.append(f"the read gave {read}")
    return problems


UTF16 = "[MailReplication]\r\nMailServer=old\r\n".encode("utf-16-le")


def utf16_file(folder):
    path = os.path.join(folder, "kolvane1.ini")
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + UTF16)
    return path


def expect_utf16_kept(path, before, result, read):
    """Written by the library's own route, UTF-16 with its mark still."""
    problems = []
    with open(path, "rb") as f:
        content = f.read()
    if result != 1:
        problems.append("the write failed")
    if content != b"\xff\xfe" + UTF16.decode("utf-16-le").replace("old", "new").encode("utf-16-le"):
        problems.append(f"the file holds {content[:80]!r}")
    if NEW_SECTION not in read[1]:
        problems.append(f"the read gave {read}")
    return problems


def expect_utf16_refused(path, before, result, read):
    """The POSIX writer refuses a UTF-16 file: untouched."""
    problems = []
    with open(path, "rb") as f:
        if result != 0 or f.read() != b"\xff\xfe" + UTF16:
            problems.append("the write changed the file or reported success")
    return problems


HUGE = 64 * 1024 * 1024 + 4096


def huge_file(folder):
    """A status file past the largest this writer reads."""
    path = plain(folder)
    with open(path, "ab") as f:
        f.truncate(HUGE)
    return path


def expect_huge_refused(path, before, result, read):
    problems = []
    if result != 0:
        problems.append("the write reported success")
    with open(path, "rb") as f:
        head = f.read(len(OLD))
        f.seek(0, os.SEEK_END)
        size = f.tell()
    if head != OLD or size != HUGE:
        problems.append(f"the file changed: {size} bytes, starting {head!r}")
    return problems


def hard_linked(folder):
    path = plain(folder)
    os.link(path, os.path.join(folder, "other-name.ini"))
    return path


def other_owner(folder):
    path = plain(folder)
    os.chmod(path, 0o666)
    os.chown(path, NOBODY, NOBODY)
    return path


def access_list(folder):
    """A 0600 file with an access list that lets one more user read it: its
    group bits show the list's mask (0640), while the owning group may not
    read it. Needs setfacl (Debian's acl) and a file system with lists."""
    path = plain(folder)
    os.chmod(path, 0o600)
    try:
        done = subprocess.run(["setfacl", "-m", "u:5001:r", path], capture_output=True)
    except FileNotFoundError:
        raise CannotLayDown("no setfacl (Debian's acl package)")
    if done.returncode != 0:
        # A file system without access lists: nothing to keep.
        raise CannotLayDown(f"setfacl refused: {done.stderr.decode(errors='replace').strip()}")
    return path


class CannotLayDown(Exception):
    """A row whose file this machine cannot lay down."""


def acl_text(path):
    return subprocess.run(["getfacl", "-c", "-p", path], capture_output=True,
                          check=True).stdout


def expect_acl_kept(path, before, result, read):
    """Written in place; the list, and with it who may read the file, kept
    exactly: no access list dropped, no group bits widened."""
    problems = expect_written(same_inode=True)(path, before, result, read)
    now = acl_text(path)
    if now != ACL_BEFORE:
        problems.append(f"the access list became {now!r}, was {ACL_BEFORE!r}")
    return problems


ACL_BEFORE = (b"user::rw-\nuser:5001:r--\ngroup::---\nmask::r--\nother::---\n\n")

KEEP = []


def expect_refused(kind):
    """The write fails, the path stays what it was, nothing new beside it."""
    def check(path, before, result, read):
        problems = []
        if result != 0:
            problems.append("the write reported success")
        now = os.lstat(path)
        if stat.S_IFMT(now.st_mode) != stat.S_IFMT(before["mode"]):
            problems.append(f"the {kind} was replaced")
        if read[0] != 0:
            problems.append(f"the read gave {read}")
        return problems
    return check


def expect_written(same_inode, owner=None, links=None):
    def check(path, before, result, read):
        problems = []
        if result != 1:
            problems.append("the write failed")
        with open(path, "rb") as f:
            content = f.read()
        if b"MailServer=new" not in content or b"old" in content:
            problems.append(f"the file holds {content!r}")
        if NEW_SECTION not in read[1]:
            problems.append(f"the read gave {read}")
        now = os.stat(path)
        if same_inode is True and now.st_ino != before["ino"]:
            problems.append("the file was replaced, not written in place")
        if same_inode is False and now.st_ino == before["ino"]:
            problems.append("the file was written in place, not replaced whole")
        if owner is not None and now.st_uid != owner:
            problems.append(f"the owner became {now.st_uid}")
        if links is not None:
            if now.st_nlink != links:
                problems.append(f"{now.st_nlink} links, expected {links}")
            other = os.path.join(os.path.dirname(path), "other-name.ini")
            with open(other, "rb") as f:
                if f.read() != content:
                    problems.append("the other link kept the old text")
        if stat.S_IMODE(now.st_mode) != stat.S_IMODE(before["mode"]):
            problems.append(f"mode {oct(stat.S_IMODE(now.st_mode))}, was "
                            f"{oct(stat.S_IMODE(before['mode']))}")
        return problems
    return check


def expect_read_only_refused(path, before, result, read):
    problems = []
    if result != 0:
        problems.append("the write reported success")
    with open(path, "rb") as f:
        if f.read() != OLD:
            problems.append("the file changed")
    if os.stat(path).st_ino != before["ino"]:
        problems.append("the file was replaced")
    if "MailServer=old" not in read[1]:
        problems.append(f"the read gave {read}")
    return problems


def expect_dangling_refused(path, before, result, read):
    problems = expect_refused("link")(path, before, result, read)
    if os.path.exists(os.path.join(os.path.dirname(path), "elsewhere", "absent.ini")):
        problems.append("a file was created where the link points")
    return problems


# name, setup, options, outcome (native), outcome (Wine). An outcome of None:
# the case does not exist on that build. Options: "nobody" runs the native
# writer as an unprivileged user when the test runs as root (root writes into
# read-only folders); "hold" keeps the file open without delete sharing.
ROWS = [
    ("plain file: replaced whole", plain, set(),
     expect_written(same_inode=False), expect_written(same_inode=False)),
    ("FIFO: refused, no hang", fifo, set(),
     expect_refused("FIFO"), expect_refused("FIFO")),
    ("socket: refused", unix_socket, set(),
     expect_refused("socket"), expect_refused("socket")),
    ("directory: refused", directory, set(),
     expect_refused("directory"), expect_refused("directory")),
    ("dangling link: refused, nothing created", dangling_link, set(),
     expect_dangling_refused, expect_dangling_refused),
    ("our own link: written through to its file, the link kept", our_link, set(),
     expect_written_through, expect_written_through),
    ("read-only file: refused", read_only_file, set(),
     expect_read_only_refused, expect_read_only_refused),
    # Under Wine the test runs as root, who may create the temporary file in
    # a read-only folder: there the write is whole, elsewhere in place.
    ("read-only folder: written in place", read_only_folder, {"nobody"},
     expect_written(same_inode=True), expect_written(same_inode=None)),
    ("read-only folder, a change over pages: refused", read_only_folder_large, {"nobody"},
     expect_large_refused, expect_written(same_inode=None)),
    ("UTF-16 file: written by our route, kept UTF-16", utf16_file, set(),
     expect_utf16_refused, expect_utf16_kept),
    ("file over 64 MB: refused, the file as it was", huge_file, set(),
     expect_huge_refused, expect_huge_refused),
    ("hard-linked file: written in place, links kept", hard_linked, set(),
     expect_written(same_inode=True, links=2), expect_written(same_inode=True, links=2)),
    ("other user's file: written in place, owner kept", other_owner, set(),
     expect_written(same_inode=True, owner=NOBODY), expect_written(same_inode=True, owner=NOBODY)),
    ("held open without delete sharing: written in place", plain, {"hold"},
     None, expect_written(same_inode=True)),
    ("file with an access list: written in place, the list kept", access_list, set(),
     expect_acl_kept, expect_acl_kept),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    harness.add_common_options(parser)
    args = parser.parse_args()
    emulator = harness.emulator_words(args.emulator)
    wine = bool(emulator)
    root = os.geteuid() == 0

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    os.chmod(args.workdir, 0o755)
    failures = []
    ran = 0
    rows = list(ROWS)
    if wine:
        # The same table by the route of the systems before Windows Vista.
        rows += [(name + " [without the by-handle call]", setup, options | {"old route"},
                  native_outcome, wine_outcome)
                 for name, setup, options, native_outcome, wine_outcome in ROWS]
    for number, (name, setup, options, native_outcome, wine_outcome) in enumerate(rows):
        outcome = wine_outcome if wine else native_outcome
        if outcome is None:
            print(f"{name}: no such case on this build")
            continue
        if name.startswith("other user") and not root:
            print(f"{name}: needs root to lay down, skipped")
            continue
        folder = os.path.join(args.workdir, str(number))
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        try:
            path = setup(folder)
        except CannotLayDown as reason:
            print(f"{name}: {reason}, skipped")
            continue
        info = os.lstat(path)
        before = {"mode": info.st_mode, "ino": info.st_ino}
        entries = sorted(os.listdir(os.path.dirname(path)))
        # Counted: no write may go to the system's writer, which leaves a
        # file cut short or empty when it is killed.
        command = emulator + [args.writer, "--count-system"]
        if "old route" in options:
            command.append("--without-by-handle")
        if "hold" in options:
            command.append("--hold")
        command.append(harness.windows_path(path) if wine else path)
        as_nobody = "nobody" in options and root and not wine

        def drop():
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        # Output to files, not pipes: a Wine server that the writer starts
        # inherits them and would hold a pipe open for seconds after.
        output = os.path.join(args.workdir, f"{number}.out")
        errors = os.path.join(args.workdir, f"{number}.err")
        try:
            with open(output, "wb") as out, open(errors, "wb") as err:
                done = subprocess.run(command, stdout=out, stderr=err, timeout=TIMEOUT,
                                      preexec_fn=drop if as_nobody else None)
            with open(output, "rb") as out, open(errors, "rb") as err:
                done.stdout, done.stderr = out.read(), err.read()
        except subprocess.TimeoutExpired:
            failures.append(f"{name}: the writer hung (no answer in {TIMEOUT} s)")
            continue
        finally:
            for kept in KEEP:
                kept.close()
            KEEP.clear()
        lines = done.stdout.decode("latin-1").splitlines()
        if done.returncode != 0 or len(lines) != 3 or not lines[2].startswith("system "):
            failures.append(f"{name}: the writer ended with {done.returncode}: {lines} "
                            f"{done.stderr.decode(errors='replace')}")
            continue
        result = int(lines[0].split()[1])
        read_fields = lines[1].split(" ", 2)
        read = (int(read_fields[1]), read_fields[2] if len(read_fields) > 2 else "")
        problems = outcome(path, before, result, read)
        if lines[2].split()[1] != "0":
            problems.append(f"handed to the system's writer ({lines[2]})")
        left = sorted(os.listdir(os.path.dirname(path)))
        # The writers' lock file may stay beside any file a write was tried
        # on: empty, a plain file, and for its owner alone.
        lock = os.path.join(os.path.dirname(path), LOCK_NAME)
        if LOCK_NAME in left and LOCK_NAME not in entries:
            left.remove(LOCK_NAME)
            problems.extend(lock_file_problems(lock, wine))
        if left != entries:
            problems.append(f"the folder now holds {left}, before {entries}")
        status = "ok" if not problems else "FAILED"
        print(f"{name}: write {result}, read {read[0]}: {status}")
        ran += 1
        if problems:
            failures.append(f"{name}:\n  " + "\n  ".join(problems))
    print(f"{ran} rows on the {'Windows build under Wine' if wine else 'native build'}, "
          f"{len(failures)} failures")
    return harness.finish(failures)


if __name__ == "__main__":
    sys.exit(main())
