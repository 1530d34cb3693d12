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

The archives depend on the files they hold and on one time: every entry is
dated SOURCE_DATE_EPOCH (seconds since 1970, UTC) or, when it is not set,
the time of the source's last commit, and the entries come in a fixed order
with fixed attributes, so a rebuild anywhere gives the published sums.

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


def readme_text(template, version, programs, subject):
    """README.txt of one archive from its template: the version, and what
    the archive's programs carry (a signature and whose, or none)."""
    with open(template, encoding="utf-8") as f:
        text = f.read()
    named = " and ".join(programs)
    one = len(programs) == 1
    if subject:
        note = (f"{named} {'carries' if one else 'carry'} an Authenticode signature (SHA-256)\n"
                f"  of {subject}.")
    else:
        note = (f"This release is NOT SIGNED: {named} {'carries' if one else 'carry'} no\n"
                "  signature. Check against SHA256SUMS as published apart from this\n"
                "  archive (below), and where application control or antivirus allows\n"
                "  only known programs, allow it by its SHA-256 hash.")
    for placeholder in ("@PROJECT_VERSION@", "@SIGNATURE@"):
        if placeholder not in text:
            raise DistError(f"{template}: no {placeholder}")
    text = text.replace("@PROJECT_VERSION@", version).replace("@SIGNATURE@", note)
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The oldest and the latest time a zip entry can carry.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC
ZIP_LAST = 4354819198  # 2107-12-31 23:59:58 UTC


def source_date(environ, source):
    """The one time the archives carry, in seconds since 1970. Without
    SOURCE_DATE_EPOCH it is the last commit's, so that everyone who checks
    out a release's commit gets the same archives; where neither can be had
    (sources without their history) the run stops rather than date the
    archives by the clock, which no rebuild could match."""
    given = environ.get("SOURCE_DATE_EPOCH")
    if given is not None:
        if not given.isdigit():
            raise DistError(f"SOURCE_DATE_EPOCH={given!r} is not a number of seconds since 1970")
        # A zip entry cannot be dated later; an earlier date would be no
        # longer the one given, and a rebuild with it would not match.
        if int(given) > ZIP_LAST:
            raise DistError(f"SOURCE_DATE_EPOCH={given} lies after 2107, the last year a zip entry can carry")
        return int(given)
    try:
        # Only the sources' own history: sources unpacked inside some other
        # checkout must not take that one's time.
        top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
        ran = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    except OSError as error:
        raise DistError(f"SOURCE_DATE_EPOCH is not set, and git cannot be run to read the last commit's "
                        f"time: {error}")
    own = top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(source)
    if not own or ran.returncode != 0 or not ran.stdout.strip().isdigit():
        raise DistError(f"SOURCE_DATE_EPOCH is not set, and {source} has no commit to take the time from "
                        f"(set SOURCE_DATE_EPOCH to the release commit's time):\n{ran.stderr}")
    return int(ran.stdout.strip())


def write_zip(folder, name, target, epoch):
    # Zip times are wall-clock fields without a zone: written in UTC, so the
    # bytes do not depend on the zone of the machine; a time before zip's
    # first representable one is written as that one.
    stamp = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zipped:
        for entry in sorted(os.listdir(folder)):
            info = zipfile.ZipInfo(f"{name}/{entry}", stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            # A plain file readable by all, as made on a Unix system,
            # whatever the umask or system of the machine that packs it.
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            with open(os.path.join(folder, entry), "rb") as f:
                zipped.writestr(info, f.read(), compresslevel=9)


def make(manifest, out, environ):
    signing = signing_from_environment(environ)
    epoch = source_date(environ, manifest["source"])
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
            programs = [entry["name"] for entry in archive["files"] if entry.get("sign")]
            for entry in archive["files"]:
                if entry.get("readme"):
                    with open(os.path.join(folder, entry["name"]), "wb") as f:
                        f.write(readme_text(entry["readme"], manifest["version"], programs, subject))
            lines = [f"{sha256(os.path.join(folder, entry['name']))}  {entry['name']}\n"
                     for entry in archive["files"]]
            with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="ascii", newline="\n") as f:
                f.writelines(lines)
            outer_sums += [line.replace("  ", f"  {name}/", 1) for line in lines]
            zipped = os.path.join(work, name + ".zip")
            write_zip(folder, name, zipped, epoch)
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
