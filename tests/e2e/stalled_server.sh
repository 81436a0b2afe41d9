#!/usr/bin/env bash
# The whole program on an X display with a window manager, heard through a private sound
# server (scripts/sound-server) that stops answering: the server process is stopped with
# SIGSTOP, as a hung or swapped-out server behaves, at one phase of a preview's life, and
# continued (SIGCONT) later. The window must answer its window manager's _NET_WM_PING within
# the engine's and the driver's bounds, the program must let go of what it held once the
# library returns, and it must end soon after its window is closed.
#   stalled_server.sh PROGRAM SOURCE-TOP PING FIND-PLAYED PREVIEW-SIZES pulse|pipewire PHASE
# PHASE:
#   before-open        stopped, then "１秒視聴": the device box (or, where the plugin opens
#                      anyway, a tone let go of); continued: everything freed, a tone plays
#   before-open-close  stopped, "１秒視聴", the box dismissed, the window closed while stopped
#   mid-tone           stopped 0.4 s into the tone: the scratch file let go of; continued:
#                      the device closed, its threads and files freed, no stream at the server
#   mid-tone-press     stopped 0.4 s into the tone, "１秒視聴" again (it must stop the stalled
#                      tone first), its box dismissed, the window closed while stopped
#   mid-tone-close     stopped 0.4 s into the tone, then the window closed
#   after-last-write   stopped once the whole tone has been handed to the library (0.85 s
#                      heard), as for mid-tone
#   after-underrun     stopped once the whole tone has reached the server's sink, as the
#                      stream runs dry and the engine closes its device; as for mid-tone
#   during-close       the window closed mid-tone and the server stopped at that moment, so
#                      that it stops while the device is being closed
#   continued-at-exit  stopped 0.4 s into the tone, the window closed, and the server continued
#                      as soon as the window is gone: the program is on its way out, its device
#                      thread let go of and still in the library, which comes back then
# Lines "figure: NAME VALUE" report what was measured, also when a check fails.
# shellcheck source-path=SCRIPTDIR
# Helpers below are called through x_until, which shellcheck cannot see:
# shellcheck disable=SC2317
set -euo pipefail

if [ "${1:-}" = --session ]; then
  # ---- inside scripts/run-xvfb --wm ----
  # shellcheck source=../support/xsession.sh
  . "$TOP/tests/support/xsession.sh"
  ms() { x_now_ms; }
  since() { echo $(($(ms) - $1)); }
  figure() { echo "figure: $1 $2"; }
  fail() {
    echo "FAIL ($KIND $PHASE): $*" >&2
    x_diagnose "$X_PID" "${win:-}"
    exit 1
  }
  # The pid file's first field (a start time may follow).
  read -r server_pid _ <"$SERVER/server.pid"
  [ "$(cat "/proc/$server_pid/comm")" = "$([ "$KIND" = pulse ] && echo pulseaudio || echo pipewire)" ] ||
    fail "the server process is not running"
  stop_server() { kill -STOP "$server_pid"; }
  continue_server() { kill -CONT "$server_pid"; }

  # What the program holds: its threads, and the descriptors a sound library opens (sockets,
  # pipes, event and shared-memory files; not the files Qt maps, such as its icon cache).
  threads() { find "/proc/$X_PID/task" -mindepth 1 -maxdepth 1 | wc -l; }
  sound_fds() {
    find "/proc/$X_PID/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null |
      grep -cE '^(socket:|pipe:|anon_inode:|/memfd:)' || true
  }
  # The driver's device threads, by their name.
  device_threads() { { grep -lx borv-wave-out "/proc/$X_PID"/task/*/comm 2>/dev/null || true; } | wc -l; }
  holding() { echo "$(threads) threads ($(device_threads) device threads), $(sound_fds) sound descriptors"; }
  freed() {
    [ "$(device_threads)" -eq 0 ] && [ "$(threads)" -le "$base_threads" ] &&
      [ "$(sound_fds)" -le "$base_fds" ]
  }
  # Playback streams the (running) server still has.
  server_streams() {
    if [ "$KIND" = pulse ]; then
      timeout 5 pactl list short sink-inputs | wc -l
    else
      timeout 5 pw-dump | grep -c '"media.class": "Stream/Output/Audio"' || true
    fi
  }
  no_streams() { [ "$(server_streams)" -eq 0 ]; }
  holds_scratch() { find "/proc/$X_PID/fd" -mindepth 1 -maxdepth 1 -lname '*dummy.wav' | grep -q .; }
  released() { ! holds_scratch; }
  heard() { "$FIND_PLAYED" -n "$SERVER/record.raw"; }
  heard_more() { [ $(($(heard) - heard_before)) -ge "$1" ]; }

  # _NET_WM_PING every 50 ms from now until ping_end, which sets `longest`: the longest wait
  # for an answer in ms (in this shell: it waits for the client).
  ping_pid=
  # The ping client goes with this session, also when a check fails.
  trap '[ -z "$ping_pid" ] || kill "$ping_pid" 2>/dev/null || true' EXIT
  ping_start() {
    "$PING" "$win" 30 50 >"$WORK/ping.log" &
    ping_pid=$!
    x_until 5 grep -q '^start ' "$WORK/ping.log" || fail "the ping client did not start"
  }
  ping_end() {
    kill -TERM "$ping_pid" 2>/dev/null || true
    local status=0
    wait "$ping_pid" || status=$?
    ping_pid=
    [ "$status" -eq 0 ] || fail "the ping client failed ($status)"
    longest=$(sed -n 's/^summary .* max-ms \([0-9]*\)$/\1/p' "$WORK/ping.log")
    figure longest_silence_ms "$longest"
  }
  # The window has answered a ping sent at or after MS (since the epoch): whatever it was
  # doing when that ping came, it has done (or it runs a box's loop).
  answers_since() {
    awk -v from="$1" '$1 == "answered" && $3 >= from { found = 1 } END { exit !found }' \
      "$WORK/ping.log"
  }
  # A press while the ping client runs; then the window answers again, or a box is up. The
  # press's events are queued before any ping sent once xdotool has returned.
  press_and_wait() {
    press
    local t
    t=$(ms)
    x_until "$1" answers_since "$t" || true
    # A box's window exists before its loop answers; it may take a moment to be mapped.
    if [ "$(box_windows)" -gt "$idle_box_windows" ]; then x_until 5 box_visible || true; fi
    box_ms=$(since "$t")
  }
  # Every window of the program's boxes, mapped or not (Qt's hidden leader window is named
  # after the program too).
  box_windows() { xdotool search --name '^(Error|borvwaved)$' 2>/dev/null | wc -l; }
  box_visible() { xdotool search --onlyvisible --name '^(Error|borvwaved)$' >/dev/null 2>&1; }
  # Dismisses every box up (the device box "Error", or the error display "borvwaved").
  dismiss_boxes() {
    local box
    for _ in 1 2 3; do
      box=$(xdotool search --onlyvisible --name '^(Error|borvwaved)$' 2>/dev/null | head -n 1 || true)
      [ -n "$box" ] || return 0
      echo "box \"$(xdotool getwindowname "$box" 2>/dev/null || true)\" dismissed"
      x_activate "$box" 5 || fail "a box did not get the focus"
      xdotool key --clearmodifiers Return
      x_until 5 sh -c "! xdotool search --onlyvisible --name '^(Error|borvwaved)\$' | grep -qx $box" ||
        fail "a box did not close"
    done
  }
  press() { xdotool mousemove --window "$win" 405 316 click 1; }

  start() {
    # Steps 1 to 32 at 1 to 32: no sample of the tone is silence, so the record shows how
    # much of it the server played.
    x_start_with_waveform "$WORK/borvwaved" "$WORK/stderr.log" \
      0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20 ||
      fail "the program did not start with its waveform"
    win=$X_WIN
    idle_box_windows=$(box_windows)
  }
  # A press, and the tone heard for SAMPLES samples.
  tone_for() {
    heard_before=$(heard)
    press
    x_until 10 heard_more "$1" || fail "the tone did not reach $1 samples"
  }
  # One whole preview on the running server; then what the program holds idle.
  play_once() {
    local t=$1
    heard_before=$(heard)
    press
    x_until 10 heard_more "$PREVIEW_SAMPLES" || fail "$t: the tone was not heard (heard $(($(heard) - heard_before)))"
    x_until 5 released || fail "$t: dummy.wav was not let go of after the tone"
    x_until 5 no_streams || fail "$t: the server kept a stream after the tone"
  }
  # Closes the window and says how long the process took to end; at most 2.5 s.
  close_and_time() {
    x_activate "$win" 5 || fail "the window did not get the focus for the close"
    local t
    t=$(ms)
    xdotool key --clearmodifiers alt+F4
    "${@}"
    x_wait_exit "$X_PID" 10 || true
    local took
    took=$(since "$t")
    figure exit_ms "$took"
    [ -n "$X_STATUS" ] || fail "the program still ran 10 s after Alt+F4"
    [ "$X_STATUS" -eq 0 ] || fail "the program exited with $X_STATUS"
    [ "$took" -le 2500 ] || fail "the program ended $took ms after Alt+F4 (at most 2500)"
  }
  # After SIGCONT: the device closed and freed, no stream left at the server.
  continue_and_check_freed() {
    continue_server
    local t
    t=$(ms)
    x_until 5 freed || true
    local took
    took=$(since "$t")
    figure freed_after_continue_ms "$took"
    echo "after SIGCONT: the program holds $(holding) (idle: $base_threads, $base_fds)"
    x_until 3 no_streams || true
    figure server_streams_after_continue "$(server_streams)"
    freed || fail "5 s after SIGCONT the program still holds $(holding)"
    [ "$took" -le 1500 ] || fail "the program let go only $took ms after SIGCONT (at most 1500)"
    no_streams || fail "the server still has $(server_streams) stream(s) of the program"
  }
  window_gone() { ! xwininfo -id "$win" >/dev/null 2>&1; }
  # The window goes once the engine has been torn down: from then on the program is on its
  # way out. The server goes on at that moment, while the device thread is in the library.
  continue_in_the_exit() {
    local until=$(($(ms) + 5000)) stuck
    # Looked at closely: the exit waits only half a second for the device thread.
    until window_gone; do
      [ "$(ms)" -lt "$until" ] || fail "the window was still there 5 s after Alt+F4"
      sleep 0.01
    done
    stuck=$(device_threads)
    continue_server
    continued_at=$(ms)
    figure device_threads_at_continue "$stuck"
    # The pulse plugin (libasound2-plugins 1.2.7.1) holds its caller while its server is
    # stopped; the pipewire plugin (0.3.65) returns at once.
    [ "$KIND" != pulse ] || [ "$stuck" -eq 1 ] ||
      fail "the program's exit did not wait for its device thread, still inside the library"
  }
  # Stopped mid-preview: the window answers throughout and the scratch file is let go of.
  stalled_preview() {
    stop_server
    local t
    t=$(ms)
    ping_start
    x_until 8 released || true
    figure released_ms "$(since "$t")"
    released || fail "dummy.wav still held 8 s after the server stopped"
    ping_end
    [ "$longest" -le 1000 ] || fail "the window did not answer for $longest ms (at most 1000)"
    echo "stalled: the program holds $(holding)"
  }

  start
  # What the program holds idle once the sound library has loaded what it keeps, for the
  # phases that check what is freed.
  case "$PHASE" in
  before-open | mid-tone | after-last-write | after-underrun)
    play_once "before the stall"
    base_threads=$(threads) base_fds=$(sound_fds)
    echo "idle after a preview: $(holding)"
    ;;
  esac
  rate=$BORV_SERVER_RATE
  case "$PHASE" in
  before-open | before-open-close)
    stop_server
    ping_start
    press_and_wait 6
    ping_end
    if box_visible; then
      figure box_ms "$box_ms"
      [ "$box_ms" -le 2500 ] || fail "the device box came $box_ms ms after the press (at most 2500)"
    else
      # The pipewire plugin (0.3.65) opens a stopped server's stream without waiting for it.
      [ "$KIND" = pipewire ] || fail "no device box within 6 s of the press"
      echo "no device box: the $KIND plugin opened the device"
      x_until 8 released || fail "dummy.wav still held 8 s after the press"
    fi
    [ "$longest" -le 2500 ] || fail "the window did not answer for $longest ms after the press (at most 2500)"
    dismiss_boxes
    if [ "$PHASE" = before-open-close ]; then
      close_and_time
      continue_server
    else
      continue_and_check_freed
      play_once "once the server went on"
      close_and_time
    fi
    ;;
  mid-tone | after-last-write | after-underrun)
    case "$PHASE" in
    mid-tone) samples=$((rate * 4 / 10)) ;;
    after-last-write) samples=$((rate * 85 / 100)) ;;
    *) samples=$PREVIEW_SAMPLES ;;
    esac
    tone_for "$samples"
    stalled_preview
    continue_and_check_freed
    [ "$PHASE" != mid-tone ] || play_once "once the server went on"
    close_and_time
    ;;
  mid-tone-press)
    tone_for $((rate * 4 / 10))
    stop_server
    ping_start
    # What the press leads to: an error box, the device box, or a tone it believes it plays.
    press_and_wait 6
    ping_end
    [ "$longest" -le 5000 ] || fail "the window did not answer for $longest ms after the press (at most 5000)"
    dismiss_boxes
    close_and_time
    continue_server
    ;;
  mid-tone-close)
    tone_for $((rate * 4 / 10))
    stop_server
    close_and_time
    continue_server
    ;;
  during-close)
    tone_for $((rate * 3 / 10))
    close_and_time stop_server
    continue_server
    ;;
  continued-at-exit)
    tone_for $((rate * 4 / 10))
    stop_server
    close_and_time continue_in_the_exit
    figure exit_after_continue_ms "$(since "$continued_at")"
    x_until 3 no_streams || true
    figure server_streams_after_exit "$(server_streams)"
    no_streams || fail "the server still has $(server_streams) stream(s) of the program"
    ;;
  *) fail "unknown phase $PHASE" ;;
  esac
  exit 0
fi

# ---- set-up: a private server and a home of its own, then the session on Xvfb ----
program=$1 top=$2 ping=$3 find_played=$4 preview_sizes=$5 kind=$6 phase=$7
export BORV_SERVER_RATE PREVIEW_SAMPLES
BORV_SERVER_RATE=$("$preview_sizes" rate)
PREVIEW_SAMPLES=$("$preview_sizes" samples)

work=$(mktemp -d "${TMPDIR:-/tmp}/borv-stall-$kind.XXXXXX")
server="$work/server"
cleanup() {
  # A stopped server takes no SIGTERM: let it go on first.
  local pid _
  [ -f "$server/server.pid" ] && read -r pid _ <"$server/server.pid" && kill -CONT "$pid" 2>/dev/null
  "$top/scripts/sound-server" stop "$server" || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$program" "$work/borvwaved"
"$top/scripts/sound-server" start "$kind" "$server" "$BORV_SERVER_RATE" ||
  { echo "FAIL: the $kind server did not start" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
. "$server/env"
set +a
# Nothing of the caller's session: a home, runtime folder and (absent) bus of the test's own.
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/no-bus"
unset PULSE_COOKIE DISPLAY WAYLAND_DISPLAY
export WORK="$work" TOP="$top" SERVER="$server" KIND="$kind" PHASE="$phase"
export PING="$ping" FIND_PLAYED="$find_played"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
"$top/scripts/run-xvfb" --wm bash "$0" --session || status=$?
echo "the program said:"
cat "$work/stderr.log" 2>/dev/null || true
[ "$status" -eq 0 ] || { echo "FAIL: $kind $phase" >&2; exit 1; }
echo "ok: $kind $phase"
