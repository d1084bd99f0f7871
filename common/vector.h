/* Vector: the growable array of pointer-sized elements that every module
 * uses as its list type.
 *
 * A vector never owns its elements. Iteration goes through cursors kept on a
 * stack inside the vector, so loops over one vector can nest, and insertions
 * and removals shift the live cursors so that a running loop neither repeats
 * nor skips an element that was there before it changed.
 *
 * The iteration protocol:
 *
 *   vec_iterReset(v);
 *   while (vec_iterDone(v, vec_iterHasNext(v))) {
 *     T *x = (T *)vec_iterNext(v);
 *     ...
 *   }
 *
 * A loop left early (break, return) calls vec_iterDone(v, 0) itself.
 *
 * Misuse (a NULL vector where one is required, no cursor, a destroyed
 * tracked vector) stops the process with the always-on assertion. */
#ifndef QZ_VECTOR_H
#define QZ_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "freecache.h"
#include "qzassert.h"

/* The hot operations (append, size, element, the loop steps) are defined
 * below so that callers can inline them; vector.cpp compiles the same
 * bodies as the library's own out-of-line functions, so every one still
 * exists under its name. */
#ifndef QZ_VEC_INLINE
#if defined(__GNUC__) || defined(__clang__)
#define QZ_VEC_INLINE extern inline __attribute__((gnu_inline))
#else
#define QZ_VEC_INLINE static inline
#endif
#endif

QZ_BEGIN_DECLS

/* One running iteration: the index of the next element to return and the
 * cursor below it on the same vector's stack. */
typedef struct VectorIterator {
  uint32_t position;
  struct VectorIterator *next;
} VectorIterator;

typedef struct VectorTrack VectorTrack;

typedef struct Vector {
  uint32_t count;           /* elements occupy slots 0 .. count - 1 */
  uint32_t capacity;        /* slots of data; 0 until the first growth */
  uint32_t base_capacity;   /* seed of growth (10 by default) */
  VectorIterator *iterator; /* top of the cursor stack, NULL when none */
  void **data;              /* capacity slots, NULL while capacity is 0 */
  uint32_t id;              /* serial number (a copy keeps its source's) */
  VectorTrack *debug;       /* tracking record, NULL when untracked */
} Vector;

/* Bit of VectorTrack.flags set while the tracked vector is alive. */
#define VEC_TRACK_ALIVE 1u

/* Tracking record of one vector, kept to the end of the process. */
struct VectorTrack {
  Vector *vector;     /* the tracked vector */
  uint32_t flags;     /* VEC_TRACK_ALIVE while alive, other bits 0 */
  const char *file;   /* creator's source file (not copied) */
  uint32_t line;      /* creator's line */
  uint32_t capacity;  /* the vector's capacity, updated at every growth */
  uint32_t max_count; /* the largest count the vector has had */
};

/* Comparator of vec_sort: pointers to two slots; negative, 0 or positive for
 * ascending order. */
typedef int (*VecCompareFunc)(const void *a, const void *b);

/* Value of vec_indexOf when no slot holds the pointer. */
#define VEC_NOT_FOUND UINT32_MAX

/* Cursors popped by vec_iterDone go back to this cache (8192 free cursors
 * at most); it is made by the first vector constructor or vec_track. */
extern FreeCache *vec_cursor_cache;

/* Construction and destruction. */
Vector *vec_new_func(const char *file, int line);
Vector *vec_newSized_func(uint32_t base_capacity, const char *file, int line);
Vector *vec_copy_func(const Vector *p, const char *file, int line);
void vec_destroy(Vector *p);

#define vec_new() vec_new_func(__FILE__, __LINE__)
#define vec_newSized(n) vec_newSized_func((n), __FILE__, __LINE__)
#define vec_copy(p) vec_copy_func((p), __FILE__, __LINE__)

/* Grows p so that slot need exists and one more element fits: the capacity
 * doubles from its value (from the base capacity while there is no array)
 * until it exceeds both the count and need. Arrays never shrink. */
void vec_ensureCapacity(Vector *p, uint32_t need);

/* Elements. Equality is pointer identity. */
void vec_addNotPresent(Vector *p, const void *x);
/* p and n must be different vectors. */
uint32_t vec_addAll(Vector *p, Vector *n);
uint32_t vec_addAllNotPresent(Vector *p, Vector *n);
void vec_insert(Vector *p, const void *x, uint32_t pos);
void vec_setAt(Vector *p, const void *x, uint32_t i);
void vec_move(Vector *p, uint32_t from, uint32_t to);
int vec_remove(Vector *p, const void *x);
int vec_removeAt(Vector *p, uint32_t i);
void vec_removeAll(Vector *p);
void *vec_pop(Vector *p);
void *vec_top(const Vector *p);
uint32_t vec_indexOf(const Vector *p, const void *x);
void vec_sort(Vector *p, VecCompareFunc cmp);

/* Iteration; every one accepts a NULL vector. */
void vec_iterReset(Vector *p);
void *vec_iterFirst(Vector *p);

/* Tracking: records of the vectors created while it is on, and their report
 * in the debug-out file. */
void vec_track(uint8_t on);
void vec_report(void);

/* Appends x and returns its index. */
QZ_VEC_INLINE uint32_t vec_add(Vector *p, const void *x) {
  QZ_ASSERT(p != NULL);
  uint32_t i = p->count;
  if (i >= p->capacity)
    vec_ensureCapacity(p, 0);
  /* Every field is read before the element is stored, so that the store
   * does not hold up the reads of the next append. */
  void **data = p->data;
  VectorTrack *t = p->debug;
  p->count = i + 1;
  if (t != NULL) {
    /* The record follows a count that was at its high-water mark. */
    QZ_ASSERT_TEXT((t->flags & VEC_TRACK_ALIVE) != 0, "is_alive(p)");
    if (t->max_count == i)
      t->max_count = i + 1;
  }
  data[i] = (void *)x;
  return i;
}

/* The count; 0 for NULL. */
QZ_VEC_INLINE uint32_t vec_size(const Vector *p) {
  return p != NULL ? p->count : 0;
}

/* The element at i; NULL when i is at or past the count. */
QZ_VEC_INLINE void *vec_elementAt(const Vector *p, uint32_t i) {
  QZ_ASSERT(p != NULL);
  if (i >= p->count)
    return NULL;
  QZ_ASSERT(p->data != NULL);
  return p->data[i];
}

/* 1 while the top cursor is below the count. */
QZ_VEC_INLINE int vec_iterHasNext(const Vector *p) {
  if (p == NULL)
    return 0;
  QZ_ASSERT(p->iterator != NULL);
  return p->iterator->position < p->count;
}

/* The element at the top cursor, which then advances; NULL (and no
 * advance) at the end. */
QZ_VEC_INLINE void *vec_iterNext(Vector *p) {
  if (p == NULL)
    return NULL;
  QZ_ASSERT(p->iterator != NULL);
  VectorIterator *c = p->iterator;
  if (c->position >= p->count)
    return NULL;
  QZ_ASSERT(p->data != NULL);
  return p->data[c->position++];
}

/* vec_iterNext without advancing. */
QZ_VEC_INLINE void *vec_iterLook(const Vector *p) {
  if (p == NULL)
    return NULL;
  QZ_ASSERT(p->iterator != NULL);
  const VectorIterator *c = p->iterator;
  if (c->position >= p->count)
    return NULL;
  QZ_ASSERT(p->data != NULL);
  return p->data[c->position];
}

/* Returns more; with more 0 the top cursor is popped. A NULL vector has
 * no cursor to pop, so more must be 0. */
QZ_VEC_INLINE int vec_iterDone(Vector *p, int more) {
  if (p == NULL) {
    QZ_ASSERT(more == 0);
    return more;
  }
  QZ_ASSERT(p->iterator != NULL);
  if (more == 0) {
    VectorIterator *c = p->iterator;
    p->iterator = c->next;
    freecache_add(vec_cursor_cache, c);
  }
  return more;
}

QZ_END_DECLS

#endif
