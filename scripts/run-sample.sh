#!/usr/bin/env bash
# Builds huevat and converts the bundled sample photograph to a 256-colour GIF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DHUEVAT_TESTS=OFF >/dev/null
cmake --build build -j2 --target huevat
mkdir -p out
./build/huevat -isamples/astronaut.tga -oout/*.gif +o -d
identify out/astronaut.gif
