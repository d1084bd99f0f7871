/*
 * Maps caller-supplied keys to values through chained buckets, and supplies string hashes and
 * comparators to plug into such tables. A table's hash picks the bucket, its comparator settles
 * equality, and new entries join the end of their chain, so chains keep insertion order. Only key
 * and value pointers are stored; releasing what they point to is left to the caller. Tables share
 * one free list of entries and no lock is taken, so calls must not overlap between threads. Tables
 * made while tracking is on also carry a statistics record, which outlives them and feeds the
 * report.
 */
#include "hash.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* Entries released by any table, reused by the next insert of any table.
 * The list only grows: entries are never given back to the system. */
static HashEntry *hash_free_list = NULL;
// Read only when hash_new_func creates a table; switching it later changes nothing for existing
// tables.
static unsigned char hash_tracking = 0;
/* HashTrack records of every table created while tracking was on. */
static Vector *hash_master = NULL;

// Keeps the low 32 bits of the address. Aligned pointers share low bits: 0x1000 and 0x1010 both
// land in bucket 0 of 16, but in buckets 16 and 15 of 17.
static uint32_t hash_default(const void *key) {
  return (uint32_t)(uintptr_t)key;
}

static int hash_default_cmp(const void *key, const void *stored) {
  return key == stored ? 0 : 1;
}

// Reads the debug record without a check, so callers test h->debug first.
static inline int is_alive(const HashTable *h) {
  return (h->debug->flags & HASH_TRACK_ALIVE) != 0;
}

// The index depends on the current size, so an entry is found only while its chain matches that
// size; hash_rehash must therefore move the entries.
static inline uint32_t bucket_of(const HashTable *h, const void *key) {
  return h->hash(key) % h->size;
}

// A reused entry still holds its old value, key and link, so the caller must set all three fields.
static HashEntry *entry_get(void) {
  HashEntry *e = hash_free_list;
  if (e == NULL)
    return (HashEntry *)zero_alloc(sizeof(HashEntry));
  hash_free_list = e->next;
  return e;
}

// Overwrites the entry's link, so a caller walking a chain has to read next beforehand.
static inline void entry_put(HashEntry *e) {
  e->next = hash_free_list;
  hash_free_list = e;
}

static HashEntry **buckets_new(uint32_t size) {
  return (HashEntry **)zero_alloc((size_t)size * sizeof(HashEntry *));
}

/* Moves every entry to the free list; buckets and size stay. */
static void release_entries(HashTable *h) {
  // Stops the scan once the last entry is released: with 2 entries in 1000 buckets, the buckets
  // after the second are not visited. This relies on count being exact.
  uint32_t left = h->count;
  for (uint32_t b = 0; b < h->size && left > 0; b++) {
    HashEntry *e = h->buckets[b];
    while (e != NULL) {
      HashEntry *next = e->next;
      entry_put(e);
      left--;
      e = next;
    }
    h->buckets[b] = NULL;
  }
  h->count = 0;
}

/* Gives dst (empty, with src's size) copies of src's entries in the same
 * bucket and chain order. */
static void copy_entries(HashTable *dst, const HashTable *src) {
  // Keys are not hashed again, so both tables need the same hash function as well as the same
  // size.
  for (uint32_t b = 0; b < src->size; b++) {
    HashEntry **tail = &dst->buckets[b];
    for (const HashEntry *e = src->buckets[b]; e != NULL; e = e->next) {
      HashEntry *c = entry_get();
      c->value = e->value;
      c->key = e->key;
      c->next = NULL;
      *tail = c;
      tail = &c->next;
    }
  }
  dst->count = src->count;
}

extern "C" HashTable *hash_new_func(uint32_t size, HashFunc hash, HashCompare cmp, const char *file,
                                    int line) {
  // bucket_of takes a remainder by size, so zero would divide by zero.
  QZ_ASSERT(size != 0);
  HashTable *h = (HashTable *)zero_alloc(sizeof(HashTable));
  h->size = size;
  h->count = 0;
  h->hash = hash != NULL ? hash : hash_default;
  h->cmp = cmp != NULL ? cmp : hash_default_cmp;
  h->buckets = buckets_new(size);
  h->debug = NULL;
  if (hash_tracking) {
    HashTrack *t = (HashTrack *)zero_alloc(sizeof(HashTrack));
    t->table = h;
    // The flags remember whether the caller passed NULL for the comparator or the hash, since the
    // table itself now holds the defaults.
    t->flags =
        HASH_TRACK_ALIVE | (cmp == NULL ? HASH_TRACK_VOIDCMP : 0) | (hash == NULL ? HASH_TRACK_VOIDHASH : 0);
    // The pointer is kept, not copied, so the file name must live as long as the report may run; a
    // __FILE__ literal does.
    t->file = file;
    t->line = (uint32_t)line;
    t->capacity = size;
    if (hash_master == NULL)
      hash_master = vec_new_func(__FILE__, __LINE__);
    vec_add(hash_master, t);
    h->debug = t;
  }
  return h;
}

// Returns 1 after adding the entry, or 0 if an equal key exists, whose key and value then stay as
// they were.
extern "C" int hash_insert_func(HashTable *h, const void *key, void *value, const char *file, int line) {
  uint32_t b = bucket_of(h, key);
  uint32_t passed = 0;
  // Tracks the link to be filled, either the bucket head or the next field of the last entry, so
  // an empty bucket needs no special case.
  HashEntry **tail = &h->buckets[b];
  for (HashEntry *e = *tail; e != NULL; e = e->next) {
    if (h->cmp(key, e->key) == 0)
      return 0;
    passed++;
    tail = &e->next;
  }
  HashEntry *e = entry_get();
  e->value = value;
  e->key = key;
  e->next = NULL;
  *tail = e;
  h->count++;

  HashTrack *t = h->debug;
  if (t != NULL) {
    QZ_ASSERT(is_alive(h));
    // Adds the number of entries already in the chain, so a third key in one bucket adds 2
    // clashes. With none passed the bucket was empty, and util, the count of occupied buckets,
    // rises instead.
    if (passed > 0) {
      tracef(file, (unsigned)line, "HASH @ %s:%d (%u/%u) clashed %d times inserting (%p,%p)", t->file,
             (int)t->line, h->count, h->size, (int)passed, key, value);
      t->clashes += passed;
    } else {
      t->util++;
      if (t->util > t->max_util)
        t->max_util = t->util;
    }
    if (h->count > t->max_usage)
      t->max_usage = h->count;
  }
  return 1;
}

// Comparators get the searched key first and the stored key second, here as in insert and remove.
static HashEntry *find_entry(const HashTable *h, const void *key) {
  for (HashEntry *e = h->buckets[bucket_of(h, key)]; e != NULL; e = e->next)
    if (h->cmp(key, e->key) == 0)
      return e;
  return NULL;
}

// NULL means either an absent key or a stored NULL value; hash_haskey tells them apart.
extern "C" void *hash_lookup(HashTable *h, const void *key) {
  HashEntry *e = find_entry(h, key);
  return e != NULL ? e->value : NULL;
}

extern "C" int hash_haskey(HashTable *h, const void *key) {
  return find_entry(h, key) != NULL;
}

extern "C" void *hash_remove(HashTable *h, const void *key) {
  // Holds the address of the pointer leading to e, so unlinking the first entry and a later one is
  // the same assignment.
  HashEntry **link = &h->buckets[bucket_of(h, key)];
  HashEntry *e = *link;
  while (e != NULL && h->cmp(key, e->key) != 0) {
    link = &e->next;
    e = *link;
  }
  if (e == NULL)
    return NULL;
  *link = e->next;
  void *value = e->value;
  entry_put(e);
  h->count--;
  if (h->debug != NULL) {
    QZ_ASSERT(is_alive(h));
    // The key is hashed once more after the unlinking, to see whether its bucket became empty.
    if (h->buckets[bucket_of(h, key)] == NULL)
      h->debug->util--;
  }
  return value;
}

// A replaced entry is removed and inserted anew, so the table then holds the new key pointer, at
// the end of the chain.
extern "C" int hash_replace(HashTable *h, const void *key, void *value) {
  /* A key stored with a NULL value looks absent here, so the insert
   * refuses it and the NULL stays. */
  if (hash_lookup(h, key) != NULL)
    hash_remove(h, key);
  return hash_insert_func(h, key, value, __FILE__, __LINE__);
}

extern "C" uint32_t hash_count(HashTable *h) {
  return h->count;
}

// Stops at the first nonzero result of fn and returns it. fn must not remove the entry after the
// current one: the saved pointer would then lead into the free list.
extern "C" int hash_foreach(HashTable *h, void *arg, HashForeachFunc fn) {
  for (uint32_t b = 0; b < h->size; b++) {
    HashEntry *e = h->buckets[b];
    while (e != NULL) {
      /* Taken first, so fn may remove the entry it is given. */
      HashEntry *next = e->next;
      int r = fn(arg, e->key, e->value);
      if (r != 0)
        return r;
      e = next;
    }
  }
  return 0;
}

// Keys and values are gathered in the same bucket and chain order, so element i of hash_keys
// belongs to element i of hash_values while the table is unchanged.
static Vector *collect(const HashTable *h, int keys) {
  Vector *v = vec_new_func(__FILE__, __LINE__);
  for (uint32_t b = 0; b < h->size; b++)
    for (const HashEntry *e = h->buckets[b]; e != NULL; e = e->next)
      vec_add(v, keys ? e->key : e->value);
  return v;
}

extern "C" Vector *hash_keys(HashTable *h) {
  return collect(h, 1);
}

extern "C" Vector *hash_values(HashTable *h) {
  return collect(h, 0);
}

extern "C" void hash_clear(HashTable *h) {
  release_entries(h);
  if (h->debug != NULL)
    h->debug->util = 0;
}

extern "C" int hash_rehash(HashTable *h, uint32_t size) {
  QZ_ASSERT_TEXT(size != 0, "size != 0");
  /* A tracked table keeps its creation size, so its report stays true. */
  if (h->debug != NULL)
    return 0;
  HashEntry **buckets = buckets_new(size);
  // Remembers the last entry of each new bucket, so appending needs no walk along the chain.
  HashEntry **tails = buckets_new(size);
  uint32_t old = h->size;
  // Set before the loop because bucket_of reads it. Growing from 4 to 8 splits hashes 1 and 5,
  // once together in bucket 1, into buckets 1 and 5.
  h->size = size;
  for (uint32_t b = 0; b < old; b++) {
    HashEntry *e = h->buckets[b];
    while (e != NULL) {
      HashEntry *next = e->next;
      uint32_t nb = bucket_of(h, e->key);
      e->next = NULL;
      if (tails[nb] == NULL)
        buckets[nb] = e;
      else
        tails[nb]->next = e;
      tails[nb] = e;
      e = next;
    }
  }
  free(tails);
  free(h->buckets);
  h->buckets = buckets;
  return 1;
}

// Duplicates the entries but not the data behind them: both tables point to the same keys and
// values.
extern "C" HashTable *hash_clone_func(HashTable *src, const char *file, int line) {
  HashTable *h = (HashTable *)zero_alloc(sizeof(HashTable));
  h->size = src->size;
  h->hash = src->hash;
  h->cmp = src->cmp;
  h->buckets = buckets_new(src->size);
  copy_entries(h, src);
  if (src->debug != NULL) {
    /* The clone's record stays off the master list: reports show only the
     * tables made by hash_new_func. */
    HashTrack *t = (HashTrack *)zero_alloc(sizeof(HashTrack));
    *t = *src->debug;
    t->table = h;
    t->file = file;
    t->line = (uint32_t)line;
    h->debug = t;
  }
  return h;
}

// The caller must go on with the returned pointer: a NULL src destroys dest and gives NULL, and a
// NULL dest gives a new clone.
extern "C" HashTable *hash_copy_func(HashTable *dest, HashTable *src, const char *file, int line) {
  if (src == NULL) {
    hash_destroy(dest);
    return NULL;
  }
  if (dest == NULL)
    return hash_clone_func(src, file, line);
  /* Clearing dest first would empty src as well. */
  if (dest == src)
    return dest;
  if (dest->count > 0) {
    release_entries(dest);
    if (dest->debug != NULL)
      dest->debug->util = 0;
  }
  // With equal sizes the bucket array is reused. It must be all NULL by now, because copy_entries
  // writes only to buckets that src occupies.
  if (dest->size != src->size) {
    free(dest->buckets);
    dest->size = src->size;
    dest->buckets = buckets_new(src->size);
  }
  copy_entries(dest, src);
  return dest;
}

extern "C" void hash_destroy(HashTable *h) {
  if (h == NULL)
    return;
  release_entries(h);
  if (h->debug != NULL)
    h->debug->util = 0;
  free(h->buckets);
  h->buckets = NULL;
  // The record is kept for hash_report and only marked as no longer alive.
  if (h->debug != NULL) {
    QZ_ASSERT(is_alive(h));
    h->debug->flags &= ~(uint32_t)HASH_TRACK_ALIVE;
  }
  free(h);
}

extern "C" void hash_track(unsigned char on) {
  hash_tracking = on != 0;
}

/* Most clashes first; equal counts by record address, higher first. */
static int report_order(const void *pa, const void *pb) {
  // The sort passes addresses of vector slots, hence the extra dereference.
  const HashTrack *a = *(HashTrack *const *)pa;
  const HashTrack *b = *(HashTrack *const *)pb;
  if (a->clashes != b->clashes)
    return a->clashes > b->clashes ? -1 : 1;
  if (a == b)
    return 0;
  return (uintptr_t)a > (uintptr_t)b ? -1 : 1;
}

static char yes_no(uint32_t flags, uint32_t bit) {
  return (flags & bit) != 0 ? 'Y' : 'n';
}

extern "C" void hash_report(void) {
  if (hash_master == NULL)
    return;
  vec_sort(hash_master, report_order);
  db_puts("# Hash Table Master List:");
  db_puts(
      "# ptr    file:line    max_util/capacity    max_usage/capacity    clashes    voidcmp    voidhash    "
      "alive");
  uint32_t n = vec_size(hash_master);
  if (n == 0)
    db_puts("# No hash tables were used");
  for (uint32_t i = 0; i < n; i++) {
    const HashTrack *t = (const HashTrack *)vec_elementAt(hash_master, i);
    // The table pointer is only printed, never followed, as the table may be destroyed already.
    db_printf("# %p    %s:%d    %u/%u    %u/%u    %u    %c    %c    %c", (void *)t->table, t->file,
              (int)t->line, t->max_util, t->capacity, t->max_usage, t->capacity, t->clashes,
              yes_no(t->flags, HASH_TRACK_VOIDCMP), yes_no(t->flags, HASH_TRACK_VOIDHASH),
              yes_no(t->flags, HASH_TRACK_ALIVE));
  }
}

/* djb2: h = h * 33 + c from 5381, c taken as a signed char. Eight
 * characters are folded in at a time, h * 33^8 + c0 * 33^7 + ... + c7, which
 * is the same sum modulo 2^32 with a far shorter dependency chain. */
static constexpr uint32_t pow33(int k) {
  // Unsigned arithmetic wraps modulo 2^32, which the higher powers need: 33^8 exceeds 32 bits.
  uint32_t r = 1;
  for (int i = 0; i < k; i++)
    r *= 33;
  return r;
}

static inline uint32_t sc(unsigned char c) {
  // Sign extension turns byte 0xE9 into -23, that is 0xFFFFFFE9.
  return (uint32_t)(int32_t)(signed char)c;
}

/* ASCII folding by hand: the C library's tolower of a negative char is
 * undefined, and bytes from 0x80 up must add the same negative values as in
 * string_hash on every platform. */
static inline uint32_t sc_lower(unsigned char c) {
  // One unsigned comparison tests both ends of the range: '@' gives -1, which wraps to a huge
  // number and fails, while 'Z' gives 25 and becomes 'z'.
  return sc(c) + ((unsigned)(c - 'A') < 26u ? 32u : 0u);
}

// For "ab" the tail loop gives 5381 * 33 + 97 = 177670, then 177670 * 33 + 98 = 5863208.
template <uint32_t (*CHAR)(unsigned char)>
static inline uint32_t djb2(const unsigned char *p) {
  size_t n = strlen((const char *)p);
  uint32_t h = 5381;
  for (; n >= 8; n -= 8, p += 8)
    h = h * pow33(8) + CHAR(p[0]) * pow33(7) + CHAR(p[1]) * pow33(6) + CHAR(p[2]) * pow33(5) +
        CHAR(p[3]) * pow33(4) + CHAR(p[4]) * pow33(3) + CHAR(p[5]) * pow33(2) + CHAR(p[6]) * 33u + CHAR(p[7]);
  for (; n > 0; n--, p++)
    h = h * 33 + CHAR(*p);
  return h;
}

extern "C" uint32_t string_hash(const void *s) {
  return djb2<sc>((const unsigned char *)s);
}

// Strings differing only in ASCII case hash alike, as a table using string_cmp_nocase needs; with
// string_hash they could fall into different buckets.
extern "C" uint32_t string_hash_nocase(const void *s) {
  return djb2<sc_lower>((const unsigned char *)s);
}

/* ---- Keyed string hash ------------------------------------------------ */

static uint64_t sip_key[2];
// The key is drawn once, at the first keyed hash, and then stays fixed; a new key would leave
// stored entries in the wrong buckets. Values therefore hold only within one run.
static bool sip_keyed = false;

static void sip_draw_key(void) {
  bool got = false;
#if defined(__linux__)
  // A failed or short read counts as no key and leads to the fallback below.
  got = getrandom(sip_key, sizeof sip_key, 0) == (ssize_t)sizeof sip_key;
#elif defined(__APPLE__)
  arc4random_buf(sip_key, sizeof sip_key);
  got = true;
#endif
  if (!got) {
    /* Without a random source the key still differs between runs, which is
     * what keeps a crafted file from being slow everywhere. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    sip_key[0] = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ (uint64_t)(uintptr_t)&ts;
    sip_key[1] = ((uint64_t)getpid() << 40) ^ (uint64_t)(uintptr_t)sip_key ^ 0x9e3779b97f4a7c15ull;
  }
  sip_keyed = true;
}

// b must be 1 to 63, since shifting a 64-bit value by 64 is undefined.
static inline uint64_t rotl64(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// Assigns to its arguments and evaluates them repeatedly, so they must be plain variables.
#define SIP_ROUND(v0, v1, v2, v3) \
  do {                            \
    v0 += v1;                     \
    v1 = rotl64(v1, 13);          \
    v1 ^= v0;                     \
    v0 = rotl64(v0, 32);          \
    v2 += v3;                     \
    v3 = rotl64(v3, 16);          \
    v3 ^= v2;                     \
    v0 += v3;                     \
    v3 = rotl64(v3, 21);          \
    v3 ^= v0;                     \
    v2 += v1;                     \
    v1 = rotl64(v1, 17);          \
    v1 ^= v2;                     \
    v2 = rotl64(v2, 32);          \
  } while (0)

// SipHash with one round per 8-byte block and three closing rounds, cut to 32 bits.
extern "C" uint32_t string_hash_keyed(const void *s) {
  if (!sip_keyed)
    sip_draw_key();
  const unsigned char *p = (const unsigned char *)s;
  size_t n = strlen((const char *)p);
  uint64_t v0 = sip_key[0] ^ 0x736f6d6570736575ull, v1 = sip_key[1] ^ 0x646f72616e646f6dull;
  uint64_t v2 = sip_key[0] ^ 0x6c7967656e657261ull, v3 = sip_key[1] ^ 0x7465646279746573ull;
  // Taken before the loop consumes n. The low 8 bits of the length fill the top byte, and the at
  // most 7 leftover bytes go below it: a 10-byte string puts 10 on top of its last 2 bytes.
  uint64_t last = (uint64_t)n << 56;
  for (; n >= 8; n -= 8, p += 8) {
    // Assembling the word byte by byte gives the same value on either byte order and needs no
    // alignment.
    uint64_t m = 0;
    for (int i = 0; i < 8; i++)
      m |= (uint64_t)p[i] << (8 * i);
    v3 ^= m;
    SIP_ROUND(v0, v1, v2, v3);
    v0 ^= m;
  }
  for (size_t i = 0; i < n; i++)
    last |= (uint64_t)p[i] << (8 * i);
  v3 ^= last;
  SIP_ROUND(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  SIP_ROUND(v0, v1, v2, v3);
  SIP_ROUND(v0, v1, v2, v3);
  SIP_ROUND(v0, v1, v2, v3);
  uint64_t h = v0 ^ v1 ^ v2 ^ v3;
  // Folds the upper half into the lower, so the 32-bit result depends on all 64 bits.
  return (uint32_t)(h ^ (h >> 32));
}

// Zero means equal, which is all a table looks at.
extern "C" int string_cmp(const void *s, const void *t) {
  return strcmp((const char *)s, (const char *)t);
}

extern "C" int string_cmp_nocase(const void *s, const void *t) {
  return strcasecmp((const char *)s, (const char *)t);
}
