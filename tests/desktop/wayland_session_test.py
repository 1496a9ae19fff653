#!/usr/bin/python3
"""The tray agent's view in a real Wayland desktop, headless and private: KDE Plasma 6
(kwin_wayland with a virtual output, kded6 for the StatusNotifierWatcher, plasmashell), with its
own session bus, runtime folder and temporary HOME; tray_view_probe shows the tray view the way
the agent does, natively on Wayland and with Plasma's platform theme. Checked: the item is
registered with Plasma's own watcher as our own item that asks for its menu on a plain click
(ItemIsMenu), its exported menu reads as meant (underscores included) and a click on "Jetzt
synchronisieren" reaches the controller. A screenshot through KWin's screenshot interface is
saved to WAYLAND_SHOTS when KWin offers that interface (it needs OpenGL; without a render node
KWin composites with QPainter and has none).

A second session runs KWin nested, drawing into a window of a private Xvfb, so that a real
left click can be made (xdotool on that window: KWin passes it on as a Wayland pointer event):
Plasma must open the exported menu at the icon, none of the agent's own, and Down, Return in
that menu must run "Jetzt synchronisieren". The X screenshot of the open menu goes to
WAYLAND_SHOTS as plasma-wayland-left-click.png.

Skips where Plasma is not installed. Needs python3-dbus, python3-gi, dbus-daemon, imagemagick,
kwin-wayland, plasma-workspace and plasma-desktop; the nested session also xvfb and xdotool.
"""

import os
import shutil
import subprocess
import sys
import time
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


class NestedWaylandSession(WaylandSession):
    """A WaylandSession with a private Xvfb that the compositor draws into (kwin_wayland
    --x11-display): the X display takes screenshots and real pointer clicks."""

    def __init__(self, desktop_env, screen):
        super().__init__(desktop_env)
        self.screen = screen

    def _start_xvfb(self):
        return DesktopSession._start_xvfb(self)

    def x_env(self):
        return dict(self.env, DISPLAY=":%d" % self.display)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.x_env(), check=True, timeout=20)


def rgb_pixels(png, geometry=None):
    """(width, height, RGB bytes) of a picture or a part of it ("WxH+X+Y")."""
    command = ["convert", png] + (["-crop", geometry, "+repage"] if geometry else [])
    size = subprocess.run(command + ["-format", "%w %h", "info:"], capture_output=True, text=True, check=True,
                          timeout=60).stdout.split()
    data = subprocess.run(command + ["-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=60).stdout
    return int(size[0]), int(size[1]), data


def points_of_colour(picture, colour, tolerance=40):
    width, _, data = picture
    return [((i // 3) % width, (i // 3) // width) for i in range(0, len(data), 3)
            if all(abs(data[i + c] - colour[c]) <= tolerance for c in range(3))]


def changed_box(before, now):
    """The bounding box (x0, y0, x1, y1) of the pixels that differ; None when none does."""
    width, _, old = before
    new = now[2]
    changed = [i // 3 for i in range(0, min(len(old), len(new)), 3) if old[i:i + 3] != new[i:i + 3]]
    if not changed:
        return None
    xs, ys = [i % width for i in changed], [i // width for i in changed]
    return min(xs), min(ys), max(xs), max(ys)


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
        probe, item = self.start_probe()
        model = base_model()
        # Read from the item as Plasma reads it: the protocol's "__" is one "_", "&" is itself.
        rows = {row.label.replace("__", "_"): row for row in self.session.menu_rows(item)}
        for name in ("backupFolderInfo", "lastReport", "sync", "quit"):
            self.assertIn(model["items"][name]["title"], rows)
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

    def start_probe(self):
        """The probe with the base model, its item registered with Plasma's watcher."""
        probe = Probe(self.session, "--patience-ms", "20000")
        probe.send(base_model())
        # Natively on Wayland the view takes our own item.
        self.assertEqual(probe.expect("shown", timeout=40), "shown own-sni")
        item = self.session.wait_for(
            lambda: next((i for i in self.session.registered_items()
                          if "Menu" in self.session.item_properties(i)), None), 20, "the agent's item")
        properties = self.session.item_properties(item)
        self.assertIs(properties["ItemIsMenu"], True)
        self.assertEqual(properties["ToolTip"][2], "Vendaro Backup – bitte prüfen")
        return probe, item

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


# The probe's icon for the attention state (tray_view_probe.cpp: drawnIcon).
ATTENTION_SQUARE = (200, 60, 40)
WIDTH, HEIGHT = 1024, 640
ACTIVITY_MANAGER = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"


@unittest.skipUnless(PROBE, "TRAY_VIEW_PROBE names the probe program")
@unittest.skipUnless(have("kwin_wayland", "plasmashell", "convert", "Xvfb", "xdotool", "import", ACTIVITY_MANAGER),
                     "KDE Plasma nested in Xvfb needs kwin-wayland, plasma-workspace, xvfb, xdotool, imagemagick")
class PlasmaWaylandLeftClick(DesktopChecks, unittest.TestCase):
    def setUp(self):
        self.session = NestedWaylandSession({
            "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "6",
        }, "%dx%dx24" % (WIDTH, HEIGHT))
        self.session.start()
        self.addCleanup(self.session.stop)
        self.session.spawn(["kwin_wayland", "--x11-display", ":%d" % self.session.display, "--socket", SOCKET,
                            "--width", str(WIDTH), "--height", str(HEIGHT)], env=self.session.x_env(),
                           **self.log("kwin_wayland"))
        self.session.wait_for_socket()
        self.session.env["QT_QPA_PLATFORM"] = "wayland"
        self.session.spawn(["kded6"], **self.log("kded6"))
        # plasmashell draws no panel without the activity manager (D-Bus activation would start it).
        self.session.spawn([ACTIVITY_MANAGER], **self.log("kactivitymanagerd"))
        self.session.wait_for(lambda: self.session.bus.name_has_owner("org.kde.ActivityManager"), 30,
                              "the activity manager")
        self.session.spawn(["plasmashell", "--no-respawn"], **self.log("plasmashell"))
        self.session.wait_for(self.session.host_registered, 90, "Plasma's tray")

    def log(self, name):
        """Output to WAYLAND_LOGS/<name>.log when set, else nowhere."""
        folder = os.environ.get("WAYLAND_LOGS")
        if not folder:
            return dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = open(os.path.join(folder, name + ".log"), "w")
        self.addCleanup(out.close)
        return dict(stdout=out, stderr=subprocess.STDOUT)

    def shot(self, name):
        png = os.path.join(SHOTS or self.session.root, name + ".png")
        subprocess.run(["import", "-display", ":%d" % self.session.display, "-window", "root", png],
                       env=self.session.x_env(), check=True, timeout=30)
        return png

    def test_a_left_click_opens_the_menu_at_the_icon_and_runs_a_command(self):
        probe, item = self.start_probe()
        # The icon in the panel: the probe's square, in the lower part of the screen.
        icon = []
        deadline = time.monotonic() + 30
        while len(icon) < 20:
            self.assertLess(time.monotonic(), deadline, "the icon never showed in the panel")
            self.session.pump(1.0)
            icon = [(x, y) for x, y in points_of_colour(rgb_pixels(self.shot("before")), ATTENTION_SQUARE)
                    if y > HEIGHT * 3 // 4]
        x = sorted(p[0] for p in icon)[len(icon) // 2]
        y = sorted(p[1] for p in icon)[len(icon) // 2]
        self.session.pump(2.0)
        before = rgb_pixels(self.shot("before"))

        self.session.xdotool("mousemove", str(x), str(y), "click", "1")
        probe.expect("about-to-show", timeout=15, session=self.session)
        self.session.pump(2.0)
        after = rgb_pixels(self.shot("plasma-wayland-left-click"))
        box = changed_box(before, after)
        self.assertIsNotNone(box, "nothing opened")
        x0, y0, x1, y1 = box
        # A menu of some rows above the panel, reaching down to the icon's row and across its
        # column, not a window somewhere else.
        self.assertGreater(y1 - y0, 150, "no menu-sized change: %r" % (box,))
        self.assertTrue(x0 - 40 <= x <= x1 + 40, "the menu is not at the icon: %r, icon at %d" % (box, x))
        self.assertGreater(y1, HEIGHT // 2, "the menu is not at the panel: %r" % (box,))
        self.assertFalse([line for line in probe.backlog if line.startswith("click-menu")],
                         "the agent popped up a menu of its own")

        # The first enabled row of the panel's menu is "Jetzt synchronisieren".
        self.session.xdotool("key", "Down", "Return")
        self.assertEqual(probe.expect("command", session=self.session), "command sync")


if __name__ == "__main__":
    unittest.main(verbosity=2)
