# shellcheck shell=bash
# What the paste tests share (huge_paste.sh, frozen_clipboard.sh): the program's session and
# what net_wm_ping recorded of the window's answers (its "ping N sent answer-ms" lines).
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
