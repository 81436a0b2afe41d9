#!/usr/bin/env bash
# The whole program on a Wayland compositor, natively (Qt's wayland platform) or through the
# compositor's XWayland (xcb): Weston 10, mutter 43 and GNOME Shell 43 (GNOME's) and
# kwin_wayland 5.27 (KDE's), from Debian's packages. Under GNOME Shell the program is the one
# installed into the test's home (desktop/installer.py), and the shell must match its window
# to the installed menu entry. Started, its designed controls read back from the screen as pixels,
# every control wholly inside the client area, step 1 raised and "１秒視聴" clicked, the tone
# played through the real ALSA driver into ALSA's file plugin, then the window closed with
# its title bar's close box. What reached ALSA must be the scratch file's samples and the
# program must exit 0. It prints what the desktop made of the window: the client and outer
# sizes, the frame, the boxes the window manager offers, the icon.
#
# The compositor runs nested in a private Xvfb (its X11 backend): xdotool's clicks reach it
# as a user's would, and the screen is Xvfb's. The test runs in mount and network namespaces
# of its own with a private /tmp, so the X display numbers (Xvfb's, and the one the
# compositor's Xwayland takes: the lowest free, :0 here) and their sockets are the test's
# alone; mutter and KWin get a session bus of the test's own.
#   preview_on_wayland.sh weston|mutter|gnome-shell|kwin native|xwayland PROGRAM SOURCE-TOP
# shellcheck disable=SC2317 # the session's probes run through x_until, its cleanup from fail
set -euo pipefail
compositor=$1 mode=$2 program=$3 top=$4

if [ -z "${BORV_WAYLAND_NAMESPACE:-}" ]; then
  case $compositor in
  weston) tools=(weston Xwayland) ;;
  mutter) tools=(mutter Xwayland dbus-daemon) ;;
  gnome-shell) tools=(gnome-shell Xwayland dbus-daemon) ;;
  kwin) tools=(kwin_wayland Xwayland dbus-daemon) ;;
  *) echo "FAIL: no such compositor $compositor" >&2; exit 1 ;;
  esac
  case $mode in native | xwayland) ;; *) echo "FAIL: no such mode $mode" >&2; exit 1 ;; esac
  for tool in "${tools[@]}" unshare xwd xdotool xprop xwininfo; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/install-deps" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/borv-wayland.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A program folder of its own, so its scratch file is private to this run.
  cp "$program" "$work/borvwaved"
  # Debian's kwin_wayland carries the file capability cap_sys_resource, which an exec in a
  # sandbox without it refuses; a copy has none, and KWin needs none of it here.
  [ "$compositor" != kwin ] || cp "$(command -v kwin_wayland)" "$work/kwin_wayland"
  # A user without the right to make namespaces gets them in a user namespace of its own.
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  status=0
  BORV_WAYLAND_NAMESPACE=$work unshare "${as_root[@]}" --mount --net --propagation private \
    --kill-child "$0" "$@" || status=$?
  exit "$status"
fi

if [ -n "${BORV_WAYLAND_SESSION:-}" ]; then
  # ---- On the private Xvfb: the compositor, the program, the checks ----
  . "$TOP/tests/support/xsession.sh"
  screen() { /usr/bin/python3 "$TOP/tests/e2e/wayland_screen.py" "$@"; }
  report() { echo "$*" >>"$WORK/report"; }
  comp_pid='' bus_pid='' system_bus_pid='' xwayland_pid='' session_pid='' xdisplay='' xauth=
  log=$WORK/$COMPOSITOR.log

  stop_pid() { # PID NAME
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    x_until 5 _x_gone "$1" || { echo "$2 $1 still ran 5 s after it was asked to end" >&2; kill -KILL "$1" 2>/dev/null || true; }
  }
  stop_compositor() {
    [ -n "$comp_pid" ] || return 0
    kill "$comp_pid" 2>/dev/null || true
    x_until 5 _x_gone "$comp_pid" || kill -KILL "$comp_pid" 2>/dev/null || true
    local end=0
    wait "$comp_pid" || end=$?
    report "$COMPOSITOR: ended with status $end when asked to"
    comp_pid=
    if [ -n "$xwayland_pid" ] && ! x_until 5 _x_gone "$xwayland_pid"; then
      echo "Xwayland $xwayland_pid still ran 5 s after $COMPOSITOR" >&2
      kill -KILL "$xwayland_pid" 2>/dev/null || true
    fi
    stop_pid "$session_pid" "KWin's session process"
    stop_pid "$bus_pid" dbus-daemon
    stop_pid "$system_bus_pid" "the system bus's dbus-daemon"
    session_pid='' bus_pid='' system_bus_pid=''
  }
  fail() {
    echo "FAIL ($COMPOSITOR $MODE): $*" >&2
    if [ -n "${X_PID:-}" ] && kill -0 "$X_PID" 2>/dev/null; then
      echo "the program still runs; killed" >&2
      kill -KILL "$X_PID" 2>/dev/null || true
    fi
    import -window root "$WORK/screen.png" 2>/dev/null && echo "the screen: $WORK/screen.png (removed with the work folder)" >&2
    cat "$WORK/report" >&2 2>/dev/null || true
    stop_compositor
    echo "$COMPOSITOR said:" >&2
    cat "$log" >&2 || true
    exit 1
  }
  # On the compositor's Xwayland.
  on_x() { DISPLAY=$xdisplay XAUTHORITY=$xauth "$@"; }

  start_bus() {
    setpriv --pdeathsig KILL dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" \
      --nofork --nopidfile >"$WORK/dbus.log" 2>&1 &
    bus_pid=$!
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    x_until 5 test -S "$XDG_RUNTIME_DIR/bus" || fail "no session bus within 5 s"
  }
  nested_up() { # the compositor's window on Xvfb, its Wayland socket
    kill -0 "$comp_pid" 2>/dev/null && [ -S "$XDG_RUNTIME_DIR/borv-wayland" ] &&
      xwininfo -root -children 2>/dev/null | grep -q "\"$1"
  }
  x_up() { [ -n "$xdisplay" ] && on_x xdpyinfo >/dev/null 2>&1; }

  case $COMPOSITOR in
  weston)
    xwayland=()
    [ "$MODE" = native ] || xwayland=(--xwayland)
    setpriv --pdeathsig KILL weston --backend=x11-backend.so --use-pixman --width=1024 \
      --height=768 --socket=borv-wayland --config="$WORK/weston.ini" --log="$log" \
      "${xwayland[@]}" >"$WORK/weston.out" 2>&1 &
    comp_pid=$!
    weston_up() {
      nested_up "Weston Compositor" || return 1
      [ "$MODE" = native ] && return 0
      xdisplay=$(sed -n "s/.*xserver listening on display \(:[0-9]*\).*/\1/p" "$log")
      x_up
    }
    x_until 10 weston_up || fail "Weston did not come up within 10 s"
    xwayland_pid=$(sed -n "s/.*Spawned Xwayland server, pid \([0-9]*\).*/\1/p" "$log")
    ;;
  mutter | gnome-shell)
    start_bus
    if [ "$COMPOSITOR" = gnome-shell ]; then
      # GNOME Shell asks logind for the session when systemd's seats are there: hidden in
      # these namespaces, it does without; its other system services are asked on a bus of
      # the test's own, which has none of them.
      mount -t tmpfs borv-no-seats /run/systemd
      setpriv --pdeathsig KILL dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/system-bus" \
        --nofork --nopidfile >"$WORK/system-bus.log" 2>&1 &
      system_bus_pid=$!
      export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system-bus"
      x_until 5 test -S "$XDG_RUNTIME_DIR/system-bus" || fail "no system bus of its own within 5 s"
      # No notification banners (GNOME Shell 43 warns a root session, and one without GDM
      # that it has no screen lock, over the window): settings in a key file of the home's.
      mkdir -p "$HOME/.config/glib-2.0/settings"
      printf '[org/gnome/desktop/notifications]\nshow-banners=false\n' >"$HOME/.config/glib-2.0/settings/keyfile"
      settings=keyfile
    fi
    xwayland=(--no-x11)
    [ "$MODE" = native ] || xwayland=()
    # Settings in memory (or that key file), not in dconf; a nested output of the Xvfb's
    # size; no animations (the first frame is the window as drawn).
    GSETTINGS_BACKEND=${settings:-memory} MUTTER_DEBUG_DUMMY_MODE_SPECS=1024x768 \
      MUTTER_DEBUG_DISABLE_ANIMATIONS=1 setpriv --pdeathsig KILL \
      "$COMPOSITOR" --nested --wayland --wayland-display=borv-wayland "${xwayland[@]}" >"$log" 2>&1 &
    comp_pid=$!
    mutter_up() {
      nested_up "$COMPOSITOR" || return 1
      [ "$MODE" = native ] && return 0
      # mutter 43 takes the lowest display without a lock file (and gives up after 50):
      # in the private /tmp, :0.
      xdisplay=$(sed -n "s/.*Using public X11 display \(:[0-9]*\).*/\1/p" "$log")
      for xauth in "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.*; do [ -e "$xauth" ] && break; done
      x_up
    }
    x_until 10 mutter_up || fail "$COMPOSITOR did not come up within 10 s"
    [ "$MODE" = native ] || xwayland_pid=$(pgrep -P "$comp_pid" -x Xwayland | head -n 1 || true)
    ;;
  kwin)
    start_bus
    xwayland=()
    [ "$MODE" = native ] || xwayland=(--xwayland)
    # KWin says where its Xwayland is only to the session it starts.
    printf '#!/bin/sh\nenv | grep -E "^(DISPLAY|XAUTHORITY)=" >"%s/kwin.env.part"\necho "PID=$$" >>"%s/kwin.env.part"\nmv "%s/kwin.env.part" "%s/kwin.env"\nexec sleep 600\n' \
      "$WORK" "$WORK" "$WORK" "$WORK" >"$WORK/kwin-session"
    chmod +x "$WORK/kwin-session"
    # QPainter compositing: Xvfb's GLX cannot bind pixmaps to EGL images.
    KWIN_COMPOSE=Q setpriv --pdeathsig KILL "$WORK/kwin_wayland" --x11-display "$DISPLAY" \
      --socket borv-wayland --no-lockscreen --width 1024 --height 768 "${xwayland[@]}" \
      --exit-with-session "$WORK/kwin-session" >"$log" 2>&1 &
    comp_pid=$!
    kwin_up() {
      nested_up "KDE Wayland Compositor" && [ -f "$WORK/kwin.env" ] || return 1
      session_pid=$(sed -n "s/^PID=//p" "$WORK/kwin.env")
      [ "$MODE" = native ] && return 0
      xdisplay=$(sed -n "s/^DISPLAY=//p" "$WORK/kwin.env")
      xauth=$(sed -n "s/^XAUTHORITY=//p" "$WORK/kwin.env")
      x_up
    }
    x_until 10 kwin_up || fail "KWin did not come up within 10 s"
    [ "$MODE" = native ] || xwayland_pid=$(pgrep -P "$comp_pid" -x Xwayland | head -n 1 || true)
    ;;
  esac
  [ "$MODE" = native ] || report "Xwayland: display $xdisplay (a private /tmp: no other test sees it)"

  # Its pointer follows the X one by steps: pushed into the corner it is where the X one is.
  xdotool mousemove 1023 767 sleep 0.1 mousemove 0 0 sleep 0.1
  if [ "$MODE" = native ]; then
    # The protocol log of the client holds the app id and the geometry it gives its window.
    run=(-u DISPLAY WAYLAND_DISPLAY=borv-wayland QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client)
  else
    run=(DISPLAY="$xdisplay" XAUTHORITY="$xauth" QT_QPA_PLATFORM=xcb)
  fi
  start=$(x_now_ms)
  x_start_program env "$WORK/stderr.log" "${run[@]}" "$PROGRAM"
  if [ "$COMPOSITOR" = gnome-shell ]; then
    # The shell finds the installed menu entry for the window: by its app id on Wayland, by
    # its class (the entry's StartupWMClass) or _GTK_APPLICATION_ID on X11.
    entry="$(cat "$TOP/desktop/app-id").desktop"
    matched() {
      shell_windows=$(/usr/bin/python3 "$TOP/tests/e2e/gnome_shell_windows.py" 2>&1) || return 1
      grep -q "^$entry .* Borv ver1.0a\$" <<<"$shell_windows"
    }
    x_until 10 matched || fail "GNOME Shell did not match the window to $entry: ${shell_windows:-no windows}"
    report "GNOME Shell's window: $(grep "Borv ver1.0a" <<<"$shell_windows") (application id, frame width and height, title)"
    # The session starts in the overview, which shows the window scaled down: back to the
    # desktop, as a user is after a key.
    xdotool key Escape
  fi
  read -r x y seen < <(screen shown "$start" 20) || fail "the window was not shown as designed"
  report "first frame on screen by $seen ms after the launch (screen read every ~30 ms)"
  screen fit "$x" "$y" 3 || fail "a control is cut off"
  report "every control lies wholly inside the client area"

  # What the window system made of the window. The design: the close box only on a
  # resizable frame, 541 x 365 outside where the frame is 6 pixels across and 33 down, the
  # outer size grown where the frame is larger, and the designed 535 x 332 inside where the
  # compositor draws a frame the program is not told of.
  if [ "$MODE" = native ]; then
    geometry=$(sed -n 's/.*set_window_geometry(0, 0, \([0-9]*\), \([0-9]*\)).*/\1 x \2/p' "$WORK/stderr.log" | tail -n 1)
    if grep -q 'zxdg_toplevel_decoration_v1@[0-9]*\.configure(2)' "$WORK/stderr.log"; then
      report "frame: the compositor's own (xdg-decoration, server side); the window's boxes are the compositor's"
      report "client: $geometry (the window's whole surface)"
      [ "$geometry" = "535 x 332" ] || fail "the client is $geometry, not the designed 535 x 332"
    else
      report "frame: Qt's own (its decoration: minimize, maximize and close, whatever the window asks)"
      report "outer: $geometry, client: $((${geometry%% x *} - 6)) x $((${geometry##* x } - 33)) inside Qt's 6 x 33 frame"
      [ "$geometry" = "541 x 365" ] || fail "the outer size is $geometry, not 541 x 365"
    fi
  else
    win=$(on_x xdotool search --onlyvisible --name "^Borv ver1.0a\$" | head -n 1)
    [ -n "$win" ] || fail "no window named Borv ver1.0a on $xdisplay"
    property() { on_x xprop -id "$win" -notype "$1" | sed -n "s/^$1 *= *//p" | head -n 1; }
    # Settled: the client the rule gives for the frame reported, the frame perhaps late.
    fitted() {
      read -r cx cy client < <(on_x xwininfo -id "$win" | awk -F: '/Absolute upper-left X/ { x = $2 }
        /Absolute upper-left Y/ { y = $2 } /^  Width/ { w = $2 } /^  Height/ { h = $2 }
        END { printf "%d %d %d %d", x, y, w, h }')
      extents=$(property _NET_FRAME_EXTENTS)
      IFS=', ' read -r fl fr ft fb <<<"${extents:-0, 0, 0, 0}"
      cw=${client% *} ch=${client#* }
      fw=$((fl + fr)) fh=$((ft + fb))
      if [ -z "$extents" ]; then
        # A window manager that supports no _NET_FRAME_EXTENTS (Weston's) frames the window
        # unseen: the designed client area then.
        ! supports_extents || return 1
        fw=6 fh=33
      fi
      want_w=$((541 - fw > 535 ? 541 - fw : 535)) want_h=$((365 - fh > 332 ? 365 - fh : 332))
      [ "$cw" = "$want_w" ] && [ "$ch" = "$want_h" ] || return 1
      # The outer frame at the designed place, where the window manager says where it is.
      [ -z "$extents" ] || [ "$((cx - fl)),$((cy - ft))" = 269,265 ]
    }
    supports_extents() { on_x xprop -root _NET_SUPPORTED | grep -q '_NET_FRAME_EXTENTS'; }
    x_until 3 fitted || fail "the client is $cw x $ch at $cx,$cy in a frame of ${extents:-unknown extents}; expected $want_w x $want_h, the frame at 269,265"
    if [ -n "$extents" ]; then
      report "client: $cw x $ch; frame: left $fl, right $fr, top $ft, bottom $fb; outer: $((cw + fw)) x $((ch + fh)) at $((cx - fl)),$((cy - ft))"
    else
      report "client: $cw x $ch at $cx,$cy; frame: the window manager's, its size not reported (no _NET_FRAME_EXTENTS)"
    fi
    motif=$(property _MOTIF_WM_HINTS)
    allowed=$(property _NET_WM_ALLOWED_ACTIONS | sed 's/_NET_WM_ACTION_//g')
    report "asked (_MOTIF_WM_HINTS): $motif; offered (_NET_WM_ALLOWED_ACTIONS): ${allowed:-not said}"
    # Functions close, move and resize (0x26); decorations border, resize handles, title and
    # menu (0x1e): neither minimize nor maximize.
    [ "$motif" = "0x3, 0x26, 0x1e, 0x0, 0x0" ] || fail "the window asks for $motif"
    # Weston's window manager sets no _NET_WM_ALLOWED_ACTIONS.
    for action in CLOSE RESIZE; do
      [ -z "$allowed" ] || [[ ", $allowed," == *", $action,"* ]] || fail "the window manager offers no $action"
    done
    icon=$(on_x xprop -id "$win" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | screen net-wm-icon "$TOP/desktop/borvwaved.png") ||
      fail "_NET_WM_ICON ($icon) is not the program's icon"
    entry=$(property _KDE_NET_WM_DESKTOP_FILE)
    report "_NET_WM_ICON: $icon, the program's; menu entry named on the window: $entry"
    [ "$entry" = "\"$(cat "$TOP/desktop/app-id")\"" ] || fail "the window names $entry as its menu entry"
  fi
  report "title bar icon: $(screen titlebar-icon "$x" "$y")"

  xdotool mousemove $((x + 16)) $((y + 190)) click 1   # step 1 up to 1, so the tone is not silence
  screen changed "$x" "$y" 5 >/dev/null || fail "the click on step 1 did not reach the window"
  xdotool mousemove $((x + 405)) $((y + 316)) click 1  # １秒視聴
  x_until 15 x_preview_captured "$(dirname "$PROGRAM")/dummy.wav" "$BORV_CAPTURE_FILE" ||
    fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
  read -r cx cy < <(screen close "$x" "$y") || fail "no close box"
  closed=$(x_now_ms)
  xdotool mousemove "$cx" "$cy" click 1
  x_wait_exit "$X_PID" 10 || fail "the program did not exit within 10 s of the close box"
  echo "exit status $X_STATUS" >"$WORK/status"
  report "closed by the title bar's close box: exit status $X_STATUS, $(($(x_now_ms) - closed)) ms after the click"
  stop_compositor
  exit 0
fi

# ---- Inside the namespaces: a private /tmp, with the work folder and the source tree bound
# back into it where they lie under /tmp (each held open while /tmp is covered) ----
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
export WORK="$work" TOP="$top" MODE="$mode" COMPOSITOR="$compositor"
# The program, in a folder of its own so that its scratch file is private to this run; under
# GNOME Shell the one installed into the home with its menu entry and icon.
export PROGRAM="$work/borvwaved"
if [ "$compositor" = gnome-shell ]; then
  export XDG_DATA_HOME="$HOME/.local/share" XDG_DATA_DIRS=/usr/local/share:/usr/share
  /usr/bin/python3 "$top/desktop/installer.py" install "$work/borvwaved" "$HOME/.local" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL: the install into the test's home failed" >&2; exit 1; }
  PROGRAM="$HOME/.local/lib/borv/borvwaved"
fi
scratch=$(dirname "$PROGRAM")/dummy.wav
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
BORV_WAYLAND_SESSION=1 SCREEN=1024x768x24 "$top/scripts/run-xvfb" "$0" "$@" || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status" || exit 1
# Not faults: Xwayland's note that xkbcomp's warnings are not fatal; GNOME Shell 43's
# assertion as it ends on SIGTERM with the display already gone.
faults=$(grep -iE 'segmentation|\bfault|backtrace|assert|fatal|crash' "$work/$compositor.log" |
  grep -vE "xkbcomp are not fatal|meta_later_[a-z]*: assertion 'display' failed" || true)
[ "$compositor" != weston ] || faults=$(grep -iE 'segmentation|\bfault|backtrace|assert|\berror|fatal|crash' "$work/$compositor.log" || true)
echo "$compositor log: ${faults:-no faults}" >>"$work/report"
cat "$work/report"
[ -f "$scratch" ] || { echo "FAIL: no dummy.wav beside the program" >&2; exit 1; }
if [ "$mode" = native ]; then
  # A compositor finds the program's menu entry, with its name and icon, by this id.
  app_id=$(cat "$top/desktop/app-id")
  grep -qF "set_app_id(\"$app_id\")" "$work/stderr.log" ||
    { echo "FAIL: the window's app id is not the menu entry's id $app_id" >&2; exit 1; }
  echo "app id: $app_id, the menu entry's"
fi
data=$(wav_field "$scratch" 40)
cmp -s <(tail -c +45 "$scratch") "$work/capture.raw" ||
  { echo "FAIL: what reached ALSA ($(stat -c %s "$work/capture.raw") bytes) is not the scratch file's $data" >&2; exit 1; }
[ "$(head -c 46 "$scratch" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  { echo "FAIL: the first sample is not step 1 at level 50" >&2; exit 1; }
[ -z "$faults" ] || { echo "FAIL: $compositor logged faults" >&2; exit 1; }
echo "ok ($compositor $mode): $data bytes through ALSA, equal to the scratch file"
