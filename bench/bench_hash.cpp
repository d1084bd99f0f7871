// Insert and lookup of 1,000,000 distinct string keys, like for like: the
// HashTable stores a pointer to each key, and the standard map a
// std::string_view of it (a std::string key would copy every text and
// allocate for a third of them), once with the standard hash and once with
// djb2. Both have at least as many buckets as keys.
// The HashTable runs once with string_hash (djb2) and once with
// string_hash_keyed (the string cache's hash), side by side: on these keys,
// inserted in the order they were made, and on the words of this tree's own
// sources, interned as the string cache does (look up, insert when new)
// into a table of the cache's first 5077 buckets.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_hash
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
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

// Times fill(h), which gives the number of keys it handled, on a fresh
// table of the given buckets and hash.
template <typename Fill>
void fresh_table_case(benchmark::State &state, uint32_t buckets, HashFunc hash, Fill fill) {
  int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HashTable *h = hash_new(buckets, hash, string_cmp);
    state.ResumeTiming();
    items += fill(h);
    state.PauseTiming();
    state.counters["distinct"] = hash_count(h);
    hash_destroy(h);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items);
}

void BM_HashTable_Insert(benchmark::State &state, HashFunc hash) {
  const Keys &k = keys();
  fresh_table_case(state, kKeys, hash, [&](HashTable *h) {
    for (uint32_t i = 0; i < kKeys; i++)
      hash_insert(h, k.text[i].c_str(), (void *)&k.text[i]);
    return (int64_t)kKeys;
  });
}

BENCHMARK_CAPTURE(BM_HashTable_Insert, djb2, string_hash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashTable_Insert, keyed, string_hash_keyed)->Unit(benchmark::kMillisecond);

// The standard map keyed by views of the same texts, with the standard
// hash or with djb2 (every view here ends at a NUL, so string_hash can read
// it): the second compares the two containers alone.
struct Djb2View {
  size_t operator()(std::string_view v) const {
    return string_hash(v.data());
  }
};
template <typename Hash>
using ViewMap = std::unordered_map<std::string_view, void *, Hash>;

template <typename Hash>
void BM_UnorderedMap_Insert(benchmark::State &state) {
  const Keys &k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new ViewMap<Hash>();
    m->reserve(kKeys);
    state.ResumeTiming();
    for (uint32_t i = 0; i < kKeys; i++)
      m->emplace(std::string_view(k.text[i].c_str()), (void *)&k.text[i]);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK_TEMPLATE(BM_UnorderedMap_Insert, std::hash<std::string_view>)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_UnorderedMap_Insert, Djb2View)->Unit(benchmark::kMillisecond);

void BM_HashTable_Lookup(benchmark::State &state, HashFunc hash) {
  const Keys &k = keys();
  HashTable *h = hash_new(kKeys, hash, string_cmp);
  for (uint32_t i = 0; i < kKeys; i++)
    hash_insert(h, k.text[i].c_str(), (void *)&k.text[i]);
  for (auto _ : state) {
    for (uint32_t i : k.order)
      benchmark::DoNotOptimize(hash_lookup(h, k.text[i].c_str()));
  }
  hash_destroy(h);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK_CAPTURE(BM_HashTable_Lookup, djb2, string_hash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HashTable_Lookup, keyed, string_hash_keyed)->Unit(benchmark::kMillisecond);

// Looked up through a view of a C string, as the HashTable's callers do:
// the view measures the text like the hash functions do.
template <typename Hash>
void BM_UnorderedMap_Lookup(benchmark::State &state) {
  const Keys &k = keys();
  ViewMap<Hash> m;
  m.reserve(kKeys);
  for (uint32_t i = 0; i < kKeys; i++)
    m.emplace(std::string_view(k.text[i].c_str()), (void *)&k.text[i]);
  for (auto _ : state) {
    for (uint32_t i : k.order)
      benchmark::DoNotOptimize(m.find(std::string_view(k.text[i].c_str()))->second);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK_TEMPLATE(BM_UnorderedMap_Lookup, std::hash<std::string_view>)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_UnorderedMap_Lookup, Djb2View)->Unit(benchmark::kMillisecond);

// Every identifier of the tree's C++ sources and headers, in reading order,
// repeats included, each occurrence a string of its own.
const std::vector<std::string> &source_words() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> files;
    for (const char *dir : {"common", "driver", "formats", "tests", "tools"})
      for (const auto &e :
           std::filesystem::recursive_directory_iterator(std::string(QZ_SOURCE_DIR) + "/" + dir)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
          files.push_back(e.path().string());
      }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const std::string &f : files) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (isalpha(c) || c == '_') {
          size_t j = i;
          while (j < text.size() && (isalnum((unsigned char)text[j]) || text[j] == '_'))
            j++;
          out.push_back(text.substr(i, j - i));
          i = j;
        } else {
          i++;
        }
      }
    }
    return out;
  }();
  return words;
}

void BM_SourceWords_Intern(benchmark::State &state, HashFunc hash) {
  const std::vector<std::string> &w = source_words();
  fresh_table_case(state, 5077, hash, [&](HashTable *h) {
    for (const std::string &s : w)
      if (hash_lookup(h, s.c_str()) == nullptr)
        hash_insert(h, s.c_str(), (void *)s.c_str());
    return (int64_t)w.size();
  });
}

BENCHMARK_CAPTURE(BM_SourceWords_Intern, djb2, string_hash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SourceWords_Intern, keyed, string_hash_keyed)->Unit(benchmark::kMillisecond);

}  // namespace
