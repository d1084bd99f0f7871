/* Pointer set: a set of non-NULL pointers with membership tests, set
 * algebra (in place and into new sets), yes/no queries between two sets and
 * snapshot iteration. A set never owns its members.
 *
 * The members are the keys of a SkipList with the default functions: they
 * stand in order of the low 32 bits of their value, ties broken on the whole
 * value ("SkipList order"), and two distinct pointers are two members.
 *
 * An empty set has two forms: without table (new, or after removeAll) and
 * with a table that has no entries (emptied). Every operation treats both as
 * the empty set.
 *
 * Iteration works on a snapshot taken when it starts, sorted by the set's
 * order function when it has one; loops over one set nest:
 *
 *   ptrset_iterReset(s);
 *   while (ptrset_iterDone(s, ptrset_iterHasNext(s))) {
 *     T *x = (T *)ptrset_iterNext(s);
 *     ...
 *   }
 *
 * A loop left early calls ptrset_iterDone(s, 0) itself.
 *
 * Misuse (a NULL set where one is required, a copy into a set that is being
 * iterated) stops the process with the always-on assertion. */
#ifndef QZ_PTRSET_H
#define QZ_PTRSET_H

#include <stdint.h>

#include "qzassert.h"
#include "skiplist.h"
#include "vector.h"

QZ_BEGIN_DECLS

/* Orders iteration snapshots: pointers to two snapshot slots, each holding a
 * member, as vec_sort passes them. */
typedef int (*PtrSetOrderFunc)(const void *a, const void *b);

/* One running iteration: its snapshot (with one Vector iteration running
 * on it) and the iteration below it on the same set. */
typedef struct PointerSetIterator {
  Vector *snapshot;
  struct PointerSetIterator *next;
} PointerSetIterator;

typedef struct PointerSet {
  SkipList *table;              /* NULL until the first member, and after removeAll */
  PointerSetIterator *iterator; /* top of the iteration stack */
  uint32_t id;
  PtrSetOrderFunc order;
} PointerSet;

/* Construction, copying, destruction. */
PointerSet *ptrset_new(PtrSetOrderFunc order);
void ptrset_destroy(PointerSet *set);
PointerSet *ptrset_clone(PointerSet *so);
void ptrset_copy(PointerSet *dest, PointerSet *src);
PointerSet *ptrset_newUnion(PointerSet *so, PointerSet *ss);
PointerSet *ptrset_newIntersect(PointerSet *so, PointerSet *ss);
PointerSet *ptrset_newComplement(PointerSet *so, PointerSet *ss);

/* Members. ptrset_add returns the member already present (non-zero) and
 * changes nothing, or inserts p and returns 1. */
void *ptrset_add(PointerSet *set, void *p);
int ptrset_remove(PointerSet *sp, const void *p);
int ptrset_contains(PointerSet *sp, const void *p);
uint32_t ptrset_size(PointerSet *sp);
int ptrset_isEmpty(PointerSet *set);
void ptrset_removeAll(PointerSet *set);
void *ptrset_first(PointerSet *set);
/* Sum, modulo 2^32, of the low 32 bits of the members. */
uint32_t ptrset_hash(PointerSet *set);
/* New vector of the members in iteration order; the caller destroys it. */
Vector *ptrset_toVector(PointerSet *set);
PtrSetOrderFunc ptrset_getCmpFunc(PointerSet *sp);
uint32_t ptrset_id(PointerSet *sp);

/* Set algebra in place: sd changes, ss does not. */
void ptrset_union(PointerSet *sd, PointerSet *ss);
void ptrset_intersect(PointerSet *sd, PointerSet *ss);
void ptrset_complement(PointerSet *sd, PointerSet *ss);
void ptrset_toggle(PointerSet *sd, PointerSet *ss);

/* Queries between two sets. */
int ptrset_queryIntersect(PointerSet *sp1, PointerSet *sp2); /* some member of sp2 in sp1 */
int ptrset_querySubset(PointerSet *sp1, PointerSet *sp2);    /* sp2 within sp1 */
int ptrset_queryComplement(PointerSet *s1, PointerSet *s2);  /* some member of s1 not in s2 */
int ptrset_queryEqual(PointerSet *s1, PointerSet *s2);

/* Iteration. */
void ptrset_iterReset(PointerSet *sp);
int ptrset_iterHasNext(PointerSet *sp);
void *ptrset_iterNext(PointerSet *sp);
void *ptrset_iterLook(PointerSet *sp);
int ptrset_iterDone(PointerSet *sp, int more);
void *ptrset_iterFirst(PointerSet *sp);

QZ_END_DECLS

#endif
