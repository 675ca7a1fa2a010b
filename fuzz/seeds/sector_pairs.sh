# Sourced by the seed scripts of the targets that read a volume as the list
# of its non-zero sectors.
#
# sector_pairs IMAGE OUT: writes IMAGE's sectors that are not all zeros to
# OUT as (u16 sector, 512 bytes) pairs.
sector_pairs() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
out = bytearray()
for s in range(len(d) // 512):
    sec = d[s * 512:(s + 1) * 512]
    if any(sec):
        out += bytes([s & 255, s >> 8]) + sec
open(sys.argv[2], "wb").write(out)
PY
}

# writable_pairs PAIRS OUT: the pairs of PAIRS led by an entry for sector 1,
# a zero sector of the boot area that nothing reads: its odd first byte
# has the NTFS targets mount the volume writable.
writable_pairs() {
  { printf '\001\000'; head -c 512 /dev/zero; cat "$1"; } >"$2"
}
