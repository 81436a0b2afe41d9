#!/usr/bin/env bash
# The whole program as a user meets it: started on an X display, "１秒視聴" clicked, the
# tone played through the real ALSA driver into ALSA's file plugin, the window closed.
# The captured bytes must be the scratch file's samples, and the program must exit 0.
#   preview_through_alsa.sh PROGRAM SOURCE-TOP
set -euo pipefail
program=$1 top=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/borv-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A program folder of its own, so its scratch file is private to this run.
cp "$program" "$work/borvwaved"
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$top/scripts/capture.conf"
export BORV_CAPTURE_FILE="$work/capture.raw"
export WORK="$work" TOP="$top"
# Only matters in a sanitized build: the system libraries' own leaks at exit are not ours.
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  cd /  # not the program folder: the scratch file must still land beside the program
  "$WORK/borvwaved" 2>"$WORK/stderr.log" &
  pid=$!
  win=$(xdotool search --sync --onlyvisible --name "^Borv ver1.0a\$" | head -n 1)
  sleep 0.5
  # Step 1 one arrow click up (value 1), then the preview button, at their designed places.
  xdotool mousemove --window "$win" 16 190 click 1
  xdotool mousemove --window "$win" 405 316 click 1
  for _ in $(seq 1 200); do
    [ -f "$BORV_CAPTURE_FILE" ] && [ "$(stat -c %s "$BORV_CAPTURE_FILE")" -ge 56320 ] && break
    sleep 0.05
  done
  sleep 0.3
  xdotool key --window "$win" alt+F4
  status=0
  wait "$pid" || status=$?
  echo "exit status $status" >"$WORK/status"
'
cat "$work/status"
grep -q '^exit status 0$' "$work/status" || { echo "FAIL: program did not exit 0" >&2; cat "$work/stderr.log" >&2; exit 1; }
[ -f "$work/dummy.wav" ] || { echo "FAIL: no dummy.wav beside the program" >&2; exit 1; }
[ "$(stat -c %s "$work/dummy.wav")" -eq 56364 ] || { echo "FAIL: dummy.wav is not 56364 bytes" >&2; exit 1; }
if ! cmp <(tail -c +45 "$work/dummy.wav") "$work/capture.raw"; then
  echo "FAIL: the captured audio is not the scratch file's samples" >&2
  exit 1
fi
# Step 1 at value 1 and level 50: 256 * 50 / 100 = 128, so the tone is not silence.
[ "$(head -c 46 "$work/dummy.wav" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  { echo "FAIL: the first sample is not step 1 at level 50" >&2; exit 1; }
echo "ok: 56320 bytes captured, equal to the scratch file"
