#!/usr/bin/env bash
# The scripts a user runs leave nothing in the user's home, for a user at a console or over
# ssh (no session bus): each row runs with a fresh, empty HOME, which must stay empty.
#   - scripts/run-xvfb with the program, and scripts/screenshot of its window;
#   - the same with a window manager (--wm);
#   - scripts/sound-server, PulseAudio and PipeWire, with a client playing through DIR/env;
#   - bench/startup/run, one round (make bench runs it), where the benchmarks are built.
#   user_home.sh SOURCE-TOP PROGRAM BUILD
set -euo pipefail
top=$1 program=$2 build=$3
unset DBUS_SESSION_BUS_ADDRESS
failures=0
fail() {
  echo "FAIL ($row): $*" >&2
  failures=$((failures + 1))
}
n=0
fresh_home() {
  n=$((n + 1))
  HOME="$TMPDIR/home$n"
  mkdir "$HOME"
  export HOME
}
# What the row left in HOME: nothing.
check_home() {
  local left
  left=$(find "$HOME" -mindepth 1 -printf '    %P\n')
  if [ -n "$left" ]; then fail "it left in HOME:"$'\n'"$left"; else echo "  HOME stayed empty"; fi
}

for wm in "" --wm; do
  row="scripts/run-xvfb $wm with the program and a screenshot"
  echo "== $row"
  fresh_home
  shot="$TMPDIR/shot$n.png"
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  "$top/scripts/run-xvfb" $wm sh -c '"$1" & pid=$!; "$2/scripts/screenshot" "$3" "Borv ver1.0a"; s=$?
    kill $pid; wait $pid; exit $s' sh "$program" "$top" "$shot" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ -s "$shot" ] || fail "no screenshot of the window"
  check_home
done

for kind in pulse pipewire; do
  row="scripts/sound-server $kind with a client"
  echo "== $row"
  fresh_home
  dir="$TMPDIR/server-$kind"
  if "$top/scripts/sound-server" start "$kind" "$dir" 8000; then
    # shellcheck source=/dev/null # the server's own
    (set -a && . "$dir/env" && set +a && head -c 1600 /dev/zero | aplay -q -t raw -f S16_LE -r 8000 -c 1) ||
      fail "the client could not play"
    "$top/scripts/sound-server" stop "$dir" || fail "the server did not stop"
  else
    fail "the server did not start"
  fi
  check_home
done

row="bench/startup/run, one round"
echo "== $row"
if [ -x "$build/bin/startup_borvwaved" ]; then
  fresh_home
  "$top/bench/startup/run" 1 "$build" >"$TMPDIR/startup.out" 2>&1 || fail "it failed: $(cat "$TMPDIR/startup.out")"
  check_home
else
  echo "  skipped: this build has no benchmarks (BORV_BENCH=OFF)"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "every script left the user's home as it found it"
