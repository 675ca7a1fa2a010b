#!/usr/bin/env bash
# Seeds: image header files laid out by python3 (not by this code), with
# stream descriptors and stored object sets, led by the piece-size byte.
set -euo pipefail
out=$1
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd) python3 - "$out" <<'PY'
import os, struct, sys
from image_records import descriptor, header, object_set, rec, sector_size, u64
out = sys.argv[1]
OOSI, OISD = 0x4F4F5349, 0x4F495344
def desc(name, incomplete, objs): return descriptor(name, 2048, 999, 77, 2, 76, objs, incomplete)
inner = desc(b'nested', False, [])
h = header(b'Disk 1', [desc(b'BOOT', False, [(0x4F434F50, u64(5)), (OOSI, object_set([(OISD, inner)]))]),
                       desc(b'P1', True, [])])
h += rec(7, b'xyz') + sector_size(512)
open(os.path.join(out, 'header'), 'wb').write(b'\x05' + h)
open(os.path.join(out, 'minimal'), 'wb').write(b'\x00' + b'IMGC' + struct.pack('<I', 1))
PY
