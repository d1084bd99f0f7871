#!/usr/bin/env bash
# Manifest and checksum-list writing over a tree of 10,000 files (100
# directories of 100 files, 1 to 16 KiB each by default), read from the
# page cache: the manifest tool's "write" (XML manifest) and "sums"
# (checksum list) and its "verify", against `find ... | xargs sha256sum`.
# The contenders run in turn, round after round, so a busy machine slows
# them alike; each figure is the best round, in milliseconds.
#
# Usage: bash bench/bench_manifest.sh [build-dir] [files] [max-KiB] [rounds]
# Run by hand with a Release build; not part of CI.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/manifest-bench}
files=${2:-10000}
maxkib=${3:-16}
rounds=${4:-7}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" manifest >/dev/null
tool=$build/tools/manifest

work=$(mktemp -d "${TMPDIR:-/tmp}/qzmanifest-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
python3 - "$tree" "$files" "$maxkib" <<'EOF'
import os, random, sys
root, n, maxkib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
per = 100
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1, maxkib * 1024)))
EOF
bytes=$(du -sb "$tree" | cut -f1)
cat "$tree"/*/* >/dev/null # into the page cache

# Milliseconds taken by the command.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

write_manifest() {
  rm -rf "$work/out" && mkdir "$work/out"
  (cd "$work" && "$tool" write tree out)
}
write_sums() { (cd "$work" && "$tool" sums tree sums.txt); }
verify_manifest() { (cd "$work" && "$tool" verify out); }
reference() { (cd "$work" && find tree -type f -print0 | xargs -0 sha256sum); }

declare -A best
names=(reference write_manifest write_sums verify_manifest)
for ((r = 0; r < rounds; r++)); do
  for n in "${names[@]}"; do
    t=$(ms "$n")
    if [[ -z ${best[$n]:-} || $t -lt ${best[$n]} ]]; then best[$n]=$t; fi
  done
done

(cd "$work" && "$tool" verify out >/dev/null && sha256sum --strict -c sums.txt >/dev/null) ||
  { echo "check failed" >&2; exit 1; }

printf '%d files, %d bytes, best of %d rounds (ms)\n' "$files" "$bytes" "$rounds"
for n in "${names[@]}"; do
  printf '  %-16s %6d\n' "$n" "${best[$n]}"
done
