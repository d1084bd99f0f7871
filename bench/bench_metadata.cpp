// Program metadata at scale: writing, reading and dumping an object of
// 100,000 functions with 300,000 call-graph edges and 10,000 symbols (scale
// 1) and of twice that (scale 2), and walking the call graph from all roots.
// The time should stay under a second at scale 1 and grow linearly: scale 2
// at most 2.2 times scale 1.
//
// Function i calls i + 1, i + 7 and i + 31 (modulo the count), so every
// root reaches the whole graph through a chain as long as the program; two
// interrupt levels have one root each.
//
// Every string a read keeps goes through the process-wide string cache,
// which grows its table with its contents, so no setting is needed for the
// read to stay linear.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_metadata
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "metadata.h"
#include "stringcache.h"

namespace {

constexpr uint32_t kFunctions = 100000;
constexpr uint32_t kSymbols = 10000;

ProgramMetadata *build(uint32_t scale) {
  uint32_t n = kFunctions * scale;
  ProgramMetadata *md = metadata_new();
  metadata_setOptimlevel(md, 2);
  metadata_setStkopt(md, 1);
  metadata_setPrintfAttr(md, "%d", 1);
  metadata_setScanfAttr(md, "%s", 1);
  MetadataFunction **fs = new MetadataFunction *[n];
  for (uint32_t i = 0; i < n; i++) {
    fs[i] = metadata_addFunction(md, cache_printf("fn_%07u", i));
    metadata_setSource(fs[i], cache_printf("src%u.c", i / 100), i % 1000 + 1);
    metadata_setHwStack(fs[i], i % 8);
    metadata_setSwStack(fs[i], i % 64);
    metadata_setIntLevels(fs[i], 1u << (i % 3));
  }
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t step : {1u, 7u, 31u})
      metadata_addCallee(fs[i], fs[(i + step) % n]);
  InterruptLevel *lo = metadata_addIntLevel(md, 0x1);
  InterruptLevel *hi = metadata_addIntLevel(md, 0x4);
  metadata_setRootHwUsed(metadata_addRoot(lo, fs[0]), 4);
  metadata_setRootSwUsed(metadata_addRoot(hi, fs[n / 2]), 64);
  for (uint32_t i = 0; i < kSymbols * scale; i++)
    metadata_putSymbol(md, metadata_makeSymbol(i + 1, cache_printf("_sym%u", i), cache_printf("sym%u", i), 4,
                                               0x1000 + 4ull * i, i % 4, "data.c", i + 1));
  delete[] fs;
  return md;
}

struct Fixture {
  ProgramMetadata *md;
  std::string bytes;
};

Fixture &fixture(uint32_t scale) {
  static std::map<uint32_t, Fixture> cache;
  auto it = cache.find(scale);
  if (it != cache.end())
    return it->second;
  Fixture f;
  f.md = build(scale);
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  if (metadata_write(f.md, fp) != 1)
    abort();
  fclose(fp);
  f.bytes.assign(buf, len);
  free(buf);
  return cache.emplace(scale, std::move(f)).first->second;
}

void label(benchmark::State &state, const Fixture &f) {
  state.counters["functions"] = metadata_countFunctions(f.md);
  state.counters["MB"] = (double)f.bytes.size() / 1e6;
}

void BM_Write(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  std::string buf(f.bytes.size() + 4096, '\0');
  for (auto _ : state) {
    FILE *fp = fmemopen(buf.data(), buf.size(), "wb");
    if (metadata_write(f.md, fp) != 1)
      abort();
    fclose(fp);
  }
  label(state, f);
}

void BM_Read(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  for (auto _ : state) {
    FILE *fp = fmemopen(f.bytes.data(), f.bytes.size(), "rb");
    ProgramMetadata *md = metadata_new();
    if (metadata_read(md, fp) != 1)
      abort();
    fclose(fp);
    state.PauseTiming();
    metadata_free(md);
    state.ResumeTiming();
  }
  label(state, f);
}

void BM_Dump(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  FILE *null = fopen("/dev/null", "w");
  // A large buffer keeps the write calls (tens of MB per dump) from
  // drowning the dump's own work in system-call noise.
  static char buf[1 << 20];
  setvbuf(null, buf, _IOFBF, sizeof buf);
  for (auto _ : state)
    metadata_dump(f.md, null);
  fclose(null);
  label(state, f);
}

int count_edge(MetadataCallee *, uint32_t, void *ctx) {
  ++*(uint64_t *)ctx;
  return 1;
}

void BM_WalkAllRoots(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  uint64_t edges = 0;
  for (auto _ : state) {
    edges = 0;
    metadata_walkAllRoots(f.md, count_edge, &edges);
  }
  state.counters["edges"] = (double)edges;
  label(state, f);
}

}  // namespace

BENCHMARK(BM_Write)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAllRoots)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
