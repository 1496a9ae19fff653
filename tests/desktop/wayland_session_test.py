#!/usr/bin/python3
"""The tray agent's view in a real Wayland desktop, headless and private: KDE Plasma 6
(kwin_wayland with a virtual output, kded6 for the StatusNotifierWatcher, plasmashell), with its
own session bus, runtime folder and temporary HOME; tray_view_probe shows the tray view the way
the agent does, natively on Wayland and with Plasma's platform theme. Checked: the item is
registered with Plasma's own watcher, its exported menu reads as meant (underscores included)
and a click on "Jetzt synchronisieren" reaches the controller. A screenshot through KWin's
screenshot interface is saved to WAYLAND_SHOTS when KWin offers that interface (it needs
OpenGL; without a render node KWin composites with QPainter and has none).

Skips where Plasma is not installed. Needs python3-dbus, python3-gi, dbus-daemon, imagemagick,
kwin-wayland, plasma-workspace and plasma-desktop.
"""

import os
import shutil
import subprocess
import sys
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, plain  # noqa: E402
from tray_view_test import Probe, base_model  # noqa: E402

PROBE = os.environ.get("TRAY_VIEW_PROBE", "")
SHOTS = os.environ.get("WAYLAND_SHOTS", "")
SOCKET = "wayland-vendaro"


def have(*programs):
    return all(shutil.which(p) for p in programs)


class WaylandSession(DesktopSession):
    """A DesktopSession without Xvfb and stand-in watcher: the compositor brings the display,
    the desktop its own watcher."""

    def __init__(self, desktop_env):
        super().__init__(watcher=False, extra_env=desktop_env)

    def _start_xvfb(self):
        return 0  # no X server; DISPLAY is taken out again below

    def _start(self):
        super()._start()
        self.env.pop("DISPLAY", None)
        self.env["XDG_SESSION_TYPE"] = "wayland"

    def wait_for_socket(self, timeout=30):
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], SOCKET)
        self.wait_for(lambda: os.path.exists(path), timeout, "the compositor's socket")
        self.env["WAYLAND_DISPLAY"] = SOCKET

    def host_registered(self):
        try:
            proxy = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        introspect=False)
            return bool(proxy.Get("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                  dbus_interface="org.freedesktop.DBus.Properties"))
        except dbus.DBusException:
            return False


def raw_to_png(raw_path, width, height, stride, png_path):
    """KWin hands over 32-bit pixels, little-endian ARGB: B, G, R, A in memory."""
    with open(raw_path, "rb") as f:
        data = f.read()
    rows = b"".join(data[y * stride:y * stride + width * 4] for y in range(height))
    with open(raw_path, "wb") as f:
        f.write(rows)
    subprocess.run(["convert", "-size", "%dx%d" % (width, height), "-depth", "8", "bgra:" + raw_path, png_path],
                   check=True, timeout=60)


class DesktopChecks:
    """The checks every desktop runs; a subclass starts the desktop in setUp."""

    def run_probe_checks(self, shot_name):
        probe = Probe(self.session, "--patience-ms", "20000")
        model = base_model()
        probe.send(model)
        self.assertEqual(probe.expect("shown", timeout=40), "shown sni")
        item = self.session.wait_for(
            lambda: next((i for i in self.session.registered_items()
                          if "Menu" in self.session.item_properties(i)), None), 20, "the agent's item")

        rows = {row.text: row for row in self.session.menu_rows(item)}
        self.assertIn("Backups: ~/Downloads/vendaro_backup", rows)
        self.assertIn("Letzter Bericht: R&D_2024 & co__x", rows)
        self.session.menu_event(item, rows["Jetzt synchronisieren"].id)
        self.assertEqual(probe.expect("command", session=self.session), "command sync")

        self.session.pump(2.0)  # let the panel draw the icon
        try:
            png = self.screenshot(shot_name)
        except dbus.DBusException as error:
            # KWin's screenshot effect needs OpenGL: a virtual output without a render node
            # composites with QPainter and has no screenshot interface.
            print("no screenshot: %s" % error.get_dbus_message(), file=sys.stderr)
            return
        self.assertTrue(os.path.getsize(png) > 0)

    def screenshot(self, name):
        folder = SHOTS or self.session.root
        raw = os.path.join(self.session.root, name + ".raw")
        png = os.path.join(folder, name + ".png")
        read_end, write_end = os.pipe()
        try:
            info = self.capture(write_end)
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe, open(raw, "wb") as out:
            out.write(pipe.read())
        raw_to_png(raw, info["width"], info["height"], info["stride"], png)
        return png


@unittest.skipUnless(PROBE, "TRAY_VIEW_PROBE names the probe program")
@unittest.skipUnless(have("kwin_wayland", "plasmashell", "convert"),
                     "KDE Plasma is not installed (kwin-wayland, plasma-workspace, plasma-desktop, imagemagick)")
class PlasmaWayland(DesktopChecks, unittest.TestCase):
    def setUp(self):
        self.session = WaylandSession({
            "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "6",
            # The screenshot interface answers only listed programs otherwise.
            "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1",
        })
        self.session.start()
        self.addCleanup(self.session.stop)
        self.session.spawn(["kwin_wayland", "--virtual", "--xwayland", "--socket", SOCKET, "--width", "1280",
                            "--height", "800"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.wait_for_socket()
        self.session.env["QT_QPA_PLATFORM"] = "wayland"
        # Plasma 6's StatusNotifierWatcher is a kded module.
        self.session.spawn(["kded6"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.spawn(["plasmashell", "--no-respawn"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.wait_for(self.session.host_registered, 90, "Plasma's tray")

    def capture(self, pipe_fd):
        proxy = self.session.bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2", introspect=False)
        return plain(proxy.CaptureActiveScreen(dbus.Dictionary({}, signature="sv"), dbus.types.UnixFd(pipe_fd),
                                               dbus_interface="org.kde.KWin.ScreenShot2", timeout=30))

    def test_icon_menu_and_command(self):
        self.run_probe_checks("plasma-wayland")


if __name__ == "__main__":
    unittest.main(verbosity=2)
