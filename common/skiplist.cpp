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

/* True when the node y orders before the key (hash h). */
static inline bool before_key(SkipList *l, SkipListNode *y, const void *key, uint32_t h) {
  return y->hash < h || (y->hash == h && l->cmp(key, y->key) > 0);
}

/* True when the walk on level k moves on from x towards the key. */
static inline bool moves_on(SkipList *l, SkipListNode *x, int k, const void *key, uint32_t h) {
  SkipListNode *y = x->forward[k];
  return y != NULL && before_key(l, y, key, h);
}

/* Finger search for walks over keys in ascending order. f[k] holds, for
 * every level k in use, the last node of level k at or before the previous
 * key (the head before the first); the key must not order before that one.
 * Moves every f[k] to the last node of level k before the key and returns
 * the key's node, or NULL when it is absent.
 *
 * The search climbs from level 0 only while the level's next node still
 * orders before the key: the levels above stand right already. So a key
 * d entries after the previous one costs about log d steps, and a walk of
 * m keys through a list of n costs m log(n/m), never more than a search
 * from the top per key nor more than a walk of both lists side by side. */
static SkipListNode *seek(SkipList *l, SkipListNode **f, const void *key, uint32_t h) {
  const int top = (int)l->head->levels - 1;
  int k = 0;
  while (k < top && moves_on(l, f[k], k, key, h))
    k++;
  if (k < top || !moves_on(l, f[k], k, key, h))
    k--;
  /* f[k] moves on; below it the node reached on the level above is past
   * the previous key, so past f of the lower level as well. */
  SkipListNode *x = k >= 0 ? f[k] : NULL;
  for (; k >= 0; k--) {
    SkipListNode *y;
    while ((y = x->forward[k]) != NULL && before_key(l, y, key, h))
      x = y;
    f[k] = x;
  }
  SkipListNode *y = f[0]->forward[0];
  if (y != NULL && y->hash == h && l->cmp(key, y->key) == 0)
    return y;
  return NULL;
}

static void fingers_at_head(SkipList *l, SkipListNode **f) {
  for (uint32_t k = 0; k < SKIPLIST_MAX_LEVELS; k++)
    f[k] = l->head;
}

/* Two lists can be walked side by side when they order keys alike. */
static bool same_order(SkipList *l, SkipList *other) {
  return l->hash == other->hash && l->cmp == other->cmp;
}

/* Unlinks the node whose predecessor on every one of its levels is in
 * pred, and frees it. */
static void unlink_node(SkipList *l, SkipListNode **pred, SkipListNode *n) {
  for (uint32_t k = 0; k < n->levels; k++)
    pred[k]->forward[k] = n->forward[k];
  free(n);
  l->count--;
}

extern "C" uint32_t skiplist_insertMissing(SkipList *l, SkipList *src) {
  uint32_t added = 0;
  if (l == src)
    return 0;
  /* A tracked list counts and checks every insert. */
  if (!same_order(l, src) || l->debug != NULL) {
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
  /* update[] is the finger: after an insert the new node is the last node
   * at or before its key on each of its levels. Heights are drawn in src's
   * order, as the inserts one by one draw them. */
  fingers_at_head(l, l->update);
  for (SkipListNode *s = src->head->forward[0]; s != NULL; s = s->forward[0]) {
    if (seek(l, l->update, s->key, s->hash) != NULL)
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
  if (l == other || !same_order(l, other)) {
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
  if (in_other && other->count < l->count) {
    /* Fewer keys to remove than to keep: find each in l, whose finger then
     * holds the predecessors to unlink it from. */
    fingers_at_head(l, l->update);
    for (SkipListNode *o = other->head->forward[0]; o != NULL; o = o->forward[0]) {
      SkipListNode *n = seek(l, l->update, o->key, o->hash);
      if (n != NULL) {
        unlink_node(l, l->update, n);
        removed++;
      }
    }
    return removed;
  }
  /* Walk l, looking each key up in other through a finger of its own;
   * update[k] holds the last kept node of level k, the predecessor of a
   * node to be unlinked on each of its levels. */
  SkipListNode *g[SKIPLIST_MAX_LEVELS];
  fingers_at_head(other, g);
  fingers_at_head(l, l->update);
  SkipListNode *x = l->head->forward[0];
  while (x != NULL) {
    SkipListNode *next = x->forward[0];
    bool there = seek(other, g, x->key, x->hash) != NULL;
    if (there == (in_other != 0)) {
      unlink_node(l, l->update, x);
      removed++;
    } else {
      for (uint32_t k = 0; k < x->levels; k++)
        l->update[k] = x;
    }
    x = next;
  }
  return removed;
}

extern "C" int skiplist_anyKey(SkipList *walked, SkipList *other, int in_other) {
  SkipListNode *g[SKIPLIST_MAX_LEVELS];
  bool fingers = walked != other && same_order(walked, other);
  if (fingers)
    fingers_at_head(other, g);
  for (SkipListNode *x = walked->head->forward[0]; x != NULL; x = x->forward[0]) {
    bool there = fingers ? seek(other, g, x->key, x->hash) != NULL : find(other, x->key) != NULL;
    if (there == (in_other != 0))
      return 1;
  }
  return 0;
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
