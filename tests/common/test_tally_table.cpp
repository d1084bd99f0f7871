#include "tally_table.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hash.h"
#include "vector.h"

namespace {

// The top list as "key:count" items, first to last.
std::vector<std::string> top_list(TallyTable *t) {
  std::vector<std::string> out;
  Vector *v = tally_topList(t);
  for (uint32_t i = 0; i < vec_size(v); i++) {
    TallyEntry *te = (TallyEntry *)vec_elementAt(v, i);
    EXPECT_EQ(te->in_list, 1);
    out.push_back(std::string((const char *)tally_entryKey(te)) + ":" + std::to_string(tally_entryCount(te)));
  }
  return out;
}

void add(TallyTable *t, const char *key, int times) {
  for (int i = 0; i < times; i++)
    tally_add(t, key);
}

int by_key_text(const void *a, const void *b) {
  const TallyEntry *ea = *(const TallyEntry *const *)a;
  const TallyEntry *eb = *(const TallyEntry *const *)b;
  return strcmp((const char *)ea->key, (const char *)eb->key);
}

const char X[] = "X", Y[] = "Y", Z[] = "Z";

}  // namespace

TEST(Tally, TopListOfOneKeepsItsHolderOnEqualCounts) {
  TallyTable *t = tally_new(13, 1, string_hash_nocase, NULL);
  EXPECT_EQ(tally_top(t), nullptr);
  EXPECT_EQ(tally_add(t, X), 1u);
  EXPECT_EQ(tally_add(t, Y), 1u);
  EXPECT_EQ(tally_top(t), X);
  EXPECT_EQ(tally_add(t, Y), 2u);
  EXPECT_EQ(tally_top(t), Y);
  EXPECT_EQ(tally_add(t, X), 2u);
  EXPECT_EQ(tally_top(t), Y);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"Y:2"}));
  tally_destroy(t);
}

// A key enters a full list only when its count exceeds the last entry's;
// the one it pushes out keeps its count.
TEST(Tally, FullListTakesOnlyHigherCounts) {
  TallyTable *t = tally_new(13, 2, NULL, NULL);
  add(t, X, 3);
  add(t, Y, 1);
  EXPECT_EQ(tally_add(t, Z), 1u);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"X:3", "Y:1"}));
  EXPECT_EQ(tally_add(t, Z), 2u);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"X:3", "Z:2"}));
  EXPECT_EQ(tally_add(t, Y), 2u);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"X:3", "Z:2"}));
  tally_destroy(t);
}

// The sort is the OS layer's quicksort: two entries of equal count trade
// places when sorted, so the key that draws level ends up first and the
// earlier holder last, where a higher count replaces it.
TEST(Tally, EqualCountsFollowTheQuicksort) {
  TallyTable *t = tally_new(13, 2, NULL, NULL);
  add(t, Y, 5);
  add(t, X, 5);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"X:5", "Y:5"}));
  add(t, Z, 6);
  EXPECT_EQ(top_list(t), (std::vector<std::string>{"Z:6", "X:5"}));
  EXPECT_EQ(tally_top(t), Z);
  tally_destroy(t);

  // Without a tiebreak, X, Y and Z reaching 2 in turn end reversed; with
  // one, equal counts stand in its order.
  for (TallyTiebreakFunc tiebreak : {(TallyTiebreakFunc)NULL, by_key_text}) {
    t = tally_new(13, 3, NULL, tiebreak);
    add(t, X, 2);
    add(t, Y, 2);
    add(t, Z, 2);
    if (tiebreak == NULL)
      EXPECT_EQ(top_list(t), (std::vector<std::string>{"Z:2", "Y:2", "X:2"}));
    else
      EXPECT_EQ(top_list(t), (std::vector<std::string>{"X:2", "Y:2", "Z:2"}));
    tally_destroy(t);
  }
}

// Counts far apart order by value: a difference would overflow an int.
TEST(Tally, CompareOrdersCountsWithoutOverflow) {
  TallyEntry low = {(void *)X, 1, 1}, high = {(void *)Y, 0x80000002u, 1}, top = {(void *)Z, UINT32_MAX, 1};
  TallyEntry *pl = &low, *ph = &high, *pt = &top;
  EXPECT_GT(tally_compare(&pl, &ph), 0);
  EXPECT_LT(tally_compare(&ph, &pl), 0);
  EXPECT_GT(tally_compare(&pl, &pt), 0);
  EXPECT_LT(tally_compare(&pt, &pl), 0);
  EXPECT_EQ(tally_compare(&pl, &pl), 0);
}

TEST(Tally, KeysAreComparedByIdentity) {
  TallyTable *t = tally_new(13, 2, string_hash, NULL);
  char a[] = "same", b[] = "same";
  EXPECT_EQ(tally_add(t, a), 1u);
  EXPECT_EQ(tally_add(t, b), 1u);
  EXPECT_EQ(tally_add(t, a), 2u);
  EXPECT_EQ(tally_top(t), a);
  tally_destroy(t);
}

TEST(Tally, ClearStartsAfresh) {
  TallyTable *t = tally_new(1, 1, NULL, NULL);
  add(t, X, 4);
  add(t, Y, 2);
  tally_clear(t);
  EXPECT_EQ(tally_top(t), nullptr);
  EXPECT_EQ(vec_size(tally_topList(t)), 0u);
  EXPECT_EQ(tally_add(t, Y), 1u);
  EXPECT_EQ(tally_add(t, X), 1u);
  EXPECT_EQ(tally_top(t), Y);
  tally_destroy(t);
  tally_clear(NULL);
  tally_destroy(NULL);
  EXPECT_EQ(tally_topList(NULL), nullptr);
  EXPECT_EQ(tally_entryKey(NULL), nullptr);
  EXPECT_EQ(tally_entryCount(NULL), 0u);
}

// A count at the top of its range stays there instead of wrapping to 0.
TEST(Tally, CountDoesNotWrap) {
  TallyTable *t = tally_new(13, 1, NULL, NULL);
  tally_add(t, X);
  ((TallyEntry *)vec_elementAt(tally_topList(t), 0))->count = UINT32_MAX;
  EXPECT_EQ(tally_add(t, X), UINT32_MAX);
  EXPECT_EQ(tally_top(t), X);
  tally_destroy(t);
}
