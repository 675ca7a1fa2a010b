#!/usr/bin/env bash
# Builds an NTFS volume whose $MFT is continued in an extension record (an
# $ATTRIBUTE_LIST in record 0), the way a full, fragmented volume gets one:
# mkntfs, then through an ntfs-3g mount thousands of small files fill the
# $MFT zone, one-cluster files fill the rest, every other one is deleted,
# and new files make the $MFT grow into the one-cluster holes until its run
# list no longer fits record 0. The last one-cluster files are deleted at
# the end, so that the volume's tail is free.
#   mkntfsmftlist.sh OUT [BYTES CLUSTER]   (16 MiB, 4 KiB clusters by default)
# Exits 2 when the volume cannot be mounted here (no FUSE), 3 when record 0
# did not get an attribute list. Writes OUT.sha256 ("sha256  name" for a
# sample of the files) beside the volume.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
out=$1 bytes=${2:-16777216} cs=${3:-4096}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ntfsmftlist.XXXXXX")
pid=
cleanup() {
  if mountpoint -q "$tmp/m" 2>/dev/null; then fusermount -u "$tmp/m" 2>/dev/null || umount "$tmp/m" 2>/dev/null || true; fi
  [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
rm -f "$out" "$out.sha256"
truncate -s "$bytes" "$out"
mkntfs -Q -F -q -s 512 -c "$cs" -L VTY_LIST -p 0 -H 255 -S 63 "$out" >"$tmp/mkntfs.log" 2>&1 ||
  { cat "$tmp/mkntfs.log" >&2; exit 1; }
[[ -e /dev/fuse ]] || exit 2
mkdir "$tmp/m"
ntfs-3g -o no_detach "$out" "$tmp/m" >"$tmp/mount.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  mountpoint -q "$tmp/m" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
mountpoint -q "$tmp/m" || exit 2
/usr/bin/python3 - "$tmp/m" "$tmp/sums" "$bytes" "$cs" <<'PY'
import hashlib, os, sys
m, sums, size, cs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
# A file that is never resident, in as few clusters as that allows.
hbytes = max(cs - 96, 1000)
if not os.path.ismount(m):
    sys.exit(2)
n = 0
def make(count):
    global n
    for _ in range(count):
        d = f"{m}/d{n // 500}"
        if not os.path.isdir(d):
            os.mkdir(d)
        with open(f"{d}/f{n}", "wb") as f:
            f.write(b"file %d\n" % n)
        n += 1
# The $MFT zone's worth of records (an eighth of the volume), taken while
# it grows contiguously.
make(size // 8 // 1024 + 52)
os.mkdir(f"{m}/h")
h = 0
try:
    while h < 8192:
        with open(f"{m}/h/{h}", "wb") as f:
            f.write(hashlib.shake_256(b"h%d" % h).digest(hbytes))
        h += 1
except OSError:
    pass
for i in range(1, h, 2):
    os.remove(f"{m}/h/{i}")
try:
    make(2500)
except OSError:
    pass
# The last files written lie at the volume's end: their clusters free up.
kept = list(range(0, h, 2))
for i in kept[-120:]:
    os.remove(f"{m}/h/{i}")
with open(sums, "w") as s:
    for i in kept[:-120:25]:
        s.write(hashlib.sha256(hashlib.shake_256(b"h%d" % i).digest(hbytes)).hexdigest() + "  h/%d\n" % i)
    for i in range(0, n, 250):
        s.write(hashlib.sha256(b"file %d\n" % i).hexdigest() + "  d%d/f%d\n" % (i // 500, i))
PY
fusermount -u "$tmp/m"
wait "$pid"
pid=
# Read whole before it is searched: grep -q would stop reading at the first
# match, and under pipefail the writer's SIGPIPE would fail the check.
record0=$(ntfsinfo -i 0 "$out" 2>/dev/null) || exit 1
grep -q 'ATTRIBUTE_LIST' <<<"$record0" || exit 3
cp "$tmp/sums" "$out.sha256"
