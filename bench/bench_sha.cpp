// SHA-1 and SHA-256 throughput: digests of memory on both block transforms
// (the processor's SHA instructions and the portable one), and of the file
// named by QZ_SHA_BENCH_FILE through the file digests (reads included).
// bench/sha_throughput.sh makes a 1 GiB file and runs the reference tools
// beside this.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "shahash.h"

namespace {

// Measures digest throughput for a chosen block transform, on generated memory and on a file named
// in the environment. Each benchmark first passes its transform argument to use_transform, which
// switches both digests and may skip the run; only then does it prepare input and enter the timed
// loop. The enumerators travel as plain integer benchmark arguments.
enum Transform { kPortable = 0, kInstructions = 1 };

// On false the run is already marked as skipped and the caller must return. The answer of
// sha256_accelerated() also decides for the SHA-1 runs.
bool use_transform(benchmark::State &state, int which) {
  sha1_usePortable(which == kPortable);
  sha256_usePortable(which == kPortable);
  if (which == kInstructions && !sha256_accelerated()) {
    state.SkipWithError("no SHA instructions on this processor");
    return false;
  }
  state.SetLabel(which == kPortable ? "portable" : "instructions");
  return true;
}

std::vector<uint8_t> bench_data(size_t n) {
  std::vector<uint8_t> v(n);
  // The product's low byte repeats every 256 bytes; the shifted term adds one every 512, so
  // neighbouring stretches differ: byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t)(i * 131 + (i >> 9));
  return v;
}

// Setup and padding are inside the timing and weigh most on short input: 64 bytes fill one block,
// and the padding needs a second.
void BM_Sha256Memory(benchmark::State &state) {
  if (!use_transform(state, (int)state.range(1)))
    return;
  std::vector<uint8_t> data = bench_data((size_t)state.range(0));
  uint8_t digest[32];
  for (auto _ : state) {
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_Sha1Memory(benchmark::State &state) {
  if (!use_transform(state, (int)state.range(1)))
    return;
  std::vector<uint8_t> data = bench_data((size_t)state.range(0));
  uint8_t digest[20];
  for (auto _ : state) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), data.size());
    sha1_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// The digest function is a template argument, so one body serves both algorithms. Its result is
// freed each round.
template <uint8_t *(*Digest)(const char *)>
void BM_File(benchmark::State &state) {
  if (!use_transform(state, (int)state.range(0)))
    return;
  const char *path = getenv("QZ_SHA_BENCH_FILE");
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    state.SkipWithError("set QZ_SHA_BENCH_FILE to a file to digest");
    return;
  }
  for (auto _ : state) {
    uint8_t *d = Digest(path);
    benchmark::DoNotOptimize(d);
    free(d);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)st.st_size);
}

// Size is range(0) and transform is range(1) here, while BM_File has its transform in range(0).
void memory_args(benchmark::internal::Benchmark *b) {
  for (int which : {kInstructions, kPortable})
    for (int64_t size : {64, 1024, 16384, 1 << 20})
      b->Args({size, which});
}

}  // namespace

BENCHMARK(BM_Sha256Memory)->Apply(memory_args);
BENCHMARK(BM_Sha1Memory)->Apply(memory_args);
BENCHMARK_TEMPLATE(BM_File, sha256_file)
    ->Name("BM_Sha256File")
    ->Arg(kInstructions)
    ->Arg(kPortable)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_File, sha1_file)
    ->Name("BM_Sha1File")
    ->Arg(kInstructions)
    ->Arg(kPortable)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
