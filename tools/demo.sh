#!/usr/bin/env bash
# Builds qz5 and the stand-in driver, stages an installation tree in a
# temporary directory (qz5 in V/dov/bin next to the drivers), and runs qz5
# twice: once as a user would for an 18-series part, once with a response file.
# Each time it shows qz5's own output (the echo line) and what the driver
# received: its argv and the arguments it read from the command file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=${QZ_BUILD:-build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTS=OFF >/dev/null
ninja -C "$build" qz5 standin >/dev/null

tree=$(mktemp -d /tmp/qz5-demo.XXXXXX)
trap 'rm -rf "$tree"' EXIT
bin="$tree/V/dov/bin"
mkdir -p "$bin"
# Copies, not links: qz5 finds its installation from its own resolved path.
cp "$build/driver/qz5" "$bin/qz5"
for name in duru voze18 durud voze18d; do
  cp "$build/tools/standin" "$bin/$name"
done
cd "$tree"

# Runs qz5 with the given arguments and shows what happened.
demo() {
  echo "\$ qz5 $*"
  local status=0
  mkdir -p "$tree/copies"
  STANDIN_LOG="$tree/driver.log" STANDIN_COPY_DIR="$tree/copies" "$bin/qz5" "$@" || status=$?
  echo "(exit status $status)"
  echo "the command file, as written:"
  sed 's/^/    | /' "$tree/copies/run1.cmd"
  echo "the driver received:"
  sed 's/^/    /' "$tree/driver.log"
  rm -rf "$tree/driver.log" "$tree/copies"
  echo
}

echo "installation: $tree/V (qz5 and the stand-in drivers in V/dov/bin)"
echo
demo --chip=18f4550 -v main.c

cat >"$tree/build.rsp" <<'EOF'
--chip=16f877 -O2
"src/my file.c" util.c
-Ebuild.err --ext=ynq
EOF
echo "build.rsp holds:"
sed 's/^/    /' "$tree/build.rsp"
demo @build.rsp -DDEBUG
