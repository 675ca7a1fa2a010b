#!/usr/bin/env bash
# Seeds: small FAT12, FAT16 and FAT32 volumes made with mkfs.fat and filled
# with mtools (long names, subdirectories, fragmented files), written as the
# target reads them: the block count, then (block, 512 bytes) for every
# block that is not all zeros.
set -euo pipefail
out=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
head -c 3000 /dev/urandom >"$tmp/a"; head -c 700 /dev/urandom >"$tmp/b"; head -c 9000 /dev/urandom >"$tmp/c"
i=0
# Shapes: FAT bits, size, sectors per cluster, sector size. With 4096-byte
# sectors only the first 512 bytes of each block are kept (the records'
# size); that still holds the first entries of every FAT and directory.
for shape in '12 400K 1 512' '12 1M 2 512' '16 5M 1 512' '16 8M 2 512' '32 34M 1 512' '12 2M 1 4096' '16 20M 1 4096'; do
  read -r bits size spc ss <<<"$shape"
  img="$tmp/v$i.img"
  truncate -s "$size" "$img"
  mkfs.fat -F "$bits" -S "$ss" -s "$spc" -n SEED "$img" >/dev/null 2>&1 || continue
  mcopy -i "$img" "$tmp/a" "::/short.txt" && mcopy -i "$img" "$tmp/b" "::/A Long File Name.data" &&
    mmd -i "$img" ::/sub ::/sub/deeper && mcopy -i "$img" "$tmp/c" "::/sub/deeper/third file.bin" &&
    mcopy -i "$img" "$tmp/a" "::/sub/gap" && mcopy -i "$img" "$tmp/c" "::/sub/after gap.bin" &&
    mdel -i "$img" ::/sub/gap && mcopy -i "$img" "$tmp/c" "::/fragmented.bin" || continue
  # Besides the sound volume, states the FAT checks tell apart: FAT 2
  # active with mirroring off (FAT32), a sector lost in FAT 1, a chain
  # linked into another (cross-link), and a chain that loops.
  for variant in sound active2 lost cross loop; do
  [ "$variant" = active2 ] && [ "$bits" != 32 ] && continue
  cp "$img" "$tmp/w.img"
  python3 - "$tmp/w.img" "$variant" <<'PY'
import struct, sys
path, variant = sys.argv[1], sys.argv[2]
f = open(path, 'r+b'); b = f.read(512)
bps, = struct.unpack_from('<H', b, 11); rs, = struct.unpack_from('<H', b, 14)
fsz, = struct.unpack_from('<H', b, 22)
f32 = fsz == 0
if f32: fsz, = struct.unpack_from('<I', b, 36)
f.seek(rs * bps); fat = f.read(fsz * bps)
width = 4 if f32 else 2
def ent(n):
    return struct.unpack_from('<I' if f32 else '<H', fat, n * width)[0] & (0x0FFFFFFF if f32 else 0xFFFF)
def put(n, v):
    for k in range(b[16]):
        f.seek((rs + k * fsz) * bps + n * width); f.write(struct.pack('<I' if f32 else '<H', v))
eoc = 0x0FFFFFF8 if f32 else 0xFFF8
# FAT12 entries are not 16 bits wide: only the lost sector applies there.
fat12 = not f32 and (struct.unpack_from('<H', b, 19)[0] or struct.unpack_from('<I', b, 32)[0]) // max(b[13], 1) < 4085
if variant == 'active2':
    f.seek(40); f.write(struct.pack('<H', 0x81)); f.seek(rs * bps + 8); f.write(b'\0' * (bps - 8))
elif variant == 'lost':
    f.seek((rs + 1) * bps if fsz > 1 else rs * bps + 8); f.write(b'\0' * (bps - 8))
elif variant in ('cross', 'loop') and not fat12:
    n = min(len(fat) // width, 4096)
    ends = [c for c in range(3, n) if ent(c) >= eoc]
    links = [c for c in range(3, n) if 2 <= ent(c) < eoc]
    if ends and links:
        put(ends[-1], ent(links[0]) if variant == 'cross' else links[0])
f.close()
PY
  python3 - "$tmp/w.img" "$out/seed$i" "$ss" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
bs = int(sys.argv[3])
n = len(d) // bs
out = bytearray(struct.pack('<I', n | (0x80000000 if bs == 4096 else 0)))
for s in range(n):
    sec = d[s*bs:s*bs+512]
    if any(sec):
        out += struct.pack('<I', s) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1))
  done
done
