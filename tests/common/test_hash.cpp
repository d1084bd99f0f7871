#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "hash.h"
#include "qzdebug.h"
#include "support.h"
#include "vector.h"

namespace {

// Keys that are never dereferenced by the default functions.
void *fake(uintptr_t v) {
  // Turns a small number into a pointer so that it can serve as key or value. Such a key must not
  // be given to a table that uses the string functions, because those read the memory behind it.
  return reinterpret_cast<void *>(v);
}

std::string ptr_text(const void *p) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Routes the debug-out file into a temporary file for one test.
class DebugOut {
 public:
  // Swaps the global debug stream, so one instance at a time may exist, and it must be created
  // before the output it should catch.
  DebugOut() {
    gFile = tmpfile();
  }
  // Closing the stream also deletes the temporary file; the null reset keeps later code from
  // writing to a closed stream.
  ~DebugOut() {
    fclose(gFile);
    gFile = nullptr;
  }
  // Returns everything written so far. The flush and rewind are needed to switch the stream from
  // writing to reading, and reading to the end leaves the position there, so later output is
  // appended.
  std::string text() {
    fflush(gFile);
    std::string s;
    rewind(gFile);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, gFile)) > 0)
      s.append(buf, n);
    return s;
  }
};

// Copies the elements as text, so it suits only key vectors of tables with string keys. The copies
// stay valid after the vector is destroyed.
std::vector<std::string> strings_of(Vector *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back(static_cast<const char *>(vec_elementAt(v, i)));
  return out;
}

}  // namespace

TEST(StringHash, Djb2Values) {
  // Worked values: "a" gives 5381 * 33 + 97 = 177670, and "ab" gives 177670 * 33 + 98 = 5863208.
  // The byte 0xe9 counts as -23, so it gives 177573 - 23 = 177550.
  struct {
    const char *s;
    uint32_t exact, nocase;
  } cases[] = {
      {"", 5381, 5381},
      {"a", 177670, 177670},
      {"ab", 5863208, 5863208},
      {"hello", 261238937, 261238937},
      {"Hello", 223289465, 261238937},
      // Bytes from 0x80 up add their negative signed values, and are not
      // folded by the case-blind hash.
      {"\xe9", 177550, 177550},
      {"\xc9", 177518, 177518},
      {"caf\xc3\xa9", 255153275, 255153275},
      {"The quick brown fox jumps over the lazy dog", 885799134, 2012963070},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(string_hash(c.s), c.exact) << c.s;
    EXPECT_EQ(string_hash_nocase(c.s), c.nocase) << c.s;
  }
  EXPECT_EQ(string_hash_nocase("MiXeD-Case_42"), string_hash("mixed-case_42"));
  EXPECT_NE(string_hash("ABC"), string_hash("abc"));
  EXPECT_EQ(string_cmp("abc", "abc"), 0);
  EXPECT_LT(string_cmp("abc", "abd"), 0);
  EXPECT_EQ(string_cmp_nocase("ABC", "abc"), 0);
  EXPECT_NE(string_cmp_nocase("ABC", "abd"), 0);
}

// Plain one-character-at-a-time djb2, as the definition reads.
static uint32_t reference_djb2(const std::string &s, bool nocase) {
  uint32_t h = 5381;
  for (char ch : s) {
    // The cast fixes the sign of bytes from 0x80 up, whatever the platform's plain char does.
    int c = static_cast<signed char>(ch);
    if (nocase && c >= 'A' && c <= 'Z')
      c += 'a' - 'A';
    // Unsigned arithmetic wraps modulo 2^32, so adding a converted negative value subtracts it.
    h = h * 33 + static_cast<uint32_t>(c);
  }
  return h;
}

// Blocks of "ab" and "bA" have one djb2 value, so every string of 10 such
// blocks collides there; the keyed hash must spread them like any others.
// The key is new in every run, so the bounds must hold for any key in
// practice: each of 101 buckets stays empty after 1,024 values with
// probability e^(-1024/101), 1 in 25,000, so asking for all 101 failed one
// run in 250; twelve empty buckets, or five colliding pairs of values, come
// up less than once in 10^20 runs.
TEST(StringHashKeyed, SpreadsWhatDjb2Collides) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; i++) {
    std::string k;
    for (int b = 0; b < 10; b++)
      k += (i >> b) & 1 ? "bA" : "ab";
    keys.push_back(k);
  }
  std::set<uint32_t> djb, keyed, buckets;
  for (const std::string &k : keys) {
    djb.insert(string_hash(k.c_str()));
    keyed.insert(string_hash_keyed(k.c_str()));
    buckets.insert(string_hash_keyed(k.c_str()) % 101);
    EXPECT_EQ(string_hash_keyed(k.c_str()), string_hash_keyed(std::string(k).c_str()));
  }
  EXPECT_EQ(djb.size(), 1u);
  EXPECT_GE(keyed.size(), 1020u);
  EXPECT_GE(buckets.size(), 90u);
}

// What is slow in one run must not be slow in every run.
TEST(StringHashKeyed, EachProcessDrawsItsOwnKey) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    qzt::RunResult r = qzt::run({qzt::probe_path("keyed_hash"), "same text"});
    ASSERT_EQ(r.code(), 0) << r.err;
    seen.insert(r.out);
  }
  EXPECT_GE(seen.size(), 3u);
}

TEST(StringHash, MatchesTheDefinitionForEveryLengthAndByte) {
  std::string s;
  uint32_t seed = 1;
  // The string grows by one byte per round, so lengths 0 to 69 are checked and a mistake in
  // handling a tail at any of them would show.
  for (int len = 0; len < 70; len++) {
    EXPECT_EQ(string_hash(s.c_str()), reference_djb2(s, false)) << len;
    EXPECT_EQ(string_hash_nocase(s.c_str()), reference_djb2(s, true)) << len;
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    seed = seed * 1103515245u + 12345u;
    // The result lies in 1 to 255; a zero byte would end the C string early while the reference
    // went on hashing.
    s.push_back(static_cast<char>(1 + (seed >> 16) % 255));
  }
  // Every non-NUL byte on its own, and around the letters' edges.
  for (int b = 1; b < 256; b++) {
    std::string one(9, static_cast<char>(b));
    EXPECT_EQ(string_hash(one.c_str()), reference_djb2(one, false)) << b;
    EXPECT_EQ(string_hash_nocase(one.c_str()), reference_djb2(one, true)) << b;
  }
}

TEST(HashTable, InsertLookupRemove) {
  // Twenty keys in seven buckets force at least one chain of three or more entries, so lookups and
  // removals have to follow links.
  HashTable *h = hash_new(7, string_hash, string_cmp);
  std::string keys[20];
  int values[20];
  for (int i = 0; i < 20; i++) {
    keys[i] = "key" + std::to_string(i);
    EXPECT_EQ(hash_insert(h, keys[i].c_str(), &values[i]), 1);
  }
  EXPECT_EQ(hash_count(h), 20u);
  // A different pointer with equal text is the same key.
  std::string probe = "key7";
  EXPECT_EQ(hash_lookup(h, probe.c_str()), &values[7]);
  EXPECT_EQ(hash_haskey(h, probe.c_str()), 1);
  // Inserting an existing key is refused with 0 and leaves the old value in place, as the next
  // lookup shows.
  EXPECT_EQ(hash_insert(h, probe.c_str(), &values[0]), 0);
  EXPECT_EQ(hash_lookup(h, "key7"), &values[7]);
  EXPECT_EQ(hash_count(h), 20u);

  EXPECT_EQ(hash_remove(h, "key7"), &values[7]);
  EXPECT_EQ(hash_remove(h, "key7"), nullptr);
  EXPECT_EQ(hash_lookup(h, "key7"), nullptr);
  EXPECT_EQ(hash_haskey(h, "key7"), 0);
  EXPECT_EQ(hash_count(h), 19u);
  for (int i = 0; i < 20; i++) {
    if (i != 7) {
      EXPECT_EQ(hash_lookup(h, keys[i].c_str()), &values[i]) << i;
    }
  }

  // Clearing drops the entries but leaves the table usable, unlike destroying it.
  hash_clear(h);
  EXPECT_EQ(hash_count(h), 0u);
  EXPECT_EQ(hash_lookup(h, "key1"), nullptr);
  EXPECT_EQ(hash_insert(h, "key1", &values[1]), 1);
  EXPECT_EQ(hash_lookup(h, "key1"), &values[1]);
  hash_destroy(h);
  hash_destroy(nullptr);
}

TEST(HashTable, DefaultFunctionsUseTheLow32BitsAndIdentity) {
  HashTable *h = hash_new(5, nullptr, nullptr);
  // Same low 32 bits: one bucket, told apart by the pointer compare.
  void *a = fake(0x100000010u), *b = fake(0x200000010u);
  EXPECT_EQ(hash_insert(h, a, fake(1)), 1);
  EXPECT_EQ(hash_insert(h, b, fake(2)), 1);
  EXPECT_EQ(hash_lookup(h, a), fake(1));
  EXPECT_EQ(hash_lookup(h, b), fake(2));
  uint32_t bucket = 0x10u % 5;
  ASSERT_NE(h->buckets[bucket], nullptr);
  EXPECT_EQ(h->buckets[bucket]->key, a);
  ASSERT_NE(h->buckets[bucket]->next, nullptr);
  EXPECT_EQ(h->buckets[bucket]->next->key, b);
  // Equal text, different pointers: different keys.
  std::string s1 = "x", s2 = "x";
  EXPECT_EQ(hash_insert(h, s1.c_str(), fake(3)), 1);
  EXPECT_EQ(hash_insert(h, s2.c_str(), fake(4)), 1);
  EXPECT_EQ(hash_count(h), 4u);
  hash_destroy(h);
}

TEST(HashTable, ReplaceKeepsAStoredNull) {
  HashTable *h = hash_new(3, string_hash, string_cmp);
  // Replacing an absent key acts as an insert and also returns 1, so the result doesn't tell the
  // two cases apart.
  EXPECT_EQ(hash_replace(h, "absent", fake(1)), 1);
  EXPECT_EQ(hash_lookup(h, "absent"), fake(1));
  EXPECT_EQ(hash_replace(h, "absent", fake(2)), 1);
  EXPECT_EQ(hash_lookup(h, "absent"), fake(2));
  EXPECT_EQ(hash_count(h), 1u);

  ASSERT_EQ(hash_insert(h, "null", nullptr), 1);
  // A stored null blocks the replacement: the call returns 0 and the null stays. Since lookup
  // returns null for an absent key too, hash_haskey is what proves the entry exists.
  EXPECT_EQ(hash_replace(h, "null", fake(3)), 0);
  EXPECT_EQ(hash_haskey(h, "null"), 1);
  EXPECT_EQ(hash_lookup(h, "null"), nullptr);
  EXPECT_EQ(hash_count(h), 2u);
  hash_destroy(h);
}

// Records each visited entry. A non-zero result ends the walk and becomes the result of
// hash_foreach, here 42 after two entries.
static int stop_at_second(void *arg, const void *key, void *value) {
  auto *seen = static_cast<std::vector<std::pair<std::string, void *>> *>(arg);
  seen->emplace_back(static_cast<const char *>(key), value);
  return seen->size() == 2 ? 42 : 0;
}

// Receives the table itself as its argument and removes the entry being visited, so the walk can't
// rely on that entry after the callback returns.
static int remove_each(void *arg, const void *key, void *) {
  hash_remove(static_cast<HashTable *>(arg), key);
  return 0;
}

TEST(HashTable, WalksInBucketAndChainOrder) {
  // One bucket: the chain keeps insertion order.
  HashTable *h = hash_new(1, string_hash, string_cmp);
  const char *names[] = {"c", "a", "d", "b"};
  for (int i = 0; i < 4; i++)
    hash_insert(h, names[i], fake(10 + i));

  std::vector<std::pair<std::string, void *>> seen;
  EXPECT_EQ(hash_foreach(h, &seen, stop_at_second), 42);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "c");
  EXPECT_EQ(seen[1].second, fake(11));

  Vector *keys = hash_keys(h);
  Vector *values = hash_values(h);
  EXPECT_EQ(strings_of(keys), (std::vector<std::string>{"c", "a", "d", "b"}));
  ASSERT_EQ(vec_size(values), 4u);
  for (uint32_t i = 0; i < 4; i++)
    EXPECT_EQ(vec_elementAt(values, i), fake(10 + i));
  vec_destroy(keys);
  vec_destroy(values);

  // A removed key goes to the end of the chain when replaced.
  hash_replace(h, "a", fake(99));
  keys = hash_keys(h);
  EXPECT_EQ(strings_of(keys), (std::vector<std::string>{"c", "d", "b", "a"}));
  vec_destroy(keys);

  // The walk survives removal of the entry it is visiting.
  EXPECT_EQ(hash_foreach(h, h, remove_each), 0);
  EXPECT_EQ(hash_count(h), 0u);
  keys = hash_keys(h);
  EXPECT_EQ(vec_size(keys), 0u);
  vec_destroy(keys);
  hash_destroy(h);

  // Several buckets: index order, and keys and values in step.
  h = hash_new(13, nullptr, nullptr);
  // Keys are 7, 14, up to 280, and each value is its key plus one, which lets the loop below pair
  // the two vectors without another lookup.
  for (uintptr_t k = 1; k <= 40; k++)
    hash_insert(h, fake(k * 7), fake(k * 7 + 1));
  keys = hash_keys(h);
  values = hash_values(h);
  ASSERT_EQ(vec_size(keys), 40u);
  uint32_t last_bucket = 0;
  for (uint32_t i = 0; i < 40; i++) {
    uintptr_t k = reinterpret_cast<uintptr_t>(vec_elementAt(keys, i));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vec_elementAt(values, i)), k + 1);
    uint32_t b = static_cast<uint32_t>(k) % 13;
    // Bucket numbers may repeat but must not fall, which is what walking the buckets in index
    // order means.
    EXPECT_GE(b, last_bucket);
    last_bucket = b;
  }
  vec_destroy(keys);
  vec_destroy(values);
  hash_destroy(h);
}

TEST(HashTable, RehashKeepsEveryEntryAndChainOrder) {
  // With a single bucket the chain is simply 1 to 40 in insertion order, a known starting point
  // for the redistribution.
  HashTable *h = hash_new(1, nullptr, nullptr);
  for (uintptr_t k = 1; k <= 40; k++)
    hash_insert(h, fake(k), fake(k + 100));
  ASSERT_EQ(hash_rehash(h, 7), 1);
  EXPECT_EQ(h->size, 7u);
  EXPECT_EQ(hash_count(h), 40u);
  // Keys of one bucket keep the order in which they were inserted.
  Vector *keys = hash_keys(h);
  ASSERT_EQ(vec_size(keys), 40u);
  uintptr_t prev = 0;
  for (uint32_t i = 0; i < 40; i++) {
    uintptr_t k = reinterpret_cast<uintptr_t>(vec_elementAt(keys, i));
    EXPECT_EQ(hash_lookup(h, fake(k)), fake(k + 100));
    // Only neighbours from the same bucket are compared. For example, 1, 8 and 15 all land in
    // bucket 1 and must stay in that order, while a step to the next bucket may go down, as from
    // 35 to 1.
    if (i > 0 && k % 7 == prev % 7) {
      EXPECT_GT(k, prev);
    }
    prev = k;
  }
  vec_destroy(keys);
  hash_destroy(h);

  // A tracked table keeps its size, so its report stays true.
  hash_track(1);
  h = hash_new(3, nullptr, nullptr);
  hash_insert(h, fake(1), fake(2));
  EXPECT_EQ(hash_rehash(h, 11), 0);
  EXPECT_EQ(h->size, 3u);
  EXPECT_EQ(hash_lookup(h, fake(1)), fake(2));
  hash_destroy(h);
}

TEST(HashTable, CopyAndClone) {
  HashTable *src = hash_new(3, string_hash, string_cmp);
  const char *names[] = {"one", "two", "three", "four", "five"};
  for (int i = 0; i < 5; i++)
    hash_insert(src, names[i], fake(i + 1));
  Vector *src_keys = hash_keys(src);

  // With a null destination, the copy creates a new table with the source's size.
  HashTable *clone = hash_copy(nullptr, src);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, src);
  EXPECT_EQ(clone->size, 3u);
  EXPECT_EQ(hash_count(clone), 5u);
  Vector *clone_keys = hash_keys(clone);
  EXPECT_EQ(strings_of(clone_keys), strings_of(src_keys));
  vec_destroy(clone_keys);
  // The clone is independent of its source.
  hash_remove(clone, "one");
  EXPECT_EQ(hash_lookup(src, "one"), fake(1));

  // Different size: the destination takes the source's, keeps its functions.
  HashTable *dest = hash_new(11, string_hash_nocase, string_cmp_nocase);
  hash_insert(dest, "old", fake(77));
  EXPECT_EQ(hash_copy(dest, src), dest);
  EXPECT_EQ(dest->size, 3u);
  EXPECT_EQ(dest->hash, string_hash_nocase);
  EXPECT_EQ(hash_count(dest), 5u);
  EXPECT_EQ(hash_lookup(dest, "old"), nullptr);
  Vector *dest_keys = hash_keys(dest);
  EXPECT_EQ(strings_of(dest_keys), strings_of(src_keys));
  vec_destroy(dest_keys);

  // Copying a table onto itself leaves it as it was.
  EXPECT_EQ(hash_copy(src, src), src);
  EXPECT_EQ(hash_count(src), 5u);
  Vector *again = hash_keys(src);
  EXPECT_EQ(strings_of(again), strings_of(src_keys));
  vec_destroy(again);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(hash_lookup(src, names[i]), fake(i + 1));

  // No source: the destination is destroyed.
  EXPECT_EQ(hash_copy(dest, nullptr), nullptr);
  EXPECT_EQ(hash_copy(nullptr, nullptr), nullptr);
  vec_destroy(src_keys);
  hash_destroy(clone);
  hash_destroy(src);
}

TEST(HashTableDeath, ZeroSizeIsAProgrammingError) {
  EXPECT_DEATH(
      hash_new(0, nullptr, nullptr),
      "^Assertion failed: \\(size != 0\\), function hash_new_func, file common/hash\\.cpp, line [0-9]+\\.\n");
}

// Kept ahead of the tracking tests, for runs of the whole program in one
// process.
TEST(HashTracking, NoReportWhenNothingWasTracked) {
  DebugOut out;
  hash_new(3, nullptr, nullptr);
  hash_report();
  EXPECT_EQ(out.text(), "");
}

TEST(HashTracking, StatisticsAndClashTrace) {
  DebugOut out;
  hash_track(1);
  // The record stores the line of the hash_new call, so that call must stay on the very next line;
  // even a comment between them would break the check.
  int line = __LINE__ + 1;
  HashTable *h = hash_new(1, string_hash, string_cmp);
  ASSERT_NE(h->debug, nullptr);
  EXPECT_EQ(h->debug->table, h);
  EXPECT_EQ(h->debug->flags, (uint32_t)HASH_TRACK_ALIVE);
  EXPECT_STREQ(h->debug->file, "tests/common/test_hash.cpp");
  EXPECT_EQ(h->debug->line, (uint32_t)line);
  EXPECT_EQ(h->debug->capacity, 1u);

  // A one-bucket table is a list: the n-th key passes n - 1 entries.
  static const char *keys[] = {"k1", "k2", "k3", "k4"};
  int insert_line[4];
  for (int i = 0; i < 4; i++) {
    insert_line[i] = __LINE__ + 1;
    EXPECT_EQ(hash_insert(h, keys[i], fake(i + 1)), 1);
  }
  HashTrack *t = h->debug;
  EXPECT_EQ(t->clashes, 0u + 1 + 2 + 3);
  // util counts buckets in use, while max_usage counts entries, so four keys in one bucket give 1
  // and 4.
  EXPECT_EQ(t->util, 1u);
  EXPECT_EQ(t->max_util, 1u);
  EXPECT_EQ(t->max_usage, 4u);

  // A refused duplicate changes no statistic and writes no trace.
  EXPECT_EQ(hash_insert(h, "k2", fake(9)), 0);
  EXPECT_EQ(t->clashes, 6u);
  EXPECT_EQ(t->max_usage, 4u);

  std::string expected;
  // Starts at 1 because the first key meets an empty bucket and writes no trace. For i = 2 the
  // text reads "(3/1) clashed 2 times": three entries, one bucket, two entries passed.
  for (int i = 1; i < 4; i++) {
    char loc[64], text[256];
    // The prefix uses the bare file name and the inserting line, padded to 20 columns; the rest of
    // the trace uses the full path and the creating line.
    snprintf(loc, sizeof loc, "test_hash.cpp:%d", insert_line[i]);
    snprintf(text, sizeof text,
             "%-20s> HASH @ tests/common/test_hash.cpp:%d (%d/1) clashed %d times inserting (%s,%s)\n", loc,
             line, i + 1, i, ptr_text(keys[i]).c_str(), ptr_text(fake(i + 1)).c_str());
    expected += text;
  }
  EXPECT_EQ(out.text(), expected);

  // Emptying the bucket lowers util; the high-water marks stay.
  for (int i = 0; i < 4; i++)
    hash_remove(h, keys[i]);
  EXPECT_EQ(t->util, 0u);
  EXPECT_EQ(t->max_util, 1u);
  // Removing an absent key must not lower util again; an unsigned count would wrap below zero.
  EXPECT_EQ(hash_remove(h, "k1"), nullptr);
  EXPECT_EQ(t->util, 0u);

  // Several buckets: util counts buckets in use.
  HashTable *w = hash_new(10, nullptr, nullptr);
  // Keys 0 to 4 take five buckets. Key 10 then joins key 0 in bucket 0, since 10 % 10 is 0, adding
  // one clash but no bucket. Key 0 is a null pointer and still a valid key.
  for (uintptr_t k = 0; k < 5; k++)
    hash_insert(w, fake(k), nullptr);
  hash_insert(w, fake(10), nullptr);
  EXPECT_EQ(w->debug->util, 5u);
  EXPECT_EQ(w->debug->clashes, 1u);
  EXPECT_EQ(w->debug->flags, (uint32_t)(HASH_TRACK_ALIVE | HASH_TRACK_VOIDCMP | HASH_TRACK_VOIDHASH));
  hash_remove(w, fake(0));
  EXPECT_EQ(w->debug->util, 5u);  // bucket 0 still holds key 10
  hash_clear(w);
  EXPECT_EQ(w->debug->util, 0u);
  EXPECT_EQ(w->debug->max_util, 5u);
  EXPECT_EQ(w->debug->max_usage, 6u);

  // The pointer is saved first because w can't be read once destroyed. The tracking record
  // outlives its table and only loses its alive flag.
  HashTrack *wt = w->debug;
  hash_destroy(w);
  EXPECT_EQ(wt->flags & HASH_TRACK_ALIVE, 0u);
  hash_destroy(h);
}

TEST(HashTracking, ReportLayout) {
  DebugOut out;
  hash_track(1);
  int line1 = __LINE__ + 1;
  HashTable *busy = hash_new(2, string_hash, string_cmp);
  int line2 = __LINE__ + 1;
  HashTable *plain = hash_new(5, nullptr, nullptr);
  int line3 = __LINE__ + 1;
  HashTable *dead = hash_new(7, string_hash_nocase, nullptr);
  const char *keys[] = {"a", "b", "c", "d", "e"};
  // The hashes of a, c and e are even and those of b and d odd, so the two chains hold three and
  // two keys. Clashes are 0 + 1 + 2 in one and 0 + 1 in the other, 4 in total.
  for (const char *k : keys)
    hash_insert(busy, k, nullptr);
  hash_insert(plain, fake(1), nullptr);
  hash_insert(plain, fake(2), nullptr);
  hash_insert(dead, "x", nullptr);
  // Taken before dead is destroyed, since its record is still needed for the report.
  HashTrack *tb = busy->debug, *tp = plain->debug, *td = dead->debug;
  // Clones are not listed.
  int line4 = __LINE__ + 1;
  HashTable *clone = hash_clone(busy);
  ASSERT_NE(clone->debug, nullptr);
  EXPECT_EQ(clone->debug->table, clone);
  EXPECT_EQ(clone->debug->clashes, tb->clashes);
  // Switching tracking off affects tables created from now on; the existing records remain and are
  // reported.
  hash_track(0);
  int line5 = __LINE__ + 1;
  HashTable *untracked = hash_new(3, nullptr, nullptr);
  EXPECT_EQ(untracked->debug, nullptr);
  // Destroyed before the report so that one row shows a table that is no longer alive.
  hash_destroy(dead);

  // The two tables without clashes come by record address, higher first.
  ASSERT_GT(tb->clashes, 0u);
  HashTrack *hi = tp > td ? tp : td, *lo = tp > td ? td : tp;
  // Builds the expected row from the record's own counters, which tests layout alone. The table
  // pointer is only printed, so the address of a destroyed table will do.
  auto row = [&](HashTrack *t, HashTable *table, int line) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "# %s    tests/common/test_hash.cpp:%d    %u/%u    %u/%u    %u    %c    %c    %c\n",
             ptr_text(table).c_str(), line, t->max_util, t->capacity, t->max_usage, t->capacity, t->clashes,
             t->flags & HASH_TRACK_VOIDCMP ? 'Y' : 'n', t->flags & HASH_TRACK_VOIDHASH ? 'Y' : 'n',
             t->flags & HASH_TRACK_ALIVE ? 'Y' : 'n');
    return std::string(buf);
  };
  hash_report();
  // The busy table's clash traces come first.
  std::string text = out.text();
  size_t start = text.find("# Hash Table Master List:\n");
  ASSERT_NE(start, std::string::npos) << text;
  text = text.substr(start);
  EXPECT_EQ(
      text.rfind("# Hash Table Master List:\n"
                 "# ptr    file:line    max_util/capacity    max_usage/capacity    clashes    voidcmp    "
                 "voidhash    alive\n",
                 0),
      0u)
      << text;
  // Every table of this test has its line (other tables made earlier in the
  // same process may stand between them), in the report's order.
  size_t at_busy = text.find(row(tb, busy, line1));
  size_t at_hi = hi == tp ? text.find(row(tp, plain, line2)) : text.find(row(td, td->table, line3));
  size_t at_lo = lo == tp ? text.find(row(tp, plain, line2)) : text.find(row(td, td->table, line3));
  ASSERT_NE(at_busy, std::string::npos) << text;
  ASSERT_NE(at_hi, std::string::npos) << text;
  ASSERT_NE(at_lo, std::string::npos) << text;
  EXPECT_LT(at_busy, at_hi);
  EXPECT_LT(at_hi, at_lo);
  // The trailing space ends the line number, so a longer number starting with the same digits
  // isn't mistaken for it. Neither the clone nor the untracked table may appear.
  EXPECT_EQ(text.find("test_hash.cpp:" + std::to_string(line4) + " "), std::string::npos);
  EXPECT_EQ(text.find("test_hash.cpp:" + std::to_string(line5) + " "), std::string::npos);
  EXPECT_EQ(text.find("No hash tables"), std::string::npos);

  // The figures themselves, not only the layout.
  EXPECT_NE(text.find(":" + std::to_string(line1) + "    2/2    5/2    4    n    n    Y\n"),
            std::string::npos);
  EXPECT_NE(text.find(":" + std::to_string(line2) + "    2/5    2/5    0    Y    Y    Y\n"),
            std::string::npos);
  // This table has its own hash but the default compare, hence Y then n; the last n marks it as
  // destroyed.
  EXPECT_NE(text.find(":" + std::to_string(line3) + "    1/7    1/7    0    Y    n    n\n"),
            std::string::npos);
  hash_destroy(clone);
  hash_destroy(busy);
  hash_destroy(plain);
  hash_destroy(untracked);
}
