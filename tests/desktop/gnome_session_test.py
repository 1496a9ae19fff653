#!/usr/bin/python3
"""The tray agent in a real GNOME 48 Wayland session, headless and private: gnome-shell with a
virtual monitor (`--headless`, no GPU needed: mutter renders surfaceless) and the AppIndicator
extension, its notification service, its own session bus, an empty system bus of its own (the
shell gives up without one; it needs no logind there), runtime folder and temporary HOME. The
agent is the one built for the HTTPS test server on loopback (vendaro-backup-e2e) and runs
natively on Wayland; the file manager is a stand-in that records what it is asked to show.

Checked, the way a user meets it, with clicks of a virtual pointer on the shell's own seat
(the events take the way a mouse's do):
  - the agent's item registers with the extension's watcher and the extension draws it in the
    top bar (a screenshot through org.gnome.Shell.Screenshot, the icon's place compared with
    the same place before the agent started);
  - its menu reads as meant, over com.canonical.dbusmenu and in the menu the extension opens
    on a click on the icon (a "_" in the backup folder's path stays one);
  - "Jetzt synchronisieren", clicked in that menu, fetches the backup from the server;
  - the new backup's notification shows as a banner; the shell lets its banners go while the
    user is active (the pointer moves), the notification waits in the message list, and a click
    on it there (after a click on the clock, and one that unfolds the agent's group) shows the
    backup in the file manager.

The shell runs with --unsafe-mode, so that the test can find things on the screen and make
the pointer through org.gnome.Shell.Eval and take screenshots, and with --force-animations,
so that it behaves as with a GPU (without one it turns animations off, and then shows only the
first of several queued banners). GNOME_SHOTS=FOLDER keeps the screenshot.

Skips where GNOME Shell 48 or later is not installed. Needs python3-dbus, python3-gi,
dbus-daemon, imagemagick, gnome-shell and gnome-shell-extension-appindicator.

    gnome_session_test.py --agent BIN --pki-tool BIN --server-certificate FILE --server-key FILE --port N
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "agent"))
from desktop_session import BUS_CONFIG, DesktopSession, SessionError  # noqa: E402
import e2e_world  # noqa: E402

SOCKET = "wayland-vendaro"
EXTENSION = "ubuntu-appindicators@ubuntu.com"
STANDINS = os.path.join(HERE, "dbus_standins.py")
SHOTS = os.environ.get("GNOME_SHOTS", "")
WIDTH, HEIGHT = 1280, 800
BACKUP_TITLE = "Neues Backup heruntergeladen"
ARGS = None


def gnome_shell_version():
    """The installed shell's major version, 0 when there is none."""
    if not shutil.which("gnome-shell"):
        return 0
    try:
        out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return 0
    found = re.search(r"(\d+)\.", out)
    return int(found.group(1)) if found else 0


def gnome_missing():
    """Why the test cannot run here, or "" when it can."""
    if gnome_shell_version() < 48:
        return "GNOME Shell 48 is not installed"
    if not os.path.isdir(os.path.join("/usr/share/gnome-shell/extensions", EXTENSION)):
        return "the AppIndicator extension is not installed (gnome-shell-extension-appindicator)"
    if not shutil.which("gjs") or not shutil.which("convert"):
        return "gjs or ImageMagick is missing"
    return ""


class GnomeSession(DesktopSession):
    """A DesktopSession without Xvfb and stand-in watcher (the shell brings the display, the
    extension its watcher), with an empty system bus of its own."""

    def __init__(self):
        super().__init__(watcher=False, extra_env={
            "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland",
            # Settings in a key file of the temporary home, not in a dconf database.
            "GSETTINGS_BACKEND": "keyfile",
        })

    def _start_xvfb(self):
        return 0  # no X server; DISPLAY is taken out again below

    def _start(self):
        super()._start()
        self.env.pop("DISPLAY", None)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self._start_system_bus()

    def _start_system_bus(self):
        folder = os.path.join(self.root, "system-bus")
        os.makedirs(folder, mode=0o700)
        config = os.path.join(self.root, "system-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket_dir=folder).replace("<type>session</type>", "<type>system</type>"))
        read_end, write_end = os.pipe()
        try:
            self.spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                        "--print-address=%d" % write_end], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            return self._read_line(read_end, 20, "the system bus")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)

    def shell_eval(self, code):
        """Runs JavaScript in the shell (its module scope: Main and friends) and gives the
        result, read back from JSON."""
        proxy = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        ok, result = proxy.Eval(code, dbus_interface="org.gnome.Shell", timeout=30)
        if not ok:
            raise SessionError("the shell could not run %r: %s" % (code, result))
        return json.loads(str(result)) if str(result) else None

    def screenshot_png(self, path):
        proxy = self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                    introspect=False)
        ok, used = proxy.Screenshot(False, False, path, dbus_interface="org.gnome.Shell.Screenshot", timeout=30)
        if not ok:
            raise SessionError("no screenshot")
        return str(used)

    def pointer(self, x, y, click=False):
        """Moves the pointer to (x, y) and clicks there when asked: a virtual pointer of the
        shell's own seat, so the events take the way a mouse's do (and count as activity)."""
        self.shell_eval("""(async () => {
            const {default: Clutter} = await import('gi://Clutter');
            const {default: GLib} = await import('gi://GLib');
            const seat = global.stage.context.get_backend().get_default_seat();
            globalThis.vendaroPointer ??= seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
            const pointer = globalThis.vendaroPointer;
            pointer.notify_absolute_motion(GLib.get_monotonic_time(), %f, %f);
            if (%s) {
                pointer.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED);
                pointer.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED);
            }
        })()""" % (x, y, "true" if click else "false"))

    def click(self, box):
        """A click in the middle of box (the "box" of an actor as BOX_JS gives it)."""
        self.pointer(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2, click=True)


def pixels(png, box):
    """The RGB bytes of box (x, y, width, height) of a PNG."""
    x, y, width, height = box
    return subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                           "-depth", "8", "rgb:-"], check=True, capture_output=True, timeout=60).stdout


# Where an actor is on the screen, and whether it is.
BOX_JS = """const box = actor => {
    const [x, y] = actor.get_transformed_position();
    const [width, height] = actor.get_transformed_size();
    return {x, y, width, height, mapped: actor.is_mapped()};
};
"""

# The extension puts each item into the top bar's status area under a key of its own.
INDICATORS_JS = BOX_JS + """
Object.entries(Main.panel.statusArea)
    .filter(([key, actor]) => key.startsWith('appindicator-'))
    .map(([key, actor]) => ({key, ...box(actor)}))
"""


def menu_js(key):
    """The rows of the menu the extension built for an item, as shown, with their places."""
    return BOX_JS + """(() => {
        const menu = Main.panel.statusArea[%s].menu;
        return {open: menu.isOpen,
                rows: menu._getMenuItems().filter(i => i.label && i.visible)
                          .map(i => ({text: i.label.text, ...box(i)}))};
    })()""" % json.dumps(key)


# The agent's notifications in the shell: in the message tray's sources (what the message list
# shows) and the banner shown now.
TRAY_JS = """(() => {
    const tray = Main.messageTray;
    const titles = tray.getSources().flatMap(s => s.notifications).map(n => n.title);
    return {titles, banner: tray._notification && tray._notificationState !== 0 ? tray._notification.title : null,
            queued: tray.queueCount};
})()"""

# The message list (the date menu's right half): whether it is open, where the clock is that
# opens it, and where the notification with a title is: its group when that is folded, its
# own row when the group is unfolded (or holds no other).
LIST_JS = BOX_JS + """(() => {
    const dateMenu = Main.panel.statusArea.dateMenu;
    const view = dateMenu._messageList._messageView;
    let target = null;
    for (const group of view._notificationSourceToGroup.values()) {
        for (const [notification, message] of group._notificationToMessage) {
            if (notification.title === %s)
                target = group.expanded ? {row: true, ...box(message)} : {row: false, ...box(group)};
        }
    }
    return {open: dateMenu.menu.isOpen, clock: box(dateMenu), target};
})()"""


@unittest.skipIf(gnome_missing(), gnome_missing())
class GnomeWayland(unittest.TestCase):
    def setUp(self):
        self.world = e2e_world.E2eWorld(ARGS, "vendaro-gnome-")
        self.world.__enter__()
        self.addCleanup(self.world.__exit__, None, None, None)
        self.session = GnomeSession()
        self.session.start()
        self.addCleanup(self.session.stop)
        env = self.session.env
        settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['%s']\nwelcome-dialog-last-shown-version='999'\n"
                    % EXTENSION)
        self.log = os.path.join(self.session.root, "gnome-shell.log")
        with open(self.log, "w") as log:
            self.session.spawn(["gnome-shell", "--headless", "--virtual-monitor", "%dx%d" % (WIDTH, HEIGHT),
                                "--wayland", "--no-x11", "--wayland-display", SOCKET, "--unsafe-mode",
                                # As with a GPU: without one the shell turns its animations
                                # off, and then shows only the first of queued banners.
                                "--force-animations"],
                               stdout=log, stderr=subprocess.STDOUT)
        bus = self.session.bus
        self.session.wait_for(lambda: bus.name_has_owner("org.kde.StatusNotifierWatcher"), 90,
                              "the extension's watcher")
        env["WAYLAND_DISPLAY"] = SOCKET
        # The notification service, which D-Bus activation would start in a real session.
        self.session.spawn(["gjs", "-m", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.files = os.path.join(self.session.root, "files.jsonl")
        self.session.spawn(["/usr/bin/python3", STANDINS, "filemanager", "--address", self.session.bus_address,
                            "--record", self.files])
        self.session.wait_for(lambda: bus.name_has_owner("org.freedesktop.Notifications")
                              and bus.name_has_owner("org.freedesktop.FileManager1"), 30, "the notification service")
        self.session.wait_for(lambda: self.session.shell_eval("!Main.layoutManager._startingUp"), 30,
                              "the shell's start")
        # Out of the overview it starts in.
        self.session.shell_eval("Main.overview.hide()")
        self.session.wait_for(lambda: not self.session.shell_eval("Main.overview.visible"), 10,
                              "the overview to close")

    def debug(self, what):
        """What the shell said, for a failure's message."""
        with open(self.log, errors="replace") as f:
            return "%s\n--- gnome-shell's output, last lines:\n%s" % (what, "".join(f.readlines()[-30:]))

    def test_item_menu_sync_and_notification(self):
        session = self.session
        env = dict(session.env, QT_QPA_PLATFORM="wayland")
        e2e_world.give_identity(env, self.world.pki)
        before = session.screenshot_png(os.path.join(session.root, "before.png"))

        agent = session.spawn([ARGS.agent], env=env)
        item = session.wait_for(
            lambda: next((i for i in session.registered_items()
                          if session.item_properties(i).get("Title") == "Vendaro Backup"), None), 30,
            "the agent's item")

        # Drawn in the top bar: the extension's indicator is on screen, and its place shows
        # something else than before the agent started.
        indicator = session.wait_for(
            lambda: next((i for i in session.shell_eval(INDICATORS_JS) if i["mapped"] and i["width"] > 0), None),
            20, "the extension's indicator")
        box = (int(indicator["x"]), int(indicator["y"]), int(indicator["width"]), int(indicator["height"]))
        self.assertLess(box[1], 40, "the indicator is in the top bar: %r" % indicator)
        session.pump(1.0)  # let the icon arrive and be drawn
        shot = os.path.join(SHOTS or session.root, "gnome48-wayland.png")
        session.screenshot_png(shot)
        drawn = pixels(shot, box)
        self.assertNotEqual(pixels(before, box), drawn, "the item's icon is drawn in the top bar")
        self.assertGreater(len(set(drawn[i:i + 3] for i in range(0, len(drawn), 3))), 4,
                           "the icon's place is not one flat colour")

        # The menu over D-Bus, and as the extension shows it after a click on the icon.
        rows = [r.text for r in session.menu_rows(item) if r.visible and not r.separator]
        self.assertIn("Noch kein Backup vorhanden", rows)
        self.assertIn("Jetzt synchronisieren", rows)
        self.assertIn("Backups: ~/Downloads/vendaro_backup", rows)
        session.click(indicator)
        menu = session.wait_for(lambda: (lambda m: m if m["open"] and m["rows"] and all(
            r["mapped"] and r["width"] for r in m["rows"]) else None)(session.shell_eval(menu_js(indicator["key"]))),
            10, "the extension's menu")
        session.pump(0.5)  # its opening animation
        menu = session.shell_eval(menu_js(indicator["key"]))
        shown = {row["text"]: row for row in menu["rows"]}
        self.assertIn("Backups: ~/Downloads/vendaro_backup", shown)
        self.assertIn("Jetzt synchronisieren", shown)

        # "Jetzt synchronisieren" clicked in that menu: the extension sends the event.
        backup = os.path.join(env["HOME"], "Downloads", "vendaro_backup", e2e_world.BACKUP_NAME)
        session.click(shown["Jetzt synchronisieren"])
        session.wait_for(lambda: any(r.text == "Synchronisiere …" for r in session.menu_rows(item))
                         or os.path.exists(backup), 5, "the run to start")
        try:
            session.wait_for(lambda: any(r.text.startswith("Letzter Bericht: ") for r in session.menu_rows(item)),
                             60, "the run to finish")
        except SessionError as error:
            self.fail("%s; the menu reads %r" % (error, [r.text for r in session.menu_rows(item)]))
        with open(backup, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.world.digest)

        # The notification: a banner first. The shell lets banners go a few seconds after they
        # show while the user is active (the pointer moves, away from them); the notifications
        # stay in the message list.
        session.wait_for(lambda: BACKUP_TITLE in session.shell_eval(TRAY_JS)["titles"], 20,
                         "the backup's notification in the shell")
        moves = iter(range(10 ** 6))

        def banners_gone():
            session.pointer(WIDTH / 2 + next(moves) % 50, HEIGHT / 2)
            session.pump(0.2)
            tray = session.shell_eval(TRAY_JS)
            return tray["banner"] is None and tray["queued"] == 0
        try:
            session.wait_for(banners_gone, 60, "the banners to go")
        except SessionError as error:
            self.fail(self.debug("%s: %r" % (error, session.shell_eval(TRAY_JS))))
        self.assertIn(BACKUP_TITLE, session.shell_eval(TRAY_JS)["titles"])
        self.assertEqual(e2e_world.records(self.files), [], "nothing shown in the file manager yet")

        # A click on the clock opens the message list; the agent's notifications are a group
        # there, which a click unfolds; then a click on the backup's notification.
        listing = session.shell_eval(LIST_JS % json.dumps(BACKUP_TITLE))
        session.click(listing["clock"])
        session.wait_for(lambda: session.shell_eval(LIST_JS % json.dumps(BACKUP_TITLE))["open"], 10,
                         "the message list")
        target = session.wait_for(lambda: session.shell_eval(LIST_JS % json.dumps(BACKUP_TITLE))["target"], 10,
                                  "the notification in the message list")
        if not target["row"]:
            session.click(target)
            session.pump(1.0)  # the group unfolds
            target = session.wait_for(
                lambda: (lambda t: t if t and t["row"] else None)(
                    session.shell_eval(LIST_JS % json.dumps(BACKUP_TITLE))["target"]), 10, "the group to unfold")
        session.click(target)
        session.wait_for(lambda: e2e_world.records(self.files), 20, "the file manager to be asked")
        shown = e2e_world.records(self.files)
        self.assertEqual(len(shown), 1, shown)
        self.assertEqual(bytes.fromhex(shown[0]["paths_hex"][0]), os.fsencode(backup))
        self.assertIsNone(agent.poll(), "the agent still runs")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--agent", "--pki-tool", "--server-certificate", "--server-key"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.agent = os.path.abspath(ARGS.agent)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
