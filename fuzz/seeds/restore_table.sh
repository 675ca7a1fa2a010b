#!/usr/bin/env bash
# Seeds: a table of two primary partitions and an extended one whose chain
# holds three logical partitions, with every subset of them restored.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import itertools, os, struct, sys
out = sys.argv[1]
def entry(boot, typ, start, count):
    return bytes([boot, 0xFE, 0xFF, 0xFF, typ, 0xFE, 0xFF, 0xFF]) + struct.pack('<II', start, count)
table = entry(0x80, 0x0C, 2048, 8192) + entry(0, 0x07, 10240, 8192) + entry(0, 0x0F, 18432, 30720) + bytes(16)
ebrs, logicals = [], []
for k in range(3):
    at = 18432 + k * 10240
    nxt = entry(0, 0x05, (k + 1) * 10240, 10240) if k < 2 else bytes(16)
    sec = bytes(446) + entry(0, 0x83, 2048, 8192) + nxt + bytes(32) + b'\x55\xaa'
    ebrs.append(struct.pack('<I', at) + sec)
    logicals.append(at + 2048)
starts = [2048, 10240] + logicals
for n, chosen in enumerate(itertools.chain.from_iterable(itertools.combinations(starts, r) for r in range(len(starts) + 1))):
    body = table + bytes([len(chosen)]) + b''.join(struct.pack('<I', s) for s in chosen) + b''.join(ebrs)
    with open(os.path.join(out, 'seed%02d' % n), 'wb') as f:
        f.write(body)
PY
