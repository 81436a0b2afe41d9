#!/usr/bin/env bash
# One row of the prefixes a user may give make install, each installed, started from its menu
# entry and removed again, in a temporary home whose path holds a space: what lands where,
# the menu entry as desktop-file-validate and GLib read it; the program started from that
# entry on an X display with a window manager, a preview played into ALSA's file plugin and
# its scratch file found beside the installed program; then make uninstall with the same
# PREFIX, which must leave the home exactly as it was, but for the folders the install made
# above the prefix, which stay, empty and named. make may neither expand a $ of the
# prefix nor run what it names. The row "default" (no PREFIX: ~/.local) also checks the
# software centre's entry and an install over an install.
#   install_launch.sh ROW BUILD-FOLDER SOURCE-TOP
set -euo pipefail
row=$1
# shellcheck source=tests/desktop/install_support.sh
. "$3/tests/desktop/install_support.sh"
install_session borv-install "$2" "$3"
# shellcheck source=tests/support/xsession.sh
. "$TOP/tests/support/xsession.sh" # run_outcome, wav_field
fail() { echo "FAIL ($row): $*" >&2; exit 1; }

# prefix: as given; where: the folder it names; via: how make gets it.
via=command-line
case $row in
  default) via=none prefix='' where="$HOME/.local" ;;
  semicolon) prefix="$HOME/a;b" ;;
  backslash) prefix="$HOME/a\\b" ;;
  dollar) prefix="$HOME/cost \$5 \$b \${HOME} \$(shell touch $WORK/ran) \$\$" ;;
  backtick) prefix="$HOME/a\`touch $WORK/ran\`b" ;;
  quotes) prefix="$HOME/it's \"quoted\"" ;;
  reserved) prefix="$HOME/a#b&c|d<e>f*g?h~i(j)k=l[m] !{n}; @TRYEXEC@" ;;
  japanese) prefix="$HOME/波形 エディタ" ;;
  trailing-slash) prefix="$HOME//doubled//prefix/" where="$HOME/doubled/prefix" ;;
  through-link)
    mkdir "$HOME/real" && ln -s real "$HOME/link"
    prefix="$HOME/link/prefix" where="$HOME/real/prefix"
    ;;
  new-parents) prefix="$HOME/not/yet/there" ;;
  environment) via=environment prefix="$HOME/env \$b \$(shell touch $WORK/ran) \`touch $WORK/ran\`" ;;
  *) fail "no such row" ;;
esac
where=${where:-$prefix}
args=()
case $via in
  command-line) args=(PREFIX="$prefix") ;;
  environment) export PREFIX="$prefix" ;;
esac

# The user's own things before the install: an entry of another program, an empty folder.
mkdir -p "$HOME/.local/share/applications" "$HOME/Documents"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true\n' >"$HOME/.local/share/applications/other.desktop"
before=$(snapshot "$WORK")
# The folders the install is to make above the prefix, innermost first.
made_above=()
d=$(dirname "$where")
while [ ! -e "$d" ]; do made_above+=("$d") && d=$(dirname "$d"); done

install_make install "${args[@]}" || { cat "$WORK/make.log" >&2; fail "make install failed"; }
[ ! -e "$WORK/ran" ] || fail "make or a shell ran what the prefix names"
[ -d "$where" ] || { cat "$WORK/make.log" >&2; fail "nothing landed in $where"; }

id=invalid.borv.borvwaved
entry="$where/share/applications/$id.desktop"
installed=$(cd "$where" && find . \( -type f -o -type l \) ! -name other.desktop | LC_ALL=C sort)
expected=$(printf '%s\n' ./bin/borvwaved ./lib/borv/borvwaved ./lib/borv/install-record.txt \
  "./share/applications/$id.desktop" "./share/metainfo/$id.metainfo.xml" \
  ./share/icons/hicolor/48x48/apps/borvwaved.png ./share/icons/hicolor/scalable/apps/borvwaved.svg |
  LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed under $where are:
$installed
not:
$expected"
[ "$(readlink "$where/bin/borvwaved")" = ../lib/borv/borvwaved ] ||
  fail "the launcher leads to $(readlink "$where/bin/borvwaved")"
# The build's program, stripped: the build's code, without the symbol table and debug
# information the build keeps.
program="$where/lib/borv/borvwaved"
[ -x "$program" ] || fail "the program is not executable"
sections=$(readelf -S -W "$program") || fail "the installed program is not an ELF file"
! grep -qE ' \.(symtab|debug_[a-z_]+) ' <<<"$sections" ||
  fail "the installed program keeps its symbols or debug information: $(grep -oE ' \.(symtab|debug_[a-z_]+) ' <<<"$sections" | tr -d '\n')"
grep -q ' \.symtab ' <<<"$(readelf -S -W "$BUILD/bin/borvwaved")" || fail "the build's program has no symbol table to strip"
objcopy -O binary --only-section=.text "$program" "$WORK/installed.text"
objcopy -O binary --only-section=.text "$BUILD/bin/borvwaved" "$WORK/built.text"
cmp -s "$WORK/installed.text" "$WORK/built.text" || fail "the installed program's code is not the build's"
rm "$WORK/installed.text" "$WORK/built.text"
echo "the program: $(stat -c %s "$program") bytes installed, stripped; $(stat -c %s "$BUILD/bin/borvwaved") in the build"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate has remarks: $report"
for line in 'Name=Borv' 'Name\[ja\]=.' 'Comment=.' 'Comment\[ja\]=.' 'Exec=.' 'Icon=borvwaved' \
  'Categories=AudioVideo;Audio;' 'Type=Application' 'StartupWMClass=borvwaved'; do
  grep -q "^$line" "$entry" || fail "the entry has no line $line"
done
echo "installed ($via): $(echo "$installed" | wc -l) files under $where; the entry validates"

if [ "$row" = default ]; then
  [ "$(identify -format '%m %wx%h' "$where/share/icons/hicolor/48x48/apps/borvwaved.png")" = "PNG 48x48" ] ||
    fail "the PNG icon is not a 48 px PNG"
  /usr/bin/python3 -c '
import sys, xml.etree.ElementTree as t
root = t.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
assert root.get("viewBox") == "0 0 48 48", root.get("viewBox")
' "$where/share/icons/hicolor/scalable/apps/borvwaved.svg" || fail "the SVG icon is not an SVG"
  # The software centre's entry: named after the menu entry's id, naming it back, in Japanese
  # and English; appstreamcli reads it in a tree of its own (a copy of what was installed,
  # under usr/share as it looks for it) and checks the menu entry beside it.
  metainfo="$where/share/metainfo/$id.metainfo.xml"
  /usr/bin/python3 - "$metainfo" "$id" <<'PY' || fail "the software centre's entry is not as it should be"
import sys, xml.etree.ElementTree as t
root = t.parse(sys.argv[1]).getroot()
lang = "{http://www.w3.org/XML/1998/namespace}lang"
def texts(tag):
    return {e.get(lang, "en"): "".join(e.itertext()).strip() for e in root.iter(tag)}
assert root.findtext("id") == sys.argv[2], root.findtext("id")
assert root.find("launchable").text == sys.argv[2] + ".desktop"
for tag in ("name", "summary", "p"):
    assert set(texts(tag)) == {"en", "ja"} and all(texts(tag).values()), (tag, texts(tag))
assert root.findtext("metadata_license") and root.find("content_rating") is not None
PY
  mkdir -p "$WORK/tree/usr"
  cp -r "$where/share" "$WORK/tree/usr/"
  rm "$WORK/tree/usr/share/applications/other.desktop"
  appstreamcli validate-tree --no-net --explain "$WORK/tree" >"$WORK/appstream.log" 2>&1 ||
    { cat "$WORK/appstream.log" >&2; fail "appstreamcli does not accept the install"; }
  if grep -E '^ *[EW]: ' "$WORK/appstream.log" >&2; then
    fail "appstreamcli has errors or warnings"
  fi
  echo "the software centre's entry validates; appstreamcli's notes: $(grep -E '^ *I: ' "$WORK/appstream.log" | tr -s ' ' | tr '\n' ';')"
  rm -r "$WORK/tree" "$WORK/appstream.log"
fi

# The menu entry starts the program: from an empty folder, with the prefix's bin folder not
# on PATH, the scratch file must land beside the installed program and nowhere else.
program_dir=$(cd "$where/lib/borv" && pwd -P)
mkdir "$WORK/elsewhere" "$WORK/session-home"
export ALSA_CONFIG_PATH="$TOP/scripts/capture.conf" # alone: nothing of /etc/alsa reroutes it
export BORV_CAPTURE_FILE="$WORK/capture.raw" ENTRY="$entry" PROGRAM_DIR="$program_dir" USER_HOME="$HOME"
export LSAN_OPTIONS="suppressions=$TOP/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
# The window manager keeps its own HOME; only the program sees the user's.
# shellcheck disable=SC2016 # the inner shell expands these
HOME="$WORK/session-home" "$TOP/scripts/run-xvfb" --wm bash -c '
  set -euo pipefail
  . "$TOP/tests/support/xsession.sh"
  fail() { echo "FAIL: $*" >&2; x_diagnose "$X_PID" "${win:-}"; exit 1; }
  cd "$WORK/elsewhere"
  HOME=$USER_HOME x_start_program /usr/bin/python3 "$WORK/stderr.log" "$TOP/tests/desktop/desktop_exec.py" "$ENTRY"
  win=$(x_find_window "^Borv ver1.0a\$" 20) || fail "the window did not appear"
  x_activate "$win" 10 || fail "the window did not get the focus"
  [ "$(readlink -f "/proc/$X_PID/exe")" = "$PROGRAM_DIR/borvwaved" ] ||
    fail "the entry started $(readlink -f "/proc/$X_PID/exe")"
  xdotool mousemove --window "$win" 16 190 click 1   # step 1 up to 1, so the tone is not silence
  xdotool mousemove --window "$win" 405 316 click 1  # １秒視聴
  x_until 15 x_preview_captured "$PROGRAM_DIR/dummy.wav" "$BORV_CAPTURE_FILE" || fail "ALSA got $(stat -c %s "$BORV_CAPTURE_FILE" 2>/dev/null || echo no) bytes within 15 s"
  x_close_and_record "$X_PID" "$win" "$WORK/status" || fail "the program did not end as asked"
' || status=$?
run_outcome "$status" "$WORK/stderr.log" "$WORK/status" || fail "the run from the menu entry"
scratch="$program_dir/dummy.wav"
[ -f "$scratch" ] || fail "no dummy.wav beside the installed program"
strays=$(find "$WORK" -name dummy.wav ! -samefile "$scratch")
[ -z "$strays" ] || fail "dummy.wav also landed at: $strays"
data=$(wav_field "$scratch" 40)
cmp -s <(tail -c +45 "$scratch") "$WORK/capture.raw" ||
  fail "what reached ALSA ($(stat -c %s "$WORK/capture.raw") bytes) is not the scratch file's $data"
[ "$(head -c 46 "$scratch" | tail -c 2 | od -An -tu2 | tr -d ' ')" = 128 ] ||
  fail "the first sample is not step 1 at level 50"
echo "started from the entry: $data bytes played, the scratch file beside the installed program"

if [ "$row" = default ]; then
  # An install over the first: the same files, and the folders the first made stay its own.
  first=$(cat "$where/lib/borv/install-record.txt")
  install_make install || { cat "$WORK/make.log" >&2; fail "the second make install failed"; }
  [ "$(cat "$where/lib/borv/install-record.txt")" = "$first" ] ||
    fail "the second install recorded otherwise: $(diff <(echo "$first") "$where/lib/borv/install-record.txt")"
fi
install_make uninstall "${args[@]}" || { cat "$WORK/make.log" >&2; fail "make uninstall failed"; }
[ ! -e "$WORK/ran" ] || fail "make or a shell ran what the prefix names"
# The folders the install made above the prefix lie outside it: they stay, empty, named.
for d in "${made_above[@]}"; do
  grep -qF "$d/" <(grep '^uninstall: left ' "$WORK/make.log") ||
    fail "make uninstall does not name $d, which it left above the prefix: $(cat "$WORK/make.log")"
  rmdir "$d" || fail "$d, above the prefix, is not the empty folder the install made"
done
rm -rf "$WORK/elsewhere" "$WORK/session-home" "$WORK/capture.raw" "$WORK/stderr.log" "$WORK/status"
after=$(snapshot "$WORK" | grep -v '^make\.log|')
same_snapshot "$(echo "$before" | grep -v '^make\.log|')" "$after" \
  "make uninstall did not leave the home as it was" || exit 1
echo "uninstalled: the home is as it was ($(grep -c Removed "$WORK/make.log") paths removed, ${#made_above[@]} folders above the prefix left)"
