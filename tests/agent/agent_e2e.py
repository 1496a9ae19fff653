#!/usr/bin/python3
"""The tray agent end to end, as a user's desktop would run it.

A private desktop (tests/desktop/desktop_session.py: Xvfb, session bus, stand-in panel), a
stand-in notification server and file manager, the HTTPS test server with client-certificate
checking on loopback, and the agent built against that server (vendaro-backup-e2e: the
agent's own main.cpp with the test server's URL and root compiled in, as a demo build does).

    agent_e2e.py --agent BIN --pki-tool BIN --server-certificate FILE --server-key FILE --port N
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


def offer(docroot):
    # A readable dump: the agent tests the gzip stream of every download.
    backup = gzip.compress(os.urandom(3 * 1024 * 1024))
    write(os.path.join(docroot, "backup", BACKUP_NAME), backup)
    write(os.path.join(docroot, "backup", "manifest.json"), json.dumps({
        "filename": BACKUP_NAME, "sha256": hashlib.sha256(backup).hexdigest(), "size": len(backup),
        "created": "2026-12-17T03:00:00Z"}).encode())
    files = []
    for index in range(3):
        data = ("Reihe;Platz\n%d;%d\n" % (index, index)).encode()
        name = "veranstaltung-%d.csv" % index
        write(os.path.join(docroot, "reports", SET_NAME, name), data)
        files.append({"name": name, "rows": 1, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    write(os.path.join(docroot, "reports", "manifest.json"), json.dumps({
        "set": SET_NAME, "created": "2026-12-17T05:00:00Z", "files": files}).encode())
    return hashlib.sha256(backup).hexdigest()


def start_server(pki, docroot, control, port):
    """The HTTPS test server with client-certificate checking on 127.0.0.1:port, serving
    docroot; it ends when its stdin closes. Also used by the agent benchmarks and screenshots."""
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
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--pki-tool", required=True)
    # Issued by the root compiled into the agent.
    parser.add_argument("--server-certificate", required=True)
    parser.add_argument("--server-key", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    check = Check()
    work = tempfile.mkdtemp(prefix="vendaro-e2e-")
    server = None
    try:
        pki = os.path.join(work, "pki")
        subprocess.run([args.pki_tool, pki], check=True)
        shutil.copyfile(args.server_certificate, os.path.join(pki, "server.pem"))
        shutil.copyfile(args.server_key, os.path.join(pki, "server.key"))
        docroot = os.path.join(work, "docroot")
        digest = offer(docroot)
        server = start_server(pki, docroot, os.path.join(work, "control"), args.port)

        with desktop_session.DesktopSession() as session:
            env = session.env
            home = env["HOME"]
            identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
            os.makedirs(identities, mode=0o700)
            shutil.copyfile(os.path.join(pki, "office.pem"), os.path.join(identities, "office.pem"))
            os.chmod(os.path.join(identities, "office.pem"), 0o600)  # others' access: not used
            notified = os.path.join(session.root, "notify.jsonl")
            for role, record in (("notifications", notified),
                                 ("filemanager", os.path.join(session.root, "files.jsonl"))):
                session.spawn(["/usr/bin/python3", STANDINS, role, "--address", session.bus_address,
                               "--record", record])
            session.wait_for(lambda: session.bus.name_has_owner("org.freedesktop.Notifications")
                             and session.bus.name_has_owner("org.freedesktop.FileManager1"),
                             what="the stand-in services")

            agent = session.spawn([args.agent])
            item = session.wait_for_item(timeout=30)
            rows = lambda: [row.text for row in session.menu_rows(item) if row.visible and not row.separator]
            first = rows()
            check("Noch kein Backup vorhanden" in first, "a fresh home shows no backup yet: %r" % first)
            check("Beim Anmelden starten" in first, "the menu has the start-at-login item")
            check(session.item_properties(item).get("ToolTip") is not None, "the item has a tooltip")

            # The user asks for a run from the panel's menu.
            session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
            backup_file = os.path.join(home, "Downloads", "vendaro_backup", BACKUP_NAME)
            try:
                session.wait_for(lambda: any(t.startswith("Letzter Bericht: ") for t in rows()), timeout=60,
                                 what="the backup and report run to show in the menu")
            except desktop_session.SessionError as error:
                check(False, "%s; the menu reads %r" % (error, rows()))
            after = rows()
            check(any(t.startswith("Letztes Backup: heute, ") for t in after),
                  "the menu names today's backup: %r" % after)
            check(any(t.startswith("Letzte Prüfung: heute, ") for t in after), "the menu names the check")
            check(not any(t.startswith("\u26a0") for t in after), "no warning line: %r" % after)
            check(os.path.exists(backup_file), "the backup is in ~/Downloads/vendaro_backup")
            if os.path.exists(backup_file):
                with open(backup_file, "rb") as f:
                    check(hashlib.sha256(f.read()).hexdigest() == digest, "the backup is intact")
            set_dirs = os.listdir(os.path.join(home, "Downloads", "Berichte"))
            check(len([d for d in set_dirs if not d.startswith(".")]) == 1, "one report set: %r" % set_dirs)

            session.wait_for(lambda: len(records(notified)) >= 2, timeout=10, what="the notifications")
            titles = [entry.get("summary") for entry in records(notified)]
            check("Neues Backup heruntergeladen" in titles, "the new backup is announced: %r" % titles)
            check("Neue Berichte heruntergeladen" in titles, "the new reports are announced: %r" % titles)

            # Started at login from now on.
            entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "de.vendaro.Backup.desktop")
            check(os.path.exists(entry), "the first start wrote the autostart entry")
            if os.path.exists(entry) and shutil.which("desktop-file-validate"):
                result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                check(result.returncode == 0 and not result.stdout.strip(),
                      "the autostart entry is valid: %s" % result.stdout)

            # Switched off and on again from the menu: the entry goes and comes back.
            session.menu_event(item, session.menu_row(item, "Beim Anmelden starten").id)
            session.wait_for(lambda: not os.path.exists(entry), timeout=10, what="the entry to go")
            session.wait_for(lambda: session.menu_row(item, "Beim Anmelden starten").toggle_state == 0,
                             timeout=10, what="the check mark to clear")
            session.menu_event(item, session.menu_row(item, "Beim Anmelden starten").id)
            session.wait_for(lambda: os.path.exists(entry), timeout=10, what="the entry to come back")

            # A second start ends at once, without a second item or a change to the settings.
            settings = os.path.join(env["XDG_CONFIG_HOME"], "de.vendaro.Backup", "settings.json")
            with open(settings, "rb") as f:
                before = f.read()
            started = time.monotonic()
            status = session.run([args.agent], timeout=20)
            check(status == 0, "a second start exits with 0, not %r" % status)
            check(time.monotonic() - started < 10, "a second start ends at once")
            session.pump(0.5)
            check(len(session.registered_items()) == 1, "still one tray item")
            with open(settings, "rb") as f:
                check(f.read() == before, "the second start left the settings alone")
            check(agent.poll() is None, "the first agent still runs")
    except Exception:
        traceback.print_exc()
        check(False, "the test ran to its end")
    finally:
        if server:
            stop_server(server)
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (check.passed, len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
