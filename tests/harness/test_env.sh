#!/usr/bin/env bash
# borv-test-env, which every test runs through: what a caller's session exports does not
# reach the test, the test's own variables do, its folders are fresh and go away, what it
# leaves running is ended and fails it, and a bus cannot be autolaunched from its display.
#   test_env.sh BORV-TEST-ENV SOURCE-TOP
set -euo pipefail
wrapper=$1 top=$2
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
names() { cut -d= -f1 | LC_ALL=C sort | tr '\n' ' '; }

# A desktop session's exports, and a knob of the suite's own.
hostile=(DISPLAY=:5 WAYLAND_DISPLAY=wayland-9 XAUTHORITY=/nowhere
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere XDG_RUNTIME_DIR=/nowhere XDG_CONFIG_HOME=/nowhere
  XDG_DATA_DIRS=/nowhere PULSE_SERVER=unix:/nowhere PIPEWIRE_REMOTE=/nowhere
  ALSA_CONFIG_PATH=/nowhere LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 LC_MESSAGES=ja_JP.UTF-8
  LANGUAGE=ja LOCPATH=/nowhere QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=wayland QT_ACCESSIBILITY=1
  HOME=/nowhere TMPDIR=/nowhere MAKEFLAGS=-j8 LD_PRELOAD= SESSION_MANAGER=local/x:@/x
  BORV_STRESS_SEQUENCES=3)

# ---- Only the fresh variables, PATH, USER, LOGNAME and the knobs reach the test.
inside=$(env -i PATH="$PATH" USER=tester LOGNAME=tester "${hostile[@]}" "$wrapper" -- env)
want="ALSA_CONFIG_PATH BORV_STRESS_SEQUENCES BORV_TEST_ENV DBUS_SESSION_BUS_ADDRESS HOME LANG LOGNAME PATH TMPDIR USER XDG_RUNTIME_DIR "
got=$(names <<<"$inside")
[ "$got" = "$want" ] || fail "the test saw the variables $got, not $want"
value() { sed -n "s/^$1=//p" <<<"$inside"; }
[ "$(value DBUS_SESSION_BUS_ADDRESS)" = "disabled:" ] || fail "DBUS_SESSION_BUS_ADDRESS=$(value DBUS_SESSION_BUS_ADDRESS)"
[ "$(value LANG)" = C.UTF-8 ] || fail "LANG=$(value LANG)"
[ "$(value ALSA_CONFIG_PATH)" = "$top/tests/support/alsa.conf" ] || fail "ALSA_CONFIG_PATH=$(value ALSA_CONFIG_PATH)"
[ "$(value BORV_STRESS_SEQUENCES)" = 3 ] || fail "the knob BORV_STRESS_SEQUENCES did not pass"
case "$(value HOME)" in /tmp/borv-test.*/home) ;; *) fail "HOME=$(value HOME)" ;; esac
echo "a desktop's exports stay outside: the test saw $got"

# ---- The test's own variables win: those its ENVIRONMENT names, and the arguments.
inside=$(env BORV_TEST_OWN=LANG,QT_QPA_PLATFORM LANG=ja_JP.UTF-8 QT_QPA_PLATFORM=offscreen \
  QT_SCALE_FACTOR=2 "$wrapper" EXTRA=1 HOME=/its/own -- env)
for expected in LANG=ja_JP.UTF-8 QT_QPA_PLATFORM=offscreen EXTRA=1 HOME=/its/own; do
  grep -qx "$expected" <<<"$inside" || fail "the test's own $expected did not reach it"
done
! grep -q '^QT_SCALE_FACTOR=\|^BORV_TEST_OWN=' <<<"$inside" || fail "a variable of the caller's reached the test"

# ---- Fresh, private folders, removed afterwards; a failed test's kept on request.
# shellcheck disable=SC2016 # expanded by the test's shell
report=$("$wrapper" -- sh -c 'stat -c "%a %U" "$XDG_RUNTIME_DIR"; find "$HOME" "$TMPDIR" -mindepth 1 | wc -l; echo "$HOME"')
{ read -r mode owner; read -r entries; read -r home; } <<<"$report"
[ "$mode $owner" = "700 $(id -un)" ] || fail "XDG_RUNTIME_DIR has mode $mode, owner $owner"
[ "$entries" -eq 0 ] || fail "HOME and TMPDIR held $entries entries at the start"
[ ! -e "$(dirname "$home")" ] || fail "the test's folder $(dirname "$home") is still there"
status=0
# shellcheck disable=SC2016
kept=$(BORV_KEEP_FAILED=1 "$wrapper" -- sh -c 'echo evidence >"$TMPDIR/stderr.log"; exit 3' 2>&1) || status=$?
[ "$status" -eq 3 ] || fail "a test that exits 3 gave $status"
folder=$(sed -n 's/.* in \(\/tmp\/borv-test\.[^ ]*\)$/\1/p' <<<"$kept")
if [ -n "$folder" ] && [ -f "$folder/tmp/stderr.log" ]; then
  echo "kept on failure: $kept"
  rm -rf "$folder"
else
  fail "BORV_KEEP_FAILED=1 did not keep the failed test's files: $kept"
fi

# ---- What the test leaves running, also in the background of a new session, is ended by
# its PID and fails the test.
pids="$TMPDIR/pids"
status=0
# shellcheck disable=SC2016
said=$("$wrapper" -- sh -c 'sleep 300 & echo $! >>"$1"; setsid sh -c "sleep 301 & echo \$! >>\"$1\"" </dev/null >/dev/null 2>&1' sh "$pids" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a test that left two processes running passed"
while read -r pid; do
  grep -q "left running by the test: $pid sleep 30" <<<"$said" || fail "process $pid was not named: $said"
  ! kill -0 "$pid" 2>/dev/null || { fail "process $pid still runs"; kill -KILL "$pid"; }
done <"$pids"
[ "$(wc -l <"$pids")" -eq 2 ] || fail "the test did not start its two processes"
echo "left running and ended: $(grep -c 'left running' <<<"$said") processes"

# ---- A test ended by a signal ends its runner by the same signal, as CTest sees it.
# shellcheck disable=SC2016 # through sh, whose stderr is dropped: bash would say "Terminated"
status=$(sh -c '"$1" -- sh -c "kill -TERM \$\$"; echo $?' sh "$wrapper" 2>/dev/null)
[ "$status" -eq 143 ] || fail "a test killed by SIGTERM gave status $status, not 143"

# ---- ALSA reads the test's configuration alone: the "pulse" device that Debian's
# /etc/alsa/conf.d/50-pulseaudio.conf defines does not exist, and "default" plays.
said=$("$wrapper" -- aplay -q -D pulse -t raw /dev/null 2>&1 || true)
grep -q "Unknown PCM pulse" <<<"$said" || fail "ALSA found a pulse device: $said"
"$wrapper" -- sh -c 'head -c 1600 /dev/zero | aplay -q -t raw -f S16_LE -r 8000 -c 1' ||
  fail "ALSA's default did not play"

# ---- No bus is autolaunched from the test's own display, with dbus-x11 installed. The same
# call with the address a session without a bus has ("autolaunch:", libdbus's default) does
# start one, which writes into the home and stays behind: that shows the check can see it.
if command -v dbus-launch >/dev/null; then
  # shellcheck disable=SC2016
  probe='dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1 && echo "a bus" || echo "no bus"
    find "$HOME" -mindepth 1 | grep -q . && echo "home written" || echo "home empty"'
  # shellcheck disable=SC2016
  "$top/scripts/run-xvfb" sh -c '
    echo "inside: $(BORV_TEST_OWN=DISPLAY,XAUTHORITY "$1" -- sh -c "$2" | tr "\n" " ")"
    echo "autolaunch: $(BORV_TEST_OWN=DISPLAY,XAUTHORITY "$1" DBUS_SESSION_BUS_ADDRESS=autolaunch: -- \
      sh -c "$2" 2>&1 | tr "\n" " ")"' sh "$wrapper" "$probe" >"$TMPDIR/bus.log" 2>&1 || true
  grep -qx "inside: no bus home empty " "$TMPDIR/bus.log" ||
    fail "the test reached or started a session bus: $(cat "$TMPDIR/bus.log")"
  # Either process of an autolaunched bus shows it: under load the daemon may be seen ending.
  grep -Eq "^autolaunch: a bus home written .*left running by the test: [0-9]+ \[?dbus-(daemon|launch)" \
    "$TMPDIR/bus.log" ||
    fail "control: no bus was autolaunched, so the check sees nothing: $(cat "$TMPDIR/bus.log")"
  echo "no bus autolaunched; where a session has none, dbus-launch starts one that stays behind"
else
  echo "dbus-launch (dbus-x11) is not installed: nothing could autolaunch a bus"
fi

[ "$failed" -eq 0 ] && echo "ok: borv-test-env gives each test an environment of its own"
exit "$failed"
