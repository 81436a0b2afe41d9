#!/usr/bin/env bash
# scripts/sound-server, the tests' private sound servers:
#   sound_server.sh pipewire SOURCE-TOP   its WirePlumber enumerates none of the machine's
#                                         devices (no udev socket, no device), yet a stream
#                                         still reaches the sink and its record
#   sound_server.sh stop SOURCE-TOP       stop signals only processes it started: a PID that
#                                         names another process now is left alone; the rate
#                                         must be given
set -euo pipefail
mode=$1 top=$2
server="$TMPDIR/server"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# udev_sockets PID: the kernel uevent sockets (netlink protocol 15) that the process holds.
udev_sockets() {
  local inodes link n=0
  inodes=$(awk '$2 == 15 { print $NF }' /proc/net/netlink)
  for fd in "/proc/$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case "$link" in
    socket:\[*\])
      link=${link#socket:[}
      grep -qx "${link%]}" <<<"$inodes" && n=$((n + 1))
      ;;
    esac
  done
  echo "$n"
}
# The PID a pidfile of the server's folder holds.
pid_of() { read -r pid _ <"$server/$1.pid" && echo "$pid"; }

case "$mode" in
pipewire)
  trap '"$top/scripts/sound-server" stop "$server"' EXIT
  "$top/scripts/sound-server" start pipewire "$server" 8000 || { echo "FAIL: no server" >&2; exit 1; }
  manager=$(pid_of manager)
  sockets=$(udev_sockets "$manager")
  [ "$sockets" -eq 0 ] || fail "WirePlumber ($manager) holds $sockets udev sockets"
  devices=$(PIPEWIRE_RUNTIME_DIR="$server/run" pw-cli ls Device | grep -c '^\s*id ' || true)
  [ "$devices" -eq 0 ] || fail "the server has $devices devices: $(PIPEWIRE_RUNTIME_DIR="$server/run" pw-cli ls Device)"
  echo "WirePlumber holds $sockets udev sockets; the server has $devices devices"
  # Half a second that the record must hold whole: the policy still links a stream to the sink.
  head -c 8000 /dev/urandom | tr '\0' '\1' >"$TMPDIR/tone.raw"
  (
    set -a
    # shellcheck disable=SC1091 # written by the start above
    . "$server/env"
    set +a
    timeout 10 aplay -q -t raw -f S16_LE -r 8000 -c 1 "$TMPDIR/tone.raw"
  ) || fail "aplay through the server failed"
  heard() { grep -qF -f <(od -An -tx1 -v "$TMPDIR/tone.raw" | tr -d ' \n') <(od -An -tx1 -v "$server/record.raw" | tr -d ' \n'); }
  for _ in $(seq 100); do heard && break; sleep 0.05; done
  heard || fail "the record ($(stat -c %s "$server/record.raw") bytes) does not hold the stream"
  grep -q ' new ' "$server/streams.log" || fail "the stream log has no stream"
  pids=()
  for name in streams manager server record dbus; do pids+=("$(pid_of "$name")"); done
  "$top/scripts/sound-server" stop "$server"
  trap - EXIT
  for pid in "${pids[@]}"; do ! kill -0 "$pid" 2>/dev/null || fail "process $pid outlived stop"; done
  ;;
stop)
  mkdir -p "$server"
  # A process of ours in its own group, whose pidfile says it started at another time: as
  # if the server had ended and its PID had gone to another program.
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  other=$!
  for _ in $(seq 100); do [ "$(ps -o pgid= -p "$other" | tr -d ' ')" = "$other" ] && break; sleep 0.02; done
  echo "$other 1" >"$server/server.pid"
  said=$("$top/scripts/sound-server" stop "$server" 2>&1) || fail "stop failed: $said"
  sleep 0.2
  if kill -0 "$other" 2>/dev/null; then
    echo "left alone: $said"
  else
    fail "stop signalled PID $other, which the pidfile's start time does not match"
  fi
  # The same process with its true start time is one of the folder's, and is ended.
  started=$(awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$other/stat")
  echo "$other $started" >"$server/server.pid"
  "$top/scripts/sound-server" stop "$server" || fail "the second stop failed"
  for _ in $(seq 100); do kill -0 "$other" 2>/dev/null || break; sleep 0.02; done
  if kill -0 "$other" 2>/dev/null; then
    fail "stop did not end the process that the pidfile names"
    kill "$other"
  fi
  wait "$other" 2>/dev/null || true
  # No rate, no server: the sink's rate is the caller's to say.
  if "$top/scripts/sound-server" start pulse "$server" >"$TMPDIR/no-rate.log" 2>&1; then
    fail "a start without a rate succeeded"
    "$top/scripts/sound-server" stop "$server"
  fi
  [ ! -f "$server/server.pid" ] || fail "a start without a rate started something"
  echo "without a rate: $(cat "$TMPDIR/no-rate.log")"
  ;;
*)
  echo "usage: sound_server.sh pipewire|stop SOURCE-TOP" >&2
  exit 2
  ;;
esac
[ "$failed" -eq 0 ] && echo "ok: sound-server $mode"
exit "$failed"
