// Pointer-set union, intersection and membership on sets of 1,000,000
// members against std::set with std::set_union and std::set_intersection.
// The two sets share half their members; members are added in shuffled
// order; the combined set is built new each time (ptrset_newUnion and
// ptrset_newIntersect against an output std::set filled through an
// inserter at its end).
//
// The growth cases fold n single-member sets into one, at n and 4n members
// (compare the two times: linear or n log n work grows about 4 to 4.7
// times, work that grows with the square of n 16 times):
//   AccumulateUnion        acc = acc + {x}
//   IntersectAgainstBig    {x} * big, the result added to acc
//   ComplementAgainstBig   {x} - big, the result added to acc
//   ComplementFromBig      big - {x}, until big is empty
// where big holds n members and x runs over n values in shuffled order, half
// of them members of big in the two cases that test membership.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_ptrset
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <map>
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

// Growth cases.

// n values in shuffled order; with a big set, every second one is a member
// of it (the big set holds n members in all).
struct Growth {
  std::vector<void *> xs;
  PointerSet *big;
  explicit Growth(size_t n) : big(ptrset_new(NULL)) {
    for (size_t i = 0; i < n; i++) {
      xs.push_back((void *)(uintptr_t)(16 * (i + 1)));
      ptrset_add(big, (void *)(uintptr_t)(16 * (2 * i + 1)));
    }
    std::shuffle(xs.begin(), xs.end(), std::mt19937(4));
  }
};

const Growth &growth(size_t n) {
  static std::map<size_t, Growth *> made;
  Growth *&g = made[n];
  if (g == nullptr)
    g = new Growth(n);
  return *g;
}

void BM_AccumulateUnion(benchmark::State &state) {
  const Growth &g = growth((size_t)state.range(0));
  std::vector<PointerSet *> singles;
  for (void *x : g.xs) {
    singles.push_back(ptrset_new(NULL));
    ptrset_add(singles.back(), x);
  }
  for (auto _ : state) {
    PointerSet *acc = ptrset_new(NULL);
    for (PointerSet *s : singles)
      ptrset_union(acc, s);
    state.PauseTiming();
    if (ptrset_size(acc) != g.xs.size())
      state.SkipWithError("wrong union");
    ptrset_destroy(acc);
    state.ResumeTiming();
  }
  for (PointerSet *s : singles)
    ptrset_destroy(s);
}

// One single-member set combined with the big set by op, then added to the
// accumulated result.
template <void (*op)(PointerSet *, PointerSet *)>
void accumulate_against_big(benchmark::State &state, size_t want) {
  const Growth &g = growth((size_t)state.range(0));
  for (auto _ : state) {
    PointerSet *acc = ptrset_new(NULL);
    for (void *x : g.xs) {
      PointerSet *s = ptrset_new(NULL);
      ptrset_add(s, x);
      op(s, g.big);
      ptrset_union(acc, s);
      ptrset_destroy(s);
    }
    state.PauseTiming();
    if (ptrset_size(acc) != want)
      state.SkipWithError("wrong result");
    ptrset_destroy(acc);
    state.ResumeTiming();
  }
}

void BM_IntersectAgainstBig(benchmark::State &state) {
  accumulate_against_big<ptrset_intersect>(state, (size_t)state.range(0) / 2);
}

void BM_ComplementAgainstBig(benchmark::State &state) {
  accumulate_against_big<ptrset_complement>(state, (size_t)state.range(0) / 2);
}

void BM_ComplementFromBig(benchmark::State &state) {
  const Growth &g = growth((size_t)state.range(0));
  std::vector<PointerSet *> singles;
  PointerSet *members = ptrset_clone(g.big);
  ptrset_iterReset(members);
  while (ptrset_iterDone(members, ptrset_iterHasNext(members))) {
    singles.push_back(ptrset_new(NULL));
    ptrset_add(singles.back(), ptrset_iterNext(members));
  }
  std::shuffle(singles.begin(), singles.end(), std::mt19937(5));
  for (auto _ : state) {
    state.PauseTiming();
    PointerSet *d = ptrset_clone(g.big);
    state.ResumeTiming();
    for (PointerSet *s : singles)
      ptrset_complement(d, s);
    state.PauseTiming();
    if (ptrset_size(d) != 0)
      state.SkipWithError("wrong complement");
    ptrset_destroy(d);
    state.ResumeTiming();
  }
  for (PointerSet *s : singles)
    ptrset_destroy(s);
  ptrset_destroy(members);
}

// The same work on std::set, for how much of the growth is the memory
// hierarchy's: the sets of 40,000 members no longer fit the faster caches.
void BM_StdSet_AccumulateUnion(benchmark::State &state) {
  const Growth &g = growth((size_t)state.range(0));
  for (auto _ : state) {
    std::set<void *> acc;
    for (void *x : g.xs)
      acc.insert(x);
    benchmark::DoNotOptimize(acc);
  }
}

void BM_StdSet_IntersectAgainstBig(benchmark::State &state) {
  const Growth &g = growth((size_t)state.range(0));
  std::set<void *> big;
  ptrset_iterReset(g.big);
  while (ptrset_iterDone(g.big, ptrset_iterHasNext(g.big)))
    big.insert(ptrset_iterNext(g.big));
  for (auto _ : state) {
    std::set<void *> acc;
    for (void *x : g.xs)
      if (big.count(x))
        acc.insert(x);
    benchmark::DoNotOptimize(acc);
  }
}

BENCHMARK(BM_AccumulateUnion)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntersectAgainstBig)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComplementAgainstBig)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComplementFromBig)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_AccumulateUnion)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_IntersectAgainstBig)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PointerSet_Union)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Union)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerSet_Intersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Intersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerSet_Contains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet_Contains)->Unit(benchmark::kMillisecond);

}  // namespace
