#!/usr/bin/env bash
# System calls per preview file: strace -c over N files minus strace -c over none, divided by N.
# usage: syscalls.sh PATH/TO/bench_wavefile_write_files [N]
set -euo pipefail
tool=$1
n=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

counts() {  # mode count -> "syscall calls" lines
  strace -f -c -o "$work/strace.txt" "$tool" "$1" "$2" "$work/dummy.wav"
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$work/strace.txt"
}

for mode in borv single; do
  counts "$mode" 0 >"$work/base"
  counts "$mode" "$n" >"$work/run"
  echo "$mode: system calls per file (over $n files)"
  awk -v n="$n" 'NR == FNR { base[$1] = $2; next }
                 { d = $2 - base[$1]; if (d > 0) { printf "  %-12s %7.3f\n", $1, d / n; total += d } }
                 END { printf "  %-12s %7.3f\n", "total", total / n }' "$work/base" "$work/run"
done
