/* Skip list: an ordered map from keys to values (plain pointers, never
 * owned), ordered by a 32-bit hash of the key first and by a compare
 * function among keys of equal hash.
 *
 * With the default functions the list is a set of pointers ordered by the
 * low 32 bits of their addresses, ties broken on the whole address, so two
 * distinct pointers are always two keys.
 *
 * While container tracking is on (debug option "adt") every new list gets a
 * SkipListTrack with usage and collision statistics; a tracked list traces
 * its collisions, checks its order after every insert and is listed in the
 * skip-list report written at the end of the run. */
#ifndef QZ_SKIPLIST_H
#define QZ_SKIPLIST_H

#include <stdint.h>

#include "qzassert.h"
#include "vector.h"

#define SKIPLIST_MAX_LEVELS 16

QZ_BEGIN_DECLS

typedef uint32_t (*SkipListHashFunc)(const void *key);
/* (key looked for, stored key): negative, 0 or positive. */
typedef int (*SkipListCmpFunc)(const void *key, const void *stored);
typedef const char *(*SkipListKeyToString)(const void *key);
/* Walk callback of skiplist_foreach; its result is ignored: every entry is
 * visited. */
typedef int (*SkipListForeachFunc)(void *arg, void *key, void *value);

typedef struct SkipListNode {
  void *value;
  void *key;
  uint32_t hash;
  uint32_t levels; /* number of forward links, 1 to 16 */
  uint32_t id;
  struct SkipListNode *forward[]; /* levels links; 16 for the head */
} SkipListNode;

struct SkipListTrack;

typedef struct SkipList {
  SkipListNode *head; /* holds no entry; levels = levels in use */
  /* Scratch of the latest search: the predecessor on every level. Searches
   * of one list must not overlap. */
  SkipListNode *update[SKIPLIST_MAX_LEVELS];
  uint32_t count;
  SkipListHashFunc hash;
  SkipListCmpFunc cmp;
  struct SkipListTrack *debug; /* NULL when not tracked */
} SkipList;

/* Bits of SkipListTrack.flags. */
enum {
  SKIPLIST_ALIVE = 1,
  SKIPLIST_VOIDCMP = 2,
  SKIPLIST_VOIDHASH = 4,
};

typedef struct SkipListTrack {
  SkipList *list;
  uint32_t flags;
  const char *file;
  uint32_t line;
  uint32_t max_usage;
  uint32_t clashes;
  uint32_t inserts;
  uint32_t max_chain;
  SkipListKeyToString key_tostring;
} SkipListTrack;

SkipList *skiplist_new_func(SkipListHashFunc hash, SkipListCmpFunc cmp, SkipListKeyToString key_tostring,
                            const char *file, int line);
/* 1 when inserted, 0 when the key is already present (nothing changes). */
int skiplist_insert_func(SkipList *l, void *key, void *value, const char *file, int line);
void *skiplist_remove(SkipList *l, const void *key);
void *skiplist_lookup(SkipList *l, const void *key);
int skiplist_haskey(SkipList *l, const void *key);
void *skiplist_lookupAtOrBefore(SkipList *l, const void *key);
void *skiplist_lookupAfter(SkipList *l, const void *key);
void *skiplist_first(SkipList *l);
uint32_t skiplist_count(SkipList *l);
void skiplist_foreach(SkipList *l, void *arg, SkipListForeachFunc fn);
Vector *skiplist_keys(SkipList *l);
Vector *skiplist_values(SkipList *l);
SkipList *skiplist_clone(SkipList *l);
void skiplist_clear(SkipList *l);

/* Set operations over two lists (the pointer set's algebra):
 * insertMissing inserts, in src's order, every entry of src whose key l
 * lacks, and returns how many it inserted; removeWhere removes from l every
 * entry whose key is (in_other non-zero) or is not (0) a key of other, and
 * returns how many it removed; anyKey answers 1 when some key of walked is
 * (in_other non-zero) or is not (0) a key of other, else 0, and changes
 * nothing. The results, and the heights drawn for the inserted entries,
 * are those of the same lookups, inserts and removals one by one.
 *
 * When both lists order keys alike, each walk looks the keys up in order
 * through a finger, so a key near the previous one is found in a few
 * steps: m keys against a list of n cost about m log(n/m), at most one
 * search per key and at most the two lists' lengths. Lists of other
 * functions, a list against itself and inserts into a tracked list go one
 * by one. */
uint32_t skiplist_insertMissing(SkipList *l, SkipList *src);
uint32_t skiplist_removeWhere(SkipList *l, SkipList *other, int in_other);
int skiplist_anyKey(SkipList *walked, SkipList *other, int in_other);
void skiplist_destroy(SkipList *l);

/* Dumps into the debug-out file. */
void print_node(SkipListNode *node, SkipListKeyToString key_tostring);
void skiplist_print(SkipList *l);

void skiplist_track(unsigned char on);
void skiplist_report(void);

uint32_t skiplist_stringHash(const char *s);

QZ_END_DECLS

#define skiplist_new(hash, cmp, key_tostring) \
  skiplist_new_func((hash), (cmp), (key_tostring), __FILE__, __LINE__)
#define skiplist_insert(l, key, value) skiplist_insert_func((l), (key), (value), __FILE__, __LINE__)

#endif
