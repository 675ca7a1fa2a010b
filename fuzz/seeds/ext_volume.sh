#!/usr/bin/env bash
# Seeds for the ext volume target: small volumes of every layout the engine
# reads (1 and 4 KiB blocks, ext2/3/4, bad blocks, an extent-mapped tree),
# each written as its first 8 KiB and then (u16 sector, 512 bytes) for
# every other sector that is not all zero.
set -euo pipefail
out=$1
mkdir -p "$out"
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/dir"
head -c 30000 /dev/zero | tr '\0' 'a' >"$tmp/tree/a.txt"
head -c 5000 /dev/zero | tr '\0' 'b' >"$tmp/tree/dir/b.txt"
printf '%s\n' 40 41 42 300 >"$tmp/bad"

make() { # NAME SIZE MKE2FS-OPTIONS...
    local name=$1 size=$2
    shift 2
    rm -f "$tmp/v"
    truncate -s "$size" "$tmp/v"
    mke2fs -q -F "$@" -d "$tmp/tree" "$tmp/v" >/dev/null 2>&1 || return 0
    python3 - "$tmp/v" "$out/$name" <<'PY'
import sys
img = open(sys.argv[1], "rb").read()[:1 << 20]
head, rest = img[:8192], img[8192:]
parts = [head]
for i in range(0, len(rest), 512):
    s = rest[i:i + 512]
    if s.strip(b"\0"):
        parts.append(((8192 + i) // 512).to_bytes(2, "little") + s)
open(sys.argv[2], "wb").write(b"".join(parts))
PY
}

make ext2-1k 512K -t ext2 -b 1024
make ext2-1k-bad 512K -t ext2 -b 1024 -l "$tmp/bad"
make ext3-1k 1M -t ext3 -b 1024 -J size=1
make ext4-1k 1M -t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg -J size=1
make ext4-1k-csum 1M -t ext4 -b 1024 -O ^64bit -J size=1
make ext4-4k 1M -t ext4 -b 4096 -O ^64bit,^has_journal
