/*
 * Counts additions per key in a hash table and keeps a bounded, sorted vector of the leading
 * entries. Both hold pointers to the same heap entries, so a count raised through the hash is at
 * once visible in the vector, which then only needs sorting again. tally_add does this work on
 * each call, which lets tally_top simply read slot 0. Entries are freed through the hash, since it
 * also holds those outside the top list.
 */
#include "tally_table.h"

#include <stdlib.h>

#include "hash.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* vec_sort's comparator has no context argument: the tiebreak of the table
 * being sorted is set here just before each sort. */
static TallyTiebreakFunc gTallyTiebreak = NULL;

extern "C" int tally_compare(const void *a, const void *b) {
  const TallyEntry *ea = *(const TallyEntry *const *)a;
  const TallyEntry *eb = *(const TallyEntry *const *)b;
  /* Compared, not subtracted: counts are unsigned and may be far apart. */
  if (ea->count != eb->count)
    return eb->count > ea->count ? 1 : -1;
  return gTallyTiebreak != NULL ? gTallyTiebreak(a, b) : 0;
}

static void sort_top_list(TallyTable *t) {
  gTallyTiebreak = t->tiebreak;
  vec_sort(t->top_list, tally_compare);
}

extern "C" TallyTable *tally_new(uint32_t size, uint32_t top_list_size, HashFunc hash,
                                 TallyTiebreakFunc tiebreak) {
  DB_ASSERT(size);
  DB_ASSERT(top_list_size);
  TallyTable *tab = (TallyTable *)zero_alloc(sizeof(TallyTable));
  DB_ASSERT(tab != NULL);
  tab->table = hash_new_func(size, hash, NULL, __FILE__, __LINE__);
  DB_ASSERT(tab->table);
  tab->top_list_size = top_list_size;
  tab->top_list = vec_new_func(__FILE__, __LINE__);
  tab->tiebreak = tiebreak;
  return tab;
}

extern "C" uint32_t tally_add(TallyTable *t, const void *key) {
  DB_ASSERT(t != NULL);
  if (t == NULL)
    return 0;
  TallyEntry *te = (TallyEntry *)hash_lookup(t->table, key);
  if (te != NULL) {
    te->count++;
    DB_ASSERT(te->count != 0);
    /* A wrapped count would rank the most frequent key last: it stays at
     * the largest count instead. */
    if (te->count == 0)
      te->count = UINT32_MAX;
  } else {
    te = (TallyEntry *)zero_alloc(sizeof(TallyEntry));
    DB_ASSERT(te);
    te->key = (void *)key;
    te->count = 1;
    hash_insert_func(t->table, key, te, __FILE__, __LINE__);
  }

  // A listed entry's higher count may move it past its neighbours, so the list is sorted again
  // even though its members stay the same.
  if (te->in_list) {
    sort_top_list(t);
  } else if (vec_size(t->top_list) < t->top_list_size) {
    vec_add(t->top_list, te);
    te->in_list = 1;
    sort_top_list(t);
  } else {
    uint32_t n = vec_size(t->top_list);
    // The list is sorted after every change, so its last slot holds the lowest listed count. Only
    // a strictly higher count displaces it: with two slots at counts 5 and 3, a key reaching 3
    // stays out, and at 4 it takes the second slot.
    TallyEntry *last = n > 0 ? (TallyEntry *)vec_elementAt(t->top_list, n - 1) : NULL;
    /* A top list of no slots (a zero size) takes nobody. */
    if (last != NULL && last->count < te->count) {
      // The displaced entry stays in the hash with its count, so it can return later; a flag left
      // set would keep it from being put back.
      last->in_list = 0;
      vec_setAt(t->top_list, te, n - 1);
      te->in_list = 1;
      sort_top_list(t);
    }
  }
  return te->count;
}

extern "C" void *tally_top(TallyTable *t) {
  DB_ASSERT(t != NULL);
  if (t == NULL || vec_size(t->top_list) == 0)
    return NULL;
  return ((TallyEntry *)vec_elementAt(t->top_list, 0))->key;
}

extern "C" Vector *tally_topList(TallyTable *t) {
  return t != NULL ? t->top_list : NULL;
}

extern "C" void *tally_entryKey(const TallyEntry *te) {
  return te != NULL ? te->key : NULL;
}

extern "C" uint32_t tally_entryCount(const TallyEntry *te) {
  return te != NULL ? te->count : 0;
}

// Leaves the hash and the top list holding dangling pointers, so both must be emptied or destroyed
// before the table is used again.
extern "C" void tally_freeEntries(TallyTable *t) {
  DB_ASSERT(t != NULL);
  if (t == NULL)
    return;
  Vector *entries = hash_values(t->table);
  uint32_t n = vec_size(entries);
  for (uint32_t i = 0; i < n; i++)
    free(vec_elementAt(entries, i));
  vec_destroy(entries);
}

extern "C" void tally_clear(TallyTable *t) {
  if (t == NULL)
    return;
  tally_freeEntries(t);
  hash_clear(t->table);
  vec_removeAll(t->top_list);
}

extern "C" void tally_destroy(TallyTable *t) {
  if (t == NULL)
    return;
  tally_freeEntries(t);
  hash_destroy(t->table);
  vec_destroy(t->top_list);
  free(t);
}
