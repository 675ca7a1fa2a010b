#!/usr/bin/env bash
# Builds a bare NTFS volume for the NTFS engine tests, with the field's own
# tools: mkntfs, then ntfscp and ntfstruncate to fill it.
#   mkntfsvol.sh OUT BYTES SECTOR CLUSTER [compress|nopad|compress,nopad]
# Files: small ones, a compressible text, an incompressible blob and a file
# written into the holes left by truncated fillers (so it is fragmented).
# With "compress" the root directory is compressed, so every file is too;
# "nopad" leaves the free space after the files free (nothing fragmented).
# Writes OUT.sha256 ("sha256  name" per file) beside the volume.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
out=$1 bytes=$2 ss=$3 cs=$4 mode=${5:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ntfsvol.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
rm -f "$out"
truncate -s "$bytes" "$out"
opts=(-Q -F -q -T -s "$ss" -c "$cs" -L "VTY_NTFS" -p 0 -H 255 -S 63)
[[ $mode == *compress* ]] && opts+=(-C)
mkntfs "${opts[@]}" "$out" $((bytes / ss)) >"$tmp/mkntfs.log" 2>&1 || { cat "$tmp/mkntfs.log" >&2; exit 1; }
/usr/bin/python3 - "$tmp" "$cs" <<'PY'
import hashlib, sys
d, cs = sys.argv[1], int(sys.argv[2])
def blob(name, n):
    return hashlib.shake_256(name.encode()).digest(n)
files = {
    "small.bin": blob("small", 1234),
    "edge.bin": blob("edge", cs + 1),
    "text.txt": b"".join(b"line %d of a text that compresses well\n" % i for i in range(6000)),
    "blob.bin": blob("blob", 200 * 1024 + 77),
    "empty.dat": b"",
}
for i in range(12):
    files["fill%02d.bin" % i] = blob("fill%d" % i, 3 * cs)
files["frag.bin"] = blob("frag", 15 * cs + 5)
for name, data in files.items():
    open(f"{d}/{name}", "wb").write(data)
PY
for f in small.bin edge.bin text.txt blob.bin empty.dat fill{00..11}.bin; do
  ntfscp -q "$out" "$tmp/$f" "$f"
done
# A pad takes the free space after the fillers, then every other filler
# gives its clusters back: the next file can only land in the holes.
free=$(ntfsinfo -m "$out" | awk '/Free Clusters:/ {print $3}')
[[ $mode == *nopad* ]] && free=0
/usr/bin/python3 -c '
import hashlib, sys
open(sys.argv[1], "wb").write(hashlib.shake_256(b"pad").digest(int(sys.argv[2])))
' "$tmp/pad.bin" $(((free > 100 ? free - (cs < 4096 ? 64 : 6) : 0) * cs))
ntfscp -q "$out" "$tmp/pad.bin" pad.bin
for i in 01 03 05 07 09 11; do
  inode=$(ntfsls -i "$out" | awk -v n="fill$i.bin" '$2 == n {print $1}')
  ntfstruncate -q "$out" "$inode" 0
  : >"$tmp/fill$i.bin"
done
ntfscp -q "$out" "$tmp/frag.bin" frag.bin
(cd "$tmp" && sha256sum small.bin edge.bin text.txt blob.bin empty.dat fill*.bin pad.bin frag.bin) >"$out.sha256"
