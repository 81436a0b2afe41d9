#!/usr/bin/env bash
# make uninstall against an install that changed since, one row each: a folder of the prefix
# replaced by a link to outside, a listed file replaced by a link or another file, the
# launcher pointed elsewhere, the record edited to name something outside (by .. or an
# absolute path) or a file of the user's, the record or the program's folder replaced by a
# link, the record replaced by a named pipe (refused at once, not waited on) or of another
# version. Nothing outside the prefix may change, what changed must be kept and named, the
# rest removed. Also the record edited to say that the install made the folders above the
# prefix (they stay), and cmake --install.
#   uninstall_attacks.sh BUILD-FOLDER SOURCE-TOP
set -euo pipefail
# shellcheck source=tests/desktop/install_support.sh
. "$2/tests/desktop/install_support.sh"
install_session borv-attacks "$1" "$2"
# Each make here ends in about a second; one that blocks fails its row, not the whole test.
MAKE_LIMIT=20

L="$HOME/.local"
id=invalid.borv.borvwaved
entry="share/applications/$id.desktop"
record="$L/lib/borv/install-record.txt"
outside="$WORK/outside"

fresh_home() {
  rm -rf "$HOME" "$outside"
  mkdir -p "$L/share/applications" "$outside/empty"
  printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true\n' >"$L/share/applications/other.desktop"
  echo "the user's own file, outside the prefix" >"$outside/victim"
}
install_fresh() {
  /usr/bin/python3 "$TOP/desktop/installer.py" install "$BUILD/bin/borvwaved" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; echo "FAIL: the install failed" >&2; exit 1; }
}
# record_line KIND-AND-PATH FILE: a record line for FILE with its true size and digest.
record_line() { echo "file $(stat -c %s "$2") $(sha256sum "$2" | cut -d' ' -f1) $1"; }
# The files and links left under the prefix, but the user's own entry.
left() { (cd "$L" && find . ! -type d ! -path ./share/applications/other.desktop | sed 's|^\./||' | LC_ALL=C sort); }

# Each row changes a fresh install and says what make uninstall must keep and name (kept),
# whether it must name a line of the record it leaves alone (rejects), or refuse outright.
attack() {
  kept=() rejects='' refused='' left_expected=''
  case $row in
    folder-link)
      mv "$L/share/applications" "$outside/applications"
      ln -s "$outside/applications" "$L/share/applications"
      kept=("share/applications/$id.desktop") left_expected=share/applications ;;
    file-link)
      rm "$L/share/icons/hicolor/48x48/apps/borvwaved.png"
      ln -s "$outside/victim" "$L/share/icons/hicolor/48x48/apps/borvwaved.png"
      kept=(share/icons/hicolor/48x48/apps/borvwaved.png) ;;
    file-edited)
      echo 'NoDisplay=true' >>"$L/$entry"
      kept=("$entry") ;;
    file-same-size)
      tr 'a-y' 'b-z' <"$L/share/icons/hicolor/scalable/apps/borvwaved.svg" >"$WORK/svg"
      cat "$WORK/svg" >"$L/share/icons/hicolor/scalable/apps/borvwaved.svg"
      kept=(share/icons/hicolor/scalable/apps/borvwaved.svg) ;;
    launcher-elsewhere)
      ln -sfn /bin/true "$L/bin/borvwaved"
      kept=(bin/borvwaved) ;;
    launcher-a-file)
      rm "$L/bin/borvwaved" && echo mine >"$L/bin/borvwaved"
      kept=(bin/borvwaved) ;;
    scratch-link)
      ln -s "$outside/victim" "$L/lib/borv/dummy.wav"
      kept=(lib/borv/dummy.wav) ;;
    folder-replaced)
      mkdir "$L/share/metainfo.new"
      rm -r "$L/share/metainfo" && mv "$L/share/metainfo.new" "$L/share/metainfo"
      kept=(share/metainfo) ;;
    record-dot-dot)
      record_line "share/../../../outside/victim" "$outside/victim" >>"$record"
      echo "dir $(stat -c %i "$outside/empty") ../../../outside/empty" >>"$record"
      rejects=2 ;;
    record-absolute)
      record_line "$outside/victim" "$outside/victim" >>"$record"
      rejects=1 ;;
    record-users-file)
      record_line share/applications/other.desktop "$L/share/applications/other.desktop" >>"$record"
      rejects=1 ;;
    record-link)
      mv "$record" "$outside/record" && ln -s "$outside/record" "$record"
      refused=1 ;;
    record-fifo)
      rm "$record" && mkfifo "$record"
      refused=1 ;;
    record-version)
      sed -i 's/^version 2$/version 3/' "$record"
      refused=1 ;;
    program-folder-link)
      mv "$L/lib/borv" "$outside/borv" && ln -s "$outside/borv" "$L/lib/borv"
      refused=1 ;;
    *) echo "no such row $row" >&2; exit 1 ;;
  esac
}
rows=(folder-link file-link file-edited file-same-size launcher-elsewhere launcher-a-file
  scratch-link folder-replaced record-dot-dot record-absolute record-users-file record-link
  record-fifo record-version program-folder-link)

for row in "${rows[@]}"; do
  row_begin "$row"
  fresh_home
  install_fresh
  attack
  outside_before=$(snapshot "$outside"; find "$outside" -type f -exec sha256sum {} + | LC_ALL=C sort)
  home_before=$(snapshot "$HOME")
  got=0
  install_make uninstall || got=$?
  said=$(cat "$WORK/make.log")
  [ "$(snapshot "$outside"; find "$outside" -type f -exec sha256sum {} + | LC_ALL=C sort)" = "$outside_before" ] ||
    fail "something outside the prefix changed: $said"
  # Every row leaves something, which the uninstall reports as a failure (make's status 2).
  [ "$got" -eq 2 ] || fail "make uninstall ended with $got, not 2: $said"
  if [ -n "$refused" ]; then
    grep -q 'nothing removed' <<<"$said" || fail "the refusal does not say that nothing was removed: $said"
    same_snapshot "$home_before" "$(snapshot "$HOME")" "make uninstall changed the home" || fail "see above"
    passed "refused ($row): $(grep -m1 '^uninstall: ' <<<"$said")"
    continue
  fi
  for path in "${kept[@]}"; do
    grep -qF "kept $L/$path:" <<<"$said" || fail "make uninstall does not name $path as kept: $said"
  done
  [ "$(grep -c 'left alone what the record' <<<"$said")" -eq "${rejects:-0}" ] ||
    fail "make uninstall does not name the ${rejects:-0} lines of the record it leaves alone: $said"
  # What stays: the kept files and links (a kept folder holds none), unless the row says.
  expected=${left_expected:-$(for path in "${kept[@]}"; do [ -d "$L/$path" ] || echo "$path"; done | LC_ALL=C sort)}
  [ "$(left)" = "$expected" ] || fail "left under the prefix:
$(left)
not:
$expected"
  [ -f "$L/share/applications/other.desktop" ] || fail "the user's own entry went"
  passed "ok ($row): kept $(grep -c 'kept\|left alone' <<<"$said") entries, removed $(grep -c 'Removed' <<<"$said")"
done

# The record edited to say that the install made the two folders above the prefix too: the
# uninstall removes the prefix, which the install made, and nothing above it.
row_begin record-up
fresh_home
mkdir -p "$outside/above/two"
outside_before=$(snapshot "$outside")
p="$outside/above/two/prefix"
/usr/bin/python3 "$TOP/desktop/installer.py" install "$BUILD/bin/borvwaved" "$p" >"$WORK/install.log" 2>&1 ||
  fail "the install failed: $(cat "$WORK/install.log")"
{
  echo "up $(stat -c %i "$outside/above/two") 1"
  echo "up $(stat -c %i "$outside/above") 2"
} >>"$p/lib/borv/install-record.txt"
install_make uninstall PREFIX="$p" || fail "make uninstall failed: $(cat "$WORK/make.log")"
[ ! -e "$p" ] || fail "the prefix stayed: $(cat "$WORK/make.log")"
same_snapshot "$outside_before" "$(snapshot "$outside")" "make uninstall changed what lies above the prefix" ||
  fail "see above: $(cat "$WORK/make.log")"
passed "ok ($row): the prefix removed, the two folders above it kept; $(grep -m1 '^uninstall: ' "$WORK/make.log" | sed "s|$outside|OUTSIDE|g")"

row_begin cmake-install
before=$(snapshot "$HOME")
# Through cmake --install, into a prefix with a ; (a list separator to CMake) and a \.
p="$HOME/by cmake;a\\b"
install_make install PREFIX="$p" || fail "make install failed: $(cat "$WORK/make.log")"
sed -n 's/^\(file\|link\) //p' "$p/lib/borv/install-record.txt" >"$WORK/by-make"
install_make uninstall PREFIX="$p" || fail "make uninstall failed: $(cat "$WORK/make.log")"
cmake --install "$BUILD" --prefix "$p" >"$WORK/cmake.log" 2>&1 || fail "cmake --install failed: $(cat "$WORK/cmake.log")"
sed -n 's/^\(file\|link\) //p' "$p/lib/borv/install-record.txt" | diff "$WORK/by-make" - >&2 ||
  fail "cmake --install wrote otherwise than make install"
install_make uninstall PREFIX="$p" || fail "make uninstall failed: $(cat "$WORK/make.log")"
same_snapshot "$before" "$(snapshot "$HOME")" "the cmake install was not removed whole" || fail "see above"
passed "ok ($row): the same files as make install's, all removed"

[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#rows[@]} changed installs and 2 other installs removed as they should be"
