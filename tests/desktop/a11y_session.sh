# shellcheck shell=bash
# The accessibility bus as a desktop session has it, private to one test: its own session
# bus (dbus-daemon with its own configuration and socket), at-spi-bus-launcher on it, and
# the registry on the accessibility bus. Source it inside scripts/run-xvfb, after
# tests/support/xsession.sh; every wait is bounded, every process is ended by its PID.
#
#   a11y_start "$WORK" || exit 1     # sets HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS
#   ...                              # programs started now are seen through AT-SPI
#   a11y_stop                        # also on failure: a11y_diagnose first

A11Y_PIDS=()
A11Y_WORK=
A11Y_ADDRESS=

_a11y_address() {
  A11Y_ADDRESS=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ') && [ -n "$A11Y_ADDRESS" ]
}
_a11y_registry_up() {
  dbus-send --bus="$A11Y_ADDRESS" --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.a11y.atspi.Registry 2>/dev/null | grep -q true
}
_a11y_spawn() {
  local log=$1
  shift
  setpriv --pdeathsig KILL "$@" >"$log" 2>&1 &
  A11Y_PIDS+=($!)
}

# a11y_start WORK: everything lives under WORK (the HOME and XDG_RUNTIME_DIR too).
a11y_start() {
  A11Y_WORK=$1
  export HOME="$A11Y_WORK/home" XDG_RUNTIME_DIR="$A11Y_WORK/runtime"
  # (mkdir -p -m would give the mode to the last folder only)
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$A11Y_WORK/session.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$A11Y_WORK/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # No service folders: nothing is started on demand, so each process here is one we own.
  setpriv --pdeathsig KILL dbus-daemon --config-file="$A11Y_WORK/session.conf" --nofork \
    --print-address=3 3>"$A11Y_WORK/session-address" 2>"$A11Y_WORK/session-bus.log" &
  A11Y_PIDS+=($!)
  if ! x_until 10 test -s "$A11Y_WORK/session-address"; then
    echo "a11y_start: the session bus did not come up in 10 s" >&2
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$A11Y_WORK/session-address")
  # The launcher starts the accessibility bus and names it on the session bus and on the
  # X display's root window, where Qt and libatspi look.
  _a11y_spawn "$A11Y_WORK/bus-launcher.log" /usr/libexec/at-spi-bus-launcher --launch-immediately
  if ! x_until 10 _a11y_address; then
    echo "a11y_start: at-spi-bus-launcher gave no accessibility bus in 10 s" >&2
    return 1
  fi
  # Started here rather than by the accessibility bus on demand, so that its PID is ours.
  AT_SPI_BUS_ADDRESS=$A11Y_ADDRESS _a11y_spawn "$A11Y_WORK/registryd.log" \
    /usr/libexec/at-spi2-registryd
  if ! x_until 10 _a11y_registry_up; then
    echo "a11y_start: at-spi2-registryd did not register in 10 s" >&2
    return 1
  fi
  # Qt's bridge stays off unless a screen reader is said to run; a test says it is on.
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}

# a11y_diagnose: what the buses' processes said.
a11y_diagnose() {
  {
    echo "---- accessibility session ----"
    echo "session bus: ${DBUS_SESSION_BUS_ADDRESS:-none}; accessibility bus: ${A11Y_ADDRESS:-none}"
    local pid
    for pid in "${A11Y_PIDS[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then
        echo "running: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      else
        echo "ended:   $pid"
      fi
    done
    local log
    for log in "$A11Y_WORK"/session-bus.log "$A11Y_WORK"/bus-launcher.log "$A11Y_WORK"/registryd.log; do
      [ -s "$log" ] && { echo "$(basename "$log"):"; sed 's/^/  /' "$log"; }
    done
    echo "---- end of accessibility session ----"
  } >&2
}

# a11y_stop: ends what a11y_start started, last started first.
a11y_stop() {
  local i pid
  for ((i = ${#A11Y_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${A11Y_PIDS[i]}
    kill "$pid" 2>/dev/null || continue
    x_until 2 _x_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  A11Y_PIDS=()
}
