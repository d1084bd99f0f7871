#!/usr/bin/env bash
# The scaling benchmark's growth ratios in instructions rather than time:
# each timed part runs under callgrind, which counts what the code does,
# whatever the caches and the other load on the machine do to its time.
#   bash bench/scaling_instructions.sh [--scale=F] [ID-PART...]
# Needs valgrind and the Release bench build (build/bench, -DQZ_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${QZ_BENCH_BIN:-build/bench/bench/bench_scaling}
[ -x "$bench" ] || { echo "build the benchmarks first (README)" >&2; exit 2; }
out=$(mktemp -d)
trap '[ -n "${QZ_KEEP:-}" ] || rm -rf "$out"' EXIT
valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/cg.%p" \
  "$bench" --reps=1 --limit=3600 --mem-limit=0 "$@" >"$out/table" 2>"$out/log" || true
# Each dump of a timed part is labelled "ID N"; its "summary:" is the count.
cat "$out"/cg.* 2>/dev/null | awk '
  /^desc: Trigger: Client Request: / { split(substr($0, 32), a, " "); id = a[1]; n = a[2] }
  /^summary: / && id != "" { ir[id, n] = $2; if (!(id in first) || n + 0 < first[id] + 0) first[id] = n
                             order[id] = 1; id = "" }
  END {
    printf "%-24s %10s %14s %14s %7s\n", "id", "n", "instr(n)", "instr(4n)", "ratio"
    for (k in order) {
      n = first[k]; m = n * 4
      if ((k, m) in ir && ir[k, n] > 0) {
        r = ir[k, m] / ir[k, n]
        printf "%-24s %10d %14.0f %14.0f %7.2f%s\n", k, n, ir[k, n], ir[k, m], r, (r > 4.5 ? "!" : "")
      } else
        printf "%-24s %10d %14s\n", k, n, "(no 4n run)"
    }
  }' | { read -r head; echo "$head"; sort; }
