// Interning with cache_string against std::unordered_set<std::string>:
// new texts (each iteration interns 10,000 texts never seen before, up to
// 1,000,000 in all), then repeated texts (the same 1,000,000 again, in a
// shuffled order, so both containers hold the same number of strings).
// The cache is sized for the run before its first use, as a program that
// expects that many strings would size it; the set grows as it likes.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_stringcache
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "stringcache.h"

namespace {

constexpr uint32_t kBlock = 10000;
constexpr uint32_t kBlocks = 100;
constexpr uint32_t kTotal = kBlock * kBlocks;

std::vector<std::string> make_texts(const char *tag, uint32_t n) {
  static const char *shape[] = {"%s_sym%u", "%s/src/module_%u/file.c", "--opt-%s=%u", "%s::member%u"};
  std::vector<std::string> v;
  v.reserve(n);
  char buf[96];
  for (uint32_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, shape[i % 4], tag, i);
    v.emplace_back(buf);
  }
  return v;
}

// Separate pools per side so neither meets a text the other made.
struct Pools {
  std::vector<std::string> fresh_cache = make_texts("c", kTotal);
  std::vector<std::string> fresh_set = make_texts("s", kTotal);
  std::unordered_set<std::string> set;
  std::vector<uint32_t> order;
  Pools() {
    cache_set_size(1 << 21);
    order.resize(kTotal);
    for (uint32_t i = 0; i < kTotal; i++)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(777));
  }
};

Pools &pools() {
  static Pools p;
  return p;
}

void BM_CacheString_New(benchmark::State &state) {
  Pools &p = pools();
  size_t next = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBlock; i++)
      benchmark::DoNotOptimize(cache_string(p.fresh_cache[next++].c_str()));
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_CacheString_New)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

void BM_UnorderedSet_New(benchmark::State &state) {
  Pools &p = pools();
  size_t next = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBlock; i++)
      benchmark::DoNotOptimize(p.set.insert(p.fresh_set[next++]).first->c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_UnorderedSet_New)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

// Runs after the _New benchmarks: every text is already interned.
void BM_CacheString_Repeated(benchmark::State &state) {
  Pools &p = pools();
  for (auto _ : state) {
    for (uint32_t i : p.order)
      benchmark::DoNotOptimize(cache_string(p.fresh_cache[i].c_str()));
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CacheString_Repeated)->Unit(benchmark::kMillisecond);

void BM_UnorderedSet_Repeated(benchmark::State &state) {
  Pools &p = pools();
  for (auto _ : state) {
    for (uint32_t i : p.order)
      benchmark::DoNotOptimize(p.set.insert(p.fresh_set[i]).first->c_str());
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_UnorderedSet_Repeated)->Unit(benchmark::kMillisecond);

}  // namespace
