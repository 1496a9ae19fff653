#!/usr/bin/python3
"""A notification's action after its popup has expired, with KDE Plasma 6's own notification
server (plasmashell), headless and private: kwin_wayland with a virtual output, kded6,
kactivitymanagerd and plasmashell on the session's own bus, runtime folder and temporary HOME.
The agent is the one built for the HTTPS test server on loopback (vendaro-backup-e2e), natively
on Wayland; the file manager is a stand-in that records what it is asked to show.

"Jetzt synchronisieren" from the item's menu fetches a backup; Plasma shows the notification and
lets the popup expire on its own timer (NotificationClosed, reason 1: expired, the notification
stays in Plasma's history). The action is then invoked through the server's
org.kde.NotificationManager.InvokeAction, Plasma's own way to run a notification's action from
elsewhere (KDE Connect uses it), which sends ActionInvoked as a click in the history does: the
agent must still know the notification's file and have it shown.

Skips where Plasma 6 is not installed. Needs python3-dbus, python3-gi, dbus-daemon,
kwin-wayland, plasma-workspace, plasma-desktop and kactivitymanagerd.

    plasma_notification_test.py --agent BIN --pki-tool BIN --server-certificate FILE --server-key FILE --port N
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

import dbus
from dbus.mainloop.glib import DBusGMainLoop

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "agent"))
from desktop_session import DesktopSession, SessionError  # noqa: E402
import e2e_world  # noqa: E402

SOCKET = "wayland-vendaro"
STANDINS = os.path.join(HERE, "dbus_standins.py")
KACTIVITYMANAGERD = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"
NOTIFICATIONS = "org.freedesktop.Notifications"
BACKUP_TITLE = "Neues Backup heruntergeladen"
EXPIRED = 1
ARGS = None


def plasma_missing():
    """Why the test cannot run here, or "" when it can."""
    if not all(shutil.which(p) for p in ("kwin_wayland", "plasmashell", "kded6")):
        return "KDE Plasma 6 is not installed (kwin-wayland, plasma-workspace, plasma-desktop)"
    if not os.path.exists(KACTIVITYMANAGERD):
        return "kactivitymanagerd is not installed"
    return ""


class PlasmaSession(DesktopSession):
    """A DesktopSession without Xvfb and stand-in watcher: the compositor brings the display,
    kded6 the watcher."""

    def __init__(self):
        super().__init__(watcher=False, extra_env={
            "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "6",
            "XDG_SESSION_TYPE": "wayland"})

    def _start_xvfb(self):
        return 0

    def _start(self):
        super()._start()
        self.env.pop("DISPLAY", None)


class NotifyIds:
    """The ids the notification server gives the agent's notifications, by title: the Notify
    calls and their replies, as a monitor of the session bus sees them (a connection of its
    own, which never answers what it sees)."""

    def __init__(self, address):
        self.by_title = {}
        self.sent = {}  # title: how many Notify calls
        self._asked = {}
        self._connection = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self._connection.add_message_filter(self._seen)
        self._connection.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            "asu", (["type='method_call',interface='%s',member='Notify'" % NOTIFICATIONS, "type='method_return'"], 0))

    def _seen(self, _connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage) and message.get_member() == "Notify":
            title = str(message.get_args_list()[3])
            self._asked[(message.get_sender(), message.get_serial())] = title
            self.sent[title] = self.sent.get(title, 0) + 1
        elif isinstance(message, dbus.lowlevel.MethodReturnMessage):
            title = self._asked.pop((message.get_destination(), message.get_reply_serial()), None)
            if title is not None:
                self.by_title[title] = int(message.get_args_list()[0])
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def close(self):
        self._connection.close()


@unittest.skipIf(plasma_missing(), plasma_missing())
class PlasmaNotificationHistory(unittest.TestCase):
    def setUp(self):
        self.world = e2e_world.E2eWorld(ARGS, "vendaro-plasma-")
        self.world.__enter__()
        self.addCleanup(self.world.__exit__, None, None, None)
        self.session = session = PlasmaSession()
        session.start()
        self.addCleanup(session.stop)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.spawn(["kwin_wayland", "--virtual", "--socket", SOCKET, "--width", "1280", "--height", "800"],
                      **quiet)
        socket = os.path.join(session.env["XDG_RUNTIME_DIR"], SOCKET)
        session.wait_for(lambda: os.path.exists(socket), 30, "the compositor's socket")
        session.env.update(WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland")
        # What D-Bus activation would start: kded6 (the StatusNotifierWatcher) and the activity
        # manager, without which plasmashell does not load.
        session.spawn(["kded6"], **quiet)
        session.spawn([KACTIVITYMANAGERD], **quiet)
        session.wait_for(lambda: session.bus.name_has_owner("org.kde.ActivityManager"), 30, "the activity manager")
        session.spawn(["plasmashell", "--no-respawn"], **quiet)
        self.files = os.path.join(session.root, "files.jsonl")
        session.spawn(["/usr/bin/python3", STANDINS, "filemanager", "--address", session.bus_address,
                       "--record", self.files])
        for name in ("org.kde.StatusNotifierWatcher", NOTIFICATIONS, "org.freedesktop.FileManager1"):
            session.wait_for(lambda: session.bus.name_has_owner(name), 90, name)

    def test_the_action_of_an_expired_notification_shows_the_file(self):
        session = self.session
        e2e_world.give_identity(session.env, self.world.pki)
        ids = NotifyIds(session.bus_address)
        self.addCleanup(ids.close)
        closed = []
        session.bus.add_signal_receiver(lambda nid, reason: closed.append((int(nid), int(reason))),
                                        signal_name="NotificationClosed", dbus_interface=NOTIFICATIONS,
                                        bus_name=NOTIFICATIONS)
        agent = session.spawn([ARGS.agent])
        item = session.wait_for(
            lambda: next((i for i in session.registered_items()
                          if session.item_properties(i).get("Title") == "Vendaro Backup"), None), 60,
            "the agent's item")
        session.menu_event(item, session.menu_row(item, "Jetzt synchronisieren").id)
        try:
            session.wait_for(lambda: any(r.text.startswith("Letzter Bericht: ") for r in session.menu_rows(item)),
                             60, "the run to finish")
        except SessionError as error:
            self.fail("%s; the menu reads %r" % (error, [r.text for r in session.menu_rows(item)]))
        backup = os.path.join(session.env["HOME"], "Downloads", "vendaro_backup", e2e_world.BACKUP_NAME)
        self.assertTrue(os.path.exists(backup))

        notification = session.wait_for(lambda: ids.by_title.get(BACKUP_TITLE), 20, "the backup's notification")
        self.assertEqual(ids.sent[BACKUP_TITLE], 1, "one notification, no fallback balloon beside it")
        # Plasma's popup timer, not the agent's: the popup goes, the notification stays in history.
        session.wait_for(lambda: (notification, EXPIRED) in closed, 60, "the popup to expire")
        session.pump(1.0)
        self.assertEqual(e2e_world.records(self.files), [], "nothing shown in the file manager yet")

        server = session.bus.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications", introspect=False)
        server.InvokeAction(dbus.UInt32(notification), "default", dbus_interface="org.kde.NotificationManager")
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
