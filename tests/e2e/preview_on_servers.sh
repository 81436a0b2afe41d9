#!/usr/bin/env bash
# The whole program on an X display, heard through a private sound server (scripts/
# sound-server) as a desktop plays it: the preview's samples exact at the server, the stream
# let go of soon after the last sound, a second press restarting from the first sample,
# closing mid-tone, the server killed mid-tone and back, eight presses in a row.
#   preview_on_servers.sh PROGRAM SOURCE-TOP FIND-PLAYED pulse|pipewire PREVIEW-SIZES
# The session is a single-quoted script; the server's env file exists only at run time.
# shellcheck disable=SC2016,SC1091
set -euo pipefail
program=$1 top=$2 find_played=$3 kind=$4 preview_sizes=$5
# The server's sink at the preview's own rate, so that its record is exact.
export SERVER_RATE PREVIEW_SAMPLES
SERVER_RATE=$("$preview_sizes" rate)
PREVIEW_SAMPLES=$("$preview_sizes" samples)

. "$top/tests/support/xsession.sh"
x_work "e2e-$kind"
work=$X_WORK
server="$work/server"
cleanup() {
  local status=$?
  "$top/scripts/sound-server" stop "$server" || true
  x_work_end "$status"
}
trap cleanup EXIT
cp "$program" "$work/borvwaved"
started=$EPOCHREALTIME
"$top/scripts/sound-server" start "$kind" "$server" "$SERVER_RATE" ||
  { echo "FAIL: the $kind server did not start" >&2; exit 1; }
echo "$kind ready in $(echo "$EPOCHREALTIME - $started" | bc) s"
set -a
# shellcheck disable=SC1091 # written by sound-server start
. "$server/env"
set +a
export WAVEFORM=0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20
export WORK="$work" TOP="$top" SERVER="$server" FIND_PLAYED="$find_played" KIND="$kind"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  fail() { echo "FAIL ($KIND): $*" >&2; x_diagnose "$X_PID" "${win:-}"; exit 1; }
  wav="$WORK/dummy.wav"

  # Streams of the server since a moment: "<count> <open> <first created> <last removed>".
  streams_since() {
    awk -v since="$1" '\''$1 >= since && $2 == "new" { n++; open[$3] = 1; if (!first) first = $1 }
      $2 == "remove" && ($3 in open) { delete open[$3]; last = $1 }
      END { o = 0; for (i in open) o++; printf "%d %d %.3f %.3f\n", n, o, first, last }'\'' \
      "$SERVER/streams.log"
  }
  # At least N streams since then, and none of them open any more.
  all_closed() { read -r n o _ _ <<<"$(streams_since "$1")"; [ "$n" -ge "$2" ] && [ "$o" -eq 0 ]; }
  lifetime() { read -r _ _ first last <<<"$(streams_since "$1")"; echo "$last - $first" | bc; }
  holds_scratch() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q "dummy.wav"; }
  released() { ! holds_scratch "$X_PID"; }
  # The last press has played out: the program let go of the file and the server of every
  # stream. (The pulse plugin makes a new stream at each prepare, so one press may have had
  # several: counting them says little.)
  over() { released && all_closed "$1" 1; }
  # From the first stream of the last playback (one that came when no other was open) to
  # the end of its last stream.
  last_lifetime() {
    awk '\''$2 == "new" { if (!open_count) start = $1; open[$3] = 1; open_count++ }
      $2 == "remove" && ($3 in open) { delete open[$3]; open_count--; last = $1 }
      END { printf "%.3f\n", last - start }'\'' "$SERVER/streams.log"
  }
  # Over, and nothing more has come for half a second.
  settled() {
    local before
    before=$(wc -l <"$SERVER/streams.log")
    over "$1" && sleep 0.5 && over "$1" && [ "$(wc -l <"$SERVER/streams.log")" -eq "$before" ]
  }
  # A press since then has opened its stream (and it is still open).
  started() { read -r n o _ _ <<<"$(streams_since "$1")"; [ "$o" -gt 0 ]; }
  opened() { read -r n _ _ _ <<<"$(streams_since "$1")"; [ "$n" -gt 0 ]; }
  press() { xdotool mousemove --window "$win" 405 316 click 1; }
  below() { [ "$(echo "$1 < $2" | bc)" -eq 1 ]; }

  start() {
    # Steps 1 to 32 at 1 to 32 through the array text: no sample of the tone is silence, so
    # the record shows how much of it the server played.
    x_start_with_waveform "$WORK/borvwaved" "$WORK/stderr.log" "$WAVEFORM" ||
      fail "the program did not start with its waveform"
    win=$X_WIN
  }
  close() {
    x_close_with_wm_key "$X_PID" "$win" 10 || fail "could not close the window with Alt+F4"
    x_wait_exit "$X_PID" "$1" || fail "the program did not exit within $1 s of Alt+F4"
    [ "$X_STATUS" -eq 0 ] || fail "the program exited with $X_STATUS"
  }

  start
  # One press: the samples exact at the server, the stream closed soon after the last sound.
  t=$EPOCHREALTIME
  press
  x_until 5 started "$t" || fail "no stream after a press"
  x_until 10 over "$t" || fail "the stream was not closed: $(streams_since "$t")"
  echo "stream lifetime $(lifetime "$t") s for 1.000 s of audio"
  below "$(lifetime "$t")" 1.75 || fail "the stream lived $(lifetime "$t") s"
  # dummy.wav at least N times whole in the record.
  played_whole() { [ "$("$FIND_PLAYED" "$SERVER/record.raw" "$wav" | wc -l)" -ge "$1" ]; }
  # Samples in the record so far: where what comes next will be.
  recorded() { echo $(($(stat -c %s "$SERVER/record.raw") / 2)); }
  # A reader copies the record out of the sink after the server played it: waits until it
  # holds dummy.wav whole N times, and says how much of it was heard from sample FROM on.
  whole() { # what N FROM
    local status=0 heard wanted
    x_until 5 played_whole "$2" || status=1
    read -r heard wanted <<<"$("$FIND_PLAYED" -h "$SERVER/record.raw" "$wav" "$3")"
    echo "heard $1: $heard of $wanted samples at $SERVER_RATE Hz"
    return "$status"
  }
  whole "the tone" 1 0 || fail "the server did not play dummy.wav exactly"

  # A second press mid-tone restarts: a whole tone more after the part of the first.
  heard=$("$FIND_PLAYED" -n "$SERVER/record.raw")
  from=$(recorded)
  heard_more() { [ $(( $("$FIND_PLAYED" -n "$SERVER/record.raw") - heard )) -ge "$1" ]; }
  t=$EPOCHREALTIME
  press
  x_until 5 heard_more 5632 || fail "the first press was not heard"
  t2=$EPOCHREALTIME
  press
  # Between its Stop and its new stream the program holds nothing, which would look over:
  # under load that gap is longer than any fixed pause, so wait for the new stream.
  x_until 5 opened "$t2" || fail "no stream after the second press"
  x_until 10 over "$t" || fail "the streams of two presses were not closed"
  x_until 5 heard_more $((PREVIEW_SAMPLES + 5632)) ||
    fail "two presses played $(( $("$FIND_PLAYED" -n "$SERVER/record.raw") - heard )) samples, not a part of the tone and then all of it"
  whole "the restarted tone" 2 "$from" || fail "the restarted tone was not exact"

  # Eight presses in a row leave nothing open.
  for _ in 1 2 3 4 5 6 7 8; do
    t=$EPOCHREALTIME
    press
    sleep 0.12
  done
  x_until 5 started "$t" || fail "no stream after the last of eight presses"
  x_until 15 settled "$t" || fail "a stream of eight presses stayed open: $(streams_since "$t")"
  echo "last of eight presses: stream lifetime $(last_lifetime) s"
  below "$(last_lifetime)" 1.75 || fail "the last stream lived $(last_lifetime) s"
  below 0.9 "$(last_lifetime)" || fail "the last press was not heard out: $(last_lifetime) s"

  # Closing mid-tone exits at once.
  press
  sleep 0.3
  close 3

  # The server killed mid-tone: the tone ends and the file is let go of; a press while no
  # server runs shows the device box; once the server is back, a press plays again.
  start
  t=$EPOCHREALTIME
  press
  # Killed mid-tone: once the press has its stream (under load the window may take a while).
  x_until 5 started "$t" || fail "no stream after a press"
  sleep 0.3
  "$TOP/scripts/sound-server" kill "$SERVER"
  killed=$EPOCHREALTIME
  x_until 5 released || fail "dummy.wav stayed open after the server was killed"
  echo "dummy.wav released $(echo "$EPOCHREALTIME - $killed" | bc) s after the kill"
  cpu_before=$(awk "{print \$14 + \$15}" "/proc/$X_PID/stat")
  sleep 1
  cpu_ticks=$(( $(awk "{print \$14 + \$15}" "/proc/$X_PID/stat") - cpu_before ))
  [ "$cpu_ticks" -lt 50 ] || fail "the program used $cpu_ticks ticks of CPU in 1 s with no server"
  press
  box=$(x_find_window "^Error\$" 10) || fail "no device box while no server runs"
  x_activate "$box" 10 || fail "the device box did not get the focus"
  xdotool key --clearmodifiers Return
  x_until 5 sh -c "! xdotool search --onlyvisible --name \"^Error\\\$\" >/dev/null" ||
    fail "the device box did not close"
  "$TOP/scripts/sound-server" start "$KIND" "$SERVER" "$SERVER_RATE" || fail "the server did not come back"
  t=$EPOCHREALTIME
  x_activate "$win" 10 || fail "the window did not get the focus back"
  press
  x_until 5 started "$t" || fail "no stream once the server was back"
  x_until 10 over "$t" || fail "the stream of the server that came back was not closed"
  whole "the tone after the server came back" 1 0 ||
    fail "the server that came back did not play dummy.wav"
  close 5
' || status=$?
. "$top/tests/support/xsession.sh"
run_outcome "$status" "$work/stderr.log" || exit 1
echo "ok: $kind"
