// Growth cases first, each at n, 4n and 16n (divide neighbouring times:
// linear work gives about 4), with the peak rise of memory:
//   Intern: n new texts through cache_string, ordinary ones and ones that
//   djb2 sends to one bucket.
//   CacheReadLine, ReadLineBuf: one line of n bytes through cache_read_line
//   and read_line_buf.
//   ExpandTabs: a text of n tabs through cache_expand_tabs.
//
// Then interning with cache_string against std::unordered_set<std::string>,
// like for like: both start from their defaults and grow as they fill (the
// cache from its 5077 buckets, the set from empty), and each case sets up
// what it needs itself, so it measures the same whichever cases ran before.
//   New: each iteration interns 10,000 texts never seen before (1,000,000
//   in all with the fixed 100 iterations).
//   Repeated: 1,000,000 texts of its own are put in before timing, then
//   asked for again in a shuffled order. When both New cases ran too, both
//   containers also hold their 1,000,000 new texts.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_stringcache
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "qzinstdir.h"
#include "stringcache.h"
#include "support.h"

namespace {

constexpr uint32_t kBlock = 10000;
constexpr uint32_t kBlocks = 100;
constexpr uint32_t kTotal = kBlock * kBlocks;

// ---- Growth at n, 4n and 16n --------------------------------------------
// Every iteration runs in a child of the same parent, so each starts from
// the same string cache and the same allocator: nothing one run interns or
// frees changes the next. The child times its one call (its own processor
// time, page faults included, so a busy machine disturbs the figure less)
// and measures how far its resident set rose above where it stood (big
// blocks mapped afresh, freed pages given back first, so that reuse of
// pages the parent already holds does not hide a rise). These cases come
// first in the file, so they run while the parent's cache is still small.

struct ChildRun {
  double seconds = -1;
  long peak_kb = -1;
};

// Runs prepare() and then, timed and measured, call(), in a child.
template <typename Prepare, typename Call>
ChildRun in_child(Prepare prepare, Call call) {
  ChildRun r;
  int fd[2];
  if (pipe(fd) != 0)
    return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    auto input = prepare();
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
    malloc_trim(0);
    FILE *clear = fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
      fputs("5", clear);  // the peak starts again from here
      fclose(clear);
    }
    long before = qzt::status_kb("VmRSS");
    struct timespec t0, t1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    call(input);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    ChildRun got;
    got.seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    got.peak_kb = qzt::status_kb("VmHWM") - before;
    ssize_t w = write(fd[1], &got, sizeof got);
    _exit(w == (ssize_t)sizeof got ? 0 : 1);
  }
  close(fd[1]);
  if (read(fd[0], &r, sizeof r) != (ssize_t)sizeof r)
    r = ChildRun();
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

template <typename Prepare, typename Call>
void growth_case(benchmark::State &state, Prepare prepare, Call call) {
  long peak = 0;
  for (auto _ : state) {
    ChildRun r = in_child(prepare, call);
    if (r.seconds < 0) {
      state.SkipWithError("the child run failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_kb);
  }
  state.counters["peak_MB"] = (double)peak / 1024.0;
}

// n texts that share one djb2 value ("ab" and "bA" blocks), or n ordinary
// ones.
std::vector<std::string> intern_texts(bool colliding, uint32_t n) {
  std::vector<std::string> v;
  v.reserve(n);
  char buf[96];
  for (uint32_t i = 0; i < n; i++) {
    if (colliding) {
      for (int b = 0; b < 16; b++)
        memcpy(buf + 2 * b, (i >> b & 1) != 0 ? "bA" : "ab", 2);
      buf[32] = '\0';
    } else {
      snprintf(buf, sizeof buf, "symbol_%u_of_a_file", i);
    }
    v.emplace_back(buf);
  }
  return v;
}

void intern_case(benchmark::State &state, bool colliding) {
  uint32_t n = (uint32_t)state.range(0);
  growth_case(
      state, [=] { return intern_texts(colliding, n); },
      [](const std::vector<std::string> &texts) {
        for (const std::string &t : texts)
          benchmark::DoNotOptimize(cache_string(t.c_str()));
      });
}

// Sizes n, 4n and 16n, ten runs each.
template <int64_t N>
void growth_sizes(benchmark::internal::Benchmark *b) {
  b->Arg(N)->Arg(4 * N)->Arg(16 * N)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_Intern_Ordinary(benchmark::State &state) {
  intern_case(state, false);
}
BENCHMARK(BM_Intern_Ordinary)->Apply(growth_sizes<5000>);

void BM_Intern_Colliding(benchmark::State &state) {
  intern_case(state, true);
}
BENCHMARK(BM_Intern_Colliding)->Apply(growth_sizes<5000>);

// One line of n bytes, its last one a line feed.
std::string one_line(size_t n) {
  std::string s(n, 'l');
  s.back() = '\n';
  return s;
}

FILE *stream_of(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (f == nullptr)
    abort();
  return f;
}

// One line of n bytes through read(stream).
template <typename Read>
void read_case(benchmark::State &state, Read read) {
  size_t n = (size_t)state.range(0);
  growth_case(
      state, [=] { return one_line(n); },
      [=](const std::string &text) {
        FILE *f = stream_of(text);
        read(f);
        fclose(f);
      });
}

void BM_CacheReadLine(benchmark::State &state) {
  read_case(state, [](FILE *f) { benchmark::DoNotOptimize(cache_read_line(f)); });
}
BENCHMARK(BM_CacheReadLine)->Apply(growth_sizes<256 << 10>);

void BM_ReadLineBuf(benchmark::State &state) {
  read_case(state, [](FILE *f) {
    char *s = read_line_buf(f, nullptr, nullptr);
    benchmark::DoNotOptimize(s);
    free(s);
  });
}
BENCHMARK(BM_ReadLineBuf)->Apply(growth_sizes<256 << 10>);

// A text of n tabs, each after an 'x'.
void BM_ExpandTabs(benchmark::State &state) {
  size_t n = (size_t)state.range(0);
  growth_case(
      state,
      [=] {
        std::string s;
        for (size_t i = 0; i < n; i++)
          s.append("x\t", 2);
        return s;
      },
      [](const std::string &text) { benchmark::DoNotOptimize(cache_expand_tabs(text.c_str())); });
}
BENCHMARK(BM_ExpandTabs)->Apply(growth_sizes<2500>);

// ---- Against the standard set ----------------------------------------

// Texts of the shapes a compiler interns. A serial per call keeps every
// batch new to both containers.
std::vector<std::string> make_texts(const char *tag, uint32_t n) {
  static const char *shape[] = {"%s%u_sym%u", "%s%u/src/module_%u/file.c", "--opt-%s%u=%u", "%s%u::member%u"};
  static unsigned serial = 0;
  unsigned batch = serial++;
  std::vector<std::string> v;
  v.reserve(n);
  char buf[96];
  for (uint32_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, shape[i % 4], tag, batch, i);
    v.emplace_back(buf);
  }
  return v;
}

std::unordered_set<std::string> &the_set() {
  static std::unordered_set<std::string> set;
  return set;
}

void BM_CacheString_New(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts = make_texts("c", kBlock);
    state.ResumeTiming();
    for (const std::string &t : texts)
      benchmark::DoNotOptimize(cache_string(t.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_CacheString_New)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

void BM_UnorderedSet_New(benchmark::State &state) {
  auto &set = the_set();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> texts = make_texts("s", kBlock);
    state.ResumeTiming();
    for (const std::string &t : texts)
      benchmark::DoNotOptimize(set.insert(t).first->c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_UnorderedSet_New)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

std::vector<uint32_t> shuffled(uint32_t n) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(777));
  return order;
}

void BM_CacheString_Repeated(benchmark::State &state) {
  static const std::vector<std::string> texts = make_texts("c", kTotal);
  static const std::vector<uint32_t> order = shuffled(kTotal);
  for (const std::string &t : texts)
    cache_string(t.c_str());
  for (auto _ : state) {
    for (uint32_t i : order)
      benchmark::DoNotOptimize(cache_string(texts[i].c_str()));
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_CacheString_Repeated)->Unit(benchmark::kMillisecond);

void BM_UnorderedSet_Repeated(benchmark::State &state) {
  static const std::vector<std::string> texts = make_texts("s", kTotal);
  static const std::vector<uint32_t> order = shuffled(kTotal);
  auto &set = the_set();
  for (const std::string &t : texts)
    set.insert(t);
  for (auto _ : state) {
    for (uint32_t i : order)
      benchmark::DoNotOptimize(set.insert(texts[i]).first->c_str());
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_UnorderedSet_Repeated)->Unit(benchmark::kMillisecond);

}  // namespace
