#!/usr/bin/python3
"""The windows GNOME Shell has matched to applications, as its Introspect service lists them
on the session bus: one line a window, "APP-ID WIDTH HEIGHT TITLE" (the size is the frame's).

GNOME Shell 43 answers only the portal backends' bus names unless it runs in unsafe mode;
on the test's own bus this client takes one of those names first.

    gnome_shell_windows.py
"""
import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.impl.portal.desktop.gnome"

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (PORTAL, 4)), None, 0, 5000).unpack()[0]
if owned != 1:
    sys.exit(f"FAIL: could not take the bus name {PORTAL} (RequestName said {owned})")
try:
    windows = bus.call_sync("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                            "org.gnome.Shell.Introspect", "GetWindows", None, None, 0,
                            5000).unpack()[0]
except GLib.Error as error:
    sys.exit(f"FAIL: GNOME Shell lists no windows: {error.message}")
for window in windows.values():
    print(window.get("app-id", "-"), window.get("width", 0), window.get("height", 0),
          window.get("title", ""))
