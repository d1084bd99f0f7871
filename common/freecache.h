/* FreeCache: a bounded last-in-first-out stock of free fixed-size records.
 *
 * Modules that create and drop many small records (vector cursors, pointer
 * set records) take them from a cache instead of the system allocator.
 * Objects handed out are always zero-filled, reused or new; an object given
 * back while the cache is full is freed at once, so a cache never holds more
 * than max_free objects after a burst.
 *
 * Held objects are chained through their first pointer-sized word, so an
 * object must hold at least a pointer. Objects given back must come from the
 * system heap (zero_alloc or a cache), since a full cache frees them. */
#ifndef QZ_FREECACHE_H
#define QZ_FREECACHE_H

#include <stdint.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct FreeCache {
  uint64_t obj_size; /* bytes of every object, at least a pointer */
  uint32_t num_free; /* objects held */
  uint32_t max_free; /* most objects held */
  void *free_list;   /* most recently returned object, or NULL */
} FreeCache;

FreeCache *freecache_new(uint64_t obj_size, uint32_t max_objs);
void *freecache_get(FreeCache *fc);
uint32_t freecache_add(FreeCache *fc, void *obj);
int freecache_destroy(FreeCache *fc);
int freecache_isFull(const FreeCache *fc);
int freecache_isEmpty(const FreeCache *fc);
uint32_t freecache_numFree(const FreeCache *fc);
uint32_t freecache_maxFree(const FreeCache *fc);
void freecache_dump(const FreeCache *fc);

QZ_END_DECLS

#endif
