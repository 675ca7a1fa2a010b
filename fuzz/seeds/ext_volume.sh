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

# The bad-blocks inode (inode 1) of a 1 KiB volume turned into an extent
# tree of depth 1: an index in the inode, a leaf node in block 900 with two
# extents of free blocks.
extent_tree() { # VOLUME
    python3 - "$1" <<'PY'
import struct, sys
p = sys.argv[1]
img = bytearray(open(p, "rb").read())
bs = 1024
table = struct.unpack_from("<I", img, 2 * bs + 8)[0]
inode = table * bs
struct.pack_into("<I", img, inode + 0x20, struct.unpack_from("<I", img, inode + 0x20)[0] | 0x80000)
struct.pack_into("<HHHHI", img, inode + 0x28, 0xF30A, 1, 4, 1, 0)
struct.pack_into("<IIHH", img, inode + 0x28 + 12, 0, 900, 0, 0)
leaf = 900 * bs
img[leaf:leaf + bs] = bytes(bs)
struct.pack_into("<HHHHI", img, leaf, 0xF30A, 2, 84, 0, 0)
struct.pack_into("<IHHI", img, leaf + 12, 0, 3, 0, 700)
struct.pack_into("<IHHI", img, leaf + 24, 3, 32770, 0, 800)
open(p, "wb").write(img)
PY
}

make() { # NAME SIZE MKE2FS-OPTIONS...
    local name=$1 size=$2
    shift 2
    rm -f "$tmp/v"
    truncate -s "$size" "$tmp/v"
    mke2fs -q -F "$@" -d "$tmp/tree" "$tmp/v" >/dev/null 2>&1 || return 0
    [[ $name == *-extents ]] && extent_tree "$tmp/v"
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
make ext4-1k-extents 1M -t ext4 -b 1024 -O ^64bit,^metadata_csum -J size=1
