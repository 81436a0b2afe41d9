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
    wayland_screen.py fit X Y SECONDS          waits until every control lies wholly inside
                        the client area: each one's far edges drawn as its near ones and the
                        window's background just past them
    wayland_screen.py titlebar-icon X Y        whether the title bar (above the client area,
                        across its width) shows the program's icon: "shown" or "none"
    wayland_screen.py net-wm-icon PNG          reads xprop's 32c print of _NET_WM_ICON on
                        stdin: 0 if it holds PNG's image as it is (desktop/draw-icon's RGBA);
                        prints the sizes it holds
"""
import re
import struct
import subprocess
import sys
import time
import zlib

STEPS = 32
PITCH = 16          # columns of numbered controls
BAR = (8, 24, 17, 132)      # left, top, width, height of step 1's bar in the client area
LABEL = (8, 160, 17, 17)
SCROLL = (8, 184, 17, 80)
EDIT = (8, 272, 513, 20)
BUTTONS = [(368, 304, 75, 25), (448, 304, 75, 25), (8, 304, 73, 25), (88, 304, 73, 25)]
LEVEL = (288, 312, 33, 17)
UPDOWN = (328, 312, 25, 17)
# Controls whose outline is drawn on all four sides, and the rows of numbered ones (drawn
# side by side, 1 pixel overlapping: their lower edges only).
OUTLINED = {"the text box": EDIT, "the level arrows": UPDOWN, "button 1": BUTTONS[0],
            "button 2": BUTTONS[1], "button 3": BUTTONS[2], "button 4": BUTTONS[3]}
COLUMNS = {"bar": BAR, "scroll bar": SCROLL}
# The icon's colours (desktop/draw-icon): its background and its bars, which keep their
# colour when a title bar shows the icon scaled down.
ICON_COLOURS = [(0x1f, 0x2d, 0x45), (0x3f, 0xa7, 0xd6)]


class Screen:
    def __init__(self):
        data = subprocess.run(["xwd", "-root", "-silent"], check=True,
                              stdout=subprocess.PIPE).stdout
        header = struct.unpack(">25I", data[:100])
        size, self.width, self.height = header[0], header[4], header[5]
        self.stride, colours = header[12], header[19]
        if header[7] == 0 and header[11] == 32 and self.stride == 4 * self.width:
            self.pixels = data[size + 12 * colours:]
        else:
            # A screen xwd gives in another layout (24 bits a pixel on an Xvfb without a
            # compositor): ImageMagick reads it into the same bytes, blue first.
            self.pixels = subprocess.run(["convert", "xwd:-", "bgra:-"], input=data, check=True,
                                         stdout=subprocess.PIPE).stdout
            self.stride = 4 * self.width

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
            # A fill starts one pixel inside its bar's border; 32 of them side by side, each
            # after a border that is not blue (a blue desktop is no row of bars).
            starts = [x + PITCH * k for k in range(STEPS)]
            if x < 1 or starts[-1] + 13 >= screen.width or not all(
                    not blue(screen.rgb(s - 1, y)) and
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


def near(p, q, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(p, q))


def check_fit(screen, origin):
    """Controls not wholly inside the client area, in words; empty if all are. A control cut
    by the client's edge lacks its far outline, and past that edge lies the frame or the
    desktop, not the window's background."""
    wrong = []
    background = screen.rgb(origin[0] + 2, origin[1] + 2)
    if screen.height <= origin[1] + max(r[1] + r[3] for r in OUTLINED.values()):
        return ["the screen ends above the controls"]
    for name, rect in OUTLINED.items():
        left, top, width, height = at(origin, rect)
        cx, cy = left + width // 2, top + height // 2
        edges = {"lower": (screen.rgb(cx, top), screen.rgb(cx, top + height - 1),
                           screen.rgb(cx, top + height)),
                 "right": (screen.rgb(left, cy), screen.rgb(left + width - 1, cy),
                           screen.rgb(left + width, cy))}
        for edge, (near_side, far_side, past) in edges.items():
            if not near(near_side, far_side):
                wrong.append(f"{name} lacks its {edge} edge ({far_side}, its other side {near_side})")
            elif past != background:
                wrong.append(f"past {name}'s {edge} edge lies {past}, not the window's {background}")
    for name, rect in COLUMNS.items():
        for k in (0, STEPS - 1):
            left, top, width, height = at(origin, rect, k)
            cx = left + width // 2
            far_side, past = screen.rgb(cx, top + height - 1), screen.rgb(cx, top + height)
            if far_side == background or past != background:
                wrong.append(f"{name} {k + 1} does not end at its lower edge ({far_side}, then {past})")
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
    # The first frame may still be coming in, and a window manager that reports its frame
    # late may still move the window: the designed controls must hold on a settled one.
    settled = {"origin": origin, "wrong": []}

    def probe_settled():
        screen = Screen()
        settled["origin"] = find_bars(screen) or settled["origin"]
        settled["wrong"] = check_controls(screen, settled["origin"])
        return None if settled["wrong"] else settled["origin"]
    if until(2, probe_settled) is None:
        sys.exit("FAIL: the window is not as designed: " + "; ".join(settled["wrong"]))
    origin = settled["origin"]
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


def fit(x, y, seconds):
    wrong = until(seconds, lambda: check_fit(Screen(), (x, y)) or None)
    if wrong:
        sys.exit("FAIL: not every control lies inside the client area: " + "; ".join(wrong))


def titlebar_icon(x, y):
    """The title bar is the band of the window's own frame above the client area: every
    row from the client's top up to where the desktop shows, within the client's width."""
    screen = Screen()
    width = BUTTONS[1][0] + BUTTONS[1][2]
    found = [0] * len(ICON_COLOURS)
    for py in range(max(0, y - 60), y):
        for px in range(x, min(screen.width, x + width)):
            p = screen.rgb(px, py)
            for i, c in enumerate(ICON_COLOURS):
                found[i] += near(p, c, 10)
    # Shown 16 pixels wide (openbox), little of the bars keeps their colour.
    print("shown" if found[0] >= 8 and found[1] >= 2 else "none")


def png_rgba(path):
    """desktop/draw-icon's PNG: 8-bit RGBA, not interlaced, each row unfiltered."""
    data = open(path, "rb").read()
    width, height = struct.unpack(">II", data[16:24])
    chunks, at_byte = b"", 8
    while at_byte < len(data):
        length, kind = struct.unpack(">I4s", data[at_byte:at_byte + 8])
        if kind == b"IDAT":
            chunks += data[at_byte + 8:at_byte + 8 + length]
        at_byte += 12 + length
    raw = zlib.decompress(chunks)
    rows = [raw[r * (4 * width + 1):(r + 1) * (4 * width + 1)] for r in range(height)]
    if any(row[0] != 0 for row in rows):
        sys.exit(f"FAIL: {path} has filtered rows; desktop/draw-icon writes none")
    return width, height, [row[1:] for row in rows]


def net_wm_icon(path):
    numbers = [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+", sys.stdin.read().split("=", 1)[-1])]
    width, height, rows = png_rgba(path)
    want = [(r[4 * i + 3] << 24) | (r[4 * i] << 16) | (r[4 * i + 1] << 8) | r[4 * i + 2]
            for r in rows for i in range(width)]
    def same(got, drawn):
        # A window system keeps a pixmap premultiplied: a pixel partly transparent (the
        # rounded corners) comes back within the rounding of its alpha.
        alpha = drawn >> 24
        if alpha == 0 or (got >> 24) != alpha:
            return alpha == 0 and (got >> 24) == 0
        slack = 255 // alpha + 1
        return all(abs((got >> s & 255) - (drawn >> s & 255)) <= slack for s in (0, 8, 16))

    sizes, matched, i = [], False, 0
    while i + 2 <= len(numbers):
        w, h = numbers[i], numbers[i + 1]
        sizes.append(f"{w}x{h}")
        matched |= (w, h) == (width, height) and len(numbers) >= i + 2 + w * h and all(
            same(g, d) for g, d in zip(numbers[i + 2:i + 2 + w * h], want))
        i += 2 + w * h
    print(" ".join(sizes) or "none")
    sys.exit(0 if matched else 1)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "shown":
        shown(float(args[0]), float(args[1]))
    elif command == "changed":
        changed(int(args[0]), int(args[1]), float(args[2]))
    elif command == "close":
        close_button(int(args[0]), int(args[1]))
    elif command == "fit":
        fit(int(args[0]), int(args[1]), float(args[2]))
    elif command == "titlebar-icon":
        titlebar_icon(int(args[0]), int(args[1]))
    elif command == "net-wm-icon":
        net_wm_icon(args[0])
    else:
        sys.exit(__doc__)
