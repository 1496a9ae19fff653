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

    scripts/screenshots.py --build build/main [--out doc/screenshots] [--demo] [--lxqt]

Needs a build with the tests (vendaro-backup-e2e, reliability_pki), xfce4-panel,
xfce4-notifyd, xdotool and ImageMagick (import, convert).
"""

import argparse
import os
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
    x, y = tray_icon_position(session, full)
    xdotool(session, "mousemove", str(x), str(y), "click", "1")
    time.sleep(2)
    session.screenshot(full)
    crop(full, os.path.join(target, name), "%dx%d+%d+0" % (520, 470, WIDTH - 520))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", default=os.path.join(REPO, "doc", "screenshots"))
    parser.add_argument("--demo", action="store_true", help="also the menu of scripts/demo.sh (demo-menu.png)")
    parser.add_argument("--lxqt", action="store_true", help="also LXQt's panel (panel-lxqt.png)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.agent = os.path.join(args.build, "tests", "agent", "vendaro-backup-e2e")
    pki_tool = os.path.join(args.build, "tests", "reliability", "reliability_pki")
    # The agent trusts the root compiled in when the build was configured; its server
    # certificate lies beside it.
    e2e = os.path.join(args.build, "tests", "agent", "e2e")
    port = 47443

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vendaro-shots-")
    server = None
    try:
        subprocess.run([pki_tool, os.path.join(work, "pki")], check=True)
        for name in ("server.pem", "server.key"):
            shutil.copyfile(os.path.join(e2e, name), os.path.join(work, "pki", name))
        for dark in (False, True):
            for folder in ("docroot", "control"):
                shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
            server = e2e_world.start_server(os.path.join(work, "pki"), os.path.join(work, "docroot"),
                                            os.path.join(work, "control"), port)
            run(args, dark, work, args.out)
            build_tree_icon(args, dark, work, args.out)
            e2e_world.stop_server(server)
            server = None
        if args.lxqt:
            server = e2e_world.start_server(os.path.join(work, "pki"), os.path.join(work, "docroot"),
                                            os.path.join(work, "control"), port)
            for theme, name in (("Clearlooks", "light"), ("dark", "dark")):
                lxqt_panel(args, theme, work, args.out, name)
            e2e_world.stop_server(server)
            server = None
    finally:
        if server:
            e2e_world.stop_server(server)
        shutil.rmtree(work, ignore_errors=True)
    if args.demo:
        demo_menu(args.out)
    print("screenshots in %s" % args.out)


if __name__ == "__main__":
    main()
