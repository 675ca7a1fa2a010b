#!/usr/bin/env bash
# The program on a demo disk: installs what is missing, builds, makes a
# source disk image (FAT32, NTFS and a logical ext4 volume, filled with
# files) and a blank target of the same size, clones the one onto the other
# from the command line with a verify pass, and judges the target as the
# field's tools see it: the partition table, each file system's checker,
# the checksum of every file and the target's own disk signature.
#
#   bash scripts/demo.sh [WORK_DIRECTORY]
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build

work=${1:-$(mktemp -d)}
mkdir -p "$work"
echo "demo images in $work"
rm -f "$work"/source.img* "$work"/target.img
bash tests/fixtures/mkdisk.sh -o "$work/source.img" -s 96M -p fat32:40M -p ntfs:24M -l ext4:16M
truncate -s 96M "$work/target.img"
source_sha=$(sha256sum "$work/source.img" | cut -c1-64)

# Drive 0 is the first image, drive 1 the second; tests and demos name their
# drives this way so that the host's own disks are never seen.
echo
echo "+ vortaly -MODE:D2D -SRCDRV:0 -DSTDRV:1 -VERIFY:ON"
status=0
(cd "$work" && VORTALY_DRIVES="$work/source.img,$work/target.img" \
  "$root/build/vortaly-cl" -MODE:D2D -SRCDRV:0 -DSTDRV:1 -VERIFY:ON) || status=$?
echo "exit status $status"
[ "$status" -eq 0 ] || { echo "demo: the copy did not end cleanly" >&2; exit 1; }

echo
echo "judging the target:"
sfdisk --verify "$work/target.img"
while read -r n start size _ fs; do
  [ "$fs" = extended ] && continue
  bash app/tests/judge_volume.sh "$work/target.img" "$start" "$size" "$fs" "$work/source.img.p$n.sha256" 2>/dev/null
  echo "partition $n ($fs): file system clean, $(wc -l <"$work/source.img.p$n.sha256") files with their checksums"
done <"$work/source.img.layout"
# The target's block 0 is the source's with a disk signature of its own
# (bytes 440 to 443), so that a system seeing both disks tells them apart.
old_sig=$(od -An -tx4 -j440 -N4 "$work/source.img" | tr -d ' ')
new_sig=$(od -An -tx4 -j440 -N4 "$work/target.img" | tr -d ' ')
[ "$old_sig" != "$new_sig" ] && cmp -s -n 440 "$work/source.img" "$work/target.img" &&
  cmp -s -i 444 -n 68 "$work/source.img" "$work/target.img" ||
  { echo "demo: block 0 of the target is not the source's with a new disk signature" >&2; exit 1; }
echo "disk signature: $old_sig on the source, $new_sig on the target"
[ "$(sha256sum "$work/source.img" | cut -c1-64)" = "$source_sha" ] || { echo "demo: the source changed" >&2; exit 1; }
echo "source unchanged"
echo "demo passed"
