#!/usr/bin/env bash
# The suite's own list, as CTest gives it: every row of a table named (no GoogleTest print of
# its bytes, no bare index), and no child body among the tests.
#   test_names.sh BUILD-FOLDER
set -euo pipefail
# From a copy of the build's CTest files: ctest -N in the build itself would overwrite the log
# of the run this test is part of (Testing/Temporary/LastTest.log, which make test reads).
build=$(cd "$1" && pwd)
(cd "$build" && find . -name CTestTestfile.cmake -exec cp --parents {} "$TMPDIR" \;)
names=$(ctest --test-dir "$TMPDIR" -N | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(wc -l <<<"$names")
[ "$count" -gt 100 ] || { echo "FAIL: CTest lists only $count tests:"$'\n'"$names" >&2; exit 1; }
failed=0
bad() {
  local found
  found=$(grep -E "$1" <<<"$names" || true)
  [ -z "$found" ] || { echo "FAIL: $2:"$'\n'"$found" >&2; failed=1; }
}
bad 'GetParam|#' "names that carry GoogleTest's print of a row"
bad '/[0-9]+$' "rows named by their index alone"
bad '^([^.]*/)?[^./]*Child\.|\.[^./]*Child(/|$)' "child bodies listed as tests"
[ "$failed" -eq 0 ] && echo "ok: $count tests, each row by its name, no child body among them"
exit "$failed"
