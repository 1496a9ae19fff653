#!/usr/bin/python3
"""A private desktop session for tests of the tray agent.

DesktopSession starts, all of its own:
  - an X server (Xvfb, display number chosen by the server itself with -displayfd),
  - a session bus (dbus-daemon with a minimal configuration: no service activation, so
    nothing of the real desktop is ever started on it),
  - a stand-in org.kde.StatusNotifierWatcher (a child process, see `serve_watcher`),
  - a temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR,
and runs commands in that environment. The system bus address points at a socket that does
not exist, so nothing reaches the real system bus either. stop() (or leaving the `with`
block) ends every process it started, the commands' process groups included, and removes
the temporary folder, also after a failure.

The session's own connection (`bus`) reads what a panel would: the registered items, an
item's properties (org.kde.StatusNotifierItem) and its menu (com.canonical.dbusmenu), and
sends what a panel sends (Activate, AboutToShow, Event "clicked").

Used as a module by the desktop tests; as a command for a look by hand:
    desktop_session.py run [--no-watcher] [--host-after S] [--keep] -- COMMAND...
Needs python3-dbus and python3-gi (GLib), xvfb and dbus-daemon.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


WATCHER_INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="de.vendaro.test.Watcher">
    <method name="SetHostRegistered"><arg type="b" direction="in"/></method>
  </interface>
</node>
"""


class SessionError(RuntimeError):
    pass


@dataclass
class MenuRow:
    """One row of an exported menu, with the properties a panel draws from."""
    id: int
    label: str = ""
    enabled: bool = True
    visible: bool = True
    separator: bool = False
    toggle_type: str = ""
    toggle_state: int = -1
    shortcut: list = field(default_factory=list)

    @property
    def text(self):
        """The label as libdbusmenu-gtk (xfce4-panel and other GTK panels) shows it."""
        return dbusmenu_text(self.label)


def _has_mnemonic(label):
    """libdbusmenu-gtk's test: a "_" that is not part of a "__" pair."""
    i = 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                i += 2
                continue
            return i + 1 < len(label)
        i += 1
    return False


def _strip_mnemonics(text):
    """One pass of GTK's mnemonic parsing: "__" is "_", "_x" is x."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "_" and i + 1 < len(text):
            out.append(text[i + 1])
            i += 2
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def dbusmenu_text(label):
    """A label without a mnemonic shows "__" as "_". One with a mnemonic goes through GTK 3's
    mnemonic markup, which (while mnemonics are hidden, i.e. normally) parses the markers
    twice."""
    if _has_mnemonic(label):
        return _strip_mnemonics(_strip_mnemonics(label))
    return label.replace("__", "_")


def plain(value):
    """dbus-python values to plain Python ones."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.ByteArray):
        return bytes(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return tuple(plain(v) for v in value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


@dataclass
class Item:
    """A status notifier item as registered with the watcher."""
    bus_name: str
    path: str


class DesktopSession:
    def __init__(self, watcher=True, host_after=0.0, screen="1024x768x24", extra_env=None):
        self.watcher_enabled = watcher
        self.host_after = host_after
        self.screen = screen
        self.extra_env = dict(extra_env or {})
        self.root = None
        self.env = None
        self.display = None
        self.bus_address = None
        self.bus = None
        self._xvfb = None
        self._dbus = None
        self._watcher = None
        self._children = []
        self._signals = []

    # -- life cycle ---------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="vendaro-desktop-")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        dirs = {
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
        }
        for path in dirs.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)

        self.display = self._start_xvfb()
        self.bus_address = self._start_dbus()

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "QT_", "GTK_", "WAYLAND_", "DESKTOP_SESSION", "KDE_",
                                    "GNOME_", "SESSION_MANAGER", "XAUTHORITY", "DISPLAY"))}
        env.update(dirs)
        env["DISPLAY"] = ":%d" % self.display
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        # Nothing may reach the machine's system bus.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-system-bus")
        env["NO_AT_BRIDGE"] = "1"
        env["LANG"] = env["LC_ALL"] = "C.UTF-8"
        env.update(self.extra_env)
        self.env = env

        self.bus = dbus.bus.BusConnection(self.bus_address, mainloop=DBusGMainLoop())
        if self.watcher_enabled:
            self.start_watcher(self.host_after)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_end)
            write_end = None
            line = self._read_line(read_end, 20, "Xvfb")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)
        return int(line)

    def _start_dbus(self):
        socket_dir = os.path.join(self.root, "bus")
        os.makedirs(socket_dir, mode=0o700)
        config = os.path.join(self.root, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket_dir=socket_dir))
        read_end, write_end = os.pipe()
        try:
            self._dbus = subprocess.Popen(
                ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                 "--print-address=%d" % write_end],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_end)
            write_end = None
            return self._read_line(read_end, 20, "dbus-daemon")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)

    @staticmethod
    def _read_line(fd, timeout, what):
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise SessionError("%s did not start in time" % what)
            chunk = os.read(fd, 256)
            if not chunk:
                raise SessionError("%s ended before it was ready" % what)
            data += chunk
        return data.decode().strip()

    def start_watcher(self, host_after=0.0):
        """Starts the stand-in watcher; host_after seconds later it reports a registered host."""
        if self._watcher:
            raise SessionError("the watcher runs already")
        self._watcher = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "serve-watcher", "--host-after", str(host_after)],
            env=self.env, stdout=subprocess.PIPE, start_new_session=True)
        # It prints one line once it owns its name.
        line = self._read_line(self._watcher.stdout.fileno(), 20, "the stand-in watcher")
        if line != "ready":
            raise SessionError("the stand-in watcher said %r" % line)

    def stop_watcher(self):
        """Ends the stand-in watcher, as a panel that quits does."""
        if self._watcher:
            self._end(self._watcher)
            self._watcher = None

    def stop(self):
        for proc in reversed(self._children):
            self._end(proc)
        self._children = []
        self.stop_watcher()
        if self.bus is not None:
            try:
                self.bus.close()
            except Exception:
                pass
            self.bus = None
        for proc in (self._dbus, self._xvfb):
            if proc:
                self._end(proc)
        self._dbus = self._xvfb = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    @staticmethod
    def _end(proc):
        """Ends a process this session started, and the process group it leads."""
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe:
                try:
                    pipe.close()
                except OSError:
                    pass
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # Whatever it started in its group goes too, even when the leader is gone already.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    # -- commands -----------------------------------------------------------------------

    def spawn(self, argv, **kwargs):
        """Starts a command in the session's environment; it ends with the session."""
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("cwd", self.env["HOME"])
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self._children.append(proc)
        return proc

    def run(self, argv, timeout=None, **kwargs):
        proc = self.spawn(argv, **kwargs)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._end(proc)
            raise

    # -- the bus as a panel sees it -----------------------------------------------------

    def pump(self, seconds=0.0):
        """Lets the session's connection handle what arrived (signals), for `seconds`."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.01)

    def wait_for(self, predicate, timeout=10.0, what="the condition"):
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise SessionError("timed out waiting for %s" % what)
            time.sleep(0.02)

    def _watcher_proxy(self):
        return self.bus.get_object(WATCHER_NAME, WATCHER_PATH, introspect=False)

    def registered_items(self):
        """The items registered with the stand-in watcher, oldest first."""
        try:
            names = self._watcher_proxy().Get(WATCHER_IFACE, "RegisteredStatusNotifierItems",
                                              dbus_interface=PROPS_IFACE)
        except dbus.DBusException:
            return []
        items = []
        for entry in names:
            # "NAME/PATH"; GNOME's AppIndicator extension lists "NAME@/PATH".
            bus_name, _, path = str(entry).partition("/")
            items.append(Item(bus_name.removesuffix("@"), "/" + path))
        return items

    def wait_for_item(self, timeout=10.0):
        return self.wait_for(lambda: (self.registered_items() or [None])[-1], timeout, "a registered tray item")

    def set_host_registered(self, registered=True):
        self._watcher_proxy().SetHostRegistered(registered, dbus_interface="de.vendaro.test.Watcher")

    def item_properties(self, item):
        proxy = self.bus.get_object(item.bus_name, item.path, introspect=False)
        return plain(proxy.GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE))

    def item_call(self, item, method, *args):
        proxy = self.bus.get_object(item.bus_name, item.path, introspect=False)
        return getattr(proxy, method)(*args, dbus_interface=ITEM_IFACE)

    def _menu_proxy(self, item):
        menu_path = self.item_properties(item)["Menu"]
        return self.bus.get_object(item.bus_name, menu_path, introspect=False)

    def menu_rows(self, item):
        """The top level of the item's exported menu, in order."""
        _, layout = self._menu_proxy(item).GetLayout(0, -1, dbus.Array([], signature="s"),
                                                     dbus_interface=MENU_IFACE)
        rows = []
        for child in layout[2]:
            row_id, props, _ = child
            props = plain(props)
            rows.append(MenuRow(
                id=int(row_id), label=props.get("label", ""), enabled=props.get("enabled", True),
                visible=props.get("visible", True), separator=props.get("type") == "separator",
                toggle_type=props.get("toggle-type", ""), toggle_state=props.get("toggle-state", -1),
                shortcut=props.get("shortcut", [])))
        return rows

    def menu_row(self, item, text):
        """The row whose label reads `text` on a panel."""
        for row in self.menu_rows(item):
            if row.text == text:
                return row
        raise SessionError("no menu row reads %r" % text)

    def menu_event(self, item, row_id, event="clicked"):
        self._menu_proxy(item).Event(dbus.Int32(row_id), event, dbus.Int32(0, variant_level=1),
                                     dbus.UInt32(int(time.time())), dbus_interface=MENU_IFACE)

    def menu_about_to_show(self, item, row_id=0):
        return bool(self._menu_proxy(item).AboutToShow(dbus.Int32(row_id), dbus_interface=MENU_IFACE))

    def record_signals(self, bus_name, interfaces):
        """Collects every signal of these interfaces from bus_name; returns the growing list
        of (interface, member) pairs (call pump() to let it grow)."""
        seen = []
        unique = bus_name if bus_name.startswith(":") else str(self.bus.get_name_owner(bus_name))
        for interface in interfaces:
            def handler(*args, _interface=interface, **kwargs):
                seen.append((_interface, kwargs["member"]))
            self._signals.append(self.bus.add_signal_receiver(
                handler, dbus_interface=interface, bus_name=unique, member_keyword="member"))
        return seen

    def screenshot(self, path):
        subprocess.run(["import", "-display", ":%d" % self.display, "-window", "root", path],
                       check=True, env=self.env, timeout=30)


# -- the stand-in watcher (a child process of the session) -------------------------------

class _Watcher(dbus.service.Object):
    """org.kde.StatusNotifierWatcher as a panel offers it, plus a control interface for tests."""

    def __init__(self, bus, host_registered):
        super().__init__(bus, WATCHER_PATH)
        self.items = []
        self.host_registered = host_registered

    @dbus.service.method(WATCHER_IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The argument is a bus name (the path is then the standard one) or an object path
        # on the caller's connection.
        if service.startswith("/"):
            entry = "%s%s" % (sender, service)
        else:
            entry = "%s/StatusNotifierItem" % service
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER_IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        self.SetHostRegistered(True)

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method("de.vendaro.test.Watcher", in_signature="b")
    def SetHostRegistered(self, registered):
        was = self.host_registered
        self.host_registered = bool(registered)
        if self.host_registered and not was:
            self.StatusNotifierHostRegistered()

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host_registered),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties()
        if interface != WATCHER_IFACE or name not in props:
            raise dbus.exceptions.DBusException("no property %s.%s" % (interface, name),
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties() if interface == WATCHER_IFACE else {}

    # dbus-python leaves properties out of its introspection data, and QDBusInterface (which
    # Qt uses to ask for IsStatusNotifierHostRegistered) reads only declared properties.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_INTROSPECTION


def serve_watcher(host_after):
    bus = dbus.SessionBus(mainloop=DBusGMainLoop())
    watcher = _Watcher(bus, host_registered=host_after <= 0)
    name = dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True)
    if host_after > 0:
        GLib.timeout_add(int(host_after * 1000), lambda: watcher.SetHostRegistered(True) and False)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del name


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a command in a private desktop session")
    run.add_argument("--no-watcher", action="store_true", help="no stand-in watcher (e.g. to run a real panel)")
    run.add_argument("--host-after", type=float, default=0.0, help="seconds until the watcher reports a host")
    run.add_argument("--keep", action="store_true", help="print the environment and wait for Ctrl+C afterwards")
    run.add_argument("argv", nargs=argparse.REMAINDER)
    watcher = commands.add_parser("serve-watcher", help=argparse.SUPPRESS)
    watcher.add_argument("--host-after", type=float, default=0.0)
    args = parser.parse_args(argv)

    if args.command == "serve-watcher":
        serve_watcher(args.host_after)
        return 0

    command = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
    if not command:
        parser.error("run needs a command")
    with DesktopSession(watcher=not args.no_watcher, host_after=args.host_after) as session:
        if args.keep:
            print("DISPLAY=:%d DBUS_SESSION_BUS_ADDRESS=%s HOME=%s" %
                  (session.display, session.bus_address, session.env["HOME"]), file=sys.stderr, flush=True)
        # Ctrl+C and a ctest timeout (SIGTERM) still tear the session down.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        try:
            code = session.run(command, cwd=os.getcwd())
            if args.keep:
                signal.pause()
        except KeyboardInterrupt:
            code = 130
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
