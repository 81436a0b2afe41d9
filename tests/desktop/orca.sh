#!/usr/bin/env bash
# What a user of Orca hears: the program on an X display with a window manager and a private
# accessibility bus, Debian's Orca listening with its speech logged (orca_speech.py), driven
# and checked by orca_check.py, closed with Alt+F4. Orca's settings live in the test's HOME.
#   orca.sh SCENE PROGRAM SOURCE-TOP      SCENE: buttons, scrollbar, textbox or pointer
set -euo pipefail
scene=$1 program=$2 top=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/borv-orca.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A program folder of its own, so nothing it writes lands in the build.
cp "$program" "$work/borvwaved"
unset LC_ALL LC_MESSAGES LANGUAGE
export LANG=C.UTF-8
export WORK="$work" TOP="$top" SCENE="$scene"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
# shellcheck disable=SC2016 # the inner shell expands it
"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  . "$TOP/tests/desktop/a11y_session.sh"
  fail() {
    echo "FAIL: $*" >&2
    a11y_diagnose
    x_diagnose "$X_PID" "${win:-}"
    a11y_stop
    exit 1
  }
  a11y_start "$WORK" || fail "no accessibility bus"
  x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  a11y_start_orca "$TOP/tests/desktop/orca_speech.py" || fail "Orca did not start"
  /usr/bin/python3 "$TOP/tests/desktop/orca_check.py" "$SCENE" "$win" "$A11Y_SPEECH" ||
    fail "Orca did not say what it should"
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
  a11y_stop
' || status=$?
# shellcheck source=tests/support/xsession.sh
. "$top/tests/support/xsession.sh"
run_outcome "$status" "$work/stderr.log" "$work/status"
