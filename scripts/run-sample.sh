#!/usr/bin/env bash
# Builds huevat and converts the bundled sample photograph to a 256-colour GIF
# and a 256-colour indexed PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-sample -DHUEVAT_TESTS=OFF >/dev/null
cmake --build build-sample -j2 --target huevat
mkdir -p out
./build-sample/huevat -isamples/astronaut.tga -oout/*.gif +o -d
./build-sample/huevat -isamples/astronaut.tga -oout/*.png +o -d
identify out/astronaut.gif out/astronaut.png
