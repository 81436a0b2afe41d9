#!/usr/bin/env bash
# The whole program as a user meets it: started on an X display with a window manager,
# "１秒視聴" clicked, the tone played through the real ALSA driver into ALSA's file plugin,
# the window closed with Alt+F4. The captured bytes must be the scratch file's samples, and
# the program must exit 0. Every wait is bounded; a failure prints what the display and the
# program looked like and kills the program.
#   preview_through_alsa.sh PROGRAM SOURCE-TOP
set -euo pipefail
program=$1 top=$2

. "$top/tests/support/xsession.sh"
x_work e2e
work=$X_WORK
# A program folder of its own, so its scratch file is private to this run.
cp "$program" "$work/borvwaved"
export ALSA_CONFIG_PATH="$top/scripts/capture.conf" # alone: nothing of /etc/alsa reroutes it
export BORV_CAPTURE_FILE="$work/capture.raw"
export WORK="$work" TOP="$top"
# Only matters in a sanitized build: the system libraries' own leaks at exit are not ours.
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

. "$top/tests/support/xsession.sh" # wav_field and run_outcome, after the run
status=0
"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  fail() { echo "FAIL: $*" >&2; x_diagnose "$X_PID" "${win:-}"; exit 1; }
  cd /  # not the program folder: the scratch file must still land beside the program
  x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  # Step 1 one arrow click up (value 1), then the preview button, at their designed places.
  xdotool mousemove --window "$win" 16 190 click 1
  xdotool mousemove --window "$win" 405 316 click 1
  x_until 15 x_preview_captured "$WORK/dummy.wav" "$BORV_CAPTURE_FILE" || fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
  sleep 0.3
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
' || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status" || exit 1
cat "$work/status"
[ -f "$work/dummy.wav" ] || { echo "FAIL: no dummy.wav beside the program" >&2; exit 1; }
# One second of audio: as many data bytes as the header's bytes per second, right after it.
data=$(wav_field "$work/dummy.wav" 40)
if ! { [ "$data" -gt 0 ] && [ "$data" -eq "$(wav_field "$work/dummy.wav" 28)" ] &&
  [ "$(stat -c %s "$work/dummy.wav")" -eq $((44 + data)) ]; }; then
  echo "FAIL: dummy.wav ($(stat -c %s "$work/dummy.wav") bytes, data $data) is not one second of audio" >&2
  exit 1
fi
if ! cmp <(tail -c +45 "$work/dummy.wav") "$work/capture.raw"; then
  echo "FAIL: the captured audio is not the scratch file's samples" >&2
  exit 1
fi
# Step 1 at value 1 and level 50: 256 * 50 / 100 = 128, so the tone is not silence.
[ "$(head -c 46 "$work/dummy.wav" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  { echo "FAIL: the first sample is not step 1 at level 50" >&2; exit 1; }
echo "ok: $data bytes captured, equal to the scratch file"
