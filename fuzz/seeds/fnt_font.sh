#!/usr/bin/env bash
# Seeds: the three fonts the build renders (by its own tool, with FreeType,
# not by the reader), each led by bytes choosing where the text is drawn.
set -euo pipefail
out=$1
generated=$(dirname "$out")/../resources-generated
found=0
for f in "$generated"/*.fnt; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .fnt)
  for pos in '\x00' '\x57' '\xa3'; do
    { printf "$pos"; cat "$f"; } >"$out/$name-$(printf "$pos" | od -An -tx1 | tr -d ' ')"
  done
  found=$((found + 1))
done
[ "$found" -gt 0 ] || { echo "no rendered fonts in $generated: build the fuzz targets first" >&2; exit 1; }
