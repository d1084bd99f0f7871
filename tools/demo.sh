#!/usr/bin/env bash
# Builds the project and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=${QZ_BUILD:-build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTS=OFF >/dev/null
ninja -C "$build" >/dev/null
if [ -x "$build/tools/libdemo" ]; then
  "$build/tools/libdemo"
else
  echo "built; no demo program yet"
fi
