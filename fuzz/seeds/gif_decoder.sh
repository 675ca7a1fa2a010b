#!/usr/bin/env bash
# Seeds: the pictures the build draws (by resources/pictures.py, its own
# encoder, not by the decoder), animations with every way of composing.
set -euo pipefail
out=$1
generated=$(dirname "$out")/../resources-generated
found=0
for f in "$generated"/*.gif; do
  [ -e "$f" ] || continue
  cp "$f" "$out/$(basename "$f")"
  found=$((found + 1))
done
[ "$found" -gt 0 ] || { echo "no drawn pictures in $generated: build the fuzz targets first" >&2; exit 1; }
