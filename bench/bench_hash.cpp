// Insert and lookup of 1,000,000 distinct string keys: HashTable with
// string_hash/string_cmp against std::unordered_map<std::string, void *>,
// both with at least as many buckets as keys.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_hash
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "hash.h"

namespace {

// Times a million inserts and a million lookups of the same strings on two tables. The key set is
// built on first use and shared read-only by the four benchmarks, which store pointers into it as
// values, so its strings must not move. An insert benchmark fills a fresh table each round with
// the clock stopped for setup and teardown. A lookup benchmark fills one table before its loop and
// times only the probes.
constexpr uint32_t kKeys = 1000000;

// Identifier-like keys of 12 to 30 characters, and a shuffled order in
// which they are looked up.
struct Keys {
  std::vector<std::string> text;
  std::vector<uint32_t> order;
  Keys() {
    static const char *prefix[] = {"sym", "module_",        "func_", "_local",
                                   "tmp", "struct_member_", "x",     "label"};
    text.reserve(kKeys);
    char buf[64];
    for (uint32_t i = 0; i < kKeys; i++) {
      // The index makes each key distinct, since no prefix contains a digit. The product wraps at
      // 32 bits and the shift leaves at most three hex digits: i = 1 gives "module_1_9e3".
      snprintf(buf, sizeof buf, "%s%u_%x", prefix[i % 8], i, (i * 2654435761u) >> 20);
      text.emplace_back(buf);
    }
    order.resize(kKeys);
    for (uint32_t i = 0; i < kKeys; i++)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  }
};

const Keys &keys() {
  static Keys k;
  return k;
}

void BM_HashTable_Insert(benchmark::State &state) {
  const Keys &k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    HashTable *h = hash_new(kKeys, string_hash, string_cmp);
    state.ResumeTiming();
    for (uint32_t i = 0; i < kKeys; i++)
      hash_insert(h, k.text[i].c_str(), (void *)&k.text[i]);
    state.PauseTiming();
    hash_destroy(h);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashTable_Insert)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Insert(benchmark::State &state) {
  const Keys &k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std::unordered_map<std::string, void *>();
    // Room for all keys up front keeps rehashing out of the timed inserts.
    m->reserve(kKeys);
    state.ResumeTiming();
    // Each emplace copies its key into the map, and that copy is part of the time.
    for (uint32_t i = 0; i < kKeys; i++)
      m->emplace(k.text[i], (void *)&k.text[i]);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMap_Insert)->Unit(benchmark::kMillisecond);

void BM_HashTable_Lookup(benchmark::State &state) {
  const Keys &k = keys();
  HashTable *h = hash_new(kKeys, string_hash, string_cmp);
  for (uint32_t i = 0; i < kKeys; i++)
    hash_insert(h, k.text[i].c_str(), (void *)&k.text[i]);
  for (auto _ : state) {
    for (uint32_t i : k.order)
      benchmark::DoNotOptimize(hash_lookup(h, k.text[i].c_str()));
  }
  hash_destroy(h);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashTable_Lookup)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Lookup(benchmark::State &state) {
  const Keys &k = keys();
  std::unordered_map<std::string, void *> m;
  m.reserve(kKeys);
  for (uint32_t i = 0; i < kKeys; i++)
    m.emplace(k.text[i], (void *)&k.text[i]);
  for (auto _ : state) {
    // The order is a permutation of the indices, so each find hits and its result can be
    // dereferenced without a check against end().
    for (uint32_t i : k.order)
      benchmark::DoNotOptimize(m.find(k.text[i])->second);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMap_Lookup)->Unit(benchmark::kMillisecond);

}  // namespace
