// Program metadata at scale: writing, reading and dumping an object of
// 100,000 functions with 300,000 call-graph edges and 10,000 symbols (scale
// 1) and of twice that (scale 2), and walking the call graph from all roots.
// The time should stay under a second at scale 1 and grow linearly: scale 2
// at most 2.2 times scale 1.
//
// Growth at n and 4n, where files and callers choose the input:
//   BM_ReadFunctionNames/kind/n  a file of n functions and nothing else;
//   BM_Attr{Set,Write,Read,Dump}/kind/n  n general attributes;
// kind 0 is ordinary names, kind 1 names that all have one djb2 value
// (blocks of "ab" and "bA"), which a djb2-hashed index keeps in one chain.
// Each ratio t(4n) / t(n) should stay at most 4.5. Every name a read keeps
// goes through the string cache, so the colliding cases also measure the
// cache's own hashing.
//   BM_HostileFiles  files whose counts and ids promise far more than the
// file holds: each read fails at once, whatever the count says.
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
#include <vector>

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

// The file of md in *bytes: 1, or 0 when the writer refuses it.
int write_bytes(ProgramMetadata *md, std::string *bytes) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  int ok = metadata_write(md, fp);
  fclose(fp);
  bytes->assign(buf, len);
  free(buf);
  return ok;
}

Fixture &fixture(uint32_t scale) {
  static std::map<uint32_t, Fixture> cache;
  auto it = cache.find(scale);
  if (it != cache.end())
    return it->second;
  Fixture f;
  f.md = build(scale);
  if (write_bytes(f.md, &f.bytes) != 1)
    abort();
  return cache.emplace(scale, std::move(f)).first->second;
}

ProgramMetadata *read_bytes(const std::string &bytes) {
  FILE *fp = fmemopen((void *)bytes.data(), bytes.size(), "rb");
  ProgramMetadata *md = metadata_new();
  int ok = metadata_read(md, fp);
  fclose(fp);
  if (!ok) {
    metadata_free(md);
    return nullptr;
  }
  return md;
}

// Times reads of bytes; releasing the object is not timed.
void time_reads(benchmark::State &state, const std::string &bytes) {
  for (auto _ : state) {
    ProgramMetadata *md = read_bytes(bytes);
    if (md == nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    state.PauseTiming();
    metadata_free(md);
    state.ResumeTiming();
  }
}

// Times writes of md into a buffer of room bytes.
void time_writes(benchmark::State &state, ProgramMetadata *md, size_t room) {
  std::string buf(room, '\0');
  for (auto _ : state) {
    FILE *fp = fmemopen(buf.data(), buf.size(), "wb");
    if (metadata_write(md, fp) != 1)
      abort();
    fclose(fp);
  }
}

// Times dumps of md into /dev/null.
void time_dumps(benchmark::State &state, ProgramMetadata *md) {
  FILE *null = fopen("/dev/null", "w");
  // A large buffer keeps the write calls (tens of MB per dump) from
  // drowning the dump's own work in system-call noise.
  static char buf[1 << 20];
  setvbuf(null, buf, _IOFBF, sizeof buf);
  for (auto _ : state)
    metadata_dump(md, null);
  fclose(null);
}

void label(benchmark::State &state, const Fixture &f) {
  state.counters["functions"] = metadata_countFunctions(f.md);
  state.counters["MB"] = (double)f.bytes.size() / 1e6;
}

void BM_Write(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  time_writes(state, f.md, f.bytes.size() + 4096);
  label(state, f);
}

void BM_Read(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  time_reads(state, f.bytes);
  label(state, f);
}

void BM_Dump(benchmark::State &state) {
  Fixture &f = fixture((uint32_t)state.range(0));
  time_dumps(state, f.md);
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

// ---- Growth at n and 4n ----------------------------------------------------

// Name i of n, 40 characters: digits for ordinary names; for colliding
// names the bits of i spelled as "ab" (0) and "bA" (1), which djb2 cannot
// tell apart.
std::string name_of(uint32_t kind, uint32_t i) {
  if (kind == 0) {
    char buf[48];
    snprintf(buf, sizeof buf, "n%039u", i);
    return buf;
  }
  std::string s;
  for (int b = 0; b < 20; b++)
    s += (i >> b) & 1 ? "bA" : "ab";
  return s;
}

std::string empty_file() {
  ProgramMetadata *md = metadata_new();
  std::string s;
  if (write_bytes(md, &s) != 1)
    abort();
  metadata_free(md);
  return s;
}

void put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++)
    s += (char)(v >> (8 * i));
}

// Offsets in an empty file: the header and three attribute sections, then
// the five other sections of 12 bytes each.
constexpr size_t kAttrsEnd = 268 + 3 * 12;
constexpr size_t kFunctionsAt = kAttrsEnd + 12;

// A file of n functions without edges, named by kind.
std::string functions_file(uint32_t kind, uint32_t n) {
  std::string empty = empty_file(), s = empty.substr(0, kFunctionsAt);
  s += "FUNCTNS ";
  put32(s, n);
  for (uint32_t i = 0; i < n; i++) {
    std::string name = name_of(kind, i);
    put32(s, i + 1), put32(s, 0);
    s += '\0';  // no source
    put32(s, 0);
    s += name, s += '\0', s += '\0';  // name, is extern
    s += name, s += '\0';             // lexname
    put32(s, 0), put32(s, 0);
    s.append(4, '\0');         // flags
    put32(s, 0), put32(s, 0);  // no callees, no duplicate
  }
  return s + empty.substr(kFunctionsAt + 12);
}

void BM_ReadFunctionNames(benchmark::State &state) {
  time_reads(state, functions_file((uint32_t)state.range(0), (uint32_t)state.range(1)));
}

// An object of n general attributes and, when the writer takes it, its file.
struct AttrFixture {
  std::vector<std::string> names;
  ProgramMetadata *md = nullptr;
  std::string bytes;
  bool written = false;
};

AttrFixture &attr_fixture(uint32_t kind, uint32_t n) {
  static std::map<std::pair<uint32_t, uint32_t>, AttrFixture> cache;
  auto key = std::make_pair(kind, n);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  AttrFixture &f = cache[key];
  for (uint32_t i = 0; i < n; i++)
    f.names.push_back(name_of(kind, i));
  f.md = metadata_new();
  for (uint32_t i = 0; i < n; i++)
    metadata_setGeneralAttr(f.md, f.names[i].c_str(), i);
  f.written = write_bytes(f.md, &f.bytes) == 1;
  return f;
}

void BM_AttrSet(benchmark::State &state) {
  AttrFixture &f = attr_fixture((uint32_t)state.range(0), (uint32_t)state.range(1));
  for (auto _ : state) {
    ProgramMetadata *md = metadata_new();
    for (const std::string &name : f.names)
      metadata_setGeneralAttr(md, name.c_str(), 1);
    state.PauseTiming();
    metadata_free(md);
    state.ResumeTiming();
  }
}

void BM_AttrWrite(benchmark::State &state) {
  AttrFixture &f = attr_fixture((uint32_t)state.range(0), (uint32_t)state.range(1));
  if (!f.written) {
    state.SkipWithError("the writer refuses the table");
    return;
  }
  time_writes(state, f.md, f.bytes.size() + 4096);
}

void BM_AttrRead(benchmark::State &state) {
  AttrFixture &f = attr_fixture((uint32_t)state.range(0), (uint32_t)state.range(1));
  if (!f.written) {
    state.SkipWithError("the writer refuses the table");
    return;
  }
  time_reads(state, f.bytes);
}

void BM_AttrDump(benchmark::State &state) {
  AttrFixture &f = attr_fixture((uint32_t)state.range(0), (uint32_t)state.range(1));
  time_dumps(state, f.md);
}

// Each file claims 4294967295 records of one section and holds one or two.
void BM_HostileFiles(benchmark::State &state) {
  std::string empty = empty_file();
  std::vector<std::string> files;
  for (size_t at = 268; at < empty.size(); at += 12) {
    std::string s = empty.substr(0, at + 8);
    put32(s, 0xFFFFFFFFu);
    for (int i = 0; i < 2; i++) {
      put32(s, 0xFFFFFFFFu), put32(s, 1);
      s += "a";
      s.append(3, '\0');
    }
    files.push_back(s);
  }
  for (auto _ : state)
    for (const std::string &bytes : files) {
      ProgramMetadata *md = read_bytes(bytes);
      if (md != nullptr)
        abort();
    }
  state.counters["files"] = (double)files.size();
}

}  // namespace

BENCHMARK(BM_Write)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAllRoots)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFunctionNames)
    ->Args({0, 20000})
    ->Args({0, 80000})
    ->Args({1, 20000})
    ->Args({1, 80000})
    ->Unit(benchmark::kMillisecond);
#define QZ_ATTR_SIZES ->Args({0, 250000})->Args({0, 1000000})->Args({1, 10000})->Args({1, 40000})
BENCHMARK(BM_AttrSet) QZ_ATTR_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttrWrite) QZ_ATTR_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttrRead) QZ_ATTR_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttrDump) QZ_ATTR_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileFiles)->Unit(benchmark::kMicrosecond);
