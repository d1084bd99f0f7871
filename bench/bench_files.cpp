// Growth of the file probes and manifest checks with their input, at n and
// 4n: the library probe over libraries of many tiny modules whose record
// chains all run on to one END record at the end of the file (every module
// leads into every later one), and the manifest check over one manifest of
// n names, ordinary ones and ones whose djb2 values all collide. Compare
// the times of neighbouring sizes in one run; a linear path grows about 4
// times. Run by hand with a Release build (-DQZ_BENCH=ON).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "../tests/support.h"
#include "fileutils.h"
#include "shahash.h"

namespace {

std::string le16(unsigned v) {
  return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}

std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// n modules of one empty TEXT record each, the last an END record.
std::string chained_library(unsigned n) {
  std::string dir, contents;
  for (unsigned i = 0; i < n; i++) {
    std::string body = le16(0) + std::string(1, (char)(i + 1 == n ? OBJ_END : OBJ_TEXT));
    char name[16];
    snprintf(name, sizeof name, "m%05u", i);
    dir += "dd" + le16(0) + le32((uint32_t)body.size()) + "xxxx" + name + '\0';
    contents += body;
  }
  return "LB" + le16(n) + dir + contents;
}

void BM_LibraryProbe(benchmark::State &state) {
  qzt::TempDir tmp("bench");
  std::string path = tmp / "many.lib";
  qzt::write_file(path, chained_library((unsigned)state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(fileid_is_library(path.c_str()));
  state.counters["modules"] = (double)state.range(0);
}
BENCHMARK(BM_LibraryProbe)->Arg(4096)->Arg(16384)->Arg(65535)->Unit(benchmark::kMillisecond)->Iterations(1);

// Name i of a set whose djb2 values are all equal: "ab" and "bA" hash
// alike, so every string of such blocks collides with every other of the
// same length.
std::string colliding_name(unsigned i, unsigned blocks) {
  std::string s = "pkg/";
  for (unsigned b = 0; b < blocks; b++)
    s += (i >> b & 1) != 0 ? "bA" : "ab";
  return s;
}

std::string ordinary_name(unsigned i) {
  return "pkg/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".o";
}

// One manifest of n files that do not exist: the check reads, merges and
// looks at every name, and fails.
void manifest_check(benchmark::State &state, bool colliding) {
  unsigned n = (unsigned)state.range(0);
  unsigned blocks = 0;
  while ((1u << blocks) < n)
    blocks++;
  qzt::TempDir tmp("bench");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>\n  <content datestamp=\"1\">\n";
  for (unsigned i = 0; i < n; i++)
    xml += "    <file name=\"" + (colliding ? colliding_name(i, blocks) : ordinary_name(i)) +
           "\">\n      <hash>" + std::string(64, '0') + "</hash>\n    </file>\n";
  xml += "  </content>\n</package>\n";
  qzt::write_file(tmp / "kpv1.xml", xml);
  for (auto _ : state)
    benchmark::DoNotOptimize(shahash_verifyManifests(tmp.path().c_str(), tmp.path().c_str()));
  state.counters["names"] = (double)n;
}

void BM_ManifestCheckOrdinary(benchmark::State &state) {
  manifest_check(state, false);
}
void BM_ManifestCheckColliding(benchmark::State &state) {
  manifest_check(state, true);
}
BENCHMARK(BM_ManifestCheckOrdinary)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ManifestCheckColliding)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
