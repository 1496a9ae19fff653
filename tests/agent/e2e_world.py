"""What the agent's end-to-end tests share: the HTTPS test server with client-certificate
checking on loopback and its PKI, the backup and report set it offers, the stand-in
notification server and file manager on the private desktop's bus, and the way a test
counts its checks.

    with E2eWorld(args, "vendaro-e2e-") as world:   # world.pki, world.digest, world.work
        with desktop_session.DesktopSession() as session:
            records = start_standins(session)

Also used by the agent benchmark (bench/agent_run.py) and the screenshots (scripts/screenshots.py).
"""

import argparse
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
import desktop_session  # noqa: E402

SERVER_SCRIPT = os.path.join(HERE, "..", "support", "test_server.py")
STANDINS = os.path.join(HERE, "..", "desktop", "dbus_standins.py")
BACKUP_NAME = "vendaro_2026-12-17.sql.gz"
SET_NAME = "20261217-050000"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Check:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def __call__(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)
            print("FAILED: " + what, flush=True)


def minutes_ago(minutes):
    """An internet date-time a few minutes back: the menu then says "heute" and nothing is
    stale, whatever day the tests run on."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60 * minutes))


def offer(docroot):
    """A backup and a set of three reports under docroot; gives the backup's SHA-256."""
    # A readable dump: the agent tests the gzip stream of every download.
    backup = gzip.compress(os.urandom(3 * 1024 * 1024))
    write(os.path.join(docroot, "backup", BACKUP_NAME), backup)
    write(os.path.join(docroot, "backup", "manifest.json"), json.dumps({
        "filename": BACKUP_NAME, "sha256": hashlib.sha256(backup).hexdigest(), "size": len(backup),
        "created": minutes_ago(2)}).encode())
    files = []
    for index in range(3):
        data = ("Reihe;Platz\n%d;%d\n" % (index, index)).encode()
        name = "veranstaltung-%d.csv" % index
        write(os.path.join(docroot, "reports", SET_NAME, name), data)
        files.append({"name": name, "rows": 1, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    write(os.path.join(docroot, "reports", "manifest.json"), json.dumps({
        "set": SET_NAME, "created": minutes_ago(1), "files": files}).encode())
    return hashlib.sha256(backup).hexdigest()


def start_server(pki, docroot, control, port):
    """The HTTPS test server with client-certificate checking on 127.0.0.1:port, serving
    docroot; it ends when its stdin closes."""
    os.makedirs(docroot, exist_ok=True)
    os.makedirs(control, exist_ok=True)
    server = subprocess.Popen(
        [sys.executable, SERVER_SCRIPT, "--host", "127.0.0.1", "--port", str(port),
         "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"),
         "--client-ca", os.path.join(pki, "client-ca.pem"), "--client-certs", "required",
         "--docroot", docroot, "--control", control],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = server.stdout.readline().decode()
    if not line.startswith("PORT "):
        server.kill()
        raise RuntimeError("the test server did not start: %r" % line)
    return server


def stop_server(server):
    server.stdin.close()
    server.kill()
    server.wait()


def records(path):
    """The lines a stand-in recorded (JSON Lines), none while it has written nothing."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def parse_arguments():
    """The command line of the end-to-end tests (tests/agent/CMakeLists.txt)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--pki-tool", required=True)
    # Issued by the root compiled into the agent.
    parser.add_argument("--server-certificate", required=True)
    parser.add_argument("--server-key", required=True)
    parser.add_argument("--port", type=int, required=True)
    return parser.parse_args()


class E2eWorld:
    """A work folder with the test PKI (the server's certificate the one the agent trusts), the
    offered backup and reports, and the server; all gone again on exit."""

    def __init__(self, args, prefix):
        self.args = args
        self.prefix = prefix
        self.server = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        try:
            self.pki = os.path.join(self.work, "pki")
            subprocess.run([self.args.pki_tool, self.pki], check=True)
            shutil.copyfile(self.args.server_certificate, os.path.join(self.pki, "server.pem"))
            shutil.copyfile(self.args.server_key, os.path.join(self.pki, "server.key"))
            docroot = os.path.join(self.work, "docroot")
            self.digest = offer(docroot)
            self.server = start_server(self.pki, docroot, os.path.join(self.work, "control"), self.args.port)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.server:
            stop_server(self.server)
        shutil.rmtree(self.work, ignore_errors=True)
        return False


def give_identity(env, pki):
    """The office's client identity where the agent looks for it in the session's home."""
    identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
    os.makedirs(identities, mode=0o700)
    target = os.path.join(identities, "office.pem")
    shutil.copyfile(os.path.join(pki, "office.pem"), target)
    os.chmod(target, 0o600)


def start_standins(session):
    """The notification server and the file manager on the session's bus, each recording what it
    is asked into a file of its own; gives {"notifications": path, "filemanager": path}."""
    recorded = {role: os.path.join(session.root, name)
                for role, name in (("notifications", "notify.jsonl"), ("filemanager", "files.jsonl"))}
    for role, record in recorded.items():
        session.spawn(["/usr/bin/python3", STANDINS, role, "--address", session.bus_address, "--record", record])
    session.wait_for(lambda: session.bus.name_has_owner("org.freedesktop.Notifications")
                     and session.bus.name_has_owner("org.freedesktop.FileManager1"),
                     what="the stand-in services")
    return recorded


def menu_texts(session, item):
    """The texts of the item's menu rows the user sees, separators left out."""
    return [row.text for row in session.menu_rows(item) if row.visible and not row.separator]


def wait_in_menu(check, session, item, condition, timeout, what):
    """Waits for condition; when it does not come, one failed check that says what the menu reads."""
    try:
        session.wait_for(condition, timeout=timeout, what=what)
    except desktop_session.SessionError as error:
        check(False, "%s; the menu reads %r" % (error, menu_texts(session, item)))


def run_test(body, prefix):
    """Runs body(check, world, args) in a fresh world and gives the exit status: 1 when a check
    failed or the test did not run to its end."""
    args = parse_arguments()
    check = Check()
    try:
        with E2eWorld(args, prefix) as world:
            body(check, world, args)
    except Exception:
        traceback.print_exc()
        check(False, "the test ran to its end")
    print("%d passed, %d failed" % (check.passed, len(check.failures)))
    return 1 if check.failures else 0
