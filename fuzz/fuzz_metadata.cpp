// Feeds arbitrary bytes to the program-metadata reader. Whatever happens, the
// object is dumped, walked and freed (a failed read leaves a partial object
// that must still be safe to release). Whatever the reader accepts must
// survive a round trip: written, read back and written again, the bytes are
// the same.
//
// Strings that a read caches live as long as the process, so the run would
// grow without bound on random names; after each input the cache entries
// that the input added are dropped again (no one else holds them: the
// objects are freed by then).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hash.h"
#include "metadata.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

static FILE *gNull = NULL;

// Inputs read and refused, printed when the run ends: only the read ones
// reach the round trip.
static unsigned long gRead, gRefused;

static void print_counts(void) {
  fprintf(stderr, "fuzz_metadata: inputs read and round-tripped %lu, refused %lu\n", gRead, gRefused);
}

static char *write_md(ProgramMetadata *md, size_t *len) {
  char *buf = NULL;
  FILE *f = open_memstream(&buf, len);
  if (f == NULL)
    abort();
  if (metadata_write(md, f) != 1)
    abort();
  fclose(f);
  return buf;
}

static int count_edge(MetadataCallee *e, uint32_t depth, void *ctx) {
  (void)e;
  (void)depth;
  // Bounded: a walk reports every edge once per root.
  return ++*(uint64_t *)ctx < 10000000;
}

static void exercise(ProgramMetadata *md) {
  metadata_dump(md, gNull);
  uint64_t visits = 0;
  metadata_walkAllRoots(md, count_edge, &visits);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  gNull = fopen("/dev/null", "w");
  if (gNull == NULL)
    abort();
  // Everything the module caches for itself is made now and kept.
  metadata_versionText();
  ProgramMetadata *md = metadata_new();
  metadata_getTitle(md);
  metadata_free(md);
  qzt::cache_mark();
  atexit(print_counts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = qzt::open_bytes(data, size);
  ProgramMetadata *md = metadata_new();
  int ok = metadata_read(md, f);
  fclose(f);
  exercise(md);
  if (!ok) {
    if (metadata_getError(md) == 0)
      abort();
    metadata_free(md);
    qzt::cache_trim();
    gRefused++;
    return 0;
  }
  size_t len1 = 0, len2 = 0;
  char *first = write_md(md, &len1);
  metadata_free(md);

  f = qzt::open_bytes(first, len1);
  ProgramMetadata *again = metadata_new();
  if (metadata_read(again, f) != 1)
    abort();
  fclose(f);
  char *second = write_md(again, &len2);
  if (len1 != len2 || memcmp(first, second, len1) != 0)
    abort();
  free(first);
  free(second);
  metadata_free(again);
  qzt::cache_trim();
  gRead++;
  return 0;
}
