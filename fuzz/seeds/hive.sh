#!/usr/bin/env bash
# Seeds: the BCD store and the SYSTEM hive of the boot-repair fixtures,
# naming partitions at sectors 63 and 2048 of disk 11223344.
set -euo pipefail
out=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
bash "$(dirname "$0")/../../tests/fixtures/mkhives.sh" "$tmp" 11223344 55667788 512 63 2048 >/dev/null 2>&1
cp "$tmp/Boot/BCD" "$out/bcd"
cp "$tmp/Windows/System32/config/SYSTEM" "$out/system"
python3 "$(dirname "$0")/../../tests/fixtures/emptyhive.py" "$out/empty"
