#!/usr/bin/env bash
# Builds everything and runs every test.
#   QZ_BUILD       build directory (default build/test)
#   QZ_CMAKE_ARGS  extra CMake arguments (the sanitizer pass sets them)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=${QZ_BUILD:-build/test}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QZ_CMAKE_ARGS:-} >/dev/null
ninja -C "$build"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 300
