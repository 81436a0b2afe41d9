#!/usr/bin/python3
"""What the X screen of a nested compositor shows of the program's window, read back as
pixels (xwd of the root window of $DISPLAY). The window is found by its 32 step bars, whose
lower halves are filled at the start (step value 0); every other check is made at the
designed places relative to that.

    wayland_screen.py shown START-MS SECONDS   waits until the window is on screen (START-MS:
                        the launch, epoch ms), checks the designed controls; prints
                        "X Y MS": the client area's origin on screen and when it was seen
    wayland_screen.py changed X Y SECONDS      waits until step 1's label differs from
                        step 2's (step 1 was raised); prints how long that took
    wayland_screen.py close X Y                prints where the title bar's close button is
"""
import re
import struct
import subprocess
import sys
import time

STEPS = 32
PITCH = 16          # columns of numbered controls
BAR = (8, 24, 17, 132)      # left, top, width, height of step 1's bar in the client area
LABEL = (8, 160, 17, 17)
SCROLL = (8, 184, 17, 80)
EDIT = (8, 272, 513, 20)
BUTTONS = [(368, 304, 75, 25), (448, 304, 75, 25), (8, 304, 73, 25), (88, 304, 73, 25)]
LEVEL = (288, 312, 33, 17)


class Screen:
    def __init__(self):
        data = subprocess.run(["xwd", "-root", "-silent"], check=True,
                              stdout=subprocess.PIPE).stdout
        header = struct.unpack(">25I", data[:100])
        size, self.width, self.height = header[0], header[4], header[5]
        self.stride, colours = header[12], header[19]
        if header[11] != 32 or header[7] != 0:
            sys.exit("FAIL: the screen is not 32 bits per pixel, least significant byte first")
        self.pixels = data[size + 12 * colours:]

    def rgb(self, x, y):
        o = y * self.stride + 4 * x
        b, g, r = self.pixels[o:o + 3]
        return r, g, b

    def box(self, left, top, width, height):
        return [self.rgb(x, y) for y in range(top, top + height) for x in range(left, left + width)]

    def raw(self, left, top, width, height):
        return b"".join(self.pixels[y * self.stride + 4 * left:y * self.stride + 4 * (left + width)]
                        for y in range(top, top + height))


def blue(p):
    return p[2] - p[0] > 80 and p[2] > 120


def dark(p):
    return sum(p) < 300


def white(p):
    return p == (255, 255, 255)


# Twelve pixels in a row with a strong blue (bytes blue, green, red, unused).
BLUE_RUN = re.compile(rb"(?:[\x80-\xff][\x00-\xff][\x00-\x60][\x00-\xff]){12}", re.S)


def find_bars(screen):
    """The client area's origin, from the bars' fill; None if they are not shown. Every
    eighth row is enough to meet a fill 65 rows high."""
    for y in range(0, screen.height, 8):
        row = screen.pixels[y * screen.stride:y * screen.stride + 4 * screen.width]
        for m in BLUE_RUN.finditer(row):
            if m.start() % 4:
                continue
            x = m.start() // 4
            # A fill starts one pixel inside its bar's border; 32 of them side by side.
            starts = [x + PITCH * k for k in range(STEPS)]
            if starts[-1] + 13 >= screen.width or not all(
                    all(blue(screen.rgb(s + i, y)) for i in range(13)) for s in starts):
                continue
            top = y
            while top > 0 and blue(screen.rgb(x + 6, top - 1)):
                top -= 1
            while top > 0 and white(screen.rgb(x + 6, top - 1)):
                top -= 1
            return x - 1 - BAR[0], top - 1 - BAR[1]
    return None


def at(origin, rect, k=0):
    return origin[0] + rect[0] + PITCH * k, origin[1] + rect[1], rect[2], rect[3]


def check_controls(screen, origin):
    """What is not as designed, in words; empty if all is."""
    wrong = []
    for k in range(STEPS):
        left, top, width, height = at(origin, BAR, k)
        column = [screen.rgb(left + width // 2, y) for y in range(top + 1, top + height - 1)]
        filled = sum(map(blue, column)) / len(column)
        if not (dark(screen.rgb(left, top + height // 2)) or screen.rgb(left, top + height // 2)[0] < 200):
            wrong.append(f"bar {k + 1} has no border at its designed place")
        if abs(filled - 0.5) > 0.02:
            wrong.append(f"bar {k + 1} is {filled:.0%} filled, not half (step value 0)")
        label = screen.box(*at(origin, LABEL, k))
        if not any(map(white, label)) or not any(map(dark, label)):
            wrong.append(f"label {k + 1} shows no text on white")
        left, top, width, height = at(origin, SCROLL, k)
        if not any(map(dark, screen.box(left, top, width, 16))) or \
                not any(map(dark, screen.box(left, top + height - 16, width, 16))):
            wrong.append(f"scroll bar {k + 1} shows no arrows at its ends")
    labels = {screen.raw(*at(origin, LABEL, k)) for k in range(STEPS)}
    if len(labels) != 1:
        wrong.append(f"the 32 labels do not all show the same text (00): {len(labels)} kinds")
    left, top, width, height = at(origin, EDIT)
    halves = [screen.box(left + 2, top + 2, width // 2 - 2, height - 4),
              screen.box(left + width // 2, top + 2, width // 2 - 2, height - 4)]
    if not all(any(map(dark, h)) and sum(map(white, h)) > len(h) // 2 for h in halves):
        wrong.append("the text box does not show text across its width on white")
    for n, rect in enumerate(BUTTONS, 1):
        face = screen.box(*at(origin, rect))
        if not any(map(dark, face)) or sum(map(white, face)) > len(face) // 2:
            wrong.append(f"button {n} shows no caption on a button face")
    level = screen.box(*at(origin, LEVEL))
    if not any(map(white, level)) or not any(map(dark, level)):
        wrong.append("the output level shows no number")
    return wrong


def until(seconds, probe):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value is not None or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def shown(start_ms, seconds):
    def probe():
        screen = Screen()
        seen = time.time() * 1000 - start_ms
        origin = find_bars(screen)
        return None if origin is None else (screen, origin, seen)
    found = until(seconds, probe)
    if found is None:
        sys.exit(f"FAIL: no window with 32 step bars on the screen within {seconds} s")
    screen, origin, seen = found
    # The first frame may still be coming in; the designed controls must hold on a settled one.
    wrong = until(2, lambda: check_controls(Screen(), origin) or None)
    if wrong:
        sys.exit("FAIL: the window is not as designed: " + "; ".join(wrong))
    print(origin[0], origin[1], round(seen))


def changed(x, y, seconds):
    start = time.monotonic()

    def probe():
        screen = Screen()
        one, two = (screen.raw(*at((x, y), LABEL, k)) for k in (0, 1))
        return None if one == two else time.monotonic() - start
    took = until(seconds, probe)
    if took is None:
        sys.exit(f"FAIL: step 1's label still reads as step 2's after {seconds} s")
    print(round(took * 1000))


def close_button(x, y):
    """The rightmost glyph of the title bar (the light band right above the client area),
    within the client area's width."""
    screen = Screen()
    background = screen.rgb(x + 30, y + 4)
    right = x + 30
    while right < screen.width - 1 and screen.rgb(right, y + 4) == background:
        right += 1
    top = y - 1
    while top > 0 and sum(screen.rgb(x + 30, top - 1)) > 450:
        top -= 1
    # Not the band's outer few pixels: its corners may be rounded off to the background.
    glyph = [(px, py) for py in range(top + 4, y) for px in range(right - 60, right - 4)
             if dark(screen.rgb(px, py))]
    if not glyph:
        sys.exit(f"FAIL: no close button in the title bar (rows {top} to {y - 1})")
    edge = max(px for px, _ in glyph)
    glyph = [(px, py) for px, py in glyph if px > edge - 14]
    xs, ys = [px for px, _ in glyph], [py for _, py in glyph]
    print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "shown":
        shown(float(args[0]), float(args[1]))
    elif command == "changed":
        changed(int(args[0]), int(args[1]), float(args[2]))
    elif command == "close":
        close_button(int(args[0]), int(args[1]))
    else:
        sys.exit(__doc__)
