#!/usr/bin/env bash
# Every make command that README.md's command blocks and `make help` print runs as written,
# typed into a shell in the source folder: make and the shell take its quotes and $ as a
# user's shell hands them over. Each printed command needs a row below, which says how it runs:
#   real   as it stands (the targets that are quick and change nothing);
#   words  as it stands, with cmake and ctest on PATH replaced by recorders of the words they
#          get: make test's words must reach CTest exactly (a real CTest here would rewrite
#          the running suite's own log, a real configure the running suite's build);
#   dry    with MAKEFLAGS=n (make's dry run: it parses the command line and prints the
#          recipes), for the long ones and those that rewrite files.
#   printed_commands.sh SOURCE-TOP
set -euo pipefail
top=$1
work=$(mktemp -d "$TMPDIR/printed.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL ($command): $*" >&2
  failures=$((failures + 1))
}

# The recorders: each call's words, one a line, after a line "<tool> BORV_KEEP_FAILED=<value>"
# and before a line "@end".
mkdir "$work/bin"
for tool in cmake ctest; do
  cat >"$work/bin/$tool" <<EOF
#!/bin/sh
{ echo "$tool BORV_KEEP_FAILED=\${BORV_KEEP_FAILED:-}"; printf '%s\n' "\$@"; echo @end; } >>"$work/calls"
EOF
  chmod +x "$work/bin/$tool"
done

# The printed commands: make help's lines that start with make (the text before its
# description), and the README's lines in command blocks that start with make (without
# their comment).
commands=$(
  {
    make -s -C "$top" help | sed -n 's/^ *\(make\( .*\)\?\)$/\1/p' | sed 's/  .*//'
    awk '/^```/ { block = !block; next } block && /^make( |$)/' "$top/README.md" | sed 's/ *# .*//'
  } | sed 's/ *$//' | LC_ALL=C sort -u
)
[ "$(wc -l <<<"$commands")" -ge 15 ] || { echo "FAIL: found too few printed commands:"; echo "$commands"; exit 1; } >&2

# recorded: the calls of the last command, as "tool|word|word..." lines.
recorded() { awk '/^(cmake|ctest) / { line = $0; next } /^@end$/ { print line; next } { line = line "|" $0 }' "$work/calls"; }

jobs=$(nproc)
while IFS= read -r command; do
  read -r -a words <<<"$command"
  target=${words[1]:-}
  case "$target" in
  "" | build | configure | run | test) mode=words ;;
  deps | help | check-shell) mode=real ;;
  desktop-session-test | bench | soak | fuzz | format | tidy | clean | install | uninstall) mode=dry ;;
  *)
    fail "no row says how to run it"
    continue
    ;;
  esac
  : >"$work/calls"
  status=0
  case "$mode" in
  real) out=$(cd "$top" && timeout 120 bash -c "$command" </dev/null 2>&1) || status=$? ;;
  words) out=$(cd "$top" && PATH="$work/bin:$PATH" timeout 120 bash -c "$command" </dev/null 2>&1) || status=$? ;;
  dry) out=$(cd "$top" && MAKEFLAGS=n timeout 120 bash -c "$command" </dev/null 2>&1) || status=$? ;;
  esac
  printf '%s\n' "--- $command ($mode): status $status" "$out" | sed 's/^/  /'
  [ "$mode" = words ] && recorded | sed 's/^/  called: /'

  if [ "$target" = run ]; then
    # No display in a test: make run says so and what to do.
    [ "$status" -ne 0 ] || fail "make run succeeded without a display"
    grep -qF "make run: no display here; try 'xvfb-run make run'" <<<"$out" || fail "no word about the display"
  elif [ "$status" -ne 0 ]; then
    fail "exit status $status"
  fi
  if grep -qiE 'syntax error|unterminated|unexpected|no rule to make|missing separator|not found' <<<"$out"; then
    fail "the shell or make refused it"
  fi
  [ "$mode" = words ] || continue

  configure="cmake|-S|.|-B|build|-G|Ninja|-Wno-dev|-DBORV_WERROR=ON"
  build="cmake|--build|build|-j|$jobs"
  ctest="ctest|--test-dir|build|--output-on-failure|-j|$jobs"
  case "$command" in
  "make test CTEST_FLAGS=\"-R '^e2e\\.PreviewThroughAlsa\$'\"") ctest+='|-R|^e2e\.PreviewThroughAlsa$' ;;
  'make test CTEST_FLAGS="-L e2e"') ctest+='|-L|e2e' ;;
  'make test BORV_KEEP_FAILED=1 CTEST_FLAGS="-L e2e"') ctest+='|-L|e2e' ;;
  "make test") ;;
  "make" | "make build" | "make configure" | "make run") ctest= ;;
  *)
    fail "no row says which words make test hands to CTest"
    continue
    ;;
  esac
  [ "$target" != configure ] || build=
  expected=$(printf '%s\n' "$configure" "$build" "$ctest" | sed '/^$/d')
  got=$(recorded | sed 's/^\(cmake\|ctest\) BORV_KEEP_FAILED=[^|]*/\1/')
  [ "$got" = "$expected" ] || fail "the tools got other words; expected:$(printf '\n    %s' "$expected")"
  if [[ "$command" == *BORV_KEEP_FAILED=1* ]]; then
    grep -q '^ctest BORV_KEEP_FAILED=1$' "$work/calls" || fail "BORV_KEEP_FAILED=1 did not reach CTest"
  fi
done <<<"$commands"
[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "every printed make command ran as written"
