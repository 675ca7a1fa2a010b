#!/usr/bin/env bash
# Seeds: fixture disks with primary, extended and logical partitions
# written by sfdisk, in the target's own framing: the first sector as it
# is, then a (u16 sector, 512 bytes) pair for every other sector that ends
# in 0x55AA (the extended boot records).
set -euo pipefail
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
# The target's disk is 2048 sectors: the layouts stay inside 1 MiB.
for layout in 'label: dos\n,200K,c\n,400K,83\n' 'label: dos\n,100K,7\n,,5\n,200K,83\n,100K,b\n,,83\n' \
              'label: dos\n,50K,83\n,,f\n,50K,7\n,50K,7\n,50K,7\n,50K,7\n' 'label: dos\n,,ee\n'; do
  truncate -s 1M "$tmp/d.img"
  printf "$layout" | sfdisk -q "$tmp/d.img" >/dev/null 2>&1 || true
  python3 - "$tmp/d.img" "$out/seed$i" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
out = bytearray(d[:512])
for s in range(1, len(d) // 512):
    sec = d[s*512:(s+1)*512]
    if sec[510:512] == b'\x55\xaa':
        out += bytes([s & 255, s >> 8]) + sec
open(sys.argv[2], 'wb').write(out)
PY
  i=$((i+1)); rm -f "$tmp/d.img"
done
