#!/usr/bin/env bash
# Seeds: a flag byte, then runs of four bytes (u16 start, u8 length, pad)
# for the two lists, the last byte the first block of the transfer.
set -euo pipefail
python3 - "$1" <<'PY'
import struct, sys
def runs(lst): return b''.join(struct.pack('<HBB', s, n, 0) for s, n in lst)
seeds = [
    bytes([0x05]) + runs([(0, 200), (300, 50)]) + runs([(100, 20), (310, 5)]) + bytes([3]),
    bytes([0x22]) + runs([(10, 10), (5, 8), (12, 3)]) + runs([(0, 255), (9, 1)]) + bytes([60]),
    bytes([0x13]) + runs([(65535, 255)]) + runs([(65000, 200), (1, 1)]) + bytes([0]),
]
for i, s in enumerate(seeds):
    open(f"{sys.argv[1]}/seed{i}", 'wb').write(s)
PY
