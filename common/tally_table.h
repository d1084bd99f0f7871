/* Tally table: counts how often each key was added and keeps a short list
 * of the keys with the highest counts, highest first, so the most frequent
 * key can be read at once.
 *
 * Keys are equal only when they are the same pointer (equal cached strings
 * are). The table owns its entries, never the keys. Sorting keeps the
 * tiebreak of the table being sorted in a module-wide variable, so sorting
 * is not reentrant. */
#ifndef QZ_TALLY_TABLE_H
#define QZ_TALLY_TABLE_H

#include <stdint.h>

#include "hash.h"
#include "qzassert.h"
#include "vector.h"

QZ_BEGIN_DECLS

/* Orders two top-list entries of equal count; receives pointers to the two
 * Vector slots, each holding a TallyEntry pointer. */
typedef int (*TallyTiebreakFunc)(const void *a, const void *b);

typedef struct TallyEntry {
  void *key;
  uint32_t count;  /* at least 1 */
  uint8_t in_list; /* 1 while the entry stands in the top list */
} TallyEntry;

typedef struct TallyTable {
  HashTable *table; /* key -> TallyEntry, pointer identity */
  uint32_t top_list_size;
  Vector *top_list; /* TallyEntry pointers, highest count first */
  TallyTiebreakFunc tiebreak;
} TallyTable;

TallyTable *tally_new(uint32_t size, uint32_t top_list_size, HashFunc hash, TallyTiebreakFunc tiebreak);
/* The key's count after this addition. */
uint32_t tally_add(TallyTable *t, const void *key);
/* The key with the highest count, NULL before the first addition. */
void *tally_top(TallyTable *t);
/* The top list itself (not a copy); NULL for NULL. */
Vector *tally_topList(TallyTable *t);
void *tally_entryKey(const TallyEntry *te);
uint32_t tally_entryCount(const TallyEntry *te);
void tally_clear(TallyTable *t);
void tally_destroy(TallyTable *t);
void tally_freeEntries(TallyTable *t);
/* Comparator of the top list for vec_sort: higher count first, equal
 * counts by the table's tiebreak. */
int tally_compare(const void *a, const void *b);

QZ_END_DECLS

#endif
