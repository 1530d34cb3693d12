#!/usr/bin/env python3
"""Makes the release as `make dist` does, unsigned and then signed with a
throwaway root and code-signing certificate made here, and checks what an
administrator receives: each archive's files, its SHA256SUMS and the sums
beside the archives, CR LF in README.txt and what it says about the
signature, the links of the shipped documents, the DLL's one export and
version block, the signatures against the throwaway root, and that a signed
program minus its signature is the program the build made. Then signed
against a time-stamp authority run here on 127.0.0.1, and with a certificate
that has since expired, with and without a time stamp."""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import links  # noqa: E402

import timestamp_authority  # noqa: E402

SIGNER = "kolvane1 test signer"
EXPIRED_SIGNER = "kolvane1 expired signer"
# The configuration `openssl ca` issues the dated certificates with.
DATED_CA = """[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {where}
database = {where}/index.txt
new_certs_dir = {where}
serial = {where}/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
commonName = supplied
[ root ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ codesign ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ timestamping ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
PASSWORD = "not-on-any-command-line"


class Check:
    def __init__(self, args):
        self.args = args
        with open(args.manifest, encoding="utf-8") as f:
            self.manifest = json.load(f)
        self.faults = []

    def fail(self, message):
        self.faults.append(message)
        print(f"check_dist: FAIL {message}", file=sys.stderr)

    def run(self, command, **kwargs):
        return subprocess.run(command, capture_output=True, text=True, **kwargs)

    def make_dist(self, out, signing):
        environ = {k: v for k, v in os.environ.items() if not k.startswith("KOLVANE1_SIGN_")}
        environ.update(signing)
        return self.run([sys.executable, self.args.make_dist, "--manifest", self.args.manifest,
                         "--out", out], env=environ)

    def unpack(self, out, where):
        """{archive name: unpacked folder}, checking the file lists and sums."""
        folders = {}
        outer = {}
        with open(os.path.join(out, "SHA256SUMS"), encoding="ascii") as f:
            for line in f:
                digest, _, name = line.rstrip("\n").partition("  ")
                outer[name] = digest
        listed = set()
        for archive in self.manifest["archives"]:
            top = archive["name"]
            path = os.path.join(out, top + ".zip")
            listed.add(top + ".zip")
            if outer.get(top + ".zip") != sha256_of(path):
                self.fail(f"{out}/SHA256SUMS has no right line for {top}.zip")
            with zipfile.ZipFile(path) as zipped:
                names = sorted(n for n in zipped.namelist() if not n.endswith("/"))
                zipped.extractall(where)
            expected = sorted([f"{top}/{e['name']}" for e in archive["files"]] + [f"{top}/SHA256SUMS"])
            if names != expected:
                self.fail(f"{top}.zip holds {names}, expected {expected}")
            root = os.path.join(where, top)
            inner = {}
            with open(os.path.join(root, "SHA256SUMS"), encoding="ascii") as f:
                for number, line in enumerate(f, 1):
                    digest, sep, name = line.rstrip("\n").partition("  ")
                    if not sep or len(digest) != 64:
                        self.fail(f"{top}/SHA256SUMS line {number} is not 'digest  name': {line!r}")
                    inner[name] = digest
            if sorted(inner) != sorted(e["name"] for e in archive["files"]):
                self.fail(f"{top}/SHA256SUMS covers {sorted(inner)}")
            for name, digest in inner.items():
                actual = sha256_of(os.path.join(root, name))
                if actual != digest:
                    self.fail(f"{top}/{name}: SHA-256 {actual}, its SHA256SUMS says {digest}")
                if outer.get(f"{top}/{name}") != actual:
                    self.fail(f"the SHA256SUMS beside the archives has no right line for {top}/{name}")
                listed.add(f"{top}/{name}")
            for fault in links.check_all([os.path.join(root, n) for n in inner if n.endswith((".md", ".txt"))],
                                         inside=root, shipped=True):
                self.fail(fault)
            folders[top] = root
        if set(outer) != listed:
            self.fail(f"the SHA256SUMS beside the archives lists {sorted(set(outer) - listed)} too")
        return folders

    def programs(self, folders):
        """(built path, shipped path) of each program that is signed when signing."""
        for archive in self.manifest["archives"]:
            for entry in archive["files"]:
                if entry.get("sign"):
                    yield entry["path"], os.path.join(folders[archive["name"]], entry["name"])

    def desktop(self, folders):
        return folders[self.manifest["archives"][0]["name"]]

    def dll_holds(self, dll):
        for command in (["bash", self.args.check_exports, "dll", self.args.objdump, dll],
                        [self.args.wine, self.args.version_check, "Z:" + dll, self.manifest["version"]]):
            ran = self.run(command)
            sys.stdout.write(ran.stdout)
            if ran.returncode != 0:
                self.fail(f"{' '.join(command)} failed:\n{ran.stdout}{ran.stderr}")

    def readme(self, folders, signed):
        """Each archive's README.txt, which has to tell a reader who has only
        that archive what its programs carry and how to check them."""
        for archive in self.manifest["archives"]:
            top = archive["name"]
            with open(os.path.join(folders[top], "README.txt"), "rb") as f:
                text = f.read()
            if text.count(b"\n") == 0 or text.count(b"\n") != text.count(b"\r\n"):
                self.fail(f"{top}/README.txt does not end every line with CR LF")
            if self.manifest["version"].encode() not in text:
                self.fail(f"{top}/README.txt does not name version {self.manifest['version']}")
            says = (SIGNER.encode() in text, b"NOT SIGNED" in text)
            if says != ((True, False) if signed else (False, True)):
                self.fail(f"{top}/README.txt of a{' signed' if signed else 'n unsigned'} release names the "
                          f"signer: {says[0]}, says NOT SIGNED: {says[1]}")
            for entry in archive["files"]:
                if entry.get("sign"):
                    for needed in (b"Get-AuthenticodeSignature .\\" + entry["name"].encode(),
                                   b"osslsigncode verify -CAfile ROOTS.pem -in " + entry["name"].encode(),
                                   b"certutil -hashfile " + entry["name"].encode(), b"sha256sum -c SHA256SUMS"):
                        if needed not in text:
                            self.fail(f"{top}/README.txt does not say {needed.decode()!r}")

    def by_hand(self, out):
        """The commands releasing.md gives for checking the archives by hand,
        run as written on a copy of this release: a command that the
        archives or the tools no longer bear out fails here."""
        document = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(self.args.make_dist))),
                                "docs", "releasing.md")
        with open(document, encoding="utf-8") as f:
            text = f.read()
        lead = "By hand, on the archives an administrator receives"
        if lead not in text:
            self.fail(f"{document}: no paragraph {lead!r}")
            return
        after = text[text.index(lead):].split("```")
        commands = after[1].strip("\n") if len(after) > 2 else ""
        place = os.path.join(self.args.work, "by-hand")
        shutil.copytree(out, os.path.join(place, "build", "dist"))
        ran = self.run(["bash", "-euo", "pipefail", "-c", commands], cwd=place)
        if ran.returncode != 0:
            self.fail(f"releasing.md's commands by hand exit {ran.returncode}:\n{commands}\n{ran.stdout}{ran.stderr}")
        unpacked = sorted(n for n in os.listdir(os.path.join(place, "build", "dist"))
                          if os.path.isdir(os.path.join(place, "build", "dist", n)))
        if unpacked != sorted(a["name"] for a in self.manifest["archives"]):
            self.fail(f"releasing.md's commands by hand unpack {unpacked}")

    def missing_image(self, folders):
        """The link check of an archive sees an image the archive lacks."""
        for top, root in folders.items():
            images = [n for n in os.listdir(root) if n.endswith(".png")]
            for image in images:
                os.rename(os.path.join(root, image), os.path.join(root, image + ".away"))
                documents = [os.path.join(root, n) for n in os.listdir(root) if n.endswith(".md")]
                if not any(f"{image}: no such file" in fault for fault in links.check_all(documents, inside=root)):
                    self.fail(f"{top}: the link check does not notice that {image} is missing")
                os.rename(os.path.join(root, image + ".away"), os.path.join(root, image))

    def unsigned(self):
        out = os.path.join(self.args.work, "unsigned")
        made = self.make_dist(out, {})
        if made.returncode != 0:
            self.fail(f"make_dist failed:\n{made.stdout}{made.stderr}")
            return
        if "UNSIGNED" not in made.stdout:
            self.fail(f"an unsigned make_dist does not say so:\n{made.stdout}")
        folders = self.unpack(out, os.path.join(self.args.work, "unsigned-unpacked"))
        for built, shipped in self.programs(folders):
            if not same_bytes(built, shipped):
                self.fail(f"the unsigned archive's {os.path.basename(shipped)} is not {built}")
        self.readme(folders, signed=False)
        self.missing_image(folders)
        self.by_hand(out)
        self.dll_holds(os.path.join(self.desktop(folders), "kolvane1.dll"))

    def certificates(self):
        """A throwaway root, a code-signing certificate it issued (as PEM and
        as PKCS#12 with a password in a file), and an unrelated root."""
        where = os.path.join(self.args.work, "pki")
        os.makedirs(where)
        path = lambda name: os.path.join(where, name)  # noqa: E731
        with open(path("leaf.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        with open(path("password"), "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(path("password"), 0o600)
        openssl = self.args.openssl
        steps = []
        for root in ("root", "other-root"):
            steps.append([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(root + ".key"),
                          "-out", path(root + ".pem"), "-days", "2", "-subj", f"/CN=kolvane1 {root}",
                          "-addext", "basicConstraints=critical,CA:TRUE",
                          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        steps += [
            [openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr"),
             "-subj", f"/CN={SIGNER}"],
            [openssl, "x509", "-req", "-in", path("leaf.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
             "-CAcreateserial", "-out", path("leaf.pem"), "-days", "2", "-extfile", path("leaf.ext")],
            [openssl, "pkcs12", "-export", "-out", path("leaf.p12"), "-inkey", path("leaf.key"),
             "-in", path("leaf.pem"), "-passout", "file:" + path("password")],
        ]
        for step in steps:
            ran = self.run(step)
            if ran.returncode != 0:
                raise SystemExit(f"check_dist: {' '.join(step)} failed:\n{ran.stderr}")
        return path

    def verify(self, program, root):
        return self.run([self.args.osslsigncode, "verify", "-CAfile", root, "-in", program])

    def signed(self, pki):
        variants = {
            "pkcs12": {"KOLVANE1_SIGN_PKCS12": pki("leaf.p12"), "KOLVANE1_SIGN_PASSWORD_FILE": pki("password")},
            "pem": {"KOLVANE1_SIGN_CERT": pki("leaf.pem"), "KOLVANE1_SIGN_KEY": pki("leaf.key")},
        }
        for variant, signing in variants.items():
            out = os.path.join(self.args.work, "signed-" + variant)
            made = self.make_dist(out, signing)
            if made.returncode != 0:
                self.fail(f"{variant}: make_dist failed:\n{made.stdout}{made.stderr}")
                continue
            if PASSWORD in made.stdout + made.stderr:
                self.fail(f"{variant}: make_dist's output shows the signing password")
            if f"signed (Authenticode, SHA-256) by /CN={SIGNER}" not in made.stdout:
                self.fail(f"{variant}: make_dist does not say who signed:\n{made.stdout}")
            folders = self.unpack(out, os.path.join(self.args.work, f"signed-{variant}-unpacked"))
            self.readme(folders, signed=True)
            for built, shipped in self.programs(folders):
                name = f"{variant}: {os.path.basename(shipped)}"
                verified = self.verify(shipped, pki("root.pem"))
                if verified.returncode != 0:
                    self.fail(f"{name}: the signature does not verify against the test root:\n{verified.stdout}"
                              f"{verified.stderr}")
                if self.verify(shipped, pki("other-root.pem")).returncode == 0:
                    self.fail(f"{name}: the signature verifies against an unrelated root too")
                stripped = shipped + ".unsigned"
                removed = self.run([self.args.osslsigncode, "remove-signature", "-in", shipped, "-out", stripped])
                exact = shipped.endswith(".dll")
                if removed.returncode != 0 or not same_image(built, stripped, exact):
                    self.fail(f"{name} without its signature is not {built}:\n{removed.stderr}")
                flipped = shipped + ".flipped"
                with open(shipped, "rb") as f:
                    data = bytearray(f.read())
                data[len(data) // 3] ^= 0x01
                with open(flipped, "wb") as f:
                    f.write(data)
                if self.verify(flipped, pki("root.pem")).returncode == 0:
                    self.fail(f"{name}: a flipped byte still verifies")
                # The system's own check reads the signature as osslsigncode
                # wrote it. Unlike Windows, Wine's does not ask whether the
                # chain ends in a trusted root: it trusts the throwaway root
                # without it being in any store. Should Wine start asking, the
                # signed file fails here, and the root has to go into the
                # prefix's store first.
                for program, outcome in ((shipped, 0), (flipped, 2), (stripped, 1)):
                    trusted = self.run([self.args.wine, self.args.trust_check, "Z:" + program])
                    if trusted.returncode != outcome:
                        self.fail(f"{name}: the system's trust check exits {trusted.returncode}, expected {outcome}:"
                                  f"\n{trusted.stdout}{trusted.stderr}")
            self.dll_holds(os.path.join(self.desktop(folders), "kolvane1.dll"))

    def dated_certificates(self):
        """Certificates with validity dates of the test's choosing, which
        `openssl req -x509` cannot give: a time-stamp authority under a root
        of its own, and a code-signing certificate that expired ten days ago
        under another root, all made with `openssl ca`."""
        where = os.path.join(self.args.work, "dated")
        os.makedirs(where)
        path = lambda name: os.path.join(where, name)  # noqa: E731
        with open(path("ca.cnf"), "w") as f:
            f.write(DATED_CA.format(where=where))
        open(path("index.txt"), "w").close()
        with open(path("serial"), "w") as f:
            f.write("01\n")
        now = int(time.time())
        stamp = lambda days: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + days * 86400))  # noqa: E731
        openssl = self.args.openssl
        made = [  # name, subject, extensions, issuer (None: itself), first day, last day
            ("tsa-root", "kolvane1 time-stamp root", "root", None, -30, 30),
            ("tsa", "kolvane1 time-stamp authority", "timestamping", "tsa-root", -30, 30),
            ("old-root", "kolvane1 old root", "root", None, -30, 30),
            ("expired", EXPIRED_SIGNER, "codesign", "old-root", -20, -10),
        ]
        for name, subject, extensions, issuer, first, last in made:
            steps = [[openssl, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
                      "-out", path(name + ".csr"), "-subj", f"/CN={subject}"],
                     [openssl, "ca", "-batch", "-notext", "-config", path("ca.cnf"), "-in", path(name + ".csr"),
                      "-out", path(name + ".pem"), "-extensions", extensions,
                      "-startdate", stamp(first), "-enddate", stamp(last)]
                     + (["-selfsign", "-keyfile", path(name + ".key")] if issuer is None else
                        ["-cert", path(issuer + ".pem"), "-keyfile", path(issuer + ".key")])]
            for step in steps:
                ran = self.run(step)
                if ran.returncode != 0:
                    raise SystemExit(f"check_dist: {' '.join(step)} failed:\n{ran.stderr}")
        with open(path("tsa-chain.pem"), "w") as chain:
            for name in ("tsa", "tsa-root"):
                with open(path(name + ".pem")) as f:
                    chain.write(f.read())
        return path, now

    def verify_at(self, program, *options):
        """osslsigncode verify's exit status and what it said of the time stamp."""
        ran = self.run([self.args.osslsigncode, "verify", *options, "-in", program])
        said = ran.stdout + ran.stderr
        if "Timestamp Server Signature verification: ok" in said:
            stamp = "ok"
        elif "Timestamp Server Signature verification: failed" in said:
            stamp = "failed"
        else:
            stamp = "none"
        return ran.returncode, stamp, said

    def timestamped(self, pki):
        """Signing against a time-stamp authority run here, on 127.0.0.1: the
        token is embedded and verifies with the authority's root, and the
        signature then outlives its certificate; without a time stamp it does
        not."""
        dated, now = self.dated_certificates()
        later = str(now + 5 * 86400)  # after the 2-day test certificate has expired
        with timestamp_authority.Authority(self.args.openssl, dated("tsa.pem"), dated("tsa.key"),
                                           dated("tsa-chain.pem"), os.path.join(self.args.work, "authority"),
                                           deadline=120) as authority:
            out = os.path.join(self.args.work, "signed-timestamped")
            made = self.make_dist(out, {"KOLVANE1_SIGN_PKCS12": pki("leaf.p12"),
                                        "KOLVANE1_SIGN_PASSWORD_FILE": pki("password"),
                                        "KOLVANE1_SIGN_TIMESTAMP_URL": authority.url})
            answered, refused = authority.answered, list(authority.refused)
        programs = sum(1 for archive in self.manifest["archives"] for entry in archive["files"] if entry.get("sign"))
        if made.returncode != 0 or answered != programs or refused:
            self.fail(f"time-stamped: make_dist exited {made.returncode}, the authority answered {answered} of "
                      f"{programs} programs, refused {refused}:\n{made.stdout}{made.stderr}")
            return
        folders = self.unpack(out, os.path.join(self.args.work, "signed-timestamped-unpacked"))
        self.readme(folders, signed=True)
        root, tsa_root, other = pki("root.pem"), dated("tsa-root.pem"), pki("other-root.pem")
        for _, shipped in self.programs(folders):
            name = f"time-stamped: {os.path.basename(shipped)}"
            cases = [  # what is asked, the exit status and the time stamp's verdict expected
                ("with the authority's root", ["-CAfile", root, "-TSA-CAfile", tsa_root], 0, "ok"),
                # The signer is still valid, so the signature holds, but the
                # time stamp is checked against the system's roots and fails.
                ("without the authority's root", ["-CAfile", root], 0, "failed"),
                ("with an unrelated root for the authority", ["-CAfile", root, "-TSA-CAfile", other], 0, "failed"),
                ("after the signer expired", ["-CAfile", root, "-TSA-CAfile", tsa_root, "-time", later], 0, "ok"),
                ("after the signer expired, the time stamp ignored",
                 ["-CAfile", root, "-TSA-CAfile", tsa_root, "-ignore-timestamp", "-time", later], 1, "none"),
                ("after the signer expired, without the authority's root", ["-CAfile", root, "-time", later], 1,
                 "failed"),
            ]
            for case, options, status, stamp in cases:
                got_status, got_stamp, said = self.verify_at(shipped, *options)
                if (got_status, got_stamp) != (status, stamp):
                    self.fail(f"{name} {case}: verify exits {got_status}, time stamp {got_stamp}; expected "
                              f"{status}, {stamp}:\n{said}")
        self.expired(dated, now)

    def expired(self, dated, now):
        """A DLL signed while its certificate was valid, which has expired
        since: its time stamp, dated inside the certificate's validity by the
        same authority's key, keeps it valid; a signature without one fails."""
        built = next(entry["path"] for archive in self.manifest["archives"] for entry in archive["files"]
                     if entry.get("sign") and entry["name"].endswith(".dll"))
        when = str(now - 15 * 86400)
        signed = {}
        for variant, stamping in (("time-stamped", ["-TSA-certs", dated("tsa-chain.pem"), "-TSA-key",
                                                    dated("tsa.key"), "-TSA-time", when]),
                                  ("not time-stamped", [])):
            target = os.path.join(self.args.work, f"expired-{variant.replace(' ', '-')}.dll")
            ran = self.run([self.args.osslsigncode, "sign", "-certs", dated("expired.pem"), "-key",
                            dated("expired.key"), "-h", "sha256", "-time", when, *stamping, "-in", built,
                            "-out", target])
            if ran.returncode != 0:
                raise SystemExit(f"check_dist: signing with the expired certificate failed:\n{ran.stderr}")
            signed[variant] = target
        old_root, tsa_root = dated("old-root.pem"), dated("tsa-root.pem")
        cases = [
            ("time-stamped", ["-CAfile", old_root, "-TSA-CAfile", tsa_root], 0, "ok"),
            # The release's verify command alone: the time stamp cannot be
            # checked against the system's roots, so the expired signer fails.
            ("time-stamped", ["-CAfile", old_root], 1, "failed"),
            ("not time-stamped", ["-CAfile", old_root, "-TSA-CAfile", tsa_root], 1, "none"),
        ]
        for variant, options, status, stamp in cases:
            got_status, got_stamp, said = self.verify_at(signed[variant], *options)
            if (got_status, got_stamp) != (status, stamp):
                self.fail(f"expired signer, {variant}, {' '.join(options[::2])}: verify exits {got_status}, time "
                          f"stamp {got_stamp}; expected {status}, {stamp}:\n{said}")
            if EXPIRED_SIGNER not in said or (status != 0 and "certificate has expired" not in said):
                self.fail(f"expired signer, {variant}: verify does not name the signer or the expiry:\n{said}")
        # Wine's trust check does not ask whether the signer's certificate
        # had expired, with a time stamp or without one: both are trusted
        # (Windows calls the one without a time stamp expired). Should Wine
        # start to ask, the second outcome changes here and releasing.md's
        # caveat is to be revised.
        for variant, outcome in (("time-stamped", 0), ("not time-stamped", 0)):
            trusted = self.run([self.args.wine, self.args.trust_check, "Z:" + signed[variant]])
            if trusted.returncode != outcome:
                self.fail(f"expired signer, {variant}: the system's trust check exits {trusted.returncode}, "
                          f"expected {outcome}:\n{trusted.stdout}{trusted.stderr}")

    def refusals(self, pki):
        """Signing that cannot be done makes no archive, so an unsigned
        release is never taken for a signed one."""
        cases = [
            ("a PKCS#12 file that is not there", {"KOLVANE1_SIGN_PKCS12": pki("absent.p12")}, "absent.p12"),
            ("a certificate without its key", {"KOLVANE1_SIGN_CERT": pki("leaf.pem")}, "KOLVANE1_SIGN_KEY"),
            ("the wrong password", {"KOLVANE1_SIGN_PKCS12": pki("leaf.p12"),
                                    "KOLVANE1_SIGN_PASSWORD_FILE": pki("leaf.ext")}, "signing"),
            ("a time-stamp server that does not answer", {"KOLVANE1_SIGN_PKCS12": pki("leaf.p12"),
                                                           "KOLVANE1_SIGN_PASSWORD_FILE": pki("password"),
                                                           "KOLVANE1_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
             "signing"),
            ("a source date that is no number", {"SOURCE_DATE_EPOCH": "yesterday"}, "SOURCE_DATE_EPOCH"),
            ("a source date past what a zip holds", {"SOURCE_DATE_EPOCH": "4354819200"}, "2107"),
            ("a password in the environment", {"KOLVANE1_SIGN_PKCS12": pki("leaf.p12"),
                                               "KOLVANE1_SIGN_PASSWORD": PASSWORD}, "KOLVANE1_SIGN_PASSWORD_FILE"),
        ]
        for number, (case, signing, named) in enumerate(cases):
            out = os.path.join(self.args.work, f"refused-{number}")
            made = self.make_dist(out, signing)
            left = os.listdir(out) if os.path.isdir(out) else []
            if made.returncode == 0 or named not in made.stderr or left:
                self.fail(f"{case}: make_dist exited {made.returncode}, left {left}, said:\n{made.stdout}{made.stderr}")


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def same_bytes(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def same_image(built, stripped, exact):
    """Whether a program with its signature removed is the one built. The
    DLL is byte for byte. A program whose length is no multiple of 8 (the
    report tool) gets zero bytes up to one, as the signature table must be
    aligned, and so a new PE checksum; everything else is the same."""
    with open(built, "rb") as f, open(stripped, "rb") as g:
        a, b = f.read(), g.read()
    if exact or a == b:
        return a == b
    checksum = int.from_bytes(a[0x3C:0x40], "little") + 88
    padding = b[len(a):]
    return (len(b) % 8 == 0 and len(padding) < 8 and padding == bytes(len(padding))
            and a[:checksum] == b[:checksum] and a[checksum + 4:] == b[checksum + 4:len(a)])


def main():
    parser = argparse.ArgumentParser()
    for option in ("make-dist", "manifest", "check-exports", "objdump", "version-check", "trust-check", "wine",
                   "osslsigncode", "openssl", "work"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    check = Check(args)
    check.unsigned()
    pki = check.certificates()
    check.signed(pki)
    check.timestamped(pki)
    check.refusals(pki)
    if check.faults:
        sys.exit(1)
    print("check_dist: both archives, unsigned and signed (PKCS#12 and PEM), hold; refusals make no archive")
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
