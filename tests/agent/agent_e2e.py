#!/usr/bin/python3
"""The tray agent end to end, as a user's desktop would run it.

A private desktop (tests/desktop/desktop_session.py: Xvfb, session bus, stand-in panel), a
stand-in notification server and file manager, the HTTPS test server with client-certificate
checking on loopback, and the agent built against that server (vendaro-backup-e2e: the
agent's own main.cpp with the test server's URL and root compiled in, as a demo build does).
The set-up is e2e_world.py's, shared with import_e2e.py.

    agent_e2e.py --agent BIN --pki-tool BIN --server-certificate FILE --server-key FILE --port N
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_world import BACKUP_NAME, menu_texts, records, run_test, start_standins, wait_in_menu  # noqa: E402
import desktop_session  # noqa: E402


def check_agent(check, world, args):
    with desktop_session.DesktopSession() as session:
        env = session.env
        home = env["HOME"]
        identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        os.makedirs(identities, mode=0o700)
        shutil.copyfile(os.path.join(world.pki, "office.pem"), os.path.join(identities, "office.pem"))
        os.chmod(os.path.join(identities, "office.pem"), 0o600)  # others' access: not used
        notified = start_standins(session)["notifications"]

        agent = session.spawn([args.agent])
        item = session.wait_for_item(timeout=30)
        rows = lambda: menu_texts(session, item)
        first = rows()
        check("Noch kein Backup vorhanden" in first, "a fresh home shows no backup yet: %r" % first)
        check("Beim Anmelden starten" in first, "the menu has the start-at-login item")
        check(session.item_properties(item).get("ToolTip") is not None, "the item has a tooltip")

        # The user asks for a run from the panel's menu.
        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        backup_file = os.path.join(home, "Downloads", "vendaro_backup", BACKUP_NAME)
        wait_in_menu(check, session, item, lambda: any(t.startswith("Letzter Bericht: ") for t in rows()), 60,
                     "the backup and report run to show in the menu")
        after = rows()
        check(any(t.startswith("Letztes Backup: heute, ") for t in after),
              "the menu names today's backup: %r" % after)
        check(any(t.startswith("Letzte Prüfung: heute, ") for t in after), "the menu names the check")
        check(not any(t.startswith("\u26a0") for t in after), "no warning line: %r" % after)
        check(os.path.exists(backup_file), "the backup is in ~/Downloads/vendaro_backup")
        if os.path.exists(backup_file):
            with open(backup_file, "rb") as f:
                check(hashlib.sha256(f.read()).hexdigest() == world.digest, "the backup is intact")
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

        # Quitting while a run waits for the backup folder's lock, which another process (a long
        # command run) holds: the agent ends while that holder still holds it, and the next start
        # is not taken for a second instance.
        locks = os.path.join(env["XDG_CONFIG_HOME"], "de.vendaro.Backup", "locks")
        folder_key = hashlib.sha256(os.path.realpath(os.path.dirname(backup_file)).encode()).hexdigest()
        held = os.open(os.path.join(locks, "backup-%s.lock" % folder_key), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
            wait_in_menu(check, session, item, lambda: "Synchronisiere …" in rows(), 10, "the run to start")
            session.pump(1.0)  # the run is on its way to the lock
            session.menu_event(item, session.menu_row(item, "Vendaro Backup beenden").id)
            try:
                agent.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
            check(agent.poll() is not None, "the agent ends while another holder keeps the folder's lock")
        finally:
            os.close(held)  # the lock goes with the descriptor
        check(agent.wait(timeout=30) == 0, "the agent ended with 0")
        restarted = session.spawn([args.agent])
        session.wait_for(lambda: [i for i in session.registered_items() if i != item], timeout=30,
                         what="the restarted agent's item")
        check(restarted.poll() is None, "the restarted agent runs: no other instance holds the lock")


if __name__ == "__main__":
    sys.exit(run_test(check_agent, "vendaro-e2e-"))
