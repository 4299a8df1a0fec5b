#!/usr/bin/env bash
# Debian packages for building, testing and previewing; skipped when present.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libsdl2-dev libspng-dev libjpeg62-turbo-dev imagemagick python3 python3-pil
          giflib-tools gifsicle netpbm libjpeg-turbo-progs pngcheck parallel xvfb xdotool x11-apps clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
