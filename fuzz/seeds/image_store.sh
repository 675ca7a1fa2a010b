#!/usr/bin/env bash
# Seeds: an image header laid out by python3 with one stream "1" (and one
# named to leave the directory), followed by a little stream data.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
def rec(tag, body=b''): return struct.pack('<II', tag, len(body)) + body
def u64(v): return struct.pack('<Q', v)
def desc(name, stype):
    d = rec(0x1000, name) + rec(0x1001, u64(63)) + rec(0x1002, u64(512)) + rec(0x1003, u64(1))
    d += rec(0x1007, struct.pack('<I', stype)) + rec(0x1004, u64(0))
    return d + rec(0x2000, struct.pack('<I', 0)) + rec(0x1008)
def header(streams, sector=512):
    h = b'IMGC' + struct.pack('<I', 1) + rec(0, b'x.img') + rec(1, b'Vortaly') + rec(2, b'')
    h += rec(4, bytes([26, 12]) + struct.pack('<H', 2026) + bytes([15, 9, 59]))
    for s in streams: h += rec(5) + desc(*s)
    return h + rec(6, u64(sector))
for i, (streams, sector) in enumerate([([(b'1', 1)], 512), ([(b'1', 6), (b'../../x', 1)], 4096), ([(b'1', 4)], 0)]):
    h = header(streams, sector)
    with open(os.path.join(out, 'seed%d' % i), 'wb') as f:
        f.write(struct.pack('<H', len(h)) + h + b'BLOCKS0.0.01' + bytes(10) + b'\x01\0\0\0' + bytes(512))
PY
