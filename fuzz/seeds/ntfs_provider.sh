#!/usr/bin/env bash
# Seeds: defragmenting providers as the image task stores them (version
# byte, cluster limit, sectors per cluster, end cluster, the entries and
# the moved records), after the bytes that set the piece size and the
# size limit.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
NC = 0x7FFFFFFFFFFFFFFF
def provider(limit, spc, end, entries, records):
    b = struct.pack('<BQIQ', 1, limit, spc, end) + struct.pack('<I', len(entries))
    for s, n, d in entries:
        b += struct.pack('<QQq', s, n, d)
    b += struct.pack('<I', len(records)) + b''.join(struct.pack('<I', r) for r in records)
    return b
seeds = [
    (7, 16, provider(0, 8, 0, [], [])),
    (1, 200, provider(999, 8, 999, [(1200, 3, -1100), (1300, 2, -1190), (2047, 1, NC)], [0, 40, 41])),
    (24, 3, provider(0, 1, 4000, [(2, 10, 100), (20, 5, -18), (50000, 1, NC)], [])),
    (4096 % 29, 0, provider(63, 128, 63, [(64, 1, -1)], [7])),
]
for i, (piece, limit, body) in enumerate(seeds):
    open(f"{sys.argv[1]}/seed{i}", 'wb').write(bytes([piece, limit]) + body)
PY
