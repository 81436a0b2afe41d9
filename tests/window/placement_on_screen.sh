#!/usr/bin/env bash
# Where the window opens and how large, read from openbox's real frame on an X display: at
# the designed place 269,265 where the frame fits there, else moved just far enough to lie
# wholly on the screen, also when Qt scales it twice (QT_SCALE_FACTOR,
# QT_SCREEN_SCALE_FACTORS, Xft.dpi 192): a place on the screen is in the screen's pixels.
# Outside 541 x 365 where the frame leaves the designed 535 x 332 inside, grown where a
# theme's frame is larger (a title bar taller than the designed 33 pixels): every control
# then still lies wholly inside the client area. Each row prints the frame, the sizes, the
# boxes openbox offers and the icon.
#   placement_on_screen.sh PROGRAM SOURCE-TOP
set -euo pipefail
program=$1 top=$2

# name | screen | how it is scaled | scale | openbox theme (title bar padding; none: Debian's own)
cases=(
  "designed-place|1024x768x24|none|1|none"
  "small-screen|800x600x24|none|1|none"
  "scale-factor-2|1280x1024x24|QT_SCALE_FACTOR=2|2|none"
  "screen-scale-factors-2|1280x1024x24|QT_SCREEN_SCALE_FACTORS=2|2|none"
  "xft-dpi-192|1280x1024x24|xft-dpi|2|none"
  "scale-factor-2-large-screen|1920x1200x24|QT_SCALE_FACTOR=2|2|none"
  # Borders of 3 pixels and a title bar 6 pixels padded: the designed frame, 6 across and 33
  # down; padded 12 pixels, the title bar and its borders are 42 pixels tall.
  "designed-frame-theme|1024x768x24|none|1|6"
  "tall-title-bar-theme|1024x768x24|none|1|12"
)

# theme HOME PADDING: an openbox theme of the row's own, named by rc.xml in HOME.
theme() {
  mkdir -p "$1/.config/openbox" "$1/.local/share/themes/Borv/openbox-3"
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
    '<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><name>Borv</name></theme></openbox_config>' \
    >"$1/.config/openbox/rc.xml"
  cat >"$1/.local/share/themes/Borv/openbox-3/themerc" <<THEME
border.width: 3
padding.width: 2
padding.height: $2
window.handle.width: 0
window.client.padding.width: 0
window.client.padding.height: 0
window.active.border.color: #707070
window.inactive.border.color: #a0a0a0
window.active.title.bg: flat solid
window.active.title.bg.color: #d8d8d8
window.inactive.title.bg: flat solid
window.inactive.title.bg.color: #e8e8e8
window.*.label.bg: parentrelative
window.*.label.text.color: #000000
window.*.button.*.bg: parentrelative
window.*.button.*.image.color: #202020
THEME
}

. "$top/tests/support/xsession.sh"
x_work placement
work=$X_WORK
export PROGRAM=$program TOP=$top WORK=$work
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r name screen scaling scale padding <<<"$row"
  echo "== $name: screen $screen, scaled by $scaling, openbox theme: ${padding/none/Debian default} (title bar padding)"
  home=$HOME
  if [ "$padding" != none ]; then
    home=$work/home-$name
    theme "$home" "$padding"
  fi
  if ! HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share NAME=$name \
    SCREEN=$screen SCALING=$scaling SCALE=$scale "$top/scripts/run-xvfb" --wm bash -c '
    set -euo pipefail
    . "$TOP/tests/support/xsession.sh"
    # A window that never came or never settled: what the display showed, and the threads.
    stuck() { echo "FAIL: $*" >&2; x_diagnose "$X_PID" "${win:-}"; exit 1; }
    fail() { echo "FAIL: $*" >&2; kill "$X_PID" 2>/dev/null || true; exit 1; }
    case $SCALING in
    none) ;;
    xft-dpi) xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	192" ;;
    *) export "${SCALING?}" ;;
    esac
    x_start_program "$PROGRAM" "$WORK/$NAME.log"
    win=$(x_find_window "^Borv ver1.0a\$" 20) || stuck "the window did not appear"

    # The frame: the client window'"'"'s ancestor just below the root.
    frame_of() {
      local w=$1 parent root
      while :; do
        parent=$(xwininfo -tree -id "$w" | sed -n "s/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p")
        root=$(xwininfo -tree -id "$w" | sed -n "s/.*Root window id: \(0x[0-9a-f]*\).*/\1/p")
        [ -n "$parent" ] || return 1
        [ "$parent" = "$root" ] && break
        w=$parent
      done
      echo "$w"
    }
    geometry() {
      xwininfo -id "$1" | awk -F: "/Absolute upper-left X/ { x = \$2 } /Absolute upper-left Y/ { y = \$2 }
        /^  Width/ { w = \$2 } /^  Height/ { h = \$2 } END { printf \"%d %d %d %d\", x, y, w, h }"
    }
    # Settled: framed by the window manager, and the same geometry twice 200 ms apart.
    last=
    settled() {
      local frame now
      frame=$(frame_of "$win") && [ "$frame" != "$win" ] || return 1
      now=$(geometry "$frame")
      [ "$now" = "$last" ] && return 0
      last=$now
      sleep 0.2
      return 1
    }
    x_until 10 settled || stuck "the frame did not settle (last geometry: ${last:-none})"
    read -r x y w h <<<"$last"
    sw=${SCREEN%%x*} rest=${SCREEN#*x} sh=${rest%%x*}
    IFS=", " read -r fl fr ft fb < <(xprop -id "$win" -notype _NET_FRAME_EXTENTS | sed -n "s/.* = //p")
    read -r cx cy cw ch <<<"$(geometry "$win")"
    echo "frame at $x,$y, $w x $h on a $sw x $sh screen; its extents: left $fl, right $fr, top $ft, bottom $fb; client $cw x $ch"
    # The designed 541x365 frame, scaled (Qt rounds the frame margins to its own pixels),
    # grown where the frame leaves less than the designed 535 x 332 inside.
    near() { [ $(( $1 > $2 ? $1 - $2 : $2 - $1 )) -le "$3" ]; }
    max() { echo $(( $1 > $2 ? $1 : $2 )); }
    want_w=$(max $((541 * SCALE)) $((535 * SCALE + fl + fr))) want_h=$(max $((365 * SCALE)) $((332 * SCALE + ft + fb)))
    near "$w" "$want_w" 3 && near "$h" "$want_h" 3 ||
      fail "the frame is $w x $h, not $want_w x $want_h (541 x 365 scaled by $SCALE, or what the client needs)"
    [ "$cw" -ge $((535 * SCALE - 1)) ] && [ "$ch" -ge $((332 * SCALE - 1)) ] ||
      fail "the client is $cw x $ch, less than the designed 535 x 332 scaled by $SCALE"
    screen() { /usr/bin/python3 "$TOP/tests/e2e/wayland_screen.py" "$@"; }
    if [ "$SCALE" = 1 ]; then
      screen fit "$cx" "$cy" 3 || fail "a control is cut off"
      echo "every control lies wholly inside the client area; title bar icon: $(screen titlebar-icon "$cx" "$cy")"
      echo "offered (_NET_WM_ALLOWED_ACTIONS): $(xprop -id "$win" -notype _NET_WM_ALLOWED_ACTIONS | sed "s/.* = //; s/_NET_WM_ACTION_//g")"
      icon=$(xprop -id "$win" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | screen net-wm-icon "$TOP/desktop/borvwaved.png") ||
        fail "_NET_WM_ICON ($icon) is not the program'"'"'s icon"
      echo "_NET_WM_ICON: $icon, the program'"'"'s"
    fi
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
      fail "the frame $x,$y $w x $h is not wholly on the $sw x $sh screen"
    # The designed place where the frame fits there, else as near to it as fits; within 2
    # pixels, as Qt keeps a scaled window'"'"'s place in its own pixels.
    want_x=$(( 269 + w <= sw ? 269 : sw - w )) want_y=$(( 265 + h <= sh ? 265 : sh - h ))
    near "$x" "$want_x" 2 && near "$y" "$want_y" 2 ||
      fail "the frame is at $x,$y; expected $want_x,$want_y"
    kill "$X_PID" 2>/dev/null || true
  '; then
    echo "FAIL: $name; the program said:" >&2
    cat "$work/$name.log" >&2 2>/dev/null || true
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "ok: every window opened wholly on its screen, at its designed place where it fits"
exit "$failed"
