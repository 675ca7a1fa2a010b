#!/usr/bin/env bash
# Seeds: shift records as the clone task stores them (the delta, 8 bytes
# little-endian), after the byte that sets the stream's piece size.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
for i, (piece, delta) in enumerate([(8, 0), (1, 2048), (3, -63), (0, 2**62), (5, -2**63)]):
    open(f"{sys.argv[1]}/seed{i}", 'wb').write(bytes([piece]) + struct.pack('<q', delta))
PY
