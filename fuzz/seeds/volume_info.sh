#!/usr/bin/env bash
# Seeds: the FAT volumes of the FAT driver's seeds, and NTFS and ext volumes
# from the fixture builder with a small tree (nested directories, long
# names, files past one cluster),
# written as the target reads them: the block count, then (block, 512
# bytes) for every block that holds anything but zeros or all ones (a
# fresh $LogFile).
set -euo pipefail
out=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/fuzz/seeds/fat_volume.sh" "$out"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/dir/sub" "$tmp/tree/many"
head -c 9000 /dev/urandom >"$tmp/tree/pagefile.sys"
head -c 5000 /dev/urandom >"$tmp/tree/dir/sub/deep.bin"
printf 'note' >"$tmp/tree/dir/note.txt"
for n in $(seq 1 30); do printf '%s' "$n" >"$tmp/tree/many/an-entry-with-a-longer-name-$n"; done
i=0
for shape in 'ntfs 3M 512' 'ntfs 4M 4096' 'ext2 2M 512' 'ext4 3M 512'; do
  read -r fs size bs <<<"$shape"
  rm -f "$tmp/v.img"
  bash "$root/tests/fixtures/mkdisk.sh" --volume -t "$fs" -s "$size" -b "$bs" --tree "$tmp/tree" -o "$tmp/v.img" >/dev/null || continue
  /usr/bin/python3 - "$tmp/v.img" "$bs" "$out/volume$i" <<'PY'
import struct, sys
path, bs, dest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = open(path, "rb").read()
count = len(data) // bs
out = bytearray(struct.pack("<I", count | (0x80000000 if bs == 4096 else 0)))
for b in range(count):
    first = data[b * bs:b * bs + 512]
    if any(first) and first != b"\xff" * 512:
        out += struct.pack("<I", b) + first
open(dest, "wb").write(out)
PY
  i=$((i + 1))
done
