#!/usr/bin/env bash
# Seeds: mkntfs volumes with a few files, with 512-byte, 1 KiB and 4 KiB
# clusters, of 2 MiB (the target's whole device) and 1.5 MiB (room to grow),
# written as the list of their non-zero sectors ((u16 sector, 512 bytes)
# pairs) that the target reads; each once as it is (bad clusters cleared),
# once to be grown to the whole device and once to be shrunk (the bytes
# after the pairs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/sector_pairs.sh"
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for shape in 512:1536K 1024:2M 4096:1536K 4096:2M; do
  c=${shape%%:*}
  truncate -s "${shape#*:}" "$tmp/v.img"
  mkntfs -Q -F -q -T -c "$c" -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
  head -c 3000 /dev/zero | tr '\0' 'x' >"$tmp/f"
  ntfscp -q "$tmp/v.img" "$tmp/f" f.txt || true
  sector_pairs "$tmp/v.img" "$out/vol$i"
  { cat "$out/vol$i"; printf '\001'; } >"$out/vol$i-grow"
  { cat "$out/vol$i"; printf '\002\100'; } >"$out/vol$i-shrink"
  i=$((i + 1))
  rm -f "$tmp/v.img"
done
