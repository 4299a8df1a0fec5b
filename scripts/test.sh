#!/usr/bin/env bash
# Builds and runs all tests: a plain build (with the Python module and its tests), the fuzz harnesses once over
# their stored corpora and regression files (no mutation: fuzz/run.sh does
# that), then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last the browser page: built to wasm by
# web/build.sh and driven in headless Chromium (on two cores about a minute
# of compiling and one of the browser test; a minute more the first time,
# while the codecs are built and kept in ~/.cache/huevat-web).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs=$(nproc)
cmake -S . -B build -DHUEVAT_TESTS=ON -DHUEVAT_SANITIZE=OFF -DHUEVAT_PYTHON=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DHUEVAT_FUZZ=ON -DHUEVAT_TESTS=OFF -DHUEVAT_WITH_SDL2=OFF \
  >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_harnesses
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
cmake -S . -B build-asan -DHUEVAT_TESTS=ON -DHUEVAT_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")
if bash web/build.sh; then
  /usr/bin/python3 tests/web/page_test.py build/huevat web/dist
elif [ "${HUEVAT_ALLOW_SKIP:-}" = 1 ]; then
  echo "SKIPPED: the browser page did not build (web/build.sh failed)"
else
  exit 1
fi
