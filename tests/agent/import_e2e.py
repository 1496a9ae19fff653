#!/usr/bin/python3
"""The certificate import from the tray menu, end to end, as office staff would do it.

The private desktop and set-up of agent_e2e.py, shared in e2e_world.py (Xvfb, session bus,
stand-in panel, notification server and file manager, the HTTPS test server with
client-certificate checking), and the agent built against it with an empty identity store. The menu says the certificate is missing and offers
"Client-Zertifikat importieren …"; the test picks the password-protected .p12 in the file
chooser, types a wrong password and then the right one, closes the message box (xdotool, as
a user's keyboard), and the run that follows fetches the backup.

    import_e2e.py --agent BIN --pki-tool BIN --server-certificate FILE --server-key FILE --port N
"""

import os
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_world import BACKUP_NAME, menu_texts, run_test, start_standins, wait_in_menu  # noqa: E402
import desktop_session  # noqa: E402

IMPORT_TITLE = "Client-Zertifikat importieren \u2026"
MISSING = "\u26a0\ufe0e Client-Zertifikat fehlt \u2013 \u201e" + IMPORT_TITLE + "\u201c w\u00e4hlen"


def xdotool(session, *args, timeout=20):
    return subprocess.run(["xdotool", *args], env=session.env, capture_output=True, text=True, timeout=timeout)


def visible_windows(session, name=""):
    """The ids of the visible windows whose name matches the regular expression `name`."""
    return xdotool(session, "search", "--onlyvisible", "--name", name).stdout.split()


def window_named(session, name, timeout=20, after=None):
    """Waits for a window whose name starts with `name` (Qt may add " — Vendaro Backup") and gives
    it the keyboard (no window manager here). With `after`, first waits for that window to close:
    the agent may not yet have read the keys typed into it, and until it has, that dialog (or
    another client's window) would be taken for the next one and the next answer typed into it."""
    if after is not None:
        session.wait_for(lambda: after not in visible_windows(session), timeout=timeout,
                         what="the window %s to close" % after)

    def found():
        ids = [w for w in visible_windows(session, "^%s" % name) if w != after]
        return ids[-1] if ids else None
    try:
        window = session.wait_for(found, timeout=timeout, what="the window %r" % name)
    except desktop_session.SessionError:
        shown = [xdotool(session, "getwindowname", w).stdout.strip() for w in visible_windows(session)]
        print("visible windows: %r" % shown, flush=True)
        raise
    xdotool(session, "windowfocus", "--sync", window)
    session.pump(0.3)
    return window


def type_and_enter(session, window, text):
    if text:
        xdotool(session, "type", "--delay", "20", text)
    xdotool(session, "key", "Return")


def check_import(check, world, args):
    with desktop_session.DesktopSession() as session:
        env = session.env
        home = env["HOME"]
        # The certificate as the office gets it: a protected .p12 in the Downloads folder.
        certificate = os.path.join(home, "Downloads", "kasse 1.p12")
        os.makedirs(os.path.dirname(certificate))
        office = os.path.join(world.pki, "office.pem")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", office, "-inkey", office, "-out", certificate,
                        "-passout", "pass:geheim"], check=True)
        start_standins(session)

        session.spawn([args.agent])
        item = session.wait_for_item(timeout=30)
        rows = lambda: menu_texts(session, item)
        check(IMPORT_TITLE not in rows(), "no import item before a run missed the certificate: %r" % rows())

        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        wait_in_menu(check, session, item, lambda: MISSING in rows(), 30, "the missing-certificate line")
        check(IMPORT_TITLE in rows(), "the import item is offered: %r" % rows())

        session.menu_event(item, session.menu_row(item, IMPORT_TITLE).id)
        chooser = window_named(session, "Client-Zertifikat importieren")
        type_and_enter(session, chooser, certificate)
        # The password prompts and the result box all bear the program's name.
        asked = window_named(session, "Vendaro Backup", after=chooser)
        type_and_enter(session, asked, "falsch")
        again = window_named(session, "Vendaro Backup", after=asked)
        type_and_enter(session, again, "geheim")
        result = window_named(session, "Vendaro Backup", after=again)
        type_and_enter(session, result, "")

        store = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        stored = lambda: sorted(f for f in os.listdir(store) if not f.startswith(".")) if os.path.isdir(store) else []
        try:
            session.wait_for(stored, timeout=30, what="the identity in the store")
        except desktop_session.SessionError as error:
            check(False, str(error))
        check(len(stored()) == 1 and stored()[0].endswith(".pem"), "one identity in the store: %r" % stored())
        if stored():
            mode = stat.S_IMODE(os.stat(os.path.join(store, stored()[0])).st_mode)
            check(mode == 0o600, "the stored identity is 0600, not %o" % mode)

        backup_file = os.path.join(home, "Downloads", "vendaro_backup", BACKUP_NAME)
        wait_in_menu(check, session, item, lambda: os.path.exists(backup_file), 60, "the run after the import")
        wait_in_menu(check, session, item, lambda: any(t.startswith("Letzter Bericht: ") for t in rows()), 60,
                     "the report run after the backup run")
        after = rows()
        check(IMPORT_TITLE not in after, "the import item has gone: %r" % after)
        check(not any(t.startswith("\u26a0") for t in after), "no warning line after the import: %r" % after)
        check(any(t.startswith("Letztes Backup: heute, ") for t in after), "the backup is there: %r" % after)


if __name__ == "__main__":
    sys.exit(run_test(check_import, "vendaro-import-e2e-"))
