#!/usr/bin/env bash
# Front-end benchmarks, run by hand (never in CI):
#  1. overhead: "qz5 a.c" against frontend_floor, the minimal C program that
#     does the same system work, both running a driver that exits at once;
#     aim: qz5 within 1.3 times the floor;
#  2. response files: "qz5 @file" with 100,000 and 1,000,000 arguments in
#     the file; aim: 10 times the arguments in at most 11 times the time,
#     and at least 50 MB of response-file text a second;
#  3. the in-process expansion alone (bench_cmdline).
# Uses hyperfine when it is installed, else a timed loop.
#
#   bash bench/frontend_bench.sh            (build dir: build/bench-frontend)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QZ_BUILD:-build/bench-frontend}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BENCH=ON -DQZ_TESTS=OFF >/dev/null
ninja -C "$build" qz5 frontend_floor bench_cmdline >/dev/null

tree=$(mktemp -d /tmp/qz5-bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
bin="$tree/V/dov/bin"
mkdir -p "$bin"
cp "$build/driver/qz5" "$bin/qz5"
cp "$build/bench/frontend_floor" "$tree/floor"
# A driver that exits at once, for both programs.
cp "$(type -P true)" "$bin/duru"
cd "$tree"

# Seconds per run of a command (mean), by hyperfine or by a loop.
seconds() {
  local runs=$1
  shift
  if command -v hyperfine >/dev/null; then
    hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$tree/h.json" "$*" >/dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$tree/h.json"
  else
    local start end
    start=$(date +%s.%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s.%N)
    python3 -c "print(($end - $start) / $runs)"
  fi
}

# The floor once more, loading the shared libraries qz5 loads: what is left
# between it and qz5 is the front end's own start-up and work.
libs=$(ldd "$bin/qz5" | awk '/=>/ { print "-l:" $1 }' | { grep -v -e '-l:libc\.so' || true; } | tr '\n' ' ')
# shellcheck disable=SC2086
cc -O2 -o "$tree/floor_libs" "$root/bench/frontend_floor.c" -Wl,--no-as-needed $libs

echo "== overhead: qz5 a.c against the floor (driver: $(type -P true))"
t_qz5=$(seconds 2000 "$bin/qz5" a.c)
t_floor=$(seconds 2000 "$tree/floor" "$bin/duru" a.c)
t_libs=$(seconds 2000 "$tree/floor_libs" "$bin/duru" a.c)
python3 - "$t_qz5" "$t_floor" "$t_libs" <<'EOF'
import sys
q, f, l = (float(a) for a in sys.argv[1:4])
print(f"qz5 a.c        {q * 1e6:8.1f} us")
print(f"floor          {f * 1e6:8.1f} us")
print(f"ratio          {q / f:8.2f}   (aim: <= 1.30)")
print(f"floor with qz5's shared libraries {l * 1e6:8.1f} us, ratio {q / l:.2f}")
EOF

echo
echo "== response files: qz5 @file, driver exits at once"
for n in 100000 1000000; do
  python3 - "$n" >"args$n.rsp" <<'EOF'
import sys
n = int(sys.argv[1])
out = []
for i in range(n):
    out.append(f"src/module{i:07d}.c" + ("\n" if i % 10 == 9 else " "))
sys.stdout.write("".join(out))
EOF
done
t_small=$(seconds 10 "$bin/qz5" @args100000.rsp)
t_big=$(seconds 5 "$bin/qz5" @args1000000.rsp)
python3 - "$t_small" "$t_big" "$(stat -c %s args100000.rsp)" "$(stat -c %s args1000000.rsp)" <<'EOF'
import sys
ts, tb, bs, bb = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"100,000 args   {ts * 1e3:8.1f} ms  {bs / ts / 1e6:7.1f} MB/s")
print(f"1,000,000 args {tb * 1e3:8.1f} ms  {bb / tb / 1e6:7.1f} MB/s   (aim: >= 50 MB/s)")
print(f"growth x10     {tb / ts:8.2f}        (aim: <= 11)")
EOF

echo
echo "== in-process expansion (bench_cmdline)"
cd "$root"
"$build/bench/bench_cmdline" --benchmark_min_time=1
