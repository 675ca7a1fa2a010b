#!/usr/bin/env bash
# Builds a small NTFS volume for the library's tests with the field's tools.
#   mkvol.sh OUT BYTES SECTOR CLUSTER [compress]
# Files: plain.bin (random, 3 clusters + 100 bytes), text.txt (compressible,
# compressed on a "compress" volume), tiny.txt (resident) and sparse.bin
# (data, then a hole up to 1 MiB made by ntfstruncate; not on a
# "compress" volume). The host copies
# are left in OUT.files/.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
out=$1 bytes=$2 ss=$3 cs=$4 mode=${5:-}
rm -rf "$out" "$out.files"
mkdir -p "$out.files"
truncate -s "$bytes" "$out"
opts=(-Q -F -q -T -s "$ss" -c "$cs" -L VTYC -p 0 -H 255 -S 63)
[[ $mode == compress ]] && opts+=(-C)
mkntfs "${opts[@]}" "$out" $((bytes / ss)) >/dev/null 2>&1
f=$out.files
head -c $((3 * cs + 100)) /dev/urandom >"$f/plain.bin"
for i in $(seq 1 4000); do echo "line $i of a text that compresses well"; done >"$f/text.txt"
echo "small" >"$f/tiny.txt"
for n in plain.bin text.txt tiny.txt; do ntfscp -q "$out" "$f/$n" "$n"; done
# sparse.bin: a cluster and a bit of data, then a hole up to 1 MiB.
[[ $mode == compress ]] && exit 0
head -c $((cs + 10)) /dev/urandom >"$f/sparse.bin"
ntfscp -q "$out" "$f/sparse.bin" sparse.bin
# Read whole, then searched: a reader that stops early fails the pipe.
info=$(ntfsinfo -F sparse.bin "$out")
ino=$(sed -n 's/.*mft record \([0-9]*\).*/\1/p' <<<"$info" | sed -n 1p)
ntfstruncate -q "$out" "$ino" 1048576 >/dev/null 2>&1
truncate -s 1048576 "$f/sparse.bin"
