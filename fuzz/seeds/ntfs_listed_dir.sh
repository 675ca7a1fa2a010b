# Sourced by the seed scripts of the NTFS library's targets; brings
# sector_pairs.sh along.
source "$(dirname "${BASH_SOURCE[0]}")/sector_pairs.sh"

# listed_dir_volume IMAGE CLUSTER: a 2 MiB volume filled through ntfs-3g
# whose folder /d keeps its index in extension records: named streams
# fill the folder's record first, then files of a few clusters each with
# long names grow the index between their data, until the record needs an
# $ATTRIBUTE_LIST. Status 2 when ntfs-3g cannot mount here, 1 when the
# folder got no attribute list.
listed_dir_volume() {
  local img=$1 c=$2 mnt pid t info
  truncate -s 2M "$img"
  mkntfs -Q -F -q -T -c "$c" -L SEED "$img" >/dev/null 2>&1 || return 1
  mnt=$(mktemp -d)
  ntfs-3g -o no_detach,streams_interface=xattr "$img" "$mnt" >/dev/null 2>&1 &
  pid=$!
  for ((t = 0; t < 100; t++)); do mountpoint -q "$mnt" && break; sleep 0.1; done
  if ! mountpoint -q "$mnt"; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rmdir "$mnt"; return 2; fi
  mkdir "$mnt/d"
  /usr/bin/python3 - "$mnt/d" <<'PY' || true
import os, sys
d = sys.argv[1]
for i in range(6):
    os.setxattr(d, "user.s%d" % i, b"x" * 100)
for i in range(120):
    with open(os.path.join(d, "a-long-name-so-the-root-overflows-and-splits-%03d.txt" % i), "w") as f:
        f.write("f" * 1500)
PY
  umount "$mnt" 2>/dev/null || true
  # The image is whole once ntfs-3g has ended.
  wait "$pid" 2>/dev/null || true
  rmdir "$mnt"
  # Read whole before it is searched: grep -q would end the pipe early.
  info=$(ntfsinfo -F /d "$img" 2>/dev/null || true)
  grep -q 'ATTRIBUTE_LIST' <<<"$info"
}

# listed_dir_seeds OUT TMP: for 1 KiB and 4 KiB clusters, the sector pairs
# of a listed_dir_volume as OUT/listedC (read) and OUT/listedC.w (changed,
# an odd first byte); TMP holds the volume meanwhile.
listed_dir_seeds() {
  local out=$1 tmp=$2 c
  for c in 1024 4096; do
    listed_dir_volume "$tmp/v.img" "$c" || continue
    sector_pairs "$tmp/v.img" "$out/listed$c"
    writable_pairs "$out/listed$c" "$out/listed$c.w"
    rm -f "$tmp/v.img"
  done
}
