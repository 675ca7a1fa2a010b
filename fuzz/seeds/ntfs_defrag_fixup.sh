#!/usr/bin/env bash
# Seeds: mkntfs volumes of 2 MiB and 1.5 MiB with 512-byte, 1 KiB and 4 KiB
# clusters holding files spread over the volume and one fragmented between
# them (the holes of files cut to nothing), written as the list of their non-zero
# sectors ((u16 sector, 512 bytes) pairs) that the target reads, each
# followed by the bytes of a few targets: the smallest, two between, the
# volume's own size, and with every file defragmented.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/sector_pairs.sh"
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for k in 0 1 2 3 4 5 6 7; do head -c 40000 /dev/urandom >"$tmp/f$k"; done
head -c 150000 /dev/urandom >"$tmp/big"
for shape in 512:2M 1024:2M 4096:2M 1024:1536K; do
  c=${shape%%:*} name=ntfs-${shape/:/-}
  rm -f "$tmp/v.img"; truncate -s "${shape#*:}" "$tmp/v.img"
  mkntfs -Q -F -q -T -c "$c" -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
  for k in 0 1 2 3 4 5 6 7; do ntfscp -q "$tmp/v.img" "$tmp/f$k" "f$k" 2>/dev/null || true; done
  for k in 1 3 5; do ntfstruncate "$tmp/v.img" "f$k" 0 >/dev/null 2>&1 || true; done
  ntfscp -q "$tmp/v.img" "$tmp/big" big 2>/dev/null || true
  sector_pairs "$tmp/v.img" "$tmp/pairs"
  for t in 00 02 05 07 0b; do { cat "$tmp/pairs"; printf "\\x$t"; } >"$out/$name-$t"; done
done
