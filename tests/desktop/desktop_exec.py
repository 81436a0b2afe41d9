#!/usr/bin/python3
"""Starts what a menu entry starts, as GLib reads it (the parser GNOME and others launch
with): the entry must load (its TryExec found), be shown in menus, and its Exec line must
parse; then this process becomes the program, so that its caller holds the program's PID.

    desktop_exec.py FILE.desktop
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

entry = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if entry is None:
    sys.exit(f"FAIL: GLib does not load {sys.argv[1]} (a bad line, or TryExec not found)")
if not entry.should_show():
    sys.exit("FAIL: the entry is hidden from menus")
ok, argv = GLib.shell_parse_argv(entry.get_commandline())
if not ok or not argv or any(a.startswith("%") for a in argv):
    sys.exit(f"FAIL: Exec {entry.get_commandline()!r} does not name the program alone")
sys.stdout.flush()
os.execv(argv[0], argv)
