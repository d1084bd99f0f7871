/*
 * Numbers are shifted by one on their way into the pointer set and shifted back when first or
 * iterNext hands them out. The other calls pass sets, counts and flags straight through.
 */
#include "numset.h"

#include <stddef.h>

#include "ptrset.h"

/* The number n is stored as the pointer value n + 1, so that 0 can be a
 * member (a NULL member would read as absent). */
static inline void *stored(uintptr_t n) {
  // UINTPTR_MAX would wrap to NULL here, so numset_add and numset_contains deal with it before
  // calling.
  return (void *)(n + 1);
}

extern "C" NumberSet *numset_new(void) {
  return ptrset_new(NULL);
}

extern "C" void numset_destroy(NumberSet *s) {
  ptrset_destroy(s);
}

extern "C" int numset_canContain(uintptr_t n) {
  return n != NUMSET_NONE ? 1 : 0;
}

extern "C" uintptr_t numset_add(NumberSet *s, uintptr_t n) {
  QZ_ASSERT(numset_canContain(n));
  // The result is not shifted back: adding 5 when it is already present gives 6.
  return (uintptr_t)ptrset_add(s, stored(n));
}

extern "C" int numset_contains(NumberSet *s, uintptr_t n) {
  // Asking about the impossible member is allowed and answers no, whereas adding it asserts.
  if (n == NUMSET_NONE)
    return 0;
  return ptrset_contains(s, stored(n)) == 1 ? 1 : 0;
}

extern "C" uintptr_t numset_first(NumberSet *s) {
  /* An empty set gives NULL, that is all ones once 1 is taken off. */
  return (uintptr_t)ptrset_first(s) - 1;
}

extern "C" uintptr_t numset_iterNext(NumberSet *s) {
  // Any answer other than exactly 1 counts as the end.
  if (ptrset_iterHasNext(s) != 1)
    return NUMSET_NONE;
  return (uintptr_t)ptrset_iterNext(s) - 1;
}

extern "C" int numset_isEmpty(NumberSet *s) {
  return ptrset_isEmpty(s);
}

extern "C" void numset_removeAll(NumberSet *s) {
  ptrset_removeAll(s);
}

extern "C" uint32_t numset_size(NumberSet *s) {
  return ptrset_size(s);
}

extern "C" NumberSet *numset_clone(NumberSet *s) {
  return ptrset_clone(s);
}

extern "C" void numset_union(NumberSet *sd, NumberSet *ss) {
  ptrset_union(sd, ss);
}

extern "C" int numset_queryEqual(NumberSet *s1, NumberSet *s2) {
  // Both sets carry the same shift, so their stored values compare directly.
  return ptrset_queryEqual(s1, s2);
}

extern "C" int numset_queryIntersect(NumberSet *s1, NumberSet *s2) {
  return ptrset_queryIntersect(s1, s2);
}

extern "C" int numset_querySubset(NumberSet *s1, NumberSet *s2) {
  return ptrset_querySubset(s1, s2);
}

extern "C" void numset_iterReset(NumberSet *s) {
  ptrset_iterReset(s);
}

extern "C" int numset_iterHasNext(NumberSet *s) {
  return ptrset_iterHasNext(s);
}

extern "C" int numset_iterDone(NumberSet *s, int more) {
  return ptrset_iterDone(s, more);
}
