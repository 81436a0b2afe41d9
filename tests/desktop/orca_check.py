#!/usr/bin/python3
"""Drives the running program with the keyboard and the pointer while Orca listens, and
checks what Orca says, from the speech log that orca_speech.py writes.

    orca_check.py SCENE WINDOW-ID SPEECH-LOG

Scenes (one CTest entry each, so that each stays short):
    buttons      the window as Orca announces it, and the four buttons by Tab and Shift+Tab
                 and by mouse review
    scrollbar    a step's scroll bar by Tab and its value changes by the arrow keys, and its
                 bar by mouse review at the lowest, middle and highest value
    textbox      the text box by Shift+Tab (read once and whole), typing and the caret in it
    textmoves    word moves (Ctrl+Right, Ctrl+Left) and say all by sentence to, past and back
                 from the ends of the 64 digits and of a text of words and sentences
    longtext     the same through the window of a long pasted text, Home and End moving it
    pointer      mouse review over a label, the level's arrows and the box

The pointer is placed at a control's designed place inside the window, in screen
coordinates computed from where the X server itself says the window's client area stands
(xwininfo), so that what Orca names there proves that the reported places are the real
ones. Every wait is bounded; everything Orca said is printed, step by step.
"""
import os
import re
import subprocess
import sys
import time

SPEAK = "speak"  # what Orca hands its speech server, as orca_speech.py logs it


def col(k):
    """The left edge of step k's column (1..32) in the window."""
    return 8 + 16 * (k - 1)


# Designed places inside the window: a point well inside each control.
BAR = lambda k: (col(k) + 8, 90)  # noqa: E731
LABEL1 = (col(1) + 8, 168)
ARROW_DOWN, ARROW_UP = (334, 320), (347, 320)
BOX = (100, 282)
BUTTONS = {"配列展開": (44, 316), "配列クリア": (124, 316), "１秒視聴": (405, 316),
           "ATS用WAVE": (485, 316)}

WINDOW_DESCRIPTION = "32 ステップの波形を作り、試聴して WAV ファイルに書き出す."
BUTTON_DESCRIPTIONS = {
    "１秒視聴": "波形を 220 Hz の音で 1 秒間鳴らす.",
    "ATS用WAVE": "波形の 1 周期を WAV ファイルに書き出す.",
    "配列展開": "配列の 16 進を波形に読み込む.",
    "配列クリア": "配列を空にする.",
}
WORDS = "7F 80. 0A BC"
# Long enough that the box shows only a window of it, around the caret.
LONG_TEXT = ("7F 80 0A BC. 12 34! 56 78? " * 456)[:12297]
BOX_DESCRIPTION = "32 ステップの値を 16 進 64 桁で表したもの。「配列展開」で波形に読み込む."


def share(step_value):
    return round((step_value + 128) * 100 / 255)


def button(name):
    return [f"{name} push button.", BUTTON_DESCRIPTIONS[name]]


class Speech:
    """The speech log, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        # Only whole lines; a line being written is read next time.
        end = data.rfind(b"\n") + 1
        self.offset += end
        return data[:end].decode("utf-8").splitlines()

    def after(self, act, want, seconds=6.0, quiet=0.3, keep=False):
        """Does act, then collects what is said until every line of want has come, in order,
        and nothing more for `quiet` seconds (or `seconds` have passed). What was said before
        act is dropped, unless keep."""
        heard = self.new() if keep else []
        if not keep:
            self.new()
        act()
        deadline = time.monotonic() + seconds
        last = time.monotonic()
        while time.monotonic() < deadline:
            lines = self.new()
            if lines:
                heard += lines
                last = time.monotonic()
            elif contains(heard, want) and time.monotonic() - last >= quiet:
                break
            time.sleep(0.05)
        return heard


def spoken(lines):
    """What was spoken, without the echo of keys: text as it stands, a character spoken
    alone as "char X"."""
    return [l[len(SPEAK) + 1:] if l.startswith(SPEAK + " ") else l for l in lines
            if l.startswith((SPEAK + " ", "char "))]


def as_line(w):
    """A wanted utterance as a log line: "char X" and "key X" stand for themselves."""
    return w if w.startswith(("char ", "key ")) else f"{SPEAK} {w}"


def contains(lines, want):
    """want appears among the log lines in order (other lines may come between)."""
    it = iter(lines)
    return all(any(line == as_line(w) for line in it) for w in want)


class SceneFailed(Exception):
    pass


class Scene:
    def __init__(self, window, speech):
        self.window = window
        self.speech = speech
        self.failures = []
        self.origin = self._client_origin()
        self.clip = None
        self.held = None

    def _client_origin(self):
        info = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True,
                              check=True).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        return x, y

    def step(self, name, act, want, exact=False, again=None):
        """One action and what Orca must say after it: want in order, and with exact, nothing
        else that is spoken. If want is not heard, again (if given) is done once more. A step
        that fails ends the scene: the steps after it start from where it should have left
        things, and a program that stopped answering would make each of them wait its time
        out."""
        # Where nothing else may be said, listen a little longer for it.
        heard = self.speech.after(act, want, quiet=0.8 if exact else 0.3)
        if again and not contains(heard, want):
            print(f"--- {name}: not heard in time; once more")
            heard += self.speech.after(again, want, quiet=0.3)
        if self.held:
            subprocess.run(["xdotool", "keyup", self.held], check=True)
            self.held = None
        print(f"--- {name}")
        for line in heard:
            print(f"    {line}")
        said = spoken(heard)
        if exact and said != want:
            self.failures.append(f"{name}: Orca said {said}, not exactly {want}")
        elif not contains(heard, want):
            self.failures.append(f"{name}: Orca said {heard}, without {want} in that order")
        if self.failures:
            raise SceneFailed()
        return said

    def key(self, *names):
        return lambda: subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)

    def chord(self, modifier, *names):
        """Keys with a modifier held, as a hand moves word by word: held down until Orca has
        spoken (the step lets it go), since Orca takes a move for the modifier's one only
        while the modifier is down when the move reaches it (xdotool's key ctrl+Right lets
        it go at once, and a loaded machine may bring Orca the release first)."""
        def act():
            self.held = modifier
            subprocess.run(["xdotool", "keydown", "--clearmodifiers", modifier, "key", *names],
                           check=True)
        return act

    def clipboard(self, text):
        """Puts text on the clipboard, served by xclip until the scene ends."""
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "clipboard.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while "UTF8_STRING" not in subprocess.run(
                ["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], capture_output=True,
                text=True).stdout:
            if time.monotonic() > deadline:
                self.failures.append("xclip did not take the clipboard in 5 s")
                raise SceneFailed()
            time.sleep(0.05)

    def end(self):
        if self.clip:
            self.clip.kill()
            self.clip.wait()

    def type(self, text):
        return lambda: subprocess.run(["xdotool", "type", "--delay", "50", text], check=True)

    def point(self, place, nudge=0):
        x, y = self.origin[0] + place[0] + nudge, self.origin[1] + place[1]
        return lambda: subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)

    def review(self, name, place, want):
        """Mouse review: the pointer onto a control. Orca samples the pointer; a move it
        missed under load is made again, one pixel aside, as a user moves on."""
        self.step(name, self.point(place), want, again=self.point(place, nudge=1))


def buttons(s):
    s.step("Tab to the second button", s.key("Tab"), button("ATS用WAVE"))
    s.step("Shift+Tab back to the first", s.key("shift+Tab"), button("１秒視聴"))
    s.step("Shift+Tab round to the last button", s.key("shift+Tab"), button("配列クリア"))
    s.step("Shift+Tab to the third button", s.key("shift+Tab"), button("配列展開"))
    for name, place in BUTTONS.items():
        s.review(f"the pointer on {name}", place, [f"{name} push button."])


def scrollbar(s):
    s.step("Tab to the second button", s.key("Tab"), button("ATS用WAVE"))
    s.step("Tab to step 1's scroll bar", s.key("Tab"),
           ["ステップ 1 scroll bar 0.", "ステップ 1 の値を変える (上ほど大きい)"])
    s.step("Up: one step higher", s.key("Up"), ["1"])
    s.step("End: the lowest value", s.key("End"), ["-128"])
    s.review("the pointer on bar 1 at the lowest value", BAR(1),
             [f"ステップ 1 {share(-128)} percent."])
    s.review("the pointer on bar 2 at zero", BAR(2), [f"ステップ 2 {share(0)} percent."])
    s.step("Home: the highest value", s.key("Home"), ["127"])
    s.review("the pointer on bar 1 at the highest value", BAR(1),
             [f"ステップ 1 {share(127)} percent."])


def textbox(s):
    into_box(s)
    s.step("Home: the caret to the start", s.key("Home"), ["char 0"])
    s.step("typing 7 there", s.type("7"), ["key 7"])
    s.step("Left: onto the 7 typed", s.key("Left"), ["char 7"])
    s.step("End: past the last digit", s.key("End"), ["blank"])


def into_box(s):
    """Shift+Tab from the first button: the last two buttons, then the box, read whole.

    Focus by Tab selects the whole text. Read once, with all 64 digits (Orca tells a run of
    one repeated character by its count: " 64 0 characters")."""
    s.step("Shift+Tab", s.key("shift+Tab"), button("配列クリア"))
    s.step("Shift+Tab", s.key("shift+Tab"), button("配列展開"))
    s.step("Shift+Tab into the text box", s.key("shift+Tab"),
           ["波形データの配列 text.", " 64 0 characters selected.", BOX_DESCRIPTION], exact=True)


def textmoves(s):
    # Orca asks the box for the word and the sentence at the caret after each move, and at
    # the end of the text too: the program answers each and goes on answering. Where the
    # caret does not move (past an end) Orca says nothing but the key.
    into_box(s)
    s.step("Home: the caret to the start", s.key("Home"), ["char 0"])
    # The 64 digits are one word and one sentence.
    s.step("Ctrl+Right: the word, to the end", s.chord("ctrl", "Right"), [" 64 0 characters"],
           exact=True)
    s.step("Ctrl+Right past the end", s.chord("ctrl", "Right"), [], exact=True)
    s.step("say all at the end: nothing left", s.key("KP_Add"), [], exact=True)
    s.step("Ctrl+Left: the word, back to the start", s.chord("ctrl", "Left"),
           [" 64 0 characters"], exact=True)
    s.step("say all from the start: the one sentence", s.key("KP_Add"), [" 64 0 characters"],
           exact=True)
    s.step("End: past the last digit", s.key("End"), ["blank"], exact=True)
    s.step("Ctrl+Left from the end", s.chord("ctrl", "Left"), [" 64 0 characters"], exact=True)
    s.step("Ctrl+Left past the start", s.chord("ctrl", "Left"), [], exact=True)
    # Words and sentences of their own, typed over the whole text.
    s.step("Ctrl+A", s.key("ctrl+a"), ["entire document selected"])
    s.step("typing words and sentences", s.type(WORDS), ["key B", "key C"])
    s.step("Home", s.key("Home"), ["char 7"], exact=True)
    # The box moves by Qt's words, which take a full stop for one of its own.
    for said in ("7F", "80", None, "0A", "BC"):
        s.step(f"Ctrl+Right to the end of {said or 'the full stop'}", s.chord("ctrl", "Right"),
               [said or "char ."], exact=True)
    s.step("Ctrl+Right past the end", s.chord("ctrl", "Right"), [], exact=True)
    s.step("say all at the end: nothing left", s.key("KP_Add"), [], exact=True)
    for said in ("BC", "0A", None, "80", "7F"):
        s.step(f"Ctrl+Left back over {said or 'the full stop'}", s.chord("ctrl", "Left"),
               [said or "char ."], exact=True)
    s.step("Ctrl+Left past the start", s.chord("ctrl", "Left"), [], exact=True)
    s.step("say all from the start: sentence by sentence", s.key("KP_Add"),
           ["7F 80. ", "0A BC"], exact=True)
    s.step("End: past the last letter", s.key("End"), ["blank"], exact=True)


def longtext(s):
    # A long text is shown through a window around the caret; Orca reads the window, and
    # Home and End move it to the text's ends.
    s.clipboard(LONG_TEXT)
    into_box(s)
    s.step("Ctrl+V: the long text over the digits", s.key("ctrl+v"), ["Text unselected."])
    s.step("End at the end: nothing moves", s.key("End"), [], exact=True)
    s.step("Ctrl+Right past the end", s.chord("ctrl", "Right"), [], exact=True)
    s.step("say all at the end: nothing left", s.key("KP_Add"), [], exact=True)
    # The text ends in "BC.": Qt stops before the full stop, then before the word.
    s.step("Ctrl+Left twice: back to the last word", s.chord("ctrl", "Left", "Left"), ["BC"])
    s.step("Ctrl+Right: over it again", s.chord("ctrl", "Right"), ["BC"], exact=True)
    s.step("Home: the window to the start", s.key("Home"), ["char 7"], exact=True)
    s.step("Ctrl+Right", s.chord("ctrl", "Right"), ["7F"], exact=True)
    s.step("Ctrl+Left", s.chord("ctrl", "Left"), ["7F"], exact=True)
    s.step("Ctrl+Left past the start", s.chord("ctrl", "Left"), [], exact=True)
    s.step("End: the window to the end", s.key("End"), ["blank"], exact=True)
    s.step("Ctrl+Left: the full stop", s.chord("ctrl", "Left"), ["char ."])


def pointer(s):
    s.review("the pointer on label 1", LABEL1, ["00 label."])
    s.review("the pointer on the level's left arrow", ARROW_DOWN,
             ["出力レベルを減らす push button."])
    s.review("the pointer on the level's right arrow", ARROW_UP,
             ["出力レベルを増やす push button."])
    s.review("the pointer on the text box", BOX, ["波形データの配列 text.", " 64 0 characters"])


SCENES = {"buttons": buttons, "scrollbar": scrollbar, "textbox": textbox, "pointer": pointer,
          "textmoves": textmoves, "longtext": longtext}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in SCENES:
        sys.exit(__doc__)
    scene, window, log = sys.argv[1:]
    s = Scene(window, Speech(log))
    # What Orca said when it started and found the window active with the first button
    # focused: the window's caption and description, then the button.
    # Nothing is pressed before that: a key pressed while Orca is still busy starting waits
    # for it (Qt hands every key to the reader first) and may come late.
    want = ["Borv ver1.0a frame.", WINDOW_DESCRIPTION] + button("１秒視聴")
    heard = s.speech.after(lambda: None, want, seconds=15, quiet=0.5, keep=True)
    print("--- Orca started")
    for line in heard:
        print(f"    {line}")
    if not contains(heard, want):
        s.failures.append(f"at start Orca said {spoken(heard)}, without {want} in that order")
        print("FAIL:\n  " + "\n  ".join(s.failures), file=sys.stderr)
        sys.exit(1)
    try:
        SCENES[scene](s)
    except SceneFailed:
        print("--- the scene ends at its first failure")
    finally:
        s.end()
    if s.failures:
        print("FAIL:\n  " + "\n  ".join(s.failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
