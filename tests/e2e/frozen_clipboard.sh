#!/usr/bin/env bash
# A paste from a clipboard owner that stops answering, as a user meets it: the program on an
# X display with a window manager, xclip owning the clipboard (or the X selection), the box
# asked to paste by Ctrl+V, its menu or the middle button. The window must go on answering
# the window manager's pings (_NET_WM_PING, every 20 ms) throughout; a paste that gets no
# answer does nothing to the box, one that gets its answer puts it in. Every wait is
# bounded; a failure prints what the display and the program looked like.
#   frozen_clipboard.sh PROGRAM PING-TOOL SOURCE-TOP CASE
# CASE: stopped-key (xclip answered once, then stopped with SIGSTOP; Ctrl+V), stopped-menu
# (the same; the box's menu opened), stopped-middle (the same owning the X selection; the
# middle button), stopped-resumed (Ctrl+V, the owner going on 2 s later: its answer is
# pasted), stopped-cleared (Ctrl+V, then "配列クリア", then the owner going on: the cleared
# box stays so), answers-once (xclip -loops 1, which serves one request and goes: Ctrl+V).
set -euo pipefail
program=$1 ping_tool=$2 top=$3 case=$4

. "$top/tests/support/xsession.sh"
x_work frozen
work=$X_WORK
# shellcheck source=tests/e2e/paste_support.sh
. "$top/tests/e2e/paste_support.sh"
paste_session "$work" "$top" "$program"
case $case in
stopped-key | stopped-menu | stopped-middle | stopped-resumed | stopped-cleared | answers-once) ;;
*) echo "frozen_clipboard.sh: unknown case $case" >&2; exit 2 ;;
esac
printf '7F 80 01 FE' >"$work/paste.txt"
zeros=0000000000000000000000000000000000000000000000000000000000000000

export WORK="$work" TOP="$top" PING="$ping_tool" CASE="$case"
status=0
"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  . "$TOP/tests/e2e/paste_support.sh"
  # offer FILE SELECTION [LOOPS]: xclip serves the file on the selection, in the
  # foreground (-quiet) so that its PID is the server, for LOOPS requests if given.
  offer() {
    end_clip
    xclip -selection "$2" -quiet ${3:+-loops "$3"} -i "$1" >/dev/null 2>&1 3>&- &
    clip_pid=$!
  }
  targets() { timeout 5 xclip -selection "$1" -o -t TARGETS 2>/dev/null | grep -q UTF8_STRING; }
  # The box through the clipboard: all selected and copied, read once the program has
  # taken the clipboard from the stand-in xclip offered.
  box_to() {
    printf "before the copy" >"$WORK/stand-in.txt"
    offer "$WORK/stand-in.txt" clipboard
    x_until 5 targets clipboard || fail "xclip did not take the clipboard"
    xdotool mousemove --window "$win" 264 282 click 1
    xdotool key --clearmodifiers ctrl+a ctrl+c
    x_until 10 sh -c "! kill -0 $clip_pid 2>/dev/null" || fail "the box was not copied"
    wait "$clip_pid" 2>/dev/null || true
    clip_pid=
    timeout 10 xclip -selection clipboard -o -t UTF8_STRING >"$1" 2>/dev/null ||
      fail "the copy could not be read from the clipboard"
  }

  paste_open_window "$PING"
  xdotool mousemove --window "$win" 264 282 click 1
  xdotool key --clearmodifiers ctrl+a
  selection=clipboard
  [ "$CASE" = stopped-middle ] && selection=primary
  if [ "$CASE" = answers-once ]; then
    offer "$WORK/paste.txt" clipboard 1
    sleep 0.5
  else
    offer "$WORK/paste.txt" "$selection"
    # It answers (this once), then stops for good, still owning the selection.
    x_until 5 targets "$selection" || fail "xclip did not take the $selection"
    kill -STOP "$clip_pid"
  fi
  mark paste
  case $CASE in
  stopped-menu) xdotool mousemove --window "$win" 264 282 click 3 ;;
  stopped-middle) xdotool mousemove --window "$win" 264 282 click 2 ;;
  *) xdotool key --clearmodifiers ctrl+v ;;
  esac
  # 7 s: longer than the box waits for an answer, so that an unanswered paste is given up.
  case $CASE in
  stopped-resumed) sleep 2; kill -CONT "$clip_pid"; sleep 5 ;;
  stopped-cleared)
    sleep 1
    xdotool mousemove --window "$win" 124 316 click 1
    sleep 1
    kill -CONT "$clip_pid"
    sleep 5
    ;;
  *) sleep 7 ;;
  esac
  mark held
  [ "$CASE" = stopped-menu ] && xdotool key --clearmodifiers Escape
  if [ "$CASE" = answers-once ]; then
    x_until 5 sh -c "! kill -0 $clip_pid 2>/dev/null" || fail "xclip -loops 1 still serves"
    clip_pid=
  else
    echo "xclip after the paste: state $(ps -o stat= -p "$clip_pid" || echo "ended")"
    end_clip
  fi
  if [ "$CASE" = stopped-cleared ]; then
    # An empty box copies nothing: one character typed, which must then stand alone.
    xdotool mousemove --window "$win" 264 282 click 1
    xdotool key --clearmodifiers x
  fi
  box_to "$WORK/box.txt"
  # A paste from an owner that answers comes in, also after one that did not.
  offer "$WORK/paste.txt" clipboard
  x_until 5 targets clipboard || fail "xclip did not take the clipboard"
  xdotool mousemove --window "$win" 264 282 click 1
  xdotool key --clearmodifiers End ctrl+v
  sleep 1
  end_clip
  box_to "$WORK/box-after.txt"
  paste_close_window
' || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status" || exit 1

failed=0
read -r sent _ longest _ < <(pings_between "$work/pings" "$(mark_of paste)" "$(mark_of held)")
echo "case $case: over the $(( $(mark_of held) - $(mark_of paste) )) ms after the paste was asked, $sent pings, the longest waiting $longest ms"
[ "$sent" -ge 50 ] || flunk "the pinger sent too few pings ($sent)"
# Broken, Qt waited on the stopped owner 30 s for Ctrl+V and 15 s for the menu; a loaded
# machine may delay the odd ping.
[ "$longest" -le 1000 ] || flunk "a ping waited $longest ms (at most 1000)"
case $case in
answers-once | stopped-resumed) want="7F 80 01 FE" ;;
stopped-cleared) want=x ;;
*) want=$zeros ;;
esac
[ "$(cat "$work/box.txt")" = "$want" ] ||
  flunk "the box holds '$(head -c 80 "$work/box.txt")', not '$want'"
[ "$(cat "$work/box-after.txt")" = "${want}7F 80 01 FE" ] ||
  flunk "after a paste from an owner that answers the box holds '$(head -c 80 "$work/box-after.txt")'"
[ "$failed" = 0 ] || exit 1
echo "ok: $case"
