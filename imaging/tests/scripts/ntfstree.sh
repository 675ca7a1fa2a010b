#!/usr/bin/env bash
# Builds an NTFS volume holding a copy of a host directory tree.
#   ntfstree.sh VOL BYTES TREE
# mkntfs makes the volume; the directories are made through libntfs-3g (no
# command-line tool of ntfs-3g makes one) and the files copied with ntfscp.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
vol=$1 bytes=$2 tree=$3
fixtures=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../../../tests/fixtures" && pwd)
rm -f "$vol"
truncate -s "$bytes" "$vol"
mkntfs -Q -F -q -T -L VTYNTFS -p 0 -H 255 -S 63 "$vol" >/dev/null 2>&1
(cd -- "$tree" && find . -mindepth 1 -type d -printf '%P\n' | sort) |
  python3 "$fixtures/ntfs3g.py" mkdirs "$vol"
(cd -- "$tree" && find . -type f -printf '%P\n' | sort) | while IFS= read -r f; do
  ntfscp -q "$vol" "$tree/$f" "$f"
done
