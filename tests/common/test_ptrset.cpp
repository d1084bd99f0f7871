#include "ptrset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vector.h"

namespace {

// Members are never dereferenced, so any non-NULL value serves.
void *P(uintptr_t v) {
  return (void *)v;
}

// SkipList order: the low 32 bits first, then the whole value.
struct SkipOrder {
  bool operator()(uintptr_t a, uintptr_t b) const {
    uint32_t la = (uint32_t)a, lb = (uint32_t)b;
    return la != lb ? la < lb : a < b;
  }
};
using Model = std::set<uintptr_t, SkipOrder>;

std::vector<uintptr_t> elements(Vector *v) {
  std::vector<uintptr_t> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back((uintptr_t)vec_elementAt(v, i));
  return out;
}

std::vector<uintptr_t> members(PointerSet *s) {
  Vector *v = ptrset_toVector(s);
  std::vector<uintptr_t> out = elements(v);
  vec_destroy(v);
  return out;
}

std::vector<uintptr_t> sorted(const Model &m) {
  return std::vector<uintptr_t>(m.begin(), m.end());
}

// The members met by a full loop of the iteration protocol.
std::vector<uintptr_t> loop(PointerSet *s) {
  std::vector<uintptr_t> out;
  ptrset_iterReset(s);
  while (ptrset_iterDone(s, ptrset_iterHasNext(s)))
    out.push_back((uintptr_t)ptrset_iterNext(s));
  return out;
}

enum Form { NO_TABLE, EMPTIED, FILLED };

// A set of the given form; FILLED holds the members given.
PointerSet *make(Form form, std::initializer_list<uintptr_t> m = {}, PtrSetOrderFunc order = NULL) {
  PointerSet *s = ptrset_new(order);
  if (form == EMPTIED) {
    ptrset_add(s, P(0x999));
    ptrset_remove(s, P(0x999));
  }
  if (form == FILLED)
    for (uintptr_t x : m)
      ptrset_add(s, P(x));
  return s;
}

int descending(const void *a, const void *b) {
  uintptr_t x = *(const uintptr_t *)a, y = *(const uintptr_t *)b;
  return x < y ? 1 : x > y ? -1 : 0;
}

int ascending_full(const void *a, const void *b) {
  uintptr_t x = *(const uintptr_t *)a, y = *(const uintptr_t *)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

// Set algebra and queries on random sets against std::set. The member pool
// holds pointers that share their low 32 bits, and the sets come in all
// three forms, so both empty forms meet every operation.
TEST(PointerSet, AlgebraAgreesWithStdSet) {
  std::mt19937_64 rng(11);
  std::vector<uintptr_t> pool;
  for (uintptr_t low = 1; low <= 40; low++)
    for (uintptr_t high : {0, 1, 7})
      pool.push_back((high << 32) | (low << 4));

  auto random_set = [&](Model &m) {
    Form form = (Form)(rng() % 6 < 1 ? NO_TABLE : rng() % 6 < 1 ? EMPTIED : FILLED);
    PointerSet *s = make(form);
    if (form == FILLED) {
      size_t n = rng() % 60;
      for (size_t i = 0; i < n; i++) {
        uintptr_t x = pool[rng() % pool.size()];
        void *r = ptrset_add(s, P(x));
        EXPECT_EQ(r, m.insert(x).second ? P(1) : P(x));
      }
    }
    return s;
  };

  for (int round = 0; round < 400; round++) {
    Model ma, mb;
    PointerSet *a = random_set(ma);
    PointerSet *b = random_set(mb);
    SCOPED_TRACE("round " + std::to_string(round));

    Model u = ma, i, c, t = ma;
    u.insert(mb.begin(), mb.end());
    for (uintptr_t x : ma)
      (mb.count(x) ? i : c).insert(x);
    for (uintptr_t x : mb)
      if (!t.erase(x))
        t.insert(x);

    PointerSet *su = ptrset_newUnion(a, b), *si = ptrset_newIntersect(a, b), *sc = ptrset_newComplement(a, b);
    PointerSet *st = ptrset_clone(a);
    ptrset_toggle(st, b);
    EXPECT_EQ(members(su), sorted(u));
    EXPECT_EQ(members(si), sorted(i));
    EXPECT_EQ(members(sc), sorted(c));
    EXPECT_EQ(members(st), sorted(t));
    EXPECT_EQ(members(a), sorted(ma));  // the source of the clones is untouched

    bool meets = !i.empty();
    bool b_within_a = std::includes(ma.begin(), ma.end(), mb.begin(), mb.end(), SkipOrder{});
    EXPECT_EQ(ptrset_queryIntersect(a, b), meets ? 1 : 0);
    EXPECT_EQ(ptrset_querySubset(a, b), b_within_a ? 1 : 0);
    EXPECT_EQ(ptrset_queryComplement(a, b), c.empty() ? 0 : 1);
    EXPECT_EQ(ptrset_queryEqual(a, b), ma == mb ? 1 : 0);
    EXPECT_EQ(ptrset_queryEqual(su, su), 1);

    EXPECT_EQ(ptrset_size(a), ma.size());
    EXPECT_EQ(ptrset_isEmpty(a), ma.empty() ? 1 : 0);
    EXPECT_EQ((uintptr_t)ptrset_first(a), ma.empty() ? 0 : *ma.begin());
    uint32_t h = 0;
    for (uintptr_t x : ma)
      h += (uint32_t)x;
    EXPECT_EQ(ptrset_hash(a), h);
    for (int k = 0; k < 20; k++) {
      uintptr_t x = pool[rng() % pool.size()];
      ASSERT_EQ(ptrset_contains(a, P(x)), (int)ma.count(x));
    }
    EXPECT_EQ(loop(a), sorted(ma));

    // The in-place forms give what the constructors gave.
    PointerSet *d = ptrset_clone(a);
    ptrset_union(d, b);
    EXPECT_EQ(ptrset_queryEqual(d, su), 1);
    ptrset_copy(d, a);
    ptrset_intersect(d, b);
    EXPECT_EQ(members(d), sorted(i));
    ptrset_copy(d, a);
    ptrset_complement(d, b);
    EXPECT_EQ(members(d), sorted(c));

    for (PointerSet *s : {a, b, su, si, sc, st, d})
      ptrset_destroy(s);
  }
}

namespace {

// Heights of the table's entries in order, the table's level count and the
// generator's next draw: what the random draws of an operation leave.
struct Draws {
  std::vector<uint32_t> heights;
  uint32_t levels = 0;
  int next_draw = 0;
  bool operator==(const Draws &) const = default;
};

Draws draws_of(PointerSet *s) {
  Draws d;
  for (SkipListNode *n = s->table->head->forward[0]; n != NULL; n = n->forward[0])
    d.heights.push_back(n->levels);
  d.levels = s->table->head->levels;
  d.next_draw = rand();
  return d;
}

}  // namespace

// Sets of very different sizes, either way round, against std::set. The
// union draws the heights of its new members as adding them one by one in
// ss's order does; the other operations draw nothing.
TEST(PointerSet, AlgebraAtVeryDifferentSizes) {
  std::mt19937_64 rng(12);
  struct Sizes {
    size_t a, b;
  } sizes[] = {{1, 20000}, {20000, 1}, {3, 5000}, {5000, 3}, {0, 3000}, {3000, 0}, {200, 8000}, {6000, 6000}};
  for (const Sizes &z : sizes) {
    SCOPED_TRACE("sizes " + std::to_string(z.a) + "," + std::to_string(z.b));
    auto random_set = [&](size_t n, Model &m) {
      PointerSet *s = make(EMPTIED);
      while (m.size() < n) {
        uintptr_t x = ((rng() % 3) << 32) | ((rng() % 40000 + 1) << 4);
        ptrset_add(s, P(x));
        m.insert(x);
      }
      return s;
    };
    Model ma, mb;
    PointerSet *a = random_set(z.a, ma), *b = random_set(z.b, mb);
    Model u = ma, i, c;
    u.insert(mb.begin(), mb.end());
    for (uintptr_t x : ma)
      (mb.count(x) ? i : c).insert(x);

    // The union against adding ss's members one by one, each from the same
    // point of the generator.
    srand(76);
    PointerSet *su = ptrset_clone(a);
    srand(76);
    PointerSet *one_by_one = ptrset_clone(a);
    srand(77);
    ptrset_union(su, b);
    Draws got = draws_of(su);
    srand(77);
    for (uintptr_t x : members(b))
      if (!ptrset_contains(one_by_one, P(x)))
        ptrset_add(one_by_one, P(x));
    EXPECT_TRUE(got == draws_of(one_by_one));
    EXPECT_EQ(members(su), sorted(u));

    PointerSet *si = ptrset_clone(a), *sib = ptrset_clone(b), *sc = ptrset_clone(a), *sr = ptrset_clone(b);
    srand(78);
    int before = rand();
    srand(78);
    ptrset_intersect(si, b);
    ptrset_intersect(sib, a);
    ptrset_complement(sc, b);
    ptrset_complement(sr, a);
    EXPECT_EQ(rand(), before);
    EXPECT_EQ(members(si), sorted(i));
    EXPECT_EQ(members(sib), sorted(i));
    EXPECT_EQ(members(sc), sorted(c));
    Model r;
    for (uintptr_t x : mb)
      if (!ma.count(x))
        r.insert(x);
    EXPECT_EQ(members(sr), sorted(r));

    EXPECT_EQ(ptrset_queryIntersect(a, b), i.empty() ? 0 : 1);
    EXPECT_EQ(ptrset_queryIntersect(b, a), i.empty() ? 0 : 1);
    EXPECT_EQ(ptrset_querySubset(a, b), r.empty() ? 1 : 0);
    EXPECT_EQ(ptrset_querySubset(b, a), c.empty() ? 1 : 0);
    EXPECT_EQ(ptrset_queryComplement(a, b), c.empty() ? 0 : 1);
    EXPECT_EQ(ptrset_queryComplement(b, a), r.empty() ? 0 : 1);
    EXPECT_EQ(ptrset_querySubset(su, a), 1);
    EXPECT_EQ(ptrset_querySubset(su, b), 1);
    EXPECT_EQ(ptrset_queryComplement(si, a), 0);
    EXPECT_EQ(ptrset_queryComplement(si, b), 0);
    for (PointerSet *x : {a, b, su, one_by_one, si, sc, sr, sib})
      ptrset_destroy(x);
  }
}

// A set combined with itself: the walk runs over a snapshot, so removing
// members of the walked set on the way is safe.
TEST(PointerSet, CombinedWithItself) {
  const std::initializer_list<uintptr_t> m = {0x10, 0x100000010, 0x20, 0x30};
  const std::vector<uintptr_t> all = {0x10, 0x100000010, 0x20, 0x30};
  struct Case {
    const char *what;
    void (*op)(PointerSet *, PointerSet *);
    bool keeps;
  } cases[] = {{"union", ptrset_union, true},
               {"intersect", ptrset_intersect, true},
               {"complement", ptrset_complement, false},
               {"toggle", ptrset_toggle, false}};
  for (const Case &c : cases) {
    PointerSet *s = make(FILLED, m);
    EXPECT_EQ(ptrset_queryEqual(s, s), 1);
    EXPECT_EQ(ptrset_querySubset(s, s), 1);
    EXPECT_EQ(ptrset_queryIntersect(s, s), 1);
    EXPECT_EQ(ptrset_queryComplement(s, s), 0);
    c.op(s, s);
    EXPECT_EQ(members(s), c.keeps ? all : std::vector<uintptr_t>{}) << c.what;
    EXPECT_NE(s->table, nullptr) << c.what;  // emptied at most, never dropped
    ptrset_destroy(s);
  }
  PointerSet *s = make(FILLED, m);
  PointerSet *u = ptrset_newUnion(s, s), *i = ptrset_newIntersect(s, s), *c = ptrset_newComplement(s, s);
  EXPECT_EQ(members(u), all);
  EXPECT_EQ(members(i), all);
  EXPECT_TRUE(members(c).empty());
  for (PointerSet *x : {s, u, i, c})
    ptrset_destroy(x);
}

// Which form of empty set results, for every pair of forms.
TEST(PointerSet, EmptyFormsThroughUnionAndIntersect) {
  struct Case {
    Form sd, ss;
    bool union_table, intersect_table;
    size_t union_size, intersect_size;
  } cases[] = {
      {NO_TABLE, NO_TABLE, false, false, 0, 0}, {NO_TABLE, EMPTIED, true, false, 0, 0},
      {NO_TABLE, FILLED, true, false, 2, 0},    {EMPTIED, NO_TABLE, true, false, 0, 0},
      {EMPTIED, EMPTIED, true, true, 0, 0},     {EMPTIED, FILLED, true, true, 2, 0},
      {FILLED, NO_TABLE, true, false, 1, 0},    {FILLED, EMPTIED, true, true, 1, 0},
      {FILLED, FILLED, true, true, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("forms " + std::to_string(c.sd) + "," + std::to_string(c.ss));
    PointerSet *ss = make(c.ss, {0x10, 0x20});
    PointerSet *sd = make(c.sd, {0x20});
    ptrset_union(sd, ss);
    EXPECT_EQ(sd->table != NULL, c.union_table);
    EXPECT_EQ(ptrset_size(sd), c.union_size);
    ptrset_destroy(sd);
    sd = make(c.sd, {0x20});
    ptrset_intersect(sd, ss);
    EXPECT_EQ(sd->table != NULL, c.intersect_table);
    EXPECT_EQ(ptrset_size(sd), c.intersect_size);
    ptrset_destroy(sd);
    ptrset_destroy(ss);
  }
  // A union from a set without table does not even look at sd.
  PointerSet *none = ptrset_new(NULL);
  ptrset_union(NULL, none);
  ptrset_destroy(none);
}

TEST(PointerSet, QueriesTreatBothEmptyFormsAlike) {
  for (Form empty : {NO_TABLE, EMPTIED}) {
    PointerSet *e = make(empty), *e2 = make(empty == NO_TABLE ? EMPTIED : NO_TABLE);
    PointerSet *f = make(FILLED, {0x10, 0x20});
    EXPECT_EQ(ptrset_size(e), 0u);
    EXPECT_EQ(ptrset_isEmpty(e), 1);
    EXPECT_EQ(ptrset_first(e), nullptr);
    EXPECT_EQ(ptrset_hash(e), 0u);
    EXPECT_EQ(ptrset_contains(e, P(0x10)), 0);
    EXPECT_EQ(ptrset_remove(e, P(0x10)), 0);
    EXPECT_TRUE(members(e).empty());
    EXPECT_TRUE(loop(e).empty());
    EXPECT_EQ(e->iterator, nullptr);
    EXPECT_EQ(ptrset_queryEqual(e, e2), 1);
    EXPECT_EQ(ptrset_queryEqual(e, f), 0);
    EXPECT_EQ(ptrset_queryEqual(f, e), 0);
    EXPECT_EQ(ptrset_queryComplement(f, e), 1);
    EXPECT_EQ(ptrset_queryComplement(e, f), 0);
    EXPECT_EQ(ptrset_querySubset(e, e2), 1);
    EXPECT_EQ(ptrset_querySubset(f, e), 1);
    EXPECT_EQ(ptrset_querySubset(e, f), 0);
    EXPECT_EQ(ptrset_queryIntersect(e, f), 0);
    EXPECT_EQ(ptrset_queryIntersect(f, e), 0);
    for (PointerSet *s : {e, e2, f})
      ptrset_destroy(s);
  }
  EXPECT_EQ(ptrset_isEmpty(NULL), 1);
  EXPECT_EQ(ptrset_first(NULL), nullptr);
}

TEST(PointerSet, MembersAndIdentity) {
  PointerSet *s = ptrset_new(NULL);
  EXPECT_EQ(ptrset_add(s, P(0x100000010)), P(1));
  EXPECT_EQ(ptrset_add(s, P(0x10)), P(1));  // same low 32 bits, another member
  EXPECT_EQ(ptrset_add(s, P(0x10)), P(0x10));
  EXPECT_EQ(ptrset_size(s), 2u);
  EXPECT_EQ(ptrset_first(s), P(0x10));
  EXPECT_EQ(ptrset_hash(s), 0x20u);
  EXPECT_EQ(ptrset_remove(s, P(0x10)), 1);
  EXPECT_EQ(ptrset_contains(s, P(0x10)), 0);
  EXPECT_EQ(ptrset_contains(s, P(0x100000010)), 1);
  EXPECT_EQ(ptrset_remove(s, P(0x100000010)), 1);
  EXPECT_NE(s->table, nullptr);  // emptied, not dropped
  EXPECT_EQ(ptrset_isEmpty(s), 1);
  ptrset_add(s, P(0x30));
  ptrset_removeAll(s);
  EXPECT_EQ(s->table, nullptr);
  ptrset_destroy(s);

  PointerSet *ab = make(FILLED, {0xa0, 0xb0}), *ba = make(FILLED, {0xb0, 0xa0});
  EXPECT_EQ(ptrset_hash(ab), ptrset_hash(ba));
  EXPECT_EQ(ptrset_queryEqual(ab, ba), 1);
  PointerSet *a = make(FILLED, {0xa0});
  EXPECT_EQ(ptrset_queryEqual(a, ab), 0);
  EXPECT_EQ(ptrset_queryEqual(ab, a), 0);
  PointerSet *bc = make(FILLED, {0xb0, 0xc0});
  ptrset_toggle(ab, bc);
  EXPECT_EQ(members(ab), (std::vector<uintptr_t>{0xa0, 0xc0}));
  PointerSet *fresh = ptrset_new(NULL);
  ptrset_toggle(fresh, bc);  // toggling into a set without table creates it
  EXPECT_EQ(members(fresh), (std::vector<uintptr_t>{0xb0, 0xc0}));
  for (PointerSet *x : {ab, ba, a, bc, fresh})
    ptrset_destroy(x);
}

// Records come back through their caches; every new set, clone and
// combination takes the next id; a clone keeps the order function.
TEST(PointerSet, RecordsIdsAndCopies) {
  PointerSet *a = ptrset_new(descending);
  uint32_t id = ptrset_id(a);
  ptrset_add(a, P(0x10));
  ptrset_add(a, P(0x30));
  PointerSet *c = ptrset_clone(a);
  PointerSet *u = ptrset_newUnion(a, c);
  EXPECT_EQ(ptrset_id(c), id + 1);
  EXPECT_EQ(ptrset_id(u), id + 2);
  EXPECT_EQ(ptrset_getCmpFunc(c), descending);
  EXPECT_EQ(members(c), (std::vector<uintptr_t>{0x30, 0x10}));
  ptrset_remove(a, P(0x10));
  EXPECT_EQ(ptrset_size(c), 2u);  // the clone has its own table

  PointerSet *dest = ptrset_new(NULL);
  ptrset_add(dest, P(0x50));
  ptrset_copy(dest, c);
  EXPECT_EQ(members(dest), (std::vector<uintptr_t>{0x10, 0x30}));
  EXPECT_EQ(ptrset_getCmpFunc(dest), nullptr);
  ptrset_copy(dest, dest);  // onto itself: unchanged
  EXPECT_EQ(members(dest), (std::vector<uintptr_t>{0x10, 0x30}));
  PointerSet *none = ptrset_new(NULL);
  ptrset_copy(dest, none);
  EXPECT_EQ(dest->table, nullptr);
  PointerSet *none_clone = ptrset_clone(none);
  EXPECT_EQ(none_clone->table, nullptr);

  ptrset_destroy(u);
  PointerSet *again = ptrset_new(NULL);
  EXPECT_EQ(again, u);  // last in, first out
  EXPECT_EQ(ptrset_size(again), 0u);
  EXPECT_EQ(again->iterator, nullptr);
  for (PointerSet *x : {a, c, dest, none, none_clone, again})
    ptrset_destroy(x);
}

// A loop runs over the snapshot taken when it started: members added or
// removed in the body change nothing for it, and a nested loop over the
// same set has its own snapshot and leaves the outer position alone.
TEST(PointerSetIteration, SnapshotsNestAndSurviveChanges) {
  PointerSet *s = make(FILLED, {0x10, 0x20, 0x30});
  std::vector<uintptr_t> outer, inner;
  ptrset_iterReset(s);
  while (ptrset_iterDone(s, ptrset_iterHasNext(s))) {
    uintptr_t x = (uintptr_t)ptrset_iterNext(s);
    outer.push_back(x);
    if (x == 0x10) {
      ptrset_remove(s, P(0x30));
      ptrset_add(s, P(0x05));
      ptrset_add(s, P(0x40));
      EXPECT_EQ((uintptr_t)ptrset_iterLook(s), 0x20u);
      inner = loop(s);
    }
  }
  EXPECT_EQ(outer, (std::vector<uintptr_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(inner, (std::vector<uintptr_t>{0x05, 0x10, 0x20, 0x40}));
  EXPECT_EQ(s->iterator, nullptr);

  // A loop left early pops its cursor itself; destroy pops any left over.
  ptrset_iterReset(s);
  EXPECT_EQ(ptrset_iterDone(s, ptrset_iterHasNext(s)), 1);
  EXPECT_EQ(ptrset_iterNext(s), P(0x05));
  EXPECT_EQ(ptrset_iterDone(s, 0), 0);
  EXPECT_EQ(s->iterator, nullptr);
  EXPECT_EQ(ptrset_iterFirst(s), P(0x05));
  EXPECT_EQ(ptrset_iterFirst(s), P(0x05));
  ptrset_destroy(s);
}

// Dropping the table inside a loop ends that loop; a loop over the set
// without table inside it pops only its own cursor.
TEST(PointerSetIteration, LoopOverSetWithoutTableKeepsEnclosingLoop) {
  PointerSet *s = make(FILLED, {0x10, 0x20});
  ptrset_iterReset(s);
  ASSERT_EQ(ptrset_iterDone(s, ptrset_iterHasNext(s)), 1);
  EXPECT_EQ(ptrset_iterNext(s), P(0x10));
  PointerSetIterator *outer = s->iterator;
  ptrset_removeAll(s);
  EXPECT_TRUE(loop(s).empty());
  EXPECT_EQ(s->iterator, outer);
  EXPECT_EQ(ptrset_iterFirst(s), nullptr);  // a new iteration, still open
  EXPECT_EQ(ptrset_iterDone(s, 0), 0);
  EXPECT_EQ(s->iterator, outer);
  EXPECT_EQ(ptrset_iterHasNext(s), 0);
  EXPECT_EQ(ptrset_iterDone(s, 0), 0);
  EXPECT_EQ(s->iterator, nullptr);
  EXPECT_EQ(ptrset_iterNext(s), nullptr);
  EXPECT_EQ(ptrset_iterLook(s), nullptr);
  ptrset_destroy(s);
}

// Iteration and equality follow the order function; the algebra and
// ptrset_first keep SkipList order.
TEST(PointerSetIteration, OrderFunctions) {
  PointerSet *d = ptrset_new(descending), *plain = ptrset_new(NULL), *full = ptrset_new(ascending_full);
  for (uintptr_t x : {0x30ul, 0x100000020ul, 0x10ul}) {
    ptrset_add(d, P(x));
    ptrset_add(plain, P(x));
    ptrset_add(full, P(x));
  }
  EXPECT_EQ(loop(d), (std::vector<uintptr_t>{0x100000020, 0x30, 0x10}));
  EXPECT_EQ(members(plain), (std::vector<uintptr_t>{0x10, 0x100000020, 0x30}));
  EXPECT_EQ(members(full), (std::vector<uintptr_t>{0x10, 0x30, 0x100000020}));
  EXPECT_EQ(ptrset_first(d), P(0x10));
  EXPECT_EQ(ptrset_queryEqual(d, plain), 0);
  EXPECT_EQ(ptrset_queryEqual(plain, d), 0);
  EXPECT_EQ(ptrset_queryEqual(d, d), 1);
  EXPECT_EQ(ptrset_querySubset(d, plain), 1);
  for (PointerSet *x : {d, plain, full})
    ptrset_destroy(x);
}

TEST(PointerSetDeathTest, MisuseStopsWithItsAssertion) {
  struct Case {
    const char *text;
    std::function<void()> misuse;
  } cases[] = {
      {"so != NULL", [] { ptrset_clone(NULL); }},
      {"src != NULL", [] { ptrset_copy(NULL, NULL); }},
      {"dest != NULL", [] { ptrset_copy(NULL, ptrset_new(NULL)); }},
      {"dest->iterator == NULL",
       [] {
         PointerSet *d = make(FILLED, {0x10});
         ptrset_iterReset(d);
         ptrset_copy(d, ptrset_new(NULL));
       }},
      {"ss != NULL", [] { ptrset_union(ptrset_new(NULL), NULL); }},
      {"sd != NULL", [] { ptrset_union(NULL, make(EMPTIED)); }},
      {"sd != NULL", [] { ptrset_intersect(NULL, NULL); }},
      {"ss != NULL", [] { ptrset_intersect(make(EMPTIED), NULL); }},
      {"sp != NULL", [] { ptrset_toggle(NULL, make(FILLED, {0x10})); }},
      {"sp != NULL", [] { ptrset_size(NULL); }},
      {"sp1 != NULL", [] { ptrset_queryIntersect(NULL, NULL); }},
      {"sp2 != NULL", [] { ptrset_querySubset(ptrset_new(NULL), NULL); }},
      {"s1 != NULL", [] { ptrset_queryEqual(NULL, NULL); }},
      {"s2 != NULL", [] { ptrset_queryComplement(ptrset_new(NULL), NULL); }},
      {"sp->table == NULL || sp->iterator != NULL", [] { ptrset_iterHasNext(make(EMPTIED)); }},
  };
  for (const Case &c : cases) {
    std::string re = "Assertion failed: \\(";
    for (const char *p = c.text; *p; p++) {
      if (strchr("()|*+?.[]{}^$\\", *p))
        re += '\\';
      re += *p;
    }
    re += "\\), function ptrset_";
    EXPECT_DEATH(c.misuse(), re) << c.text;
  }
  // ptrset_iterFirst checks its set through ptrset_iterReset.
  EXPECT_DEATH(ptrset_iterFirst(NULL), "\\(sp != NULL\\), function ptrset_iterReset");
  // The toggle with a NULL sd is harmless while ss has no member.
  PointerSet *e = make(EMPTIED);
  ptrset_toggle(NULL, e);
  ptrset_destroy(e);
}
