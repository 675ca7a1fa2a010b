#!/usr/bin/env bash
# Seeds: command lines of every mode and a few faults, words separated by 0 bytes.
set -euo pipefail
out=$1
i=0
seed() { printf '%s' "$1" | tr '|' '\0' > "$out/seed$i"; i=$((i + 1)); }
seed '-MODE:D2D|-SRCDRV:0|-DSTDRV:1|-DSTDRV:2'
seed '-mode:d2i|-srcdrv:0|-dstvol:e:|-dstimg:my backup|-raw:on|-smart:off'
seed '-MODE:I2P|-SRCVOL:C|-SRCIMG:b.img|-DSTVOL:D|-SRCDIR:C:\x\y'
seed '-MODE:P2P|-SRCDRV:0|-DSTVOL:E|-VERIFY:ON|-VERIFY:ON'
seed '|-SRCVOL:|SRCDRV:1|-FOO|-DSTIMG:../x|"quoted \" word"'
