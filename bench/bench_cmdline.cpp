// Response-file expansion in-process: one file of N arguments (ten a line,
// the shape of a generated build list) read, split and expanded by
// cmdline_args_cb. Reported as arguments and response-file bytes a second;
// compare the 100k and 1M rows for linear growth.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cmdline.h"
#include "vector.h"

namespace {

// A new temporary file holding the n arguments; the caller removes it.
std::string make_file(int64_t n, size_t *bytes) {
  std::string data;
  char buf[64];
  for (int64_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "src/module%07lld.c%c", (long long)i, i % 10 == 9 ? '\n' : ' ');
    data += buf;
  }
  char path[] = "/tmp/bench-cmdlineXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size() || close(fd) != 0)
    abort();
  *bytes = data.size();
  return path;
}

void BM_ResponseFile(benchmark::State &state) {
  size_t bytes = 0;
  std::string file = make_file(state.range(0), &bytes);
  std::string at = "@" + file;
  std::string prog = "prog";
  char *argv[] = {prog.data(), at.data(), nullptr};
  for (auto _ : state) {
    Vector *v = cmdline_args_cb(2, argv, nullptr);
    if ((int64_t)vec_size(v) != state.range(0))
      state.SkipWithError("wrong argument count");
    state.PauseTiming();
    // The tokens live for a whole run in the program; here each round
    // returns them so rounds do not pile up.
    vec_destroy(v);
    for (int32_t i = 0; i < token_count; i++)
      free(token_array[i]);
    // Start every round like a new process: no token array yet.
    free(token_array);
    token_array = nullptr;
    token_count = 0;
    token_capacity = 1024;
    state.ResumeTiming();
  }
  remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_ResponseFile)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
