#!/usr/bin/python3
"""The tray menu as a StatusNotifierItem panel sees it: tray_view_probe shows a TrayView inside
a private desktop session, and the test reads and clicks the exported menu over D-Bus."""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, SessionError  # noqa: E402

PROBE = os.environ.get("TRAY_VIEW_PROBE", "")

LAYOUT = ["lastBackup", "lastReport", "lastCheck", "error", "reportError", "stale", "damaged", "certificate",
          "importIdentity", None,
          "sync", "report", None,
          "backupFolderInfo", "openBackupFolder", "changeBackupFolder", "reportFolderInfo", "openReportFolder",
          "changeReportFolder", None, "login", None, "about", "quit"]
COMMANDS = {"importIdentity", "sync", "report", "openBackupFolder", "changeBackupFolder", "openReportFolder", "changeReportFolder",
            "login", "about", "quit"}


def base_model():
    """A menu as the agent shows it after a few runs, with the characters that need care."""
    items = {name: {"title": name, "enabled": name in COMMANDS} for name in LAYOUT if name}
    items["lastBackup"].update(title="Letztes Backup: heute, 10:00", toolTip="backup_2024.sql.gz")
    items["lastReport"]["title"] = "Letzter Bericht: R&D_2024 & co__x"
    items["lastCheck"]["title"] = "Letzte Prüfung: heute, 10:00"
    items["error"].update(title="⚠︎ connect_failed: Server & Netz", toolTip="connect_failed: Server & Netz")
    items["reportError"].update(title="⚠︎ Berichte:", hidden=True)
    items["stale"].update(title="⚠︎ Backup ist älter als 26 Stunden", hidden=True)
    items["damaged"].update(title="⚠︎ Neuestes Backup beschädigt – letztes gutes Backup: gestern, 03:00", hidden=True)
    items["certificate"].update(title="⚠︎ Client-Zertifikat läuft am 13.01.2027, 10:00 ab", hidden=True)
    items["importIdentity"].update(title="Client-Zertifikat importieren …", hidden=True, enabled=False)
    items["sync"]["title"] = "Jetzt synchronisieren"
    items["report"].update(title="Bericht wird erstellt …", enabled=False)
    items["backupFolderInfo"]["title"] = "Backups: ~/Downloads/vendaro_backup"
    items["reportFolderInfo"]["title"] = "Berichte: ~/R&D"
    items["login"].update(title="Beim Anmelden starten", checked=True)
    items["quit"]["title"] = "Vendaro Backup beenden"
    return {"items": items, "icon": "attention", "toolTip": "Vendaro Backup – bitte prüfen"}


def qt_text(text):
    """An action text as a Qt-drawn menu shows it: "&&" is "&", a single "&" marks a mnemonic."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "&":
            i += 1
            if i < len(text) and text[i] == "&":
                out.append("&")
                i += 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


class Probe:
    """tray_view_probe in a session: models go to its stdin, its events come back as lines."""

    def __init__(self, session, *args):
        self.proc = session.spawn([PROBE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.backlog = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, model):
        self.proc.stdin.write(json.dumps(model) + "\n")
        self.proc.stdin.flush()
        self.expect("applied")

    def expect(self, prefix, timeout=15.0, session=None):
        """The first line not yet taken that starts with prefix; the others wait for their turn."""
        for line in self.backlog:
            if line.startswith(prefix):
                self.backlog.remove(line)
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SessionError("the probe never said %r" % prefix)
            if session:
                session.pump()
            try:
                line = self.lines.get(timeout=min(left, 0.05))
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line
            self.backlog.append(line)


@unittest.skipUnless(PROBE, "TRAY_VIEW_PROBE names the probe program")
class ExportedMenu(unittest.TestCase):
    """Qt's StatusNotifierItem (QSystemTrayIcon), the route on X11."""
    ROUTE = "--qt-item"
    SHOWN = "shown sni"
    ITEM_IS_MENU = False

    def setUp(self):
        self.session = DesktopSession()
        self.session.start()
        self.addCleanup(self.session.stop)
        self.probe = Probe(self.session, self.ROUTE)
        self.model = base_model()
        self.probe.send(self.model)
        self.assertEqual(self.probe.expect("shown"), self.SHOWN)
        self.item = self.session.wait_for_item()
        self.session.wait_for(lambda: "Menu" in self.session.item_properties(self.item), what="the menu property")

    def test_rows_read_as_the_model_says(self):
        rows = self.session.menu_rows(self.item)
        self.assertEqual([r.separator for r in rows], [name is None for name in LAYOUT])
        by_name = {name: row for name, row in zip(LAYOUT, rows) if name}
        for name, state in self.model["items"].items():
            row = by_name[name]
            with self.subTest(name):
                self.assertEqual(row.text, state["title"])
                self.assertEqual(row.visible, not state.get("hidden", False))
                self.assertEqual(row.enabled, state["enabled"])
        self.assertEqual(by_name["login"].toggle_type, "checkmark")
        self.assertEqual(by_name["login"].toggle_state, 1)
        self.assertEqual(by_name["sync"].toggle_type, "")
        self.assertEqual(by_name["quit"].shortcut, [["Control", "Q"]])

        props = self.session.item_properties(self.item)
        self.assertEqual(props["ToolTip"][2], "Vendaro Backup – bitte prüfen")
        self.assertTrue(props["IconPixmap"], "the drawn icon reaches the panel")
        self.assertEqual(props["ItemIsMenu"], self.ITEM_IS_MENU)

    def test_a_click_on_a_row_reaches_the_controller_and_the_mark_stays_with_the_model(self):
        sync = self.session.menu_row(self.item, "Jetzt synchronisieren")
        self.session.menu_event(self.item, sync.id)
        self.assertEqual(self.probe.expect("command"), "command sync")

        # The probe re-applies the unchanged model, as the controller's refresh does when
        # switching start at login failed: the mark must still be on.
        login = self.session.menu_row(self.item, "Beim Anmelden starten")
        self.session.menu_event(self.item, login.id)
        self.assertEqual(self.probe.expect("command"), "command login")
        self.assertEqual(self.session.menu_row(self.item, "Beim Anmelden starten").toggle_state, 1)

    def test_opening_asks_for_a_refresh_and_an_unchanged_model_sends_nothing(self):
        self.session.menu_about_to_show(self.item)
        self.probe.expect("about-to-show")

        seen = self.session.record_signals(self.item.bus_name, ["com.canonical.dbusmenu", "org.kde.StatusNotifierItem"])
        self.probe.send(self.model)
        self.session.pump(0.5)
        self.assertEqual(seen, [], "an unchanged model must not make the panel redraw")

        self.model["items"]["lastCheck"]["title"] = "Synchronisiere …"
        self.model["items"]["stale"]["hidden"] = False
        self.model["icon"], self.model["toolTip"] = "normal", "Vendaro Backup"
        self.probe.send(self.model)
        self.session.wait_for(lambda: ("org.kde.StatusNotifierItem", "NewIcon") in seen, what="NewIcon")
        self.assertEqual(self.session.menu_row(self.item, "Synchronisiere …").visible, True)
        self.assertTrue(self.session.menu_row(self.item, "⚠︎ Backup ist älter als 26 Stunden").visible)
        self.assertEqual(self.session.item_properties(self.item)["ToolTip"][2], "Vendaro Backup")

    def test_a_plain_click_opens_a_menu_that_reads_the_same(self):
        self.session.item_call(self.item, "Activate", 10, 10)
        line = self.probe.expect("click-menu", session=self.session)
        texts = [qt_text(t) for t in json.loads(line[len("click-menu "):])]
        titles = [self.model["items"][name]["title"] for name in LAYOUT if name]
        self.assertEqual(texts, titles)

    def test_a_restarted_panel_gets_the_item_again(self):
        self.session.stop_watcher()
        self.session.start_watcher()
        self.session.wait_for_item()


class OwnItemMenu(ExportedMenu):
    """Our own StatusNotifierItem, the route on Wayland: the same menu, asked to open on a plain
    click by the panel itself."""
    ROUTE = "--own-item"
    SHOWN = "shown own-sni"
    ITEM_IS_MENU = True

    def test_a_plain_click_opens_a_menu_that_reads_the_same(self):
        # The panel opens the exported menu (ItemIsMenu); nothing of ours pops up.
        self.session.item_call(self.item, "Activate", 10, 10)
        self.session.menu_about_to_show(self.item)
        self.probe.expect("about-to-show", session=self.session)
        self.assertFalse([line for line in self.probe.backlog if line.startswith("click-menu")])

    def test_labels_are_written_as_the_protocol_says(self):
        # "_" doubled, "&" as it is: what Plasma's and GTK's readers both show as meant.
        rows = self.session.menu_rows(self.item)
        by_name = {name: row for name, row in zip(LAYOUT, rows) if name}
        for name, state in self.model["items"].items():
            with self.subTest(name):
                self.assertEqual(by_name[name].label, state["title"].replace("_", "__"))

    def test_icon_pixels_in_network_byte_order_in_several_sizes(self):
        props = self.session.item_properties(self.item)
        sizes = {(w, h) for w, h, _ in props["IconPixmap"]}
        self.assertLessEqual({(16, 16), (22, 22), (32, 32)}, sizes)
        width, height, data = next(p for p in props["IconPixmap"] if p[0] == 22)
        self.assertEqual(len(data), width * height * 4)
        # The probe's attention icon: a square of (200, 60, 40) from 3 to 18, A R G B in turn.
        at = (11 * width + 11) * 4
        self.assertEqual(tuple(data[at:at + 4]), (255, 200, 60, 40))
        self.assertEqual(tuple(data[0:4])[0], 0, "the corner is transparent")
        self.assertEqual(props["Menu"], "/MenuBar")
        self.assertEqual(props["Status"], "Active")

    def test_changes_are_signalled_and_a_hidden_row_comes_back_in_the_layout(self):
        seen = self.session.record_signals(self.item.bus_name, ["com.canonical.dbusmenu", "org.kde.StatusNotifierItem"])
        self.model["items"]["reportError"].update(title="⚠︎ Berichte: kein_Netz", hidden=False)
        self.model["toolTip"] = "Vendaro Backup – Fehler"
        self.probe.send(self.model)
        self.session.wait_for(lambda: ("org.kde.StatusNotifierItem", "NewToolTip") in seen, what="NewToolTip")
        self.session.wait_for(lambda: ("com.canonical.dbusmenu", "LayoutUpdated") in seen, what="LayoutUpdated")
        self.assertIn(("com.canonical.dbusmenu", "ItemsPropertiesUpdated"), seen)
        self.assertNotIn(("org.kde.StatusNotifierItem", "NewIcon"), seen, "the icon did not change")
        row = self.session.menu_row(self.item, "⚠︎ Berichte: kein_Netz")
        self.assertTrue(row.visible)
        self.assertFalse(row.enabled)
        # An information line runs nothing, a hidden or disabled row neither.
        self.session.menu_event(self.item, row.id)
        self.session.menu_event(self.item, self.session.menu_row(self.item, "Bericht wird erstellt …").id)
        self.session.menu_event(self.item, self.session.menu_row(self.item, "Vendaro Backup beenden").id)
        self.assertEqual(self.probe.expect("command", session=self.session), "command quit")


@unittest.skipUnless(PROBE, "TRAY_VIEW_PROBE names the probe program")
class LateOrNoPanel(unittest.TestCase):
    def test_an_agent_started_before_the_panel_still_registers(self):
        with DesktopSession(host_after=2.0) as session:
            probe = Probe(session)
            probe.send(base_model())
            self.assertEqual(probe.expect("shown", timeout=20), "shown sni")
            item = session.wait_for_item()
            self.assertEqual(session.menu_row(item, "Backups: ~/Downloads/vendaro_backup").enabled, False)

    def test_without_a_host_the_icon_goes_to_the_xembed_tray_after_the_patience(self):
        with DesktopSession(host_after=600) as session:
            probe = Probe(session, "--patience-ms", "500")
            probe.send(base_model())
            self.assertEqual(probe.expect("shown", timeout=10), "shown xembed")
            self.assertEqual(session.registered_items(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
