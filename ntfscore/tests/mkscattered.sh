#!/usr/bin/env bash
# Fills an NTFS volume the way a running system does, through ntfs-3g:
#   mkscattered.sh OUT BYTES CLUSTER COUNT
# COUNT files of 8 KiB in /many (many/f00000.bin and up, each its own name
# and a newline over and over), every second one
# deleted again, then a 40 MiB file /big40.bin: the free space lies in the
# holes the deleted files left and behind the last file. Answers 77 when
# ntfs-3g cannot mount here (no FUSE).
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
out=$1 bytes=$2 cs=$3 count=$4
command -v ntfs-3g >/dev/null && [[ -c /dev/fuse ]] || exit 77
mnt=$(mktemp -d)
pid=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  rmdir "$mnt"
}
trap cleanup EXIT
rm -f "$out"
truncate -s "$bytes" "$out"
mkntfs -Q -F -q -c "$cs" -L VTYS "$out" >/dev/null 2>&1
# In the foreground, so that its end (every byte written) can be waited for.
ntfs-3g -o no_detach "$out" "$mnt" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
mountpoint -q "$mnt" || exit 77
python3 - "$mnt" "$count" <<'PY'
import os, sys
mnt, count = sys.argv[1], int(sys.argv[2])
d = os.path.join(mnt, "many")
os.mkdir(d)
for i in range(count):
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write((("f%05d.bin\n" % i).encode() * 745)[:8192])
for i in range(0, count, 2):
    os.remove(os.path.join(d, "f%05d.bin" % i))
with open(os.path.join(mnt, "big40.bin"), "wb") as f:
    f.write(os.urandom(40 << 20))
PY
umount "$mnt"
wait "$pid"
pid=
