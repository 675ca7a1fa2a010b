# Sourced by the seed scripts of the targets that read a disk or a volume
# as its block records.
#
# block_records IMAGE BLOCK_SIZE OUT: writes to OUT the block count of IMAGE
# as a u32 (top bit set for 4096-byte blocks), then a (u32 block, first 512
# bytes) record per block whose first 512 bytes are neither all zeros nor
# all ones (a fresh $LogFile: most of an NTFS volume, and nothing the
# targets look at).
block_records() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, bs, dest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = open(path, "rb").read()
count = len(data) // bs
out = bytearray(struct.pack("<I", count | (0x80000000 if bs == 4096 else 0)))
for b in range(count):
    first = data[b * bs:b * bs + 512]
    if any(first) and first != b"\xff" * 512:
        out += struct.pack("<I", b) + first
open(dest, "wb").write(out)
PY
}
