#!/usr/bin/env bash
# Seeds: disks from the fixture builder (primary and logical FAT, NTFS and
# ext partitions, 512- and 4096-byte sectors, a bare NTFS volume) holding a
# Windows tree with real hives (tests/fixtures/mkhives.sh: a BCD store whose
# device elements and a SYSTEM hive whose MountedDevices name the disk's
# signature and its partitions' starts), so that the decider walks real
# directories and the disk-ID step finds what it rewrites. Each is written as the target reads it: a u32 block count
# (top bit set for 4096-byte blocks), then a (u32 block, first 512 bytes)
# record per block that holds anything. Blocks of all ones (a fresh
# $LogFile) are left out: they make most of an NTFS volume and nothing
# that the steps look at.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/block_records.sh"
out=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export PATH="$PATH:/usr/sbin:/sbin"

i=0
seed() { # BLOCK_SIZE mkdisk.sh arguments...
  local bs=$1
  shift
  # A first disk of the same layout tells the signature and the starts the
  # hives must name (the builder's output depends on its seed alone).
  rm -rf "$tmp/d.img" "$tmp/tree"
  bash "$root/tests/fixtures/mkdisk.sh" -o "$tmp/d.img" -b "$bs" --no-fill "$@" >/dev/null
  local sig starts
  sig=$(od -An -tx4 -j440 -N4 "$tmp/d.img" | tr -d ' ')
  starts=$(sfdisk -d "$tmp/d.img" 2>/dev/null | sed -n 's/.*start= *\([0-9]*\),.*type=\([0-9a-f]*\).*/\1 \2/p' |
    awk '$2 != "5" && $2 != "f" {print $1}' | tr '\n' ' ')
  [ -n "$starts" ] || starts=0
  # shellcheck disable=SC2086
  bash "$root/tests/fixtures/mkhives.sh" "$tmp/tree" "$sig" 55667788 "$bs" $starts >/dev/null
  rm -f "$tmp/d.img"
  bash "$root/tests/fixtures/mkdisk.sh" -o "$tmp/d.img" -b "$bs" --tree "$tmp/tree" "$@" >/dev/null
  block_records "$tmp/d.img" "$bs" "$out/disk$i"
  i=$((i + 1))
}

seed 512 -s 12M -p fat16:4M -p ntfs:3M
seed 512 -s 12M -p fat12:2M -l ntfs:3M -l ext2:2M
seed 4096 -s 40M -p ntfs:8M -l fat16:20M
seed 512 --volume -t ntfs -s 3M
