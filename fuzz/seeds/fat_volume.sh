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
# Shapes: FAT bits, size, sectors per cluster, sector size. With 4096-byte
# sectors only the first 512 bytes of each block are kept (the records'
# size); that still holds the first entries of every FAT and directory.
for shape in '12 400K 1 512' '12 1M 2 512' '16 5M 1 512' '16 8M 2 512' '32 34M 1 512' '12 2M 1 4096' '16 20M 1 4096'; do
  read -r bits size spc ss <<<"$shape"
  img="$tmp/v$i.img"
  truncate -s "$size" "$img"
  mkfs.fat -F "$bits" -S "$ss" -s "$spc" -n SEED "$img" >/dev/null 2>&1 || continue
  mcopy -i "$img" "$tmp/a" "::/short.txt" && mcopy -i "$img" "$tmp/b" "::/A Long File Name.data" &&
    mmd -i "$img" ::/sub ::/sub/deeper && mcopy -i "$img" "$tmp/c" "::/sub/deeper/third file.bin" &&
    mcopy -i "$img" "$tmp/a" "::/sub/gap" && mcopy -i "$img" "$tmp/c" "::/sub/after gap.bin" &&
    mdel -i "$img" ::/sub/gap && mcopy -i "$img" "$tmp/c" "::/fragmented.bin" || continue
  python3 - "$img" "$out/seed$i" "$ss" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
bs = int(sys.argv[3])
n = len(d) // bs
out = bytearray(struct.pack('<I', n | (0x80000000 if bs == 4096 else 0)))
for s in range(n):
    sec = d[s*bs:s*bs+512]
    if any(sec):
        out += struct.pack('<I', s) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1))
done
