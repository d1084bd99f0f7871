/*
 * Recycles fixed-size heap blocks through a list threaded through the blocks themselves, so
 * holding one takes no extra memory. freecache_add pushes at the head and freecache_get pops
 * there, and both keep num_free equal to the list's length. Nothing here locks, so threads sharing
 * a cache must serialize their calls.
 */
#include "freecache.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stringcache.h"

extern "C" FreeCache *freecache_new(uint64_t obj_size, uint32_t max_objs) {
  QZ_ASSERT(obj_size != 0);
  QZ_ASSERT(max_objs != 0);
  QZ_ASSERT_TEXT(obj_size >= sizeof(void *), "obj_size >= sizeof (void*)");
  FreeCache *fc = (FreeCache *)zero_alloc(sizeof(FreeCache));
  fc->obj_size = obj_size;
  fc->num_free = 0;
  fc->max_free = max_objs;
  fc->free_list = NULL;
  return fc;
}

extern "C" void *freecache_get(FreeCache *fc) {
  if (fc == NULL)
    return NULL;
  void *obj = fc->free_list;
  if (obj == NULL)
    /* The whole object size: a short block would be cleared past its end
     * when it comes back for reuse. */
    return zero_alloc((size_t)fc->obj_size);
  // Must come before the memset, which wipes the link.
  fc->free_list = *(void **)obj;
  fc->num_free--;
  memset(obj, 0, (size_t)fc->obj_size);
  return obj;
}

// Returns the new held count, or 0 when obj was freed instead: with max_free 2, three adds give 1,
// 2, 0. Adding an object already held would make the list loop.
extern "C" uint32_t freecache_add(FreeCache *fc, void *obj) {
  QZ_ASSERT(fc != NULL);
  QZ_ASSERT(obj != NULL);
  if (fc->num_free == fc->max_free) {
    free(obj);
    return 0;
  }
  *(void **)obj = fc->free_list;
  fc->free_list = obj;
  return ++fc->num_free;
}

// Frees only the held objects; those handed out stay with their users.
extern "C" int freecache_destroy(FreeCache *fc) {
  if (fc == NULL)
    return 0;
  void *obj = fc->free_list;
  while (obj != NULL) {
    // Read before free, as the link lives inside the block.
    void *next = *(void **)obj;
    free(obj);
    obj = next;
  }
  free(fc);
  return 0;
}

// A NULL cache counts as both full and empty.
extern "C" int freecache_isFull(const FreeCache *fc) {
  return fc == NULL || fc->num_free == fc->max_free;
}

extern "C" int freecache_isEmpty(const FreeCache *fc) {
  return fc == NULL || fc->num_free == 0;
}

extern "C" uint32_t freecache_numFree(const FreeCache *fc) {
  return fc != NULL ? fc->num_free : 0;
}

extern "C" uint32_t freecache_maxFree(const FreeCache *fc) {
  return fc != NULL ? fc->max_free : 0;
}

extern "C" void freecache_dump(const FreeCache *fc) {
  fprintf(stderr, "Freecache: %p\n", (const void *)fc);
  if (fc == NULL)
    return;
  fprintf(stderr, "\tobj_size: %ju\n", (uintmax_t)fc->obj_size);
  fprintf(stderr, "\tnum_free: %u\n", fc->num_free);
  fprintf(stderr, "\tmax_free: %u\n", fc->max_free);
  fprintf(stderr, "\tfree_list:\n");
  for (void *obj = fc->free_list; obj != NULL; obj = *(void **)obj)
    fprintf(stderr, "\t\t[%p]\n", obj);
}
