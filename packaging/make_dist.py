#!/usr/bin/env python3
"""Makes the release archives from the manifest the build writes
(build/win32/packaging/dist.json): the desktop archive and the collector's,
each one folder with its SHA256SUMS, and SHA256SUMS beside them over the
archives and every file in them, so that the sums can be published apart
from the archives.

The programs are signed (Authenticode, SHA-256, with osslsigncode) when the
environment names a certificate:

  KOLVANE1_SIGN_PKCS12          a PKCS#12 file with the certificate and key, or
  KOLVANE1_SIGN_CERT and _KEY   a PEM certificate (chain) and its key;
  KOLVANE1_SIGN_PASSWORD_FILE   the password of either, in a file (optional);
  KOLVANE1_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server (optional).

Without them the archives are unsigned, and the output and README.txt say so.

usage: make_dist.py --manifest dist.json --out DIR
"""
import argparse
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

SIGNING_VARIABLES = ("KOLVANE1_SIGN_PKCS12", "KOLVANE1_SIGN_CERT", "KOLVANE1_SIGN_KEY",
                     "KOLVANE1_SIGN_PASSWORD_FILE", "KOLVANE1_SIGN_TIMESTAMP_URL")


class DistError(Exception):
    pass


def signing_from_environment(environ):
    """The osslsigncode options that name the key, or None for an unsigned
    release. The password only ever travels as a file name: a password on a
    command line can be read by every user of the machine (ps), and one in
    the environment ends up in build logs and core files."""
    if environ.get("KOLVANE1_SIGN_PASSWORD"):
        raise DistError("KOLVANE1_SIGN_PASSWORD is not read: put the password in a file that only "
                        "you can read and name it in KOLVANE1_SIGN_PASSWORD_FILE")
    pkcs12 = environ.get("KOLVANE1_SIGN_PKCS12", "")
    cert = environ.get("KOLVANE1_SIGN_CERT", "")
    key = environ.get("KOLVANE1_SIGN_KEY", "")
    password = environ.get("KOLVANE1_SIGN_PASSWORD_FILE", "")
    url = environ.get("KOLVANE1_SIGN_TIMESTAMP_URL", "")
    if not (pkcs12 or cert or key):
        if password or url:
            raise DistError("KOLVANE1_SIGN_PASSWORD_FILE or KOLVANE1_SIGN_TIMESTAMP_URL is set, but "
                            "no certificate: set KOLVANE1_SIGN_PKCS12, or KOLVANE1_SIGN_CERT and "
                            "KOLVANE1_SIGN_KEY")
        return None
    if pkcs12 and (cert or key):
        raise DistError("set either KOLVANE1_SIGN_PKCS12 or KOLVANE1_SIGN_CERT and KOLVANE1_SIGN_KEY, not both")
    if not pkcs12 and not (cert and key):
        raise DistError("KOLVANE1_SIGN_CERT and KOLVANE1_SIGN_KEY go together: "
                        f"{'KOLVANE1_SIGN_KEY' if cert else 'KOLVANE1_SIGN_CERT'} is not set")
    options = []
    named = [pkcs12] if pkcs12 else [cert, key]
    if password:
        named.append(password)
    for path in named:
        if not os.path.isfile(path):
            raise DistError(f"{path}: no such file")
    if password and os.stat(password).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        print(f"make_dist: warning: {password} can be read by other users; "
              "keep the signing password readable by you alone", file=sys.stderr)
    options += ["-pkcs12", pkcs12] if pkcs12 else ["-certs", cert, "-key", key]
    if password:
        options += ["-readpass", password]
    if url:
        options += ["-ts", url]
    return options


def sign(osslsigncode, options, source, target, description):
    ran = subprocess.run([osslsigncode, "sign", *options, "-h", "sha256", "-n", description,
                          "-in", source, "-out", target], capture_output=True, text=True)
    if ran.returncode != 0 or not os.path.isfile(target):
        raise DistError(f"signing {source} failed:\n{ran.stdout}{ran.stderr}")


def signer_subject(osslsigncode, signed):
    # verify also reports an untrusted chain's signer, which is all we ask.
    ran = subprocess.run([osslsigncode, "verify", "-in", signed], capture_output=True, text=True)
    for line in ran.stdout.splitlines():
        if line.strip().startswith("Subject:"):
            return line.split(":", 1)[1].strip()
    raise DistError(f"{signed}: osslsigncode names no signer:\n{ran.stdout}{ran.stderr}")


def readme_text(template, version, subject):
    with open(template, encoding="utf-8") as f:
        text = f.read()
    if subject:
        note = ("kolvane1.dll and kolvane1-report.exe carry an Authenticode signature\n"
                f"  (SHA-256) of {subject}.\n"
                "  On Windows: the file's properties, tab Digital Signatures.")
    else:
        note = ("This release is NOT SIGNED: kolvane1.dll carries no signature. Check it\n"
                "  against SHA256SUMS as published apart from this archive, and where\n"
                "  application control or antivirus allows only known programs, allow\n"
                "  it by its SHA-256 hash (administration.md, \"Verifying a release\").")
    for placeholder in ("@PROJECT_VERSION@", "@SIGNATURE@"):
        if placeholder not in text:
            raise DistError(f"{template}: no {placeholder}")
    text = text.replace("@PROJECT_VERSION@", version).replace("@SIGNATURE@", note)
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_zip(folder, name, target):
    stamp = time.localtime()[:6]
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zipped:
        for entry in sorted(os.listdir(folder)):
            info = zipfile.ZipInfo(f"{name}/{entry}", stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(os.path.join(folder, entry), "rb") as f:
                zipped.writestr(info, f.read())


def make(manifest, out, environ):
    signing = signing_from_environment(environ)
    tool = manifest["osslsigncode"]
    if signing and not shutil.which(tool):
        raise DistError(f"a signing certificate is given, but {tool} is not installed")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".dist-", dir=out)
    try:
        subject = None
        outer_sums = []
        built = []
        for archive in manifest["archives"]:
            name = archive["name"]
            folder = os.path.join(work, name)
            os.makedirs(folder)
            for entry in archive["files"]:
                target = os.path.join(folder, entry["name"])
                if entry.get("readme"):
                    continue
                if not os.path.isfile(entry["path"]):
                    raise DistError(f"{entry['path']}: no such file (build the win32 preset first)")
                if entry.get("sign") and signing:
                    sign(tool, signing, entry["path"], target, "kolvane1")
                    subject = subject or signer_subject(tool, target)
                else:
                    shutil.copyfile(entry["path"], target)
            # The README names the signer, so it is written once the
            # programs are signed.
            for entry in archive["files"]:
                if entry.get("readme"):
                    with open(os.path.join(folder, entry["name"]), "wb") as f:
                        f.write(readme_text(manifest["readme"], manifest["version"], subject))
            lines = [f"{sha256(os.path.join(folder, entry['name']))}  {entry['name']}\n"
                     for entry in archive["files"]]
            with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="ascii", newline="\n") as f:
                f.writelines(lines)
            outer_sums += [line.replace("  ", f"  {name}/", 1) for line in lines]
            zipped = os.path.join(work, name + ".zip")
            write_zip(folder, name, zipped)
            outer_sums.append(f"{sha256(zipped)}  {name}.zip\n")
            built.append(name + ".zip")
        with open(os.path.join(work, "SHA256SUMS"), "w", encoding="ascii", newline="\n") as f:
            f.writelines(outer_sums)
        # Only a run that made everything replaces what an earlier one left.
        for name in built + ["SHA256SUMS"]:
            os.replace(os.path.join(work, name), os.path.join(out, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name in built + ["SHA256SUMS"]:
        print(os.path.join(out, name))
    if subject:
        print(f"make_dist: kolvane1.dll and kolvane1-report.exe signed (Authenticode, SHA-256) by {subject}")
    else:
        print("make_dist: UNSIGNED release: no signing certificate given "
              "(KOLVANE1_SIGN_PKCS12, or KOLVANE1_SIGN_CERT and KOLVANE1_SIGN_KEY); README.txt says so")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        with open(args.manifest, encoding="utf-8") as f:
            manifest = json.load(f)
        make(manifest, args.out, os.environ)
    except (DistError, OSError) as error:
        print(f"make_dist: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
