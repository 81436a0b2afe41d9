#!/usr/bin/env bash
# The program as a screen reader meets it: started on an X display with a window manager and
# a private accessibility bus, read through AT-SPI by atspi_check.py or heard through Orca
# (orca_check.py), closed with Alt+F4.
#   accessibility.sh controls PROGRAM SOURCE-TOP          every control named, values follow
#   accessibility.sh dialogs PROGRAM SOURCE-TOP ja|en     Qt's dialogs under ja_JP / C locale
#   accessibility.sh text PROGRAM SOURCE-TOP              the text box by every boundary at
#                                                         every offset, each call bounded
#   accessibility.sh orca PROGRAM SOURCE-TOP SCENE        what Orca says (orca_check.py's
#                                                         scenes), its settings in the HOME
set -euo pipefail
mode=$1 program=$2 top=$3 argument=${4:-en}
language=en
[ "$mode" = dialogs ] && language=$argument

. "$top/tests/support/xsession.sh"
x_work a11y
work=$X_WORK
# A program folder of its own, so nothing it writes lands in the build.
cp "$program" "$work/borvwaved"
unset LC_ALL LC_MESSAGES LANGUAGE
if [ "$language" = ja ]; then
  # A Japanese desktop has the locale; this one is made here, privately, from the locales
  # package's sources, so that nothing on the machine changes.
  mkdir "$work/locale"
  localedef -i ja_JP -f UTF-8 "$work/locale/ja_JP.UTF-8" 2>"$work/localedef.log" ||
    { echo "FAIL: localedef could not make ja_JP.UTF-8:" >&2; cat "$work/localedef.log" >&2; exit 1; }
  export LOCPATH="$work/locale" PROGRAM_LANG=ja_JP.UTF-8
else
  export PROGRAM_LANG=C.UTF-8
fi
export WORK="$work" TOP="$top" MODE="$mode" ARGUMENT="$argument"
cp "$top/tests/lsan.supp" "$work/lsan.supp"
if [ "$mode" = orca ]; then
  # Qt 6.4's bridge holds a copy of each key it hands the readers' key listeners until the
  # registry answers, and frees none still held when the program ends: the close's Alt can
  # be one, when Orca's listeners were dropped only just before. Qt 6.4 has no symbols here,
  # so the library as a whole, in these scenes alone (the other tests keep the full check).
  echo "leak:libQt6Gui.so" >>"$work/lsan.supp"
fi
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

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
  LANG=$PROGRAM_LANG x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  if [ "$MODE" = orca ]; then
    a11y_start_orca "$TOP/tests/desktop/orca_speech.py" || fail "Orca did not start"
    /usr/bin/python3 "$TOP/tests/desktop/orca_check.py" "$ARGUMENT" "$win" "$A11Y_SPEECH" ||
      fail "Orca did not say what it should"
    a11y_stop_orca
  else
    /usr/bin/python3 "$TOP/tests/desktop/atspi_check.py" "$MODE" "$win" "$ARGUMENT" ||
      fail "the accessibility tree is not as it should be"
  fi
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
  a11y_stop
' || status=$?
# shellcheck source=tests/support/xsession.sh
. "$top/tests/support/xsession.sh"
run_outcome "$status" "$work/stderr.log" "$work/status"
# Qt complains on stderr when the locale it is given does not exist.
if grep -i 'locale' "$work/stderr.log" >&2; then
  echo "FAIL: the program found no usable locale for LANG=$PROGRAM_LANG" >&2
  exit 1
fi
