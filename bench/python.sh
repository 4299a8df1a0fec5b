#!/usr/bin/env bash
# Builds the Python module in build-bench/ and times it beside Pillow, and a
# series on a two-worker local Dask cluster beside one process.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${HUEVAT_BENCH_BUILD:-$repo/build-bench}
bash "$repo/scripts/install-deps.sh" --python
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHUEVAT_TESTS=OFF -DHUEVAT_PYTHON=ON >/dev/null
cmake --build "$build" -j2 --target _huevat >/dev/null
PYTHONPATH="$build/python" /usr/bin/python3 "$repo/bench/python_bench.py" "$repo/samples/astronaut.tga"
