#!/usr/bin/env bash
# Closing without a window manager: the program is started on a bare X display, "１秒視聴"
# is clicked and the tone played through the real ALSA driver into ALSA's file plugin, then
# the window gets WM_DELETE_WINDOW, as a window manager's close box sends it. Every start must
# exit 0 within 2 s of the message; STARTS in a row: a count (default 20) or FIRST-LAST, the
# part of a longer series that one of several parallel runs makes. Every wait is bounded; a
# failure prints what the display and the program looked like and kills the program.
#   close_without_wm.sh PROGRAM WM-DELETE-TOOL SOURCE-TOP [STARTS]
set -euo pipefail
program=$1 tool=$2 top=$3 runs=${4:-20}

. "$top/tests/support/xsession.sh"
x_work close
work=$X_WORK
# A program folder of its own, so its scratch file is private to this run.
cp "$program" "$work/borvwaved"
export ALSA_CONFIG_PATH="$top/scripts/capture.conf" # alone: nothing of /etc/alsa reroutes it
export BORV_CAPTURE_FILE="$work/capture.raw"
export WORK="$work" TOP="$top" TOOL="$tool" RUNS="$runs"
# Only matters in a sanitized build: the system libraries' own leaks at exit are not ours.
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
"$top/scripts/run-xvfb" bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  case $RUNS in
  *-*) first=${RUNS%-*} last=${RUNS#*-} ;;
  *) first=1 last=$RUNS ;;
  esac
  run=0
  fail() {
    echo "FAIL (start $run of $first-$last): $*" >&2
    x_diagnose "$X_PID" "${win:-}"
    echo "the program said:" >&2
    cat "$WORK/stderr.log" >&2 2>/dev/null || true
    exit 1
  }
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    fail "a window manager runs on $DISPLAY"
  fi
  for run in $(seq "$first" "$last"); do
    rm -f "$BORV_CAPTURE_FILE" "$WORK/dummy.wav"
    win=
    x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
    win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
    # The preview button at its designed place; no window manager, so no frame around it.
    xdotool mousemove --window "$win" 405 316 click 1
    x_until 15 x_preview_captured "$WORK/dummy.wav" "$BORV_CAPTURE_FILE" ||
      fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
    cmp -s <(tail -c +45 "$WORK/dummy.wav") "$BORV_CAPTURE_FILE" ||
      fail "the captured audio differs from the samples in dummy.wav"
    sent=$(date +%s%N)
    "$TOOL" "$win" || fail "WM_DELETE_WINDOW could not be sent"
    # A hang is cut off at 10 s; the 2 s that count are measured.
    x_wait_exit "$X_PID" 10 || fail "the program still runs 10 s after WM_DELETE_WINDOW"
    took=$(( ($(date +%s%N) - sent) / 1000000 ))
    [ "$X_STATUS" -eq 0 ] || fail "exit status $X_STATUS after WM_DELETE_WINDOW"
    [ "$took" -le 2000 ] || fail "exit took $took ms after WM_DELETE_WINDOW (at most 2000)"
    echo "$took" >>"$WORK/times"
  done
' || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: the run on the X display failed ($status)" >&2; exit 1; }
count=$(wc -l <"$work/times")
case $runs in *-*) wanted=$((${runs#*-} - ${runs%-*} + 1)) ;; *) wanted=$runs ;; esac
[ "$count" -eq "$wanted" ] || { echo "FAIL: $count of $wanted starts were timed" >&2; exit 1; }
sort -n "$work/times" | awk -v n="$count" '
  { t[NR] = $1 }
  END { printf "ok: %d starts closed by WM_DELETE_WINDOW, each exited 0; ms from the message to the exit: min %d, median %d, max %d\n", n, t[1], t[int((n + 1) / 2)], t[n] }'
