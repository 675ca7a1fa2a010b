#!/usr/bin/env bash
# Seeds: boot sectors, FILE records, run lists and compressed units taken
# from small mkntfs volumes (plain and compressed), each behind the byte
# that tells the target what it is.
set -euo pipefail
out=$1
export PATH="$PATH:/usr/sbin:/sbin"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
truncate -s 8M "$tmp/v.img"
mkntfs -Q -F -q -T -C -c 4096 "$tmp/v.img" >/dev/null 2>&1
/usr/bin/python3 -c '
import sys
open(sys.argv[1], "wb").write(b"".join(b"seed line %d compresses\n" % i for i in range(3000)))
' "$tmp/t.txt"
ntfscp -q "$tmp/v.img" "$tmp/t.txt" t.txt
/usr/bin/python3 - "$tmp/v.img" "$out" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
out = sys.argv[2]
open(f"{out}/boot", "wb").write(b"\x00" + d[:512])
spc, mft = d[13], struct.unpack_from("<Q", d, 48)[0]
base = mft * spc * 512
for n in list(range(12)) + [64]:
    rec = d[base + n * 1024: base + (n + 1) * 1024]
    open(f"{out}/rec{n}", "wb").write(b"\x01" + rec)
    # The run lists of its non-resident attributes, fix-ups undone first.
    r = bytearray(rec)
    if r[:4] != b"FILE":
        continue
    uo, uc = struct.unpack_from("<HH", r, 4)
    for i in range(1, uc):
        r[512 * i - 2: 512 * i] = r[uo + 2 * i: uo + 2 * i + 2]
    p = struct.unpack_from("<H", r, 20)[0]
    k = 0
    while p + 16 <= len(r):
        t, l = struct.unpack_from("<II", r, p)
        if t == 0xFFFFFFFF or l < 16 or p + l > len(r):
            break
        if r[p + 8]:
            mp = struct.unpack_from("<H", r, p + 32)[0]
            open(f"{out}/runs{n}_{k}", "wb").write(b"\x02" + bytes(r[p + mp: p + l]))
            k += 1
        p += l
PY
# A compressed unit of the text: its first clusters on disk.
lcn=$(ntfsinfo -v -F t.txt "$tmp/v.img" 2>/dev/null | awk '/Runlist/ {getline; print $2; exit}')
if [ -n "$lcn" ]; then
  { printf '\003'; dd if="$tmp/v.img" bs=4096 skip=$((lcn)) count=4 status=none; } >"$out/lznt1"
fi
