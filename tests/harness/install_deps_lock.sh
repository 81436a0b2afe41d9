#!/usr/bin/env bash
# scripts/install-deps while another apt holds apt's locks (a lock of the same kind apt
# takes, fcntl's, held by a process of the test's own):
#   - held for 3 s, each of the locks apt-get update and apt-get install take: it says it
#     waits and for whom (PID and command), then apt runs once the holder lets go;
#   - held past the bound: it fails after the bound, naming the holder;
#   - the machine's own dpkg frontend lock, held for 2 s (skipped while another apt has it).
# apt runs for real on a private state (APT_CONFIG: no sources, its own lists and cache,
# the machine's package status or a copy); dpkg-query, through DPKG_ADMINDIR, reads a status
# without `time`, so the script asks apt for it, and apt finds it installed.
#   install_deps_lock.sh SOURCE-TOP
set -euo pipefail
top=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, as apt's locks do"; exit 77; }
work=$(mktemp -d "$TMPDIR/deps-lock.XXXXXX")
holder_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$holder_pid" ] || { kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL ($row): $*" >&2
  failures=$((failures + 1))
}

# The status dpkg-query reads: the machine's, without the package `time`.
mkdir -p "$work/query/updates" "$work/query/info"
awk -v RS= -v ORS='\n\n' '!/(^|\n)Package: time\n/' /var/lib/dpkg/status >"$work/query/status"
grep -q '^Package: time$' /var/lib/dpkg/status || { echo "FAIL: the package time is not installed" >&2; exit 1; }
# The unpacked pipewire plugin the script looks for, as it would find it.
mkdir -p "$work/pipewire-alsa"
dpkg-query -W -f='${Version}\n' pipewire >"$work/pipewire-alsa/version"
: >"$work/pipewire-alsa/libasound_module_pcm_pipewire.so"

cat >"$work/holder.py" <<'EOF'
import fcntl, sys, time
f = open(sys.argv[1], "a")
end = time.monotonic() + 1
while True:
    try:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        break
    except OSError:
        if time.monotonic() > end:
            sys.exit(3)
        time.sleep(0.05)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
EOF

# apt_root NAME STATUS: a private apt state whose package status is STATUS.
apt_root() {
  local root="$work/$1"
  mkdir -p "$root/state/lists/partial" "$root/cache/archives/partial" "$root/log" "$root/sources.d"
  cat >"$root/apt.conf" <<EOF
Dir::State "$root/state/";
Dir::State::Lists "$root/state/lists/";
Dir::State::status "$2";
Dir::Cache "$root/cache/";
Dir::Log "$root/log/";
Dir::Etc::sourcelist "$root/sources.list";
Dir::Etc::sourceparts "$root/sources.d/";
EOF
  : >"$root/sources.list"
  echo "$root"
}

# hold FILE SECONDS: locks FILE as apt does (fcntl) for SECONDS from a process of ours
# (holder_pid), once it holds it; fails when the lock is not ours within 1 s.
hold() {
  /usr/bin/python3 "$work/holder.py" "$1" "$2" >"$work/holder.out" &
  holder_pid=$!
  for _ in $(seq 1 40); do
    grep -q held "$work/holder.out" && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
  return 1
}

# run_deps ROOT WAIT: the script on that apt state with a bound of WAIT s; sets out, status,
# took (seconds, to a tenth).
run_deps() {
  local start end
  start=$(date +%s.%N)
  status=0
  out=$(APT_CONFIG="$1/apt.conf" DPKG_ADMINDIR="$work/query" BORV_PIPEWIRE_ALSA="$work/pipewire-alsa" \
    BORV_APT_LOCK_WAIT="$2" timeout 120 "$top/scripts/install-deps" 2>&1) || status=$?
  end=$(date +%s.%N)
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  printf '  %s\n' "--- install-deps ($row): status $status in $took s" "$out"
}

# The row where the holder lets go: waited, named it, ran apt after it let go.
expect_waited() {
  local lock=$1
  [ "$status" -eq 0 ] || fail "exit status $status"
  grep -qF "install-deps: installing time" <<<"$out" || fail "it did not ask apt for time"
  grep -qF "waiting for $lock, held by $holder_pid (/usr/bin/python3 $work/holder.py $lock 3)" <<<"$out" ||
    fail "it did not say it waits for $lock and for the holder $holder_pid"
  grep -q 'Could not get lock' <<<"$out" && fail "apt did not get its lock"
  kill -0 "$holder_pid" 2>/dev/null && fail "it was done while the holder still held $lock"
  awk -v t="$took" 'BEGIN { exit !(t >= 2.5) }' || fail "done after $took s, before the holder let go at 3 s"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
}

private=$(apt_root private "$work/apt-status")
cp /var/lib/dpkg/status "$work/apt-status"
for lock in "$work/lock-frontend" "$work/lock" "$private/cache/archives/lock" "$private/state/lists/lock"; do
  row="held $(basename "$(dirname "$lock")")/$(basename "$lock") for 3 s"
  echo "== $row"
  hold "$lock" 3 || { fail "could not take $lock"; continue; }
  run_deps "$private" 60
  expect_waited "$lock"
done

row="held past the bound"
echo "== $row"
if hold "$work/lock-frontend" 60; then
  run_deps "$private" 2
  [ "$status" -eq 1 ] || fail "exit status $status, not 1"
  grep -qF "install-deps: gave up after waiting 2 s for $work/lock-frontend, still held by $holder_pid (/usr/bin/python3 $work/holder.py $work/lock-frontend 60);" <<<"$out" ||
    fail "no message naming the lock and its holder"
  grep -qF "BORV_APT_LOCK_WAIT" <<<"$out" || fail "the message does not say how to wait longer"
  awk -v t="$took" 'BEGIN { exit !(t >= 1.5 && t < 20) }' || fail "gave up after $took s, not at the bound of 2 s"
  kill "$holder_pid"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
else
  fail "could not take $work/lock-frontend"
fi

# The machine's own lock, for a short hold only: another developer's apt may want it.
row="the machine's dpkg frontend lock held for 3 s"
echo "== $row"
machine=$(apt_root machine /var/lib/dpkg/status)
if hold /var/lib/dpkg/lock-frontend 3; then
  run_deps "$machine" 60
  expect_waited /var/lib/dpkg/lock-frontend
else
  echo "skipped: another process holds /var/lib/dpkg/lock-frontend now:"
  grep -F "$(stat -c %i /var/lib/dpkg/lock-frontend)" /proc/locks || true
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "install-deps waited for every lock and gave up past its bound"
