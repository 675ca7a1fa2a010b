#!/usr/bin/env bash
# Seeds: combined maps as the clone task stores them, two tagged records
# (u32 tag, u32 size, content), shift providers and a nested map, after the
# byte that sets the stream's piece size.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
def tag(t): return struct.pack('<I', (ord(t[0]) << 24) | (ord(t[1]) << 16) | (ord(t[2]) << 8) | ord(t[3]))
def shift(d): return tag('OCOP') + struct.pack('<I', 8) + struct.pack('<q', d)
def comb(a, b): body = a + b; return tag('OOPC') + struct.pack('<I', len(body)) + body
seeds = [
    shift(2048) + shift(-63),
    shift(0) + comb(shift(1), shift(2)),
    comb(shift(-5), comb(shift(7), shift(9))) + shift(2**40),
]
for i, s in enumerate(seeds):
    open(f"{sys.argv[1]}/seed{i}", 'wb').write(bytes([i * 5 + 1]) + s)
PY
