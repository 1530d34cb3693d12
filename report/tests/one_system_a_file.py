#!/usr/bin/env python3
"""Fails when a source file of the report tests which system it is built for.

The build chooses each system's own files (system_posix.cpp or
system_win32.cpp, main_posix.cpp or main_win32.cpp); a file that holds both
systems behind a condition is read by one build only in part, and its other
half goes untested there.

--self-test runs the check over a small made-up folder, so that a checker that
has stopped seeing anything fails too.
"""

import os
import re
import sys
import tempfile

CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b(.*)")
SYSTEM_MACROS = re.compile(
    r"\b(_WIN32|_WIN64|__CYGWIN__|__MINGW32__|__MINGW64__|_MSC_VER|__linux__|__unix__"
    r"|__APPLE__|__FreeBSD__)\b")


def faults(folder):
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = CONDITION.match(line)
                if m and SYSTEM_MACROS.search(m.group(2)):
                    found.append(f"{name}:{number}: {line.strip()}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as folder:
        for name, text in [("a.cpp", "#include <x.h>\n#if defined(__linux__) || X\n#endif\n"),
                           ("b.h", "#ifndef B_H\n#define B_H\n#endif\n"),
                           ("c.cpp", "  #  ifdef _WIN32\n#endif\n"), ("d.txt", "#ifdef _WIN32\n")]:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        got = faults(folder)
        want = ["a.cpp:2: #if defined(__linux__) || X", "c.cpp:1: #  ifdef _WIN32"]
        if got != want:
            print(f"self-test: found {got}, expected {want}")
            return 1
    return 0


def main():
    if sys.argv[1] == "--self-test":
        return self_test()
    found = faults(sys.argv[1])
    for fault in found:
        print(f"{fault}: a condition on the system; put each system's part in its own file")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
