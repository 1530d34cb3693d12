#!/usr/bin/env python3
"""Plug-in files that are cut short or are no loadable image: ostracl must end
with exit code 2 and the reason, never with a signal.

Each case is made from a real plug-in of the build (--plugin) at test time.
On both builds ostracl checks what the image's headers describe against the
file's size before the system's loader sees it (on POSIX the loader would map
a cut segment and die touching it; on Windows it would load a file whose last
section or symbol table is cut) and names what is cut. The parts differ by
format, and each case gives the reason on each build.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys


def elf_without_section_table(image):
    """The image with its section table forgotten (offset and count zero),
    so that only a loadable segment can tell that the file is cut."""
    data = bytearray(image)
    if data[4] == 2:  # 64-bit: e_shoff at 40 (8 bytes), e_shnum at 60
        struct.pack_into("<Q", data, 40, 0)
        struct.pack_into("<H", data, 60, 0)
    else:  # 32-bit: e_shoff at 32 (4 bytes), e_shnum at 48
        struct.pack_into("<I", data, 32, 0)
        struct.pack_into("<H", data, 48, 0)
    return bytes(data)


def pe_section_table_at(image):
    """Where a PE image's section table begins."""
    nt = struct.unpack_from("<I", image, 0x3C)[0]
    optional_size = struct.unpack_from("<H", image, nt + 4 + 16)[0]
    return nt + 4 + 20 + optional_size


def cases(image, windows):
    half = len(image) // 2
    whole = "ends at byte %d, but the file has %d bytes" % (len(image), len(image) - 1)
    # name, file contents, the reason on POSIX, the reason on Windows. A file
    # that is no image at all is refused by the system's loader, in its words.
    table = [
        ("empty", b"", "file too short", "error 193"),
        ("text", b"this is no plug-in\n" * 10, "invalid ELF header", "error 193"),
        ("header_cut", image[:10], "the file is cut short: the image header ends at byte 64",
         "the file is cut short: the image header ends at byte 64"),
        ("headers_cut", image[:64], "the file is cut short: the segment table ends at byte",
         "the file is cut short: the image header ends at byte"),
        ("half", image[:half], "the file is cut short: the section table ends at byte",
         "the file is cut short: section "),
        # The part described last: the section table on POSIX, the symbol
        # table on Windows (the check plug-in keeps its symbols).
        ("last_byte_missing", image[:-1], "the section table " + whole,
         "the symbol table " + whole),
    ]
    if windows:
        table.append(("section_table_cut", image[:pe_section_table_at(image) + 20], None,
                      "the file is cut short: the section table ends at byte"))
    else:
        table.append(("segment_cut", elf_without_section_table(image)[:1000],
                      "the file is cut short: loadable segment", None))
    return [(name, data, reason_win if windows else reason_posix)
            for name, data, reason_posix, reason_win in table]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostracl", required=True, help="the command, words joined by '|'")
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--windows", action="store_true")
    opt = ap.parse_args()

    image = open(opt.plugin, "rb").read()
    shutil.rmtree(opt.workdir, ignore_errors=True)
    os.makedirs(opt.workdir)
    suffix = ".dll" if opt.windows else ".so"
    failures = []
    for name, data, reason in cases(image, opt.windows):
        plugin = os.path.join(opt.workdir, name + suffix)
        with open(plugin, "wb") as f:
            f.write(data)
        work = os.path.join(opt.workdir, "work-" + name)
        command = opt.ostracl.split("|") + ["--quiet", "--workdir", work, "--extension", plugin]
        run = subprocess.run(command, capture_output=True, text=True, timeout=120)
        said = run.stdout + run.stderr
        print("%s: exit %d: %s" % (name, run.returncode, said.strip()))
        if run.returncode != 2:
            failures.append("%s: exit code %d, expected 2 (a negative code is a signal)"
                            % (name, run.returncode))
        if 'cannot load the extension "%s": ' % plugin not in said or reason not in said:
            failures.append("%s: expected the load refused with \"%s\", ostracl said: %s"
                            % (name, reason, said.strip()))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
