#!/usr/bin/python3
"""Stand-ins for the desktop services the agent talks to, for tests on a private bus.

One process plays one service:
  notifications  org.freedesktop.Notifications: answers GetCapabilities with --capabilities,
                 records every Notify call as a JSON line (with the id it hands out), or
                 answers Notify with the error --fail (name) and --fail-message.
  filemanager    org.freedesktop.FileManager1: records ShowItems (the URIs, the startup id and
                 the file each URI names as GLib decodes it, as hex bytes), or fails with --fail.
  login1         org.freedesktop.login1 with the Manager's PrepareForSleep signal.
  networkmanager org.freedesktop.NetworkManager with its Connectivity property (--connectivity
                 at the start), changed by the control's SetConnectivity with PropertiesChanged.
  watcher        org.kde.StatusNotifierWatcher with a registered host: desktop_session's
                 stand-in, which lists the registered items in RegisteredStatusNotifierItems.

Every role also exports /control (de.vendaro.Test.Control) for the test to make the service
emit its signals, and Ping as a barrier: its reply comes after everything sent before it.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import desktop_session
from desktop_session import plain

CONTROL = "de.vendaro.Test.Control"


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        if not self.path:
            return
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")
            out.flush()


class Failure(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


class Notifications(dbus.service.Object):
    def __init__(self, bus, args, recorder):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.args = args
        self.recorder = recorder
        self.next_id = args.first_id

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return [c for c in self.args.capabilities.split(",") if c]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if self.args.fail:
            raise Failure(self.args.fail, self.args.fail_message)
        notification_id = self.next_id
        self.next_id += 1
        self.recorder.write({
            "id": notification_id,
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": plain(actions),
            "hints": plain(hints),
            "expire_timeout": int(expire_timeout),
        })
        return dbus.UInt32(notification_id)

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "vendaro-tests", "1", "1.2")

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


class FileManager(dbus.service.Object):
    def __init__(self, bus, args, recorder):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.args = args
        self.recorder = recorder

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        if self.args.fail:
            raise Failure(self.args.fail, self.args.fail_message)
        paths = []
        for uri in uris:
            try:
                filename, _host = GLib.filename_from_uri(str(uri))
                paths.append(os.fsencode(filename).hex())
            except GLib.Error:
                paths.append(None)
        self.recorder.write({"uris": [str(u) for u in uris], "startup_id": str(startup_id), "paths_hex": paths})


class Login1(dbus.service.Object):
    def __init__(self, bus, args, recorder):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


class NetworkManager(dbus.service.Object):
    INTERFACE = "org.freedesktop.NetworkManager"

    def __init__(self, bus, args, recorder):
        super().__init__(bus, "/org/freedesktop/NetworkManager")
        self.connectivity = args.connectivity

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != self.INTERFACE or name != "Connectivity":
            raise Failure("org.freedesktop.DBus.Error.UnknownProperty", name)
        return dbus.UInt32(self.connectivity)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Connectivity": dbus.UInt32(self.connectivity)}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_connectivity(self, value):
        self.connectivity = value
        self.PropertiesChanged(self.INTERFACE, {"Connectivity": dbus.UInt32(value)}, dbus.Array([], signature="s"))


class Watcher(desktop_session._Watcher):
    def __init__(self, bus, args, recorder):
        super().__init__(bus, host_registered=True)


class Control(dbus.service.Object):
    def __init__(self, bus, service):
        super().__init__(bus, "/control")
        self.service = service

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Ping(self):
        pass

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def InvokeAction(self, notification_id, key):
        self.service.ActionInvoked(notification_id, key)

    @dbus.service.method(CONTROL, in_signature="uu", out_signature="")
    def Close(self, notification_id, reason):
        self.service.NotificationClosed(notification_id, reason)

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def PrepareForSleep(self, start):
        self.service.PrepareForSleep(start)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetConnectivity(self, value):
        self.service.set_connectivity(value)


ROLES = {
    "notifications": ("org.freedesktop.Notifications", Notifications),
    "filemanager": ("org.freedesktop.FileManager1", FileManager),
    "login1": ("org.freedesktop.login1", Login1),
    "networkmanager": ("org.freedesktop.NetworkManager", NetworkManager),
    "watcher": ("org.kde.StatusNotifierWatcher", Watcher),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=sorted(ROLES))
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", default="")
    parser.add_argument("--capabilities", default="actions,body,body-markup,sound")
    parser.add_argument("--first-id", type=int, default=1)
    parser.add_argument("--fail", default="")
    parser.add_argument("--fail-message", default="stand-in failure")
    parser.add_argument("--connectivity", type=int, default=4)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(args.address)
    bus.call_on_disconnection(lambda _connection: loop.quit())

    name, cls = ROLES[args.role]
    service = cls(bus, args, Recorder(args.record))
    control = Control(bus, service)
    # Objects first, the name last: once the test sees the name, everything answers.
    if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("name taken: " + name)
    loop.run()
    del control


if __name__ == "__main__":
    main()
