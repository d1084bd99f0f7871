// Reads message files whose rows replace one another and reports whether
// the reader lost any memory on the way: a record (and, with caching off,
// its text) that a later row of the same number replaces, or a row that a
// load drops because the embedded table lacks its number.
//
//   msgrows_probe DIR
//
// With the address sanitizer LeakSanitizer looks for lost blocks ("leak
// check: clean" or "leak check: leaks found"); it must be run with
// detect_leaks=1. Without it the probe counts the blocks that stay
// allocated after one copy of the rows and after a hundred copies, and
// prints how many more the hundred kept ("parse: N", "load: N").
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "alert.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

#ifdef QZT_ASAN
#include <sanitizer/lsan_interface.h>
#else
// Every block of the process is allocated and freed through these, so
// the count of blocks alive is exact, whatever the allocator keeps in its
// own free lists.
extern "C" void *__libc_malloc(size_t n);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t n);
extern "C" void __libc_free(void *p);

static long long g_blocks = 0;  // allocated minus freed

extern "C" void *malloc(size_t n) noexcept {
  void *p = __libc_malloc(n);
  if (p != NULL)
    g_blocks++;
  return p;
}

extern "C" void *calloc(size_t n, size_t size) noexcept {
  void *p = __libc_calloc(n, size);
  if (p != NULL)
    g_blocks++;
  return p;
}

extern "C" void *realloc(void *p, size_t n) noexcept {
  void *q = __libc_realloc(p, n);
  if (p == NULL && q != NULL)
    g_blocks++;
  else if (p != NULL && n == 0 && q == NULL)
    g_blocks--;  // freed
  return q;
}

extern "C" void free(void *p) noexcept {
  if (p != NULL)
    g_blocks--;
  __libc_free(p);
}
#endif

static int quiet_output(const char *) {
  return 0;
}

// Tables read here stay reachable, as the program's own tables do, so that
// only what the reader lost is left over.
static Vector *g_kept_tables = NULL;

static void read_kept(const std::string &text) {
  FILE *fp = qzt::open_bytes(text.data(), text.size());
  Vector *t = vec_new();
  parse_msg_file(fp, t, NULL);
  fclose(fp);
  vec_add(g_kept_tables, t);
}

static std::string repeat(const std::string &s, int n) {
  std::string all;
  for (int i = 0; i < n; i++)
    all += s;
  return all;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::string dir = argv[1];
  alert_set_output(quiet_output);
  g_kept_tables = vec_new();

  // Caching off: every text is a heap copy that its record alone holds.
  // 908's own row is replaced by the embedded row (the second text
  // consumes other arguments); 5000 has no embedded row.
  uint32_t cache_buckets = cache_size;
  cache_set_size(0);
  const std::string rows = "5000\tE\tplain\n908\tE\tstatus %d\n908\tE\tbad %s\n";
  std::string hundred_rows = repeat(rows, 100);
  read_kept(rows);  // reads the embedded rows once and grows the buffers
#ifndef QZT_ASAN
  long long before = g_blocks;
  read_kept(rows);
  long long one = g_blocks - before;
  before = g_blocks;
  read_kept(hundred_rows);
  printf("parse: %lld\n", g_blocks - before - one);
#else
  read_kept(hundred_rows);
#endif

  // A load merges the file over the embedded rows and keeps the result;
  // the texts are the cache's here, so only records could be lost.
  cache_set_size(cache_buckets);
  std::string few = dir + "/a_en.msgs", many = dir + "/b_en.msgs";
  qzt::write_file(few, "5001\tE\tplain\n908\tE\tstatus %d\n");
  std::string text = repeat("5001\tE\tplain\n908\tE\tstatus %d\n", 100);
  for (int n = 5002; n < 5100; n++)
    text += std::to_string(n) + "\tE\tplain\n";
  qzt::write_file(many, text);
  // Both once first, so that their paths and texts are in the cache.
  if (load_msg_file(few.c_str()) == NULL || load_msg_file(many.c_str()) == NULL)
    return 3;
#ifndef QZT_ASAN
  before = g_blocks;
  load_msg_file(few.c_str());
  one = g_blocks - before;
  before = g_blocks;
  load_msg_file(many.c_str());
  printf("load: %lld\n", g_blocks - before - one);
#else
  printf("leak check: %s\n", __lsan_do_recoverable_leak_check() ? "leaks found" : "clean");
#endif
  return 0;
}
