#!/usr/bin/env python3
"""The kill loop of the in-place route in a folder that takes no new file,
where no journal can be made beside the status file: `rewriter` rewrites
the file without end and is killed at a random moment, again and again,
and the file is never laid down anew, so that whatever a kill leaves is
carried into the next round, as it would be on a desktop; after each kill
the next writer (`probe`, one write that changes nothing) runs.

A shorter text is written padded up to the old length and then cut: a
kill between the two leaves the padding. Counted after each kill and after
each probe: the padding (the characters after the text's last line end).
The padding left at a kill must be at most what that one write padded
(never more than the longest text less the shortest); after the probe
none may be left; the file must be whole all along (changes within one
page, which the kernel writes whole).

The folder is sealed against new files: as root (natively and under Wine,
which runs as root here), by the file system's immutable flag on the
folder, which root's rights do not pass; otherwise by taking away the
folder's write permission. Where neither can be had the test is skipped
(exit 77). With --utf16 the file is UTF-16 (little-endian, with its mark),
which the Windows writer edits and pads in code units; padding is counted
in characters then.

Usage: sealed.py --rewriter PATH --probe PATH [--emulator CMD] --workdir DIR
                 --kills N --max-delay SECONDS [--utf16]
"""
import argparse
import array
import fcntl
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from inplace import MARK, check, encoded, filler  # noqa: E402

SKIP = 77
# linux/fs.h: FS_IOC_GETFLAGS, FS_IOC_SETFLAGS (a long), FS_IMMUTABLE_FL.
GET_FLAGS, SET_FLAGS, IMMUTABLE = 0x80086601, 0x40086602, 0x10
# The rewriter's texts: "MailServer=m" and up to 299 'x's, "Extra=present"
# or not. One write shrinks the text by at most this much.
LONGEST_SHRINK = 299 + len("Extra=present\n")
PAD_BYTES = b"\n\v"  # both forms, so that the loop counts what earlier releases left too


def set_immutable(folder, on):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = array.array("l", [0])
        fcntl.ioctl(fd, GET_FLAGS, flags, True)
        flags[0] = (flags[0] | IMMUTABLE) if on else (flags[0] & ~IMMUTABLE)
        fcntl.ioctl(fd, SET_FLAGS, flags, True)
    finally:
        os.close(fd)


def seal(folder):
    """Makes `folder` refuse new files; returns how, or None."""
    try:
        if os.geteuid() == 0:
            set_immutable(folder, True)
            how = "the folder's immutable flag"
        else:
            os.chmod(folder, 0o555)
            how = "a folder without write permission"
    except OSError as error:
        print(f"cannot seal the folder: {error}")
        return None
    try:
        with open(os.path.join(folder, "probe-new-file"), "wb"):
            pass
    except OSError:
        return how
    os.unlink(os.path.join(folder, "probe-new-file"))
    unseal(folder)
    return None


def unseal(folder):
    if os.geteuid() == 0:
        set_immutable(folder, False)
    else:
        os.chmod(folder, 0o755)


def padding(raw, utf16):
    """The characters after the text's last line end that are padding."""
    if utf16:
        if not raw.startswith(MARK) or len(raw) % 2 != 0:
            return 0  # not UTF-16 at all, which check() tells
        raw = raw[2:].decode("utf-16-le", errors="replace").encode("latin-1", errors="replace")
    return len(raw) - len(raw.rstrip(PAD_BYTES)) - (1 if raw.rstrip(PAD_BYTES) != raw else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rewriter", required=True)
    parser.add_argument("--probe", required=True)
    harness.add_common_options(parser)
    parser.add_argument("--kills", type=int, required=True)
    parser.add_argument("--max-delay", type=float, required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--utf16", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    folder = os.path.join(args.workdir, "sealed")
    if os.path.isdir(folder):
        try:
            unseal(folder)
        except OSError:
            pass
    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(folder)
    status = os.path.join(folder, "kolvane1.ini")
    tail = filler(0)
    with open(status, "wb") as f:
        f.write(encoded(b"[MailReplication]\nMailServer=m\n" + tail, args.utf16))
    how = seal(folder)
    if how is None:
        print("no way to make a folder that takes no new file here: skipped")
        return SKIP
    emulator = harness.emulator_words(args.emulator)
    named = harness.windows_path(status) if emulator else status
    try:
        return run_loop(args, rng, seed, emulator, named, status, tail, how, folder)
    finally:
        unseal(folder)


def run_loop(args, rng, seed, emulator, named, status, tail, how, folder):
    counts = {"kills": 0, "padded at the kill": 0, "padding at the kills": 0,
              "most padding at a kill": 0, "padded after the probe": 0,
              "padding after the probes": 0, "largest file": 0, "torn": 0,
              "empty": 0, "refused writes": 0}
    failures = []
    started = time.monotonic()
    while counts["kills"] < args.kills:
        child = subprocess.Popen(emulator + [args.rewriter, named], stdout=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, args.max_delay))
        if child.poll() is not None:
            # A write the rewriter was refused: a change over pages, once
            # the padding has pushed the file past one.
            counts["refused writes"] += 1
            failures.append(f"kill {counts['kills'] + 1}: the rewriter ended with "
                            f"{child.returncode} before the kill")
            if counts["refused writes"] >= 3:
                break
            continue
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        counts["kills"] += 1
        with open(status, "rb") as f:
            raw = f.read()
        counts["largest file"] = max(counts["largest file"], len(raw))
        pad = padding(raw, args.utf16)
        problem = check(raw, tail, True, args.utf16)
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {counts['kills']}: at the kill: {problem[1]}")
        if pad > 0:
            counts["padded at the kill"] += 1
            counts["padding at the kills"] += pad
            counts["most padding at a kill"] = max(counts["most padding at a kill"], pad)
        if pad > LONGEST_SHRINK:
            failures.append(f"kill {counts['kills']}: {pad} bytes of padding, more than one "
                            f"write pads ({LONGEST_SHRINK})")
        subprocess.run(emulator + [args.probe, named], check=True, timeout=60)
        with open(status, "rb") as f:
            raw = f.read()
        pad = padding(raw, args.utf16)
        if pad > 0:
            counts["padded after the probe"] += 1
            counts["padding after the probes"] += pad
            failures.append(f"kill {counts['kills']}: {pad} bytes of padding after the next write")
        problem = check(raw, tail, False, args.utf16)
        if problem is not None:
            counts[problem[0]] += 1
            failures.append(f"kill {counts['kills']}: after the next write: {problem[1]}")
    elapsed = time.monotonic() - started
    leftovers = sorted(os.listdir(folder))
    if leftovers != ["kolvane1.ini"]:
        failures.append(f"the folder holds {leftovers}")
    with open(status, "rb") as f:
        final = f.read()
    where = ("Wine" if emulator else "native") + (", UTF-16" if args.utf16 else "")
    print(f"sealed-folder kill loop ({where}, {how}, seed {seed}, {elapsed:.0f} s): " +
          ", ".join(f"{name} {value}" for name, value in counts.items()) +
          f"; the file is {len(final)} bytes, {padding(final, args.utf16)} characters of padding")
    return harness.finish(failures[:40])


if __name__ == "__main__":
    sys.exit(main())
