// vec_add of n pointers followed by one loop over them with the cursor
// protocol, against push_back and a range loop over std::vector<void *>.
// The Add and Iterate pairs split the two halves apart. The loops use what
// the elements point to, as the library's own loops do.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_vector
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "vector.h"

namespace {

constexpr int64_t kMaxElements = 1 << 20;
int pool[kMaxElements];

void *element(int64_t i) {
  return &pool[i];
}

int64_t vec_loop(Vector *v) {
  int64_t sum = 0;
  vec_iterReset(v);
  while (vec_iterDone(v, vec_iterHasNext(v)))
    sum += *(const int *)vec_iterNext(v);
  return sum;
}

int64_t std_loop(const std::vector<void *> &v) {
  int64_t sum = 0;
  for (void *x : v)
    sum += *(const int *)x;
  return sum;
}

void BM_Vector_AddIterate(benchmark::State &state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Vector *v = vec_new();
    for (int64_t i = 0; i < n; i++)
      vec_add(v, element(i));
    benchmark::DoNotOptimize(vec_loop(v));
    vec_destroy(v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StdVector_AddIterate(benchmark::State &state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<void *> v;
    for (int64_t i = 0; i < n; i++)
      v.push_back(element(i));
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(std_loop(v));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_Add(benchmark::State &state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Vector *v = vec_new();
    for (int64_t i = 0; i < n; i++)
      vec_add(v, element(i));
    benchmark::DoNotOptimize(v->data);
    vec_destroy(v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StdVector_Add(benchmark::State &state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<void *> v;
    for (int64_t i = 0; i < n; i++)
      v.push_back(element(i));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_Iterate(benchmark::State &state) {
  const int64_t n = state.range(0);
  Vector *v = vec_new();
  for (int64_t i = 0; i < n; i++)
    vec_add(v, element(i));
  for (auto _ : state)
    benchmark::DoNotOptimize(vec_loop(v));
  vec_destroy(v);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StdVector_Iterate(benchmark::State &state) {
  const int64_t n = state.range(0);
  std::vector<void *> v;
  for (int64_t i = 0; i < n; i++)
    v.push_back(element(i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(std_loop(v));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

#define SIZES RangeMultiplier(32)->Range(16, kMaxElements)
BENCHMARK(BM_Vector_AddIterate)->SIZES;
BENCHMARK(BM_StdVector_AddIterate)->SIZES;
BENCHMARK(BM_Vector_Add)->SIZES;
BENCHMARK(BM_StdVector_Add)->SIZES;
BENCHMARK(BM_Vector_Iterate)->SIZES;
BENCHMARK(BM_StdVector_Iterate)->SIZES;
