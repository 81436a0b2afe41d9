# shellcheck shell=bash
# What net_wm_ping recorded (its "ping N sent answer-ms" lines), for the whole-program tests
# that time the window's answers.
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
