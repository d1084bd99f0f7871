// OS layer, host side: paths, file tests, host queries, case and wide
// strings, the quicksort's order, the halving search and byte order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "osdep.h"
#include "support.h"

namespace {

// Heap results are owned by the caller; NULL becomes "<null>".
std::string take(char *s) {
  if (s == nullptr)
    return "<null>";
  std::string r = s;
  free(s);
  return r;
}

// Borrows its argument, unlike take, so it suits literals and table entries that must not be
// freed.
std::string cstr(const char *s) {
  return s == nullptr ? "<null>" : s;
}

// Runs the body in another current directory and comes back.
class CwdGuard {
 public:
  CwdGuard() : saved_(take(osdep_getCwd())) {}
  // Runs at scope exit, so the old directory comes back even when a failed ASSERT returns early
  // from the test.
  ~CwdGuard() {
    EXPECT_EQ(chdir(saved_.c_str()), 0);
  }

 private:
  std::string saved_;
};

// At most one separator is dropped from each side before one is put between: "a//" and "//b"
// become "a/" and "/b", which join to "a///b". An empty or null directory gives NULL, but an empty
// name still gives "a/".
TEST(OsdepPaths, JoinSeparators) {
  struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"/a/", "/b", "/a/b"}, {"a", "b", "a/b"},       {"", "b", "<null>"}, {nullptr, "b", "<null>"},
      {"/", "x", "/x"},      {"a//", "//b", "a///b"}, {"a", "", "a/"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(osdep_pathJoin(c.dir, c.name)), c.want) << cstr(c.dir) << " + " << c.name;

  // The 0x10000 flag selects the backslash as separator. The host's own flags lack it, so the next
  // call joins with '/'.
  EXPECT_EQ(take(osdep_platformPathJoin(0x10000, "c:\\x\\", "\\y")), "c:\\x\\y");
  EXPECT_EQ(take(osdep_platformPathJoin(osdep_platformFlags(), "/x/", "y")), "/x/y");
  // The character is what gets trimmed and the string is what gets inserted: "a:" and ":b" lose
  // one ':' each, then "::" goes between.
  EXPECT_EQ(take(osdep_pathJoinSep(':', "::", "a:", ":b")), "a::b");
}

// A ".." removes the component before it and is dropped at the root, so "/a/b/c/../../d" loses c,
// then b, and ends as "/a/d". A trailing slash goes unless it is the root's own, as in "/" or
// "a:/". Names that only start with dots, such as "..." or "..x", are ordinary components.
TEST(OsdepPaths, Normalize) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"/a//b/./c/..", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/a/", "/a"},
      {"//", "/"},
      {"/", "/"},
      {"c:/x/", "c:/x"},
      {"a:/", "a:/"},
      {"/a/.../..x/.y", "/a/.../..x/.y"},
      {"/a/b/c/../../d", "/a/d"},
      {"///a///b///", "/a/b"},
      {"/a/./././b", "/a/b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(osdep_normalizePath(c.in)), c.want) << c.in;
}

TEST(OsdepPaths, AbsoluteAndRelative) {
  CwdGuard guard;
  qzt::TempDir t("rel");
  qzt::make_dirs(t / "ab");
  qzt::make_dirs(t / "abc");
  ASSERT_EQ(chdir((t / "ab").c_str()), 0);
  // The expected paths are built from the reported directory, not from t, so they still match if
  // the temporary directory was reached through a symbolic link.
  std::string d = take(osdep_getCwd());
  std::string parent = d.substr(0, d.rfind('/'));

  EXPECT_EQ(take(osdep_absolutePath("x/../y")), d + "/y");
  EXPECT_EQ(take(osdep_absolutePath("/p/./q")), "/p/q");
  EXPECT_EQ(take(osdep_absolutePath(".")), d);

  // The input is made absolute and normalized before it is compared with the directory: "x/../y"
  // becomes D/y and comes back as "y". ".." becomes the parent, which is outside D, so the
  // absolute path is returned. The prefix must end at a separator, or "/abc" would count as lying
  // inside "/ab".
  struct {
    std::string in, want;
  } cases[] = {
      {d + "/x", "x"},
      {d, "."},
      {d + "/", "."},
      {parent + "/abc/x", parent + "/abc/x"},  // a name that merely starts like D
      {parent + "/abc", parent + "/abc"},
      {"x/../y", "y"},
      {"sub/f.c", "sub/f.c"},
      {"..", parent},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(osdep_relativePath(c.in.c_str())), c.want) << c.in;

  // At the root the directory ends with '/' itself.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(take(osdep_relativePath("/x/y")), "x/y");
  EXPECT_EQ(take(osdep_relativePath("/")), ".");
}

TEST(OsdepPaths, UnreadableCurrentDirectory) {
  CwdGuard guard;
  qzt::TempDir t("gone");
  std::string dir = t / "d";
  qzt::make_dirs(dir);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Removing the directory the process stands in makes the query for its path fail from here on.
  ASSERT_EQ(rmdir(dir.c_str()), 0);

  // The failure shows as an empty string, not NULL. A relative name then has no base and gives
  // NULL, while an absolute one needs no base and is normalized as usual.
  EXPECT_EQ(take(osdep_getCwd()), "");
  EXPECT_EQ(take(osdep_absolutePath("x")), "<null>");
  EXPECT_EQ(take(osdep_absolutePath("/a/../b")), "/b");
  // No directory to be inside of: relative names stay, absolute ones too.
  EXPECT_EQ(take(osdep_relativePath("x/y")), "x/y");
  EXPECT_EQ(take(osdep_relativePath("/a/b")), "/a/b");
}

TEST(OsdepPaths, Pieces) {
  EXPECT_EQ(osdep_isAbsolute("/a"), 1);
  EXPECT_EQ(osdep_isAbsolute("a"), 0);
  EXPECT_EQ(osdep_isAbsolute(nullptr), 0);

  const char *p = "dir/sub/file.c";
  // The result points into the argument, just past the last slash ("dir/sub/" is 8 characters), so
  // it must not be freed. osdep_baseName returns a heap copy instead.
  EXPECT_EQ(osdep_baseNamePtr(p), p + 8);
  EXPECT_EQ(osdep_baseNamePtr("file"), std::string("file"));
  EXPECT_EQ(osdep_baseNamePtr(nullptr), nullptr);
  EXPECT_EQ(take(osdep_baseName("/x/y")), "y");
  EXPECT_EQ(take(osdep_baseName("/x/")), "");
  EXPECT_EQ(take(osdep_baseName(nullptr)), "<null>");

  EXPECT_EQ(take(osdep_dirName("a/b/c")), "a/b");
  // NULL means there was no slash at all; the empty string means the only slash was the leading
  // one.
  EXPECT_EQ(take(osdep_dirName("file")), "<null>");
  EXPECT_EQ(take(osdep_dirName("/file")), "");
  EXPECT_EQ(take(osdep_dirName(nullptr)), "<null>");

  const char *q = "dir.d/file";
  // The last dot of the whole path counts, even one in a directory name, so the result here is
  // ".d/file". Without a dot the result points at the terminating NUL, not NULL, and can be used
  // as an empty string.
  EXPECT_EQ(osdep_extension(q), q + 3);
  const char *r = "file";
  EXPECT_EQ(osdep_extension(r), r + 4);
  EXPECT_STREQ(osdep_extension("a.tar.gz"), ".gz");

  // Unlike osdep_extension, these look for the dot in the last component only, so "x.d/file" keeps
  // "file". The cut is at the last dot: "a.b.c" gives "a.b", and ".profile" leaves an empty stem.
  struct {
    const char *in, *stem, *withDot;
  } stems[] = {
      {"dir/file.c", "file", "file."}, {"a.b.c", "a.b", "a.b."}, {".profile", "", "."},
      {"x.d/file", "file", "file"},    {"file", "file", "file"}, {"d/", "", ""},
  };
  for (const auto &s : stems) {
    EXPECT_EQ(take(osdep_stem(s.in)), s.stem) << s.in;
    EXPECT_EQ(take(osdep_stemWithDot(s.in)), s.withDot) << s.in;
  }
}

TEST(OsdepFiles, TestsAndMkdirs) {
  qzt::TempDir t("files");
  std::string f = t / "f";
  qzt::write_file(f, "x");
  EXPECT_EQ(osdep_exists(f.c_str()), 1);
  EXPECT_EQ(osdep_exists((t / "none").c_str()), 0);
  EXPECT_EQ(osdep_exists(nullptr), 0);
  EXPECT_EQ(osdep_isReadable(f.c_str()), 1);
  EXPECT_EQ(osdep_isReadable((t / "none").c_str()), 0);
  EXPECT_EQ(osdep_isDirectory(t.path().c_str()), 1);
  EXPECT_EQ(osdep_isDirectory(f.c_str()), 0);
  // Root can read a file whatever its mode, so the check means something only for other users.
  if (geteuid() != 0) {
    chmod(f.c_str(), 0);
    EXPECT_EQ(osdep_isReadable(f.c_str()), 0);
    EXPECT_EQ(osdep_exists(f.c_str()), 1);
  }

  // The result is -1 for a null path, 0 when the directory exists afterwards, whether made now or
  // before, and 1 when it could not be made.
  EXPECT_EQ(osdep_mkdirs(nullptr), -1);
  EXPECT_EQ(osdep_mkdirs(t.path().c_str()), 0);
  EXPECT_EQ(osdep_mkdirs(f.c_str()), 1);
  EXPECT_EQ(osdep_mkdirs((f + "/under").c_str()), 1);  // a file stands in the way
  EXPECT_FALSE(qzt::exists(f + "/under"));

  // Relative to the (empty) current directory, every level is made.
  EXPECT_EQ(osdep_mkdirs("a/b/c"), 0);
  EXPECT_EQ(osdep_isDirectory("a/b/c"), 1);
  EXPECT_EQ(osdep_mkdirs("a/b/c"), 0);
  EXPECT_EQ(osdep_mkdirs((t / "x/y/z/").c_str()), 0);
  EXPECT_EQ(osdep_isDirectory((t / "x/y/z").c_str()), 1);
  // This tree was made in the current directory, outside t, so it has to be removed by hand.
  qzt::remove_tree("a");

  // A missing directory directly under the root cannot get its parent "".
  EXPECT_EQ(osdep_mkdirs("/qz-osdep-no-such-dir/x"), 1);
}

TEST(OsdepHost, Queries) {
  std::string exe = take(osdep_exePath());
  EXPECT_EQ(exe[0], '/');
  // Ties the test to the name of its executable: renaming the build target breaks it.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_osdep_paths");
  EXPECT_EQ(osdep_platformFlags(), 0x1000000u);
  EXPECT_EQ(osdep_platformFlags() & 0x10000u, 0u);
#ifdef __linux__
  EXPECT_STREQ(osdep_platformName(), "Linux");
#endif
  // A truncated host name may come back without a terminator; the zeroed buffer and the size
  // reduced by one guarantee it.
  char host[512] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(take(osdep_hostName()), host);
  EXPECT_EQ(osdep_constZero(), 0);
  EXPECT_EQ(osdep_constOne(), 1);
  int x;
  EXPECT_EQ(osdep_identity(&x), &x);
}

// With a non-zero argument the variable takes precedence over the system's count. A negative
// number is raised to 1, while "0" and text that is no number fall back to the system's count.
TEST(OsdepHost, CpuCount) {
  int sys = (int)sysconf(_SC_NPROCESSORS_ONLN);
  struct {
    const char *env;
    int want;
  } cases[] = {{"6", 6}, {"-3", 1}, {"x", sys}, {"0", sys}, {nullptr, sys}};
  for (const auto &c : cases) {
    if (c.env != nullptr)
      setenv("bamboo_capability_Cores", c.env, 1);
    else
      unsetenv("bamboo_capability_Cores");
    EXPECT_EQ(osdep_cpuCount(1), c.want) << cstr(c.env);
  }
  setenv("bamboo_capability_Cores", "6", 1);
  // With a zero argument the variable is ignored, although it is still set to 6.
  EXPECT_EQ(osdep_cpuCount(0), sys);
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  unsetenv("bamboo_capability_Cores");
}

TEST(OsdepStrings, CaseAndWide) {
  char s[] = "MiXed-123 \xC9t\xE9";
  // The conversion works in place and returns its argument, so the buffer must be writable: an
  // array here, not a pointer to a literal.
  EXPECT_EQ(osdep_toLower(s), s);
  EXPECT_STREQ(s, "mixed-123 \xC9t\xE9");  // bytes above 127 stay
  EXPECT_EQ(osdep_toUpper(s), s);
  EXPECT_STREQ(s, "MIXED-123 \xC9T\xE9");
  EXPECT_EQ(osdep_toLower(nullptr), nullptr);
  EXPECT_EQ(osdep_toUpper(nullptr), nullptr);

  // 0x141 and -5 lie outside ASCII and must come through lowercasing unchanged; only 'A' and 'Z'
  // differ in the expected result.
  const int32_t src[] = {'A', 'b', 0x141, -5, 'Z', 0};
  int32_t dst[8];
  EXPECT_EQ(osdep_wstrcpy(dst, src), dst);
  EXPECT_EQ(osdep_wstrlen(dst), 5u);
  EXPECT_EQ(osdep_wstrcmp(dst, src), 0);
  int32_t *dup = osdep_wstrdup(src);
  EXPECT_EQ(osdep_wstrcmp(dup, src), 0);
  osdep_wstrToLower(dup);
  const int32_t lowered[] = {'a', 'b', 0x141, -5, 'z', 0};
  EXPECT_EQ(osdep_wstrcmp(dup, lowered), 0);
  free(dup);
  osdep_wstrToLower(nullptr);

  // The results are exactly -1, 0 or 1, not a difference. A shorter string sorts first because its
  // terminator 0 is compared with the other's 2.
  const int32_t a[] = {1, 2, 0}, b[] = {1, 3, 0}, neg[] = {1, -1, 0}, shorter[] = {1, 0};
  EXPECT_EQ(osdep_wstrcmp(a, b), -1);
  EXPECT_EQ(osdep_wstrcmp(b, a), 1);
  EXPECT_EQ(osdep_wstrcmp(a, neg), 1);  // signed units
  EXPECT_EQ(osdep_wstrcmp(shorter, a), -1);
  EXPECT_EQ(osdep_wstrcmp(a, shorter), 1);
  const int32_t empty[] = {0};
  EXPECT_EQ(osdep_wstrlen(empty), 0u);
}

// The tag records the starting position, which makes elements with equal keys distinguishable
// after the sort.
struct Item {
  int key;
  char tag;
};

// Counts the calls of by_key across tests, so a test that reads it must reset it first.
int calls = 0;
int by_key(const void *a, const void *b) {
  calls++;
  int x = ((const Item *)a)->key, y = ((const Item *)b)->key;
  // Comparing instead of subtracting keeps the sign right for any two ints, where a difference
  // could overflow.
  return x < y ? -1 : x > y;
}

// Tags the keys 'a', 'b', and so on in input order, sorts, and returns the tags in their new
// order. For {1, 0, 1, 0} the zeros are b and d and the ones a and c, so "dbac" shows d ahead of
// b, where a stable sort would give "bdac".
std::string sorted_tags(const std::vector<int> &keys) {
  std::vector<Item> v;
  for (size_t i = 0; i < keys.size(); i++)
    v.push_back({keys[i], (char)('a' + i)});
  osdep_qsort(v.data(), v.size(), sizeof(Item), by_key);
  std::string tags;
  for (const auto &it : v)
    tags += it.tag;
  return tags;
}

// Callers see the algorithm's own order of equal keys; a stable sort or
// another quicksort gives a different one.
TEST(OsdepSort, OrderOfEqualKeys) {
  EXPECT_EQ(sorted_tags({1, 0, 1, 0}), "dbac");
  EXPECT_EQ(sorted_tags({2, 1, 2, 1, 2, 1, 0}), "gdfbace");
  EXPECT_EQ(sorted_tags({3, 3, 1, 3, 1, 2, 2, 3, 1}), "eicfghabd");
  EXPECT_EQ(sorted_tags({2, 1}), "ba");
  // Fewer than two elements must return without calling the comparison at all.
  calls = 0;
  EXPECT_EQ(sorted_tags({5}), "a");
  EXPECT_EQ(sorted_tags({}), "");
  EXPECT_EQ(calls, 0);
}

TEST(OsdepSort, SortsAndKeepsEveryElement) {
  std::mt19937 rng(7);
  // The keys come from n / 2 + 1 values, 9 for n = 17, so from n = 3 upwards there must be
  // repeats. Equal ints look alike, so std::sort gives the same result whatever order it leaves
  // equals in.
  for (size_t n : {2u, 3u, 17u, 1000u, 65537u}) {
    std::vector<int> v(n);
    for (auto &x : v)
      x = (int)(rng() % (n / 2 + 1));
    std::vector<int> want = v;
    std::sort(want.begin(), want.end());
    osdep_qsort(v.data(), n, sizeof(int), [](const void *a, const void *b) {
      int x = *(const int *)a, y = *(const int *)b;
      return x < y ? -1 : x > y;
    });
    EXPECT_EQ(v, want) << n;
  }
  // Already sorted and reversed input, many equal elements: no deep stack.
  std::vector<int> eq(200000, 4);
  osdep_qsort(eq.data(), eq.size(), sizeof(int),
              [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; });
  EXPECT_TRUE(std::all_of(eq.begin(), eq.end(), [](int x) { return x == 4; }));
  std::vector<int> rev(100000);
  // Fills the vector with 100000 down to 1, values small enough for the comparison below to
  // subtract without overflow.
  for (size_t i = 0; i < rev.size(); i++)
    rev[i] = (int)(rev.size() - i);
  osdep_qsort(rev.data(), rev.size(), sizeof(int),
              [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; });
  EXPECT_TRUE(std::is_sorted(rev.begin(), rev.end()));
}

TEST(OsdepSort, LargeElementsAndNoBase) {
  struct Big {
    int key;
    char pad[1200];
  };
  std::vector<Big> v(50);
  for (size_t i = 0; i < v.size(); i++) {
    // 37 and 50 share no factor, so the keys are 0 to 49 in mixed order, each once: 0, 37, 24, 11
    // and so on. After sorting, element i must therefore have key i.
    v[i].key = (int)((i * 37) % 50);
    memset(v[i].pad, v[i].key, sizeof v[i].pad);
  }
  osdep_qsort(v.data(), v.size(), sizeof(Big),
              [](const void *a, const void *b) { return ((const Big *)a)->key - ((const Big *)b)->key; });
  for (size_t i = 0; i < v.size(); i++) {
    EXPECT_EQ(v[i].key, (int)i);
    // The padding was filled with the key, so its first and last bytes show whether the whole
    // element moved along with it.
    EXPECT_EQ(v[i].pad[0], (char)i);
    EXPECT_EQ(v[i].pad[1199], (char)i);
  }
  osdep_qsort(nullptr, 1, 4, by_key);  // fewer than two elements: nothing
  // Two elements get past the early return for short input, so the null base reaches the
  // assertion.
  EXPECT_DEATH(osdep_qsort(nullptr, 2, 4, by_key), "Assertion failed: \\(vbase\\), function osdep_qsort");
}

// The search passes the key first and the array element second; the array must be ascending in
// this order.
int int_cmp(const void *k, const void *e) {
  int x = *(const int *)k, y = *(const int *)e;
  return x < y ? -1 : x > y;
}

TEST(OsdepSearch, Bsearch) {
  const int arr[] = {10, 20, 30, 40, 50};
  for (int i = 0; i < 5; i++) {
    int k = arr[i];
    EXPECT_EQ(osdep_bsearch(&k, arr, 5, sizeof(int), int_cmp), &arr[i]);
  }
  // 5 and -1 lie below the array, 15 between two elements and 55 above, so the search runs out on
  // either side and in the middle.
  for (int k : {5, 15, 55, -1}) {
    EXPECT_EQ(osdep_bsearch(&k, arr, 5, sizeof(int), int_cmp), nullptr) << k;
    EXPECT_EQ(osdep_bsearch(&k, arr, 1, sizeof(int), int_cmp), nullptr) << k;
  }
  int k = 10;
  // The key equals arr[0], but with a count of 0 that element must not be considered.
  EXPECT_EQ(osdep_bsearch(&k, arr, 0, sizeof(int), int_cmp), nullptr);
  EXPECT_EQ(osdep_bsearch(&k, arr, 1, sizeof(int), int_cmp), &arr[0]);
}

// Takes the current position as the length, so it must be called right after writing, with the
// position at the end. It leaves the stream rewound. The read check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string bytes_of(FILE *f) {
  fflush(f);
  long n = ftell(f);
  rewind(f);
  std::string s((size_t)n, '\0');
  EXPECT_EQ(fread(s.data(), 1, s.size(), f), s.size());
  rewind(f);
  return s;
}

TEST(OsdepByteOrder, Writers) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The writers return the number of values written, not of bytes, so success is 1 for every
  // width.
  EXPECT_EQ(osdep_writeBEU32(f, 258), 1u);
  EXPECT_EQ(osdep_writeLEU32(f, 258), 1u);
  // Values too wide for the field keep their low bits: 0x1FF is written as FF, 0x12345 as 45 23,
  // and -2 as FF FE.
  EXPECT_EQ(osdep_writeU8(f, 0x1FF), 1u);
  EXPECT_EQ(osdep_writeLEU16(f, 0x12345), 1u);
  EXPECT_EQ(osdep_writeBEU16(f, -2), 1u);
  EXPECT_EQ(osdep_writeLEU64(f, 0x0102030405060708ull), 1u);
  EXPECT_EQ(osdep_writeBEU64(f, 0x0102030405060708ull), 1u);
  // The explicit length of 29 is needed because the data starts with a zero byte, where a string
  // built from the pointer alone would end.
  EXPECT_EQ(bytes_of(f), std::string("\x00\x00\x01\x02"
                                     "\x02\x01\x00\x00"
                                     "\xFF"
                                     "\x45\x23"
                                     "\xFF\xFE"
                                     "\x08\x07\x06\x05\x04\x03\x02\x01"
                                     "\x01\x02\x03\x04\x05\x06\x07\x08",
                                     4 + 4 + 1 + 2 + 2 + 8 + 8));
  fclose(f);
}

TEST(OsdepByteOrder, ReadersAndEndOfFile) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The 29 bytes are two 2-byte, two 4-byte and two 8-byte values, then one single byte. Each pair
  // holds the same bytes twice, so the big-endian and little-endian readers must differ: 01 02 is
  // 258 for one and 2 * 256 + 1 = 513 for the other.
  fwrite(
      "\x01\x02\x01\x02\x01\x02\x03\x04\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08"
      "\x01\x02\x03\x04\x05\x06\x07\x08\xAB",
      1, 29, f);
  rewind(f);
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint8_t u8 = 0;
  EXPECT_EQ(osdep_readBEU16(f, &u16), 1u);
  EXPECT_EQ(u16, 258);
  EXPECT_EQ(osdep_readLEU16(f, &u16), 1u);
  EXPECT_EQ(u16, 513);
  EXPECT_EQ(osdep_readBEU32(f, &u32), 1u);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(osdep_readLEU32(f, &u32), 1u);
  EXPECT_EQ(u32, 0x04030201u);
  EXPECT_EQ(osdep_readBEU64(f, &u64), 1u);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(osdep_readLEU64(f, &u64), 1u);
  EXPECT_EQ(u64, 0x0807060504030201ull);
  EXPECT_EQ(osdep_readU8(f, &u8), 1u);
  EXPECT_EQ(u8, 0xAB);
  // End of file, and a short read of one byte of two.
  EXPECT_EQ(osdep_readU8(f, &u8), 0u);
  EXPECT_EQ(osdep_readLEU16(f, &u16), 0u);
  EXPECT_EQ(osdep_readBEU16(f, &u16), 0u);
  // Seeking also clears the end-of-file state, so the next read really finds the single remaining
  // byte.
  fseek(f, -1, SEEK_END);
  EXPECT_EQ(osdep_readBEU16(f, &u16), 0u);
  // Three bytes remain, one too few for a 32-bit value.
  fseek(f, -3, SEEK_END);
  EXPECT_EQ(osdep_readLEU32(f, &u32), 0u);
  EXPECT_EQ(osdep_readBEU64(f, &u64), 0u);
  fclose(f);
}

TEST(OsdepByteOrder, NullArgumentsAbort) {
  uint16_t v;
  // Each death test runs its statement in a child process and matches what that prints. NULL
  // appears in the message in its expanded form, and its parentheses and asterisk are escaped
  // because the pattern is a regular expression.
  EXPECT_DEATH(osdep_readLEU16(nullptr, &v),
               "Assertion failed: \\(f != \\(\\(void\\*\\)0\\)\\), function osdep_readLEU16, file "
               "common/osdep.cpp, line [0-9]+\\.");
  EXPECT_DEATH(osdep_readBEU16(stdin, nullptr),
               "Assertion failed: \\(val != \\(\\(void\\*\\)0\\)\\), function osdep_readBEU16");
  EXPECT_DEATH(osdep_writeBEU64(nullptr, 1),
               "Assertion failed: \\(f != \\(\\(void\\*\\)0\\)\\), function "
               "osdep_writeBEU64");
  // With both arguments null the pattern names just the function, so it holds whichever check
  // fires first.
  EXPECT_DEATH(osdep_readU8(nullptr, nullptr), "function osdep_readU8");
}

}  // namespace
