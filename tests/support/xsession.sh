# shellcheck shell=bash
# Helpers for whole-program tests on an X display (source it inside scripts/run-xvfb).
# Every wait is bounded in seconds; a failing step prints what it saw and returns non-zero.
#
#   . "$TOP/tests/support/xsession.sh"
#   x_work e2e; work=$X_WORK                               # this run's folder
#   x_start_program "$WORK/borvwaved" "$WORK/stderr.log"   # sets X_PID
#   win=$(x_find_window "^Borv ver1.0a\$" 10)
#   x_close_with_wm_key "$X_PID" "$win" 5               # focus checked, then Alt+F4
#   x_wait_exit "$X_PID" 5; echo "exit $X_STATUS"
#
# On any failure call x_diagnose "$X_PID" "$win" (it also kills the program); after
# scripts/run-xvfb, run_outcome says whether the session and the program ended well.

# shellcheck shell=bash disable=SC2034  # the X_ variables are set for the caller
X_PID=
X_WIN=
X_STATUS=
X_WORK=${X_WORK:-}

# x_work NAME: a new folder for this run in X_WORK, under TMPDIR (the test's own), removed
# when the script exits; after a failure with BORV_KEEP_FAILED=1 it is kept (the program's
# stderr, the capture, the scratch file) and its place said. A script with an EXIT trap of its
# own calls x_work_end from there, with the status it exits with.
x_work() {
  X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/borv-$1.XXXXXX")
  trap x_work_end EXIT
}

# x_work_end [STATUS]: removes or keeps X_WORK as the script exits (with STATUS, by default
# the status it exits with).
x_work_end() {
  local status=${1:-$?}
  [ -n "$X_WORK" ] || return 0
  if [ "$status" -ne 0 ] && [ "${BORV_KEEP_FAILED:-0}" = 1 ]; then
    echo "kept the failed run's files in $X_WORK" >&2
  else
    rm -rf "$X_WORK"
  fi
}

# x_now_ms: milliseconds on the wall clock ($SECONDS counts whole seconds only).
x_now_ms() {
  local now=${EPOCHREALTIME/[.,]/}
  echo $((now / 1000))
}

# x_until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; 1 on timeout.
# SECONDS may have a fraction (0.5).
x_until() {
  local deadline
  deadline=$(($(x_now_ms) + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }')))
  shift
  until "$@"; do
    [ "$(x_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The first key that xdotool sends on a display moves the server's core keyboard over to
# xdotool's XTEST keyboard (the clients get a new keyboard), and a combination sent in that
# moment can miss the window manager's grab (openbox 3.6.1 on Xvfb 21.1.7): as the first key
# of a fresh session, Alt+F4 went to the program and closed nothing in 4 of 150 sessions, 0 of
# 150 after a first key sent ahead. So the first key of a session is a Shift of no
# consequence, sent before the program starts and so long before any key that counts.
_X_KEYBOARD_TAKEN=
_x_take_keyboard() {
  [ -z "$_X_KEYBOARD_TAKEN" ] || return 0
  xdotool key shift 2>/dev/null || true
  _X_KEYBOARD_TAKEN=1
}

# x_start_program PROGRAM STDERR-LOG [ARGS...]: starts it in the background; sets X_PID.
x_start_program() {
  _x_take_keyboard
  local program=$1 log=$2
  shift 2
  "$program" "$@" 2>"$log" &
  # shellcheck disable=SC2034 # read by the scripts that source this file
  X_PID=$!
}

# x_start_with_waveform PROGRAM STDERR-LOG WAVEFORM: starts the program, waits for its window
# and its focus, then types WAVEFORM (64 hex digits) into the array text and expands it; sets
# X_PID and X_WIN. 1, saying which step failed, when one does.
x_start_with_waveform() {
  x_start_program "$1" "$2"
  X_WIN=$(x_find_window "^Borv ver1.0a\$" 20) || { echo "the window did not appear" >&2; return 1; }
  x_activate "$X_WIN" 10 || { echo "the window did not get the focus" >&2; return 1; }
  xdotool mousemove --window "$X_WIN" 200 281 click 1
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 0 "$3"
  xdotool mousemove --window "$X_WIN" 44 316 click 1
}

# wav_field FILE OFFSET: the little-endian 32-bit header field at OFFSET (0 if short).
wav_field() { od -An -tu4 -j "$2" -N 4 "$1" 2>/dev/null | tr -d ' ' | grep . || echo 0; }

# x_preview_captured SCRATCH CAPTURE: all of the data that the scratch file's header says it
# holds has reached ALSA's file plugin.
x_preview_captured() {
  [ -f "$1" ] && [ -f "$2" ] || return 1
  local data
  data=$(wav_field "$1" 40)
  [ "$data" -gt 0 ] && [ "$(stat -c %s "$2")" -ge "$data" ]
}

_x_visible_window() {
  _x_win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
  [ -n "$_x_win" ]
}

# x_find_window TITLE-REGEX SECONDS: prints the first visible window with that title.
x_find_window() {
  _x_win=
  if ! x_until "$2" _x_visible_window "$1"; then
    echo "x_find_window: no visible window matching '$1' after $2 s" >&2
    return 1
  fi
  echo "$_x_win"
}

_x_has_focus() {
  [ "$(xdotool getactivewindow 2>/dev/null || true)" = "$1" ] &&
    [ "$(xdotool getwindowfocus -f 2>/dev/null || true)" = "$1" ]
}

# x_activate WINDOW SECONDS: asks the window manager to activate the window and waits until
# it is both the active window and the one with the keyboard focus.
x_activate() {
  local win=$1 seconds=$2
  xdotool windowactivate "$win" 2>/dev/null || true
  if ! x_until "$seconds" _x_has_focus "$win"; then
    echo "x_activate: window $win has no focus after $seconds s" >&2
    return 1
  fi
}

# x_close_with_wm_key PID WINDOW SECONDS: Alt+F4 to the focused window, as a user closes it;
# the window manager turns the key into a close request.
x_close_with_wm_key() {
  local win=$2 seconds=$3
  x_activate "$win" "$seconds" || return 1
  xdotool key --clearmodifiers alt+F4
}

_x_gone() { ! kill -0 "$1" 2>/dev/null; }

# x_wait_exit PID SECONDS: waits for the program to end; sets X_STATUS. 1 if it still runs.
x_wait_exit() {
  local pid=$1 seconds=$2
  X_STATUS=
  if ! x_until "$seconds" _x_gone "$pid"; then
    echo "x_wait_exit: process $pid still runs after $seconds s" >&2
    return 1
  fi
  X_STATUS=0
  wait "$pid" || X_STATUS=$?
}

# x_diagnose PID [WINDOW]: what the display and the program looked like, then kills it.
x_diagnose() {
  local pid=$1 win=${2:-}
  {
    echo "---- diagnosis (display $DISPLAY) ----"
    echo "active window: $(xdotool getactivewindow 2>&1 || true)"
    echo "focus window:  $(xdotool getwindowfocus -f 2>&1 || true)"
    echo "window manager check: $(xprop -root _NET_SUPPORTING_WM_CHECK 2>&1 || true)"
    if [ -n "$win" ]; then
      echo "WM_STATE of $win: $(xprop -id "$win" WM_STATE 2>&1 | tr '\n' ' ' || true)"
      # xwininfo, not xdotool getwindowgeometry: xdotool 3.20160805 places a window inside a
      # reparenting window manager's frame 1 px right and 20 px low under openbox.
      echo "geometry of $win: $(xwininfo -id "$win" 2>&1 | grep -E 'Absolute|Width|Height' | tr -s ' \n' ' ' || true)"
    fi
    echo "visible windows:"
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
      echo "  $w '$(xdotool getwindowname "$w" 2>/dev/null || true)'"
    done
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      echo "process $pid still runs; its threads:"
      if command -v gdb >/dev/null; then
        timeout 30 gdb -p "$pid" -batch -nx -ex 'set pagination off' \
          -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' || true
      else
        ls "/proc/$pid/task" 2>&1 || true
      fi
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    elif [ -n "$pid" ]; then
      echo "process $pid has ended"
    fi
    echo "---- end of diagnosis ----"
  } >&2
}

# x_close_and_record PID WINDOW STATUS-FILE: Alt+F4 as a user closes it (focus checked),
# then the program's end within 10 s; writes "exit status N" to STATUS-FILE.
x_close_and_record() {
  x_close_with_wm_key "$1" "$2" 10 || { echo "could not close the window with Alt+F4" >&2; return 1; }
  x_wait_exit "$1" 10 || { echo "the program did not exit within 10 s of Alt+F4" >&2; return 1; }
  echo "exit status $X_STATUS" >"$3"
}

# run_outcome STATUS STDERR-LOG [STATUS-FILE]: after scripts/run-xvfb, fails showing what the
# program said unless the X session ended well (STATUS 0) and, given a status file, the
# program exited 0.
run_outcome() {
  if [ "$1" -ne 0 ] || { [ $# -ge 3 ] && ! grep -q '^exit status 0$' "$3" 2>/dev/null; }; then
    echo "FAIL: the run on the X display failed ($1${3:+; $(cat "$3" 2>/dev/null || echo 'no exit status')}); the program said:" >&2
    cat "$2" >&2 2>/dev/null || true
    return 1
  fi
}
