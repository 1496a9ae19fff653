"""Loads a desktop entry with GLib's parser and launches it, as a GNOME session would.

Usage: glib_launch.py ENTRY OUTPUT
Exits 0 once OUTPUT exists (the launched program writes it), 2 when GLib rejects the entry,
3 when nothing arrives in time.
"""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


def main():
    entry, output = sys.argv[1], sys.argv[2]
    try:
        app = Gio.DesktopAppInfo.new_from_filename(entry)
    except TypeError:  # the constructor returned NULL
        app = None
    if app is None:
        print("GLib rejects the entry", file=sys.stderr)
        return 2
    app.launch([], None)
    deadline = time.monotonic() + 30
    while not os.path.exists(output):
        if time.monotonic() > deadline:
            print("the launched program wrote nothing", file=sys.stderr)
            return 3
        time.sleep(0.02)
    return 0


if __name__ == "__main__":
    sys.exit(main())
