#!/usr/bin/env bash
# Builds huevat (build-sample/huevat) and converts the bundled sample
# photograph to a 256-colour GIF and a 256-colour indexed PNG in out/.
# Installs only the packages building and running need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-sample -DHUEVAT_TESTS=OFF >/dev/null
cmake --build build-sample -j2 --target huevat
mkdir -p out
./build-sample/huevat -isamples/astronaut.tga -o'out/*.gif' +o -d
./build-sample/huevat -isamples/astronaut.tga -o'out/*.png' +o -d
ls -l out/astronaut.gif out/astronaut.png
echo "The program is build-sample/huevat; 'cmake --install build-sample' installs it."
