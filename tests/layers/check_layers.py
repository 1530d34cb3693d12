#!/usr/bin/env python3
"""Fails when a file under src/ includes against the layer order.

The order is read from docs/architecture.md (the line "platform <- client
<- ..."), so the document and the tree cannot drift apart: a folder may
include its own headers and those of the folders to its left, never one to
its right, and a folder the line does not name is an error, so that a new
folder has to be given its place.

Beside the order, three habits of the tree are held here because they keep
the layers honest: the client interface includes nothing of ours; outside
src/platform no file tests which system or compiler it is built for, except
where an interface header chooses its calling convention or its export
attribute; and outside src/platform no file includes a header of the
system (<unistd.h>, <windows.h>, <sys/...>): only those of the C and C++
standard libraries, which every build of the extension has.

--self-test runs the checks over small made-up trees, one per rule, so that
a checker that has stopped seeing anything fails too.
"""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# The C standard library's headers; a C++ one is any name without a suffix
# (<cstring>, <atomic>), the standard library's own form.
STANDARD_HEADERS = {
    "assert.h", "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "iso646.h",
    "limits.h", "locale.h", "math.h", "setjmp.h", "signal.h", "stdalign.h", "stdarg.h",
    "stdatomic.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "stdnoreturn.h",
    "string.h", "tgmath.h", "threads.h", "time.h", "uchar.h", "wchar.h", "wctype.h"}
CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b(.*)")
# Macros that tell the system or the compiler apart. Include guards and
# __cplusplus say nothing about either.
SYSTEM_MACROS = re.compile(
    r"\b(_WIN32|_WIN64|__CYGWIN__|__MINGW32__|__MINGW64__|_MSC_VER|__GNUC__|__clang__"
    r"|__ELF__|__linux__|__unix__|__APPLE__|__FreeBSD__)\b")
# The interface headers that choose a calling convention or an export
# attribute by the compiler's predefined macros: the client's (its calling
# convention and its import attribute) and the entry point's export.
SYSTEM_MACRO_EXCEPTIONS = {"client/host_interface.h", "host/entry.h"}
# The bottom folder that describes the client as the library sees it.
INCLUDES_NOTHING = {"client"}
PLATFORM = "platform"


def read_order(architecture):
    with open(architecture, encoding="utf-8") as f:
        for line in f:
            if re.match(r"^\s*platform\s*<-", line):
                return [name.strip() for name in line.split("<-")]
    return None


def sources(root):
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root, order):
    """Returns the faults as "file:line: text" strings."""
    rank = {name: index for index, name in enumerate(order)}
    faults = []
    for relative, path in sources(root):
        layer = relative.split("/")[0]
        if "/" not in relative:
            # A file beside the folders (none today) belongs to no layer.
            faults.append(f"{relative}:1: not inside a layer folder of src/")
            continue
        if layer not in rank:
            faults.append(f"{relative}:1: folder {layer}/ has no place in the layer order "
                          f"({' <- '.join(order)})")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if match:
                target = match.group(1)
                # An include without a folder is found beside the including file.
                target_layer = target.split("/")[0] if "/" in target else layer
                if layer in INCLUDES_NOTHING:
                    faults.append(f"{relative}:{number}: {layer}/ includes nothing of ours, "
                                  f"but includes \"{target}\"")
                elif target_layer not in rank:
                    faults.append(f"{relative}:{number}: \"{target}\" is in no layer")
                elif rank[target_layer] > rank[layer]:
                    faults.append(f"{relative}:{number}: {layer}/ may not include "
                                  f"\"{target}\": {target_layer}/ is above it "
                                  f"({' <- '.join(order)})")
            system = SYSTEM_INCLUDE.match(line)
            if (system and layer != PLATFORM and system.group(1) not in STANDARD_HEADERS
                    and "." in system.group(1)):
                faults.append(f"{relative}:{number}: includes the system header "
                              f"<{system.group(1)}> outside src/platform")
            condition = CONDITION.match(line)
            if (condition and layer != PLATFORM and relative not in SYSTEM_MACRO_EXCEPTIONS
                    and SYSTEM_MACROS.search(condition.group(2))):
                faults.append(f"{relative}:{number}: tests the system or compiler outside "
                              f"src/platform: {line.strip()}")
    return faults


# (what the case shows, file, its text, a fault expected)
SELF_TEST_CASES = [
    ("a folder includes one below it", "diag/log.h", '#include "state/extension_state.h"\n',
     False),
    ("a folder includes its own header", "survey/a.cpp", '#include "survey/survey.h"\n', False),
    ("an include without a folder stays in its folder", "diag/a.cpp", '#include "log.h"\n',
     False),
    ("a folder includes one above it", "diag/log.cpp", '#include "survey/survey.h"\n', True),
    ("the bottom includes the top", "platform/platform.h", '#include "host/entry.h"\n', True),
    ("the client interface includes ours", "client/host_interface.h",
     '#include "platform/platform.h"\n', True),
    ("an include names no layer", "host/a.cpp", '#include "nowhere/x.h"\n', True),
    ("a folder outside the order", "extra/a.cpp", "int x;\n", True),
    ("a file beside the folders", "a.cpp", "int x;\n", True),
    ("a test of the system outside the platform", "survey/a.cpp",
     "#if defined(_WIN32)\n#endif\n", True),
    ("an elif on the compiler", "diag/a.h", "#if 0\n#elif defined(__GNUC__)\n#endif\n", True),
    ("the platform tests the system", "platform/a.h", "#ifdef _WIN32\n#endif\n", False),
    ("the client interface chooses its calling convention", "client/host_interface.h",
     "#if defined(_WIN32)\n#endif\n", False),
    ("a system header outside the platform", "survey/a.cpp", "#include <unistd.h>\n", True),
    ("a folder of system headers outside the platform", "host/a.cpp",
     "#include <sys/stat.h>\n", True),
    ("the C library outside the platform", "survey/a.cpp",
     "#include <string.h>\n#include <stdint.h>\n", False),
    ("the platform includes the system", "platform/posix/a.cpp", "#include <unistd.h>\n", False),
    ("an include guard and __cplusplus", "state/a.h",
     "#ifndef KOLVANE1_A_H\n#ifdef __cplusplus\n#endif\n#endif\n", False),
]


def self_test(order):
    failures = []
    for what, relative, text, expect_fault in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, *relative.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            faults = check(root, order)
        if bool(faults) != expect_fault:
            failures.append(f"self-test: {what}: expected {'a fault' if expect_fault else 'none'}, "
                            f"got {faults or 'none'}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("architecture", help="docs/architecture.md")
    parser.add_argument("src", nargs="?", help="the src/ folder")
    args = parser.parse_args()
    order = read_order(args.architecture)
    if not order:
        print(f"{args.architecture}: no line \"platform <- ...\" giving the layer order")
        return 1
    if args.self_test:
        return harness.finish(self_test(order))
    if not args.src:
        parser.error("the src/ folder is needed")
    return harness.finish(check(args.src, order))


if __name__ == "__main__":
    sys.exit(main())
