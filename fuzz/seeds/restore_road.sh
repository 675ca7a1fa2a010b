#!/usr/bin/env bash
# Seeds: images made by the program's own image task (the target in its
# seed mode, built by scripts/fuzz.sh before the seeds are written) of
# drives whose one partition holds a FAT16, NTFS or ext4 volume of a few
# MiB made with mkfs.fat, mkntfs and mke2fs and a few files; every file of
# each image directory in the target's framing, with the bytes of a few
# roads after them.
set -euo pipefail
out=$(cd "$1" && pwd)  # the target runs in a folder of its own
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzzer=${VORTALY_FUZZ_BUILD:-$root/build-fuzz}/fuzz/fuzz_restore_road
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/sub"
head -c 3000 /dev/urandom >"$tmp/tree/a.txt"
head -c 70000 /dev/urandom >"$tmp/tree/sub/b.bin"
truncate -s 4M "$tmp/fat.img" "$tmp/ntfs.img" "$tmp/ext.img"
mkfs.fat -F 16 -s 1 -n SEED "$tmp/fat.img" >/dev/null && mcopy -s -i "$tmp/fat.img" "$tmp/tree/a.txt" "$tmp/tree/sub" ::
mkntfs -Q -F -q -L SEED "$tmp/ntfs.img" >/dev/null 2>&1 && ntfscp -q "$tmp/ntfs.img" "$tmp/tree/a.txt" a.txt
mke2fs -q -F -t ext4 -d "$tmp/tree" -L SEED "$tmp/ext.img" >/dev/null 2>&1
VORTALY_FUZZ_SEEDS=$out VORTALY_FUZZ_VOLUMES="$tmp/fat.img:$tmp/ntfs.img:$tmp/ext.img" "$fuzzer" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log" >&2; exit 1; }
