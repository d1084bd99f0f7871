// Package zip: a new archive filled with N files of 100 KB through
// db_zipAddFile, one call (open, add, finalize, end) per file, as the tools
// make them. An addition should cost its file plus the central directory,
// so the 400-file row should take about 4 times the 100-file row. For a
// before-and-after figure, build this same file on the earlier tree and run
// both binaries one after the other:
//
//   build/bench/bench/bench_pkgzip --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "qzdebug.h"

namespace {

// Trace-like text: compressible, but no two files alike.
std::string file_text(int k, size_t size) {
  std::string s;
  uint32_t x = 2654435761u * (uint32_t)(k + 1);
  char line[96];
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    int n = snprintf(line, sizeof line, "module%04d.c:%-6u > ENTER step_%u(value = 0x%08x)\n", k, x % 9973,
                     (x >> 8) % 97, x);
    s.append(line, (size_t)n);
  }
  s.resize(size);
  return s;
}

void write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
    abort();
}

void BM_ZipAddFiles(benchmark::State &state) {
  char tmpl[] = "/tmp/bench-pkgzipXXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  std::string dir = tmpl;
  const int n = (int)state.range(0);
  std::vector<std::string> files;
  for (int k = 0; k < n; k++) {
    files.push_back(dir + "/f" + std::to_string(k) + ".txt");
    write_file(files.back(), file_text(k, 100 * 1024));
  }
  std::string zip = dir + "/p.zip";
  for (auto _ : state) {
    state.PauseTiming();
    remove(zip.c_str());
    state.ResumeTiming();
    gZipPath = zip.c_str();
    for (const auto &f : files)
      db_zipAddFile(f.c_str());
  }
  gZipPath = nullptr;
  for (const auto &f : files)
    remove(f.c_str());
  remove(zip.c_str());
  rmdir(dir.c_str());
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * 100 * 1024);
}
BENCHMARK(BM_ZipAddFiles)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
