#!/usr/bin/env bash
# scripts/install-deps while another apt holds apt's locks (a lock of the same kind apt
# takes, fcntl's, held by a process of the test's own):
#   - each of the locks apt-get update and apt-get install take, held until the script says
#     it waits and for whom (PID and command): it waits on, and apt runs once the holder
#     lets go;
#   - held past the bound: it fails after the bound, naming the holder;
#   - the machine's own dpkg frontend lock, held the same way for a moment (skipped while
#     another apt has it).
# apt runs for real on a private state (APT_CONFIG: no sources, its own lists and cache,
# the machine's package status or a copy); dpkg-query, through DPKG_ADMINDIR, reads a status
# without `time`, so the script asks apt for it, and apt finds it installed.
#   install_deps_lock.sh SOURCE-TOP
set -euo pipefail
top=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, as apt's locks do"; exit 77; }
work=$(mktemp -d "$TMPDIR/deps-lock.XXXXXX")
holder_pid=
deps_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$holder_pid" ] || { kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; }
  [ -z "$deps_pid" ] || { kill "$deps_pid" 2>/dev/null || true; wait "$deps_pid" 2>/dev/null || true; }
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

# Locks FILE as apt does (fcntl), says "held", and keeps it until RELEASE exists, at most
# SECONDS; exits 3 when the lock is not its own within 1 s.
cat >"$work/holder.py" <<'EOF'
import fcntl, os, sys, time
path, release, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
f = open(path, "a")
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
end = time.monotonic() + seconds
while not os.path.exists(release) and time.monotonic() < end:
    time.sleep(0.05)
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

# hold FILE SECONDS: a process of ours (holder_pid) locks
# FILE until release or for SECONDS at most; fails when the lock is not ours within 1 s.
hold() {
  rm -f "$work/release"
  # Emptied first: the child's own redirection may come after the first look below.
  : >"$work/holder.out"
  /usr/bin/python3 "$work/holder.py" "$1" "$work/release" "$2" >>"$work/holder.out" &
  holder_pid=$!
  for _ in $(seq 1 100); do
    grep -q held "$work/holder.out" && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
  return 1
}
release() {
  touch "$work/release"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
}

# start_deps ROOT WAIT: the script on that apt state with a bound of WAIT s, in the
# background (deps_pid), its output in deps.out.
start_deps() {
  APT_CONFIG="$1/apt.conf" DPKG_ADMINDIR="$work/query" BORV_PIPEWIRE_ALSA="$work/pipewire-alsa" \
    BORV_APT_LOCK_WAIT="$2" timeout 120 "$top/scripts/install-deps" >"$work/deps.out" 2>&1 &
  deps_pid=$!
}
# end_deps: waits for the script; sets status and out, and prints them.
end_deps() {
  status=0
  wait "$deps_pid" || status=$?
  out=$(cat "$work/deps.out")
  printf '  %s\n' "--- install-deps ($row): status $status" "$out"
}
# until_said TEXT: whether the script says TEXT within 60 s (it dpkg-queries every package
# first, which takes long on a loaded machine), while it runs.
until_said() {
  for _ in $(seq 1 600); do
    grep -qF "$1" "$work/deps.out" && return 0
    kill -0 "$deps_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$1" "$work/deps.out"
}

# A row where the holder lets go once the script says it waits: it named the lock and the
# holder, was still waiting then, and ran apt after the holder had gone.
expect_waits() {
  local lock=$1 waiting
  # (The script shortens a long command line.)
  waiting="install-deps: waiting for $lock, held by $holder_pid (/usr/bin/python3 $work/holder.py"
  start_deps "$2" 60
  if until_said "$waiting"; then
    sleep 1
    kill -0 "$deps_pid" 2>/dev/null || fail "it was done while the holder still held $lock"
  else
    fail "it did not say it waits for $lock and for the holder $holder_pid"
  fi
  release
  end_deps
  [ "$status" -eq 0 ] || fail "exit status $status"
  grep -qF "install-deps: installing time" <<<"$out" || fail "it did not ask apt for time"
  ! grep -q 'Could not get lock' <<<"$out" || fail "apt did not get its lock"
}

private=$(apt_root private "$work/apt-status")
cp /var/lib/dpkg/status "$work/apt-status"
for lock in "$work/lock-frontend" "$work/lock" "$private/cache/archives/lock" "$private/state/lists/lock"; do
  row="held $(basename "$(dirname "$lock")")/$(basename "$lock")"
  echo "== $row"
  hold "$lock" 100 || { fail "could not take $lock"; continue; }
  expect_waits "$lock" "$private"
done

row="held past the bound"
echo "== $row"
if hold "$work/lock-frontend" 100; then
  started=$SECONDS
  start_deps "$private" 2
  end_deps
  took=$((SECONDS - started))
  [ "$status" -eq 1 ] || fail "exit status $status, not 1"
  grep -qF "install-deps: gave up after waiting 2 s for $work/lock-frontend, still held by $holder_pid (/usr/bin/python3 $work/holder.py" <<<"$out" ||
    fail "no message naming the lock and its holder"
  grep -qF "BORV_APT_LOCK_WAIT" <<<"$out" || fail "the message does not say how to wait longer"
  [ "$took" -lt 60 ] || fail "gave up after $took s, long past the bound of 2 s"
  release
else
  fail "could not take $work/lock-frontend"
fi

# The machine's own lock, held until the script says it waits (30 s at most): another
# developer's apt may want it.
row="the machine's dpkg frontend lock"
echo "== $row"
machine=$(apt_root machine /var/lib/dpkg/status)
if hold /var/lib/dpkg/lock-frontend 30; then
  expect_waits /var/lib/dpkg/lock-frontend "$machine"
else
  echo "skipped: another process holds /var/lib/dpkg/lock-frontend now:"
  grep -F "$(stat -c %i /var/lib/dpkg/lock-frontend)" /proc/locks || true
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "install-deps waited for every lock and gave up past its bound"
