#include "skiplist.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

namespace {

// Keys are never dereferenced, so any value serves as a key.
void *P(uintptr_t v) {
  return (void *)v;
}

// The order of the default functions: low 32 bits first, then the whole
// value.
struct DefaultOrder {
  // The cast drops the upper half: 0x100000040 sorts before 0x41, because 0x40 is less than 0x41,
  // although the whole value is larger. Whole values decide just when the low halves are equal.
  bool operator()(uintptr_t a, uintptr_t b) const {
    uint32_t la = (uint32_t)a, lb = (uint32_t)b;
    return la != lb ? la < lb : a < b;
  }
};

// Copies the elements in order; the vector stays with the caller, who has to destroy it.
std::vector<uintptr_t> values_of(Vector *v) {
  std::vector<uintptr_t> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back((uintptr_t)vec_elementAt(v, i));
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a line feed ends at the end of the text. at then becomes size + 1, which
    // also ends the loop. A final line feed adds no empty line, but blank lines in between are
    // kept.
    if (nl == std::string::npos)
      nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Everything written to f so far.
std::string contents(FILE *f) {
  std::string out;
  // A stream open for both writing and reading has to be flushed or repositioned before it changes
  // direction.
  fflush(f);
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

// The text of %p differs between C libraries, so the expected lines are formatted with it too
// instead of being spelled out.
std::string ptr_text(const void *p) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Runs fn in a new process, where the module's process-wide state (the
// generator's seeding, the tracking switch, the master list) starts afresh
// whatever other tests of this program did. fn returns "" when all its
// checks passed, else what failed.
void in_fresh_process(const std::function<std::string()> &fn) {
  // _exit skips destructors and exit handlers and flushes no stream, hence the explicit flush. The
  // empty pattern matches whatever was written, so the exit status alone decides.
  EXPECT_EXIT(
      {
        std::string why = fn();
        fputs(why.c_str(), stderr);
        fflush(stderr);
        _exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string expect_lines(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  std::string why;
  if (got.size() != want.size())
    why += "line count " + std::to_string(got.size()) + " != " + std::to_string(want.size()) + "\n";
  for (size_t i = 0; i < got.size() || i < want.size(); i++) {
    std::string g = i < got.size() ? got[i] : "<none>";
    std::string w = i < want.size() ? want[i] : "<none>";
    if (g != w)
      why += "line " + std::to_string(i) + ":\n  got  [" + g + "]\n  want [" + w + "]\n";
  }
  return why;
}

// Sixteen neighbouring keys share a hash: 0x20 to 0x2f all give 2.
uint32_t div16_hash(const void *key) {
  return (uint32_t)((uintptr_t)key / 16);
}

// The sought key comes first and the stored one second. A smaller key returns 1 and so sorts
// later. Comparing avoids a subtraction, whose 64-bit result would not fit an int.
int reverse_cmp(const void *key, const void *stored) {
  uintptr_t a = (uintptr_t)key, b = (uintptr_t)stored;
  return a < b ? 1 : a > b ? -1 : 0;
}

// The list's head carries a null key, which the dumps print by this name.
const char *key_name(const void *key) {
  return key == NULL ? "NULL" : cache_printf("k%x", (unsigned)(uintptr_t)key);
}

// "" when every level links, in order, a subset of the level below, each
// node standing on exactly its own levels, and level 0 holds count nodes.
std::string structure_problem(SkipList *l) {
  uint32_t n = 0;
  // Counts the nodes and compares each with its successor in one pass. The successor is passed as
  // the sought key, so a result above zero means it belongs later. The test is strict, so a
  // duplicate key counts as out of order.
  for (SkipListNode *x = l->head->forward[0]; x != NULL; x = x->forward[0], n++)
    if (x->forward[0] != NULL && !(x->hash < x->forward[0]->hash || (x->hash == x->forward[0]->hash &&
                                                                     l->cmp(x->forward[0]->key, x->key) > 0)))
      return "level 0 out of order";
  if (n != l->count)
    return "count " + std::to_string(l->count) + " but " + std::to_string(n) + " nodes";
  for (uint32_t k = 1; k < l->head->levels; k++) {
    // Moves along the lower level in step with x on level k, so one pass per level is enough.
    SkipListNode *below = l->head->forward[k - 1];
    for (SkipListNode *x = l->head->forward[k]; x != NULL; x = x->forward[k]) {
      while (below != NULL && below != x) {
        // A node with 3 levels stands on levels 0, 1 and 2. Passing it on level 1 while looking
        // for the next node of level 2 means that level 2 lacks its link.
        if (below->levels > k)
          return "node skipped on level " + std::to_string(k);
        below = below->forward[k - 1];
      }
      // below is null when x was not found further along the lower level, which happens when it is
      // missing there or stands in another order.
      if (below == NULL || x->levels <= k)
        return "level " + std::to_string(k) + " is no subset of the level below";
      below = below->forward[k - 1];
    }
  }
  return "";
}

}  // namespace

// Random inserts, removals and lookups against std::map in the default
// order, over keys of which many share their low 32 bits.
TEST(SkipList, AgreesWithOrderedMapUnderDefaultFunctions) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<uintptr_t> pool;
  // 60 low halves times 4 high halves make 240 keys, each sharing its hash with three others. So
  // few keys make repeated inserts and successful removals frequent.
  for (uintptr_t low = 1; low <= 60; low++)
    for (uintptr_t high = 0; high < 4; high++)
      pool.push_back((high << 32) | (low * 0x1000));
  std::map<uintptr_t, uintptr_t, DefaultOrder> model;
  SkipList *l = skiplist_new(NULL, NULL, NULL);

  for (int step = 0; step < 4000; step++) {
    uintptr_t k = pool[rng() % pool.size()];
    // Values are never zero, because a null result means "not found".
    uintptr_t v = k + 1;
    switch (rng() % 4) {
      case 0:
      case 1: {
        // Adding step gives a repeated key a new value, so an insert that returned 0 but still
        // overwrote the old value would be noticed at the next lookup.
        int added = skiplist_insert(l, P(k), P(v + step));
        bool fresh = model.emplace(k, v + step).second;
        ASSERT_EQ(added, fresh ? 1 : 0);
        break;
      }
      case 2: {
        auto it = model.find(k);
        // Removal returns the stored value, or null for an absent key.
        void *got = skiplist_remove(l, P(k));
        ASSERT_EQ((uintptr_t)got, it == model.end() ? 0 : it->second);
        if (it != model.end())
          model.erase(it);
        break;
      }
      default: {
        auto it = model.find(k);
        ASSERT_EQ((uintptr_t)skiplist_lookup(l, P(k)), it == model.end() ? 0 : it->second);
        ASSERT_EQ(skiplist_haskey(l, P(k)), it == model.end() ? 0 : 1);
        // upper_bound gives the first key after k whether or not k is present, which is what
        // skiplist_lookupAfter must do.
        auto after = model.upper_bound(k);
        ASSERT_EQ((uintptr_t)skiplist_lookupAfter(l, P(k)), after == model.end() ? 0 : after->second);
        uintptr_t at_or_before = 0;
        if (it != model.end())
          at_or_before = it->second;
        else if (model.lower_bound(k) != model.begin())
          at_or_before = std::prev(model.lower_bound(k))->second;
        ASSERT_EQ((uintptr_t)skiplist_lookupAtOrBefore(l, P(k)), at_or_before);
      }
    }
    ASSERT_EQ(skiplist_count(l), model.size());
    ASSERT_EQ((uintptr_t)skiplist_first(l), model.empty() ? 0 : model.begin()->second);
  }

  std::vector<uintptr_t> keys, values;
  for (auto &[k, v] : model) {
    keys.push_back(k);
    values.push_back(v);
  }
  Vector *vk = skiplist_keys(l), *vv = skiplist_values(l);
  EXPECT_EQ(values_of(vk), keys);
  EXPECT_EQ(values_of(vv), values);
  // The vectors of keys and values belong to the caller.
  vec_destroy(vk);
  vec_destroy(vv);

  // The callback's results are ignored: a non-zero one does not stop the
  // walk.
  std::vector<uintptr_t> walked;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the vector it
  // fills travels through the argument.
  skiplist_foreach(l, &walked, [](void *arg, void *key, void *value) {
    auto *w = (std::vector<uintptr_t> *)arg;
    w->push_back((uintptr_t)key);
    w->push_back((uintptr_t)value);
    return 1;
  });
  std::vector<uintptr_t> pairs;
  for (auto &[k, v] : model) {
    pairs.push_back(k);
    pairs.push_back(v);
  }
  EXPECT_EQ(walked, pairs);

  EXPECT_EQ(structure_problem(l), "");

  // Cloning before clearing shows that the copy has nodes of its own: it must still hold the full
  // key list after the original is emptied.
  SkipList *c = skiplist_clone(l);
  skiplist_clear(l);
  EXPECT_EQ(skiplist_count(l), 0u);
  EXPECT_EQ(skiplist_first(l), nullptr);
  Vector *ck = skiplist_keys(c);
  EXPECT_EQ(values_of(ck), keys);
  EXPECT_EQ(structure_problem(c), "");
  vec_destroy(ck);
  skiplist_destroy(c);
  skiplist_destroy(l);
  // A null list is accepted by destroy, and by the key test below, which answers 0.
  skiplist_destroy(NULL);
  EXPECT_EQ(skiplist_haskey(NULL, P(1)), 0);
}

// The merge and filters give what inserts and removals one by one give, on
// lists of similar and of very different sizes, also where they fall back
// to those (lists of other functions, a list against itself).
TEST(SkipList, MergeAndFilterAgreeWithOneByOne) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; round++) {
    std::map<uintptr_t, uintptr_t, DefaultOrder> ma, mb;
    bool other_functions = round % 5 == 4;
    SkipList *a = skiplist_new(NULL, NULL, NULL);
    SkipList *b =
        other_functions ? skiplist_new(div16_hash, reverse_cmp, NULL) : skiplist_new(NULL, NULL, NULL);
    // Sizes: similar, a few against thousands, thousands against a few.
    size_t small = rng() % 5, large = 3000 + rng() % 3000, similar = rng() % 300;
    size_t na = round % 3 == 0 ? similar : round % 3 == 1 ? small : large;
    size_t nb = round % 3 == 0 ? rng() % 300 : round % 3 == 1 ? large : small;
    uintptr_t span = round % 3 == 0 ? 400 : 8000;
    for (size_t i = 0; i < na; i++) {
      uintptr_t k = ((rng() % 3) << 32) | ((rng() % span + 1) << 4);
      if (skiplist_insert(a, P(k), P(k + 1)))
        ma.emplace(k, k + 1);
    }
    for (size_t i = 0; i < nb; i++) {
      uintptr_t k = ((rng() % 3) << 32) | ((rng() % span + 1) << 4);
      if (skiplist_insert(b, P(k), P(k + 2)))
        mb.emplace(k, k + 2);
    }
    // The union keeps a's value for a key in both.
    std::map<uintptr_t, uintptr_t, DefaultOrder> mu = ma;
    mu.insert(mb.begin(), mb.end());
    std::vector<uintptr_t> want_u, want_i, want_d;
    for (auto &[k, v] : mu)
      want_u.push_back(v);
    for (auto &[k, v] : ma)
      (mb.count(k) ? want_i : want_d).push_back(v);

    SkipList *cu = skiplist_clone(a), *ci = skiplist_clone(a), *cd = skiplist_clone(a);
    EXPECT_EQ(skiplist_insertMissing(cu, b), mu.size() - ma.size());
    EXPECT_EQ(skiplist_removeWhere(ci, b, 0), want_d.size());
    EXPECT_EQ(skiplist_removeWhere(cd, b, 1), want_i.size());
    Vector *vu = skiplist_values(cu), *vi = skiplist_values(ci), *vd = skiplist_values(cd);
    EXPECT_EQ(values_of(vu), want_u);
    EXPECT_EQ(values_of(vi), want_i);
    EXPECT_EQ(values_of(vd), want_d);
    for (SkipList *x : {cu, ci, cd})
      EXPECT_EQ(structure_problem(x), "");
    vec_destroy(vu);
    vec_destroy(vi);
    vec_destroy(vd);
    bool a_has_b = std::any_of(mb.begin(), mb.end(), [&](auto &kv) { return ma.count(kv.first) != 0; });
    EXPECT_EQ(skiplist_anyKey(a, b, 1), a_has_b ? 1 : 0);
    EXPECT_EQ(skiplist_anyKey(b, a, 1), a_has_b ? 1 : 0);
    EXPECT_EQ(skiplist_anyKey(a, b, 0), want_d.empty() ? 0 : 1);
    EXPECT_EQ(skiplist_anyKey(b, a, 0), mu.size() == ma.size() ? 0 : 1);
    EXPECT_EQ(skiplist_anyKey(a, a, 0), 0);
    EXPECT_EQ(skiplist_anyKey(a, a, 1), ma.empty() ? 0 : 1);

    EXPECT_EQ(skiplist_insertMissing(cu, cu), 0u);
    EXPECT_EQ(skiplist_removeWhere(cu, cu, 0), 0u);
    EXPECT_EQ(skiplist_removeWhere(cu, cu, 1), mu.size());
    EXPECT_EQ(skiplist_count(cu), 0u);
    for (SkipList *x : {a, b, cu, ci, cd})
      skiplist_destroy(x);
  }
}

namespace {

// Compare calls, counted by a compare that is all the order: under a hash
// that is the same for every key, each step of a walk or a search asks it.
uint64_t gCompares = 0;

uint32_t same_hash(const void *) {
  return 7;
}

int counted_cmp(const void *key, const void *stored) {
  gCompares++;
  uintptr_t a = (uintptr_t)key, b = (uintptr_t)stored;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// A walk over a list of one entry against a list of 100,000 looks that
// entry up from the finger: a few dozen compares, not one per entry of the
// large list.
TEST(SkipList, SetWalksOfOneEntryAgainstManyCostOneSearch) {
  const uintptr_t n = 100000;
  SkipList *big = skiplist_new(same_hash, counted_cmp, NULL);
  for (uintptr_t i = 1; i <= n; i++)
    skiplist_insert(big, P(16 * ((i * 7919) % n + 1)), P(1));
  struct Case {
    const char *what;
    uintptr_t key;  // of the one-entry list
    std::function<uint32_t(SkipList *one)> op;
    uint32_t result, big_after;
  } cases[] = {
      {"merge into the large", 16 * n + 8, [&](SkipList *one) { return skiplist_insertMissing(big, one); }, 1,
       n + 1},
      {"merge of a present key", 16 * (n / 2),
       [&](SkipList *one) { return skiplist_insertMissing(big, one); }, 0, n + 1},
      {"remove from the large", 16 * n + 8, [&](SkipList *one) { return skiplist_removeWhere(big, one, 1); },
       1, n},
      {"remove what it lacks", 8, [&](SkipList *one) { return skiplist_removeWhere(big, one, 1); }, 0, n},
      {"keep what the large has", 16 * (n / 3),
       [&](SkipList *one) { return skiplist_removeWhere(one, big, 0); }, 0, n},
      {"keep what it lacks", 16 * n + 8, [&](SkipList *one) { return skiplist_removeWhere(one, big, 0); }, 1,
       n},
      {"remove what the large has", 16 * (n - 1),
       [&](SkipList *one) { return skiplist_removeWhere(one, big, 1); }, 1, n},
      {"some key in the large", 16 * (n / 4),
       [&](SkipList *one) { return (uint32_t)skiplist_anyKey(one, big, 1); }, 1, n},
      {"some key not in the large", 16 * (n / 4),
       [&](SkipList *one) { return (uint32_t)skiplist_anyKey(one, big, 0); }, 0, n},
  };
  for (const Case &c : cases) {
    SkipList *one = skiplist_new(same_hash, counted_cmp, NULL);
    skiplist_insert(one, P(c.key), P(2));
    gCompares = 0;
    EXPECT_EQ(c.op(one), c.result) << c.what;
    EXPECT_LT(gCompares, 200u) << c.what;
    EXPECT_EQ(skiplist_count(big), c.big_after) << c.what;
    EXPECT_EQ(structure_problem(big), "") << c.what;
    EXPECT_EQ(structure_problem(one), "") << c.what;
    skiplist_destroy(one);
  }
  skiplist_destroy(big);
}

// Pointers that share their low 32 bits are distinct keys, ordered by
// their whole value behind their common hash.
TEST(SkipList, KeysSharingLow32BitsStayDistinct) {
  SkipList *l = skiplist_new(NULL, NULL, NULL);
  uintptr_t a = 0x300000040, b = 0x100000040, c = 0x40, d = 0x41;
  EXPECT_EQ(skiplist_insert(l, P(a), P(1)), 1);
  EXPECT_EQ(skiplist_insert(l, P(d), P(4)), 1);
  EXPECT_EQ(skiplist_insert(l, P(b), P(2)), 1);
  EXPECT_EQ(skiplist_insert(l, P(c), P(3)), 1);
  // Refused because the key is present; the lookup below still finds the first value, 2 and not 9.
  EXPECT_EQ(skiplist_insert(l, P(b), P(9)), 0);
  EXPECT_EQ(skiplist_count(l), 4u);
  EXPECT_EQ(skiplist_lookup(l, P(b)), P(2));
  // The hash matches three stored keys, but the whole value matches none, so nothing may be
  // returned.
  EXPECT_EQ(skiplist_lookup(l, P(0x200000040)), nullptr);
  Vector *k = skiplist_keys(l);
  // d comes last although 0x41 is the second smallest number, because its low half is the largest.
  EXPECT_EQ(values_of(k), (std::vector<uintptr_t>{c, b, a, d}));
  vec_destroy(k);
  // b lies in the middle of the three keys with a common hash; taking it out must leave the one
  // behind it reachable.
  EXPECT_EQ(skiplist_remove(l, P(b)), P(2));
  EXPECT_EQ(skiplist_lookup(l, P(a)), P(1));
  EXPECT_EQ(skiplist_lookup(l, P(c)), P(3));
  skiplist_destroy(l);
}

TEST(SkipList, LookupsAtTheEdges) {
  SkipList *l = skiplist_new(NULL, NULL, NULL);
  EXPECT_EQ(skiplist_lookupAtOrBefore(l, P(0x50)), nullptr);
  EXPECT_EQ(skiplist_lookupAfter(l, P(0x50)), nullptr);
  EXPECT_EQ(skiplist_remove(l, P(0x50)), nullptr);
  skiplist_insert(l, P(0x20), P(2));
  skiplist_insert(l, P(0x30), P(3));
  EXPECT_EQ(skiplist_lookupAtOrBefore(l, P(0x10)), nullptr);
  EXPECT_EQ(skiplist_lookupAtOrBefore(l, P(0x20)), P(2));
  // 0x29 is absent and falls back to its predecessor 0x20, while 0x10 above has none and gives
  // null.
  EXPECT_EQ(skiplist_lookupAtOrBefore(l, P(0x29)), P(2));
  EXPECT_EQ(skiplist_lookupAtOrBefore(l, P(0x99)), P(3));
  EXPECT_EQ(skiplist_lookupAfter(l, P(0x10)), P(2));
  EXPECT_EQ(skiplist_lookupAfter(l, P(0x20)), P(3));
  EXPECT_EQ(skiplist_lookupAfter(l, P(0x30)), nullptr);
  skiplist_destroy(l);
}

// A custom hash orders first, the compare only among equal hashes.
TEST(SkipList, CustomHashAndCompare) {
  SkipList *l = skiplist_new(div16_hash, reverse_cmp, NULL);
  for (uintptr_t k : {0x21, 0x12, 0x2f, 0x10, 0x25})
    ASSERT_EQ(skiplist_insert(l, P(k), P(k)), 1);
  Vector *k = skiplist_keys(l);
  // 0x12 and 0x10 hash to 1 and come first, the other three hash to 2; within each group the
  // reversed compare puts the larger key first.
  EXPECT_EQ(values_of(k), (std::vector<uintptr_t>{0x12, 0x10, 0x2f, 0x25, 0x21}));
  vec_destroy(k);
  // 0x11 is not in the list. In reversed order it would stand between 0x12 and 0x10, so the next
  // key is the smaller one.
  EXPECT_EQ(skiplist_lookupAfter(l, P(0x11)), P(0x10));
  skiplist_destroy(l);
}

// Heights follow rand() after srand(0) and one discarded draw: promotion
// by 1/4, at most one level above the list's, at most 16; an insert of a
// present key draws nothing; a clone and a merge draw as their inserts one
// by one would.
TEST(SkipList, HeightsFollowTheSeededGenerator) {
  in_fresh_process([]() -> std::string {
    // These draws use up the sequence before a list exists, so the list code has to restart it
    // from the same seed for the heights to agree.
    const int n = 3000, m = 1000;
    // The generator's run, worked out ahead for: the n inserts into l, the m
    // into b, the n of l's clone, then the m of merging b into the clone.
    srand(0);
    (void)rand();
    auto draw = [](uint32_t &levels) {
      uint32_t L = 1;
      // rand() stands first, so a draw is used up even when one of the limits then stops the
      // climb. With levels at 1 and two draws divisible by 4, L goes to 2, the second draw fails
      // on L <= levels, and the height is 2 after two draws.
      while ((rand() & 3) == 0 && L <= 15 && L <= levels)
        L++;
      levels = L > levels ? L : levels;
      return L;
    };
    std::vector<uint32_t> want_l, want_b, want_c;
    uint32_t levels_l = 1, levels_b = 1, levels_c = 1;
    // The four loops must run in the order of the list operations below, since they all draw from
    // one sequence.
    for (int i = 0; i < n; i++)
      want_l.push_back(draw(levels_l));
    for (int i = 0; i < m; i++)
      want_b.push_back(draw(levels_b));
    for (int i = 0; i < n; i++)
      want_c.push_back(draw(levels_c));
    // Key i of b falls right behind key i of l. After i earlier insertions that key of l stands at
    // index 2 * i, so the new height goes to 2 * i + 1.
    for (int i = 0; i < m; i++)
      want_c.insert(want_c.begin() + 2 * i + 1, draw(levels_c));

    SkipList *l = skiplist_new(NULL, NULL, NULL), *b = skiplist_new(NULL, NULL, NULL);
    for (int i = 0; i < n; i++) {
      if (skiplist_insert(l, P(0x10000 + 16 * i), P(1)) != 1)
        return "insert refused";
      // i / 2 is at most i, so this key is already present. If the refused insert drew a number,
      // the heights after it would shift and no longer match.
      if (i % 3 == 0 && skiplist_insert(l, P(0x10000 + 16 * (i / 2)), P(2)) != 0)
        return "present key inserted";
    }
    for (int i = 0; i < m; i++)  // each just after one of l's first m keys
      skiplist_insert(b, P(0x10008 + 16 * i), P(3));
    SkipList *c = skiplist_clone(l);
    skiplist_insertMissing(c, b);

    auto heights = [](SkipList *x) {
      std::vector<uint32_t> h;
      for (SkipListNode *node = x->head->forward[0]; node != NULL; node = node->forward[0])
        h.push_back(node->levels);
      return h;
    };
    if (heights(l) != want_l || l->head->levels != levels_l)
      return "heights of the inserted list";
    if (heights(b) != want_b || b->head->levels != levels_b)
      return "heights of the second list";
    if (heights(c) != want_c || c->head->levels != levels_c)
      return "heights of the clone after the merge";
    // An empty list has one level, and a new node may rise one above that.
    if (want_l[0] > 2)
      return "first insert above two levels";
    return "";
  });
}

TEST(SkipList, RemovalKeepsLevelsAndClearResetsThem) {
  SkipList *l = skiplist_new(NULL, NULL, NULL);
  for (uintptr_t i = 1; i <= 500; i++)
    skiplist_insert(l, P(i * 8), P(i));
  uint32_t levels = l->head->levels;
  // Without a second level the checks that removal keeps the levels would prove nothing.
  ASSERT_GT(levels, 1u);
  for (uintptr_t i = 1; i <= 500; i++)
    ASSERT_EQ(skiplist_remove(l, P(i * 8)), P(i));
  EXPECT_EQ(skiplist_count(l), 0u);
  EXPECT_EQ(l->head->levels, levels);
  skiplist_clear(l);
  // Clearing a list that is already empty leaves its levels alone; the reset to 1 below needs a
  // list with nodes.
  EXPECT_EQ(l->head->levels, levels);

  skiplist_insert(l, P(8), P(1));
  skiplist_insert(l, P(16), P(2));
  skiplist_clear(l);
  EXPECT_EQ(l->head->levels, 1u);
  EXPECT_EQ(l->head->forward[0], nullptr);
  skiplist_insert(l, P(24), P(3));
  // After the reset the next insert may again add no more than one level to the single one.
  EXPECT_LE(l->head->levels, 2u);
  EXPECT_EQ(skiplist_first(l), P(3));
  skiplist_destroy(l);
}

TEST(SkipList, StringHash) {
  // For each character the hash adds its code and doubles the sum: "ab" runs 97, 194, 292, 584.
  // The last case needs a signed plain char; an unsigned one would give 510.
  struct {
    const char *s;
    uint32_t h;
  } cases[] = {
      {"", 0},
      {"a", 194},             // (97) * 2 for the NUL
      {"ab", 584},            // (97 * 2 + 98) * 2
      {"\xff", 0xfffffffeu},  // signed char -1, doubled
  };
  for (auto &c : cases)
    EXPECT_EQ(skiplist_stringHash(c.s), c.h) << c.s;
}

// The clash trace and the report of a tracked run, byte for byte.
TEST(SkipListTracking, ClashTraceAndReport) {
  in_fresh_process([]() -> std::string {
    FILE *out = tmpfile();
    gFile = out;
    // Tracking is on before the lists are made. The last two arguments of the calls below name the
    // source place that the clash line and the report print.
    skiplist_track(1);
    SkipList *a = skiplist_new_func(NULL, NULL, NULL, "mod.c", 11);
    SkipList *b = skiplist_new_func(div16_hash, NULL, key_name, "mod.c", 12);
    SkipList *c = skiplist_new_func(NULL, reverse_cmp, NULL, "mod.c", 13);
    for (uintptr_t k : {0x1000, 0x3000, 0x2000})
      skiplist_insert_func(a, P(k), P(k + 1), "ins.c", 5);
    // 0x20 and 0x21 share the hash 2: inserting 0x20 before 0x21 clashes
    // with its successor after comparing with it on level 0.
    skiplist_insert_func(b, P(0x10), P(0x11), "ins.c", 6);
    skiplist_insert_func(b, P(0x21), P(0x22), "ins.c", 7);
    skiplist_insert_func(b, P(0x20), P(0x23), "ins.c", 8);
    // A destroyed list stays in the report with "n" under alive. Just its address is used
    // afterwards, as text.
    skiplist_destroy(b);
    skiplist_report();
    // Detached before the file is read back, so nothing more is written to it.
    gFile = NULL;

    // The clash line names the place of the insert first and the list's creation second. Key and
    // value appear as pointers although b has a function that names keys.
    std::string clash = "ins.c:8             > SKIPLIST @ mod.c:12 (#2) clashed 1 times inserting (" +
                        ptr_text(P(0x20)) + "," + ptr_text(P(0x23)) + ")";
    // Under voidcmp and voidhash, Y marks a function passed as NULL: b was given its own hash and
    // c its own compare.
    return expect_lines(
        lines_of(contents(out)),
        {
            clash,
            "# Skiplist Master List:",
            "# ptr    file:line    max_usage    clashes/inserts    max_chain    voidcmp    voidhash    alive",
            "# " + ptr_text(b) + "    mod.c:12    3    1/3    3    Y    n    n",
            "# " + ptr_text(a) + "    mod.c:11    3    0/3    1    Y    Y    Y",
            "# " + ptr_text(c) + "    mod.c:13    0    0/0    0    n    Y    Y",
        });
  });
}

TEST(SkipListTracking, ReportWithoutLists) {
  in_fresh_process([]() -> std::string {
    FILE *out = tmpfile();
    gFile = out;
    skiplist_track(1);
    // With no list to show, a single "None." line takes the place of the column titles.
    skiplist_report();
    gFile = NULL;
    return expect_lines(lines_of(contents(out)), {"# Skiplist Master List:", "# None."});
  });
}

TEST(SkipListTracking, NodeDumps) {
  in_fresh_process([]() -> std::string {
    FILE *out = tmpfile();
    gFile = out;
    skiplist_track(1);
    // An empty list shows the bare head: null key, hash 0, one level and no successor.
    SkipList *fresh = skiplist_new(NULL, NULL, NULL);
    print_node(fresh->head, fresh->debug->key_tostring);
    SkipList *l = skiplist_new(NULL, NULL, key_name);
    skiplist_insert(l, P(0x10), P(1));
    skiplist_insert(l, P(0x20), P(2));
    skiplist_print(l);
    gFile = NULL;

    std::vector<std::string> want = {"KEY: NULL",     "    number: 0",  "    hash:   0",
                                     "    order:  1", "        0) Nil", "HEAD(   2)"};
    // Heights depend on the generator, so the expected dump is built from the nodes as they are.
    // Number and hash print the same field, once in decimal and once in hexadecimal, and the
    // levels run from the top down.
    auto dump = [&](SkipListNode *n, const std::string &name) {
      want.push_back("KEY: " + name);
      char buf[64];
      snprintf(buf, sizeof buf, "    number: %u", n->hash);
      want.push_back(buf);
      snprintf(buf, sizeof buf, "    hash:   %X", n->hash);
      want.push_back(buf);
      want.push_back("    order:  " + std::to_string(n->levels));
      for (int k = (int)n->levels - 1; k >= 0; k--)
        want.push_back("        " + std::to_string(k) + ") " +
                       (n->forward[k] == NULL ? std::string("Nil") : key_name(n->forward[k]->key)));
    };
    dump(l->head, "NULL");
    dump(l->head->forward[0], "k10");
    dump(l->head->forward[0]->forward[0], "k20");
    return expect_lines(lines_of(contents(out)), want);
  });
}

// A hash that changes between the search and the node breaks the order:
// the tracked list dumps itself and stops.
static uint32_t shifting_hash(const void *) {
  // The first insert sees 0x10 both times. The second searches with 0x5, which places it before
  // the first node, but then stores 0x20, so a larger hash stands ahead of 0x10.
  static const uint32_t seq[] = {0x10, 0x10, 0x5, 0x20};
  static int call = 0;
  return seq[call++ % 4];
}

TEST(SkipListTracking, BrokenOrderDumpsAndStops) {
  // The dump goes to standard error here, ahead of the assertion.
  EXPECT_DEATH(
      {
        gFile = stderr;
        skiplist_track(1);
        SkipList *l = skiplist_new(shifting_hash, NULL, key_name);
        skiplist_insert_func(l, P(0x1), P(1), "ins.c", 3);
        skiplist_insert_func(l, P(0x2), P(2), "ins.c", 4);
      },
      "^SKIPLIST Node out-of-order: @ ins.c:4\nKEY: k1\n    number: 16\n    hash:   10\n    order:  [12]\n"
      ".*List AFTER:\nHEAD\\(   2\\)\nKEY: NULL\n    number: 0\n"
      ".*Assertion failed: \\(0\\), function skiplist_insert_func, file common/skiplist.cpp, line "
      "[0-9]+\\.\n$");
}

TEST(SkipListTracking, DestroyedListCannotBeInsertedInto) {
  // The list is not really destroyed: clearing the alive bit alone keeps its memory valid, so the
  // insert can read the flag and stop at the assertion.
  EXPECT_DEATH(
      {
        skiplist_track(1);
        SkipList *l = skiplist_new(NULL, NULL, NULL);
        SkipListTrack *t = l->debug;
        t->flags &= ~(uint32_t)SKIPLIST_ALIVE;
        skiplist_insert(l, P(8), P(8));
      },
      "Assertion failed: \\(h->debug == NULL \\|\\| isalive\\(h\\)\\), function skiplist_insert_func");
}
