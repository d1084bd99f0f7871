#include "skiplist.h"

#include <stdlib.h>
#include <string.h>

#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* Module state: the node id counter, the generator-seeded flag, the
 * tracking switch and the master list of tracking records. */
static uint32_t gSkipNodeId = 0;
static bool gSkipSeeded = false;
static bool gSkipTracking = false;
static Vector *gSkipMaster = NULL;

#define isalive(h) (((h)->debug->flags & SKIPLIST_ALIVE) != 0)

static uint32_t default_hash(const void *key) {
  return (uint32_t)(uintptr_t)key;
}

/* Only consulted among keys of equal hash, that is equal low 32 bits: the
 * whole address decides, so two distinct pointers never read as one key. */
static int default_cmp(const void *key, const void *stored) {
  uintptr_t a = (uintptr_t)key, b = (uintptr_t)stored;
  return a < b ? -1 : a > b ? 1 : 0;
}

static const char *default_key_tostring(const void *key) {
  if (key == NULL)
    return "NULL";
  return cache_printf("%p", key);
}

static SkipListNode *new_node(uint32_t levels) {
  SkipListNode *n =
      (SkipListNode *)zero_alloc((uint32_t)(sizeof(SkipListNode) + levels * sizeof(SkipListNode *)));
  n->levels = levels;
  n->id = gSkipNodeId++;
  return n;
}

extern "C" SkipList *skiplist_new_func(SkipListHashFunc hash, SkipListCmpFunc cmp,
                                       SkipListKeyToString key_tostring, const char *file, int line) {
  SkipList *l = (SkipList *)zero_alloc(sizeof(SkipList));
  l->head = new_node(SKIPLIST_MAX_LEVELS);
  l->head->levels = 1;
  l->count = 0;
  l->hash = hash != NULL ? hash : default_hash;
  l->cmp = cmp != NULL ? cmp : default_cmp;
  if (gSkipTracking) {
    if (gSkipMaster == NULL)
      gSkipMaster = vec_new_func(__FILE__, __LINE__);
    SkipListTrack *t = (SkipListTrack *)zero_alloc(sizeof(SkipListTrack));
    t->list = l;
    t->flags = SKIPLIST_ALIVE | (l->cmp == default_cmp ? SKIPLIST_VOIDCMP : 0) |
               (l->hash == default_hash ? SKIPLIST_VOIDHASH : 0);
    t->file = file;
    t->line = (uint32_t)line;
    t->key_tostring = key_tostring != NULL ? key_tostring : default_key_tostring;
    vec_add(gSkipMaster, t);
    l->debug = t;
  }
  return l;
}

/* True when the node y orders before the key (hash h): the walk passes it. */
static inline bool passes(SkipList *l, SkipListNode *y, const void *key, uint32_t h, int *c) {
  if (y->hash < h)
    return true;
  if (y->hash > h)
    return false;
  *c = l->cmp(key, y->key);
  return *c > 0;
}

/* The search: fills update[] with the predecessor on every level and
 * returns the key's node, or NULL when it is absent. *compares receives
 * the number of compare calls made on level 0. */
static SkipListNode *search(SkipList *l, const void *key, uint32_t h, uint32_t *compares) {
  SkipListNode *x = l->head;
  int c = 1;
  uint32_t n0 = 0;
  for (int k = (int)l->head->levels - 1; k >= 0; k--) {
    SkipListNode *y;
    while ((y = x->forward[k]) != NULL) {
      if (k > 0)
        __builtin_prefetch(x->forward[k - 1]);
      c = 1;
      if (k == 0 && y->hash == h)
        n0++;
      if (!passes(l, y, key, h, &c))
        break;
      x = y;
    }
    l->update[k] = x;
  }
  if (compares != NULL)
    *compares = n0;
  SkipListNode *y = x->forward[0];
  if (y != NULL && y->hash == h && c == 0)
    return y;
  return NULL;
}

/* Lookup without touching update[]: stops at the first compare that gives 0,
 * on whatever level. */
static SkipListNode *find(SkipList *l, const void *key) {
  uint32_t h = l->hash(key);
  SkipListNode *x = l->head;
  for (int k = (int)l->head->levels - 1; k >= 0; k--) {
    SkipListNode *y;
    while ((y = x->forward[k]) != NULL) {
      /* Should y order after the key, the walk goes on a level below from
       * x: fetch that node while y is being fetched. */
      if (k > 0)
        __builtin_prefetch(x->forward[k - 1]);
      if (y->hash < h) {
        x = y;
        continue;
      }
      if (y->hash > h)
        break;
      int c = l->cmp(key, y->key);
      if (c == 0)
        return y;
      if (c < 0)
        break;
      x = y;
    }
  }
  return NULL;
}

static uint32_t random_height(SkipList *l) {
  if (!gSkipSeeded) {
    gSkipSeeded = true;
    srand(0);
    (void)rand();
  }
  uint32_t L = 1;
  for (;;) {
    int r = rand();
    if ((r & 3) != 0 || L > 15 || L > l->head->levels)
      break;
    L++;
  }
  return L;
}

/* Steps 5 to 8 of an insert: a node of random height holding the entry,
 * linked after update[k] on each of its levels. */
static SkipListNode *link_new_node(SkipList *l, void *key, void *value, uint32_t h) {
  uint32_t L = random_height(l);
  SkipListNode *n = new_node(L);
  n->key = key;
  n->value = value;
  n->hash = h;
  if (L > l->head->levels) {
    l->head->levels = L;
    l->head->forward[L - 1] = NULL;
    l->update[L - 1] = l->head;
  }
  for (int k = (int)L - 1; k >= 0; k--) {
    SkipListNode *op = l->update[k];
    QZ_ASSERT(op);
    n->forward[k] = op->forward[k];
    op->forward[k] = n;
  }
  return n;
}

/* Walks every level; on a node ordered after its successor writes the dump
 * and answers false. */
static bool order_ok(SkipList *l, const char *file, int line) {
  for (int k = (int)l->head->levels - 1; k >= 0; k--) {
    for (SkipListNode *x = l->head; x->forward[k] != NULL; x = x->forward[k]) {
      SkipListNode *y = x->forward[k];
      if (x->hash > y->hash) {
        db_printf("SKIPLIST Node out-of-order: @ %s:%d", file, line);
        print_node(y, l->debug->key_tostring);
        db_puts("List AFTER:");
        skiplist_print(l);
        return false;
      }
    }
  }
  return true;
}

extern "C" int skiplist_insert_func(SkipList *l, void *key, void *value, const char *file, int line) {
  SkipListTrack *t = l->debug;
  QZ_ASSERT_TEXT(l->debug == NULL || isalive(l), "h->debug == NULL || isalive(h)");
  uint32_t h = l->hash(key);
  for (uint32_t k = 0; k < l->head->levels; k++)
    l->update[k] = NULL;
  uint32_t compares = 0;
  SkipListNode *found = search(l, key, h, &compares);
  if (t != NULL) {
    uint32_t chain = compares + (found == NULL ? 1 : 0);
    for (SkipListNode *y = l->update[0]->forward[0]; y != NULL && y->hash == h; y = y->forward[0])
      chain++;
    if (chain > t->max_chain)
      t->max_chain = chain;
  }
  if (found != NULL)
    return 0;

  SkipListNode *n = link_new_node(l, key, value, l->hash(key));

  if (t != NULL) {
    SkipListNode *prev = l->update[0];
    SkipListNode *next = n->forward[0];
    int j = (n->hash == prev->hash || (next != NULL && n->hash == next->hash)) ? 1 : 0;
    t->clashes += (uint32_t)j;
    if (j == 1)
      tracef(file, (unsigned)line, "SKIPLIST @ %s:%d (#%u) clashed %d times inserting (%p,%p)", t->file,
             (int)t->line, l->count, j, key, value);
  }
  l->count++;
  if (t != NULL) {
    t->inserts++;
    if (l->count > t->max_usage)
      t->max_usage = l->count;
    QZ_ASSERT_TEXT(order_ok(l, file, line), "0");
  }
  return 1;
}

extern "C" void *skiplist_remove(SkipList *l, const void *key) {
  for (uint32_t k = 0; k < l->head->levels; k++)
    l->update[k] = NULL;
  SkipListNode *n = search(l, key, l->hash(key), NULL);
  if (n == NULL)
    return NULL;
  for (int k = (int)n->levels - 1; k >= 0; k--) {
    SkipListNode *op = l->update[k];
    QZ_ASSERT(op);
    op->forward[k] = n->forward[k];
  }
  l->count--;
  void *value = n->value;
  free(n);
  return value;
}

extern "C" void *skiplist_lookup(SkipList *l, const void *key) {
  SkipListNode *n = find(l, key);
  return n != NULL ? n->value : NULL;
}

extern "C" int skiplist_haskey(SkipList *l, const void *key) {
  if (l == NULL)
    return 0;
  return find(l, key) != NULL ? 1 : 0;
}

extern "C" void *skiplist_lookupAtOrBefore(SkipList *l, const void *key) {
  SkipListNode *n = search(l, key, l->hash(key), NULL);
  if (n != NULL)
    return n->value;
  /* The head's value is NULL: nothing orders before the key. */
  return l->update[0]->value;
}

extern "C" void *skiplist_lookupAfter(SkipList *l, const void *key) {
  SkipListNode *n = search(l, key, l->hash(key), NULL);
  SkipListNode *next = n != NULL ? n->forward[0] : l->update[0]->forward[0];
  return next != NULL ? next->value : NULL;
}

extern "C" void *skiplist_first(SkipList *l) {
  SkipListNode *n = l->head->forward[0];
  return n != NULL ? n->value : NULL;
}

extern "C" uint32_t skiplist_count(SkipList *l) {
  return l->count;
}

extern "C" void skiplist_foreach(SkipList *l, void *arg, SkipListForeachFunc fn) {
  for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0])
    fn(arg, n->key, n->value);
}

extern "C" Vector *skiplist_keys(SkipList *l) {
  Vector *v = vec_new_func(__FILE__, __LINE__);
  for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0])
    vec_add(v, n->key);
  return v;
}

extern "C" Vector *skiplist_values(SkipList *l) {
  Vector *v = vec_new_func(__FILE__, __LINE__);
  for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0])
    vec_add(v, n->value);
  return v;
}

extern "C" SkipList *skiplist_clone(SkipList *l) {
  SkipList *c = skiplist_new_func(l->hash, l->cmp, NULL, __FILE__, __LINE__);
  if (c->debug != NULL) {
    /* A tracked clone counts and checks every insert. */
    for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0])
      skiplist_insert_func(c, n->key, n->value, __FILE__, __LINE__);
    return c;
  }
  /* Entries come in order, so each insert's search would end at the last
   * node of every level: keep those at hand instead of searching. Heights
   * are drawn as the inserts draw them. */
  c->update[0] = c->head;
  for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0]) {
    for (uint32_t k = 1; k < c->head->levels; k++)
      if (c->update[k] == NULL)
        c->update[k] = c->head;
    SkipListNode *x = link_new_node(c, n->key, n->value, c->hash(n->key));
    for (uint32_t k = 0; k < x->levels; k++)
      c->update[k] = x;
    c->count++;
  }
  return c;
}

/* True when the stored node y orders before the node x of the same list
 * functions. */
static inline bool node_before(SkipList *l, SkipListNode *y, SkipListNode *x) {
  if (y->hash != x->hash)
    return y->hash < x->hash;
  return l->cmp(x->key, y->key) > 0;
}

/* Merges and filters walk two lists side by side; that needs both to order
 * keys alike, and an untracked target, whose statistics and checks would
 * otherwise be skipped. */
static bool can_walk_together(SkipList *l, SkipList *other) {
  return l != other && l->debug == NULL && l->hash == other->hash && l->cmp == other->cmp;
}

extern "C" uint32_t skiplist_insertMissing(SkipList *l, SkipList *src) {
  uint32_t added = 0;
  if (!can_walk_together(l, src)) {
    Vector *v = skiplist_keys(src);
    Vector *vals = skiplist_values(src);
    for (uint32_t i = 0; i < vec_size(v); i++)
      if (!skiplist_haskey(l, vec_elementAt(v, i)))
        added += (uint32_t)skiplist_insert_func(l, vec_elementAt(v, i), vec_elementAt(vals, i), __FILE__,
                                                __LINE__);
    vec_destroy(v);
    vec_destroy(vals);
    return added;
  }
  /* update[k] is a finger: the last node of level k before the next key.
   * Keys come in order, so every finger only moves forward. */
  for (uint32_t k = 0; k < SKIPLIST_MAX_LEVELS; k++)
    l->update[k] = l->head;
  for (SkipListNode *s = src->head->forward[0]; s != NULL; s = s->forward[0]) {
    SkipListNode *y = NULL;
    for (int k = (int)l->head->levels - 1; k >= 0; k--) {
      SkipListNode *x = l->update[k];
      while ((y = x->forward[k]) != NULL && node_before(l, y, s))
        x = y;
      l->update[k] = x;
    }
    if (y != NULL && y->hash == s->hash && l->cmp(s->key, y->key) == 0)
      continue;
    SkipListNode *n = link_new_node(l, s->key, s->value, l->hash(s->key));
    for (uint32_t k = 0; k < n->levels; k++)
      l->update[k] = n;
    l->count++;
    added++;
  }
  return added;
}

extern "C" uint32_t skiplist_removeWhere(SkipList *l, SkipList *other, int in_other) {
  uint32_t removed = 0;
  if (!can_walk_together(l, other)) {
    Vector *v = skiplist_keys(l);
    for (uint32_t i = 0; i < vec_size(v); i++) {
      void *key = vec_elementAt(v, i);
      if (skiplist_haskey(other, key) == (in_other != 0)) {
        skiplist_remove(l, key);
        removed++;
      }
    }
    vec_destroy(v);
    return removed;
  }
  /* update[k] holds the last kept node of level k: the predecessor of a
   * node to be unlinked on each of its levels. */
  for (uint32_t k = 0; k < SKIPLIST_MAX_LEVELS; k++)
    l->update[k] = l->head;
  SkipListNode *o = other->head->forward[0];
  SkipListNode *x = l->head->forward[0];
  while (x != NULL) {
    SkipListNode *next = x->forward[0];
    while (o != NULL && node_before(l, o, x))
      o = o->forward[0];
    bool there = o != NULL && o->hash == x->hash && l->cmp(x->key, o->key) == 0;
    if (there == (in_other != 0)) {
      for (uint32_t k = 0; k < x->levels; k++)
        l->update[k]->forward[k] = x->forward[k];
      free(x);
      l->count--;
      removed++;
    } else {
      for (uint32_t k = 0; k < x->levels; k++)
        l->update[k] = x;
    }
    x = next;
  }
  return removed;
}

static void free_nodes(SkipList *l) {
  SkipListNode *n = l->head->forward[0];
  while (n != NULL) {
    SkipListNode *next = n->forward[0];
    free(n);
    n = next;
  }
}

extern "C" void skiplist_clear(SkipList *l) {
  if (l->count == 0)
    return;
  free_nodes(l);
  l->head->forward[0] = NULL;
  l->head->levels = 1;
  l->count = 0;
}

extern "C" void skiplist_destroy(SkipList *l) {
  if (l == NULL)
    return;
  free_nodes(l);
  free(l->head);
  if (l->debug != NULL) {
    QZ_ASSERT_TEXT(isalive(l), "isalive(h)");
    l->debug->flags &= ~(uint32_t)SKIPLIST_ALIVE;
  }
  free(l);
}

extern "C" void print_node(SkipListNode *node, SkipListKeyToString key_tostring) {
  QZ_ASSERT(key_tostring != NULL);
  db_printf("KEY: %s", key_tostring(node->key));
  db_printf("    number: %u", node->hash);
  db_printf("    hash:   %X", node->hash);
  db_printf("    order:  %u", node->levels);
  for (int k = (int)node->levels - 1; k >= 0; k--) {
    SkipListNode *f = node->forward[k];
    db_printf("        %u) %s", (unsigned)k, f != NULL ? key_tostring(f->key) : "Nil");
  }
}

extern "C" void skiplist_print(SkipList *l) {
  /* Keys can only be rendered through a tracking record. */
  if (l->debug == NULL)
    return;
  SkipListKeyToString ks = l->debug->key_tostring;
  db_printf("HEAD(%4d)", (int)l->count);
  print_node(l->head, ks);
  for (SkipListNode *n = l->head->forward[0]; n != NULL; n = n->forward[0])
    print_node(n, ks);
}

extern "C" void skiplist_track(unsigned char on) {
  gSkipTracking = on != 0;
}

/* Report order: clashes, inserts and max_usage descending, then the record's
 * address, higher first. */
static int track_order(const void *pa, const void *pb) {
  const SkipListTrack *a = *(const SkipListTrack *const *)pa;
  const SkipListTrack *b = *(const SkipListTrack *const *)pb;
  if (a->clashes != b->clashes)
    return a->clashes > b->clashes ? -1 : 1;
  if (a->inserts != b->inserts)
    return a->inserts > b->inserts ? -1 : 1;
  if (a->max_usage != b->max_usage)
    return a->max_usage > b->max_usage ? -1 : 1;
  if (a != b)
    return (uintptr_t)a > (uintptr_t)b ? -1 : 1;
  return 0;
}

static char yn(uint32_t flags, uint32_t bit) {
  return (flags & bit) != 0 ? 'Y' : 'n';
}

extern "C" void skiplist_report(void) {
  db_puts("# Skiplist Master List:");
  if (gSkipMaster == NULL || vec_size(gSkipMaster) == 0) {
    db_puts("# None.");
    return;
  }
  vec_sort(gSkipMaster, track_order);
  db_puts("# ptr    file:line    max_usage    clashes/inserts    max_chain    voidcmp    voidhash    alive");
  uint32_t n = vec_size(gSkipMaster);
  for (uint32_t i = 0; i < n; i++) {
    SkipListTrack *t = (SkipListTrack *)vec_elementAt(gSkipMaster, i);
    db_printf("# %p    %s:%d    %u    %u/%u    %u    %c    %c    %c", (void *)t->list, t->file, (int)t->line,
              t->max_usage, t->clashes, t->inserts, t->max_chain, yn(t->flags, SKIPLIST_VOIDCMP),
              yn(t->flags, SKIPLIST_VOIDHASH), yn(t->flags, SKIPLIST_ALIVE));
  }
}

extern "C" uint32_t skiplist_stringHash(const char *s) {
  uint32_t h = 0;
  const signed char *p = (const signed char *)s;
  for (;;) {
    h = 2 * h + (uint32_t)(int32_t)*p;
    if (*p == '\0')
      break;
    p++;
  }
  return h;
}
