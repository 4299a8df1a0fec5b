#!/usr/bin/env bash
# Debian packages, skipped when present: those for building and running
# huevat; with --python also the Python module's; with --tests all of those
# and what the tests and the fuzz build use.
# A package manager busy elsewhere is waited for (up to ten minutes).
set -euo pipefail
build=(cmake g++ make libsdl2-dev libspng-dev libjpeg62-turbo-dev)
tests=(libgtest-dev imagemagick python3 python3-pil giflib-tools gifsicle netpbm libjpeg-turbo-progs pngcheck
       parallel xvfb xdotool x11-apps groff clang libclang-rt-14-dev pkg-config
       chromium chromium-driver python3-selenium)
python=(python3 pybind11-dev python3-pybind11 python3-numpy python3-pil python3-pytest python3-dask
        python3-distributed)
packages=("${build[@]}")
case "${1:-}" in
  --tests) packages+=("${tests[@]}" "${python[@]}") ;;
  --python) packages+=("${python[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--tests | --python]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  lock=(-o DPkg::Lock::Timeout=600)
  # update takes the lists' lock, which the timeout may not cover: retry.
  for try in $(seq 60); do
    $SUDO apt-get "${lock[@]}" update -q && break
    [ "$try" -eq 60 ] && exit 1
    echo "apt-get update failed; retrying in 10 s" >&2
    sleep 10
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -q "${missing[@]}"
fi
