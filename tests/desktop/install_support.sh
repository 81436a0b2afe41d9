# shellcheck shell=bash
# Helpers for the install tests (source it): a private environment in a temporary home, the
# install and uninstall run as a user runs them (make install, make uninstall), and a listing
# of a folder to compare before and after.
#
#   install_session "borv-install"        # sets WORK, HOME (its path holds a space), TOP
#   install_make install PREFIX="$p"      # make -s install for BUILD, output in $WORK/make.log
#   snapshot "$HOME" times                # every entry with its kind, size, link and mtime

# install_session NAME BUILD TOP: a work folder (removed at exit, or kept after a failure with
# BORV_KEEP_FAILED=1) and a user's home in it;
# nothing the caller's session exports reaches make, the installer or the program.
install_session() {
  BUILD=$2 TOP=$3
  # shellcheck source=tests/support/xsession.sh
  . "$TOP/tests/support/xsession.sh" # x_work: kept after a failure with BORV_KEEP_FAILED=1
  x_work "${1#borv-}"
  WORK=$X_WORK
  HOME="$WORK/home of a user"
  mkdir "$HOME"
  unset PREFIX DESTDIR MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES GNUMAKEFLAGS DISPLAY \
    WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_DATA_HOME XDG_DATA_DIRS XDG_CONFIG_HOME \
    XDG_CURRENT_DESKTOP QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR \
    QT_SCREEN_SCALE_FACTORS QT_FONT_DPI LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES
  # No session bus, and none started on demand.
  export DBUS_SESSION_BUS_ADDRESS=disabled:
  export HOME LANG=C.UTF-8 WORK BUILD TOP
}

# install_make ARGS...: make -s ARGS, installing the program of the build under test (not one
# from make install's own build folder, and with no build folder set up again under a running
# suite); one make install at a time per build folder, since each runs ninja there (make
# uninstall builds nothing and takes no turn). Output in $WORK/make.log; the status is make's,
# or 124 with a line saying so when it did not end within MAKE_LIMIT seconds (default 60) of
# its turn.
install_make() {
  local status=0 turn=(flock "$BUILD/.install-tests.lock")
  [ "$1" != uninstall ] || turn=()
  "${turn[@]}" timeout "${MAKE_LIMIT:-60}" \
    make -s -C "$TOP" -o install-configure INSTALL_BUILD="$BUILD" "$@" >"$WORK/make.log" 2>&1 ||
    status=$?
  [ "$status" -ne 124 ] || echo "make $* did not end within ${MAKE_LIMIT:-60} s" >>"$WORK/make.log"
  return "$status"
}

# A table's rows: row_begin NAME; fail WHAT counts a failure and goes on; passed WHAT says
# WHAT unless the row failed. At the end, failures is the count.
failures=0
row_begin() { row=$1 row_start=$failures; }
fail() { echo "FAIL ($row): $*" >&2; failures=$((failures + 1)); }
passed() { [ "$failures" -ne "$row_start" ] || echo "$*"; }

# snapshot DIR [times]: one line per entry under DIR (path, kind, a file's size, a link's
# target; with times the modification time too), sorted.
snapshot() {
  local time=
  [ "${2:-}" != times ] || time='|%T@'
  find "$1" -mindepth 1 \( -type d -printf "%P|d$time\n" \) -o -printf "%P|%y|%s|%l$time\n" |
    LC_ALL=C sort
}

# same_snapshot BEFORE AFTER WHAT: fails with both listings unless they are equal.
same_snapshot() {
  [ "$1" = "$2" ] && return 0
  echo "FAIL: $3; before:" >&2
  echo "$1" >&2
  echo "after:" >&2
  echo "$2" >&2
  diff <(echo "$1") <(echo "$2") >&2 || true
  return 1
}
