#!/usr/bin/env bash
# Seeds: an image header laid out by python3 with one stream "1" (and one
# named to leave the directory), followed by a little stream data.
set -euo pipefail
out=$1
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd) python3 - "$out" <<'PY'
import os, struct, sys
from image_records import descriptor, header, sector_size
out = sys.argv[1]
for i, (streams, sector) in enumerate([([(b'1', 1)], 512), ([(b'1', 6), (b'../../x', 1)], 4096), ([(b'1', 4)], 0)]):
    h = header(b'x.img', [descriptor(name, 63, 512, 1, stype, 0) for name, stype in streams]) + sector_size(sector)
    with open(os.path.join(out, 'seed%d' % i), 'wb') as f:
        f.write(struct.pack('<H', len(h)) + h + b'BLOCKS0.0.01' + bytes(10) + b'\x01\0\0\0' + bytes(512))
PY
