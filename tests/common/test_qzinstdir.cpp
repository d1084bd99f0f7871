/*
 * Tests how the installation directories are found and set, the version texts, and the reading of
 * lines of any length. The search starts from the running program's own path, so the layout tests
 * copy a probe program into a temporary tree, run it as a child process and check its printed
 * answers and its trace file. The tests that call qzinstdir or qzinstdir_set directly share this
 * process's global path pointers, so they begin with reset_state. The line tests compare content,
 * length and buffer capacity, and end with streams whose reads fail.
 */
#include "qzinstdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "support.h"

namespace {

// Resolves symbolic links so that expected paths match what a program finds for itself. If
// realpath fails, for instance because the path does not exist, p comes back unchanged.
std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

using qzt::Traced;

// Makes the next lookup in this process start from nothing. The pointers are only dropped, not
// freed.
void reset_state() {
  qzinstall_ver = qzinstall_dir = c_stdlib = nullptr;
  bin_path = lib_path = inc_path = dat_path = src_path = nullptr;
}

// A temporary installation: root/rel is the version directory. The probe
// program is copied in, so its own path is real (symbolic links resolve).
struct Tree {
  // The order of these members matters: they are initialized from top to bottom, root reads tmp,
  // and ver reads root.
  qzt::TempDir tmp{"inst"};
  std::string root = real(tmp.path());
  std::string ver = root + "/rel";

  // Creates the bin directory before copying the probe into it and returns the path to run. It
  // does not create a separate dov directory, so a test that wants one makes it itself.
  std::string install(const std::string &bindir) {
    qzt::make_dirs(ver + "/" + bindir);
    std::string prog = ver + "/" + bindir + "/prog";
    qzt::copy_file(qzt::probe_path("registry_probe"), prog, true);
    return prog;
  }
};

// Turns the probe's output into a map, one "name=value" per line. The split is at the first '=',
// so a value may contain more of them; lines without '=' are skipped, and a repeated name keeps
// its last value.
std::map<std::string, std::string> answers(const std::string &out) {
  std::map<std::string, std::string> m;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    // Without a final line feed nl is npos, and nl - at is then a huge count that substr cuts off
    // at the end of the text.
    std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos)
      m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace

TEST(InstallLayout, FindsVersionDirectoryFromProgramPath) {
  // Upper and mixed case are listed because directory names have to be recognized whatever their
  // case.
  const char *bindirs[] = {"bin", "dov/bin", "dov-as/bin", "BIN", "DOV/Bin", "Dov-As/bin"};
  for (const char *bindir : bindirs) {
    SCOPED_TRACE(bindir);
    Tree t;
    // Needed because "bin" and "dov-as/bin" do not bring a dov directory with them.
    qzt::make_dirs(t.ver + "/dov");
    qzt::RunResult r = qzt::run({t.install(bindir), "kinds", "types", "mkpath", "duru"});
    ASSERT_EQ(r.code(), 0) << r.err;
    auto a = answers(r.out);
    // Indexing the map with a name the probe did not print yields an empty string, so a missing
    // answer fails the comparison.
    EXPECT_EQ(a["kind0"], t.root);
    EXPECT_EQ(a["kind1"], t.ver);
    // Starts at 2 because kinds 0 and 1 are the root and the version directory, which have no
    // subdirectory name to append.
    for (unsigned k = 2; k < QZINSTDIR_LAST; k++)
      EXPECT_EQ(a["kind" + std::to_string(k)], t.ver + "/" + qzinstdir_names[k]) << k;
    std::string dov = t.ver + "/dov";
    EXPECT_EQ(a["type0"], dov);
    EXPECT_EQ(a["type1"], dov + "/bin");
    EXPECT_EQ(a["type5"], dov + "/dat");
    EXPECT_EQ(a["type9"], dov);
    EXPECT_EQ(a["type10"], dov + "/include");
    EXPECT_EQ(a["mkpath"], dov + "/bin/duru");
  }
}

TEST(InstallLayout, OtherLayoutsLocateNothingAndSearchAgain) {
  struct Case {
    const char *bindir;
    bool dov;
    std::string why;  // relative to the version directory after '@'
  } cases[] = {
      {"tools", true,
       "EXIT set_qzinstall_paths() -> ERROR - the application is not running from a 'bin' directory"},
      {"binx", true,
       "EXIT set_qzinstall_paths() -> ERROR - the application is not running from a 'bin' directory"},
      {"bin", false, "The 'dov' directory could not be found: \"@/dov\""},
      // A component holding a '.' is no dov directory, whatever its stem.
      {"dov.x/bin", true, "The 'dov' directory could not be found: \"@/dov.x/dov\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bindir);
    Tree t;
    if (c.dov)
      qzt::make_dirs(t.ver + "/dov");
    std::string prog = t.install(c.bindir);
    std::string trace = t.tmp / "trace.out";
    qzt::RunResult r = qzt::run({prog, "trace", trace, "kinds", "types", "mkpath", "duru"});
    ASSERT_EQ(r.code(), 0) << r.err;
    auto a = answers(r.out);
    for (unsigned k = 0; k < QZINSTDIR_LAST; k++)
      EXPECT_EQ(a["kind" + std::to_string(k)], "(null)") << k;
    // The bound is inclusive here, since REG_TYPE_STDINCLUDE is itself a type, while
    // QZINSTDIR_LAST above is one past the last kind.
    for (unsigned k = 0; k <= REG_TYPE_STDINCLUDE; k++)
      EXPECT_EQ(a["type" + std::to_string(k)], "(null)") << k;
    EXPECT_EQ(a["mkpath"], "(null)");

    // Works on a copy because the case is const. With ver "/t/rel", "@/dov" becomes "/t/rel/dov";
    // texts without '@' stay as they are.
    std::string why = c.why;
    if (why.find('@') != std::string::npos)
      why.replace(why.find('@'), 1, t.ver);
    auto texts = qzt::trace_texts(qzt::read_file(trace));
    EXPECT_TRUE(qzt::has_text(texts, why));
    EXPECT_TRUE(qzt::has_text(
        texts, "Application appears to be running from directory: \"" + t.ver + "/" + c.bindir + "\""));
    EXPECT_TRUE(qzt::has_text(texts, "EXIT reg_instdir() -> Could not locate installation directory"));
    EXPECT_TRUE(qzt::has_text(texts, "EXIT reg_mkpath() -> Returning path: \"null\""));
    EXPECT_FALSE(qzt::has_text(texts, "qzinstall_ver has been set to: \"" + t.ver + "\""));
    // Nothing is recorded, so every call searches again: one search per
    // kind, two per type (the dov directory, then the version directory),
    // two for the path.
    EXPECT_EQ(qzt::count_text(texts, why), QZINSTDIR_LAST + 2u * (REG_TYPE_STDINCLUDE + 1) + 2u);
  }
}

// Only the first qzinstdir call searches. The calls for later kinds go from ENTER straight to
// EXIT, answered from the recorded directories.
TEST(InstallLayout, SearchTracesEachStepOnce) {
  Tree t;
  qzt::make_dirs(t.ver + "/dov");
  std::string prog = t.install("dov-as/bin");
  std::string trace = t.tmp / "trace.out";
  qzt::RunResult r = qzt::run({prog, "trace", trace, "kinds"});
  ASSERT_EQ(r.code(), 0) << r.err;
  auto texts = qzt::trace_texts(qzt::read_file(trace));
  std::vector<std::string> want = {
      "ENTER qzinstdir()",
      "Application appears to be running from directory: \"" + t.ver + "/dov-as/bin\"",
      "Identified as running from the 'dov-as' directory: \"" + t.ver + "/dov-as\"",
      "Identified 'dov' directory: \"" + t.ver + "/dov\"",
      "qzinstall_ver has been set to: \"" + t.ver + "\"",
      "qzinstall_dir has been set to: \"" + t.root + "\"",
      "EXIT qzinstdir() -> Returning install directory: \"" + t.root + "\"",
      "ENTER qzinstdir()",
      "EXIT qzinstdir() -> Returning ver directory: \"" + t.ver + "\"",
      "ENTER qzinstdir()",
      "EXIT qzinstdir() -> Returning concatenation of \"" + t.ver + "\" and \"bin\"",
  };
  // Has to be fatal: with fewer texts, the range built next would run past the end of the vector.
  ASSERT_GE(texts.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + (long)want.size()), want);
  // Counts over the whole trace, so a repeated search for a kind beyond the compared beginning
  // would show too.
  EXPECT_EQ(qzt::count_text(texts, want[1]), 1u);
}

TEST(InstallLayout, FreeTraceLinesOnlyWithTheTraceOption) {
  // This test program does not run from a bin directory.
  reset_state();
  const std::string refused =
      "EXIT set_qzinstall_paths() -> ERROR - the application is not running from a 'bin' directory";
  {
    Traced tr(DBF_ADT);
    EXPECT_EQ(qzinstdir(QZINSTDIR_VERSION), nullptr);
    // With DBF_ADT alone the line naming the running directory is absent, leaving three texts;
    // DBF_TRACE below adds it as the second of four.
    EXPECT_EQ(tr.texts(), (std::vector<std::string>{"ENTER qzinstdir()", refused, "EXIT qzinstdir()"}));
  }
  {
    Traced tr(DBF_TRACE);
    EXPECT_EQ(qzinstdir(QZINSTDIR_VERSION), nullptr);
    auto texts = tr.texts();
    ASSERT_EQ(texts.size(), 4u);
    // rfind with position 0 tests for a prefix. The rest of the line depends on where this test
    // program was built, so it is not compared.
    EXPECT_EQ(texts[1].rfind("Application appears to be running from directory: \"", 0), 0u);
    EXPECT_EQ(texts[2], refused);
  }
}

TEST(InstallDirSet, TakesVersionDirectoryAndItsParent) {
  reset_state();
  qzt::TempDir tmp("set");
  std::string root = real(tmp.path());
  qzt::make_dirs(root + "/v2");

  {
    Traced tr;
    EXPECT_EQ(qzinstdir_set((root + "/none").c_str()), 1);
    EXPECT_EQ(qzinstall_ver, nullptr);
    EXPECT_EQ(qzinstall_dir, nullptr);
    EXPECT_TRUE(
        qzt::has_text(tr.texts(), "EXIT qzinstdir_set() -> Path doesn't exist: \"" + root + "/none\""));
  }

  // The caller's string may go away afterwards.
  char *path = strdup((root + "/v2").c_str());
  {
    Traced tr;
    EXPECT_EQ(qzinstdir_set(path), 0);
    EXPECT_TRUE(qzt::has_text(tr.texts(), "EXIT qzinstdir_set() -> Install dir set to: \"" + root + "/v2\""));
  }
  // Overwritten before being freed, so that a kept pointer to the caller's memory would show up as
  // a string of 'x' in the checks below.
  memset(path, 'x', strlen(path));
  free(path);
  EXPECT_STREQ(qzinstdir(QZINSTDIR_VERSION), (root + "/v2").c_str());
  EXPECT_STREQ(qzinstdir(QZINSTDIR_INSTALL), root.c_str());
  EXPECT_STREQ(qzinstdir(QZINSTDIR_DOV), (root + "/v2/dov").c_str());
  EXPECT_STREQ(qzinstdir(QZINSTDIR_DOV_AS), (root + "/v2/dov-as").c_str());
  // Equal answers are one cached string.
  EXPECT_EQ(qzinstdir(QZINSTDIR_DOV), qzinstdir(QZINSTDIR_DOV));

  // A name without a directory part replaces the version directory only.
  qzt::make_dirs("rel");
  // The result is 1 as for the missing path above, yet qzinstall_ver has changed: a result of 1
  // does not imply that the earlier setting is intact.
  EXPECT_EQ(qzinstdir_set("rel"), 1);
  EXPECT_STREQ(qzinstall_ver, "rel");
  EXPECT_STREQ(qzinstall_dir, root.c_str());
}

TEST(InstallDirKind, OutOfRangeKindIsASoftAssertion) {
  reset_state();
  testing::internal::CaptureStderr();
  // Mode 0 keeps the failed range check silent and mode 3 reports it on standard error; the call
  // returns null in both.
  gAssertMode = 0;
  EXPECT_EQ(qzinstdir(QZINSTDIR_LAST), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  gAssertMode = 3;
  EXPECT_EQ(qzinstdir(QZINSTDIR_LAST), nullptr);
  // The largest 32-bit value would be -1 if read as signed, and would then pass the upper bound.
  EXPECT_EQ(qzinstdir(0xffffffffu), nullptr);
  // Set back before the checks so that later tests in this process do not run in mode 3.
  gAssertMode = 0;
  std::string err = testing::internal::GetCapturedStderr();
  // The expected text stops at the colon before the line number, so edits that move the assertion
  // do not break the test.
  EXPECT_NE(
      err.find(
          "assertion failure: (path >= QZINSTDIR_FIRST) && (path < QZINSTDIR_LAST) (common/qzinstdir.cpp:"),
      std::string::npos)
      << err;
  // Out of range is refused before any search.
  EXPECT_EQ(qzinstall_ver, nullptr);
}

TEST(Version, TextAndBanner) {
  EXPECT_STREQ(version_string(), "2.40");
  EXPECT_EQ(version_string(), version_string());
  testing::internal::CaptureStdout();
  product_banner();
  // The capture works on the file descriptor, so text still held in stdio's buffer has to be
  // pushed out first.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nProduct:\tQZ5\nComponent:\tqz5\nVersion:\t2.40 \nBuild date:\tJul  3 2022\n"
            "Release:\t\nBuild number:\t20220703182018\n");
}

TEST(ReadLine, LinesOfAnyLengthWithTheirCapacity) {
  // The buffer starts at 150 bytes and doubles whenever the line and its
  // terminating NUL do not fit.
  struct Case {
    std::string line;
    // Counts the line feed and the NUL: 148 letters need 150 bytes and fit, 149 need 151 and
    // double the buffer to 300. Likewise 298 letters fill 300 exactly and 299 move on to 600.
    size_t capacity;
  } cases[] = {
      {"\n", 150},
      {std::string(148, 'a') + "\n", 150},
      {std::string(149, 'b') + "\n", 300},
      {std::string(298, 'c') + "\n", 300},
      {std::string(299, 'd') + "\n", 600},
      {std::string(1000, 'e') + "\n", 1200},
      {std::string(1199, 'g') + "\n", 2400},
      {"no line feed at the end", 150},
  };
  // All lines share one file, so each read must also leave the next line untouched. The case
  // without a line feed has to stay last, or it would merge with its successor.
  std::string all;
  for (const Case &c : cases)
    all += c.line;
  qzt::TempDir tmp("lines");
  std::string file = tmp / "lines.txt";
  qzt::write_file(file, all);
  FILE *f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  for (const Case &c : cases) {
    size_t len = 0, cap = 0;
    char *s = read_line_buf(f, &len, &cap);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), c.line);
    EXPECT_EQ(len, c.line.size());
    EXPECT_EQ(cap, c.capacity) << c.line.size();
    // The returned buffer belongs to the caller, and each call hands out a new one.
    free(s);
  }
  EXPECT_EQ(read_line(f), nullptr);
  fclose(f);

  // A last line that fills the first piece exactly meets the end of the
  // file only on the next read.
  qzt::write_file(file, std::string(149, 'z'));
  f = fopen(file.c_str(), "r");
  size_t len = 0;
  char *s = read_line_len(f, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), std::string(149, 'z'));
  EXPECT_EQ(len, 149u);
  free(s);
  // Both output pointers may be null when the caller wants neither length nor capacity.
  EXPECT_EQ(read_line_buf(f, nullptr, nullptr), nullptr);
  fclose(f);
}

TEST(ReadLine, NulBytesAreKeptAndNeverJoinLines) {
  // fgets cannot say how much it read past a NUL: measured with strlen,
  // "abc\0def\n" lost its rest and ran into the next line.
  std::string nul(1, '\0');
  std::vector<std::string> lines = {
      "abc" + nul + "def\n", "xyz\n", nul + "\n",
      nul + nul + nul,  // the last line ends with the file, not with a NUL
  };
  // The second file puts NULs around the end of the first 149-byte piece: after 148 letters the
  // NUL is the piece's last byte, after 149 it opens the next piece. The third has one deep inside
  // a long line and another as the whole last line.
  std::vector<std::vector<std::string>> files = {
      lines,
      {std::string(148, 'p') + nul + "\n", std::string(149, 'q') + nul + "\n", "r\n"},
      {std::string(400, 's') + nul + std::string(400, 't') + "\n", nul},
  };
  for (const auto &file : files) {
    std::string all;
    for (const auto &l : file)
      all += l;
    FILE *f = qzt::open_bytes(all.data(), all.size());
    for (const auto &want : file) {
      size_t len = 0, cap = 0;
      char *s = read_line_buf(f, &len, &cap);
      ASSERT_NE(s, nullptr);
      // Built with the length, since a plain conversion from s would stop at the first NUL in the
      // line.
      EXPECT_EQ(std::string(s, len), want);
      EXPECT_EQ(s[len], '\0');
      EXPECT_GT(cap, len);
      free(s);
    }
    EXPECT_EQ(read_line(f), nullptr);
    fclose(f);
  }
}

TEST(ReadLine, ALongLineTakesAtMostTwiceItsLength) {
  // Geometric growth: a line of a million characters is read whole, in a
  // buffer of 150 times a power of two.
  std::string line(1000000, 'm');
  line += "\n";
  FILE *f = qzt::open_bytes(line.data(), line.size());
  size_t len = 0, cap = 0;
  char *s = read_line_buf(f, &len, &cap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(len, line.size());
  EXPECT_EQ(std::string(s, len), line);
  // The line needs 1,000,002 bytes with its line feed and NUL. 150 << 12 is 614,400 and too small;
  // 150 << 13 is 1,228,800.
  EXPECT_EQ(cap, 150u << 13);
  free(s);
  EXPECT_EQ(read_line(f), nullptr);
  fclose(f);
}

namespace {

// A stream that delivers 200 characters without a line feed, then fails.
ssize_t failing_read(void *cookie, char *buf, size_t size) {
  // The cookie points to the count of characters still to deliver, a local of the test, which must
  // therefore outlive the stream.
  size_t *left = (size_t *)cookie;
  if (*left == 0) {
    // Returning -1 with errno set reports a read error; returning 0 would mean end of file, which
    // is a different case.
    errno = EIO;
    return -1;
  }
  // Limited by both the room in stdio's buffer and what is left, so the total is 200 however large
  // the requests are.
  size_t n = std::min(size, *left);
  memset(buf, 'x', n);
  *left -= n;
  return (ssize_t)n;
}

}  // namespace

TEST(ReadLine, StopsWhenAReadFails) {
  size_t left = 200;
  cookie_io_functions_t io = {failing_read, nullptr, nullptr, nullptr};
  FILE *f = fopencookie(&left, "r", io);
  ASSERT_NE(f, nullptr);
  size_t len = 0;
  char *s = read_line_len(f, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(strlen(s), len);
  // How much of the piece cut short by the error survives is left open: at least the first full
  // piece of 149 characters, at most the 200 delivered.
  EXPECT_GE(len, 149u);
  EXPECT_LE(len, 200u);
  EXPECT_EQ(std::string(s), std::string(len, 'x'));
  free(s);
  EXPECT_EQ(read_line(f), nullptr);
  fclose(f);

  // A stream that cannot be read at all.
  qzt::TempDir tmp("wo");
  // A stream opened only for writing makes the very first read fail, so there is no partial line
  // to return.
  FILE *w = fopen((tmp / "w").c_str(), "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(read_line(w), nullptr);
  fclose(w);
}
