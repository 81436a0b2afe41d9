# The two ends of a desktop test's run of the program on scripts/run-xvfb. Source it.
#
#   inside the X session:   x_close_and_record "$X_PID" "$win" "$WORK/status" || fail ...
#   after scripts/run-xvfb: run_outcome "$status" "$work/stderr.log" "$work/status"

# x_close_and_record PID WINDOW STATUS-FILE: Alt+F4 as a user closes it (focus checked),
# then the program's end within 10 s; writes "exit status N" to STATUS-FILE.
x_close_and_record() {
  x_close_with_wm_key "$1" "$2" 10 || { echo "could not close the window with Alt+F4" >&2; return 1; }
  x_wait_exit "$1" 10 || { echo "the program did not exit within 10 s of Alt+F4" >&2; return 1; }
  echo "exit status $X_STATUS" >"$3"
}

# run_outcome STATUS STDERR-LOG STATUS-FILE: fails, showing what the program said, unless
# the X session ended well (STATUS 0) and the program exited 0.
run_outcome() {
  if [ "$1" -ne 0 ] || ! grep -q '^exit status 0$' "$3" 2>/dev/null; then
    echo "FAIL: the run on the X display failed ($1; $(cat "$3" 2>/dev/null || echo 'no exit status')); the program said:" >&2
    cat "$2" >&2 2>/dev/null || true
    return 1
  fi
}
