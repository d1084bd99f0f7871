/* Hash table: separate chaining over a bucket count fixed at creation, with
 * pluggable hash and compare functions, plus the string hash functions.
 *
 * The table never owns its keys or values. Entries of every table are
 * recycled through one process-wide free list. With container tracking on
 * (debug option "adt"), every table created gets a HashTrack record with
 * usage and collision statistics; colliding inserts are traced and
 * hash_report writes a summary into the debug-out file. */
#ifndef QZ_HASH_H
#define QZ_HASH_H

#include <stdint.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* key -> 32-bit hash. */
typedef uint32_t (*HashFunc)(const void *key);
/* (key looked for, stored key) -> 0 when they are the same key. */
typedef int (*HashCompare)(const void *key, const void *stored);
/* Walk callback of hash_foreach: a non-zero result stops the walk. */
typedef int (*HashForeachFunc)(void *arg, const void *key, void *value);

typedef struct HashEntry {
  void *value;
  const void *key;
  struct HashEntry *next; /* next of the same chain, or of the free list */
} HashEntry;

/* Bits of HashTrack.flags. */
enum {
  HASH_TRACK_ALIVE = 1,    /* the table has not been destroyed */
  HASH_TRACK_VOIDCMP = 2,  /* created with the default compare */
  HASH_TRACK_VOIDHASH = 4, /* created with the default hash */
};

typedef struct HashTrack {
  struct HashTable *table;
  uint32_t flags;
  const char *file; /* creator's source file (not copied) */
  uint32_t line;    /* creator's line */
  uint32_t capacity;
  uint32_t max_usage; /* largest count the table has had */
  uint32_t max_util;  /* largest value util has had */
  uint32_t util;      /* buckets in use */
  uint32_t clashes;   /* entries passed by inserts before appending */
} HashTrack;

typedef struct HashTable {
  uint32_t size;  /* bucket count, never 0 */
  uint32_t count; /* entries */
  HashFunc hash;
  HashCompare cmp;
  HashEntry **buckets; /* size chain heads */
  HashTrack *debug;    /* NULL when the table is not tracked */
} HashTable;

/* NULL hash: the low 32 bits of the key's address; NULL compare: pointer
 * identity. Asserts "size != 0". */
HashTable *hash_new_func(uint32_t size, HashFunc hash, HashCompare cmp, const char *file, int line);
/* 1 when the key was added, 0 (and nothing changed) when it is present. */
int hash_insert_func(HashTable *h, const void *key, void *value, const char *file, int line);
void *hash_lookup(HashTable *h, const void *key);
int hash_haskey(HashTable *h, const void *key);
/* The removed entry's value, NULL when the key is absent. */
void *hash_remove(HashTable *h, const void *key);
/* Stores value under key in place of any non-NULL value; the insert's result. */
int hash_replace(HashTable *h, const void *key, void *value);
uint32_t hash_count(HashTable *h);
/* fn(arg, key, value) for every entry in bucket and chain order; the first
 * non-zero result stops the walk and is returned. */
int hash_foreach(HashTable *h, void *arg, HashForeachFunc fn);
/* New vectors of the keys (values) in bucket and chain order. */
Vector *hash_keys(HashTable *h);
Vector *hash_values(HashTable *h);
void hash_clear(HashTable *h);
/* NULL src destroys dest and gives NULL; NULL dest gives a clone. */
HashTable *hash_copy_func(HashTable *dest, HashTable *src, const char *file, int line);
HashTable *hash_clone_func(HashTable *src, const char *file, int line);
void hash_destroy(HashTable *h);
/* Moves every entry into a new array of size buckets, each chain keeping
 * its order; 1 when done, 0 for a tracked table, which keeps its size. The
 * string cache grows its table this way. */
int hash_rehash(HashTable *h, uint32_t size);

void hash_track(unsigned char on);
/* Writes the master list of tracked tables into the debug-out file. */
void hash_report(void);

/* djb2 over the characters taken as signed char. */
uint32_t string_hash(const void *s);
/* The same over the ASCII-lower-cased characters. */
uint32_t string_hash_nocase(const void *s);
int string_cmp(const void *s, const void *t);
/* SipHash-1-3 of the string's bytes under a key drawn once per process,
 * cut to 32 bits. For internal indexes whose order nobody sees (the string
 * cache, name indexes of file readers): no input can choose its collisions,
 * where djb2's are trivial to make. Pairs with string_cmp. */
uint32_t string_hash_keyed(const void *s);
int string_cmp_nocase(const void *s, const void *t);

QZ_END_DECLS

/* Entry points with the caller's position filled in. */
#define hash_new(size, hash, cmp) hash_new_func((size), (hash), (cmp), __FILE__, __LINE__)
#define hash_insert(h, key, value) hash_insert_func((h), (key), (value), __FILE__, __LINE__)
#define hash_copy(dest, src) hash_copy_func((dest), (src), __FILE__, __LINE__)
#define hash_clone(src) hash_clone_func((src), __FILE__, __LINE__)

#endif
