/* Number set: a set of unsigned pointer-sized numbers kept in a PointerSet,
 * the number n as the member whose pointer value is n + 1. 0 can be a
 * member; the number with every bit set cannot (NUMSET_NONE). */
#ifndef QZ_NUMSET_H
#define QZ_NUMSET_H

#include <stdint.h>

#include "ptrset.h"
#include "qzassert.h"

QZ_BEGIN_DECLS

typedef PointerSet NumberSet;

/* The one number that cannot be a member; also "none" in results. */
#define NUMSET_NONE UINTPTR_MAX

NumberSet *numset_new(void);
void numset_destroy(NumberSet *s);
int numset_canContain(uintptr_t n);
/* ptrset_add's result: 1 when added, else the stored value of the member
 * already present. Asserts "numset_canContain(n)". */
uintptr_t numset_add(NumberSet *s, uintptr_t n);
int numset_contains(NumberSet *s, uintptr_t n);
/* NUMSET_NONE for an empty set. */
uintptr_t numset_first(NumberSet *s);
/* NUMSET_NONE at the end (the iteration does not advance). */
uintptr_t numset_iterNext(NumberSet *s);

int numset_isEmpty(NumberSet *s);
void numset_removeAll(NumberSet *s);
uint32_t numset_size(NumberSet *s);
NumberSet *numset_clone(NumberSet *s);
void numset_union(NumberSet *sd, NumberSet *ss);
int numset_queryEqual(NumberSet *s1, NumberSet *s2);
int numset_queryIntersect(NumberSet *s1, NumberSet *s2);
int numset_querySubset(NumberSet *s1, NumberSet *s2);
void numset_iterReset(NumberSet *s);
int numset_iterHasNext(NumberSet *s);
int numset_iterDone(NumberSet *s, int more);

QZ_END_DECLS

#endif
