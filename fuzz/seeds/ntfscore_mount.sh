#!/usr/bin/env bash
# Seeds: mkntfs volumes of 2 MiB with a plain, a compressed and a sparse
# file, and one whose named streams spread it over extension records
# through an attribute list, with 512-byte, 1 KiB and 4 KiB clusters,
# written as the list of
# their non-zero sectors ((u16 sector, 512 bytes) pairs) that the target
# reads. The target mounts writable when the input's first byte is odd;
# each volume is written both ways.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ntfs_listed_dir.sh"
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for c in 512 1024 4096; do
  for mode in "" -C; do
    truncate -s 2M "$tmp/v.img"
    mkntfs -Q -F -q -T -c "$c" $mode -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
    for n in 1 2 3; do head -c $((n * 1500)) /dev/zero | tr '\0' "$n" >"$tmp/f$n"; ntfscp -q "$tmp/v.img" "$tmp/f$n" "f$n.txt" || true; done
    head -c 5000 /dev/urandom >"$tmp/r"; ntfscp -q "$tmp/v.img" "$tmp/r" r.bin || true
    ino=$(ntfsinfo -F r.bin "$tmp/v.img" 2>/dev/null | grep -o 'mft record [0-9]*' | head -1 | grep -o '[0-9]*$' || true)
    [ -n "$ino" ] && ntfstruncate -q "$tmp/v.img" "$ino" 200000 >/dev/null 2>&1 || true
    head -c 20000 /dev/urandom >"$tmp/l"; ntfscp -q "$tmp/v.img" "$tmp/l" listed.bin || true
    head -c 300 /dev/urandom >"$tmp/s"
    for n in $(seq 1 12); do ntfscp -q -N "stream$n" "$tmp/v.img" "$tmp/s" listed.bin || true; done
    for w in 0 1; do
      sector_pairs "$tmp/v.img" "$tmp/pairs"
      if [ "$w" = 1 ]; then
        writable_pairs "$tmp/pairs" "$out/vol$i"
      else
        mv "$tmp/pairs" "$out/vol$i"
      fi
      i=$((i + 1))
    done
    rm -f "$tmp/v.img"
  done
done
# A folder whose index lives in extension records, read and (odd first
# byte) changed.
listed_dir_seeds "$out" "$tmp"
