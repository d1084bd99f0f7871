/*
 * Exercises a free-list cache of fixed-size objects through its public calls: get, add, the
 * counters, dump and destroy. Each test builds its own cache and moves objects between itself and
 * the free list, checking that the last object added is the first handed out. An object belongs to
 * the test while it is out and to the cache while it is held, which decides who frees it. The
 * death tests match the assertion text printed for bad arguments.
 */
#include "freecache.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static bool all_zero(const void *p, size_t n) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0)
      return false;
  }
  return true;
}

static std::string ptr_text(const void *p) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

TEST(FreeCache, ReusesLastReturnedObjectFirstAndHandsItOutZeroed) {
  FreeCache *fc = freecache_new(48, 8);
  char *a = (char *)freecache_get(fc);
  char *b = (char *)freecache_get(fc);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(all_zero(a, 48));
  EXPECT_EQ(freecache_numFree(fc), 0u);
  EXPECT_TRUE(freecache_isEmpty(fc));

  // Non-zero patterns make the later zero checks meaningful: without them, untouched memory could
  // pass.
  memset(a, 0xAB, 48);
  memset(b, 0xCD, 48);
  EXPECT_EQ(freecache_add(fc, a), 1u);
  EXPECT_EQ(freecache_add(fc, b), 2u);
  EXPECT_FALSE(freecache_isEmpty(fc));

  // Last in, first out, and cleared over the whole object, link word too.
  EXPECT_EQ(freecache_get(fc), b);
  EXPECT_TRUE(all_zero(b, 48));
  EXPECT_EQ(freecache_get(fc), a);
  EXPECT_TRUE(all_zero(a, 48));
  EXPECT_EQ(freecache_numFree(fc), 0u);

  // Both objects are out of the cache, so destroy won't release them and the test must.
  free(a);
  free(b);
  EXPECT_EQ(freecache_destroy(fc), 0);
}

// The object is exactly one pointer wide, the smallest size accepted, so the link word fills it.
TEST(FreeCache, FullCacheFreesWhatComesBack) {
  FreeCache *fc = freecache_new(sizeof(void *), 1);
  void *a = freecache_get(fc);
  void *b = freecache_get(fc);
  EXPECT_EQ(freecache_maxFree(fc), 1u);
  EXPECT_EQ(freecache_add(fc, a), 1u);
  EXPECT_TRUE(freecache_isFull(fc));
  // b is released at once (the sanitizer build sees a leak or double free
  // if it is not).
  EXPECT_EQ(freecache_add(fc, b), 0u);
  EXPECT_EQ(freecache_numFree(fc), 1u);
  EXPECT_EQ(freecache_get(fc), a);
  EXPECT_FALSE(freecache_isFull(fc));
  EXPECT_EQ(freecache_add(fc, a), 1u);
  // Destroy frees the held object.
  EXPECT_EQ(freecache_destroy(fc), 0);
}

TEST(FreeCache, NullCache) {
  EXPECT_EQ(freecache_get(nullptr), nullptr);
  EXPECT_EQ(freecache_numFree(nullptr), 0u);
  EXPECT_EQ(freecache_maxFree(nullptr), 0u);
  // A null cache counts as both full and empty.
  EXPECT_TRUE(freecache_isFull(nullptr));
  EXPECT_TRUE(freecache_isEmpty(nullptr));
  EXPECT_EQ(freecache_destroy(nullptr), 0);

  testing::internal::CaptureStderr();
  freecache_dump(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Freecache: ", 0), 0u) << err;
  // The first newline is also the last character, so the message is exactly one line. Empty output
  // would pass here through wraparound, but the prefix check above rejects it.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(FreeCache, DumpListsHeldObjectsFromTheMostRecent) {
  FreeCache *fc = freecache_new(24, 5);
  void *a = freecache_get(fc);
  void *b = freecache_get(fc);
  freecache_add(fc, a);
  freecache_add(fc, b);
  testing::internal::CaptureStderr();
  freecache_dump(fc);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Freecache: " + ptr_text(fc) +
                     "\n"
                     "\tobj_size: 24\n"
                     "\tnum_free: 2\n"
                     "\tmax_free: 5\n"
                     "\tfree_list:\n"
                     "\t\t[" +
                     ptr_text(b) + "]\n\t\t[" + ptr_text(a) + "]\n");
  freecache_destroy(fc);
}

// Escapes a literal for the death-test regular expression.
static std::string re_literal(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
      out += '\\';
    out += c;
  }
  return out;
}

static std::string assertion(const char *expr, const char *func) {
  // The pattern stops before the line number, so edits to the source don't break it.
  return "^" + re_literal(std::string("Assertion failed: (") + expr + "), function " + func +
                          ", file common/freecache.cpp, line ");
}

TEST(FreeCacheDeathTest, MisuseStopsWithTheStandardAssertion) {
  int obj = 0;
  EXPECT_DEATH(freecache_new(0, 1), assertion("obj_size != 0", "freecache_new"));
  EXPECT_DEATH(freecache_new(8, 0), assertion("max_objs != 0", "freecache_new"));
  // One byte under a pointer is non-zero, so it passes the first size check and reaches this one.
  EXPECT_DEATH(freecache_new(sizeof(void *) - 1, 1),
               assertion("obj_size >= sizeof (void*)", "freecache_new"));
  EXPECT_DEATH(freecache_add(nullptr, &obj), assertion("fc != NULL", "freecache_add"));
  FreeCache *fc = freecache_new(16, 1);
  // The statement runs in a child process, so the parent's cache is intact and still needs
  // destroying.
  EXPECT_DEATH(freecache_add(fc, nullptr), assertion("obj != NULL", "freecache_add"));
  freecache_destroy(fc);
}
