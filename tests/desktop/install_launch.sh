#!/usr/bin/env bash
# Installing for one user as `make install` does, into a temporary home whose path holds a
# space: what lands where, the menu entry as desktop-file-validate and GLib read it, the icon;
# then the program started from its menu entry on an X display with a window manager, a
# preview played into ALSA's file plugin, and its scratch file found beside the installed
# program; then a second install over the first, and `make uninstall`, which must leave the
# home exactly as it was.
#   install_launch.sh BUILD-FOLDER SOURCE-TOP
set -euo pipefail
build=$1 top=$2

. "$top/tests/support/xsession.sh" # x_work, run_outcome, wav_field
x_work install
work=$X_WORK
home="$work/home of a user"
prefix="$home/.local"
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$top/tests/support/xsession.sh" # run_outcome, wav_field

# The user's own things before the install: an entry of another program, an empty folder.
mkdir -p "$prefix/share/applications" "$home/Documents"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true\n' >"$prefix/share/applications/other.desktop"
before=$(cd "$work" && find . | LC_ALL=C sort)

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

installed=$(cd "$prefix" && find . \( -type f -o -type l \) | LC_ALL=C sort)
expected=$(printf '%s\n' ./bin/borvwaved ./lib/borv/borvwaved ./lib/borv/install-record.txt \
  ./share/applications/borvwaved.desktop ./share/applications/other.desktop \
  ./share/icons/hicolor/48x48/apps/borvwaved.png ./share/icons/hicolor/scalable/apps/borvwaved.svg |
  LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files are:
$installed
not:
$expected"
[ -L "$prefix/bin/borvwaved" ] || fail "the launcher is not a link"
[ "$(readlink -f "$prefix/bin/borvwaved")" = "$(readlink -f "$prefix/lib/borv/borvwaved")" ] ||
  fail "the launcher leads to $(readlink -f "$prefix/bin/borvwaved")"
[ -x "$prefix/lib/borv/borvwaved" ] || fail "the program is not executable"

entry="$prefix/share/applications/borvwaved.desktop"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate has remarks: $report"
for line in 'Name=Borv' 'Name\[ja\]=.' 'Comment=.' 'Comment\[ja\]=.' 'Exec=.' 'Icon=borvwaved' \
  'Categories=AudioVideo;Audio;' 'Type=Application'; do
  grep -q "^$line" "$entry" || fail "the entry has no line $line"
done
[ "$(identify -format '%m %wx%h' "$prefix/share/icons/hicolor/48x48/apps/borvwaved.png")" = "PNG 48x48" ] ||
  fail "the PNG icon is not a 48 px PNG"
/usr/bin/python3 -c '
import sys, xml.etree.ElementTree as t
root = t.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
assert root.get("viewBox") == "0 0 48 48", root.get("viewBox")
' "$prefix/share/icons/hicolor/scalable/apps/borvwaved.svg" || fail "the SVG icon is not an SVG"
echo "installed: $(echo "$installed" | grep -vc other.desktop) files under $prefix; the entry validates"

# The menu entry starts the program: from an empty folder, with the prefix's bin folder not
# on PATH, the scratch file must land beside the installed program and nowhere else.
mkdir "$work/elsewhere"
export ALSA_CONFIG_PATH="$top/scripts/capture.conf" # alone: nothing of /etc/alsa reroutes it
export BORV_CAPTURE_FILE="$work/capture.raw"
export WORK="$work" TOP="$top" ENTRY="$entry" PROGRAM_DIR="$prefix/lib/borv" USER_HOME="$home"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
# The window manager keeps its own HOME; only the program sees the user's.
mkdir "$work/session-home"
HOME="$work/session-home" "$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  fail() { echo "FAIL: $*" >&2; x_diagnose "$X_PID" "${win:-}"; exit 1; }
  cd "$WORK/elsewhere"
  HOME=$USER_HOME x_start_program /usr/bin/python3 "$WORK/stderr.log" "$TOP/tests/desktop/desktop_exec.py" "$ENTRY"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  [ "$(readlink -f "/proc/$X_PID/exe")" = "$(readlink -f "$PROGRAM_DIR/borvwaved")" ] ||
    fail "the entry started $(readlink -f "/proc/$X_PID/exe")"
  xdotool mousemove --window "$win" 16 190 click 1   # step 1 up to 1, so the tone is not silence
  xdotool mousemove --window "$win" 405 316 click 1  # １秒視聴
  x_until 15 x_preview_captured "$PROGRAM_DIR/dummy.wav" "$BORV_CAPTURE_FILE" || fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
' || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status"
scratch="$prefix/lib/borv/dummy.wav"
[ -f "$scratch" ] || fail "no dummy.wav beside the installed program"
strays=$(cd "$work" && find . -name dummy.wav ! -path "./home of a user/.local/lib/borv/dummy.wav")
[ -z "$strays" ] || fail "dummy.wav also landed at: $strays"
data=$(wav_field "$scratch" 40)
cmp -s <(tail -c +45 "$scratch") "$work/capture.raw" ||
  fail "what reached ALSA ($(stat -c %s "$work/capture.raw") bytes) is not the scratch file's $data"
[ "$(head -c 46 "$scratch" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  fail "the first sample is not step 1 at level 50"
echo "started from the entry: $data bytes played, the scratch file beside the installed program"

# An upgrade: installing again over the first install.
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the second cmake --install failed"; }
make -s -C "$top" uninstall PREFIX="$prefix" >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log" >&2; fail "make uninstall failed"; }
after=$(cd "$work" && find . ! -name 'capture.raw' ! -name '*.log' ! -name status ! -path ./elsewhere ! -path './session-home*' | LC_ALL=C sort)
[ "$after" = "$before" ] || fail "after make uninstall the home holds:
$after
not, as before the install:
$before"
echo "uninstalled: the home is as it was ($(grep -c Removed "$work/uninstall.log") paths removed)"
