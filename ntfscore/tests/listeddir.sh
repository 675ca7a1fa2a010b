#!/usr/bin/env bash
# Builds a volume the way Windows fills one, through ntfs-3g on the image
# file: COUNT files of 8 KiB with long names in /big, then every second one
# deleted, so that the folder's index runs are scattered between file data
# and the folder's record overflows into extension records (an
# $ATTRIBUTE_LIST). /intl holds names with letters beyond ASCII.
#   listeddir.sh OUT COUNT [FOLDER [existing]]
# FOLDER (default big) takes the place of /big; with "existing" OUT is a
# volume already and only FOLDER is made in it.
# Exit 2: ntfs-3g cannot mount here; 3: the folder got no attribute list.
set -euo pipefail
trap 'echo "listeddir.sh: line $LINENO: $BASH_COMMAND failed" >&2' ERR
export LC_ALL=C.UTF-8 PATH="$PATH:/usr/sbin:/sbin"
out=$1 count=$2 folder=${3:-big} existing=${4:-}
mnt=$(mktemp -d)
pid=
# The image is whole only once the ntfs-3g process has ended: umount alone
# may return while it still writes.
unmount() {
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
cleanup() {
  [[ -n $pid ]] && unmount
  rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
if [[ $existing != existing ]]; then
  rm -f "$out"
  truncate -s 160M "$out"
  mkntfs -Q -F -q -s 512 -c 4096 -L VTYL "$out" >/dev/null 2>&1
fi
ntfs-3g -o no_detach "$out" "$mnt" >/dev/null 2>&1 &
pid=$!
for ((t = 0; t < 100; t++)); do
  mountpoint -q "$mnt" && break
  kill -0 "$pid" 2>/dev/null || exit 2
  sleep 0.1
done
mountpoint -q "$mnt" || exit 2
mkdir "$mnt/$folder"
# 6144 random bytes are 8192 characters of base64: no cut, so no pipe
# that ends early under pipefail.
data=$(head -c 6144 /dev/urandom | base64 -w0)
for ((i = 0; i < count; i++)); do
  printf '%s' "$data" >"$(printf '%s/%s/a-rather-long-name-for-a-file-number-%05d.bin' "$mnt" "$folder" "$i")"
done
for ((i = 0; i < count; i += 2)); do
  rm "$(printf '%s/%s/a-rather-long-name-for-a-file-number-%05d.bin' "$mnt" "$folder" "$i")"
done
if [[ $existing != existing ]]; then
  mkdir "$mnt/intl"
  for n in café.txt ÉCOLE.txt straße.txt Ωμέγα.txt αβγ.txt Привет.txt МОСКВА.txt; do
    printf '%s' "$n" >"$mnt/intl/$n"
  done
fi
unmount
# Read whole before it is searched: grep -q would end the pipe early.
info=$(ntfsinfo -F "/$folder" "$out" 2>/dev/null || true)
grep -q 'Dumping attribute \$ATTRIBUTE_LIST' <<<"$info" || exit 3
printf '%s' "$data" >"$out.data"
