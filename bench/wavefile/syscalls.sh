#!/usr/bin/env bash
# System calls per preview and per export file: strace -c over N files minus strace -c over
# none, divided by N; for the record's writer and for one open, write and close of the same
# bytes. Ends with the two rows of make bench's table.
# usage: syscalls.sh PATH/TO/bench_wavefile_write_files [N]
set -euo pipefail
tool=$1
n=${2:-1000}
command -v strace >/dev/null || { echo "syscalls.sh: strace is missing; run scripts/install-deps" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/borv-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT

counts() {  # kind mode count -> "syscall calls" lines
  strace -f -c -o "$work/strace.txt" "$tool" "$1" "$2" "$3" "$work/dummy.wav"
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$work/strace.txt"
}

declare -A total
for kind in preview export; do
  for mode in borv single; do
    counts "$kind" "$mode" 0 >"$work/base"
    counts "$kind" "$mode" "$n" >"$work/run"
    echo "$kind, $mode: system calls per file (over $n files)"
    awk -v n="$n" 'NR == FNR { base[$1] = $2; next }
                   { d = $2 - base[$1]; if (d > 0) { printf "  %-12s %7.3f\n", $1, d / n; total += d } }
                   END { printf "  %-12s %7.3f\n", "total", total / n }' "$work/base" "$work/run" |
      tee "$work/per-file"
    total[$kind.$mode]=$(awk '$1 == "total" { print $2 }' "$work/per-file")
  done
done
printf '@row\t%s\t%s\t%s\t%s\t%s\n' \
  "Preview file write: system calls per file" "${total[preview.borv]}" calls \
  "open, one write, close of the same bytes" "${total[preview.single]}" \
  "Export file write: system calls per file" "${total[export.borv]}" calls \
  "open, one write, close of the same bytes" "${total[export.single]}"
