// Pointer-set union, intersection and membership on sets of 1,000,000
// members against std::set with std::set_union and std::set_intersection.
// The two sets share half their members; members are added in shuffled
// order; the combined set is built new each time (ptrset_newUnion and
// ptrset_newIntersect against an output std::set filled through an
// inserter at its end).
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_ptrset
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "ptrset.h"

namespace {

constexpr size_t kMembers = 1000000;

struct Sets {
  std::vector<uint64_t> objects;
  std::vector<void *> a, b, probes;  // members of A, of B, and lookups (half hit A)
  PointerSet *pa, *pb;
  std::set<void *> sa, sb;
  Sets() : objects(kMembers * 2) {
    for (size_t i = 0; i < kMembers; i++) {
      a.push_back(&objects[i]);
      b.push_back(&objects[i + kMembers / 2]);
    }
    probes = b;
    std::shuffle(a.begin(), a.end(), std::mt19937(1));
    std::shuffle(b.begin(), b.end(), std::mt19937(2));
    std::shuffle(probes.begin(), probes.end(), std::mt19937(3));
    pa = ptrset_new(NULL);
    pb = ptrset_new(NULL);
    for (void *p : a) {
      ptrset_add(pa, p);
      sa.insert(p);
    }
    for (void *p : b) {
      ptrset_add(pb, p);
      sb.insert(p);
    }
  }
};

const Sets &sets() {
  static Sets *s = new Sets();
  return *s;
}

void BM_PointerSet_Union(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state) {
    PointerSet *u = ptrset_newUnion(s.pa, s.pb);
    benchmark::DoNotOptimize(u);
    state.PauseTiming();
    ptrset_destroy(u);
    state.ResumeTiming();
  }
}

void BM_StdSet_Union(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state) {
    auto *u = new std::set<void *>();
    std::set_union(s.sa.begin(), s.sa.end(), s.sb.begin(), s.sb.end(), std::inserter(*u, u->end()));
    benchmark::DoNotOptimize(u);
    state.PauseTiming();
    delete u;
    state.ResumeTiming();
  }
}

void BM_PointerSet_Intersect(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state) {
    PointerSet *i = ptrset_newIntersect(s.pa, s.pb);
    benchmark::DoNotOptimize(i);
    state.PauseTiming();
    ptrset_destroy(i);
    state.ResumeTiming();
  }
}

void BM_StdSet_Intersect(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state) {
    auto *i = new std::set<void *>();
    std::set_intersection(s.sa.begin(), s.sa.end(), s.sb.begin(), s.sb.end(), std::inserter(*i, i->end()));
    benchmark::DoNotOptimize(i);
    state.PauseTiming();
    delete i;
    state.ResumeTiming();
  }
}

void BM_PointerSet_Contains(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state)
    for (void *p : s.probes)
      benchmark::DoNotOptimize(ptrset_contains(s.pa, p));
  state.SetItemsProcessed(state.iterations() * s.probes.size());
}

void BM_StdSet_Contains(benchmark::State &state) {
  const Sets &s = sets();
  for (auto _ : state)
    for (void *p : s.probes)
      benchmark::DoNotOptimize(s.sa.count(p));
  state.SetItemsProcessed(state.iterations() * s.probes.size());
}

BENCHMARK(BM_PointerSet_Union)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Union)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerSet_Intersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Intersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerSet_Contains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Contains)->Unit(benchmark::kMillisecond);

}  // namespace
