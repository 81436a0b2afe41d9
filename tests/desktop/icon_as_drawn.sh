#!/usr/bin/env bash
# The icons in the source tree are what desktop/draw-icon draws, so a change to the drawing
# cannot leave a stale PNG behind.
#   icon_as_drawn.sh SOURCE-TOP
set -euo pipefail
top=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/borv-icon.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$top/desktop/draw-icon" "$work"
for icon in borvwaved.svg borvwaved.png; do
  cmp "$work/$icon" "$top/desktop/$icon" ||
    { echo "FAIL: desktop/$icon is not what desktop/draw-icon draws; run desktop/draw-icon desktop" >&2; exit 1; }
done
echo "ok: both icons are as drawn"
