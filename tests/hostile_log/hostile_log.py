#!/usr/bin/env python3
"""Hostile things at the log's path: a client whose kolvane1.log is a FIFO, a
socket, a folder, a terminal or a dangling link must neither hang nor stop
surveying, and must leave the log mutex free. Each case lays the thing down
in a fresh data folder, runs the driver (built as "ostracl") on it, natively
or under Wine, and checks what the thing holds afterwards.

Usage: hostile_log.py --driver EXE --extension LIB --scenario JSON
                      --workdir DIR [--emulator wine] CASE
"""
import argparse
import errno
import os
import pty
import shutil
import socket
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

TIMEOUT = 120
LOG = "kolvane1.log"


def fail(why):
    sys.exit(harness.finish([why]))


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def log_lines(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return [l.rstrip("\r") for l in text.split("\n") if l]


def check_lines(lines, emulator, raw):
    if not lines or not lines[0].endswith("  Ostra is starting.") \
            or not lines[-1].endswith("  Ostra is terminating."):
        fail("the log does not run from the start line to the terminating line: %r" % lines[:1])
    crlf = raw.count(b"\r\n")
    if emulator and crlf != raw.count(b"\n"):
        fail("a Windows log line without CR LF")
    if not emulator and b"\r" in raw:
        fail("CR in a POSIX log")


class Case:
    """Lays the thing down before the run (`prepare`), checks it after
    (`check`); `release` lets go of what the test itself held open."""

    def __init__(self, data, emulator):
        self.data = data
        self.path = os.path.join(data, LOG)
        self.emulator = emulator
        self.held = []

    def release(self):
        for fd in self.held:
            os.close(fd)
        self.held = []

    def kind_is(self, test, name):
        info = os.lstat(self.path)
        if not test(info.st_mode):
            fail("%s is no longer a %s" % (self.path, name))


class Regular(Case):
    """The control: nothing is laid down, the log is made and written."""
    def prepare(self):
        pass

    def check(self):
        with open(self.path, "rb") as f:
            raw = f.read()
        check_lines(log_lines(self.path), self.emulator, raw)


class FifoNoReader(Case):
    """Nobody reads it: an open for writing would wait for a reader."""
    def prepare(self):
        os.mkfifo(self.path)

    def check(self):
        self.kind_is(stat.S_ISFIFO, "FIFO")


class FifoFull(Case):
    """A reader that never reads, and a full buffer: an open succeeds and
    the first write would wait for ever."""
    FILLER = b"#"

    def prepare(self):
        os.mkfifo(self.path)
        fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.held.append(fd)
        self.filled = 0
        while True:
            try:
                self.filled += os.write(fd, self.FILLER * 4096)
            except BlockingIOError:
                break

    def check(self):
        self.kind_is(stat.S_ISFIFO, "FIFO")
        fd = self.held[0]
        got = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            got += chunk
        if got.strip(self.FILLER):
            fail("log text went into the FIFO: %r" % got.strip(self.FILLER)[:80])


class Socket(Case):
    def prepare(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Bound by its relative name: a socket's path has room for only
        # about a hundred bytes, and a build folder may lie deeper.
        here = os.getcwd()
        os.chdir(self.data)
        try:
            self.sock.bind(LOG)
        finally:
            os.chdir(here)
        self.sock.listen(1)

    def check(self):
        self.kind_is(stat.S_ISSOCK, "socket")
        self.sock.close()


class Directory(Case):
    def prepare(self):
        os.mkdir(self.path)

    def check(self):
        self.kind_is(stat.S_ISDIR, "folder")
        if os.listdir(self.path):
            fail("something was made inside the folder: %r" % os.listdir(self.path))


class Terminal(Case):
    """A link to a terminal, a device whose writes are seen at the other
    end and which blocks a writer once its buffer is full."""
    def prepare(self):
        try:
            master, slave = pty.openpty()
        except OSError as e:
            skip("no terminal to be had here: %s" % e)
        self.held += [master, slave]
        os.set_blocking(master, False)
        os.symlink(os.ttyname(slave), self.path)

    def check(self):
        try:
            got = os.read(self.held[0], 65536)
        except (BlockingIOError, OSError) as e:
            if isinstance(e, BlockingIOError) or e.errno in (errno.EAGAIN, errno.EIO):
                got = b""
            else:
                raise
        if got:
            fail("log text went to the terminal: %r" % got[:80])


class DanglingLink(Case):
    """A link whose target does not exist yet: it is followed and the log is
    made at the target, as the Windows build under Wine does."""
    def prepare(self):
        os.mkdir(os.path.join(self.data, "elsewhere"))
        self.target = os.path.join(self.data, "elsewhere", "target.log")
        os.symlink(self.target, self.path)

    def check(self):
        self.kind_is(stat.S_ISLNK, "link")
        if not os.path.isfile(self.target):
            fail("the link was not followed: no log at its target")
        with open(self.target, "rb") as f:
            raw = f.read()
        check_lines(log_lines(self.target), self.emulator, raw)


CASES = {"regular": Regular, "fifo_no_reader": FifoNoReader, "fifo_full": FifoFull,
         "socket": Socket, "directory": Directory, "terminal": Terminal,
         "dangling_link": DanglingLink}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--scenario", required=True)
    harness.add_common_options(parser)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    shutil.rmtree(args.workdir, ignore_errors=True)
    data = os.path.join(args.workdir, "data")
    os.makedirs(data)
    case = CASES[args.case](data, args.emulator)
    case.prepare()

    env = dict(os.environ)
    command = [args.driver, args.extension, args.scenario, data]
    if args.emulator:
        converted = [harness.windows_path(p)
                     for p in command[1:] + [os.path.dirname(args.extension)]]
        command = harness.emulator_words(args.emulator) + [args.driver] + converted[:-1]
        # The client library lies beside the extension.
        env["WINEPATH"] = converted[-1]
    try:
        run = subprocess.run(command, env=env, timeout=TIMEOUT, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        case.release()
        fail("the client did not end within %d s" % TIMEOUT)
    sys.stdout.write(run.stdout + run.stderr)
    if run.returncode != 0:
        case.release()
        fail("the client ended with %d" % run.returncode)
    case.check()
    case.release()
    print("PASS: %s" % args.case)


if __name__ == "__main__":
    main()
