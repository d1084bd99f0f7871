/* The inline fast paths of the header become this library's out-of-line
 * definitions. */
#define QZ_VEC_INLINE
#include "vector.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "freecache.h"
#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"

/* Most free cursors the cursor cache keeps after a burst of loops. */
#define VEC_MAX_FREE_CURSORS 8192

/* Seed of growth of a default vector. */
#define VEC_BASE_CAPACITY 10

/* One site (source file and line) of the report's summary, or the total. */
typedef struct VecSummary {
  const char *file;
  int line;
  uint64_t living_vectors;
  uint64_t living_capacity;
  uint64_t dead_vectors;
  uint64_t dead_capacity;
  uint64_t total_vectors;
  uint64_t total_capacity;
  struct VecSummary *next;
} VecSummary;

/* Module state: plain data, alive until the process ends. */
FreeCache *vec_cursor_cache = NULL;
static uint32_t vec_serial = 0;
static int vec_tracking = 0;
static Vector *vec_master = NULL;
static VecSummary vec_total = {"Total Summary", 0, 0, 0, 0, 0, 0, 0, NULL};
static VecSummary *vec_summary = &vec_total;

// clang-format off
static const char vec_summary_head1[] =
    "#                                                                  Living              Dead                Total";
static const char vec_summary_head2[] =
    "#                                file:line                         vectors/capacity    vectors/capacity    vectors/capacity";
// clang-format on

static inline int is_alive(const Vector *p) {
  return (p->debug->flags & VEC_TRACK_ALIVE) != 0;
}

static void vec_init_cursors(void) {
  if (vec_cursor_cache == NULL)
    vec_cursor_cache = freecache_new(sizeof(VectorIterator), VEC_MAX_FREE_CURSORS);
}

static void vec_attach_track(Vector *v, const char *file, int line, uint32_t capacity, uint32_t max_count) {
  VectorTrack *t = (VectorTrack *)zero_alloc(sizeof(VectorTrack));
  t->vector = v;
  t->flags = VEC_TRACK_ALIVE;
  t->file = file;
  t->line = (uint32_t)line;
  t->capacity = capacity;
  t->max_count = max_count;
  vec_add(vec_master, t);
  v->debug = t;
}

static Vector *vec_construct(uint32_t base_capacity) {
  vec_init_cursors();
  Vector *v = (Vector *)zero_alloc(sizeof(Vector));
  v->base_capacity = base_capacity;
  v->id = vec_serial++;
  return v;
}

/* Makes room so that slot need exists and one more element can be appended:
 * the capacity becomes the smallest capacity * 2^k (base * 2^k while there
 * is no array) strictly above both the count and need. Sizes are computed
 * wide so that a huge index stops here instead of wrapping into a short
 * array or a doubling that never ends. */
extern "C" void vec_ensureCapacity(Vector *p, uint32_t need) {
  QZ_ASSERT(p != NULL);
  size_t needed = p->count > need ? p->count : need;
  size_t c = p->capacity;
  if (c > needed)
    return;
  if (c == 0) {
    /* A vector made with base capacity 0 grows as if from 1: doubling 0
     * would never make room. */
    c = p->base_capacity != 0 ? p->base_capacity : 1;
  }
  while (c <= needed)
    c *= 2;
  QZ_ASSERT(c <= UINT32_MAX);
  QZ_ASSERT(c <= SIZE_MAX / sizeof(void *));
  /* The new array holds the counted elements and NULL in every other slot.
   * Resizing in place spares the copy of large arrays; when the system
   * refuses, zero_alloc reports the exhaustion. */
  void **data = (void **)realloc(p->data, c * sizeof(void *));
  if (data == NULL) {
    data = (void **)zero_alloc(c * sizeof(void *));
    if (p->count != 0)
      memcpy(data, p->data, (size_t)p->count * sizeof(void *));
    free(p->data);
  }
  memset(&data[p->count], 0, (c - p->count) * sizeof(void *));
  p->data = data;
  p->capacity = (uint32_t)c;
  if (p->debug != NULL) {
    QZ_ASSERT(is_alive(p));
    p->debug->capacity = p->capacity;
  }
}

/* Appends x and returns its index. */
static inline uint32_t vec_push(Vector *p, const void *x) {
  if (p->count >= p->capacity)
    vec_ensureCapacity(p, 0);
  uint32_t i = p->count;
  p->data[i] = (void *)x;
  p->count = i + 1;
  return i;
}

/* After an append from count old: the record follows a count that was at
 * its high-water mark. Macros, so that a failed check names the public
 * function. */
#define VEC_TRACK_APPEND(p, old)                  \
  do {                                            \
    if ((p)->debug != NULL) {                     \
      QZ_ASSERT_TEXT(is_alive(p), "is_alive(p)"); \
      if ((p)->debug->max_count == (old))         \
        (p)->debug->max_count = (old) + 1;        \
    }                                             \
  } while (0)

/* After an insertion: the record rises to the count when below it. */
#define VEC_TRACK_RAISE(p)                        \
  do {                                            \
    if ((p)->debug != NULL) {                     \
      QZ_ASSERT_TEXT(is_alive(p), "is_alive(p)"); \
      if ((p)->debug->max_count < (p)->count)     \
        (p)->debug->max_count = (p)->count;       \
    }                                             \
  } while (0)

/* Lowest slot below the count holding x; the data must exist when the
 * count is not 0. */
static inline uint32_t vec_find(const Vector *p, const void *x) {
  for (uint32_t i = 0; i < p->count; i++) {
    if (p->data[i] == x)
      return i;
  }
  return VEC_NOT_FOUND;
}

/* Removes slot i below the count. Cursors past it move down, so a cursor
 * at i next returns the element that followed the removed one. */
static void vec_remove_slot(Vector *p, uint32_t i) {
  uint32_t old = p->count;
  p->count = old - 1;
  for (VectorIterator *c = p->iterator; c != NULL; c = c->next) {
    if (c->position > i)
      c->position--;
  }
  memmove(&p->data[i], &p->data[i + 1], (size_t)(old - 1 - i) * sizeof(void *));
  p->data[old - 1] = NULL;
}

extern "C" Vector *vec_new_func(const char *file, int line) {
  return vec_newSized_func(VEC_BASE_CAPACITY, file, line);
}

extern "C" Vector *vec_newSized_func(uint32_t base_capacity, const char *file, int line) {
  Vector *v = vec_construct(base_capacity);
  if (vec_tracking)
    vec_attach_track(v, file, line, 0, 0);
  return v;
}

extern "C" Vector *vec_copy_func(const Vector *p, const char *file, int line) {
  if (p == NULL)
    return NULL;
  vec_init_cursors();
  Vector *v = (Vector *)zero_alloc(sizeof(Vector));
  v->count = p->count;
  v->capacity = p->capacity;
  v->base_capacity = p->base_capacity;
  v->id = p->id;
  if (p->capacity != 0) {
    v->data = (void **)zero_alloc((size_t)p->capacity * sizeof(void *));
    if (p->count != 0) {
      QZ_ASSERT(p->data != NULL);
      memcpy(v->data, p->data, (size_t)p->count * sizeof(void *));
    }
  }
  if (p->debug != NULL) {
    QZ_ASSERT(is_alive(p));
    vec_attach_track(v, file, line, p->capacity, p->count);
  }
  return v;
}

extern "C" void vec_destroy(Vector *p) {
  if (p == NULL)
    return;
  free(p->data);
  VectorIterator *c = p->iterator;
  while (c != NULL) {
    VectorIterator *next = c->next;
    freecache_add(vec_cursor_cache, c);
    c = next;
  }
  if (p->debug != NULL) {
    QZ_ASSERT(is_alive(p));
    p->debug->flags &= ~VEC_TRACK_ALIVE;
  }
  free(p);
}

extern "C" void vec_addNotPresent(Vector *p, const void *x) {
  QZ_ASSERT(p != NULL);
  if (p->count != 0)
    QZ_ASSERT(p->data != NULL);
  if (vec_find(p, x) == VEC_NOT_FOUND) {
    uint32_t i = vec_push(p, x);
    VEC_TRACK_APPEND(p, i);
  }
}

extern "C" uint32_t vec_addAll(Vector *p, Vector *n) {
  QZ_ASSERT(p != NULL);
  QZ_ASSERT(n != NULL);
  /* Appending a vector to itself would chase its own growing end. */
  QZ_ASSERT(p != n);
  vec_iterReset(n);
  while (vec_iterDone(n, vec_iterHasNext(n))) {
    uint32_t i = vec_push(p, vec_iterNext(n));
    VEC_TRACK_APPEND(p, i);
  }
  return n->count;
}

extern "C" uint32_t vec_addAllNotPresent(Vector *p, Vector *n) {
  QZ_ASSERT(p != NULL);
  QZ_ASSERT(n != NULL);
  vec_iterReset(n);
  while (vec_iterDone(n, vec_iterHasNext(n))) {
    void *x = vec_iterNext(n);
    if (p->count != 0)
      QZ_ASSERT(p->data != NULL);
    if (vec_find(p, x) == VEC_NOT_FOUND) {
      uint32_t i = vec_push(p, x);
      VEC_TRACK_APPEND(p, i);
    }
  }
  return n->count;
}

extern "C" void vec_insert(Vector *p, const void *x, uint32_t pos) {
  QZ_ASSERT(p != NULL);
  vec_ensureCapacity(p, 0);
  uint32_t q = pos < p->count ? pos : p->count;
  /* A running loop keeps its next element: the new one lands at or before
   * its position, so it is not seen. */
  for (VectorIterator *c = p->iterator; c != NULL; c = c->next) {
    if (c->position >= q)
      c->position++;
  }
  memmove(&p->data[q + 1], &p->data[q], (size_t)(p->count - q) * sizeof(void *));
  p->data[q] = (void *)x;
  p->count++;
  VEC_TRACK_RAISE(p);
}

extern "C" void vec_setAt(Vector *p, const void *x, uint32_t i) {
  QZ_ASSERT(p != NULL);
  vec_ensureCapacity(p, i);
  p->data[i] = (void *)x;
  if (i >= p->count) {
    p->count = i + 1;
    VEC_TRACK_RAISE(p);
  }
}

extern "C" void vec_move(Vector *p, uint32_t from, uint32_t to) {
  QZ_ASSERT(p != NULL);
  if (from >= p->count)
    return;
  vec_ensureCapacity(p, to);
  if (from == to)
    return;
  void *x = p->data[from];
  if (from < to)
    memmove(&p->data[from], &p->data[from + 1], (size_t)(to - from) * sizeof(void *));
  else
    memmove(&p->data[to + 1], &p->data[to], (size_t)(from - to) * sizeof(void *));
  p->data[to] = x;
}

extern "C" int vec_remove(Vector *p, const void *x) {
  QZ_ASSERT(p != NULL);
  if (p->count == 0)
    return 0;
  QZ_ASSERT(p->data != NULL);
  uint32_t i = vec_find(p, x);
  if (i == VEC_NOT_FOUND)
    return 0;
  vec_remove_slot(p, i);
  return 1;
}

extern "C" int vec_removeAt(Vector *p, uint32_t i) {
  QZ_ASSERT(p != NULL);
  if (i >= p->count)
    return 0;
  QZ_ASSERT(p->data != NULL);
  vec_remove_slot(p, i);
  return 1;
}

extern "C" void vec_removeAll(Vector *p) {
  QZ_ASSERT(p != NULL);
  p->count = 0;
}

extern "C" void *vec_pop(Vector *p) {
  QZ_ASSERT(p != NULL);
  if (p->count == 0)
    return NULL;
  QZ_ASSERT(p->data != NULL);
  return p->data[--p->count];
}

extern "C" void *vec_top(const Vector *p) {
  QZ_ASSERT(p != NULL);
  if (p->count == 0)
    return NULL;
  QZ_ASSERT(p->data != NULL);
  return p->data[p->count - 1];
}

extern "C" uint32_t vec_indexOf(const Vector *p, const void *x) {
  QZ_ASSERT(p != NULL);
  if (p->count == 0)
    return VEC_NOT_FOUND;
  QZ_ASSERT(p->data != NULL);
  return vec_find(p, x);
}

extern "C" void vec_sort(Vector *p, VecCompareFunc cmp) {
  QZ_ASSERT(p != NULL);
  if (p->count == 0)
    return;
  QZ_ASSERT(p->data != NULL);
  osdep_qsort(p->data, p->count, sizeof(void *), cmp);
}

extern "C" void vec_iterReset(Vector *p) {
  if (p == NULL)
    return;
  VectorIterator *c = (VectorIterator *)freecache_get(vec_cursor_cache);
  c->next = p->iterator;
  p->iterator = c;
}

extern "C" void *vec_iterFirst(Vector *p) {
  if (p == NULL)
    return NULL;
  vec_iterReset(p);
  return vec_iterNext(p);
}

extern "C" void vec_track(uint8_t on) {
  vec_tracking = 0;
  if (on == 0)
    return;
  /* The master list itself is never tracked: tracking is off while it is
   * made. */
  vec_master = vec_construct(VEC_BASE_CAPACITY);
  vec_tracking = 1;
}

static int vec_cmp_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

/* Report order: capacity descending, max_count ascending, file and line
 * ascending, then the record's address, higher first. */
static int vec_track_order(const void *a, const void *b) {
  const VectorTrack *x = *(const VectorTrack *const *)a;
  const VectorTrack *y = *(const VectorTrack *const *)b;
  int r = vec_cmp_u32(y->capacity, x->capacity);
  if (r == 0)
    r = vec_cmp_u32(x->max_count, y->max_count);
  if (r == 0)
    r = strcmp(x->file, y->file);
  if (r == 0)
    r = vec_cmp_u32(x->line, y->line);
  if (r == 0) {
    uintptr_t ax = (uintptr_t)x, ay = (uintptr_t)y;
    r = ax > ay ? -1 : ax < ay ? 1 : 0;
  }
  return r;
}

static VecSummary *vec_site(const char *file, int line) {
  for (VecSummary *s = vec_summary; s != &vec_total; s = s->next) {
    if (s->file == file && s->line == line)
      return s;
  }
  VecSummary *s = (VecSummary *)zero_alloc(sizeof(VecSummary));
  s->file = file;
  s->line = line;
  s->next = vec_summary;
  vec_summary = s;
  return s;
}

/* Every report counts from zero: the sites of an earlier report go. */
static void vec_reset_summary(void) {
  while (vec_summary != &vec_total) {
    VecSummary *next = vec_summary->next;
    free(vec_summary);
    vec_summary = next;
  }
  vec_total.living_vectors = vec_total.living_capacity = 0;
  vec_total.dead_vectors = vec_total.dead_capacity = 0;
  vec_total.total_vectors = vec_total.total_capacity = 0;
}

extern "C" void vec_report(void) {
  if (vec_master == NULL)
    return;
  vec_reset_summary();
  if (vec_master->count != 0)
    vec_sort(vec_master, vec_track_order);
  db_puts("# Living Vector Master List:");
  db_puts("# ptr    file:line    max_count/capacity    alive");
  for (uint32_t i = 0; i < vec_master->count; i++) {
    const VectorTrack *t = (const VectorTrack *)vec_master->data[i];
    VecSummary *s = vec_site(t->file, (int)t->line);
    if (t->flags & VEC_TRACK_ALIVE) {
      s->living_vectors++;
      s->living_capacity += t->capacity;
      vec_total.living_vectors++;
      vec_total.living_capacity += t->capacity;
      db_printf("# %p    %s:%d    %u/%u    %c", (void *)t->vector, t->file, (int)t->line, t->max_count,
                t->capacity, 'Y');
    } else {
      s->dead_vectors++;
      s->dead_capacity += t->capacity;
      vec_total.dead_vectors++;
      vec_total.dead_capacity += t->capacity;
    }
    vec_total.total_vectors++;
    vec_total.total_capacity += t->capacity;
  }
  for (VecSummary *s = vec_summary; s != &vec_total; s = s->next) {
    s->total_vectors = s->living_vectors + s->dead_vectors;
    s->total_capacity = s->living_capacity + s->dead_capacity;
  }
  db_puts("# Vector Master List Summary:");
  db_puts(vec_summary_head1);
  db_puts(vec_summary_head2);
  for (const VecSummary *s = vec_summary; s != NULL; s = s->next) {
    db_printf("# %35s:%-5d                        %ju/%ju    %ju/%ju    %ju/%ju", s->file, s->line,
              (uintmax_t)s->living_vectors, (uintmax_t)s->living_capacity, (uintmax_t)s->dead_vectors,
              (uintmax_t)s->dead_capacity, (uintmax_t)s->total_vectors, (uintmax_t)s->total_capacity);
  }
}
