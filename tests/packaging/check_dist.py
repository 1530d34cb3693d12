#!/usr/bin/env python3
"""Makes the release archive as `make dist` does, unpacks it and checks it:
its files against the list the build writes, SHA256SUMS, CRLF line ends in
README.txt, the DLL's one export and its version block, and that the DLL is
the one the tests ran against."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile


def fail(message):
    print(f"check_dist: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--cpack-config", required=True)
    parser.add_argument("--files", required=True, help="dist-files.txt, one name a line")
    parser.add_argument("--version", required=True)
    parser.add_argument("--dll", required=True, help="the DLL the build made")
    parser.add_argument("--check-exports", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version-check", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    made = subprocess.run([args.cpack, "--config", args.cpack_config, "-B", args.work],
                          capture_output=True, text=True)
    if made.returncode != 0:
        fail(f"cpack failed:\n{made.stdout}{made.stderr}")
    top = f"kolvane1-{args.version}-win32"
    archive = os.path.join(args.work, top + ".zip")
    if not os.path.isfile(archive):
        fail(f"no {archive}")

    with zipfile.ZipFile(archive) as zipped:
        names = [n for n in zipped.namelist() if not n.endswith("/")]
        zipped.extractall(os.path.join(args.work, "unpacked"))
    outside = [n for n in names if not n.startswith(top + "/") or "/" in n[len(top) + 1:]]
    if outside:
        fail(f"files outside the folder {top}/: {outside}")
    found = sorted(n[len(top) + 1:] for n in names)
    with open(args.files, encoding="utf-8") as listed:
        expected = sorted(line.strip() for line in listed if line.strip())
    if found != expected:
        fail(f"the archive holds {found}, expected {expected}")
    root = os.path.join(args.work, "unpacked", top)

    def content(name):
        with open(os.path.join(root, name), "rb") as f:
            return f.read()

    sums = {}
    for number, line in enumerate(content("SHA256SUMS").decode("ascii").splitlines(), 1):
        digest, sep, name = line.partition("  ")
        if not sep or len(digest) != 64:
            fail(f"SHA256SUMS line {number} is not 'digest  name': {line!r}")
        sums[name] = digest
    if sorted(sums) != sorted(n for n in expected if n != "SHA256SUMS"):
        fail(f"SHA256SUMS covers {sorted(sums)}")
    for name, digest in sums.items():
        actual = hashlib.sha256(content(name)).hexdigest()
        if actual != digest:
            fail(f"{name}: SHA-256 {actual}, SHA256SUMS says {digest}")

    readme = content("README.txt")
    if readme.count(b"\n") == 0 or readme.count(b"\n") != readme.count(b"\r\n"):
        fail("README.txt does not end every line with CR LF")
    if args.version.encode() not in readme:
        fail(f"README.txt does not name version {args.version}")

    dll = os.path.join(root, "kolvane1.dll")
    with open(args.dll, "rb") as built:
        if built.read() != content("kolvane1.dll"):
            fail(f"the archive's kolvane1.dll is not {args.dll}")
    for command in (["bash", args.check_exports, "dll", args.objdump, dll],
                    [args.wine, args.version_check, "Z:" + dll, args.version]):
        ran = subprocess.run(command, capture_output=True, text=True)
        sys.stdout.write(ran.stdout)
        if ran.returncode != 0:
            fail(f"{' '.join(command)} failed:\n{ran.stderr}")
    print(f"check_dist: {os.path.basename(archive)} holds {', '.join(found)}; sums, export and version hold")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
