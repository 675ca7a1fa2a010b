#!/usr/bin/env bash
# Seeds: small FAT12, FAT16 and FAT32 volumes made with mkfs.fat and filled
# with mtools (long names, subdirectories, fragmented files), written as the
# target reads them: the block count, then (block, 512 bytes) for every
# block that is not all zeros.
set -euo pipefail
out=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
head -c 3000 /dev/urandom >"$tmp/a"; head -c 700 /dev/urandom >"$tmp/b"; head -c 9000 /dev/urandom >"$tmp/c"
i=0
for spec in '12 400K 1' '12 1M 2' '16 5M 1' '16 8M 2' '32 34M 1'; do
  read -r bits size spc <<<"$spec"
  img="$tmp/v$i.img"
  truncate -s "$size" "$img"
  mkfs.fat -F "$bits" -s "$spc" -n SEED "$img" >/dev/null 2>&1 || continue
  mcopy -i "$img" "$tmp/a" "::/short.txt" && mcopy -i "$img" "$tmp/b" "::/A Long File Name.data" &&
    mmd -i "$img" ::/sub ::/sub/deeper && mcopy -i "$img" "$tmp/c" "::/sub/deeper/third file.bin" &&
    mcopy -i "$img" "$tmp/a" "::/sub/gap" && mcopy -i "$img" "$tmp/c" "::/sub/after gap.bin" &&
    mdel -i "$img" ::/sub/gap && mcopy -i "$img" "$tmp/c" "::/fragmented.bin" || continue
  python3 - "$img" "$out/seed$i" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
n = len(d) // 512
out = bytearray(struct.pack('<I', n))
for s in range(n):
    sec = d[s*512:(s+1)*512]
    if any(sec):
        out += struct.pack('<I', s) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1))
done
