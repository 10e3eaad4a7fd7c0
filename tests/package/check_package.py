#!/usr/bin/env python3
"""Makes a package of this build with scripts/package.sh, unpacks it as a user would, and runs
what it installed.

  check_package.py deb --source DIR --build DIR --version X.Y.Z
      The .deb, unpacked into a scratch root with `dpkg -x` (no root privileges): its control
      fields, exactly the expected files, programs equal to the build's, both `--version` lines,
      then two installed workers pair and exchange a message, driven over loopback as front ends
      would, with the installed tovir-ctl sending some of the requests.
  check_package.py zip --source DIR --build DIR --version X.Y.Z
      The Windows .zip (from a Windows build), unpacked: exactly the expected entries under one
      top folder, programs equal to the build's, both `--version` lines under wine, and the
      installed worker under wine answering a ping from a front end and from tovir-ctl.exe.

Exit status 0 when everything holds; otherwise the problems are printed and the status is 1.
"""

import argparse
import glob
import hashlib
import json
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

PING_REPLY = '{"ok":true,"value":{"ready":true}}'
PASSPHRASE = "correct horse battery staple"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, **kwargs)


def make_package(kind, source, build, out):
    """Runs scripts/package.sh for this build; returns the package's path and the SHA-256 lines
    it printed, as {label: hash}."""
    made = run([os.path.join(source, "scripts", "package.sh"), kind, "--build-dir", build,
                "--out", out], timeout=600)
    check(made.returncode == 0, "package.sh %s failed (%d): %s" % (kind, made.returncode,
                                                                  made.stderr[-2000:]))
    sums = {}
    for line in made.stdout.splitlines():
        digest, _, label = line.partition("  ")
        check(len(digest) == 64 and label, "package.sh printed %r" % line)
        sums[label] = digest
    packages = [label for label in sums if ":" not in label]
    check(len(packages) == 1, "package.sh printed the packages %s" % packages)
    path = os.path.join(out, packages[0])
    check(os.path.isfile(path), "%s was not made" % path)
    check(sums[packages[0]] == sha256(path), "the printed SHA-256 of %s is not its own" % path)
    listed = run(["sha256sum", "-c", "SHA256SUMS"], cwd=out)
    check(listed.returncode == 0, "SHA256SUMS does not check: %s" % listed.stdout)
    return path, sums


def expected_documents(source):
    """The documents every package holds, relative to the documentation folder."""
    pages = sorted(os.path.basename(p) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    schemas = sorted(os.path.basename(p)
                     for p in glob.glob(os.path.join(source, "docs", "schema", "*.json")))
    check("protocol.md" in pages and len(schemas) >= 2, "the source tree has no documents")
    return pages, schemas


class Worker:
    """A worker process on a loopback port, started by `command` (program and leading
    arguments), with its own token and vault directory."""

    def __init__(self, command, vault_dir):
        self.command = command
        self.vault_dir = vault_dir
        self.token = secrets.token_hex(32)  # 64 characters
        self.proc = None
        self.port = None

    def start(self, seconds=60):
        # A port that was free a moment ago; a worker that cannot bind it exits, and another
        # port is tried. The worker is ready when it answers a ping with this token.
        for _ in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            env = dict(os.environ, TOVIR_CORE_TOKEN=self.token)
            self.proc = subprocess.Popen(self.command + [str(self.port), self.vault_dir], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if self.request({"op": "ping"}) == PING_REPLY:
                        return
                except OSError:
                    time.sleep(0.02)
            self.stop()
        raise Failure("%s did not start" % self.command)

    def exchange(self, line, timeout=120):
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(line.encode("utf-8") + b"\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        text = data.decode("utf-8")
        check(text.endswith("\n") and "\n" not in text[:-1], "the reply is not one line: %r"
              % text[:200])
        return text[:-1]

    def request(self, command):
        return self.exchange(json.dumps({"auth": self.token, "command": command},
                                        separators=(",", ":")))

    def value(self, command):
        """The value of a successful reply to `command`."""
        reply = json.loads(self.request(command))
        check(reply.get("ok") is True, "%s answered %s" % (command["op"], reply))
        return reply["value"]

    def shutdown(self):
        reply = self.request({"op": "shutdown"})
        check(reply == '{"ok":true,"value":{"stopped":true}}', "shutdown answered %s" % reply)
        status = self.proc.wait(timeout=60)
        stderr = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()
        self.proc = None
        check(status == 0 and stderr == "",
              "after shutdown the worker ended with %d and %r" % (status, stderr))

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stderr.close()
            self.proc = None


def check_version_line(command, program, version):
    ran = run(command + ["--version"], env={k: v for k, v in os.environ.items()
                                           if k != "TOVIR_CORE_TOKEN"}, timeout=120)
    out = ran.stdout.replace("\r\n", "\n")
    check(ran.returncode == 0 and out == "%s %s\n" % (program, version) and ran.stderr == "",
          "%s --version: status %d, %r, %r" % (program, ran.returncode, ran.stdout, ran.stderr))


def pair_and_message(alice, bob, ctl):
    """alice and bob create identities, pair (bob invites alice with her confirmed fingerprint)
    and exchange one text with its receipt. `ctl` sends some of the requests as tovir-ctl."""
    alice_fp = alice.value({"op": "create", "handle": "alice", "passphrase": PASSPHRASE})
    bob_fp = bob.value({"op": "create", "handle": "bob", "passphrase": PASSPHRASE})
    alice_fp, bob_fp = alice_fp["fingerprint"], bob_fp["fingerprint"]
    key_package = alice.value({"op": "key_package"})["frame"]
    shown = bob.value({"op": "inspect", "frame": key_package, "peer": "alice"})
    check(shown["fingerprint"] == alice_fp, "inspect shows %s, alice is %s" % (shown, alice_fp))
    welcome = bob.value({"op": "invite", "frame": key_package, "peer": "alice",
                         "expected": alice_fp})["frame"]
    joined = alice.value({"op": "join", "frame": welcome, "peer": "bob", "expected": bob_fp})
    check(joined.get("paired") is True, "join answered %s" % joined)

    # The installed client reads the pairing back from each side.
    for worker, peer in ((alice, "bob"), (bob, "alice")):
        shown = ctl(worker, ["--field", "paired", "--field", "verified", "--field", "peer",
                             "status"])
        check(shown == "true\ntrue\n%s\n" % peer, "tovir-ctl status printed %r" % shown)

    frame = alice.value({"op": "send", "text": "hello from the package"})["frame"]
    event = bob.value({"op": "receive", "frame": frame})
    check(event.get("kind") == "message" and event.get("text") == "hello from the package",
          "bob received %s" % event)
    delivered = alice.value({"op": "receive", "frame": event["receipt"]})
    check(delivered.get("kind") == "delivered", "alice's receipt gave %s" % delivered)


def check_deb(args, scratch):
    package, sums = make_package("deb", args.source, args.build, os.path.join(scratch, "out"))
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends"):
        shown = run(["dpkg-deb", "--field", package, name])
        check(shown.returncode == 0, "dpkg-deb --field %s: %s" % (name, shown.stderr))
        fields[name] = shown.stdout.strip()
    check(fields["Package"] == "tovir-core" and fields["Version"] == args.version
          and fields["Architecture"] == "amd64", "control fields %s" % fields)
    # The worker links libsodium dynamically; a package without it would not start elsewhere.
    check("libsodium" in fields["Depends"], "Depends is %r" % fields["Depends"])

    root = os.path.join(scratch, "root")
    unpacked = run(["dpkg", "-x", package, root])
    check(unpacked.returncode == 0, "dpkg -x failed: %s" % unpacked.stderr)
    pages, schemas = expected_documents(args.source)
    doc = "usr/share/doc/tovir-core"
    expected = {"usr/bin/core-worker", "usr/bin/tovir-ctl", doc + "/README.md",
                doc + "/CHANGELOG.md", doc + "/schema"}
    expected |= {doc + "/" + p for p in pages}
    expected |= {"usr/share/tovir-core/schema/" + s for s in schemas}
    found = set()
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            found.add(os.path.relpath(os.path.join(top, name), root))
    check(found == expected, "the package holds %s more and %s less than expected"
          % (sorted(found - expected), sorted(expected - found)))
    # The documentation's links to schema/ lead to the installed schemas, inside the root.
    link = os.path.join(root, doc, "schema")
    check(os.path.islink(link) and not os.path.isabs(os.readlink(link))
          and os.path.realpath(link) == os.path.realpath(
              os.path.join(root, "usr/share/tovir-core/schema")), "doc/schema is no link to them")
    for s in schemas:
        with open(os.path.join(link, s), encoding="utf-8") as f:
            json.load(f)

    for program in ("core-worker", "tovir-ctl"):
        installed = os.path.join(root, "usr/bin", program)
        check(os.stat(installed).st_mode & 0o777 == 0o755, "%s is not mode 0755" % program)
        check(sha256(installed) == sha256(os.path.join(args.build, "bin", program))
              == sums["%s:usr/bin/%s" % (os.path.basename(package), program)],
              "the installed %s is not the build's" % program)
        check_version_line([installed], program, args.version)

    ctl_path = os.path.join(root, "usr/bin/tovir-ctl")

    def ctl(worker, ctl_args):
        ran = run([ctl_path, "--port", str(worker.port)] + ctl_args,
                  env=dict(os.environ, TOVIR_CORE_TOKEN=worker.token), timeout=120)
        check(ran.returncode == 0, "tovir-ctl %s: %d %r" % (ctl_args, ran.returncode, ran.stderr))
        return ran.stdout

    command = [os.path.join(root, "usr/bin/core-worker")]
    alice = Worker(command, os.path.join(scratch, "alice"))
    bob = Worker(command, os.path.join(scratch, "bob"))
    try:
        alice.start()
        bob.start()
        check(ctl(alice, ["ping"]) == PING_REPLY + "\n", "tovir-ctl ping")
        pair_and_message(alice, bob, ctl)
        alice.shutdown()
        bob.shutdown()
    finally:
        alice.stop()
        bob.stop()


def check_zip(args, scratch):
    package, sums = make_package("zip", args.source, args.build, os.path.join(scratch, "out"))
    top = "tovir-core-%s-windows-x64" % args.version
    check(os.path.basename(package) == top + ".zip", "the package is %s" % package)
    pages, schemas = expected_documents(args.source)
    expected = {top + "/core-worker.exe", top + "/tovir-ctl.exe", top + "/README.md",
                top + "/CHANGELOG.md"}
    expected |= {top + "/docs/" + p for p in pages}
    expected |= {top + "/docs/schema/" + s for s in schemas}
    root = os.path.join(scratch, "root")
    with zipfile.ZipFile(package) as z:
        names = z.namelist()
        check(len(names) == len(set(names)) and set(names) == expected,
              "the zip holds %s more and %s less than expected"
              % (sorted(set(names) - expected), sorted(expected - set(names))))
        check(names == sorted(names), "the zip's entries are not sorted")
        z.extractall(root)
    for s in schemas:
        with open(os.path.join(root, top, "docs", "schema", s), encoding="utf-8") as f:
            json.load(f)

    wine = os.path.join(args.source, "scripts", "wine-run.sh")
    for program in ("core-worker", "tovir-ctl"):
        installed = os.path.join(root, top, program + ".exe")
        check(sha256(installed) == sha256(os.path.join(args.build, "bin", program + ".exe"))
              == sums["%s:%s/%s.exe" % (os.path.basename(package), top, program)],
              "the unpacked %s.exe is not the build's" % program)
        check_version_line([wine, installed], program, args.version)

    worker = Worker([wine, os.path.join(root, top, "core-worker.exe")],
                    os.path.join(scratch, "vault"))
    try:
        worker.start()
        check(worker.request({"op": "ping"}) == PING_REPLY, "ping")
        ran = run([wine, os.path.join(root, top, "tovir-ctl.exe"), "--port", str(worker.port),
                   "ping"], env=dict(os.environ, TOVIR_CORE_TOKEN=worker.token), timeout=120)
        check(ran.returncode == 0 and ran.stdout.replace("\r\n", "\n") == PING_REPLY + "\n",
              "tovir-ctl.exe ping: %d %r %r" % (ran.returncode, ran.stdout, ran.stderr))
        worker.shutdown()
    finally:
        worker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["deb", "zip"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tovir-package-") as scratch:
        try:
            (check_deb if args.kind == "deb" else check_zip)(args, scratch)
        except Failure as e:
            print("FAILED: %s" % e, file=sys.stderr)
            return 1
    print("the %s package of %s holds what it should and runs" % (args.kind, args.version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
