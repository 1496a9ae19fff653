#!/usr/bin/python3
"""Screenshots of the tray agent in a real panel, for a look by eye and for the README.

Runs Xfce's panel (xfce4-panel with its status tray), xfce4-notifyd and the agent built
against the end-to-end test's HTTPS server on loopback, all headless in a private desktop
(tests/desktop/desktop_session.py), once on a light and once on a dark panel. Writes:
  panel-light.png, panel-dark.png   the status icon, installed (the panel recolours it)
  panel-*-attention.png             after a failed run: the warning variant
  panel-*-buildtree.png             the icon of a build run from its tree (nothing installed)
  panel-lxqt-{light,dark}[-attention].png   with --lxqt: LXQt's panel, which shows icons as
                                    they come (Clearlooks and dark themes; lxqt-panel, lxqt-themes)
  menu-light.png, menu-dark.png     the opened menu after a successful run
  notification.png                  the notification of a new backup
  demo-menu.png                     with --demo: the menu of the agent scripts/demo.sh starts
  {plasma,mate,tint2,lxqt}-*.png    with --desktop NAME: that desktop's panel with its own
                                    notification service (KDE Plasma 5.27, MATE 1.27, tint2 with
                                    dunst, LXQt 1.2 with lxqt-notificationd): -panel, -notification,
                                    -menu (a click: Qt's menu on X11), -menu-panel (a right click: the
                                    panel's own), -panel-attention (after a failed run); prints the
                                    seconds from the agent's start until its icon is in the panel
  trixie-{xfce,lxqt,cinnamon}-*.png with --desktop trixie-NAME, on Debian 13: Xfce 4.20,
                                    LXQt 2.1, Cinnamon 6.4 (with xapp-sn-watcher) the same way,
                                    and -about.png (the About box); also checks the menu's rows
                                    (the backup folder's "_" stays one) and that "Beim Anmelden
                                    starten" takes the autostart entry away and back
  plasma6-wayland-*.png, gnome48-wayland-*.png   with --desktop plasma6-wayland|gnome48-wayland:
                                    KDE Plasma 6.3 and GNOME 48 on Wayland, the same way; their
                                    compositors run nested, drawing into a window of the session's
                                    X display (no render node needed, the screenshot is an X one)

    scripts/screenshots.py --build build/main [--out doc/screenshots] [--demo] [--lxqt]
    scripts/screenshots.py --build build/main --desktop plasma --desktop mate ...

--desktop names exactly what to shoot (xfce, lxqt-themes, demo and the desktops above); without
it the Xfce pictures are taken. SHOTS_LOGS=FOLDER keeps the programs' output of the other
desktops and the last screenshots looked at there.

Needs a build with the tests (vendaro-backup-e2e, reliability_pki), xfce4-panel,
xfce4-notifyd, xdotool and ImageMagick (import, convert); for the other desktops their Debian
packages (plasma-desktop, kactivitymanagerd; mate-panel, mate-notification-daemon,
librsvg2-common; tint2, dunst; lxqt-panel, lxqt-notificationd; cinnamon, xapp-sn-watcher; kwin-wayland,
plasma-workspace, plasma-desktop, kactivitymanagerd; gnome-shell,
gnome-shell-extension-appindicator), which the project itself does not need.
"""

import argparse
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "desktop"))
sys.path.insert(0, os.path.join(REPO, "tests", "agent"))
import e2e_world  # noqa: E402
import desktop_session  # noqa: E402

WIDTH, HEIGHT, PANEL = 900, 520, 30

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="{dark}"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="18"/>
      <property name="size" type="uint" value="{size}"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="{grey}"/><value type="double" value="{grey}"/>
        <value type="double" value="{grey}"/><value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/><value type="int" value="2"/><value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
    <property name="plugin-3" type="string" value="clock"/>
  </property>
</channel>
"""


def xdotool(session, *args):
    return subprocess.run(["xdotool", *args], env=session.env, capture_output=True, text=True, timeout=20).stdout


def crop(source, target, geometry):
    subprocess.run(["convert", source, "-crop", geometry, "+repage", target], check=True)


def tray_icon_position(session, shot):
    """The status icon's centre: the rightmost non-background column left of the clock is hard to
    tell generically, so read it from the panel's plugin layout: the icon sits just left of the clock."""
    out = subprocess.run(["convert", shot, "-crop", "%dx%d+0+0" % (WIDTH, PANEL), "+repage", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    background = None
    columns = {}
    for line in out.splitlines()[1:]:
        position, _, rest = line.partition(":")
        x, y = (int(v) for v in position.split(","))
        colour = rest.split()[-1]
        if background is None:
            background = colour
        if colour != background:
            columns.setdefault(x, 0)
            columns[x] += 1
    # Groups of drawn columns from the right: the clock first, then the icon.
    xs = sorted(columns)
    groups, start, last = [], None, None
    for x in xs:
        if start is None or x > last + 3:
            if start is not None:
                groups.append((start, last))
            start = x
        last = x
    if start is not None:
        groups.append((start, last))
    if len(groups) < 2:
        raise RuntimeError("cannot find the icon in the panel: %r" % groups)
    clock_start = groups[-1][0]
    # The clock's text is one group per word; the icon is the group right before a wide gap.
    icon = [g for g in groups if g[1] < clock_start - 1 and g[1] - g[0] < 30][-1]
    return (icon[0] + icon[1]) // 2, PANEL // 2


def wait_for_bubbles_to_go(session):
    """xfce4-notifyd shows a bubble for 10 s; closing them all keeps the next picture clean."""
    time.sleep(11)


def start_panel(session, dark, installed=True):
    """xfce4-panel with its status tray and a clock on a light or dark background, xfconfd
    for its settings and xfce4-notifyd, in the session; the program's icons installed for
    the user as the package installs them (the panel recolours the symbolic ones itself),
    or none, as for a build run from its tree."""
    env = session.env
    config = os.path.join(env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(config)
    with open(os.path.join(config, "xfce4-panel.xml"), "w") as f:
        f.write(PANEL_XML.format(dark="true" if dark else "false", size=PANEL, grey="0.17" if dark else "0.93"))
    if installed:
        shutil.copytree(os.path.join(REPO, "data", "icons", "hicolor"),
                        os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor"))
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session.spawn(["/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"], **quiet)
    time.sleep(1)
    session.spawn(["xfce4-panel", "--disable-wm-check"], **quiet)
    session.wait_for(lambda: session.bus.name_has_owner("org.kde.StatusNotifierWatcher"), 30, "the panel")
    session.spawn(["/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"], **quiet)
    session.wait_for(lambda: session.bus.name_has_owner("org.freedesktop.Notifications"), 30,
                     "the notification server")
    time.sleep(2)


def open_menu(session, full, target, name):
    """Clicks the status icon (found in a fresh screenshot) and keeps the opened menu."""
    session.screenshot(full)
    x, _ = tray_icon_position(session, full)
    # At the panel's lower edge: Qt opens the menu at the pointer, so the icon stays in sight.
    xdotool(session, "mousemove", str(x), str(PANEL - 3), "click", "1")
    time.sleep(2)
    session.screenshot(full)
    crop(full, os.path.join(target, name), "%dx%d+%d+0" % (520, 350, WIDTH - 520))
    xdotool(session, "key", "Escape")


def demo_menu(out):
    """The menu of the agent that scripts/demo.sh starts, once its launch run is done."""
    work = tempfile.mkdtemp(prefix="vendaro-shots-")
    try:
        with desktop_session.DesktopSession(watcher=False, screen="%dx%dx24" % (WIDTH, HEIGHT)) as session:
            start_panel(session, dark=False)
            log = open(os.path.join(work, "demo.log"), "w")
            session.spawn(["bash", os.path.join(REPO, "scripts", "demo.sh")], stdout=log, stderr=subprocess.STDOUT)
            item = session.wait_for_item(timeout=900)  # the first demo build takes minutes
            # The demo's home may hold an earlier run: wait for this start's check.
            first = session.menu_rows(item)[2].text
            session.wait_for(lambda: session.menu_rows(item)[2].text not in (first, "Synchronisiere …"), 90,
                             "the demo's launch run")
            wait_for_bubbles_to_go(session)
            open_menu(session, os.path.join(work, "full.png"), out, "demo-menu.png")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, dark, work, shots):
    name = "dark" if dark else "light"
    with desktop_session.DesktopSession(watcher=False, screen="%dx%dx24" % (WIDTH, HEIGHT)) as session:
        env = session.env
        start_panel(session, dark)
        identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        os.makedirs(identities, mode=0o700)
        shutil.copyfile(os.path.join(work, "pki", "office.pem"), os.path.join(identities, "office.pem"))
        os.chmod(os.path.join(identities, "office.pem"), 0o600)  # others' access: not used
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        session.spawn([args.agent], env=dict(env, XDG_CURRENT_DESKTOP="XFCE"), **quiet)
        item = session.wait_for_item(timeout=40)
        time.sleep(2)
        full = os.path.join(work, "full-%s.png" % name)

        # First a run that fails (the server is not offering anything): the warning icon.
        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        session.wait_for(lambda: any(r.text.startswith("\u26a0") for r in session.menu_rows(item)), 30,
                         "the warning line")
        wait_for_bubbles_to_go(session)
        session.screenshot(full)
        crop(full, os.path.join(shots, "panel-%s-attention.png" % name), "%dx%d+%d+0" % (260, PANEL, WIDTH - 260))

        # Then the server offers a backup and reports: a successful run, its notification.
        e2e_world.offer(os.path.join(work, "docroot"))
        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        session.wait_for(lambda: any(r.text.startswith("Letzter Bericht: ") for r in session.menu_rows(item)), 60,
                         "the successful run")
        time.sleep(1.5)
        session.screenshot(full)
        if not dark:
            crop(full, os.path.join(shots, "notification.png"), "%dx%d+%d+0" % (360, 280, WIDTH - 360))
        wait_for_bubbles_to_go(session)
        session.screenshot(full)
        crop(full, os.path.join(shots, "panel-%s.png" % name), "%dx%d+%d+0" % (260, PANEL, WIDTH - 260))

        open_menu(session, full, shots, "menu-%s.png" % name)


def build_tree_icon(args, dark, work, shots):
    """The icon of a build that is not installed, on the same panel: the drawn, outlined one."""
    name = "dark" if dark else "light"
    with desktop_session.DesktopSession(watcher=False, screen="%dx%dx24" % (WIDTH, HEIGHT)) as session:
        start_panel(session, dark, installed=False)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.spawn([args.agent], env=dict(session.env, XDG_CURRENT_DESKTOP="XFCE"), **quiet)
        session.wait_for_item(timeout=40)
        time.sleep(2)
        full = os.path.join(work, "full-buildtree-%s.png" % name)
        session.screenshot(full)
        crop(full, os.path.join(shots, "panel-%s-buildtree.png" % name), "%dx%d+%d+0" % (260, PANEL, WIDTH - 260))


LXQT_PANEL_CONF = """[General]
panels=panel1

[panel1]
plugins=statusnotifier,spacer,worldclock
position=Bottom
panelSize=32
iconSize=22

[statusnotifier]
type=statusnotifier

[spacer]
type=spacer

[worldclock]
type=worldclock
"""


def lxqt_panel(args, theme, work, shots, name):
    """LXQt's panel (its status notifier area, a clock) in one of its themes: it draws an icon
    as it gets it, so the agent hands it the outlined one; after the failed first run (no
    backup offered yet) it shows the warning variant."""
    with desktop_session.DesktopSession(watcher=False, screen="%dx%dx24" % (WIDTH, HEIGHT)) as session:
        env = dict(session.env, XDG_CURRENT_DESKTOP="LXQt")
        config = os.path.join(env["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(config)
        with open(os.path.join(config, "lxqt.conf"), "w") as f:
            f.write("[General]\ntheme=%s\n" % theme)
        with open(os.path.join(config, "panel.conf"), "w") as f:
            f.write(LXQT_PANEL_CONF)
        identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        os.makedirs(identities, mode=0o700)
        shutil.copyfile(os.path.join(work, "pki", "office.pem"), os.path.join(identities, "office.pem"))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.spawn(["lxqt-panel"], env=env, **quiet)
        session.wait_for(lambda: session.bus.name_has_owner("org.kde.StatusNotifierWatcher"), 30, "the panel")
        time.sleep(2)
        session.spawn([args.agent], env=env, **quiet)
        item = session.wait_for_item(timeout=40)
        time.sleep(2)
        full = os.path.join(work, "full-lxqt.png")
        session.screenshot(full)
        crop(full, os.path.join(shots, "panel-lxqt-%s.png" % name), "%dx%d+0+%d" % (260, 32, HEIGHT - 32))
        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        session.wait_for(lambda: any(r.text.startswith("\u26a0") for r in session.menu_rows(item)), 30,
                         "the warning line")
        time.sleep(2)
        session.screenshot(full)
        crop(full, os.path.join(shots, "panel-lxqt-%s-attention.png" % name),
             "%dx%d+0+%d" % (260, 32, HEIGHT - 32))



# -- other desktops: the agent as office staff meet it on each --------------------------------

FIGURE = (0x1c, 0x1c, 0x1c)  # the outlined figure's lines (kOutlinedFigureColour)


def pixels(path, geometry=None):
    """The screenshot (or a part of it) as (width, height, RGB bytes)."""
    command = ["convert", path]
    if geometry:
        command += ["-crop", geometry, "+repage"]
    size = subprocess.run(command + ["-format", "%w %h", "info:"], capture_output=True, text=True,
                          check=True).stdout.split()
    data = subprocess.run(command + ["-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), data


def figure_points(before, now, tolerance=12):
    """Where the outlined figure's lines appeared since `before`: changed pixels in its colour."""
    width, height, old = before
    _, _, new = now
    points = []
    for i in range(0, len(new), 3):
        if new[i:i + 3] == old[i:i + 3]:
            continue
        if all(abs(new[i + c] - FIGURE[c]) <= tolerance for c in range(3)):
            points.append(((i // 3) % width, (i // 3) // width))
    return points


class Desktop:
    """A desktop's panel and notification service in a private session: start() brings them up
    and returns the environment the agent is started in; `strip` is the panel's part of the
    screen ("WxH+X+Y", where the icon is looked for), `panel` the part of it kept in the picture.
    Notifications show within `notifications`."""
    name = ""
    strip = panel = ""
    notifications = "%dx%d+%d+0" % (WIDTH // 2, HEIGHT, WIDTH // 2)
    banners_stay = False
    # Where to click the icon, where the search for its figure finds other applets' changes too.
    icon_x = None

    def start(self, session):
        raise NotImplementedError


def quiet_log(session, name):
    return dict(stdout=open(os.path.join(os.environ.get("SHOTS_LOGS", session.root), name + ".log"), "w"), stderr=subprocess.STDOUT)


def wait_for_names(session, *names, timeout=60):
    for name in names:
        session.wait_for(lambda: session.bus.name_has_owner(name), timeout, name)


class Plasma(Desktop):
    """KDE Plasma 5.27: plasmashell's default panel (bottom, 44 px) with its system tray, which
    also serves notifications; kded5 carries the StatusNotifierWatcher."""
    name = "plasma"
    strip = "%dx44+0+%d" % (WIDTH, HEIGHT - 44)
    panel = "%dx44+%d+%d" % (300, WIDTH - 300, HEIGHT - 44)

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="KDE", KDE_FULL_SESSION="true", KDE_SESSION_VERSION="5",
                   XDG_SESSION_TYPE="x11", LIBGL_ALWAYS_SOFTWARE="1", QT_QPA_PLATFORM="xcb")
        # What D-Bus activation would start in a real session: kded5 (the watcher), the activity
        # manager (plasmashell refuses to load without it).
        session.spawn(["kded5"], env=env, **quiet_log(session, "kded5"))
        session.spawn(["/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"], env=env,
                      **quiet_log(session, "kactivitymanagerd"))
        wait_for_names(session, "org.kde.ActivityManager")
        session.spawn(["plasmashell", "--no-respawn"], env=env, **quiet_log(session, "plasmashell"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications", timeout=90)
        return env


class Mate(Desktop):
    """MATE 1.27: mate-panel's default layout (top panel with the notification area and a clock)
    and mate-notification-daemon; settings in memory, as nothing starts dconf here."""
    name = "mate"
    strip = "%dx24+0+0" % WIDTH
    panel = "%dx24+%d+0" % (300, WIDTH - 300)

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="MATE", GSETTINGS_BACKEND="memory")
        # The applets run out of the panel's process; D-Bus activation would start them.
        for applet in ("notification-area", "clock"):
            session.spawn(["/usr/lib/mate-panel/%s-applet" % applet], env=env, **quiet_log(session, applet))
        wait_for_names(session, "org.mate.panel.applet.NotificationAreaAppletFactory",
                       "org.mate.panel.applet.ClockAppletFactory")
        session.spawn(["mate-panel"], env=env, **quiet_log(session, "mate-panel"))
        session.spawn(["/usr/lib/mate-notification-daemon/mate-notification-daemon"], env=env,
                      **quiet_log(session, "mate-notification-daemon"))
        wait_for_names(session, "org.freedesktop.Notifications")
        time.sleep(3)
        return env


def xembed_tray_has_owner(session):
    """Whether an XEmbed tray holds its selection on the session's display (libX11 by ctypes)."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay((":%d" % session.display).encode())
    if not display:
        return False
    try:
        return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)) != 0
    finally:
        x11.XCloseDisplay(display)


class Tint2(Desktop):
    """tint2's default panel (bottom; XEmbed system tray only, no StatusNotifierItem host) with
    dunst for notifications."""
    name = "tint2"
    strip = "%dx30+0+%d" % (WIDTH, HEIGHT - 30)
    panel = "%dx30+%d+%d" % (300, WIDTH - 300, HEIGHT - 30)

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="")
        session.spawn(["tint2"], env=env, **quiet_log(session, "tint2"))
        session.spawn(["dunst"], env=env, **quiet_log(session, "dunst"))
        wait_for_names(session, "org.freedesktop.Notifications")
        # Without a window manager tint2 takes about 15 s before its tray takes the selection.
        session.wait_for(lambda: xembed_tray_has_owner(session), 60, "tint2's tray")
        time.sleep(1)
        return env


class Lxqt(Desktop):
    """LXQt 1.2: lxqt-panel with its status notifier area and a clock at the bottom (theme
    Clearlooks), lxqt-notificationd for notifications."""
    name = "lxqt"
    strip = "%dx32+0+%d" % (WIDTH, HEIGHT - 32)
    panel = "%dx32+0+%d" % (300, HEIGHT - 32)

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="LXQt")
        config = os.path.join(env["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(config)
        with open(os.path.join(config, "lxqt.conf"), "w") as f:
            f.write("[General]\ntheme=Clearlooks\n")
        with open(os.path.join(config, "panel.conf"), "w") as f:
            f.write(LXQT_PANEL_CONF)
        session.spawn(["lxqt-panel"], env=env, **quiet_log(session, "lxqt-panel"))
        session.spawn(["lxqt-notificationd"], env=env, **quiet_log(session, "lxqt-notificationd"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications")
        time.sleep(2)
        return env


class Gnome(Desktop):
    """GNOME Shell 43 as the X11 compositor of the session's display, with the AppIndicator
    extension (gnome-shell-extension-appindicator) for the status item; the shell shows the
    notifications itself, at the top. It gives up without a system bus (logind), so it gets a
    private one of its own, empty; its settings are a key file in the temporary home."""
    name = "gnome"
    strip = "%dx32+0+0" % WIDTH
    panel = "%dx32+%d+0" % (300, WIDTH - 300)
    notifications = "%dx%d+0+32" % (WIDTH, 140)
    # Its banners stay while the session is idle, and xdotool's pointer does not count as activity.
    banners_stay = True

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="x11", GSETTINGS_BACKEND="keyfile",
                   LIBGL_ALWAYS_SOFTWARE="1")
        env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, "system")
        settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['ubuntu-appindicators@ubuntu.com']\n"
                    "welcome-dialog-last-shown-version='999'\n")
        session.spawn(["gnome-shell", "--x11", "--replace"], env=env, **quiet_log(session, "gnome-shell"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher", timeout=90)
        # The notification service is a process of its own, which D-Bus activation would start.
        session.spawn(["gjs", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"], env=env,
                      **quiet_log(session, "gnome-shell-notifications"))
        wait_for_names(session, "org.freedesktop.Notifications")
        time.sleep(2)
        # Out of the overview it starts in, once it is there; the banners it shows at its start
        # (root account, no screen lock) go into the message list when that opens.
        time.sleep(3)
        xdotool(session, "key", "Escape")
        time.sleep(2)
        xdotool(session, "key", "super+v")
        time.sleep(1)
        xdotool(session, "key", "Escape")
        return env


def start_bus(session, kind):
    """Another private bus in the session (as the session's own: no activation, nothing real on
    it); returns its address."""
    folder = os.path.join(session.root, kind + "-bus")
    os.makedirs(folder, mode=0o700)
    config = os.path.join(session.root, kind + "-bus.conf")
    with open(config, "w") as f:
        f.write(desktop_session.BUS_CONFIG.format(socket_dir=folder).replace("<type>session</type>",
                                                                            "<type>%s</type>" % kind))
    read_end, write_end = os.pipe()
    try:
        session.spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                       "--print-address=%d" % write_end], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        os.close(write_end)
        write_end = None
        return desktop_session.DesktopSession._read_line(read_end, 20, "the %s bus" % kind)
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)


class TrixieXfce(Desktop):
    """Xfce 4.20 (Debian 13): the panel of the Xfce pictures (top, status tray and clock) and
    xfce4-notifyd; the agent as built, so its icon is the drawn one the search looks for."""
    name = "trixie-xfce"
    strip = "%dx%d+0+0" % (WIDTH, PANEL)
    panel = "%dx%d+%d+0" % (300, PANEL, WIDTH - 300)

    def start(self, session):
        start_panel(session, dark=False, installed=False)
        return dict(session.env, XDG_CURRENT_DESKTOP="XFCE")


class TrixieLxqt(Lxqt):
    """LXQt 2.1 (Debian 13) on X11, set up as LXQt 1.2 above."""
    name = "trixie-lxqt"


class TrixieCinnamon(Desktop):
    """Cinnamon 6.4 (Debian 13) as the X11 compositor of the session's display: its default
    bottom panel (40 px) with the XApp status applet, which shows status notifier items through
    xapp-sn-watcher; Cinnamon shows notifications itself, at the top right. Like GNOME it wants
    a system bus: a private, empty one. Settings in memory (their defaults)."""
    name = "trixie-cinnamon"
    strip = "%dx40+0+%d" % (WIDTH, HEIGHT - 40)
    panel = "%dx40+%d+%d" % (300, WIDTH - 300, HEIGHT - 40)
    # Its light icon is not what the search finds, the notification applet beside it (counting
    # the launch run's notifications) is; the applets right of it keep their widths.
    icon_x = WIDTH - 205

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="X-Cinnamon", XDG_SESSION_TYPE="x11", GSETTINGS_BACKEND="memory",
                   LIBGL_ALWAYS_SOFTWARE="1")
        env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, "system")
        session.spawn(["cinnamon", "--replace"], env=env, **quiet_log(session, "cinnamon"))
        wait_for_names(session, "org.Cinnamon", "org.freedesktop.Notifications", timeout=90)
        # What the session's autostart would start: the bridge from status notifier items to
        # XApp status icons.
        session.spawn(["/usr/lib/x86_64-linux-gnu/xapps/xapp-sn-watcher"], env=env, **quiet_log(session, "xapp-sn-watcher"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher")
        time.sleep(3)
        return env


class Plasma6Wayland(Desktop):
    """KDE Plasma 6.3 on Wayland (Debian 13): kwin_wayland drawing its output into a window on
    the session's X display (its nested mode, composited with QPainter, as there is no render
    node), so an X screenshot shows the Wayland desktop as it is drawn; kded6 carries the
    StatusNotifierWatcher, plasmashell its default panel (bottom) with the system tray, which also
    serves notifications. The agent and Plasma run natively on Wayland."""
    name = "plasma6-wayland"
    strip = "%dx56+0+%d" % (WIDTH, HEIGHT - 56)
    panel = "%dx56+%d+%d" % (300, WIDTH - 300, HEIGHT - 56)
    socket = "wayland-vendaro"

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="KDE", KDE_FULL_SESSION="true", KDE_SESSION_VERSION="6")
        session.spawn(["kwin_wayland", "--x11-display", env["DISPLAY"], "--socket", self.socket, "--width",
                       str(WIDTH), "--height", str(HEIGHT)], env=env, **quiet_log(session, "kwin_wayland"))
        socket = os.path.join(env["XDG_RUNTIME_DIR"], self.socket)
        session.wait_for(lambda: os.path.exists(socket), 30, "the compositor's socket")
        env = dict(env, WAYLAND_DISPLAY=self.socket, QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland")
        env.pop("DISPLAY")
        # What D-Bus activation would start: the activity manager (plasmashell refuses to load
        # without it).
        session.spawn(["kded6"], env=env, **quiet_log(session, "kded6"))
        session.spawn(["/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"], env=env,
                      **quiet_log(session, "kactivitymanagerd"))
        wait_for_names(session, "org.kde.ActivityManager")
        session.spawn(["plasmashell", "--no-respawn"], env=env, **quiet_log(session, "plasmashell"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications", timeout=90)
        time.sleep(5)
        return env


class Gnome48Wayland(Gnome):
    """GNOME Shell 48 (Debian 13) on Wayland, as a nested compositor drawing into a window on the
    session's X display (so an X screenshot shows what it draws), the rest as GNOME 43 above."""
    name = "gnome48-wayland"
    socket = "wayland-vendaro"

    def start(self, session):
        env = dict(session.env, XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="keyfile", LIBGL_ALWAYS_SOFTWARE="1",
                   MUTTER_DEBUG_DUMMY_MODE_SPECS="%dx%d" % (WIDTH, HEIGHT))
        env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, "system")
        settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['ubuntu-appindicators@ubuntu.com']\n"
                    "welcome-dialog-last-shown-version='999'\n")
        session.spawn(["gnome-shell", "--nested", "--wayland", "--wayland-display", self.socket], env=env,
                      **quiet_log(session, "gnome-shell"))
        wait_for_names(session, "org.kde.StatusNotifierWatcher", timeout=90)
        # An ES module since GNOME 44.
        session.spawn(["gjs", "-m", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"],
                      env=dict(env, WAYLAND_DISPLAY=self.socket), **quiet_log(session, "gnome-shell-notifications"))
        wait_for_names(session, "org.freedesktop.Notifications")
        time.sleep(5)
        # Out of the overview, and the banner it shows at its start (no screen lock without
        # GDM) into the message list, which opens and closes again.
        xdotool(session, "mousemove", str(WIDTH // 2), str(HEIGHT // 2))
        xdotool(session, "key", "Escape")
        time.sleep(2)
        xdotool(session, "key", "super+v")
        time.sleep(1)
        xdotool(session, "key", "Escape")
        time.sleep(2)
        agent = dict(env, WAYLAND_DISPLAY=self.socket, QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland")
        agent.pop("DISPLAY")
        return agent


DESKTOPS = {desktop.name: desktop
            for desktop in (Plasma(), Mate(), Tint2(), Lxqt(), Gnome(), TrixieXfce(), TrixieLxqt(), TrixieCinnamon(),
                            Plasma6Wayland(), Gnome48Wayland())}


def rectangle(geometry):
    """"WxH+X+Y" as (x0, y0, x1, y1)."""
    width, height, x, y = (int(v) for v in re.split("[x+]", geometry))
    return x, y, x + width - 1, y + height - 1


def changed_box(before, now, within=None, outside=None):
    """The bounding box (x0, y0, x1, y1) of the pixels of two screenshots that differ, only
    those `within` one region and not `outside` another ("WxH+X+Y"); None when none does."""
    width, height, old = before
    _, _, new = now
    x0, y0, x1, y1 = rectangle(within) if within else (0, 0, width - 1, height - 1)
    skip = rectangle(outside) if outside else None
    box = None
    for y in range(y0, y1 + 1):
        if skip and skip[1] <= y <= skip[3]:
            continue
        start, end = (y * width + x0) * 3, (y * width + x1 + 1) * 3
        if old[start:end] == new[start:end]:
            continue
        for x in range(x0, x1 + 1):
            i = (y * width + x) * 3
            if new[i:i + 3] != old[i:i + 3]:
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x),
                                                         max(box[3], y))
    return box


def geometry(box, margin, limit=(WIDTH, HEIGHT)):
    """The crop geometry of a box grown by `margin` and kept on the screen."""
    x0, y0 = max(0, box[0] - margin), max(0, box[1] - margin)
    x1, y1 = min(limit[0] - 1, box[2] + margin), min(limit[1] - 1, box[3] + margin)
    return "%dx%d+%d+%d" % (x1 - x0 + 1, y1 - y0 + 1, x0, y0)


def move_pointer_aside(session):
    """Some activity away from the notifications: GNOME keeps a banner while nobody is active,
    MATE one under the pointer."""
    xdotool(session, "mousemove", str(WIDTH // 4 + random.randint(0, 20)), str(HEIGHT // 2))


def settle(session, desktop, path):
    """Waits until the screen outside the panel stays the same (what the desktop shows at its
    start has gone) and leaves that screen in `path`."""
    session.screenshot(path)
    previous = pixels(path)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        move_pointer_aside(session)
        time.sleep(2)
        session.screenshot(path)
        now = pixels(path)
        if changed_box(previous, now, outside=desktop.strip) is None:
            return
        previous = now
    if not desktop.banners_stay:
        raise desktop_session.SessionError("%s: the screen does not settle" % desktop.name)


def verify_desktop(args, desktop, work, shots):
    """The agent on `desktop` as office staff meet it: the seconds from its start until its icon
    shows in the panel, the notification of the launch run's new backup, the menu a left click
    opens (Qt's own on X11; the panel's on GNOME and, asked for by our own item, on Wayland) and
    the one a right click opens (the panel's, from the exported menu), and the attention figure after a failed run. Writes <desktop>-panel.png,
    -notification.png, -menu.png, -menu-panel.png and -panel-attention.png; returns the seconds."""
    name = desktop.name
    with desktop_session.DesktopSession(watcher=False, screen="%dx%dx24" % (WIDTH, HEIGHT)) as session:
        env = desktop.start(session)
        identities = os.path.join(env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        os.makedirs(identities, mode=0o700)
        shutil.copyfile(os.path.join(work, "pki", "office.pem"), os.path.join(identities, "office.pem"))
        os.chmod(os.path.join(identities, "office.pem"), 0o600)
        # The launch run finds a backup: its notification follows the icon.
        e2e_world.offer(os.path.join(work, "docroot"))
        full = os.path.join(work, "full-%s.png" % name)
        time.sleep(2)
        empty = os.path.join(work, "empty-%s.png" % name)
        settle(session, desktop, empty)
        before = pixels(empty, desktop.strip)

        started = time.monotonic()
        session.spawn([args.agent], env=env, **quiet_log(session, "agent"))
        points = []
        while len(points) < 12:
            if time.monotonic() - started > 60:
                raise desktop_session.SessionError("%s: no icon in the panel after 60 s" % name)
            session.screenshot(full)
            points = figure_points(before, pixels(full, desktop.strip))
        seconds = time.monotonic() - started
        print("%s: icon in the panel %.1f s after the start" % (name, seconds), flush=True)

        # The notification: wait for it, let it settle, keep it; then wait until it has gone.
        def notification_shown():
            """Where a notification shows now (None: none): what differs from the screen before
            the start in the notification's corner, the panel left out (its clock may tick)."""
            session.screenshot(full)
            if os.environ.get("SHOTS_LOGS"):
                shutil.copyfile(full, os.path.join(os.environ["SHOTS_LOGS"], "last.png"))
                shutil.copyfile(empty, os.path.join(os.environ["SHOTS_LOGS"], "empty.png"))
            return changed_box(pixels(empty), pixels(full), desktop.notifications, desktop.strip)

        first = session.wait_for(notification_shown, 60, "the notification")
        kept = os.path.join(work, "notification-%s.png" % name)
        shutil.copyfile(full, kept)
        time.sleep(1.5)
        box = notification_shown()
        if box is None:
            # Gone already (seen once on Plasma 6): the first sight of it, unsettled as it may be.
            box = first
            shutil.copyfile(kept, full)
        strip = rectangle(desktop.strip)
        if box[1] == strip[3] + 1:
            box = (box[0], strip[1], box[2], box[3])  # it reaches over the panel (MATE)
        crop(full, os.path.join(shots, "%s-notification.png" % name), geometry(box, 6))
        def notification_gone():
            move_pointer_aside(session)
            if desktop.banners_stay:
                time.sleep(6)
                return True
            return not notification_shown()

        session.wait_for(notification_gone, 60, "the notification to go")
        time.sleep(1)

        session.screenshot(full)
        crop(full, os.path.join(shots, "%s-panel.png" % name), desktop.panel)
        strip_width, strip_height, offset_x, offset_y = (int(v) for v in re.split("[x+]", desktop.strip))
        xs = sorted(p[0] for p in points)
        x = desktop.icon_x or offset_x + xs[len(xs) // 2]
        # At the figure's edge towards the screen: Qt opens its menu at the pointer, so the icon
        # stays in sight.
        y = offset_y + (min(p[1] for p in points) + 1 if offset_y > 0 else max(p[1] for p in points) - 1)
        shown = pixels(full)
        for button, suffix in (("1", "menu"), ("3", "menu-panel")):
            xdotool(session, "mousemove", str(x), str(y), "click", button)
            time.sleep(2)
            opened = os.path.join(work, "%s-%s.png" % (name, suffix))
            session.screenshot(opened)
            box = changed_box(shown, pixels(opened), outside=desktop.strip)
            if box is None:
                raise desktop_session.SessionError("%s: no menu opened (button %s)" % (name, button))
            # The menu with the panel's icon beside it.
            box = (min(box[0], x - 24), min(box[1], offset_y), max(box[2], x + 24),
                   max(box[3], offset_y + strip_height - 1))
            crop(opened, os.path.join(shots, "%s-%s.png" % (name, suffix)), geometry(box, 6))
            xdotool(session, "key", "Escape")
            time.sleep(1)

        # A run that fails (nothing offered any more): the attention figure, on the panels that
        # take the menu over D-Bus (the XEmbed icon is drawn by Qt as on Xfce's tray).
        # By its title: under LXQt the Id is a number (the tray code of LXQt's Qt platform theme
        # sets it).
        items = [item for item in session.registered_items()
                 if "Vendaro Backup" in (session.item_properties(item).get("Id"),
                                         session.item_properties(item).get("Title"))]
        for item in items:
            properties = session.item_properties(item)
            print("%s: item Id %r, Title %r" % (name, properties.get("Id"), properties.get("Title")), flush=True)
        if items:
            shutil.rmtree(os.path.join(work, "docroot"))
            os.makedirs(os.path.join(work, "docroot"))
            item = items[-1]
            session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
            session.wait_for(lambda: any(r.text.startswith("\u26a0") for r in session.menu_rows(item)), 60,
                             "the warning line")
            time.sleep(3)
            session.wait_for(notification_gone, 60, "the notification to go")
            time.sleep(1)
            session.screenshot(full)
            crop(full, os.path.join(shots, "%s-panel-attention.png" % name), desktop.panel)
            if len(figure_points(before, pixels(full, desktop.strip))) < 12:
                raise desktop_session.SessionError("%s: the attention figure is not in the panel" % name)
            check_labels_about_and_login(session, item, env, full, work, shots, name)
        return seconds


def check_labels_about_and_login(session, item, env, full, work, shots, name):
    """What the exported menu says (a "_" in the backup folder's path stays one), the About box as
    shown (<name>-about.png) and "Beim Anmelden starten", which must leave an autostart entry."""
    rows = [row.text for row in session.menu_rows(item) if not row.separator and row.visible]
    print("%s: menu %r" % (name, rows), flush=True)
    if not any(row.startswith("Backups: ") and "vendaro_backup" in row and "__" not in row for row in rows):
        raise desktop_session.SessionError("%s: the backup folder's row reads %r" % (name, rows))
    session.screenshot(full)
    shown = pixels(full)
    session.menu_event(item, session.menu_row(item, "Über Vendaro Backup").id)
    box = None
    deadline = time.monotonic() + 20
    while box is None and time.monotonic() < deadline:
        time.sleep(1)
        opened = os.path.join(work, "%s-about-full.png" % name)
        session.screenshot(opened)
        box = changed_box(shown, pixels(opened), outside=desktop_strip_of(name))
    if box is None:
        raise desktop_session.SessionError("%s: no About box" % name)
    time.sleep(1)
    session.screenshot(opened)
    box = changed_box(shown, pixels(opened), outside=desktop_strip_of(name)) or box
    crop(opened, os.path.join(shots, "%s-about.png" % name), geometry(box, 2))
    xdotool(session, "key", "Escape")
    time.sleep(1)
    # The first start turns it on; off and on again must take the entry away and bring it back.
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart")

    def entries():
        return sorted(e for e in os.listdir(autostart) if not e.startswith(".")) if os.path.isdir(autostart) else []

    row = session.menu_row(item, "Beim Anmelden starten")
    if row.toggle_state != 1 or not entries():
        raise desktop_session.SessionError("%s: not started at login after the first start" % name)
    for wanted in (False, True):
        session.menu_event(item, session.menu_row(item, "Beim Anmelden starten").id)
        session.wait_for(lambda: bool(entries()) == wanted, 10, "the autostart entry to follow the menu")
    print("%s: autostart %s" % (name, entries()), flush=True)


def desktop_strip_of(name):
    return DESKTOPS[name].strip


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", default=os.path.join(REPO, "doc", "screenshots"))
    parser.add_argument("--demo", action="store_true", help="also the menu of scripts/demo.sh (demo-menu.png)")
    parser.add_argument("--lxqt", action="store_true", help="also LXQt's panel (panel-lxqt-*.png)")
    parser.add_argument("--desktop", action="append", choices=["xfce", "lxqt-themes", "demo", *sorted(DESKTOPS)],
                        default=[], help="only these (repeatable; without it: xfce, with --lxqt and --demo)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.agent = os.path.join(args.build, "tests", "agent", "vendaro-backup-e2e")
    pki_tool = os.path.join(args.build, "tests", "reliability", "reliability_pki")
    # The agent trusts the root compiled in when the build was configured; its server
    # certificate lies beside it.
    e2e = os.path.join(args.build, "tests", "agent", "e2e")
    # The port compiled into that build's agent (one per build folder).
    with open(os.path.join(e2e, "port"), encoding="ascii") as f:
        port = int(f.read())
    wanted = set(args.desktop) or {"xfce"}
    if args.lxqt:
        wanted.add("lxqt-themes")
    if args.demo:
        wanted.add("demo")

    def serving(shoot):
        """Runs shoot() against a fresh server with nothing offered yet."""
        for folder in ("docroot", "control"):
            shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
        server = e2e_world.start_server(os.path.join(work, "pki"), os.path.join(work, "docroot"),
                                        os.path.join(work, "control"), port)
        try:
            return shoot()
        finally:
            e2e_world.stop_server(server)

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vendaro-shots-")
    seconds = {}
    try:
        subprocess.run([pki_tool, os.path.join(work, "pki")], check=True)
        for name in ("server.pem", "server.key"):
            shutil.copyfile(os.path.join(e2e, name), os.path.join(work, "pki", name))
        if "xfce" in wanted:
            for dark in (False, True):
                serving(lambda: (run(args, dark, work, args.out), build_tree_icon(args, dark, work, args.out)))
        if "lxqt-themes" in wanted:
            for theme, name in (("Clearlooks", "light"), ("dark", "dark")):
                serving(lambda: lxqt_panel(args, theme, work, args.out, name))
        for name in sorted(wanted & set(DESKTOPS)):
            seconds[name] = serving(lambda: verify_desktop(args, DESKTOPS[name], work, args.out))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if "demo" in wanted:
        demo_menu(args.out)
    for name, value in seconds.items():
        print("%s: icon in the panel %.1f s after the agent's start" % (name, value))
    print("screenshots in %s" % args.out)


if __name__ == "__main__":
    main()
