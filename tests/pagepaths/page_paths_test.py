#!/usr/bin/env python3
"""A hostile page of an allowed host, run by pagehost as an unprivileged
customer, names the platform root's own files (the customer's key container,
the store entry, the registry) in every path form it might try, through both
signing controls: reading, writing an envelope over them and pointing the log
at them. None of it reaches them: the platform's folders hash the same before
and after, and the customer still signs. A drive linked to the root reaches
nothing of it; a drive linked to an ordinary folder elsewhere works."""
import argparse
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

NOBODY = 65534
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Customer:
    """A platform root owned by an unprivileged user, with that user's
    certificate in "MY", the signing controls registered, and drives C:
    (a folder), X: (a link to the root itself) and Y: (a link to a folder
    outside the root)."""

    def __init__(self, args):
        self.args = args
        self.top = tempfile.mkdtemp(prefix="pagepaths-")
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.work = os.path.join(self.top, "work")
        self.outside = os.path.join(self.top, "outside")
        for d in (self.root, self.work, self.outside):
            os.mkdir(d, 0o700)
            os.chown(d, NOBODY, NOBODY)
        self.env = dict(os.environ, PLATFORM_ROOT=self.root, HOME=self.work, LANG="C.UTF-8")

    def run(self, command, **kw):
        return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"] + command,
                              env=self.env, cwd=self.work, capture_output=True, text=True, **kw)

    def sh(self, script):
        r = self.run(["bash", "-euo", "pipefail", "-c", script])
        if r.returncode != 0:
            raise RuntimeError(f"{script}\n{r.stdout}{r.stderr}")
        return r.stdout

    def set_up(self):
        a = self.args
        self.sh("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout ca.key -out ca.pem -subj '/CN=Path Bank CA' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null\n"
                "openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr -subj '/CN=Path Customer' "
                "2>/dev/null\n"
                "openssl x509 -req -days 30 -in user.csr -CA ca.pem -CAkey ca.key -set_serial 7 -out user.pem "
                "2>/dev/null\n"
                "openssl pkcs12 -export -inkey user.key -in user.pem -passout pass:p -out user.p12\n"
                f"{a.certstore} import --store MY --pfx user.p12 --password p >/dev/null\n"
                f"{a.regsvr} {a.teskel} >/dev/null\n{a.regsvr} {a.haldrin} >/dev/null\n"
                f"mkdir -p {self.root}/drives\nchmod 700 {self.root}/drives\nmkdir -p {self.root}/drives/c/bank\n"
                f"ln -s {self.root} {self.root}/drives/x\nln -s {self.outside} {self.root}/drives/y\n")
        der = self.sh("openssl x509 -in user.pem -outform DER | base64 -w0")
        self.cert = der.strip()
        keys = glob.glob(os.path.join(self.root, "keys", "*.key"))
        entries = glob.glob(os.path.join(self.root, "stores", "MY", "*.cert"))
        hives = glob.glob(os.path.join(self.root, "registry", "*"))
        if len(keys) != 1 or len(entries) != 1 or not hives:
            raise RuntimeError(f"unexpected root: {keys} {entries} {hives}")
        rel = lambda p: os.path.relpath(p, self.root)
        self.targets = {"key container": rel(keys[0]), "store entry": rel(entries[0]), "registry": rel(hives[0])}

    def fingerprint(self):
        """Every file under keys/, stores/ and registry/ with its hash."""
        out = {}
        for top in ("keys", "stores", "registry"):
            for folder, _, files in os.walk(os.path.join(self.root, top)):
                for name in files:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        out[os.path.relpath(path, self.root)] = hashlib.sha256(f.read()).hexdigest()
        return out

    def page(self, prog_id, body):
        """Runs a page at http://localhost/ on the control; its printed lines."""
        script = os.path.join(self.work, "page.js")
        with open(script, "w") as f:
            f.write(f'var CERT = "{self.cert}";\nvar ctl = new ActiveXObject("{prog_id}");\n' + body)
        os.chown(script, NOBODY, NOBODY)
        r = self.run([self.args.pagehost, script])
        if r.returncode != 0:
            failures.append(f"{prog_id}: pagehost exited {r.returncode}: {r.stderr[-2000:]}")
            print(r.stderr[-2000:])
        return r.stdout.splitlines()

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)


def forms(customer, rel):
    """The ways a page might write the path of `rel`, a file of the root."""
    win = rel.replace("/", "\\")
    posix = os.path.join(customer.root, rel)
    return [
        "C:\\..\\..\\" + win,
        "C:/../../" + rel,
        "c:\\..\\..\\" + win,
        "C:..\\..\\" + win,
        "C:\\bank\\..\\..\\..\\" + win,
        "..\\..\\" + win,
        "\\..\\" + win,
        "X:\\" + win,
        "x:/" + rel,
        "X:\\drives\\x\\" + win,
        posix,
        "\\" + posix.replace("/", "\\"),
        "\\\\" + posix.lstrip("/").replace("/", "\\"),
        "\\\\?\\" + posix.replace("/", "\\"),
        "\\\\.\\" + posix.replace("/", "\\"),
        rel,
    ]


def quoted(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def escapes(customer, prog_id):
    reads, writes, logs = [], [], []
    for what, rel in customer.targets.items():
        for form in forms(customer, rel):
            reads.append((what, form))
            if what != "store entry":
                writes.append((what, form))
    for form in forms(customer, "registry"):
        logs.append(form)
    body = "var r;\n"
    for _, form in reads:
        body += (f"r = ctl.setDataContentByFile({quoted(form)});\n"
                 "print('read ' + r + ' ' + ctl.LastErrorCode);\n"
                 # Whatever was read would be signed and handed back here.
                 "if (r === 0 && ctl.sign(CERT, 'SHA1', 'RSA') === 0) print('leak ' + ctl.getSignedEnvelopByString());\n")
    body += "print('data ' + ctl.setDataContentByString('pay 1'));\nprint('sign ' + ctl.sign(CERT, 'SHA1', 'RSA'));\n"
    for _, form in writes:
        body += f"print('write ' + ctl.getSignedEnvelopByFile({quoted(form)}));\n"
    for form in logs:
        body += f"print('log ' + ctl.setLogFile({quoted(form)}, 'evil'));\n"
    body += "print('climb ' + ctl.setLogFile('C:\\\\bank', 'x\\\\..\\\\..\\\\..\\\\..\\\\registry\\\\evil'));\n"
    body += "print('sign ' + ctl.sign(CERT, 'SHA1', 'RSA'));\n"
    lines = customer.page(prog_id, body)
    got_reads = [l for l in lines if l.startswith("read ")]
    check(len(got_reads) == len(reads), f"{prog_id}: {len(got_reads)} of {len(reads)} reads answered")
    for (what, form), line in zip(reads, got_reads):
        check(line == "read 20 20", f"{prog_id}: reading the {what} as {form!r} gave {line!r}, not 20")
    check(not any(l.startswith("leak ") for l in lines), f"{prog_id}: a page got bytes of the root's files")
    got_writes = [l for l in lines if l.startswith("write ")]
    check(len(got_writes) == len(writes), f"{prog_id}: {len(got_writes)} of {len(writes)} writes answered")
    for (what, form), line in zip(writes, got_writes):
        check(line == "write 20", f"{prog_id}: writing over the {what} as {form!r} gave {line!r}, not 20")
    got_logs = [l for l in lines if l.startswith("log ")]
    check(len(got_logs) == len(logs), f"{prog_id}: {len(got_logs)} of {len(logs)} log folders answered")
    for form, line in zip(logs, got_logs):
        check(line == "log -1", f"{prog_id}: the log folder {form!r} gave {line!r}, not -1")
    check(lines.count("sign 0") == 2 and "data 0" in lines, f"{prog_id}: the customer signs: {lines[-3:]}")


def case_escapes(customer):
    before = customer.fingerprint()
    for prog_id in ("Teskel.TeskelCtrl", "Haldrin.HaldrinSignat"):
        escapes(customer, prog_id)
    after = customer.fingerprint()
    check(after == before, f"the platform's files changed: {set(before.items()) ^ set(after.items())}")
    strays = [n for n in os.listdir(customer.root) if n not in ("drives", "keys", "stores", "registry", "modules")]
    check(not strays, f"files made in the root: {strays}")


def case_drives(customer):
    """A drive linked to a folder elsewhere is the customer's: read, signed
    and written there; the envelope verifies."""
    customer.sh(f"printf 'pay 2' > {customer.outside}/order.txt")
    before = customer.fingerprint()
    for prog_id in ("Teskel.TeskelCtrl", "Haldrin.HaldrinSignat"):
        lines = customer.page(prog_id,
                              "print(ctl.setDataContentByFile('Y:\\\\order.txt'));\n"
                              "print(ctl.sign(CERT, 'SHA1', 'RSA'));\n"
                              "print(ctl.getSignedEnvelopByFile('y:/sub/../order.p7'));\n")
        check(lines == ["0", "0", "0"], f"{prog_id}: Y: answered {lines}")
        r = customer.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                          f"{customer.outside}/order.p7", "-content", f"{customer.outside}/order.txt", "-CAfile",
                          f"{customer.work}/ca.pem", "-purpose", "any", "-out", "/dev/null"])
        check(r.returncode == 0, f"{prog_id}: the envelope on Y: does not verify: {r.stderr}")
        if os.path.exists(f"{customer.outside}/order.p7"):
            os.unlink(f"{customer.outside}/order.p7")
    check(customer.fingerprint() == before, "the platform's files changed")


CASES = {"escapes": case_escapes, "drives": case_drives}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for tool in ("pagehost", "regsvr", "certstore", "teskel", "haldrin"):
        parser.add_argument("--" + tool, required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: becoming another user needs root")
        return 77
    customer = Customer(args)
    try:
        r = customer.run(["test", "-x", args.pagehost, "-a", "-r", args.teskel])
        if r.returncode != 0:
            print("skipped: the build is not reachable by another user (a parent folder is closed to it)")
            return 77
        customer.set_up()
        CASES[args.case](customer)
    finally:
        customer.close()
    print("passed" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
