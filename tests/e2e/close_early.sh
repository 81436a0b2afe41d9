#!/usr/bin/env bash
# Closing as soon as the window is there: one start of the program per close, each close a
# WM_DELETE_WINDOW sent at an offset from a moment of the window's start by close_at, which
# watches the screen from before the program starts. "listed+MS" counts from the moment the window lists
# WM_DELETE_WINDOW (before it is mapped), "mapped+MS" from its MapNotify, which the server
# follows at once with the first Expose; the program then enters its message loop and the
# accessibility bridge starts (within about 20 ms). Every start must exit 0 within 2 s of its
# close. Every wait is bounded; a failure prints the display, the threads and what the program
# said, and kills it.
#   close_early.sh PROGRAM CLOSE-AT SOURCE-TOP SESSION CLOSE... [-- PRELOAD]
# SESSION: bare (Xvfb alone) or openbox, each with "-a11y" for the accessibility bridge on a
# private AT-SPI bus (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, as with a screen reader).
# PRELOAD: a library given to the program through LD_PRELOAD (nested_start.so).
set -euo pipefail
program=$1 tool=$2 top=$3 session=$4
shift 4
closes=() preload=
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then preload=$2; break; fi
  closes+=("$1")
  shift
done
case $session in
bare | bare-a11y | openbox | openbox-a11y) ;;
*) echo "close_early.sh: no session '$session'" >&2; exit 2 ;;
esac
for close in "${closes[@]}"; do
  [[ $close =~ ^(listed|mapped)\+[0-9]+$ ]] || { echo "close_early.sh: bad close '$close'" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/borv-early.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A program folder of its own, so that nothing it writes lands in the build.
cp "$program" "$work/borvwaved"
export WORK="$work" TOP="$top" TOOL="$tool" SESSION="$session" CLOSES="${closes[*]}"
export PRELOAD="$preload"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
wm=
[[ $session == openbox* ]] && wm=--wm

status=0
"$top/scripts/run-xvfb" ${wm:+"$wm"} bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  . "$TOP/tests/desktop/a11y_session.sh"
  close=
  fail() {
    echo "FAIL (close at $close, $SESSION): $*" >&2
    [[ $SESSION == *-a11y ]] && a11y_diagnose
    x_diagnose "$X_PID" "$(xdotool search --name "^Borv ver1.0a\$" 2>/dev/null | head -n 1)"
    echo "the close tool said: $(cat "$WORK/tool.out" 2>/dev/null)" >&2
    echo "the program said:" >&2
    cat "$WORK/stderr.log" >&2 2>/dev/null || true
    a11y_stop
    exit 1
  }
  if [[ $SESSION == *-a11y ]]; then
    a11y_start "$WORK/a11y" || fail "no accessibility bus"
  else
    export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" DBUS_SESSION_BUS_ADDRESS=disabled:
    mkdir -p "$HOME" && mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON
  fi
  for close in $CLOSES; do
    X_PID=
    rm -f "$WORK/tool.out"
    "$TOOL" "${close%+*}" "${close#*+}" "Borv ver1.0a" 20 >"$WORK/tool.out" 2>&1 &
    tool_pid=$!
    x_until 5 grep -qx ready "$WORK/tool.out" || fail "the close tool did not start"
    LD_PRELOAD=$PRELOAD x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
    wait "$tool_pid" || fail "no close was sent"
    sent=$(x_now_ms)
    # A lost close is cut off at 10 s; the 2 s that count are measured.
    x_wait_exit "$X_PID" 10 || fail "the program still runs 10 s after the close"
    took=$(($(x_now_ms) - sent))
    [ "$X_STATUS" -eq 0 ] || fail "exit status $X_STATUS after the close"
    [ -z "$PRELOAD" ] || grep -q "^nested_start: " "$WORK/stderr.log" ||
      fail "the program ran without the nested loop of $PRELOAD"
    [ "$took" -le 2000 ] || fail "exit took $took ms after the close (at most 2000)"
    echo "$took" >>"$WORK/times"
  done
  a11y_stop
' || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: the run on the X display failed ($status)" >&2; exit 1; }
count=$(wc -l <"$work/times")
[ "$count" -eq "${#closes[@]}" ] || { echo "FAIL: $count of ${#closes[@]} starts were timed" >&2; exit 1; }
sort -n "$work/times" | awk -v n="$count" -v what="$session${preload:+, $(basename "$preload")}" '
  { t[NR] = $1 }
  END { printf "ok: %d starts on %s, each closed early and exited 0; ms from the close to the exit: min %d, median %d, max %d\n", n, what, t[1], t[int((n + 1) / 2)], t[n] }'
