#include "vector.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "support.h"

namespace {

// Distinct element pointers: E(i) is the address of slot i of a pool.
int pool[4096];
// Identity is all that matters here, since the ints themselves are not read. The index must stay
// below 4096 to name a real slot.
void *E(int i) {
  return &pool[i];
}
// Inverse of E by pointer subtraction, so it is defined just for NULL and for pointers into pool.
// NULL becomes -1, which no element can have.
int tag(const void *x) {
  return x == nullptr ? -1 : (int)((const int *)x - pool);
}

// Holds the tags first to first + n - 1 in order. Because it fills by vec_add from the default
// base of 10, make(5) has capacity 10 and make(12) has capacity 20.
Vector *make(int n, int first = 0) {
  Vector *v = vec_new();
  for (int i = 0; i < n; i++)
    vec_add(v, E(first + i));
  return v;
}

// Tags of slots 0 .. count - 1 (slots beyond the count with past = true).
std::vector<int> tags(const Vector *v, uint32_t past = 0) {
  std::vector<int> out;
  // Reads data directly, so count + past must not exceed the capacity. A new vector has a NULL
  // array, but with a sum of 0 the loop body does not run.
  for (uint32_t i = 0; i < v->count + past; i++)
    out.push_back(tag(v->data[i]));
  return out;
}

// Runs the standard loop over v, calling body with each element.
std::vector<int> loop(Vector *v, const std::function<void(void *)> &body = nullptr) {
  std::vector<int> seen;
  vec_iterReset(v);
  // The test and the pop are one step: while vec_iterHasNext gives nonzero the cursor stays, and
  // the final 0 makes vec_iterDone remove it. The cursor stack is therefore as deep after the loop
  // as before it.
  while (vec_iterDone(v, vec_iterHasNext(v))) {
    void *x = vec_iterNext(v);
    seen.push_back(tag(x));
    if (body)
      body(x);
  }
  return seen;
}

// The report's pointer column is compared as text, so the expected value has to come from the same
// platform's %p form.
std::string ptr_text(const void *p) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

TEST(Vector, NewVectorIsEmptyAndHasNoArray) {
  Vector *v = vec_new();
  EXPECT_EQ(v->capacity, 0u);
  EXPECT_EQ(v->base_capacity, 10u);
  EXPECT_EQ(v->data, nullptr);
  EXPECT_EQ(vec_size(v), 0u);
  EXPECT_EQ(vec_elementAt(v, 0), nullptr);
  EXPECT_EQ(vec_top(v), nullptr);
  EXPECT_EQ(vec_pop(v), nullptr);
  // The number is written out to fix the actual value of the not-found result, the largest 32-bit
  // unsigned integer, which no valid index should use.
  EXPECT_EQ(vec_indexOf(v, E(0)), 4294967295u);
  EXPECT_EQ(vec_remove(v, E(0)), 0);
  EXPECT_EQ(vec_removeAt(v, 0), 0);
  // With nothing to sort, the NULL comparator must not be called.
  vec_sort(v, nullptr);
  EXPECT_TRUE(loop(v).empty());
  EXPECT_EQ(v->iterator, nullptr);
  // Slot 0 is not below the count of 0, so the move does nothing. In particular it must not
  // allocate, although the target index 5 would need an array.
  vec_move(v, 0, 5);
  EXPECT_EQ(v->capacity, 0u);

  // An empty vector's first cursor stays pushed after vec_iterFirst.
  EXPECT_EQ(vec_iterFirst(v), nullptr);
  ASSERT_NE(v->iterator, nullptr);
  EXPECT_EQ(vec_iterDone(v, 0), 0);
  EXPECT_EQ(v->iterator, nullptr);
  vec_destroy(v);

  // A NULL vector: every iteration call is harmless and pushes nothing.
  EXPECT_EQ(vec_size(nullptr), 0u);
  vec_iterReset(nullptr);
  EXPECT_EQ(vec_iterHasNext(nullptr), 0);
  EXPECT_EQ(vec_iterNext(nullptr), nullptr);
  EXPECT_EQ(vec_iterLook(nullptr), nullptr);
  EXPECT_EQ(vec_iterDone(nullptr, 0), 0);
  EXPECT_EQ(vec_iterFirst(nullptr), nullptr);
  EXPECT_TRUE(loop(nullptr).empty());
  EXPECT_EQ(vec_copy(nullptr), nullptr);
  vec_destroy(nullptr);
}

TEST(Vector, SerialIdsAdvanceAndACopyKeepsItsSource) {
  Vector *a = vec_new();
  Vector *b = vec_newSized(4);
  // Holds because no other vector is created between the two calls.
  EXPECT_EQ(b->id, a->id + 1);
  Vector *c = vec_copy(a);
  // A copy shares its source's id, so an id alone does not identify one vector.
  EXPECT_EQ(c->id, a->id);
  for (Vector *v : {a, b, c})
    vec_destroy(v);
}

// An index i needs a capacity greater than i, reached by doubling. For setAt 25 the steps are 10,
// 20, 40, since 20 is not above 25; for setAt 100 on a full array they are 10, 20, 40, 80, 160. A
// base of 0 still has to reach 4 after three adds, so doubling cannot start from zero.
TEST(Vector, GrowthDoublesFromTheBaseAboveCountAndIndex) {
  struct Case {
    const char *what;
    uint32_t base;
    std::function<void(Vector *)> op;
    uint32_t capacity, count;
  };
  // Two cases separate capacity from count. Inserting at 7 in a new vector appends, which gives
  // count 1 and not 8, while moving to slot 15 grows the array to 20 and leaves the count at 1.
  const Case cases[] = {
      {"first add", 10, [](Vector *v) { vec_add(v, E(0)); }, 10, 1},
      {"tenth add", 10,
       [](Vector *v) {
         for (int i = 0; i < 10; i++)
           vec_add(v, E(i));
       },
       10, 10},
      {"eleventh add", 10,
       [](Vector *v) {
         for (int i = 0; i < 11; i++)
           vec_add(v, E(i));
       },
       20, 11},
      {"41 adds", 10,
       [](Vector *v) {
         for (int i = 0; i < 41; i++)
           vec_add(v, E(i));
       },
       80, 41},
      {"setAt 25", 10, [](Vector *v) { vec_setAt(v, E(1), 25); }, 40, 26},
      {"setAt 9", 10, [](Vector *v) { vec_setAt(v, E(1), 9); }, 10, 10},
      {"setAt 10", 10, [](Vector *v) { vec_setAt(v, E(1), 10); }, 20, 11},
      {"full then setAt 100", 10,
       [](Vector *v) {
         for (int i = 0; i < 10; i++)
           vec_add(v, E(i));
         vec_setAt(v, E(1), 100);
       },
       160, 101},
      {"sized 3 setAt 2", 3, [](Vector *v) { vec_setAt(v, E(1), 2); }, 3, 3},
      {"sized 3 setAt 3", 3, [](Vector *v) { vec_setAt(v, E(1), 3); }, 6, 4},
      {"sized 0 three adds", 0,
       [](Vector *v) {
         for (int i = 0; i < 3; i++)
           vec_add(v, E(i));
       },
       4, 3},
      {"insert on new", 10, [](Vector *v) { vec_insert(v, E(0), 7); }, 10, 1},
      {"move to 15", 10,
       [](Vector *v) {
         vec_add(v, E(0));
         vec_move(v, 0, 15);
       },
       20, 1},
  };
  for (const Case &c : cases) {
    Vector *v = vec_newSized(c.base);
    c.op(v);
    EXPECT_EQ(v->capacity, c.capacity) << c.what;
    EXPECT_EQ(v->count, c.count) << c.what;
    vec_destroy(v);
  }

  // setAt on a new vector leaves the slots it skipped NULL.
  Vector *v = vec_new();
  vec_setAt(v, E(7), 25);
  // Slots 0 to 24 are expected as NULL, then tag 7 in slot 25, which makes the count 26.
  std::vector<int> want(25, -1);
  want.push_back(7);
  EXPECT_EQ(tags(v), want);
  vec_destroy(v);
}

TEST(Vector, ElementOperations) {
  Vector *v = make(5);
  // The result is the index of the new element, which equals the count before the call.
  EXPECT_EQ(vec_add(v, E(5)), 5u);
  EXPECT_EQ(vec_top(v), E(5));
  EXPECT_EQ(vec_elementAt(v, 2), E(2));
  // The count is 6 here, so index 6 is just past the end and gives NULL instead of an assertion.
  EXPECT_EQ(vec_elementAt(v, 6), nullptr);
  EXPECT_EQ(vec_indexOf(v, E(3)), 3u);
  EXPECT_EQ(vec_indexOf(v, E(99)), VEC_NOT_FOUND);

  vec_addNotPresent(v, E(2));
  vec_addNotPresent(v, E(6));
  EXPECT_EQ(tags(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  vec_insert(v, E(10), 0);
  // Index 3 refers to the list after the insertion at 0, which is 10 0 1 2 and so on, so 11 lands
  // between 1 and 2.
  vec_insert(v, E(11), 3);
  vec_insert(v, E(12), 1000);  // past the count: appends
  EXPECT_EQ(tags(v), (std::vector<int>{10, 0, 1, 11, 2, 3, 4, 5, 6, 12}));

  // Equality is identity: the first slot with the pointer goes.
  vec_add(v, E(2));
  EXPECT_EQ(vec_remove(v, E(2)), 1);
  EXPECT_EQ(tags(v), (std::vector<int>{10, 0, 1, 11, 3, 4, 5, 6, 12, 2}));
  EXPECT_EQ(vec_removeAt(v, 0), 1);
  // The removal just before left nine elements, so 9 is no longer a valid index and nothing
  // changes.
  EXPECT_EQ(vec_removeAt(v, 9), 0);
  EXPECT_EQ(vec_remove(v, E(99)), 0);
  // The slots freed by removal are cleared.
  EXPECT_EQ(tags(v, 2), (std::vector<int>{0, 1, 11, 3, 4, 5, 6, 12, 2, -1, -1}));

  EXPECT_EQ(vec_pop(v), E(2));
  EXPECT_EQ(vec_size(v), 8u);
  vec_destroy(v);
}

// Popping and removing all lower the count without clearing slots, unlike vec_remove and
// vec_removeAt. Code that raises the count again within the same array will see the old pointers.
TEST(Vector, PopAndRemoveAllLeaveStaleSlotsThatSetAtBringsBack) {
  Vector *v = make(6);
  EXPECT_EQ(vec_pop(v), E(5));
  vec_removeAll(v);
  EXPECT_EQ(vec_size(v), 0u);
  EXPECT_EQ(v->capacity, 10u);
  // Index 7 fits in the capacity of 10, so there is no growth and the count jumps from 0 to 8.
  // Slots 0 to 5 show their old contents, and slot 6 was never written and is NULL.
  vec_setAt(v, E(20), 7);
  EXPECT_EQ(tags(v), (std::vector<int>{0, 1, 2, 3, 4, 5, -1, 20}));

  // Growth copies only the counted slots: stale ones past the count go.
  Vector *w = make(8);
  vec_removeAll(w);
  // Index 12 does not fit in 10, so a new array of 20 is made while the count is 0. None of the
  // eight old pointers is carried over.
  vec_setAt(w, E(20), 12);
  EXPECT_EQ(w->capacity, 20u);
  std::vector<int> want(12, -1);
  want.push_back(20);
  EXPECT_EQ(tags(w), want);
  vec_destroy(v);
  vec_destroy(w);
}

TEST(Vector, MoveShiftsTheElementsBetween) {
  struct Case {
    uint32_t from, to;
    std::vector<int> want;  // slots 0 .. 6, count stays 5
  };
  // For 1 to 3, element 1 is taken out, 2 and 3 move down a slot, and 1 goes into slot 3. A source
  // index at or past the count, such as 5 or 9, leaves the vector alone.
  const Case cases[] = {
      {1, 3, {0, 2, 3, 1, 4, -1, -1}},
      {3, 0, {3, 0, 1, 2, 4, -1, -1}},
      {2, 2, {0, 1, 2, 3, 4, -1, -1}},
      {5, 0, {0, 1, 2, 3, 4, -1, -1}},
      {9, 1, {0, 1, 2, 3, 4, -1, -1}},
      // Past the count: the element leaves the counted range and slot 5
      // (never used, NULL) moves into slot 4.
      {2, 6, {0, 1, 3, 4, -1, -1, 2}},
  };
  for (const Case &c : cases) {
    Vector *v = make(5);
    vec_move(v, c.from, c.to);
    EXPECT_EQ(v->count, 5u);
    // Reading two slots past the count is within the capacity of 10 and shows what was pushed out
    // of the counted range.
    EXPECT_EQ(tags(v, 2), c.want) << c.from << " -> " << c.to;
    vec_destroy(v);
  }
}

TEST(Vector, AddAllWalksTheSourceWithItsOwnCursor) {
  Vector *p = make(2);
  Vector *n = make(4, 1);  // 1 2 3 4
  // n is in the middle of a loop of its own: that loop goes on unchanged.
  vec_iterReset(n);
  EXPECT_EQ(vec_iterNext(n), E(1));
  // The walk starts at n's first element even though n's own loop has already returned it, so 1 is
  // added a second time.
  EXPECT_EQ(vec_addAll(p, n), 4u);
  EXPECT_EQ(tags(p), (std::vector<int>{0, 1, 1, 2, 3, 4}));
  // The result is the size of the source, not the number added: it is 4 although p already has all
  // four.
  EXPECT_EQ(vec_addAllNotPresent(p, n), 4u);
  EXPECT_EQ(vec_size(p), 6u);
  Vector *m = make(3, 4);  // 4 5 6
  EXPECT_EQ(vec_addAllNotPresent(p, m), 3u);
  EXPECT_EQ(tags(p), (std::vector<int>{0, 1, 1, 2, 3, 4, 5, 6}));
  // A vector may be its own source here because nothing gets appended while it is walked. The same
  // call with vec_addAll stops with an assertion.
  EXPECT_EQ(vec_addAllNotPresent(m, m), 3u);  // all present already
  EXPECT_EQ(vec_size(m), 3u);

  ASSERT_NE(n->iterator, nullptr);
  // One cursor is left on n, so both calls popped the ones they pushed. Its next element is still
  // 2, the position it had before them.
  EXPECT_EQ(n->iterator->next, nullptr);
  EXPECT_EQ(vec_iterNext(n), E(2));
  EXPECT_EQ(m->iterator, nullptr);
  // This loop was left before its end, so its cursor has to be popped by hand.
  vec_iterDone(n, 0);
  for (Vector *v : {p, n, m})
    vec_destroy(v);
}

TEST(Vector, SortUsesTheComparatorOnSlots) {
  Vector *v = vec_new();
  for (int i : {5, 3, 9, 1, 7})
    vec_add(v, E(i));
  vec_sort(v, [](const void *a, const void *b) {
    // The comparator gets addresses of slots, as with qsort, so one dereference is needed to reach
    // the element pointer.
    int x = tag(*(void *const *)a), y = tag(*(void *const *)b);
    return x < y ? -1 : x > y;
  });
  EXPECT_EQ(tags(v), (std::vector<int>{1, 3, 5, 7, 9}));
  vec_destroy(v);
}

TEST(Vector, CopyHasTheCountedElementsAndNoCursor) {
  // Twelve elements bring the capacity to 20. The pop then leaves a count of 11 with the old
  // pointer still in slot 11, which tells a copy of the counted slots from a copy of the whole
  // array.
  Vector *v = make(12);
  vec_pop(v);
  vec_iterReset(v);
  Vector *c = vec_copy(v);
  EXPECT_EQ(c->count, 11u);
  EXPECT_EQ(c->capacity, 20u);
  EXPECT_EQ(c->iterator, nullptr);
  EXPECT_NE(c->data, v->data);
  EXPECT_EQ(tags(c), tags(v));
  EXPECT_EQ(v->data[11], E(11));
  EXPECT_EQ(c->data[11], nullptr) << "stale slots are not copied";
  vec_destroy(c);
  vec_destroy(v);

  // A copy of a vector that never grew grows from its base like a new one.
  Vector *s = vec_newSized(3);
  Vector *sc = vec_copy(s);
  EXPECT_EQ(sc->data, nullptr);
  for (int i = 0; i < 4; i++)
    vec_add(sc, E(i));
  // The base of 3 was copied along with the missing array, so the fourth add goes from 3 to 6. A
  // default base would have given 10.
  EXPECT_EQ(sc->capacity, 6u);
  vec_destroy(s);
  vec_destroy(sc);
}

// A removal or insertion during a loop, made when the loop has just
// returned element `at` of 0 1 2 3 4 5.
TEST(VectorIteration, ChangesDuringALoop) {
  struct Case {
    const char *what;
    int at;
    std::function<void(Vector *)> change;
    std::vector<int> seen;
  };
  // A cursor's position is the index of the next element to return. Removing below it lowers it by
  // one, so after 2 is returned and removed, position 3 becomes 2, where 3 now sits. Inserting at
  // or below it raises it: with 1 just returned, an insertion at 2 moves the position to 3 and the
  // new element is skipped, but one at 3 is seen.
  const Case cases[] = {
      {"remove the element just returned", 2, [](Vector *v) { vec_remove(v, E(2)); }, {0, 1, 2, 3, 4, 5}},
      {"removeAt the element just returned", 2, [](Vector *v) { vec_removeAt(v, 2); }, {0, 1, 2, 3, 4, 5}},
      {"remove one not yet reached", 1, [](Vector *v) { vec_remove(v, E(4)); }, {0, 1, 2, 3, 5}},
      {"remove one already seen", 3, [](Vector *v) { vec_remove(v, E(0)); }, {0, 1, 2, 3, 4, 5}},
      {"remove the next one", 2, [](Vector *v) { vec_removeAt(v, 3); }, {0, 1, 2, 4, 5}},
      {"insert at the cursor is skipped", 1, [](Vector *v) { vec_insert(v, E(50), 2); }, {0, 1, 2, 3, 4, 5}},
      {"insert at 0", 3, [](Vector *v) { vec_insert(v, E(50), 0); }, {0, 1, 2, 3, 4, 5}},
      {"insert past the cursor is seen",
       1,
       [](Vector *v) { vec_insert(v, E(50), 3); },
       {0, 1, 2, 50, 3, 4, 5}},
      {"append is seen", 4, [](Vector *v) { vec_add(v, E(50)); }, {0, 1, 2, 3, 4, 5, 50}},
      {"remove all ends the loop", 2, [](Vector *v) { vec_removeAll(v); }, {0, 1, 2}},
      {"remove the last when it was returned", 5, [](Vector *v) { vec_pop(v); }, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case &c : cases) {
    Vector *v = make(6);
    std::vector<int> seen = loop(v, [&](void *x) {
      if (tag(x) == c.at)
        c.change(v);
    });
    EXPECT_EQ(seen, c.seen) << c.what;
    // The loop must pop its cursor even when the change emptied the vector or took away its last
    // element.
    EXPECT_EQ(v->iterator, nullptr) << c.what;
    vec_destroy(v);
  }
}

TEST(VectorIteration, NestedLoopsKeepTheirOwnPositions) {
  Vector *v = make(5);  // 0 1 2 3 4
  std::vector<int> outer, inner_runs;
  vec_iterReset(v);
  while (vec_iterDone(v, vec_iterHasNext(v))) {
    void *x = vec_iterNext(v);
    outer.push_back(tag(x));
    if (tag(x) == 1) {
      // The inner loop removes the outer loop's current element and the
      // one before it, and inserts at the front: the outer loop still goes
      // on with 2.
      std::vector<int> in = loop(v, [&](void *y) {
        // At this moment the outer position is 2 and the inner one 4. Two removals and one
        // insertion take the outer through 1 and 0 back to 1, and the inner through 3 and 2 to 3.
        // In 60 2 3 4 those are the slots of 2 and 4, the next elements each loop expects.
        if (tag(y) == 3) {
          vec_remove(v, E(1));
          vec_remove(v, E(0));
          vec_insert(v, E(60), 0);
        }
      });
      EXPECT_EQ(in, (std::vector<int>{0, 1, 2, 3, 4}));
      ASSERT_NE(v->iterator, nullptr);
      EXPECT_EQ(v->iterator->next, nullptr) << "the inner cursor must be popped";
    }
  }
  EXPECT_EQ(outer, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tags(v), (std::vector<int>{60, 2, 3, 4}));

  // Insertion at 0 moves every running cursor up by one.
  vec_iterReset(v);
  vec_iterNext(v);
  vec_iterReset(v);
  vec_iterNext(v);
  vec_iterNext(v);
  vec_insert(v, E(61), 0);
  EXPECT_EQ(v->iterator->position, 3u);
  EXPECT_EQ(v->iterator->next->position, 2u);
  // The vector is 61 60 2 3 4 by now, and the top cursor's position of 3 names element 3. Looking
  // does not advance it.
  EXPECT_EQ(vec_iterLook(v), E(3));
  // A loop left early leaves its cursor until vec_iterDone(v, 0) or
  // vec_destroy, which takes back every cursor.
  vec_destroy(v);
}

// Random insertions and removals in nested loops: each loop returns every
// element that was there from its start to its end exactly once, in order,
// never one twice, and never one inserted at or before its position.
TEST(VectorIteration, RandomChangesInNestedLoops) {
  // The fixed seed gives the same sequence of changes on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Inserted elements start at 100 to stay apart from the starting ones, which are at most 11. The
  // limit of 4000 below keeps them inside pool.
  int next_tag = 100;
  for (int round = 0; round < 200; round++) {
    Vector *v = make(1 + (int)(rng() % 12));
    std::set<void *> removed;  // by any loop: tags are never reused
    struct Level {
      // Kept as a pointer because changes to the vector shift the position, and the current value
      // is needed at each insertion.
      VectorIterator *cursor;
      std::set<void *> hidden;  // inserted at or before its position
    };
    std::vector<Level *> levels;
    // A named std::function lets the body call itself for nested loops. It returns void, which the
    // ASSERT macros require.
    std::function<void(int)> run = [&](int depth) {
      std::set<void *> start;
      for (uint32_t i = 0; i < v->count; i++)
        start.insert(v->data[i]);
      std::vector<void *> seen;
      vec_iterReset(v);
      // The newest cursor is the head of the list, so this is the one just pushed.
      VectorIterator *mine = v->iterator;
      Level self{mine, {}};
      levels.push_back(&self);
      while (vec_iterDone(v, vec_iterHasNext(v))) {
        void *x = vec_iterNext(v);
        seen.push_back(x);
        for (int k = (int)(rng() % 3); k > 0; k--) {
          uint32_t op = rng() % 10;
          if (op < 3 && next_tag < 4000) {
            // The range goes one past the count, so insertions beyond the end, which append, are
            // covered too.
            uint32_t pos = rng() % (v->count + 2);
            void *y = E(next_tag++);
            for (Level *l : levels) {
              // The comparison uses the slot where the element really lands, and must come before
              // vec_insert, which moves the positions. An insertion at a position counts as
              // hidden, so equality is included. Outer loops are checked as well as the current
              // one.
              if (std::min(pos, v->count) <= l->cursor->position)
                l->hidden.insert(y);
            }
            vec_insert(v, y, pos);
          } else if (op < 6 && v->count > 0) {
            uint32_t i = rng() % v->count;
            // Recorded in the set shared by all levels, since an inner loop can remove an element
            // that an outer loop has not reached yet.
            removed.insert(v->data[i]);
            vec_removeAt(v, i);
          } else if (op == 6 && depth < 3) {
            run(depth + 1);
            // The inner loop must have popped its own cursor and no more, or this loop would go on
            // with the wrong one.
            ASSERT_EQ(v->iterator, mine);
          }
        }
      }
      levels.pop_back();
      std::set<void *> once(seen.begin(), seen.end());
      ASSERT_EQ(once.size(), seen.size()) << "an element came twice";
      for (void *x : start) {
        if (!removed.count(x)) {
          ASSERT_TRUE(once.count(x)) << "skipped " << tag(x);
        }
      }
      for (void *x : self.hidden)
        ASSERT_FALSE(once.count(x)) << "saw " << tag(x) << " inserted behind the cursor";
      // What was seen and is still there keeps the vector's order.
      std::vector<void *> order;
      for (uint32_t i = 0; i < v->count; i++) {
        if (once.count(v->data[i]))
          order.push_back(v->data[i]);
      }
      std::vector<void *> kept;
      for (void *x : seen) {
        // An inserted tag is used once per round, so finding a seen pointer in the vector means it
        // was not removed in between. Both filtered lists must then match in order as well as in
        // content.
        if (vec_indexOf(v, x) != VEC_NOT_FOUND)
          kept.push_back(x);
      }
      ASSERT_EQ(kept, order);
    };
    run(0);
    ASSERT_EQ(v->iterator, nullptr);
    vec_destroy(v);
    next_tag = 100;
  }
}

// Escapes a literal for the death-test regular expression.
static std::string re_literal(const std::string &s) {
  std::string out;
  for (char c : s) {
    // For example, the dot in common/vector.h gets a backslash so that it matches a dot and not
    // any character. Parentheses in the asserted expression need the same.
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
      out += '\\';
    out += c;
  }
  return out;
}

// The operations defined in the header (for inlining) report it as their
// file.
static std::string assertion(const char *expr, const char *func) {
  static const char *const in_header[] = {"vec_add",      "vec_elementAt", "vec_iterHasNext",
                                          "vec_iterNext", "vec_iterLook",  "vec_iterDone"};
  const char *file = "common/vector.cpp";
  for (const char *f : in_header) {
    if (strcmp(f, func) == 0)
      file = "common/vector.h";
  }
  // The leading anchor is added outside the escaped part so it keeps its special meaning. The
  // pattern stops before the line number, so edits that move an assertion do not break the tests.
  return "^" + re_literal(std::string("Assertion failed: (") + expr + "), function " + func + ", file " +
                          file + ", line ");
}

// Each death statement runs in a child process, so v is unchanged here and is destroyed normally
// at the end.
TEST(VectorDeathTest, MisuseStopsWithTheStandardAssertion) {
  Vector *v = make(3);
  EXPECT_DEATH(vec_add(nullptr, E(0)), assertion("p != NULL", "vec_add"));
  EXPECT_DEATH(vec_elementAt(nullptr, 0), assertion("p != NULL", "vec_elementAt"));
  EXPECT_DEATH(vec_addAll(v, nullptr), assertion("n != NULL", "vec_addAll"));
  EXPECT_DEATH(vec_addAllNotPresent(v, nullptr), assertion("n != NULL", "vec_addAllNotPresent"));
  EXPECT_DEATH(vec_iterHasNext(v), assertion("p->iterator != NULL", "vec_iterHasNext"));
  EXPECT_DEATH(vec_iterNext(v), assertion("p->iterator != NULL", "vec_iterNext"));
  EXPECT_DEATH(vec_iterLook(v), assertion("p->iterator != NULL", "vec_iterLook"));
  EXPECT_DEATH(vec_iterDone(v, 0), assertion("p->iterator != NULL", "vec_iterDone"));
  // A NULL vector has no elements left to return, so claiming that there are more is misuse, while
  // passing 0 is accepted.
  EXPECT_DEATH(vec_iterDone(nullptr, 1), assertion("more == 0", "vec_iterDone"));
  // A vector appended to itself would never stop growing.
  EXPECT_DEATH(vec_addAll(v, v), assertion("p != n", "vec_addAll"));

  // A struct copy keeps the count of 3 with no array. The count matters: vec_top on an empty
  // vector returns NULL without reaching this assertion. The copy is not destroyed because v owns
  // what its other fields point to.
  Vector broken = *v;
  broken.data = nullptr;
  EXPECT_DEATH(vec_top(&broken), assertion("p->data != NULL", "vec_top"));
  EXPECT_DEATH(vec_indexOf(&broken, E(0)), assertion("p->data != NULL", "vec_indexOf"));
  vec_destroy(v);
}

TEST(VectorDeathTest, HugeIndexStopsInsteadOfWrapping) {
  // In 32-bit arithmetic these capacities wrap: to a short array, or to a
  // doubling that never ends.
  Vector *v = make(3);
  EXPECT_DEATH(vec_setAt(v, E(0), UINT32_MAX), assertion("c <= UINT32_MAX", "vec_ensureCapacity"));
  // Doubling from 10 gives 2684354560, still too small, and then 5368709120, which exceeds 32
  // bits. Wrapped, that would be 1073741824, then 2147483648, then 0, and doubling 0 never gets
  // further.
  EXPECT_DEATH(vec_setAt(v, E(0), 3000000000u), assertion("c <= UINT32_MAX", "vec_ensureCapacity"));
  EXPECT_DEATH(vec_move(v, 0, UINT32_MAX), assertion("c <= UINT32_MAX", "vec_ensureCapacity"));
  vec_destroy(v);
}

TEST(VectorDeathTest, DeadTrackedVectorIsCaught) {
  vec_track(1);
  Vector *v = make(3);
  ASSERT_NE(v->debug, nullptr);
  // Changing the flag by hand keeps the vector's memory valid, so the liveness check can be tested
  // without reading freed memory.
  v->debug->flags = 0;  // as after vec_destroy
  EXPECT_DEATH(vec_add(v, E(0)), assertion("is_alive(p)", "vec_add"));
  EXPECT_DEATH(vec_insert(v, E(0), 0), assertion("is_alive(p)", "vec_insert"));
  // Setting an element reaches the check through the capacity step, so that function is the one
  // named in the message.
  EXPECT_DEATH(vec_setAt(v, E(0), 50), assertion("is_alive(p)", "vec_ensureCapacity"));
  EXPECT_DEATH(vec_copy(v), assertion("is_alive(p)", "vec_copy_func"));
  EXPECT_DEATH(vec_destroy(v), assertion("is_alive(p)", "vec_destroy"));
}

// ---- Tracking and the report ----

class VectorReport : public testing::Test {
 protected:
  qzt::TempDir dir{"vecreport"};
  // Points the global output stream at a file for one report and returns its text. Opening with
  // "w" empties the file, so a second call in the same test does not see the first report. A
  // failed open is recorded without ASSERT, since this function returns a value.
  std::string report() {
    std::string path = dir / "debug.out";
    gFile = fopen(path.c_str(), "w");
    if (gFile == nullptr) {
      ADD_FAILURE() << "cannot open " << path;
      return "";
    }
    vec_report();
    fclose(gFile);
    gFile = nullptr;
    return qzt::read_file(path);
  }
};

// The summary's two column headers.
static const char kSummaryHead[] =
    "# Vector Master List Summary:\n"
    "#                                                                  Living              Dead        "
    "        Total\n"
    "#                                file:line                         vectors/capacity    "
    "vectors/capacity    vectors/capacity\n";

TEST_F(VectorReport, NothingBeforeTrackingIsSwitchedOn) {
  Vector *v = make(3);
  EXPECT_EQ(v->debug, nullptr);
  EXPECT_EQ(report(), "");
  vec_destroy(v);
}

TEST_F(VectorReport, EmptyMasterList) {
  make(2);  // before tracking: never reported
  vec_track(1);
  EXPECT_EQ(report(),
            std::string("# Living Vector Master List:\n"
                        "# ptr    file:line    max_count/capacity    alive\n") +
                kSummaryHead +
                "#                       Total Summary:0                            0/0    0/0    0/0\n");
}

TEST_F(VectorReport, LivingListSortedAndSummaryBySite) {
  static const char *const alpha = "alpha.c";
  static const char *const beta = "beta.c";
  // Same text, another site: a writable array is an object of its own,
  // which no compiler may fold into the literal above.
  static char alpha_again[] = "alpha.c";
  vec_track(1);

  Vector *va1 = vec_new_func(alpha, 12);
  for (int i = 0; i < 11; i++)
    vec_add(va1, E(i));  // 11/20
  Vector *vd = vec_new_func(alpha_again, 12);
  vec_add(vd, E(0));  // 1/10
  Vector *vb1 = vec_new_func(beta, 5);
  vec_add(vb1, E(0));
  vec_destroy(vb1);  // dead, 1/10
  Vector *vdelta = vec_new_func("delta.c", 8);
  for (int i = 0; i < 3; i++)
    vec_add(vdelta, E(i));
  vec_removeAll(vdelta);
  vec_destroy(vdelta);  // dead, 3/10
  Vector *va2 = vec_new_func(alpha, 12);
  for (int i = 0; i < 4; i++)
    vec_add(va2, E(i));
  vec_pop(va2);                                   // 4/10
  Vector *vc = vec_copy_func(va2, "gamma.c", 3);  // 3/10: the source's count
  Vector *va3 = vec_new_func(alpha, 12);
  Vector *va4 = vec_new_func(alpha, 12);
  Vector *vb2 = vec_newSized_func(4, beta, 5);

  // Records equal in every field come higher address first.
  Vector *hi = va3->debug > va4->debug ? va3 : va4;
  Vector *lo = hi == va3 ? va4 : va3;

  std::string want =
      "# Living Vector Master List:\n"
      "# ptr    file:line    max_count/capacity    alive\n";
  want += "# " + ptr_text(va1) + "    alpha.c:12    11/20    Y\n";
  want += "# " + ptr_text(vd) + "    alpha.c:12    1/10    Y\n";
  want += "# " + ptr_text(vc) + "    gamma.c:3    3/10    Y\n";
  want += "# " + ptr_text(va2) + "    alpha.c:12    4/10    Y\n";
  want += "# " + ptr_text(hi) + "    alpha.c:12    0/0    Y\n";
  want += "# " + ptr_text(lo) + "    alpha.c:12    0/0    Y\n";
  want += "# " + ptr_text(vb2) + "    beta.c:5    0/0    Y\n";
  want += kSummaryHead;
  // Sites in reverse order of their first record, the total last.
  want +=
      "#                             gamma.c:3                            1/10    0/0    1/10\n"
      "#                             delta.c:8                            0/0    1/10    1/10\n"
      "#                              beta.c:5                            1/0    1/10    2/10\n"
      "#                             alpha.c:12                           1/10    0/0    1/10\n"
      "#                             alpha.c:12                           4/30    0/0    4/30\n"
      "#                       Total Summary:0                            7/50    2/20    9/70\n";
  EXPECT_EQ(report(), want);

  // A second report counts afresh: the same text again.
  EXPECT_EQ(report(), want);
  for (Vector *v : {va1, vd, va2, vc, va3, va4, vb2})
    vec_destroy(v);
}

TEST_F(VectorReport, TrackingRecords) {
  Vector *before = vec_new();
  vec_track(1);
  EXPECT_EQ(before->debug, nullptr);
  Vector *before_copy = vec_copy(before);
  EXPECT_EQ(before_copy->debug, nullptr) << "an untracked source gives an untracked copy";

  Vector *t = vec_new_func("t.c", 40);
  // Held separately because it is read again after t is destroyed, when t->debug can no longer be
  // used.
  VectorTrack *r = t->debug;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vector, t);
  EXPECT_EQ(r->flags, 1u);
  EXPECT_STREQ(r->file, "t.c");
  EXPECT_EQ(r->line, 40u);
  EXPECT_EQ(r->capacity, 0u);
  EXPECT_EQ(r->max_count, 0u);

  // max_count is the high-water count; capacity follows growth.
  for (int i = 0; i < 3; i++)
    vec_add(t, E(i));
  vec_pop(t);
  vec_pop(t);
  vec_add(t, E(5));
  // The count went from 3 down to 1 and back to 2, so the highest value stays 3. Two insertions
  // then bring it to 4, and setting slot 14 makes it 15.
  EXPECT_EQ(r->max_count, 3u);
  vec_insert(t, E(6), 0);
  vec_insert(t, E(7), 0);
  EXPECT_EQ(r->max_count, 4u);
  vec_setAt(t, E(8), 14);
  EXPECT_EQ(r->max_count, 15u);
  EXPECT_EQ(r->capacity, 20u);
  vec_removeAt(t, 0);
  EXPECT_EQ(r->max_count, 15u);

  // Switched off: new vectors go untracked, copies of tracked ones do not.
  vec_track(0);
  Vector *after = vec_new();
  EXPECT_EQ(after->debug, nullptr);
  Vector *c = vec_copy_func(t, "c.c", 2);
  ASSERT_NE(c->debug, nullptr);
  EXPECT_EQ(c->debug->capacity, 20u);
  // The copy's record starts from the source's present count, 14 after the removal, and not from
  // its highest count of 15.
  EXPECT_EQ(c->debug->max_count, 14u);

  vec_destroy(t);
  EXPECT_EQ(r->flags, 0u) << "the record stays, marked dead";
  std::string text = report();
  EXPECT_NE(text.find("    c.c:2    14/20    Y\n"), std::string::npos) << text;
  // The text is cut at the summary heading because t.c is still expected there as a dead vector;
  // it must be missing just from the living list.
  EXPECT_EQ(text.substr(0, text.find("# Vector Master List Summary")).find("t.c"), std::string::npos) << text;
  EXPECT_NE(
      text.find("#                                 t.c:40                           0/0    1/20    1/20\n"),
      std::string::npos)
      << text;

  // Switched on again: a fresh master list.
  vec_track(1);
  EXPECT_EQ(report().find("t.c"), std::string::npos);
  // c still points to a record from the earlier list, and destroying it checks that record, so
  // starting a new list must not make old records unusable.
  for (Vector *v : {before, before_copy, after, c})
    vec_destroy(v);
}
