/*
 * Exercises string interning, the text helpers built on it, line reading, and the heap functions
 * that bypass the cache. Text is compared by content, while pointer comparisons show whether a
 * result was interned, copied or handed back untouched. The cache is global to the process, so
 * tests that count new entries first make sure the table exists and note its count, and tests that
 * change the size or limit set it back. Cases that end the process, change its directory or
 * install a failure hook run in the child of a death test.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

// The exhaustion tests ask for more than any allocator gives; under the
// address sanitizer that must come back as NULL, as from the C library.
extern "C" __attribute__((used)) const char *__asan_default_options() {
  // The sanitizer runtime looks this function up by name at start-up, which is why it has C
  // linkage and is kept even though nothing here calls it.
  return "allocator_may_return_null=1";
}

namespace {

// Copies the texts out, so the result outlives vec_destroy. Each element must be a non-null C
// string.
std::vector<std::string> strings_of(Vector *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back(static_cast<const char *>(vec_elementAt(v, i)));
  return out;
}

// A std::string cannot be built from a null pointer; the marker lets a NULL result fail as an
// ordinary mismatch.
std::string text(const char *s) {
  return s != nullptr ? std::string(s) : std::string("<NULL>");
}

// Standard error of a death test, without the lines that a sanitizer
// build adds about the allocations it refused.
class StderrIs : public testing::MatcherInterface<const std::string &> {
 public:
  explicit StderrIs(std::string want) : want_(std::move(want)) {}
  bool MatchAndExplain(const std::string &err, testing::MatchResultListener *) const override {
    std::string kept;
    size_t at = 0;
    // Goes line by line with the line feed kept, so the rest can be compared exactly. A last line
    // without one is taken up to the end of the text. Any line starting with "==" is dropped, even
    // one the code under test printed.
    while (at < err.size()) {
      size_t nl = err.find('\n', at);
      size_t end = nl == std::string::npos ? err.size() : nl + 1;
      if (err.compare(at, 2, "==") != 0)
        kept += err.substr(at, end - at);
      at = end;
    }
    return kept == want_;
  }
  void DescribeTo(std::ostream *os) const override {
    *os << "is \"" << want_ << "\" (sanitizer lines aside)";
  }

 private:
  std::string want_;
};

testing::Matcher<const std::string &> stderr_is(const std::string &want) {
  // The returned matcher takes ownership of the new object.
  return testing::MakeMatcher(new StderrIs(want));
}

// Takes over the block and frees it, so the caller must not use s afterwards; s must not be NULL.
std::string heap_text(char *s) {
  std::string r = s;
  free(s);
  return r;
}

}  // namespace

TEST(StringCache, EqualTextsAreOnePointer) {
  std::string a = "hello", b = "hello";
  // The cache keeps a copy of its own, so the result differs from the caller's buffer and does not
  // depend on its lifetime.
  const char *ca = cache_string(a.c_str());
  EXPECT_NE(ca, a.c_str());
  EXPECT_EQ(cache_string(b.c_str()), ca);
  EXPECT_EQ(cache_printf("%s%s", "hel", "lo"), ca);
  EXPECT_EQ(cache_concat("he", "llo"), ca);
  EXPECT_EQ(cache_string(nullptr), nullptr);
  EXPECT_EQ(cache_table->hash, string_hash_keyed);
  // This holds for a table that has not grown yet; the growth test below leaves a larger one
  // behind.
  EXPECT_EQ(cache_table->size, 5077u);

  // A handed-over string becomes the cached one when its text is new.
  char *fresh = strdup("handed over");
  // The cache now owns fresh, so it is not freed here.
  EXPECT_EQ(cache_string_nodup(fresh), fresh);
  EXPECT_EQ(cache_string("handed over"), fresh);
  char *dup = strdup("hello");
  // The text is already known: the older pointer comes back and the duplicate stays with the
  // caller, who frees it.
  EXPECT_EQ(cache_string_nodup(dup), ca);
  free(dup);
  EXPECT_EQ(cache_string_nodup(nullptr), nullptr);
}

TEST(StringCache, GrowsWithWhatItHolds) {
  // Past twice as many strings as buckets the table grows, and every text
  // interned before is still the same pointer.
  cache_string("");
  // The call above creates the table if need be, and puts the empty string in before the count is
  // taken.
  uint32_t before = cache_table->count;
  std::vector<const char *> first;
  // 3 * 5077 is 15231 strings, well past the 10154 at which 5077 buckets are exceeded twofold.
  for (int i = 0; i < 3 * 5077; i++)
    first.push_back(cache_printf("text %d", i));
  EXPECT_GT(cache_table->size, 5077u);
  EXPECT_EQ(cache_table->count, before + (uint32_t)first.size());
  // Formatting the same texts again must find the entries made before the table grew.
  for (int i = 0; i < 3 * 5077; i++)
    ASSERT_EQ(cache_printf("text %d", i), first[i]) << i;
}

namespace {

// The n-th of 2^k texts made of k blocks "ab" or "bA": djb2 gives every one
// of them the same value.
std::string djb2_twin(uint32_t n, int k) {
  // Bit i of n picks block i, so n = 5 with k = 3 gives "bAabbA", and different n below 2^k give
  // different texts. The blocks are equal to djb2, which multiplies by 33 and adds: 97 * 33 + 98
  // and 98 * 33 + 65 are both 3299.
  std::string s;
  for (int i = 0; i < k; i++)
    s += (n >> i & 1) != 0 ? "bA" : "ab";
  return s;
}

// Walks every bucket and counts its entries, so the result shows how evenly the hash spreads,
// which the table's count alone cannot.
size_t longest_chain(const HashTable *h) {
  size_t longest = 0;
  for (uint32_t b = 0; b < h->size; b++) {
    size_t n = 0;
    for (const HashEntry *e = h->buckets[b]; e != nullptr; e = e->next)
      n++;
    longest = std::max(longest, n);
  }
  return longest;
}

}  // namespace

TEST(StringCache, TextsThatCollideUnderDjb2SpreadOverTheBuckets) {
  // A crafted file of such texts used to land in one chain, so interning
  // them took time in the square of their number.
  const uint32_t n = 20000;
  // Fifteen blocks allow 32768 texts, enough for 20000 different ones. The check uses the plain
  // string_hash to confirm that they do collide there; the cache itself uses string_hash_keyed.
  ASSERT_EQ(string_hash(djb2_twin(0, 15).c_str()), string_hash(djb2_twin(n - 1, 15).c_str()));
  cache_string("");
  uint32_t before = cache_table->count;
  std::vector<const char *> got;
  for (uint32_t i = 0; i < n; i++)
    got.push_back(cache_string(djb2_twin(i, 15).c_str()));
  EXPECT_EQ(cache_table->count, before + n);
  // With growth at two strings per bucket the average chain stays short, and 16 leaves room for
  // chance. One shared chain would hold 20000.
  EXPECT_LE(longest_chain(cache_table), 16u);
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(cache_string(djb2_twin(i, 15).c_str()), got[i]) << i;
}

TEST(StringCache, ATrackedCacheTracesItsClashesWhileBuilding) {
  // One bucket: every new text clashes, and each clash is traced from
  // inside the insert that a builder's last step starts.
  if (cache_table != nullptr)
    GTEST_SKIP() << "needs a process whose cache is not made yet";
  // Size and tracking have to be set before the first cache_string call makes the table, or it
  // would not start with one bucket.
  cache_set_size(1);
  hash_track(1);
  gFile = tmpfile();
  ASSERT_NE(gFile, nullptr);
  // Each builder below interns a new text while tracing is on. The trace is itself text being
  // formatted, so the checks make sure that it does not spoil the builder's result.
  const char *a = cache_string("alpha");
  EXPECT_STREQ(cache_printf("%s-%d", "beta", 2), "beta-2");
  EXPECT_STREQ(cache_concat(a, "/gamma"), "alpha/gamma");
  Vector *v = cache_split("d1,d2,,d3", ",");
  EXPECT_EQ(strings_of(v), (std::vector<std::string>{"d1", "d2", "d3"}));
  vec_destroy(v);
  EXPECT_STREQ(cache_expand_tabs("t\tu"), "t    u");
  EXPECT_EQ(cache_string("alpha"), a);
  ASSERT_NE(cache_table->debug, nullptr);
  EXPECT_GT(cache_table->debug->clashes, 0u);

  // A stream that was written to must be flushed or repositioned before it is read.
  fflush(gFile);
  rewind(gFile);
  std::string trace;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, gFile)) > 0)
    trace.append(buf, n);
  fclose(gFile);
  // The stream is closed, so the global pointer is cleared and tracking switched off before
  // anything else could trace to it.
  gFile = nullptr;
  hash_track(0);
  EXPECT_NE(trace.find("> HASH @ common/stringcache.cpp:"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" (2/1) clashed 1 times inserting ("), std::string::npos) << trace;
}

TEST(StringCache, SizeZeroSwitchesCachingOff) {
  const char *before = cache_string("kept");
  // With caching off each call returns a separate copy, but the table and what it holds stay in
  // place: once the size is set back, "kept" is found at its old address.
  cache_set_size(0);
  const char *x = cache_string("kept");
  const char *y = cache_string("kept");
  EXPECT_STREQ(x, "kept");
  EXPECT_NE(x, y);
  EXPECT_NE(x, before);
  char *mine = strdup("kept");
  EXPECT_EQ(cache_string_nodup(mine), mine);
  cache_set_size(5077);
  EXPECT_EQ(cache_string("kept"), before);
  // The block was handed back without entering the table, so it still belongs to this test.
  free(mine);
}

TEST(StringCache, LimitLetsOneMoreInThanItSays) {
  // With a limit of 2 the first three texts are stored and stay findable. The fourth is refused,
  // so two calls for it give two separate copies with the right text.
  cache_set_limit(2);
  const char *a = cache_string("limit-1");
  const char *b = cache_string("limit-2");
  const char *c = cache_string("limit-3");
  EXPECT_EQ(cache_string("limit-1"), a);
  EXPECT_EQ(cache_string("limit-2"), b);
  EXPECT_EQ(cache_string("limit-3"), c);
  const char *d1 = cache_string("limit-4");
  const char *d2 = cache_string("limit-4");
  EXPECT_STREQ(d1, "limit-4");
  EXPECT_NE(d1, d2);
  char *mine = strdup("limit-5");
  // A refused text is returned as it came and is not remembered, so the next lookup yields another
  // pointer.
  EXPECT_EQ(cache_string_nodup(mine), mine);
  EXPECT_NE(cache_string("limit-5"), mine);
  // Zero lifts the limit again, as the two equal pointers for a new text show.
  cache_set_limit(0);
  EXPECT_EQ(cache_string("limit-6"), cache_string("limit-6"));
}

TEST(StringCache, Printf) {
  EXPECT_STREQ(cache_printf("%d-%s-%c", 42, "x", 'y'), "42-x-y");
  EXPECT_STREQ(cache_printf("%s", ""), "");
  // Output much longer than the first buffer, and a long format.
  std::string big(10000, 'q');
  EXPECT_EQ(text(cache_printf("<%s>", big.c_str())), "<" + big + ">");
  std::string fmt(3000, 'f');
  fmt += "%d";
  EXPECT_EQ(text(cache_printf(fmt.c_str(), 7)), std::string(3000, 'f') + "7");
  // The longest result so far has 10002 characters. The check comes after a shorter print, so it
  // also shows that the scratch buffer does not shrink.
  EXPECT_GE(cache_buffer_size, 20002u);
  EXPECT_STREQ(cache_printf_tabs("%s\t%d", "a", 1), "a    1");
}

TEST(StringCache, ExpandTabs) {
  // A tab becomes four blanks whatever its column: after six characters there are still four, with
  // no alignment to a tab stop.
  EXPECT_STREQ(cache_expand_tabs("a\tb"), "a    b");
  EXPECT_STREQ(cache_expand_tabs("abcdef\tb"), "abcdef    b");
  EXPECT_STREQ(cache_expand_tabs("\t\tx\t"), "        x    ");
  EXPECT_STREQ(cache_expand_tabs("none"), "none");
  EXPECT_STREQ(cache_expand_tabs(""), "");

  // The result is built whole and interned once: one new string, however
  // many tabs (each intermediate text used to be cached too).
  std::string many;
  for (int i = 0; i < 10000; i++)
    many += "x\t";
  uint32_t before = cache_table->count;
  const char *wide = cache_expand_tabs(many.c_str());
  EXPECT_EQ(cache_table->count, before + 1);
  std::string want;
  for (int i = 0; i < 10000; i++)
    want += "x    ";
  EXPECT_EQ(text(wide), want);
  EXPECT_EQ(cache_expand_tabs(many.c_str()), wide);
}

TEST(StringCache, JoiningAndPieces) {
  const char *t = "a";
  const char *s = "s";
  // With one side missing the other pointer is returned as it is, not an interned copy, so the
  // result lives only as long as the argument does.
  EXPECT_EQ(cache_concat(nullptr, t), t);
  EXPECT_EQ(cache_concat(s, nullptr), s);
  EXPECT_STREQ(cache_concat("ab", "cd"), "abcd");

  const char *b = "b";
  // Joining paths treats an empty side like a missing one, so no slash is added.
  EXPECT_EQ(cache_path_join("", b), b);
  EXPECT_EQ(cache_path_join(nullptr, b), b);
  EXPECT_EQ(cache_path_join(s, ""), s);
  EXPECT_EQ(cache_path_join(s, nullptr), s);
  struct {
    const char *dir, *name, *want;
  } joins[] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"},    {"a", "/b", "a/b"},   {"a/", "b", "a/b"},
      {"/", "x", "/x"},    {"a", "//b", "a//b"}, {"a//", "b", "a//b"},
  };
  // One slash is dropped from the end of dir and one from the start of name, then one is put
  // between them. Further slashes survive: "a//" and "b" give "a//b".
  for (const auto &j : joins)
    EXPECT_EQ(text(cache_path_join(j.dir, j.name)), j.want) << j.dir << " + " << j.name;

  EXPECT_EQ(cache_to_slashes(nullptr), nullptr);
  const char *empty = "";
  EXPECT_EQ(cache_to_slashes(empty), empty);
  EXPECT_STREQ(cache_to_slashes("a\\b\\c"), "a/b/c");
  // A path starting with a drive letter and colon keeps all its backslashes; a digit before the
  // colon does not count as a drive.
  EXPECT_STREQ(cache_to_slashes("C:\\dir\\f"), "C:\\dir\\f");
  EXPECT_STREQ(cache_to_slashes("1:\\dir"), "1:/dir");
  // The backslashes are turned before the join can drop a doubled separator; turned afterwards,
  // this would give "a/b//c".
  EXPECT_STREQ(cache_join_paths("a\\b", "\\c"), "a/b/c");
  EXPECT_STREQ(cache_join_paths(nullptr, "x\\y"), "x/y");
  EXPECT_STREQ(cache_join_paths("x\\", ""), "x/");

  // The two sets are matched by position: l becomes 0 and o becomes 1.
  EXPECT_STREQ(cache_translate("hello", "lo", "01"), "he001");
  EXPECT_STREQ(cache_translate("abc", "aa", "xy"), "ybc");  // the later pair wins
  EXPECT_STREQ(cache_translate("abc", "abc", "X"), "Xbc");  // pairs end with the shorter
  EXPECT_STREQ(cache_translate("a\\b", "\\", "/"), "a/b");

  EXPECT_EQ(cache_string_n(nullptr, 3), nullptr);
  // The count is an upper bound: the copy also stops at the end of a shorter text.
  EXPECT_STREQ(cache_string_n("abcdef", 3), "abc");
  EXPECT_STREQ(cache_string_n("ab", 10), "ab");
  EXPECT_STREQ(cache_string_n("ab", 0), "");

  // Bytes above 127 are left alone.
  EXPECT_STREQ(cache_lower("MiXed 1\xc9"), "mixed 1\xc9");
  EXPECT_STREQ(cache_upper("MiXed 1\xe9"), "MIXED 1\xe9");

  Vector *chars = vec_new();
  EXPECT_STREQ(cache_from_chars(chars), "");
  // The vector elements carry characters in the pointer value itself, and only the low byte
  // counts, so 0x100 + 'i' is still an i.
  for (uintptr_t c : {uintptr_t('h'), uintptr_t(0x100 + 'i'), uintptr_t('!')})
    vec_add(chars, reinterpret_cast<void *>(c));
  EXPECT_STREQ(cache_from_chars(chars), "hi!");
  // No vector gives NULL, whereas an empty vector gives the empty string.
  EXPECT_EQ(cache_from_chars(nullptr), nullptr);
  vec_destroy(chars);

  EXPECT_STREQ(cache_quote("a b", '"'), "\"a b\"");
  EXPECT_STREQ(cache_quote("", '\''), "''");
}

TEST(StringCache, Extensions) {
  struct {
    const char *s, *ext, *replaced, *stripped, *added;
  } cases[] = {
      {"file.c", "o", "file.o", "file", "file.c.o"},
      {"file.c", ".o", "file.o", "file", "file.c.o"},
      {"file", "o", "file.o", "file", "file.o"},
      {"dir.d/file", "o", "dir.o", "dir.d/file", "dir.d/file.o"},
      {"a.b.c", "d", "a.b.d", "a.b", "a.b.c.d"},
      {".profile", "x", ".x", "", ".profile.x"},
      {"file.", "o", "file.o", "file", "file..o"},
  };
  // The extension may come with or without its dot. Replacing cuts at the last dot of the whole
  // text, so "dir.d/file" becomes "dir.o", while stripping leaves a dot in a directory name alone.
  // Adding cuts nothing, which is why "file." ends up with two dots.
  for (const auto &c : cases) {
    EXPECT_EQ(text(cache_replace_ext(c.s, c.ext)), c.replaced) << c.s;
    EXPECT_EQ(text(cache_strip_ext(c.s)), c.stripped) << c.s;
    EXPECT_EQ(text(cache_add_ext(c.s, c.ext)), c.added) << c.s;
  }
}

TEST(StringCache, TrimmingAndLines) {
  // The second argument is a set of characters removed from both ends, in any order; trimming
  // stops at the first character outside it.
  EXPECT_STREQ(cache_trim_chars("xxhixyx", "xy"), "hi");
  EXPECT_STREQ(cache_trim_chars("xyxy", "xy"), "");
  EXPECT_STREQ(cache_trim_chars("hi", ""), "hi");
  EXPECT_STREQ(cache_trim(" \t\n\v\f\rmid dle \r\n"), "mid dle");
  EXPECT_STREQ(cache_trim("   "), "");
  // Byte 0xa0, a no-break space in Latin-1, is not taken as white space.
  EXPECT_STREQ(cache_trim("\xa0x\xa0"), "\xa0x\xa0");
  // The whole run of carriage returns and line feeds at the end goes, not just one line ending;
  // blanks stay.
  EXPECT_STREQ(cache_chomp("line\r\n\n\r"), "line");
  EXPECT_STREQ(cache_chomp("a\nb\n"), "a\nb");
  EXPECT_STREQ(cache_chomp(" x "), " x ");
  EXPECT_EQ(cache_first_line(nullptr), nullptr);
  EXPECT_STREQ(cache_first_line("one\ntwo"), "one");
  // A lone carriage return ends the line here, unlike in cache_read_line.
  EXPECT_STREQ(cache_first_line("one\rtwo"), "one");
  EXPECT_STREQ(cache_first_line("only"), "only");
  EXPECT_STREQ(cache_first_line("\nx"), "");
}

TEST(StringCache, PathPieces) {
  EXPECT_EQ(cache_basename(nullptr), nullptr);
  EXPECT_STREQ(cache_basename("a/b/c.txt"), "c.txt");
  EXPECT_STREQ(cache_basename("plain"), "plain");
  EXPECT_STREQ(cache_basename("dir/"), "");
  EXPECT_EQ(cache_dirname(nullptr), nullptr);
  // Without a slash there is no directory and the result is NULL; a file directly under the root
  // gives an empty string instead, so callers can tell the two apart.
  EXPECT_EQ(cache_dirname("file"), nullptr);
  EXPECT_STREQ(cache_dirname("/file"), "");
  EXPECT_STREQ(cache_dirname("a/b/c"), "a/b");

  // Given a null buffer, getcwd allocates one, which heap_text frees.
  std::string cwd = heap_text(getcwd(nullptr, 0));
  EXPECT_EQ(text(cache_absolute_path("x/../y")), cwd + "/y");
  EXPECT_STREQ(cache_absolute_path("/a/./b"), "/a/b");
  EXPECT_EQ(cache_absolute_path("rel"), cache_absolute_path("rel"));
}

TEST(StringCacheDeath, AbsolutePathWithoutACurrentDirectoryIsNull) {
  // The child removes its own working directory, so a relative path can no longer be resolved
  // while an absolute one still can. Exit code 3 means the setup failed, 4 a wrong result.
  EXPECT_EXIT(
      {
        char gone[] = "/tmp/qzt-gone-XXXXXX";
        if (mkdtemp(gone) == nullptr || chdir(gone) != 0 || rmdir(gone) != 0)
          exit(3);
        exit(cache_absolute_path("x") == nullptr && cache_absolute_path("/y") != nullptr ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StringCache, Between) {
  const char *open = nullptr, *close = nullptr;
  const char *s = "f(x)";
  EXPECT_STREQ(cache_between(s, '(', ')', &open, &close), "x");
  EXPECT_EQ(open, s + 1);
  EXPECT_EQ(close, s + 3);

  // Without a closing character there is no text to return, but open still reports where the
  // opening one was found.
  const char *u = "f(x";
  EXPECT_EQ(cache_between(u, '(', ')', &open, &close), nullptr);
  EXPECT_EQ(open, u + 1);
  EXPECT_EQ(close, nullptr);

  // Both pointers are cleared when nothing is found, so the position left by the call before does
  // not linger.
  EXPECT_EQ(cache_between("none", '(', ')', &open, &close), nullptr);
  EXPECT_EQ(open, nullptr);
  EXPECT_EQ(close, nullptr);
  EXPECT_EQ(cache_between(nullptr, '(', ')', &open, &close), nullptr);

  // The close must come after the open; nested opens are text.
  EXPECT_STREQ(cache_between(")a(b(c)d)", '(', ')', nullptr, nullptr), "b(c");
  EXPECT_STREQ(cache_between("<>", '<', '>', nullptr, nullptr), "");
  // With the same character on both sides the search for the close starts after the open, so the
  // first bar cannot match itself.
  EXPECT_STREQ(cache_between("|a|b|", '|', '|', nullptr, nullptr), "a");
}

TEST(StringCache, Escape) {
  struct {
    const char *s, *chars;
    char esc;
    const char *want;
  } cases[] = {
      {"say \"hi\"", "\"", '\\', "say \\\"hi\\\""},
      {"no quotes", "\"", '\\', "no quotes"},
      // A backslash standing before a quote already escapes it: copied
      // alone, and the quote after it still gets its own backslash.
      {"a\\\"b", "\"\\", 0, "a\\\\\"b"},
      {"a\\b", "\"\\", 0, "a\\\\b"},
      {"it's a b", "\\ '\"", '\\', "it\\'s\\ a\\ b"},
      {"x\\'y", "\\'", '\\', "x\\\\'y"},
      {"a-b", "-", '^', "a^-b"},
      {"", "\"", '\\', ""},
  };
  // An escape character of 0 stands for the backslash, as the two cases using it show.
  for (const auto &c : cases)
    EXPECT_EQ(text(cache_escape(c.s, c.chars, c.esc)), c.want) << c.s;
  // With only the quote in the set, backslashes are not doubled.
  EXPECT_STREQ(cache_escape("a\\\"b", "\"", '\\'), "a\\\\\"b");
}

TEST(StringCache, PrefixAndSuffixTests) {
  // The result is the tail of the text in its own spelling, so the caseless variant yields ".TXT"
  // when asked for ".txt".
  EXPECT_STREQ(cache_suffix("file.TXT", ".TXT"), ".TXT");
  EXPECT_EQ(cache_suffix("file.TXT", ".txt"), nullptr);
  EXPECT_STREQ(cache_suffix_nocase("file.TXT", ".txt"), ".TXT");
  // An empty suffix matches and gives an empty string, which is distinct from the NULL of a
  // mismatch.
  EXPECT_STREQ(cache_suffix("abc", ""), "");
  EXPECT_EQ(cache_suffix("c", "abc"), nullptr);
  EXPECT_EQ(cache_suffix(nullptr, "x"), nullptr);
  EXPECT_EQ(cache_suffix("x", nullptr), nullptr);

  // These variants answer 1 or 0, and a NULL on either side counts as no match.
  EXPECT_EQ(ends_with("abc", "bc"), 1);
  EXPECT_EQ(ends_with("abc", "BC"), 0);
  EXPECT_EQ(ends_with_nocase("abc", "BC"), 1);
  EXPECT_EQ(ends_with("bc", "abc"), 0);
  EXPECT_EQ(ends_with(nullptr, "a"), 0);
  EXPECT_EQ(ends_with_nocase("a", nullptr), 0);

  EXPECT_STREQ(cache_after_prefix("--std=c99", "--std="), "c99");
  EXPECT_EQ(cache_after_prefix("--STD=c99", "--std="), nullptr);
  // Case is ignored in the prefix alone; the remainder keeps its capitals.
  EXPECT_STREQ(cache_after_prefix_nocase("KPV123.XML", "kpv"), "123.XML");
  EXPECT_STREQ(cache_after_prefix("abc", "abc"), "");
  EXPECT_EQ(cache_after_prefix("ab", "abc"), nullptr);
  EXPECT_EQ(cache_after_prefix(nullptr, "a"), nullptr);

  EXPECT_EQ(starts_with("abc", "ab"), 1);
  EXPECT_EQ(starts_with("abc", ""), 1);
  EXPECT_EQ(starts_with("abc", "AB"), 0);
  EXPECT_EQ(starts_with_nocase("abc", "AB"), 1);
  EXPECT_EQ(starts_with("a", "ab"), 0);
  EXPECT_EQ(starts_with("a", nullptr), 0);
  EXPECT_EQ(starts_with_nocase(nullptr, "a"), 0);
}

TEST(StringCache, Split) {
  struct {
    const char *s, *delims;
    std::vector<std::string> want;
  } cases[] = {
      {",,a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"one", ",", {"one"}},
      {"a:b;c d", ":; ", {"a", "b", "c", "d"}},
      {"a,b", "", {"a,b"}},
  };
  // The delimiters form a set of single characters and empty pieces are dropped, so ",,a,,b,"
  // yields two strings. With an empty set the text stays whole.
  for (const auto &c : cases) {
    Vector *v = cache_split(c.s, c.delims);
    EXPECT_EQ(strings_of(v), c.want) << c.s;
    vec_destroy(v);
  }
  Vector *v = cache_split("x,x", ",");
  // The pieces are interned, so equal ones share a pointer, also with a plain cache_string.
  EXPECT_EQ(vec_elementAt(v, 0), vec_elementAt(v, 1));
  EXPECT_EQ(vec_elementAt(v, 0), cache_string("x"));
  vec_destroy(v);
}

TEST(StringCache, ReadLine) {
  qzt::TempDir dir;
  std::string long_line(3000, 'L');
  // The carriage return is character 1023, the last one of the first chunk. It must not be taken
  // for the end of the line there.
  std::string cr_line = std::string(1022, 'c') + "\r" + "same line\n";
  // Here the line feed falls alone into the second chunk and still has to join its line.
  std::string exact = std::string(1023, 'e') + "\n";
  qzt::write_file(dir / "in", "first\n\nwin\r\n" + long_line + "\n" + cr_line + exact + "old mac\rstill\n" +
                                  "last without end");
  FILE *f = fopen((dir / "in").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> want = {"first\n", "\n",  "win\r\n",          long_line + "\n",
                                   cr_line,   exact, "old mac\rstill\n", "last without end"};
  for (const auto &w : want)
    EXPECT_EQ(text(cache_read_line(f)), w);
  EXPECT_EQ(cache_read_line(f), nullptr);
  EXPECT_EQ(cache_read_line(f), nullptr);
  fclose(f);

  // A file whose last line ends exactly at a chunk boundary.
  qzt::write_file(dir / "edge", std::string(1023, 'z'));
  f = fopen((dir / "edge").c_str(), "r");
  EXPECT_EQ(text(cache_read_line(f)), std::string(1023, 'z'));
  EXPECT_EQ(cache_read_line(f), nullptr);
  fclose(f);
}

TEST(StringCache, ReadLineWithNulBytes) {
  // Only a line feed ends a line: a NUL byte cuts the text that a cached
  // string can hold, never the line, wherever it falls in a long line.
  std::string nul(1, '\0');
  std::string far(1500, 'f');
  struct {
    // The runs of 1022 and 1023 letters put the NUL last in the first chunk and first in the
    // second. The later cases place it in a middle chunk, or far ahead of the line feed.
    std::string line, want;
  } cases[] = {
      {"abc" + nul + "def\n", "abc"},
      {nul + "\n", ""},
      {"x" + nul + "\n", "x"},
      {std::string(1022, 'a') + nul + "tail\n", std::string(1022, 'a')},
      {std::string(1023, 'b') + nul + "tail\n", std::string(1023, 'b')},
      {far + nul + std::string(2000, 't') + "\n", far},
      {"y" + nul + std::string(3000, 'u') + "\n", "y"},
      {"last" + nul + "no end", "last"},
  };
  // All lines go into one stream, so a line ended too early or too late would upset the results
  // after it.
  std::string all;
  for (const auto &c : cases)
    all += c.line;
  FILE *f = qzt::open_bytes(all.data(), all.size());
  for (const auto &c : cases)
    EXPECT_EQ(text(cache_read_line(f)), c.want) << c.line.size();
  EXPECT_EQ(cache_read_line(f), nullptr);
  fclose(f);
}

TEST(StringCache, ReadLineInternsALongLineOnce) {
  // Every piece of a long line used to be cached on its own, and every
  // concatenation of them too: the square of the line's length.
  std::string line(200000, 'w');
  line += "\n";
  std::string all = line + "short\n";
  FILE *f = qzt::open_bytes(all.data(), all.size());
  cache_string("");
  uint32_t before = cache_table->count;
  // A line of 200001 characters adds a single entry, which shows that its pieces are not interned
  // on the way.
  EXPECT_EQ(text(cache_read_line(f)), line);
  EXPECT_EQ(cache_table->count, before + 1);
  EXPECT_EQ(text(cache_read_line(f)), "short\n");
  EXPECT_EQ(cache_table->count, before + 2);
  fclose(f);
}

TEST(ZeroAlloc, BlocksAreZeroFilled) {
  unsigned char *p = static_cast<unsigned char *>(zero_alloc(1000));
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(p[i], 0) << i;
  free(p);
  // A request for zero bytes still gives a block that can be freed, so callers need not treat NULL
  // as a valid result.
  void *z = zero_alloc(0);
  EXPECT_NE(z, nullptr);
  free(z);
}

TEST(ZeroAllocDeath, ExhaustionIsReportedAndEndsTheRun) {
  // SIZE_MAX cannot be met by any allocator, so this takes the failure path without using up
  // memory.
  EXPECT_EXIT(zero_alloc(SIZE_MAX), testing::ExitedWithCode(1), stderr_is("(296) out of memory\n"));
}

// The refused block is the scratch buffer's replacement: the old one is
// gone by then, and reporting the refusal builds strings in the buffer.
TEST(ZeroAllocDeath, ExhaustionWhileGrowingTheScratchBufferIsReported) {
#ifdef QZT_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  // The text is 64 MiB, so a buffer of twice that needs 128 MiB. It is allocated before the limit
  // is set, and the limit dies with the child. Exit codes 3 and 0 mark a failed setup and a call
  // that wrongly succeeded.
  EXPECT_EXIT(
      {
        cache_printf("%s", "a buffer of the smallest size");
        const size_t n = 64u << 20;
        char *big = static_cast<char *>(malloc(n + 1));
        memset(big, 'b', n);
        big[n] = '\0';
        // Room for the report, none for the buffer of twice the text.
        if (qzt::limit_address_space(32u << 20) != 0)
          exit(3);
        cache_string_n(big, (uint32_t)n);
        exit(0);
      },
      testing::ExitedWithCode(1), stderr_is("(296) out of memory\n"));
#endif
}

// Stands for a hook that reports and then hands control back, leaving it to zero_alloc to end the
// process.
static void hook_that_returns() {
  fputs("reported\n", stderr);
}

static void hook_that_runs_out_too() {
  fputs("reporting\n", stderr);
  // The second failure comes while the first is still being reported. It must not call the hook
  // again, which would recurse without end.
  zero_alloc(SIZE_MAX);
  fputs("unreachable\n", stderr);
}

TEST(ZeroAllocDeath, AReturningHookStillEndsTheRun) {
  // The hook is set inside the child, so the other tests keep the default one. The word "survived"
  // would appear if zero_alloc returned.
  EXPECT_EXIT(
      {
        zero_alloc_fail_hook = hook_that_returns;
        zero_alloc(SIZE_MAX);
        fputs("survived\n", stderr);
        exit(0);
      },
      testing::ExitedWithCode(1), stderr_is("reported\n"));
}

TEST(ZeroAllocDeath, ExhaustionWhileReportingEndsAtOnce) {
  // The output shows the order: the hook's own line, then a plain message without the number, and
  // nothing from after the nested call.
  EXPECT_EXIT(
      {
        zero_alloc_fail_hook = hook_that_runs_out_too;
        zero_alloc(SIZE_MAX);
      },
      testing::ExitedWithCode(1), stderr_is("reporting\nout of memory\n"));
}

TEST(HeapStrings, ConcatAppendPrintf) {
  EXPECT_EQ(heap_text(heap_concat("ab", "cd")), "abcd");
  EXPECT_EQ(heap_text(heap_concat("", "")), "");
  char *s = heap_concat("x", "");
  // The append takes over the old block, which may move, so the result replaces s and the old
  // pointer must not be used or freed.
  s = heap_append(s, "yz");
  EXPECT_EQ(heap_text(s), "xyz");
  EXPECT_EQ(heap_text(heap_printf("%s=%d", "n", 5)), "n=5");
  // No cut at 4095 characters.
  std::string big(5000, 'b');
  EXPECT_EQ(heap_text(heap_printf("%s!", big.c_str())), big + "!");
}

TEST(HeapStrings, ReadLineDoublesFromTheFirstSize) {
  // Any first size works, even none; the block doubles whenever a byte and
  // the terminating NUL do not fit.
  std::string text = std::string("ab\n") + "cdefg";
  FILE *f = qzt::open_bytes(text.data(), text.size());
  size_t len = 0, cap = 0;
  char *s = heap_read_line(f, 0, &len, &cap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s, len), "ab\n");
  // Three characters and the NUL fill four bytes exactly, so no further doubling takes place.
  EXPECT_EQ(cap, 4u);
  free(s);
  s = heap_read_line(f, 3, &len, &cap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s, len), "cdefg");
  EXPECT_EQ(s[len], '\0');
  // From 3 bytes, "cd" and its NUL just fit; the e needs a fourth, so the block doubles to 6,
  // which then holds all five characters and the NUL.
  EXPECT_EQ(cap, 6u);
  free(s);
  // At the end of the file there is no block to free.
  EXPECT_EQ(heap_read_line(f, 3, &len, &cap), nullptr);
  fclose(f);
}
