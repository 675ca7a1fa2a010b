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
# The layouts ext4 is made with today: 64-bit descriptors, flexible groups
# whose bitmaps lie in the first group, meta groups, clusters, backups in
# two groups only, inline data, a protection block; and one with a journal
# left to replay and one with a feature the engine does not map.
make ext4-1k-debian 1M -t ext4 -b 1024 -g 1024 -N 64 -J size=1
make ext4-4k-debian 1M -t ext4 -b 4096 -N 32 -O ^has_journal
make ext4-1k-meta-bg 1M -t ext4 -b 1024 -g 256 -N 64 -O meta_bg,^resize_inode,^has_journal
make ext4-bigalloc 1M -t ext4 -b 1024 -O bigalloc,^has_journal -C 4096 -N 64
make ext4-sparse-super2 1M -t ext4 -b 1024 -g 256 -N 64 -O sparse_super2,^has_journal
make ext4-inline-mmp 1M -t ext4 -b 1024 -N 64 -I 256 -O inline_data,mmp,^has_journal
make ext4-gdt-csum-64 1M -t ext4 -b 1024 -g 256 -N 64 -O ^metadata_csum,uninit_bg,^has_journal
make ext4-recover 1M -t ext4 -b 1024 -N 64 -J size=1
[[ -f "$out/ext4-recover" ]] && python3 - "$out/ext4-recover" <<'PY'
import struct, sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
struct.pack_into("<I", d, 1024 + 0x60, struct.unpack_from("<I", d, 1024 + 0x60)[0] | 0x0004)
open(p, "wb").write(d)
cp = bytearray(d)
struct.pack_into("<I", cp, 1024 + 0x60, struct.unpack_from("<I", cp, 1024 + 0x60)[0] & ~0x0004 | 0x0001)
open(p.replace("recover", "unmapped"), "wb").write(cp)
PY
true
