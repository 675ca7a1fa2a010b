#!/usr/bin/env bash
# Seeds: plain and compressed block streams written by python3's zlib (not
# by this code), each led by the fuzzer's mode byte.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import os, struct, sys, zlib
out = sys.argv[1]
def check(h):
    t = sum(struct.unpack('<%dH' % (len(h) // 2), h))
    while t > 0xFFFF: t = (t & 0xFFFF) + (t >> 16)
    return (~t) & 0xFFFF
def plain_header(first):
    h = b'BLOCKS0.0.01' + struct.pack('<QH', first, 0)
    return h[:20] + struct.pack('<H', check(h))
def comp_header(first, n):
    h = b'CBLOCK1.0.00' + struct.pack('<QHII', first, 0, n, 0)
    return h[:20] + struct.pack('<H', check(h)) + h[22:]
def blocks(first, n, bs):
    return b''.join(bytes([(first + i) & 255]) * 16 + os.urandom(8) + b'\0' * (bs - 24) for i in range(n))
end = plain_header(0xFFFFFFFFFFFFFFFF)
for bs, mode in ((512, 0x00), (512, 0x13), (4096, 0x01), (512, 0x86)):
    runs = [(0, 3), (10, 1), (40, 7)]
    p = b''.join(plain_header(f) + struct.pack('<I', n) + blocks(f, n, bs) for f, n in runs) + end
    open(os.path.join(out, 'plain-%d-%x' % (bs, mode)), 'wb').write(bytes([mode]) + p)
    c = b''
    for f, n in runs:
        co = zlib.compressobj(1, zlib.DEFLATED, 15, 9)
        z = co.compress(blocks(f, n, bs)) + co.flush()
        chunks = [z[i:i + 97] for i in range(0, len(z), 97)]
        c += comp_header(f, n) + b''.join(struct.pack('<I', len(k)) + k for k in chunks)
    open(os.path.join(out, 'comp-%d-%x' % (bs, mode)), 'wb').write(bytes([mode]) + c + end)
open(os.path.join(out, 'empty'), 'wb').write(b'\x00' + end)
PY
