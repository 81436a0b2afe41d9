#!/usr/bin/env bash
# Prefixes that make install must refuse before it writes anything, each with a message that
# names the cause: ones a menu entry cannot name or that make cannot pass on whole,
# prefixes whose folders are links or files, and one whose record is a named pipe. make
# uninstall with the same PREFIX must not change anything either (an empty PREFIX is not
# ~/.local). A Borv already installed under ~/.local must stay as it is throughout. Then a
# program that cannot be stripped as it is installed (no objcopy, not a program).
#   install_refused.sh BUILD-FOLDER SOURCE-TOP
set -euo pipefail
# shellcheck source=tests/desktop/install_support.sh
. "$2/tests/desktop/install_support.sh"
install_session borv-refused "$1" "$2"
# A refusal comes within a second or two; a make that blocks fails its row, not the whole test.
MAKE_LIMIT=20

/usr/bin/python3 "$TOP/desktop/installer.py" install "$BUILD/bin/borvwaved" >/dev/null ||
  { echo "FAIL: the install under ~/.local failed" >&2; exit 1; }
mkdir "$WORK/outside"
p="$HOME/p"

# ROW PREFIX WORDS-OF-THE-MESSAGE [SETUP]
rows=(
  "percent|$HOME/100%|holds a %"
  "line-break|$HOME/a"$'\n'"b|line break"
  "tab|$HOME/a"$'\t'"b|control character"
  "empty||PREFIX is empty"
  "relative|relative/prefix|absolute path"
  "dot-dot|$HOME/x/../y|. or .."
  "not-utf8|$HOME/"$'\xff'"|not UTF-8"
  "link-inside|$p|never through a link|mkdir -p '$p/share' && ln -s '$WORK/outside' '$p/share/applications'"
  "program-folder-link|$p|never through a link|mkdir -p '$p/lib' && ln -s '$WORK/outside' '$p/lib/borv'"
  "file-for-folder|$p|is a file|mkdir '$p' && echo mine >'$p/lib'"
  "folder-for-file|$p|is a folder|mkdir -p '$p/bin/borvwaved'"
  "prefix-is-file|$p|is a file|echo mine >'$p'"
  "below-a-file|$p/x/y|is a file|echo mine >'$p'"
  "dangling-link|$p|leads nowhere|ln -s nowhere '$p'"
  "record-fifo|$p|is a named pipe|mkdir -p '$p/lib/borv' && mkfifo '$p/lib/borv/install-record.txt'"
)
for table_row in "${rows[@]}"; do
  IFS='|' read -r -d '' row prefix words setup < <(printf '%s\0' "$table_row") || true
  row_begin "$row"
  rm -rf "$p" "$WORK/outside" && mkdir "$WORK/outside"
  [ -z "$setup" ] || bash -c "$setup"
  before=$(snapshot "$WORK" times | grep -v '^make\.log|')
  if install_make install PREFIX="$prefix"; then
    fail "make install took it"
  elif ! grep -qF -- "$words" "$WORK/make.log" || ! grep -q 'nothing was written' "$WORK/make.log"; then
    fail "make install's message does not say '$words' and that nothing was written: $(cat "$WORK/make.log")"
  fi
  message=$(grep -m1 '^install: ' "$WORK/make.log" || true)
  same_snapshot "$before" "$(snapshot "$WORK" times | grep -v '^make\.log|')" \
    "make install wrote something" || fail "see above"
  install_make uninstall PREFIX="$prefix" || true
  same_snapshot "$before" "$(snapshot "$WORK" times | grep -v '^make\.log|')" \
    "make uninstall changed something" || fail "see above: $(cat "$WORK/make.log")"
  passed "refused ($row): $message"
done

# A program that cannot be stripped as it is installed: no objcopy on PATH, or not a program.
# ROW PATH PROGRAM WORDS-OF-THE-MESSAGE
strip_rows=(
  "no-objcopy|$WORK/no-tools|$BUILD/bin/borvwaved|objcopy (Debian's binutils)"
  "not-a-program|$PATH|$TOP/README.md|could not strip"
)
for table_row in "${strip_rows[@]}"; do
  IFS='|' read -r row path program words <<<"$table_row"
  row_begin "$row"
  rm -rf "$p"
  before=$(snapshot "$WORK" times | grep -v '^make\.log|')
  status=0
  PATH=$path /usr/bin/python3 "$TOP/desktop/installer.py" install "$program" "$p" >"$WORK/make.log" 2>&1 ||
    status=$?
  [ "$status" -eq 2 ] || fail "the install ended with $status, not 2: $(cat "$WORK/make.log")"
  if ! grep -qF -- "$words" "$WORK/make.log" || ! grep -q 'nothing was written' "$WORK/make.log"; then
    fail "the install's message does not say '$words' and that nothing was written: $(cat "$WORK/make.log")"
  fi
  same_snapshot "$before" "$(snapshot "$WORK" times | grep -v '^make\.log|')" \
    "the install wrote something" || fail "see above"
  passed "refused ($row): $(grep -m1 '^install: ' "$WORK/make.log" || true)"
done
[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#rows[@]} prefixes and ${#strip_rows[@]} programs refused with nothing written"
