#!/usr/bin/env bash
# Seeds: the FAT volumes of the FAT driver's seeds, and NTFS and ext volumes
# from the fixture builder with a small tree (nested directories, long
# names, files past one cluster),
# written as the target reads them: the block count, then (block, 512
# bytes) for every block that holds anything but zeros or all ones (a
# fresh $LogFile).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/block_records.sh"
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
  block_records "$tmp/v.img" "$bs" "$out/volume$i"
  i=$((i + 1))
done
