#!/usr/bin/env bash
# Where the window opens, read from the window manager's real frame on an X display: at
# the designed place 269,265 where the frame fits there, else moved just far enough to lie
# wholly on the screen, also when Qt scales it twice (QT_SCALE_FACTOR,
# QT_SCREEN_SCALE_FACTORS, Xft.dpi 192): a place on the screen is in the screen's pixels.
#   placement_on_screen.sh PROGRAM SOURCE-TOP
set -euo pipefail
program=$1 top=$2

# name | screen | how it is scaled | scale
cases=(
  "designed-place|1024x768x24|none|1"
  "small-screen|800x600x24|none|1"
  "scale-factor-2|1280x1024x24|QT_SCALE_FACTOR=2|2"
  "screen-scale-factors-2|1280x1024x24|QT_SCREEN_SCALE_FACTORS=2|2"
  "xft-dpi-192|1280x1024x24|xft-dpi|2"
  "scale-factor-2-large-screen|1920x1200x24|QT_SCALE_FACTOR=2|2"
)

. "$top/tests/support/xsession.sh"
x_work placement
work=$X_WORK
export PROGRAM=$program TOP=$top WORK=$work
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r name screen scaling scale <<<"$row"
  echo "== $name: screen $screen, scaled by $scaling"
  if ! NAME=$name SCREEN=$screen SCALING=$scaling SCALE=$scale "$top/scripts/run-xvfb" --wm bash -c '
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
    echo "frame at $x,$y, $w x $h on a $sw x $sh screen"
    # The designed 541x365 frame, scaled (Qt rounds the frame margins to its own pixels).
    near() { [ $(( $1 > $2 ? $1 - $2 : $2 - $1 )) -le "$3" ]; }
    near "$w" $((541 * SCALE)) 3 && near "$h" $((365 * SCALE)) 3 ||
      fail "the frame is $w x $h, not 541 x 365 scaled by $SCALE"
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
