#!/usr/bin/env bash
# Runs the libFuzzer targets from their seeds, leak detection on, and keeps
# what they find.
#
#   bash fuzz/run.sh [-t SECONDS] [-j JOBS] [-k] [-T SECONDS] [-w WORK] [TARGET...]
#   bash fuzz/run.sh --seeds
#
# TARGET is fuzz_<name> or <name>, default every fuzz/fuzz_*.cpp. Each target
# runs -t SECONDS (default 300) from its seeds fuzz/corpus/fuzz_<name>/ with
# the dictionary fuzz/fuzz_<name>.dict when there is one; -j JOBS targets run
# at once (default 1). A target stops at its first finding unless -k is given:
# then it starts again from its corpus for the time left, up to 10 findings.
# -T is the time one input may take before it counts as a timeout (default
# 20).
#
# The clang build (QZ_FUZZ_BUILD, default build/fuzz) is configured when it is
# missing and brought up to date. WORK (default build/fuzz-work) keeps, per
# target: corpus/ (the inputs that found something new; the committed seeds
# are only read, and a later run starts from both), findings/ (crash-, leak-,
# timeout-, oom- and slow-unit- files) and log. The summary gives each
# target's runs, its coverage after the seeds and at the end, the inputs kept
# in WORK, what the target itself counted, and every finding with the command
# that replays it. The exit status is 1 when something was found or a target
# failed, 2 for a usage or build error.
#
# QZ_FUZZ_FLAGS adds libFuzzer flags; ASAN_OPTIONS, UBSAN_OPTIONS and
# LSAN_OPTIONS from the environment are added after the defaults here (so
# they win), e.g. LSAN_OPTIONS=suppressions=FILE for a leak being mended.
#
# --seeds rewrites the generated seeds: fuzz/corpus/*/gen-* (written by the
# make_seeds program through the library's own writers) and the ELF32 objects
# fuzz/corpus/fuzz_fileutils/elf-*.o and elf-lib.a (gcc -m32, as --32, ar).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${QZ_FUZZ_BUILD:-$root/build/fuzz}
work=$root/build/fuzz-work
seconds=300
jobs=1
keep_going=0
input_timeout=20
seeds=0

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case $1 in
    -t) seconds=${2:?}; shift 2 ;;
    -j) jobs=${2:?}; shift 2 ;;
    -k) keep_going=1; shift ;;
    -T) input_timeout=${2:?}; shift 2 ;;
    -w) work=${2:?}; shift 2 ;;
    --seeds) seeds=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
for n in "$seconds" "$jobs" "$input_timeout"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a positive number: $n" >&2; exit 2; }
done

build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQZ_FUZZ=ON -DQZ_TESTS=OFF >/dev/null ||
      { echo "run.sh: cannot configure $build" >&2; exit 2; }
  fi
  ninja -j8 -C "$build" "$@" >/dev/null || { echo "run.sh: build failed (ninja -C $build)" >&2; exit 2; }
}

if [ "$seeds" = 1 ]; then
  build_targets make_seeds
  corpus=$here/corpus
  rm -f "$corpus"/*/gen-*
  "$build/fuzz/make_seeds" "$corpus"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf 'int f(int x) { return x + 1; }\n' >"$tmp/c.c"
  printf '\t.text\n\t.globl g\ng:\n\tret\n' >"$tmp/s.s"
  gcc -m32 -Os -c "$tmp/c.c" -o "$tmp/c32.o"
  as --32 "$tmp/s.s" -o "$tmp/s32.o"
  ar rcD "$tmp/lib.a" "$tmp/c32.o" "$tmp/s32.o"
  cp "$tmp/c32.o" "$corpus/fuzz_fileutils/elf-gcc-m32.o"
  cp "$tmp/s32.o" "$corpus/fuzz_fileutils/elf-as-32.o"
  cp "$tmp/lib.a" "$corpus/fuzz_fileutils/elf-lib.a"
  echo "seeds written under $corpus"
  exit 0
fi

# The targets asked for, checked against the sources.
all=()
for src in "$here"/fuzz_*.cpp; do
  all+=("$(basename "$src" .cpp)")
done
[ $# -gt 0 ] || set -- "${all[@]}"
targets=()
for t in "$@"; do
  t=fuzz_${t#fuzz_}
  [ -f "$here/$t.cpp" ] || { echo "run.sh: no such target: $t (have: ${all[*]})" >&2; exit 2; }
  targets+=("$t")
done

build_targets "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
[ -n "${LSAN_OPTIONS:-}" ] && export LSAN_OPTIONS

count_findings() {
  find "$1" -type f | wc -l
}

run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  local args=(-timeout="$input_timeout" -detect_leaks=1 -print_final_stats=1
    -artifact_prefix="$dir/findings/")
  [ -f "$here/$t.dict" ] && args+=(-dict="$here/$t.dict")
  local end=$((SECONDS + seconds)) left=$seconds before now rc
  : >"$dir/log"
  while :; do
    before=$(count_findings "$dir/findings")
    rc=0
    # shellcheck disable=SC2086
    "$build/fuzz/$t" "${args[@]}" -max_total_time="$left" ${QZ_FUZZ_FLAGS:-} \
      "$dir/corpus" "$here/corpus/$t" >>"$dir/log" 2>&1 || rc=$?
    left=$((end - SECONDS))
    # Again only after a new finding, while time is left.
    if [ "$keep_going" != 1 ] || [ "$rc" = 0 ] || [ "$left" -le 0 ]; then
      break
    fi
    now=$(count_findings "$dir/findings")
    if [ "$now" -le "$before" ] || [ "$now" -ge 10 ]; then
      break
    fi
  done
  echo "$rc" >"$dir/status"
}

pids=()
# shellcheck disable=SC2317  # the trap calls it
stop() {
  # The fuzzers first (children of the subshells started here), then the
  # subshells, so none of them outlives this script.
  for p in "${pids[@]}"; do
    pkill -TERM -P "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  exit 130
}
trap stop INT TERM

echo "fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time; work in $work"
running=0
for t in "${targets[@]}"; do
  rm -f "$work/$t/status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  pids+=($!)
  running=$((running + 1))
done
wait || true
trap - INT TERM

# The counters of a log line "#RUNS ... cov: N ft: N ...".
counters() {
  sed -n 's/^#\([0-9]*\):\{0,1\}[^c]*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2 \3/p'
}

found=0
printf '\n%-16s %12s %10s %10s %8s %8s  %s\n' target runs "seed cov" "end cov" "end ft" "kept" result
for t in "${targets[@]}"; do
  dir=$work/$t
  status=$(cat "$dir/status" 2>/dev/null || echo "?")
  first=$(grep -m1 -E 'INITED|^#0: cov' "$dir/log" | counters || true)
  last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$dir/log" | tail -n1 | counters || true)
  read -r _ seed_cov _ <<<"${first:-- - -}"
  read -r runs end_cov end_ft <<<"${last:-- - -}"
  news=$(find "$dir/corpus" -type f | wc -l)
  nfind=$(count_findings "$dir/findings")
  result=ok
  if [ "$nfind" -gt 0 ]; then
    result="$nfind finding(s)"
    found=1
  elif [ "$status" != 0 ]; then
    result="failed (status $status, see $dir/log)"
    found=1
  fi
  printf '%-16s %12s %10s %10s %8s %8s  %s\n' "$t" "$runs" "$seed_cov" "$end_cov" "$end_ft" "$news" "$result"
done
# What the targets themselves count (inputs that reached their deeper checks).
for t in "${targets[@]}"; do
  grep "^$t: " "$work/$t/log" | tail -n1 || true
done
for t in "${targets[@]}"; do
  for f in "$work/$t"/findings/*; do
    [ -f "$f" ] || continue
    kind=$(basename "$f")
    echo "$t ${kind%%-*}: $build/fuzz/$t $f"
  done
done
[ "$found" = 0 ] || echo "(each line replays its finding; the logs are in $work/TARGET/log)"
exit "$found"
