// Skip-list insert and lookup against std::map, both keyed by pointers
// (the skip list with its default functions, as the pointer set uses it),
// with keys inserted and looked up in shuffled order.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_skiplist
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "skiplist.h"

namespace {

// Pointers to n distinct objects, in one shuffled order for the inserts and
// another for the lookups.
struct Keys {
  std::vector<uint64_t> objects;
  std::vector<void *> insert_order, lookup_order;
  explicit Keys(size_t n) : objects(n) {
    for (auto &o : objects)
      insert_order.push_back(&o);
    lookup_order = insert_order;
    std::shuffle(insert_order.begin(), insert_order.end(), std::mt19937(1));
    std::shuffle(lookup_order.begin(), lookup_order.end(), std::mt19937(2));
  }
};

const Keys &keys(size_t n) {
  static std::map<size_t, Keys *> made;
  Keys *&k = made[n];
  if (k == nullptr)
    k = new Keys(n);
  return *k;
}

void BM_SkipList_Insert(benchmark::State &state) {
  const Keys &k = keys(state.range(0));
  for (auto _ : state) {
    SkipList *l = skiplist_new(NULL, NULL, NULL);
    for (void *p : k.insert_order)
      skiplist_insert(l, p, p);
    state.PauseTiming();
    skiplist_destroy(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_Insert(benchmark::State &state) {
  const Keys &k = keys(state.range(0));
  for (auto _ : state) {
    auto *m = new std::map<void *, void *>();
    for (void *p : k.insert_order)
      m->emplace(p, p);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SkipList_Lookup(benchmark::State &state) {
  const Keys &k = keys(state.range(0));
  SkipList *l = skiplist_new(NULL, NULL, NULL);
  for (void *p : k.insert_order)
    skiplist_insert(l, p, p);
  for (auto _ : state)
    for (void *p : k.lookup_order)
      benchmark::DoNotOptimize(skiplist_lookup(l, p));
  skiplist_destroy(l);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_Lookup(benchmark::State &state) {
  const Keys &k = keys(state.range(0));
  std::map<void *, void *> m;
  for (void *p : k.insert_order)
    m.emplace(p, p);
  for (auto _ : state)
    for (void *p : k.lookup_order)
      benchmark::DoNotOptimize(m.find(p)->second);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SkipList_Insert)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap_Insert)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipList_Lookup)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap_Lookup)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
