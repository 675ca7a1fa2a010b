#!/usr/bin/env bash
# Seeds: volumes of 4 MiB (the source's partition) and smaller ones in it, made
# with mkfs.fat (FAT12, FAT16), mkntfs and mke2fs (ext2, ext4) and holding
# a few files, written as their non-zero sectors ((u16 sector, 512 bytes)
# pairs; sectors of all ones, a fresh NTFS log's, are left out: they make
# most of a small NTFS volume and nothing the copy looks at), each followed by the bytes of a few roads: drive and volume onto
# one of their size, onto a larger one, through a shrinking area list onto
# three quarters, verified, defragmenting.
set -euo pipefail
out=$1
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/sub"
head -c 3000 /dev/urandom >"$tmp/tree/a.txt"
head -c 70000 /dev/urandom >"$tmp/tree/sub/b.bin"
head -c 9000 /dev/urandom >"$tmp/tree/sub/c.bin"
i=0
for shape in fat12:2M fat16:4M ntfs:4M ntfs:3M ext2:4M ext4:3M; do
  fs=${shape%%:*} img=$tmp/v.img
  rm -f "$img"; truncate -s "${shape#*:}" "$img"
  case $fs in
    fat*) mkfs.fat -F "${fs#fat}" -s 1 -n SEED "$img" >/dev/null 2>&1 &&
            mcopy -s -i "$img" "$tmp/tree/a.txt" "$tmp/tree/sub" :: ;;
    ntfs) mkntfs -Q -F -q -L SEED "$img" >/dev/null 2>&1 &&
            ntfscp -q "$img" "$tmp/tree/a.txt" a.txt && ntfscp -q "$img" "$tmp/tree/sub/b.bin" b.bin ;;
    ext*) mke2fs -q -F -t "$fs" -d "$tmp/tree" -L SEED "$img" >/dev/null 2>&1 ;;
  esac || continue
  python3 - "$img" "$tmp/pairs" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
out = bytearray()
for s in range(len(d) // 512):
    sec = d[s * 512:(s + 1) * 512]
    if any(sec) and sec != b"\xff" * 512:
        out += bytes([s & 255, s >> 8]) + sec
open(sys.argv[2], "wb").write(out)
PY
  for road in 10 11 1c 0a 0b 30 4b; do
    { cat "$tmp/pairs"; printf "\\x$road"; } >"$out/$fs-${shape#*:}-$road"
  done
  i=$((i + 1))
done
[ "$i" -gt 0 ]
