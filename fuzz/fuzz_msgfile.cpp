// Message-file reader: any bytes are read as a message file, on their own
// and merged over a base table, and every text that the reader accepts for
// a number the program raises is used as a printf template with the
// arguments that number's callers pass. Leaks are findings: this target
// frees every record and text left in its tables, so whatever the reader
// drops on its own (a row that a later row of the same number replaces)
// it must free itself. Inputs are kept small so that this stays bounded.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "alert.h"
#include "stringcache.h"
#include "vector.h"

static int quiet(const char *) {
  return 0;
}

// Records the reader shares with the embedded rows; never freed here.
static std::set<const void *> g_shared;

static const MessageRecord *at(Vector *t, uint32_t n) {
  return static_cast<const MessageRecord *>(vec_elementAt(t, n));
}

static Vector *parse(const uint8_t *data, size_t size, Vector *base) {
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (fp == NULL)
    return NULL;
  Vector *t = vec_new();
  parse_msg_file(fp, t, base);
  fclose(fp);
  return t;
}

// Frees what this table alone owns: its own records and their texts
// (heap copies, since caching is off).
static void release(Vector *t, Vector *keep) {
  for (uint32_t i = 0; i < vec_size(t); i++) {
    MessageRecord *r = (MessageRecord *)vec_elementAt(t, i);
    if (r == NULL || g_shared.count(r) || (keep != NULL && vec_elementAt(keep, i) == r))
      continue;
    free((void *)r->text);
    free(r);
  }
  vec_destroy(t);
}

static void use_texts(Vector *t) {
  char buf[1024];
  const MessageRecord *r;
  if ((r = at(t, 1)) != NULL)
    snprintf(buf, sizeof buf, r->text, 5u);
  if ((r = at(t, 107)) != NULL)
    snprintf(buf, sizeof buf, r->text, "x");
  if ((r = at(t, 111)) != NULL)
    snprintf(buf, sizeof buf, r->text, "m", "f.c", 3);
  if ((r = at(t, 112)) != NULL)
    snprintf(buf, sizeof buf, r->text, "m", 2, 3);
  if ((r = at(t, 140)) != NULL)
    snprintf(buf, sizeof buf, r->text, "error", "x.err");
  if ((r = at(t, 313)) != NULL)
    snprintf(buf, sizeof buf, r->text, 4);
  if ((r = at(t, 776)) != NULL)
    snprintf(buf, sizeof buf, r->text, 'q');
  if ((r = at(t, 900)) != NULL)
    snprintf(buf, sizeof buf, r->text, "duru");
  if ((r = at(t, 908)) != NULL)
    snprintf(buf, sizeof buf, r->text, 2);
  if ((r = at(t, 917)) != NULL)
    snprintf(buf, sizeof buf, r->text, 0);
  if ((r = at(t, 1060)) != NULL)
    snprintf(buf, sizeof buf, r->text, 'z');
  if ((r = at(t, 1501)) != NULL)
    snprintf(buf, sizeof buf, r->text, "p", "f.c", 9);
  if ((r = at(t, 2036)) != NULL)
    snprintf(buf, sizeof buf, r->text, "a", "b");
  if ((r = at(t, 2066)) != NULL)
    snprintf(buf, sizeof buf, r->text, "text");
  // Numbers without an embedded row may only carry texts without
  // conversions.
  for (uint32_t n = 5000; n < 5010; n++)
    if ((r = at(t, n)) != NULL)
      snprintf(buf, sizeof buf, r->text, 0);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cache_set_size(0);
  alert_set_output(quiet);
  // A row that no embedded row accepts for every number: the table then
  // holds exactly the shared embedded records.
  std::string all;
  for (uint32_t n = 0; n <= ALERT_MAX_NUMBER; n++)
    all += std::to_string(n) + "\tE\t%n\n";
  Vector *t = parse((const uint8_t *)all.data(), all.size(), NULL);
  for (uint32_t i = 0; i < vec_size(t); i++)
    if (vec_elementAt(t, i) != NULL)
      g_shared.insert(vec_elementAt(t, i));
  vec_destroy(t);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096)
    return 0;
  Vector *a = parse(data, size, NULL);
  if (a == NULL)
    return 0;
  use_texts(a);
  // The same bytes merged over the first reading, as a load does it.
  Vector *b = parse(data, size, a);
  if (b != NULL) {
    use_texts(b);
    release(b, a);
  }
  release(a, NULL);
  return 0;
}
