#!/usr/bin/env bash
# Seeds: the table sectors of fixture disks with primary, extended and
# logical partitions, written by sfdisk, as (u64 sector, 512 bytes) records
# after the byte that chooses the medium.
set -euo pipefail
out=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for layout in 'label: dos\n,1M,c\n,2M,83\n' 'label: dos\n,1M,7\n,,5\n,200K,83\n,200K,b\n,,83\n' \
              'label: dos\n,100K,83\n,,f\n,100K,7\n,100K,7\n,100K,7\n,100K,7\n'; do
  truncate -s 4M "$tmp/d.img"
  printf "$layout" | sfdisk -q "$tmp/d.img" >/dev/null 2>&1 || true
  python3 - "$tmp/d.img" "$out/seed$i" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
out = bytearray([0])
for s in range(0, len(d) // 512):
    sec = d[s*512:(s+1)*512]
    if sec[510:512] == b'\x55\xaa':
        out += struct.pack('<Q', s) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1)); rm -f "$tmp/d.img"
done
# A drive past 2^32 sectors whose chain starts just below the 32-bit reach.
python3 - "$out/seed-far" <<'PY'
import struct, sys
def entry(boot, typ, start, count):
    return bytes([boot, 0, 0, 0, typ, 0, 0, 0]) + struct.pack('<II', start, count)
def table(entries):
    s = bytearray(512)
    for i, e in enumerate(entries):
        s[446 + 16*i:462 + 16*i] = e
    s[510:512] = b'\x55\xaa'
    return bytes(s)
ext = 0xFFFF0000
out = bytearray([3])
out += struct.pack('<Q', 0) + table([entry(0x80, 0x07, 2048, 0x100000), entry(0, 0x0F, ext, 0xF000)])
out += struct.pack('<Q', ext) + table([entry(0, 0x83, 63, 0x1000), entry(0, 0x05, 0x2000, 0x1000)])
out += struct.pack('<Q', ext + 0x2000) + table([entry(0, 0x83, 63, 0x20000), entry(0, 0x05, 0x4000, 0x1000)])
open(sys.argv[1], 'wb').write(out)
PY
