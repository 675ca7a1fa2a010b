#!/usr/bin/env bash
# Seeds: mkntfs volumes of 2 MiB with 1 KiB and 4 KiB clusters, holding
# enough small files in the root for the index to spill into blocks, a
# large file and a sparse one, written as the list of their non-zero
# sectors ((u16 sector, 512 bytes) pairs) that the target reads.
set -euo pipefail
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
i=0
for c in 1024 4096; do
  for files in 3 60; do
    truncate -s 2M "$tmp/v.img"
    mkntfs -Q -F -q -T -c "$c" -L SEED "$tmp/v.img" >/dev/null 2>&1 || continue
    for ((n = 0; n < files; n++)); do echo "file $n" >"$tmp/f"; ntfscp -q "$tmp/v.img" "$tmp/f" "name$n.txt" || true; done
    head -c 9000 /dev/urandom >"$tmp/r"; ntfscp -q "$tmp/v.img" "$tmp/r" r.bin || true
    ino=$(ntfsinfo -F r.bin "$tmp/v.img" 2>/dev/null | grep -o 'mft record [0-9]*' | head -1 | grep -o '[0-9]*$' || true)
    [ -n "$ino" ] && ntfstruncate -q "$tmp/v.img" "$ino" 200000 >/dev/null 2>&1 || true
    /usr/bin/python3 - "$tmp/v.img" "$out/vol$i" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
out = bytearray()
for s in range(len(d) // 512):
    sec = d[s * 512:(s + 1) * 512]
    if any(sec):
        out += bytes([s & 255, s >> 8]) + sec
open(sys.argv[2], "wb").write(out)
PY
    i=$((i + 1))
    rm -f "$tmp/v.img"
  done
done
