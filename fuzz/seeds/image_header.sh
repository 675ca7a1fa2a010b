#!/usr/bin/env bash
# Seeds: image header files laid out by python3 (not by this code), with
# stream descriptors and stored object sets, led by the piece-size byte.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
def rec(tag, body=b''): return struct.pack('<II', tag, len(body)) + body
def u64(v): return struct.pack('<Q', v)
OOSI, OISD = 0x4F4F5349, 0x4F495344
def objset(objs): return struct.pack('<I', len(objs)) + b''.join(rec(t, b) for t, b in objs)
def desc(name, incomplete, objs):
    d = rec(0x1000, name) + rec(0x1001, u64(2048)) + rec(0x1002, u64(999)) + rec(0x1003, u64(77))
    d += rec(0x1007, struct.pack('<I', 2)) + rec(0x1004, u64(76))
    if incomplete: d += rec(0x1009)
    return d + rec(0x2000, objset(objs)) + rec(0x1008)
inner = desc(b'nested', False, [])
h = b'IMGC' + struct.pack('<I', 1) + rec(0, b'Disk 1') + rec(1, b'Vortaly') + rec(2, b'')
h += rec(4, bytes([26, 12]) + struct.pack('<H', 2026) + bytes([15, 9, 59]))
h += rec(5) + desc(b'BOOT', False, [(0x4F434F50, u64(5)), (OOSI, objset([(OISD, inner)]))])
h += rec(5) + desc(b'P1', True, []) + rec(7, b'xyz') + rec(6, u64(512))
open(os.path.join(out, 'header'), 'wb').write(b'\x05' + h)
open(os.path.join(out, 'minimal'), 'wb').write(b'\x00' + b'IMGC' + struct.pack('<I', 1))
PY
