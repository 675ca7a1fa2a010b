#!/usr/bin/env bash
# Seeds: the first sectors of fixture disks with primary, extended and
# logical partitions, laid out as the target reads them.
set -euo pipefail
out=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for layout in 'label: dos\n,1M,c\n,2M,83\n' 'label: dos\n,1M,7\n,,5\n,200K,83\n,200K,b\n,,83\n'; do
  truncate -s 1M "$tmp/d.img"
  printf "$layout" | sfdisk -q "$tmp/d.img" >/dev/null 2>&1 || true
  python3 - "$tmp/d.img" "$out/seed$i" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
out = bytearray(d[:512])
for s in range(1, min(len(d) // 512, 2048)):
    sec = d[s*512:(s+1)*512]
    if sec[510:512] == b'\x55\xaa':
        out += bytes([s & 255, s >> 8]) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1)); rm -f "$tmp/d.img"
done
