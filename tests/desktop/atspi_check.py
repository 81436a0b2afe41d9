#!/usr/bin/python3
"""Reads the running program through AT-SPI, as a screen reader does, and checks it.

    atspi_check.py controls WINDOW-ID    every control's role, name, description and value,
                                         and values that follow arrow clicks
    atspi_check.py dialogs WINDOW-ID ja|en   the save dialog and the text box's menu in
                                         Qt's own Japanese or English
    atspi_check.py text WINDOW-ID        the text box's text by every boundary at every
                                         offset, each call bounded in time

Clicks go through xdotool at the controls' designed places inside the window. Every wait is
bounded; on failure the tree as read is printed.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

import pyatspi  # noqa: E402

STEPS = 32
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def until(seconds, probe):
    """probe() every 50 ms, serving AT-SPI events meanwhile, until it is truthy."""
    deadline = time.monotonic() + seconds
    while True:
        while GLib.MainContext.default().iteration(False):
            pass
        try:
            value = probe()
        except GLib.Error:
            value = None
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def click(window, x, y, button=1):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y),
                    "click", str(button)], check=True)


def client_origin(window):
    """Where the X server puts the window's client area on the screen."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                          check=True).stdout
    return tuple(int(re.search(rf"Absolute upper-left {axis}:\s+(-?\d+)", info).group(1))
                 for axis in "XY")


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)


def value_of(node):
    try:
        return node.queryValue()
    except NotImplementedError:
        return None


def describe(node, depth=0, out=None):
    out = [] if out is None else out
    value = value_of(node)
    shown = f" value={value.currentValue:g}" if value else ""
    out.append(f"{'  ' * depth}[{node.getRoleName()}] {node.name!r}"
               f" desc={node.description!r}{shown}")
    for child in node:
        if child is not None:
            describe(child, depth + 1, out)
    return out


def application():
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == "borvwaved":
                return app
        return None
    app = until(20, find)
    if not app:
        desktop = pyatspi.Registry.getDesktop(0)
        sys.exit("FAIL: no application 'borvwaved' on the accessibility bus; there are: "
                 + ", ".join(repr(a.name) for a in desktop if a is not None))
    return app


def main_frame(app):
    frame = until(10, lambda: next((c for c in app if c is not None and c.name == "Borv ver1.0a"), None))
    if not frame:
        sys.exit("FAIL: no top-level 'Borv ver1.0a'; the application holds:\n"
                 + "\n".join(describe(app)))
    return frame


def fresh(node):
    # libatspi keeps names and children it has read; a property read after a change must
    # come from the program.
    node.clear_cache()
    return node


def share(step_value):
    """The whole per cent of -128..127 that a bar at the step's value fills, rounded."""
    return round((step_value + 128) * 100 / 255)


def left(node):
    return node.queryComponent().getExtents(pyatspi.WINDOW_COORDS).x


def check_controls(window):
    app = application()
    # Registered first: the program hears of a listener a moment later and only then sends.
    changes = []
    listener = Atspi.EventListener.new(lambda event: changes.append(event.source.get_name()))
    listener.register("object:property-change:accessible-value")
    # The text box's events in the order they come, for the focus that Tab gives it.
    box_events = []
    box_listener = Atspi.EventListener.new(
        lambda event: box_events.append(event.type) if event.source.get_name() == "波形データの配列"
        and (event.type != "object:state-changed:focused" or event.detail1) else None)
    box_listener.register("object:state-changed:focused")
    box_listener.register("object:text-selection-changed")
    frame = main_frame(app)
    check(frame.getRole() == pyatspi.ROLE_FRAME, f"the window is a {frame.getRoleName()}, not a frame")
    check(frame.description != "", "the window has no description")

    children = [c for c in frame if c is not None]
    by_role = {}
    for c in children:
        by_role.setdefault(c.getRole(), []).append(c)

    # Rows: role, count, and what each must be (numbered ones in column order, left to right).
    bars = sorted(by_role.get(pyatspi.ROLE_PROGRESS_BAR, []), key=left)
    scrolls = sorted(by_role.get(pyatspi.ROLE_SCROLL_BAR, []), key=left)
    check(len(bars) == STEPS, f"{len(bars)} progress bars, not {STEPS}")
    check(len(scrolls) == STEPS, f"{len(scrolls)} scroll bars, not {STEPS}")
    # A scroll bar reads the step's value; a bar the share of -128..127 that it fills.
    for kind, column, want, what in (
            ("bar", bars, (share(0), 0, 100), "the share 50 in 0..100"),
            ("scroll bar", scrolls, (0, -128, 127), "the step's value 0 in -128..127")):
        for k, node in enumerate(column, start=1):
            check(node.name == f"ステップ {k}", f"{kind} in column {k} is named {node.name!r}")
            check(f"ステップ {k}" in node.description,
                  f"{kind} {k}'s description {node.description!r} does not name its step")
            v = value_of(node)
            if check(v is not None, f"{kind} {k} has no value"):
                check((v.currentValue, v.minimumValue, v.maximumValue) == want,
                      f"{kind} {k} reads {v.currentValue:g} in {v.minimumValue:g}..{v.maximumValue:g},"
                      f" not {what}")

    labels = by_role.get(pyatspi.ROLE_LABEL, [])
    hex_labels = sorted((l for l in labels if l.name == "00"), key=left)
    check(len(hex_labels) == STEPS, f"{len(hex_labels)} labels '00', not {STEPS}")
    for k, node in enumerate(hex_labels, start=1):
        check(f"ステップ {k}" in node.description,
              f"label {k}'s description {node.description!r} does not name its step")
    names = sorted(l.name for l in labels if l.name != "00")
    check(names == sorted(["50", "波形データ", "出力レベル"]), f"the other labels are {names}")

    buttons = {b.name: b for b in by_role.get(pyatspi.ROLE_PUSH_BUTTON, [])}
    check(sorted(buttons) == sorted(["１秒視聴", "ATS用WAVE", "配列展開", "配列クリア"]),
          f"the buttons are {sorted(buttons)}")
    for name, button in buttons.items():
        check(button.description != "", f"button {name} has no description")

    texts = by_role.get(pyatspi.ROLE_TEXT, [])
    if check(len(texts) == 1, f"{len(texts)} text boxes, not 1"):
        edit = texts[0]
        check(edit.name == "波形データの配列", f"the text box is named {edit.name!r}")
        check(edit.description != "", "the text box has no description")
        text = edit.queryText()
        check(text.getText(0, -1) == "0" * 64, f"the text box holds {text.getText(0, -1)!r}")
        check(edit.getState().contains(pyatspi.STATE_EDITABLE), "the text box is not editable")

    spins = by_role.get(pyatspi.ROLE_SPIN_BUTTON, [])
    level = spins[0] if len(spins) == 1 else None
    if check(level is not None, f"{len(spins)} spin buttons, not 1"):
        check(level.name == "出力レベル", f"the level is named {level.name!r}")
        check(level.description != "", "the level has no description")
        v = value_of(level)
        check(v and (v.currentValue, v.minimumValue, v.maximumValue) == (50, 0, 100),
              "the level does not read 50 in 0..100")
        arrows = sorted(a.name for a in level)
        check(arrows == sorted(["出力レベルを減らす", "出力レベルを増やす"]), f"the level's arrows are {arrows}")

    # Every object under the window has a name, and nothing is an anonymous filler.
    def walk(node):
        for c in node:
            if c is None:
                continue
            check(c.name.strip() != "", f"a {c.getRoleName()} without a name")
            check(c.getRole() not in (pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL, pyatspi.ROLE_UNKNOWN),
                  f"{c.name!r} is a {c.getRoleName()}")
            walk(c)
    walk(frame)
    print(f"controls: {len(children)} under the frame: {len(bars)} bars, {len(scrolls)} scroll bars,"
          f" {len(labels)} labels, {len(buttons)} buttons, {len(texts)} text box, {len(spins)} level")

    # Places as the X server has them: the window's client area where xwininfo puts it, each
    # control at its designed place inside. (xdotool 3.20160805's getwindowgeometry adds the
    # frame's offset inside a reparenting window manager's frame once more: 1 and 20 px under
    # openbox. Its mousemove --window is right.)
    origin = client_origin(window)
    places = [("the window", frame, (0, 0, 539, 340)), ("bar 1", bars[0], (8, 24, 17, 132)),
              ("label 1", hex_labels[0], (8, 160, 17, 17)),
              ("scroll bar 32", scrolls[-1], (504, 184, 17, 80))]
    places += [(f"button {name}", buttons[name], place) for name, place in
               (("１秒視聴", (368, 304, 75, 25)), ("配列展開", (8, 304, 73, 25)))]
    if texts:
        places.append(("the text box", texts[0], (8, 272, 513, 20)))
    if level:
        places.append(("the level", level, (328, 312, 25, 17)))
    for what, node, (x, y, w, h) in places:
        want = (origin[0] + x, origin[1] + y, w, h)
        got = tuple(node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
        check(got == want, f"{what} is reported at {got} on the screen, not at {want}")
    print(f"places: the window's client area at {origin} as X has it; {len(places)} controls there")

    if failures:
        return describe(frame)
    until(1, lambda: False)  # the program has learnt of the listeners before the keys

    # Shift+Tab from the first button, three times: the last two buttons, then the box, which
    # selects its text. A reader hears of the focus first, then of the selection.
    for _ in range(3):
        key("shift+Tab")
    until(5, lambda: "object:text-selection-changed" in box_events
          and "object:state-changed:focused" in box_events)
    until(0.3, lambda: False)
    check(box_events[:1] == ["object:state-changed:focused"]
          and "object:text-selection-changed" in box_events,
          f"Tab into the text box told a reader {box_events}: not its focus, then its selection")
    box_listener.deregister("object:state-changed:focused")
    box_listener.deregister("object:text-selection-changed")
    print(f"Tab into the text box: {box_events}")

    level_label = next(l for l in labels if l.name == "50")
    # The right arrow of the level, then the upper arrow of step 1's scroll bar.
    click(window, 347, 320)
    click(window, 16, 190)
    if not until(10, lambda: value_of(level).currentValue == 51 and value_of(scrolls[0]).currentValue == 1
                 and value_of(bars[0]).currentValue == share(1)):
        check(False, f"after the clicks the level reads {value_of(level).currentValue:g} (not 51),"
                     f" step 1 {value_of(scrolls[0]).currentValue:g} (not 1),"
                     f" its bar {value_of(bars[0]).currentValue:g} (not {share(1)})")
    check(value_of(scrolls[1]).currentValue == 0, "step 2 moved with step 1")
    check(until(5, lambda: fresh(hex_labels[0]).name == "01"), f"label 1 reads {hex_labels[0].name!r}")
    check(until(5, lambda: fresh(level_label).name.strip() == "51"),
          f"the level's label reads {level_label.name!r}")
    check(until(5, lambda: {"出力レベル", "ステップ 1"} <= set(changes)),
          f"value-change events came from {changes}, not from the level and step 1")
    listener.deregister("object:property-change:accessible-value")
    print(f"after the clicks: level 51, step 1 reads 1 (scroll bar) and {share(1)} (bar),"
          f" events from {sorted(set(changes))}")
    return describe(frame)


# What Qt's own translations make of the save dialog and of a text box's menu.
EXPECTED = {
    "ja": {"title": "名前を付けて保存", "buttons": {"保存(S)", "キャンセル"},
           "menu": {"元に戻す(U)", "やり直す(R)", "切り取り(T)", "コピー(C)", "貼り付け(P)", "削除", "すべてを選択"}},
    "en": {"title": "Save As", "buttons": {"Save", "Cancel"},
           "menu": {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"}},
}


def check_dialogs(window, language):
    want = EXPECTED[language]
    app = application()
    frame = main_frame(app)
    seen = []
    own = sorted(b.name for b in frame if b is not None and b.getRole() == pyatspi.ROLE_PUSH_BUTTON)
    check(own == sorted(["１秒視聴", "ATS用WAVE", "配列展開", "配列クリア"]),
          f"the program's own buttons read {own}")

    click(window, 485, 316)  # ATS用WAVE
    dialog = until(10, lambda: next((c for c in fresh(app) if c is not None and c.getRole() == pyatspi.ROLE_DIALOG), None))
    if not check(dialog is not None, "no dialog after ATS用WAVE"):
        return [f"[{c.getRoleName()}] {c.name!r}" for c in fresh(app) if c is not None]
    seen += describe(dialog)
    check(dialog.name == want["title"], f"the save dialog's title is {dialog.name!r}, not {want['title']!r}")
    buttons = set()

    def collect(node):
        for c in node:
            if c is None:
                continue
            if c.getRole() == pyatspi.ROLE_PUSH_BUTTON and c.getState().contains(pyatspi.STATE_SHOWING):
                buttons.add(c.name)
            collect(c)
    collect(dialog)
    check(want["buttons"] <= buttons, f"the save dialog's buttons are {sorted(buttons)}, without {sorted(want['buttons'] - buttons)}")
    print(f"save dialog: title {dialog.name!r}, buttons {sorted(want['buttons'] & buttons)}")
    key("Escape")
    check(until(10, lambda: not any(c is not None and c.getRole() == pyatspi.ROLE_DIALOG for c in fresh(app))),
          "the save dialog did not close on Escape")

    # A popup menu is no child of the application (Qt lists only other windows); a screen
    # reader learns of it from the event that it shows, as this does. Registered only now,
    # after the dialog's own flood of such events.
    shown = []
    listener = Atspi.EventListener.new(lambda event: shown.append(event.source))
    listener.register("object:state-changed:showing")
    until(1, lambda: False)  # the program has learnt of the listener before the click
    menus = []

    def menu_items():
        while shown:
            source = shown.pop(0)
            try:
                if source.get_role() == Atspi.Role.POPUP_MENU:
                    menus.append(source)
            except GLib.Error:
                pass  # an object that has gone already
        if not menus:
            return None
        # A menu item's name carries its shortcut after a tab.
        return {i.name.split("\t")[0] for i in menus[-1] if i is not None and i.getRole() == pyatspi.ROLE_MENU_ITEM}
    # The right click again if no menu is heard of: the program may have learnt of the
    # listener only after the first.
    items = set()
    for _ in range(3):
        click(window, 100, 282, button=3)  # the text box's context menu
        items = until(5, menu_items) or set()
        if items:
            break
        key("Escape")
    listener.deregister("object:state-changed:showing")
    if menus:
        seen += describe(menus[-1])
    check(want["menu"] <= items, f"the text box's menu holds {sorted(items)}, without {sorted(want['menu'] - items)}")
    print(f"text box menu: {sorted(want['menu'] & items)}")
    key("Escape")
    return seen


# AT-SPI's boundary kinds (Atspi.TextBoundaryType) by name. Qt's bridge hands a word's start
# and end kinds (and a sentence's, a line's) to the box as one kind: each pair answers alike.
BOUNDARIES = {"char": 0, "word-start": 1, "word-end": 2, "sentence-start": 3,
              "sentence-end": 4, "line-start": 5, "line-end": 6}
LINES = ("line-start", "line-end")
# Long enough that the box shows only a window of it; words and sentences throughout.
LONG_TEXT = ("7F 80 0A BC. 12 34! 56 78? " * 456)[:12297]
WORDS_TEXT = "7F 80. 0A BC"
# What a call must answer where the text and its offset fix it: text, call, kind, offset ->
# (string, start, end).
EXACT = {
    ("zeros", "at", "word-start", 64): ("", 64, 64),
    ("zeros", "at", "sentence-start", 64): ("", 64, 64),
    ("zeros", "at", "word-start", 0): ("0" * 64, 0, 64),
    ("zeros", "at", "word-end", 63): ("0" * 64, 0, 64),
    ("zeros", "before", "word-start", 64): ("0" * 64, 0, 64),
    ("zeros", "at", "line-start", 64): ("0" * 64, 0, 64),
    ("zeros", "at", "char", 64): ("", 64, 64),
    ("zeros", "before", "char", 64): ("0", 63, 64),
    ("words", "at", "word-start", 0): ("7F ", 0, 3),
    ("words", "at", "word-end", 4): ("80. ", 3, 7),
    ("words", "before", "word-start", 7): ("80. ", 3, 7),
    ("words", "after", "word-start", 0): ("80. ", 3, 7),
    ("words", "at", "word-start", 12): ("", 12, 12),
    ("words", "before", "word-start", 12): ("BC", 10, 12),
    ("words", "at", "sentence-start", 2): ("7F 80. ", 0, 7),
    ("words", "at", "sentence-end", 9): ("0A BC", 7, 12),
    ("words", "after", "sentence-start", 0): ("0A BC", 7, 12),
    ("words", "before", "sentence-start", 12): ("0A BC", 7, 12),
    ("words", "after", "sentence-start", 7): ("", 12, 12),
    ("words", "before", "sentence-start", 3): ("", 0, 0),
    ("words", "at", "line-end", 12): (WORDS_TEXT, 0, 12),
    ("words", "after", "line-start", 5): ("", 12, 12),
    ("empty", "at", "word-start", 0): ("", 0, 0),
    ("empty", "at", "line-start", 0): ("", 0, 0),
    ("empty", "before", "sentence-start", 0): ("", 0, 0),
    ("empty", "after", "char", 0): ("", 0, 0),
}
CALL_MS = 5000  # a call answers in milliseconds; Qt's loop at the end never answers


class Hung(Exception):
    pass


class TextBox:
    """The box's Text interface called straight over the accessibility bus, each call with
    a deadline of its own, so that a program that stops answering fails the call at once."""

    def __init__(self, node):
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE,
                                    CALL_MS, None).unpack()[0]
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.name, self.path = node.app.bus_name, node.path
        self.calls = 0
        self.slowest = 0.0

    def call(self, method, args, reply, interface="org.a11y.atspi.Text"):
        started = time.monotonic()
        try:
            result = self.bus.call_sync(self.name, self.path, interface, method, args,
                                        GLib.VariantType(reply), Gio.DBusCallFlags.NONE, CALL_MS,
                                        None).unpack()
        except GLib.Error as error:
            if error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.TIMED_OUT):
                raise Hung(f"{method}{args.unpack()} got no answer in {CALL_MS} ms") from None
            raise
        finally:
            self.calls += 1
            self.slowest = max(self.slowest, time.monotonic() - started)
        return result

    def boundary(self, call, kind, offset):
        method = {"at": "GetTextAtOffset", "before": "GetTextBeforeOffset",
                  "after": "GetTextAfterOffset"}[call]
        return self.call(method, GLib.Variant("(iu)", (offset, BOUNDARIES[kind])), "(sii)")

    def whole(self):
        return self.call("GetText", GLib.Variant("(ii)", (0, -1)), "(s)")[0]

    def caret(self):
        return self.call("Get", GLib.Variant("(ss)", ("org.a11y.atspi.Text", "CaretOffset")),
                         "(v)", "org.freedesktop.DBus.Properties")[0]


def sweep(box, name, shown):
    """Every kind and call at the offsets of the table; what each answers must hold
    together: the string is the text between the offsets given, an item holds its offset,
    the one before ends where it begins and the one after begins where it ends, the end
    of the text gives an empty item, an offset outside the text none."""
    n = len(shown)
    caret = box.caret()
    if n <= 100:
        offsets = list(range(-3, n + 3))
    else:
        offsets = [-3, -2, -1, 0, 1, 2, 13, n // 2, n - 14, n - 3, n - 2, n - 1, n, n + 1, n + 2]
    offsets += [n + 1000, -1000]
    exact = {key[1:]: value for key, value in EXACT.items() if key[0] == name}
    if name == "long":
        # The window ends where the text does, in "... 56 78? 7F 80 0A BC.".
        exact.update({("at", "sentence-start", n - 1): ("7F 80 0A BC.", n - 12, n),
                      ("before", "word-start", n): ("BC.", n - 3, n),
                      ("before", "char", n): (".", n - 1, n),
                      ("at", "word-end", n): ("", n, n)})
    at = {}

    def item(kind, offset):
        if (kind, offset) not in at:
            at[kind, offset] = box.boundary("at", kind, offset)
        return at[kind, offset]

    for kind in BOUNDARIES:
        for offset in offsets:
            o = caret if offset == -2 else n if offset == -1 else offset
            for call in ("at", "before", "after"):
                got = tuple(item(kind, offset) if call == "at" else box.boundary(call, kind, offset))
                row = f"{name}: {call} {kind} offset {offset} (of {n}) answered {got[:1][0][:20]!r} {got[1:]}"
                want = exact.get((call, kind, offset))
                if want is not None:
                    check(got == want, f"{row}, not {want[0][:20]!r} {want[1:]}")
                text, start, end = got
                if not 0 <= o <= n:
                    check(got == ("", -1, -1), f"{row}: outside the text, not ('', -1, -1)")
                    continue
                if not check(0 <= start <= end <= n and text == shown[start:end],
                             f"{row}: not the text between its offsets"):
                    continue
                here = item(kind, o) if call != "at" else got
                if call == "at":
                    if kind in LINES:
                        check((start, end) == (0, n), f"{row}: not the one line (0, {n})")
                    elif o == n:
                        check((start, end) == (n, n), f"{row}: at the end, not ({n}, {n})")
                    else:
                        check(start <= o < end, f"{row}: does not hold its offset")
                        check(kind != "char" or end == start + 1, f"{row}: not one character")
                elif call == "before":
                    if here[1] == 0:
                        check((start, end) == (0, 0), f"{row}: nothing before, not (0, 0)")
                    else:
                        check(start < end == here[1] and tuple(item(kind, start)) == got,
                              f"{row}: not the item that ends where {here[1:]} begins")
                else:
                    if here[2] == n:
                        check((start, end) == (n, n), f"{row}: nothing after, not ({n}, {n})")
                    else:
                        check(end > start == here[2] and tuple(item(kind, start)) == got,
                              f"{row}: not the item that begins where {here[1:]} ends")
    missing = [key for key in exact if key[2] not in offsets]
    check(not missing, f"{name}: the exact rows {missing} name offsets the sweep does not ask")
    print(f"{name}: {n} characters, caret at {caret}; {len(BOUNDARIES)} kinds x {len(offsets)}"
          f" offsets x 3 calls answered ({len(exact)} rows of them exact)")


def check_text(window):
    app = application()
    frame = main_frame(app)
    texts = [c for c in frame if c is not None and c.getRole() == pyatspi.ROLE_TEXT]
    if not check(len(texts) == 1, f"{len(texts)} text boxes, not 1"):
        return describe(frame)
    box = TextBox(texts[0])
    started = time.monotonic()
    clip = None

    def holds(wanted):
        return until(10, lambda: wanted(box.whole()))

    def into_box(*keys):
        click(window, 264, 282)
        key("ctrl+a")
        for k in keys:
            k()
    try:
        holds(lambda t: t == "0" * 64) or check(False, f"the box starts with {box.whole()!r}")
        sweep(box, "zeros", "0" * 64)
        into_box(lambda: subprocess.run(["xdotool", "type", "--delay", "20", WORDS_TEXT], check=True))
        if check(holds(lambda t: t == WORDS_TEXT), f"typed, the box holds {box.whole()!r}"):
            sweep(box, "words", WORDS_TEXT)
        click(window, 124, 316)  # 配列クリア
        if check(holds(lambda t: t == ""), f"after 配列クリア the box holds {box.whole()!r}"):
            sweep(box, "empty", "")
        with tempfile.NamedTemporaryFile("w", dir=os.environ.get("TMPDIR"), delete=False) as f:
            f.write(LONG_TEXT)
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i", f.name],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until(5, lambda: "UTF8_STRING" in subprocess.run(
            ["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
            capture_output=True, text=True).stdout)
        into_box(lambda: key("ctrl+v"))
        # The box shows a window of the text: its last part, as the cursor is at the end.
        shown = holds(lambda t: 0 < len(t) < len(LONG_TEXT) and LONG_TEXT.endswith(t))
        if check(shown, f"pasted, the box shows {len(box.whole())} characters, not a window at"
                        f" the end of the {len(LONG_TEXT)} pasted"):
            sweep(box, "long", box.whole())
    except Hung as hung:
        check(False, f"the program stopped answering after {box.calls} calls: {hung}")
        return ["nothing more: the program no longer answers"]
    finally:
        if clip:
            clip.kill()
            clip.wait()
            os.unlink(f.name)
        print(f"{box.calls} calls in {time.monotonic() - started:.1f} s, the slowest"
              f" {box.slowest * 1000:.0f} ms")
    return describe(frame)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("controls", "dialogs", "text"):
        sys.exit(__doc__)
    window = sys.argv[2]
    if sys.argv[1] == "controls":
        seen = check_controls(window)
    elif sys.argv[1] == "text":
        seen = check_text(window)
    else:
        seen = check_dialogs(window, sys.argv[3])
    if failures:
        print("FAIL:\n  " + "\n  ".join(failures), file=sys.stderr)
        print("what was read:\n" + "\n".join(seen), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
