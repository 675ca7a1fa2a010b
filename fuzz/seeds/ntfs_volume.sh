#!/usr/bin/env bash
# Seeds: whole small NTFS volumes (1 MiB is the least mkntfs makes), with
# a few files, and with 512-byte and 4 KiB clusters.
set -euo pipefail
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for c in 512 1024 4096; do
  truncate -s 2M "$tmp/v.img"
  mkntfs -Q -F -q -T -c "$c" -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
  head -c 3000 /dev/zero | tr '\0' 'x' >"$tmp/f"
  ntfscp -q "$tmp/v.img" "$tmp/f" f.txt || true
  cp "$tmp/v.img" "$out/vol$i"
  i=$((i + 1))
  rm -f "$tmp/v.img"
done
