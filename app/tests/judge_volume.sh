#!/usr/bin/env bash
# Judges one volume of a disk image as the field's own tools see it: the
# file-system checker finds nothing to mend, and every file of the fixture's
# checksum list reads back with its checksum.
#   judge_volume.sh IMAGE START_SECTOR SIZE_SECTORS FS SUMS [SECTOR_BYTES]
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
img=$1 start=$2 size=$3 fs=$4 sums=$5 bs=${6:-512}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vol=$work/vol
dd if="$img" of="$vol" bs="$bs" skip="$start" count="$size" status=none
mkdir "$work/files"
case $fs in
  fat12 | fat16 | fat32)
    fsck.fat -n "$vol" >/dev/null
    MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$vol" ::/ "$work/files" >/dev/null ;;
  ntfs)
    ntfsfix -n "$vol" >/dev/null
    while read -r _ path; do
      mkdir -p "$work/files/$(dirname "$path")"
      ntfscat "$vol" "$path" >"$work/files/$path"
    done < <(sed 's/  / /' "$sums") ;;
  ext2 | ext3 | ext4)
    e2fsck -fn "$vol" >/dev/null
    debugfs -R "rdump / $work/files" "$vol" >/dev/null 2>&1 ;;
  *) echo "judge_volume.sh: unknown file system $fs" >&2; exit 2 ;;
esac
cd "$work/files" && sha256sum -c --quiet "$sums"
