#!/usr/bin/env bash
# A huge paste into the array text box, as a user makes it: the program on an X display with
# a window manager, a text of megabytes put on the real clipboard by xclip and pasted into
# the box with Ctrl+V. While the text stays there, the window must go on answering the
# window manager's pings (_NET_WM_PING, sent every 20 ms) and stay within its memory; the
# box must hold the whole text (copied back out through the clipboard); "配列展開" must give
# what the array text's rules say within a short time and leave the cleaned (or canonical)
# text in the box; "配列クリア" must empty the box and give the memory back. Every wait is
# bounded; a failure prints what the display and the program looked like and kills it.
#   huge_paste.sh PROGRAM PING-TOOL SOURCE-TOP CASE
# CASE: hex-10mb (a hex dump, refused for its length), spaces-10mb (64 digits scattered in
# spaces, accepted), japanese-10mb (Japanese prose, refused for its length), hex-1mb (and at
# the end the same pasted again from the X selection by the middle button).
# HOLD_SECONDS (default 3) is how long the pasted text is watched before the expansion;
# BORV_SANITIZED=1 (a sanitized build) reports the memory without judging it.
set -euo pipefail
program=$1 ping_tool=$2 top=$3 case=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/borv-paste.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
# shellcheck source=tests/e2e/paste_support.sh
. "$top/tests/e2e/paste_support.sh"
paste_session "$work" "$top" "$program"

mib=$((1 << 20))
# repeat UNIT BYTES: UNIT repeated to at most BYTES bytes, whole units only.
repeat() {
  local unit=$1 bytes=$2 size
  size=$(printf %s "$unit" | wc -c)
  awk -v unit="$unit" -v n=$((bytes / size)) 'BEGIN { for (i = 0; i < n; ++i) printf "%s", unit }'
}
# spaced DIGITS BYTES: BYTES bytes of spaces with the digits spread evenly through them.
spaced() {
  awk -v digits="$1" -v bytes="$2" '
    function spaces(n) { while (n >= 1024) { printf "%s", kb; n -= 1024 } printf "%" n "s", "" }
    BEGIN {
      kb = sprintf("%1024s", ""); n = length(digits); gap = int((bytes - n) / (n + 1))
      for (i = 1; i <= n; ++i) { spaces(gap); printf "%s", substr(digits, i, 1) }
      spaces(bytes - n - gap * n)
    }'
}
hexline='7F 80 0A BC 12 34 56 78 9A BC DE F0 00 FF 01 FE
'
# The 32 steps 7f 80 01 fe 02 fd ..., upper and lower case mixed.
digits=7f80
for ((k = 1; k < 16; ++k)); do digits+=$(printf '%02x%02X' "$k" $((255 - k))); done
case $case in
hex-10mb) repeat "$hexline" $((10 * mib)) >"$work/paste.txt"; outcome=記述が不正です。 ;;
hex-1mb) repeat "$hexline" $((1 * mib)) >"$work/paste.txt"; outcome=記述が不正です。 ;;
japanese-10mb) repeat 波形の値を十六進で書いてください。 $((10 * mib)) >"$work/paste.txt"; outcome=記述が不正です。 ;;
spaces-10mb) spaced "$digits" $((10 * mib)) >"$work/paste.txt"; outcome=accepted ;;
*) echo "huge_paste.sh: unknown case $case" >&2; exit 2 ;;
esac
# What the box must show after the expansion: the cleaned text, or the canonical one.
# shellcheck disable=SC2018,SC2019 # the rules lower ASCII letters only
if [ "$outcome" = accepted ]; then
  printf %s "$digits" | tr 'a-z' 'A-Z' >"$work/expected.txt"
else
  tr -d ' ' <"$work/paste.txt" | tr 'A-Z' 'a-z' >"$work/expected.txt"
fi
echo "case $case: $(wc -c <"$work/paste.txt") bytes pasted; expected: $outcome, then $(wc -c <"$work/expected.txt") bytes in the box"

export WORK="$work" TOP="$top" PING="$ping_tool" OUTCOME="$outcome" CASE="$case"
export HOLD=${HOLD_SECONDS:-3}
. "$top/tests/support/xsession.sh"
status=0
"$top/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  . "$TOP/tests/e2e/paste_support.sh"
  rss() { awk "/^VmRSS/ { print \$2 }" "/proc/$X_PID/status"; }
  hwm() { awk "/^VmHWM/ { print \$2 }" "/proc/$X_PID/status"; }
  cpu_ticks() { awk "{ print \$14 + \$15 }" "/proc/$X_PID/stat"; }
  # offer FILE [SELECTION]: puts the file on the clipboard (or the X selection named);
  # xclip serves it until another client takes it.
  offer() {
    local selection=${2:-clipboard}
    end_clip
    xclip -selection "$selection" -quiet -i "$1" >/dev/null 2>&1 3>&- &
    clip_pid=$!
    x_until 5 sh -c "xclip -selection $selection -o -t TARGETS 2>/dev/null | grep -q UTF8_STRING" ||
      fail "xclip did not take the $selection"
  }
  # The clipboard as the program left it (xclip stops serving once the program takes it).
  clipboard_to() { timeout 20 xclip -selection clipboard -o -t UTF8_STRING >"$1" 2>/dev/null; }
  # copy_out KEYS FILE: a stand-in put on the clipboard, KEYS pressed in the focused
  # window; once that window has taken the clipboard from xclip, what it holds goes to FILE.
  copy_out() {
    printf "before the copy" >"$WORK/stand-in.txt"
    offer "$WORK/stand-in.txt"
    local since
    since=$(now)
    xdotool key --clearmodifiers $1
    x_until 10 sh -c "! kill -0 $clip_pid 2>/dev/null" || fail "nothing was copied by $1"
    wait "$clip_pid" 2>/dev/null || true
    clip_pid=
    clipboard_to "$2" || fail "the copy by $1 could not be read from the clipboard"
    echo "copied $(wc -c <"$2") bytes out by $1 in $(( $(now) - since )) ms"
    # The clipboard taken back, so that the program lets its copy go.
    offer "$WORK/stand-in.txt"
  }
  # answered_after MS SECONDS: waits until a ping sent at MS or later has been answered, the
  # window having come back to its event loop.
  answered_after() {
    x_until "$2" awk -v t="$1" "\$1 == \"answered\" && \$3 >= t { found = 1 } END { exit !found }" "$WORK/pings"
  }
  # The box through the clipboard: focused by a click, all selected, copied.
  copy_box() {
    xdotool mousemove --window "$win" 264 282 click 1
    copy_out "ctrl+a ctrl+c" "$1"
  }

  paste_open_window "$PING"
  sleep 1
  idle=$(rss)
  mark idle

  offer "$WORK/paste.txt"
  xdotool mousemove --window "$win" 264 282 click 1
  mark paste
  # Over the whole start text, as a user replaces it.
  xdotool key --clearmodifiers ctrl+a ctrl+v
  # The paste has landed once the window answers again.
  sleep 0.2
  answered_after "$(now)" 30 || fail "the window did not answer within 30 s of the paste"
  mark hold
  ticks=$(cpu_ticks)
  sleep "$HOLD"
  ticks=$(( $(cpu_ticks) - ticks ))
  mark held
  pasted=$(rss)
  echo "memory: idle $((idle / 1024)) MiB, with the text $((pasted / 1024)) MiB (peak so far $(( $(hwm) / 1024 )) MiB); CPU over the $HOLD s held: $((ticks * 100 / $(getconf CLK_TCK) / HOLD)) %"
  echo "$idle $pasted" >"$WORK/memory"

  copy_box "$WORK/box-pasted.txt"
  mark copied

  # 配列展開 at its designed place: an ERROR box, or the steps set and the canonical text.
  mark expand
  xdotool mousemove --window "$win" 44 316 click 1
  if [ "$OUTCOME" = accepted ]; then
    sleep 0.2
    answered_after "$(now)" 15 || fail "the window did not answer within 15 s of 配列展開"
    mark expanded
    ! x_find_window "^ERROR\$" 0.5 >/dev/null 2>&1 || fail "an ERROR box came for an accepted text"
  else
    box=$(x_find_window "^ERROR\$" 15) || fail "no ERROR box within 15 s of 配列展開"
    mark expanded
    x_activate "$box" 5 || fail "the ERROR box did not get the focus"
    xdotool key --clearmodifiers Return
    x_until 5 sh -c "! xdotool search --onlyvisible --name \"^ERROR\\\$\" >/dev/null 2>&1" ||
      fail "the ERROR box did not close"
    echo "an ERROR box came (for a text whose cleaned length is not 64: $OUTCOME)"
  fi
  copy_box "$WORK/box-expanded.txt"

  # 配列クリア, then one typed character: the box then holds that character alone.
  xdotool mousemove --window "$win" 124 316 click 1
  sleep 1
  mark cleared
  cleared=$(rss)
  echo "memory after 配列クリア: $((cleared / 1024)) MiB (peak $(( $(hwm) / 1024 )) MiB)"
  echo "$idle $pasted $cleared $(hwm)" >"$WORK/memory"
  xdotool mousemove --window "$win" 264 282 click 1
  xdotool key --clearmodifiers x
  copy_box "$WORK/box-cleared.txt"
  if [ "$CASE" = hex-1mb ]; then
    # The X selection pasted by the middle button, after the x (a select-all above made the
    # program the selection owner, so the file goes on it only now).
    offer "$WORK/paste.txt" primary
    xdotool mousemove --window "$win" 264 282 click 2
    sleep 0.2
    answered_after "$(now)" 30 || fail "the window did not answer within 30 s of the middle click"
    copy_box "$WORK/box-middle.txt"
  fi

  paste_close_window
' || status=$?
run_outcome "$status" "$work/stderr.log" "$work/status" || exit 1

failed=0
read -r p_sent _ p_max _ < <(pings_between "$work/pings" "$(mark_of paste)" "$(mark_of hold)")
echo "the paste: the window answered again $(($(mark_of hold) - $(mark_of paste))) ms after Ctrl+V; the longest ping wait $p_max ms ($p_sent pings)"
read -r sent answered max_ms lost < <(pings_between "$work/pings" "$(mark_of hold)" "$(mark_of held)")
echo "pings while the text stayed: $answered of $sent answered within 100 ms, the longest wait $max_ms ms ($lost without an answer)"
expand=$(mark_of expand)
# Up to 配列クリア: the pings sent while the window closes at the end get no answer.
read -r e_sent _ e_max _ < <(pings_between "$work/pings" "$expand" "$(mark_of cleared)")
if [ "$outcome" = accepted ]; then
  echo "配列展開: taken, the window answering again $(($(mark_of expanded) - expand)) ms after the click; the longest ping wait $e_max ms ($e_sent pings)"
else
  echo "配列展開: the ERROR box seen $(($(mark_of expanded) - expand)) ms after the click; the longest ping wait from the click $e_max ms ($e_sent pings)"
fi
read -r idle pasted cleared peak <"$work/memory"
echo "memory: idle $((idle / 1024)) MiB, +$(((pasted - idle) / 1024)) MiB with the text, +$(((cleared - idle) / 1024)) MiB after 配列クリア, peak +$(((peak - idle) / 1024)) MiB"

[ "$sent" -ge 20 ] || flunk "the pinger sent too few pings while the text stayed ($sent)"
# Reading ten megabytes from the clipboard takes the window a moment; broken, the paste
# never ended.
[ "$p_max" -le 3000 ] || flunk "the paste held the window for $p_max ms (at most 3000)"
# Broken, the window stalled for a quarter of a second every half second at 1 MB and hung
# at 10 MB; a loaded machine may delay the odd ping.
[ $((answered * 100)) -ge $((sent * 90)) ] ||
  flunk "only $answered of $sent pings were answered within 100 ms"
[ "$max_ms" -le 1000 ] || flunk "a ping waited $max_ms ms while the text stayed (at most 1000)"
# Broken, the expansion of 10 MB held the window for 3.6 s.
[ "$e_max" -le 1500 ] || flunk "the expansion held the window for $e_max ms (at most 1500)"
cmp -s "$work/paste.txt" "$work/box-pasted.txt" ||
  flunk "the box holds $(wc -c <"$work/box-pasted.txt") bytes, not the $(wc -c <"$work/paste.txt") pasted"
cmp -s "$work/expected.txt" "$work/box-expanded.txt" ||
  flunk "after 配列展開 the box holds $(head -c 80 "$work/box-expanded.txt")..., not what the rules say"
[ "$(cat "$work/box-cleared.txt")" = x ] ||
  flunk "after 配列クリア and x the box holds $(head -c 80 "$work/box-cleared.txt")"
if [ "$case" = hex-1mb ]; then
  cmp -s <(printf x; cat "$work/paste.txt") "$work/box-middle.txt" ||
    flunk "after the middle button the box holds $(wc -c <"$work/box-middle.txt") bytes, not x and the $(wc -c <"$work/paste.txt") of the selection"
fi
if [ "${BORV_SANITIZED:-}" = 1 ]; then
  echo "memory not judged: a sanitized build"
else
  [ $((pasted - idle)) -le $((100 * 1024)) ] ||
    flunk "the text took $(((pasted - idle) / 1024)) MiB (at most 100)"
  [ $((cleared - idle)) -le $((30 * 1024)) ] ||
    flunk "$(((cleared - idle) / 1024)) MiB stayed after 配列クリア (at most 30)"
fi
[ "$failed" = 0 ] || exit 1
echo "ok: $case"
