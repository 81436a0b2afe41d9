#!/usr/bin/env bash
# The whole program on Weston, natively (Qt's wayland platform) or through XWayland (xcb on
# Weston's Xwayland): started, its designed controls read back from the screen as pixels,
# step 1 raised and "１秒視聴" clicked, the tone played through the real ALSA driver into
# ALSA's file plugin, then the window closed with its title bar's close button. What reached
# ALSA must be the scratch file's samples and the program must exit 0.
#
# Weston runs with its X11 backend inside a private Xvfb (headless Weston has no input
# device): xdotool's clicks reach it as a user's would, and the screen is Xvfb's. The test
# runs in mount and network namespaces of its own with a private /tmp, so the X display
# numbers (Xvfb's, and the one Weston's Xwayland takes: the lowest free) and their sockets
# are the test's alone. It prints what Weston did: when the first frame was on screen, how
# the close went, Weston's own end and any fault in its log.
#   preview_on_wayland.sh native|xwayland PROGRAM SOURCE-TOP
set -euo pipefail
mode=$1 program=$2 top=$3

if [ -z "${BORV_WAYLAND_NAMESPACE:-}" ]; then
  case $mode in native | xwayland) ;; *) echo "FAIL: no such mode $mode" >&2; exit 1 ;; esac
  for tool in weston Xwayland unshare xwd xdotool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/install-deps" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/borv-wayland.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A program folder of its own, so its scratch file is private to this run.
  cp "$program" "$work/borvwaved"
  # A user without the right to make namespaces gets them in a user namespace of its own.
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  status=0
  BORV_WAYLAND_NAMESPACE=$work unshare "${as_root[@]}" --mount --net --propagation private \
    --kill-child "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the namespaces: a private /tmp, with the work folder and the source tree bound back
# into it where they lie under /tmp (each held open while /tmp is covered).
work=$BORV_WAYLAND_NAMESPACE
top=$(cd "$top" && pwd -P)
exec 8<"$top" 9<"$work"
mount -t tmpfs -o mode=1777 borv-tmp /tmp
for bound in "8 $top" "9 $work"; do
  fd=${bound%% *} path=${bound#* }
  case $path in /tmp/*) mkdir -p "$path" && mount --no-canonicalize --bind "/proc/self/fd/$fd" "$path" ;; esac
done
exec 8<&- 9<&-
mkdir -m 1777 /tmp/.X11-unix
unset TMPDIR

# Nothing of the caller's session: a home, runtime folder and locale of the test's own, no
# session bus (and none started on demand), no display.
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XDG_SESSION_TYPE XDG_CURRENT_DESKTOP \
  XDG_DATA_DIRS XDG_CONFIG_DIRS QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE \
  QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_WAYLAND_DECORATION LANGUAGE LC_ALL
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8
export DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export ALSA_CONFIG_PATH="$top/scripts/capture.conf" # alone: nothing of /etc/alsa reroutes it
export BORV_CAPTURE_FILE="$work/capture.raw"
# Only matters in a sanitized build: the system libraries' own leaks at exit are not ours.
# Mesa's EGL leaks from a driver it has unloaded by then, whose frames only a full unwind
# gets past to the library named in the suppressions.
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export WORK="$work" TOP="$top" MODE="$mode"
# No panel, no animations (the first frame is the window as drawn), a grey background
# without the blue of the bars, no idle blanking.
cat >"$work/weston.ini" <<'INI'
[core]
idle-time=0
[shell]
panel-position=none
background-color=0xff404040
startup-animation=none
animation=none
close-animation=none
focus-animation=none
[xwayland]
path=/usr/bin/Xwayland
INI

# shellcheck source=tests/support/xsession.sh
. "$top/tests/support/xsession.sh" # run_outcome, wav_field
status=0
# shellcheck disable=SC2016 # the inner shell expands these
SCREEN=1024x768x24 "$top/scripts/run-xvfb" bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  screen() { /usr/bin/python3 "$TOP/tests/e2e/wayland_screen.py" "$@"; }
  weston_pid= xwayland_pid=
  stop_weston() {
    [ -n "$weston_pid" ] || return 0
    kill "$weston_pid" 2>/dev/null || true
    x_until 5 _x_gone "$weston_pid" || kill -KILL "$weston_pid" 2>/dev/null || true
    local end=0
    wait "$weston_pid" || end=$?
    echo "weston: ended with status $end when asked to" >>"$WORK/report"
    weston_pid=
    if [ -n "$xwayland_pid" ] && ! x_until 5 _x_gone "$xwayland_pid"; then
      echo "Xwayland $xwayland_pid still ran 5 s after Weston" >&2
      kill -KILL "$xwayland_pid" 2>/dev/null || true
    fi
  }
  fail() {
    echo "FAIL ($MODE): $*" >&2
    if [ -n "${X_PID:-}" ] && kill -0 "$X_PID" 2>/dev/null; then
      echo "the program still runs; killed" >&2
      kill -KILL "$X_PID" 2>/dev/null || true
    fi
    import -window root "$WORK/screen.png" 2>/dev/null && echo "the screen: $WORK/screen.png (removed with the work folder)" >&2
    stop_weston
    echo "Weston said:" >&2
    cat "$WORK/weston.log" >&2 || true
    exit 1
  }
  xwayland=()
  [ "$MODE" = native ] || xwayland=(--xwayland)
  setpriv --pdeathsig KILL weston --backend=x11-backend.so --use-pixman --width=1024 \
    --height=768 --socket=borv-wayland --config="$WORK/weston.ini" --log="$WORK/weston.log" \
    "${xwayland[@]}" >"$WORK/weston.out" 2>&1 &
  weston_pid=$!
  ready() {
    kill -0 "$weston_pid" 2>/dev/null || return 1
    [ -S "$XDG_RUNTIME_DIR/borv-wayland" ] && xwininfo -root -children 2>/dev/null | grep -q "\"Weston Compositor" &&
      { [ "$MODE" = native ] || grep -q "xserver listening on display" "$WORK/weston.log"; }
  }
  x_until 10 ready || fail "Weston did not come up within 10 s"
  # Its pointer follows the X one by steps: pushed into the corner it is where the X one is.
  xdotool mousemove 1023 767 sleep 0.1 mousemove 0 0 sleep 0.1
  if [ "$MODE" = native ]; then
    # The protocol log of the client holds the app id it gives its window.
    run=(-u DISPLAY WAYLAND_DISPLAY=borv-wayland QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client)
  else
    display=$(sed -n "s/.*xserver listening on display \(:[0-9]*\).*/\1/p" "$WORK/weston.log")
    run=(DISPLAY="$display" QT_QPA_PLATFORM=xcb)
    echo "Xwayland: display $display (a private /tmp: no other test sees it)" >>"$WORK/report"
  fi
  start=$(x_now_ms)
  x_start_program env "$WORK/stderr.log" "${run[@]}" "$WORK/borvwaved"
  read -r x y seen < <(screen shown "$start" 20) || fail "the window was not shown as designed"
  echo "first frame on screen by $seen ms after the launch (screen read every ~30 ms)" >>"$WORK/report"
  if [ "$MODE" = xwayland ]; then
    xwayland_pid=$(sed -n "s/.*Spawned Xwayland server, pid \([0-9]*\).*/\1/p" "$WORK/weston.log")
  fi
  xdotool mousemove $((x + 16)) $((y + 190)) click 1   # step 1 up to 1, so the tone is not silence
  screen changed "$x" "$y" 5 >/dev/null || fail "the click on step 1 did not reach the window"
  xdotool mousemove $((x + 405)) $((y + 316)) click 1  # １秒視聴
  x_until 15 x_preview_captured "$WORK/dummy.wav" "$BORV_CAPTURE_FILE" ||
    fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
  read -r cx cy < <(screen close "$x" "$y") || fail "no close button"
  closed=$(x_now_ms)
  xdotool mousemove "$cx" "$cy" click 1
  x_wait_exit "$X_PID" 10 || fail "the program did not exit within 10 s of the close button"
  echo "exit status $X_STATUS" >"$WORK/status"
  echo "closed by the title bar close button: exit status $X_STATUS, $(($(x_now_ms) - closed)) ms after the click" >>"$WORK/report"
  stop_weston
' || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status" || exit 1
faults=$(grep -iE 'segmentation|\bfault|backtrace|assert|\berror|fatal|crash' "$work/weston.log" || true)
echo "weston log: ${faults:-no faults or errors}" >>"$work/report"
cat "$work/report"
[ -f "$work/dummy.wav" ] || { echo "FAIL: no dummy.wav beside the program" >&2; exit 1; }
if [ "$mode" = native ]; then
  # A compositor finds the program's menu entry, with its name and icon, by this id.
  app_id=$(cat "$top/desktop/app-id")
  grep -qF "set_app_id(\"$app_id\")" "$work/stderr.log" ||
    { echo "FAIL: the window's app id is not the menu entry's id $app_id" >&2; exit 1; }
  echo "app id: $app_id, the menu entry's"
fi
data=$(wav_field "$work/dummy.wav" 40)
cmp -s <(tail -c +45 "$work/dummy.wav") "$work/capture.raw" ||
  { echo "FAIL: what reached ALSA ($(stat -c %s "$work/capture.raw") bytes) is not the scratch file's $data" >&2; exit 1; }
[ "$(head -c 46 "$work/dummy.wav" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  { echo "FAIL: the first sample is not step 1 at level 50" >&2; exit 1; }
[ -z "$faults" ] || { echo "FAIL: Weston logged faults" >&2; exit 1; }
echo "ok ($mode): $data bytes through ALSA, equal to the scratch file"
