#!/usr/bin/env bash
# Copies COUNT small files into the root of an NTFS volume image with
# ntfscp, named PREFIX0000.txt and up, each holding "file N" and N dots.
#   addfiles.sh IMG COUNT PREFIX
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
img=$1 count=$2 prefix=$3
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for ((i = 0; i < count; i++)); do
  name=$(printf '%s%04d.txt' "$prefix" "$i")
  { echo "file $i"; head -c "$i" /dev/zero | tr '\0' .; } >"$tmp/f"
  ntfscp -q "$img" "$tmp/f" "$name"
done
