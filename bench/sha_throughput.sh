#!/usr/bin/env bash
# SHA-256 and SHA-1 throughput on one large file (1 GiB by default), read
# from the page cache: this library's file digests (SHA-instruction and
# portable transforms) against sha256sum, sha1sum and openssl dgst. The
# contenders run in turn, round after round, so a busy machine slows them
# alike; each figure is the best round, in MB/s (10^6 bytes per second).
#
# Usage: bash bench/sha_throughput.sh [build-dir] [size-in-MiB] [rounds]
# Run by hand; not part of CI.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/sha-bench}
mib=${2:-1024}
rounds=${3:-5}

cmake -S "$src" -B "$build" -G Ninja -DQZ_BENCH=ON >/dev/null
ninja -C "$build" bench_sha >/dev/null
bench=$build/bench/bench_sha

file=$(mktemp "${TMPDIR:-/tmp}/qzsha-XXXXXX")
trap 'rm -f "$file"' EXIT
head -c $((mib * 1048576)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null # into the page cache

# One run of this library's file digest; prints MB/s.
ours() {
  QZ_SHA_BENCH_FILE=$file "$bench" --benchmark_filter="^$1\$" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"] / 1e6)'
}

# One run of a reference tool; prints MB/s.
tool() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" "$file" >/dev/null
  t1=$(date +%s%N)
  python3 -c "print($bytes * 1000 / ($t1 - $t0))"
}

names=("ours SHA-256, instructions" "ours SHA-256, portable" "ours SHA-1, instructions"
  "ours SHA-1, portable" "sha256sum" "sha1sum" "openssl dgst -sha256" "openssl dgst -sha1")
runs=("ours BM_Sha256File/1/real_time" "ours BM_Sha256File/0/real_time" "ours BM_Sha1File/1/real_time"
  "ours BM_Sha1File/0/real_time" "tool sha256sum" "tool sha1sum" "tool openssl dgst -sha256"
  "tool openssl dgst -sha1")
declare -a best
for ((r = 0; r < rounds; r++)); do
  for i in "${!runs[@]}"; do
    # shellcheck disable=SC2086 # the run's words are meant to split
    rate=$(${runs[$i]})
    best[i]=$(python3 -c "print(max(${best[$i]:-0}, $rate))")
  done
done

echo "file: $((bytes / 1048576)) MiB, best of $rounds rounds;$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
for i in "${!names[@]}"; do
  printf '%-28s %6.0f MB/s\n' "${names[$i]}" "${best[$i]}"
done
