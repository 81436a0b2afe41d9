# shellcheck shell=bash
# What the paste tests share (huge_paste.sh, frozen_clipboard.sh): the program's session, the
# window watched by net_wm_ping inside scripts/run-xvfb, and what the pinger recorded of the
# window's answers (its "ping N sent answer-ms" lines). Sourced by each test, and again by
# its script inside run-xvfb (after tests/support/xsession.sh), with WORK exported.
#
# paste_session WORK TOP PROGRAM: the session is the test's own (no bus, settings or locale
# of the caller's; HOME and XDG_RUNTIME_DIR under WORK), nothing it plays reaches a sound
# card (should a button reach one, it goes to a file), and the program runs from WORK.
paste_session() {
  local work=$1 top=$2 program=$3
  mkdir -p "$work/home" "$work/runtime"
  chmod 700 "$work/runtime"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
  export DBUS_SESSION_BUS_ADDRESS=disabled: LANG=C.UTF-8 LC_ALL=C.UTF-8
  unset QT_ACCESSIBILITY QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_IM_MODULE XMODIFIERS
  export ALSA_CONFIG_PATH="$top/scripts/capture.conf" BORV_CAPTURE_FILE="$work/capture.raw"
  export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  cp "$program" "$work/borvwaved"
}

#
# pings_between PINGS FROM TO: "count answered-within-100-ms longest-wait lost" of the pings
# sent in [FROM, TO) (wall-clock ms). A ping whose answer never came (X delivered none, once
# in some hundred runs) waited until the window answered a later one; with no later answer,
# for good (99999).
pings_between() {
  awk -v from="$2" -v to="$3" '$1 == "ping" { n++; sent[n] = $3; took[n] = $4 }
    END {
      next_answer = -1
      for (i = n; i >= 1; --i) {
        if (took[i] >= 0) {
          wait[i] = took[i]
          if (next_answer < 0 || sent[i] + took[i] < next_answer) next_answer = sent[i] + took[i]
        } else {
          wait[i] = next_answer < 0 ? 99999 : next_answer - sent[i]
        }
      }
      for (i = 1; i <= n; ++i) {
        if (sent[i] < from || sent[i] >= to) continue
        count++; if (wait[i] <= 100) ok++; if (wait[i] > max) max = wait[i]; if (took[i] < 0) lost++
      }
      printf "%d %d %d %d\n", count, ok, max, lost
    }' "$1"
}

# Inside run-xvfb. clip_pid is the xclip serving a selection, ping_pid the pinger, win the
# window; finish ends what is still running, fail says why and shows the display first.
clip_pid='' ping_pid=''
# SIGKILL: it also ends an xclip stopped with SIGSTOP.
end_clip() {
  [ -n "$clip_pid" ] || return 0
  kill -KILL "$clip_pid" 2>/dev/null || true
  wait "$clip_pid" 2>/dev/null || true
  clip_pid=
}
finish() {
  exec 3>&- 2>/dev/null || true
  [ -z "$ping_pid" ] || { kill "$ping_pid" 2>/dev/null || true; wait "$ping_pid" 2>/dev/null || true; }
  end_clip
}
fail() {
  echo "FAIL: $*" >&2
  x_diagnose "$X_PID" "${win:-}"
  finish
  exit 1
}
now() { x_now_ms; }
# shellcheck disable=SC2153 # WORK is the test's export, beside its own lower-case work
mark() { echo "$1 $(now)" >>"$WORK/marks"; }

# paste_open_window PING-TOOL: the program started from WORK, its window (win) found and
# focused, and the pinger asking it every 20 ms for as long as descriptor 3 stays open.
paste_open_window() {
  x_start_program "$WORK/borvwaved" "$WORK/stderr.log"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  mkfifo "$WORK/ping.in"
  "$1" "$win" 0 20 <"$WORK/ping.in" >"$WORK/pings" 2>"$WORK/ping.err" &
  ping_pid=$!
  exec 3>"$WORK/ping.in"
}

# paste_close_window: the pinger ends, then the program is closed as a user closes it.
paste_close_window() {
  exec 3>&-
  wait "$ping_pid" || true
  ping_pid=
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
  finish
}

# After run-xvfb: a failed check, and when a mark was made.
flunk() {
  echo "FAIL: $*" >&2
  # shellcheck disable=SC2034 # the test's own verdict, read after its checks
  failed=1
}
mark_of() { awk -v m="$1" '$1 == m { print $2 }' "$WORK/marks"; }
