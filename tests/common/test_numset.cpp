/*
 * Checks a set of uintptr_t values against fixed cases and, on random input, against std::set. The
 * results of adding a present member show that n is stored as n + 1. So 0 can be a member, while
 * all-ones, whose n + 1 wraps to 0, cannot, and that value is free to mean "no first member" and
 * "iteration over". The iteration calls take only the set and no separate cursor, so a walk has to
 * start with a reset.
 */
#include "numset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

// Returns the members in iteration order. Despite its name, numset_iterDone gives non-zero while
// there is a member to fetch, so the loop runs on a true result, and an empty set gives an empty
// vector.
std::vector<uintptr_t> loop(NumberSet *s) {
  std::vector<uintptr_t> out;
  numset_iterReset(s);
  while (numset_iterDone(s, numset_iterHasNext(s)))
    out.push_back(numset_iterNext(s));
  return out;
}

const uintptr_t kAllOnes = ~(uintptr_t)0;
const uintptr_t k2to32 = (uintptr_t)1 << 32;

}  // namespace

TEST(NumberSet, ZeroIsAMemberAndAllOnesNever) {
  NumberSet *s = numset_new();
  EXPECT_EQ(numset_first(s), kAllOnes);
  EXPECT_EQ(numset_isEmpty(s), 1);
  EXPECT_EQ(numset_canContain(kAllOnes), 0);
  EXPECT_EQ(numset_canContain(kAllOnes - 1), 1);
  EXPECT_EQ(numset_contains(s, kAllOnes), 0);
  // A new member returns 1 and a present one its stored form, so 5 gives 1 and then 5 + 1 = 6. For
  // 0 both results are 1, and the caller cannot tell them apart.
  EXPECT_EQ(numset_add(s, 0), 1u);
  EXPECT_EQ(numset_add(s, 0), 1u);  // the member already present, stored as 0 + 1
  EXPECT_EQ(numset_add(s, 5), 1u);
  EXPECT_EQ(numset_add(s, 5), 6u);
  EXPECT_EQ(numset_size(s), 2u);
  EXPECT_EQ(numset_contains(s, 0), 1);
  EXPECT_EQ(numset_contains(s, 1), 0);
  EXPECT_EQ(numset_contains(s, kAllOnes), 0);
  EXPECT_EQ(numset_first(s), 0u);
  EXPECT_EQ(numset_add(s, kAllOnes - 1), 1u);
  EXPECT_EQ(numset_contains(s, kAllOnes - 1), 1);
  numset_removeAll(s);
  EXPECT_EQ(numset_isEmpty(s), 1);
  EXPECT_EQ(numset_first(s), kAllOnes);
  numset_destroy(s);
  EXPECT_DEATH(numset_add(numset_new(), kAllOnes),
               "Assertion failed: \\(numset_canContain\\(n\\)\\), function numset_add");
}

// n and n + 2^32 are two members; 2^32 - 1, stored as 2^32 (low 32 bits
// 0), comes first.
TEST(NumberSet, NumbersSharingLow32BitsAreTwoMembers) {
  NumberSet *s = numset_new();
  for (uintptr_t n : {(uintptr_t)7, 7 + k2to32, k2to32 - 1, (uintptr_t)3})
    EXPECT_EQ(numset_add(s, n), 1u);
  EXPECT_EQ(numset_size(s), 4u);
  EXPECT_EQ(numset_first(s), k2to32 - 1);
  // The order follows the low 32 bits of the stored values: 2^32 has 0, 3 is stored as 4, and 7
  // and 7 + 2^32 both have 8.
  EXPECT_EQ(loop(s), (std::vector<uintptr_t>{k2to32 - 1, 3, 7, 7 + k2to32}));
  // Shares its low 32 bits with two members, so the lookup must compare the whole number.
  EXPECT_EQ(numset_contains(s, 7 + 2 * k2to32), 0);
  numset_destroy(s);
}

TEST(NumberSet, IterationEndsInAllOnes) {
  NumberSet *s = numset_new();
  numset_add(s, 9);
  numset_iterReset(s);
  EXPECT_EQ(numset_iterNext(s), 9u);
  EXPECT_EQ(numset_iterNext(s), kAllOnes);
  EXPECT_EQ(numset_iterNext(s), kAllOnes);
  EXPECT_EQ(numset_iterDone(s, 0), 0);
  NumberSet *none = numset_new();
  EXPECT_TRUE(loop(none).empty());
  numset_destroy(none);
  numset_destroy(s);
}

// The wrapped operations against std::set on random numbers.
TEST(NumberSet, AgreesWithStdSet) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 100; round++) {
    std::set<uintptr_t> ma, mb;
    NumberSet *a = numset_new(), *b = numset_new();
    auto fill = [&](NumberSet *s, std::set<uintptr_t> &m) {
      size_t n = rng() % 30;
      for (size_t i = 0; i < n; i++) {
        // Only 100 values are possible, 0 to 49 with or without bit 32, so repeats within a set
        // and overlaps between a and b are frequent.
        uintptr_t x = (rng() % 50) | ((rng() % 2) << 32);
        numset_add(s, x);
        m.insert(x);
      }
    };
    fill(a, ma);
    fill(b, mb);
    NumberSet *u = numset_clone(a);
    numset_union(u, b);
    std::set<uintptr_t> mu = ma;
    mu.insert(mb.begin(), mb.end());
    EXPECT_EQ(numset_size(u), mu.size());
    for (uintptr_t x : mu)
      ASSERT_EQ(numset_contains(u, x), 1);
    bool meets = false;
    for (uintptr_t x : ma)
      meets = meets || mb.count(x);
    // The union went into the clone, so these queries also show that a kept its own members.
    EXPECT_EQ(numset_queryIntersect(a, b), meets ? 1 : 0);
    // The first argument is the containing set, the second the contained one.
    EXPECT_EQ(numset_querySubset(u, a), 1);
    EXPECT_EQ(numset_querySubset(a, b), std::includes(ma.begin(), ma.end(), mb.begin(), mb.end()) ? 1 : 0);
    EXPECT_EQ(numset_queryEqual(a, b), ma == mb ? 1 : 0);
    EXPECT_EQ(numset_isEmpty(a), ma.empty() ? 1 : 0);
    std::vector<uintptr_t> got = loop(u);
    EXPECT_EQ(std::set<uintptr_t>(got.begin(), got.end()), mu);
    for (NumberSet *s : {a, b, u})
      numset_destroy(s);
  }
}
