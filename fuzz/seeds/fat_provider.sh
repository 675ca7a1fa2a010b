#!/usr/bin/env bash
# Seeds: stored FAT providers (geometry, smallest volume size, cluster map,
# relocated items) of a FAT16 and a FAT32 volume, after the byte that sets
# the stream's piece size.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
def provider(geom, minsize, runs, items):
    b = struct.pack('<7I', *geom) + struct.pack('<Q', minsize)
    b += struct.pack('<I', len(runs)) + b''.join(struct.pack('<IIi', *r) for r in runs)
    b += struct.pack('<I', len(items)) + b''.join(struct.pack('<III', *i) for i in items)
    return b
seeds = [
    # FAT16: 4 sectors per cluster, 2 FATs of 32 sectors, 4 reserved, 512 root entries, 32768 sectors.
    provider((4, 2, 4, 32768, 32, 512, 512), 20000, [(10, 3, -8), (40, 2, -35)], [(10, 2, 3), (40, 5, 2)]),
    provider((4, 2, 4, 32768, 32, 512, 512), 32768, [], []),
    # FAT32: 1 sector per cluster, 8 reserved, 2 FATs of 640 sectors, 81920 sectors.
    provider((1, 2, 8, 81920, 640, 0, 512), 70000, [(2, 1, 0), (100, 4, -97)], [(2, 2, 1), (100, 3, 4)]),
    # FAT16 of 2 sectors per cluster, 1 reserved, FATs of 48 sectors, 24576 sectors, restored to
    # 102400 sectors: it becomes FAT32.
    provider((2, 2, 1, 24576, 48, 512, 512), 102400, [(10, 3, -8), (40, 2, -35)], [(10, 2, 3), (40, 5, 2)]),
]
for i, s in enumerate(seeds):
    open(f"{sys.argv[1]}/seed{i}", 'wb').write(bytes([0x80 | (i * 5 + 1)]) + s)
PY
