#include "ptrset.h"

#include <stddef.h>

#include "freecache.h"
#include "skiplist.h"
#include "vector.h"

/* Set and iteration records are recycled: programs make and drop many
 * small sets and loops. Both caches and the id counter live until the
 * process ends. */
static FreeCache *gSetCache = NULL;
static FreeCache *gIterCache = NULL;
static uint32_t gSetId = 0;

#define PTRSET_MAX_FREE 8192

static PointerSet *new_record(PtrSetOrderFunc order) {
  if (gSetCache == NULL) {
    gSetCache = freecache_new(sizeof(PointerSet), PTRSET_MAX_FREE);
    gIterCache = freecache_new(sizeof(PointerSetIterator), PTRSET_MAX_FREE);
  }
  PointerSet *s = (PointerSet *)freecache_get(gSetCache);
  s->order = order;
  s->id = gSetId++;
  return s;
}

static SkipList *new_table(void) {
  return skiplist_new_func(NULL, NULL, NULL, __FILE__, __LINE__);
}

static void drop_table(PointerSet *s) {
  if (s->table != NULL) {
    skiplist_clear(s->table);
    skiplist_destroy(s->table);
    s->table = NULL;
  }
}

/* The members in SkipList order, sorted by the order function when the set
 * has one. */
static Vector *snapshot(PointerSet *s) {
  Vector *v = skiplist_values(s->table);
  if (s->order != NULL)
    vec_sort(v, s->order);
  return v;
}

static void pop_iterator(PointerSet *s) {
  PointerSetIterator *it = s->iterator;
  s->iterator = it->next;
  vec_destroy(it->snapshot);
  freecache_add(gIterCache, it);
}

/* Construction, copying, destruction. */

extern "C" PointerSet *ptrset_new(PtrSetOrderFunc order) {
  return new_record(order);
}

extern "C" void ptrset_destroy(PointerSet *set) {
  if (set == NULL)
    return;
  drop_table(set);
  while (set->iterator != NULL)
    pop_iterator(set);
  freecache_add(gSetCache, set);
}

extern "C" PointerSet *ptrset_clone(PointerSet *so) {
  QZ_ASSERT(so != NULL);
  PointerSet *s = new_record(so->order);
  if (so->table != NULL)
    s->table = skiplist_clone(so->table);
  return s;
}

extern "C" void ptrset_copy(PointerSet *dest, PointerSet *src) {
  QZ_ASSERT(src != NULL);
  QZ_ASSERT(dest != NULL);
  QZ_ASSERT(dest->iterator == NULL);
  /* Onto itself: dropping dest's table first would drop the source too. */
  if (dest == src)
    return;
  drop_table(dest);
  if (src->table != NULL)
    dest->table = skiplist_clone(src->table);
}

extern "C" PointerSet *ptrset_newUnion(PointerSet *so, PointerSet *ss) {
  PointerSet *s = ptrset_clone(so);
  ptrset_union(s, ss);
  return s;
}

extern "C" PointerSet *ptrset_newIntersect(PointerSet *so, PointerSet *ss) {
  PointerSet *s = ptrset_clone(so);
  ptrset_intersect(s, ss);
  return s;
}

extern "C" PointerSet *ptrset_newComplement(PointerSet *so, PointerSet *ss) {
  PointerSet *s = ptrset_clone(so);
  ptrset_complement(s, ss);
  return s;
}

/* Members. */

extern "C" void *ptrset_add(PointerSet *set, void *p) {
  if (set->table == NULL)
    set->table = new_table();
  /* Members are told apart by their whole value, so the member equal to p
   * is p itself. */
  if (!skiplist_insert_func(set->table, p, p, __FILE__, __LINE__))
    return p;
  return (void *)1;
}

extern "C" int ptrset_remove(PointerSet *sp, const void *p) {
  QZ_ASSERT(sp != NULL);
  if (sp->table == NULL)
    return 0;
  return skiplist_remove(sp->table, p) != NULL ? 1 : 0;
}

extern "C" int ptrset_contains(PointerSet *sp, const void *p) {
  QZ_ASSERT(sp != NULL);
  if (sp->table == NULL)
    return 0;
  return skiplist_lookup(sp->table, p) != NULL ? 1 : 0;
}

extern "C" uint32_t ptrset_size(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  return sp->table != NULL ? skiplist_count(sp->table) : 0;
}

static uint32_t count_of(PointerSet *s) {
  return s->table != NULL ? skiplist_count(s->table) : 0;
}

extern "C" int ptrset_isEmpty(PointerSet *set) {
  if (set == NULL)
    return 1;
  return count_of(set) == 0 ? 1 : 0;
}

extern "C" void ptrset_removeAll(PointerSet *set) {
  drop_table(set);
}

extern "C" void *ptrset_first(PointerSet *set) {
  if (set == NULL || set->table == NULL)
    return NULL;
  return skiplist_first(set->table);
}

extern "C" uint32_t ptrset_hash(PointerSet *set) {
  uint32_t h = 0;
  if (set->table == NULL)
    return 0;
  for (SkipListNode *n = set->table->head->forward[0]; n != NULL; n = n->forward[0])
    h += (uint32_t)(uintptr_t)n->value;
  return h;
}

extern "C" Vector *ptrset_toVector(PointerSet *set) {
  if (set->table == NULL)
    return vec_new_func(__FILE__, __LINE__);
  return snapshot(set);
}

extern "C" PtrSetOrderFunc ptrset_getCmpFunc(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  return sp->order;
}

extern "C" uint32_t ptrset_id(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  return sp->id;
}

/* Set algebra in place. Union, intersection and complement look the
 * members of one table up in the other in order, each from where the
 * previous one was found (skiplist_insertMissing, skiplist_removeWhere), so
 * folding a small set into a large one costs the small set's size, not the
 * large one's. The toggle walks a snapshot of ss, so it is safe also when sd
 * is ss. */

extern "C" void ptrset_union(PointerSet *sd, PointerSet *ss) {
  QZ_ASSERT(ss != NULL);
  if (ss->table == NULL)
    return;
  QZ_ASSERT(sd != NULL);
  if (sd->table == NULL)
    sd->table = new_table();
  skiplist_insertMissing(sd->table, ss->table);
}

extern "C" void ptrset_intersect(PointerSet *sd, PointerSet *ss) {
  QZ_ASSERT(sd != NULL);
  if (sd->table == NULL)
    return;
  QZ_ASSERT(ss != NULL);
  if (ss->table == NULL) {
    drop_table(sd);
    return;
  }
  skiplist_removeWhere(sd->table, ss->table, 0);
}

extern "C" void ptrset_complement(PointerSet *sd, PointerSet *ss) {
  if (sd->table == NULL || ss->table == NULL)
    return;
  skiplist_removeWhere(sd->table, ss->table, 1);
}

extern "C" void ptrset_toggle(PointerSet *sd, PointerSet *ss) {
  if (ss->table == NULL)
    return;
  Vector *v = skiplist_values(ss->table);
  vec_iterReset(v);
  while (vec_iterDone(v, vec_iterHasNext(v))) {
    void *x = vec_iterNext(v);
    if (ptrset_contains(sd, x))
      ptrset_remove(sd, x);
    else
      ptrset_add(sd, x);
  }
  vec_destroy(v);
}

/* Queries. Emptiness comes first and uses the member count, so both forms
 * of the empty set answer alike. Then each query walks the smaller set
 * where the answer allows: members are distinct, so a set with more members
 * than another always has one the other lacks, and two sets meet exactly
 * when the smaller has a member of the larger. */

extern "C" int ptrset_queryIntersect(PointerSet *sp1, PointerSet *sp2) {
  QZ_ASSERT(sp1 != NULL);
  QZ_ASSERT(sp2 != NULL);
  if (count_of(sp1) == 0 || count_of(sp2) == 0)
    return 0;
  if (count_of(sp1) < count_of(sp2))
    return skiplist_anyKey(sp1->table, sp2->table, 1);
  return skiplist_anyKey(sp2->table, sp1->table, 1);
}

extern "C" int ptrset_querySubset(PointerSet *sp1, PointerSet *sp2) {
  QZ_ASSERT(sp1 != NULL);
  QZ_ASSERT(sp2 != NULL);
  if (count_of(sp2) == 0)
    return 1;
  if (count_of(sp1) < count_of(sp2))
    return 0;
  return skiplist_anyKey(sp2->table, sp1->table, 0) ? 0 : 1;
}

extern "C" int ptrset_queryComplement(PointerSet *s1, PointerSet *s2) {
  QZ_ASSERT(s1 != NULL);
  QZ_ASSERT(s2 != NULL);
  if (count_of(s1) == 0)
    return 0;
  if (count_of(s1) > count_of(s2))
    return 1;
  return skiplist_anyKey(s1->table, s2->table, 0);
}

extern "C" int ptrset_queryEqual(PointerSet *s1, PointerSet *s2) {
  QZ_ASSERT(s1 != NULL);
  QZ_ASSERT(s2 != NULL);
  if (count_of(s1) == 0)
    return count_of(s2) == 0 ? 1 : 0;
  if (count_of(s2) == 0)
    return 0;
  /* Snapshots of different lengths cannot agree at every position. */
  if (count_of(s1) != count_of(s2))
    return 0;
  Vector *a = snapshot(s1);
  Vector *b = snapshot(s2);
  int equal = 1;
  uint32_t n = vec_size(a);
  for (uint32_t i = 0; i < n && equal; i++)
    equal = vec_elementAt(a, i) == vec_elementAt(b, i);
  vec_destroy(a);
  vec_destroy(b);
  return equal;
}

/* Iteration. */

extern "C" void ptrset_iterReset(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  PointerSetIterator *it = (PointerSetIterator *)freecache_get(gIterCache);
  /* A set without table gets a cursor too, over an empty snapshot, so the
   * loop's closing ptrset_iterDone pops its own cursor and never that of an
   * enclosing loop over the same set. */
  it->snapshot = sp->table != NULL ? snapshot(sp) : vec_new_func(__FILE__, __LINE__);
  vec_iterReset(it->snapshot);
  it->next = sp->iterator;
  sp->iterator = it;
}

extern "C" int ptrset_iterHasNext(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  if (sp->table == NULL)
    return 0;
  QZ_ASSERT(sp->table == NULL || sp->iterator != NULL);
  return vec_iterHasNext(sp->iterator->snapshot);
}

extern "C" void *ptrset_iterNext(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  if (sp->iterator == NULL)
    return NULL;
  return vec_iterNext(sp->iterator->snapshot);
}

extern "C" void *ptrset_iterLook(PointerSet *sp) {
  QZ_ASSERT(sp != NULL);
  if (sp->iterator == NULL)
    return NULL;
  return vec_iterLook(sp->iterator->snapshot);
}

extern "C" int ptrset_iterDone(PointerSet *sp, int more) {
  QZ_ASSERT(sp != NULL);
  if (more != 0)
    return more;
  if (sp->iterator != NULL)
    pop_iterator(sp);
  return 0;
}

extern "C" void *ptrset_iterFirst(PointerSet *sp) {
  ptrset_iterReset(sp);
  return ptrset_iterNext(sp);
}
