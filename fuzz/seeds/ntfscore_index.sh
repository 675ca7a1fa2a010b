#!/usr/bin/env bash
# Seeds: mkntfs volumes of 2 MiB with 1 KiB and 4 KiB clusters, holding
# enough small files in the root for the index to spill into blocks, a
# large file and a sparse one, written as the list of their non-zero
# sectors ((u16 sector, 512 bytes) pairs) that the target reads. Each
# volume is written twice: the second starts with an entry for sector 1 (a
# zero sector of the boot area, an odd first byte), which has the target
# change the volume as well.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ntfs_listed_dir.sh"
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for c in 1024 4096; do
  for files in 3 60; do
    truncate -s 2M "$tmp/v.img"
    mkntfs -Q -F -q -T -c "$c" -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
    for ((n = 0; n < files; n++)); do echo "file $n" >"$tmp/f"; ntfscp -q "$tmp/v.img" "$tmp/f" "name$n.txt" || true; done
    head -c 9000 /dev/urandom >"$tmp/r"; ntfscp -q "$tmp/v.img" "$tmp/r" r.bin || true
    ino=$(ntfsinfo -F r.bin "$tmp/v.img" 2>/dev/null | grep -o 'mft record [0-9]*' | head -1 | grep -o '[0-9]*$' || true)
    [ -n "$ino" ] && ntfstruncate -q "$tmp/v.img" "$ino" 200000 >/dev/null 2>&1 || true
    sector_pairs "$tmp/v.img" "$out/vol$i"
    # The same volume, to be changed.
    writable_pairs "$out/vol$i" "$out/vol$((i + 1))"
    i=$((i + 2))
    rm -f "$tmp/v.img"
  done
done
# A folder whose index lives in extension records, read and (odd first
# byte) changed.
listed_dir_seeds "$out" "$tmp"
