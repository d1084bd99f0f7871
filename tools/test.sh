#!/usr/bin/env bash
# Builds everything and runs every test.
#   QZ_BUILD       build directory (default build/test)
#   QZ_BUILD_TYPE  CMake build type (default RelWithDebInfo)
#   QZ_CMAKE_ARGS  extra CMake arguments (CI's passes set them; warnings are
#                  errors only with -DQZ_WERROR=ON)
#   QZ_JOBS        parallel build and test jobs (default: every processor)
#   CC, CXX        the compilers, read when the build directory is new
# The tests are turned on whatever the build directory's cache said (the
# README's install step turns them off in build/release), and a run that
# finds no test fails: a pass that tests nothing must never pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=${QZ_BUILD:-build/test}
jobs=${QZ_JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QZ_BUILD_TYPE:-RelWithDebInfo}" \
  -DQZ_WERROR=OFF -DQZ_TESTS=ON ${QZ_CMAKE_ARGS:-} >/dev/null
ninja -C "$build" -j"$jobs"
cd "$build"
ctest -j"$jobs" --output-on-failure --timeout 300 --no-tests=error
