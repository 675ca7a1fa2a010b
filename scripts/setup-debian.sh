#!/usr/bin/env bash
# Installs what building and testing need on Debian, only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config googletest libgtest-dev
  zlib1g-dev libhivex-dev libblkid-dev e2fsprogs
  fdisk dosfstools mtools ntfs-3g qemu-utils libhivex-bin libwin-hivex-perl python3
  libsdl2-dev libgif-dev libpng-dev libfreetype-dev fonts-dejavu-core xvfb xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
