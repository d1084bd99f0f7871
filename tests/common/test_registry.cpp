/*
 * Checks how a directory type becomes a path: a base directory, then the type's subdirectory, then
 * for some types the name of the C standard library. The base is the redirection set for that
 * type, else the dov directory, else the version directory. Redirections, library name and
 * installation are process-wide pointers, so the fixture nulls them before each test. A test that
 * needs an installation calls install() before its first lookup; others leave it out on purpose.
 */
#include "registry.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "support.h"

namespace {

std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

using qzt::Traced;

// Lets a null result fail a comparison with readable text; building a std::string from a null
// pointer is undefined.
std::string str(const char *s) {
  return s != nullptr ? std::string(s) : std::string("(null)");
}

// A version directory root/rel set in-process (this test program itself
// does not live in an installation).
class Registry : public testing::Test {
 protected:
  // Also switches tracing off, so that flags or an output file left by an earlier test have no
  // effect here.
  void SetUp() override {
    qzinstall_ver = qzinstall_dir = c_stdlib = nullptr;
    bin_path = lib_path = inc_path = dat_path = src_path = nullptr;
    gDebugFlags = 0;
    gFile = nullptr;
  }
  // Creating dov creates the version directory above it too. The directory has to exist first,
  // because qzinstdir_set refuses a missing path.
  void install(bool with_dov = true) {
    if (with_dov)
      qzt::make_dirs(dov);
    else
      qzt::make_dirs(ver);
    // A failed ASSERT leaves this helper alone; the calling test goes on and then fails at its
    // lookups.
    ASSERT_EQ(qzinstdir_set(ver.c_str()), 0);
  }

  // root, ver and dov are each built from the member before, so the declaration order matters.
  qzt::TempDir tmp{"reg"};
  std::string root = real(tmp.path());
  std::string ver = root + "/rel";
  std::string dov = ver + "/dov";
};

}  // namespace

TEST_F(Registry, ResolvesEveryTypeUnderDov) {
  install();
  // Type 9 has no name in this table and resolves to the base itself, just like REG_TYPE_INSTALL.
  struct Case {
    RegPathType type;
    const char *plain;  // below the dov directory
    const char *c90;    // the same with the C standard library "c90"
  } cases[] = {
      {REG_TYPE_INSTALL, "", ""},
      {REG_TYPE_BIN, "/bin", "/bin"},
      {REG_TYPE_LIB, "/lib", "/lib/c90"},
      {REG_TYPE_HELP, "/help", "/help"},
      {REG_TYPE_INCLUDE, "/include", "/include"},
      {REG_TYPE_DAT, "/dat", "/dat"},
      {REG_TYPE_SOURCES, "/sources", "/sources/c90"},
      {REG_TYPE_RESOURCES, "/resources", "/resources"},
      {REG_TYPE_DOCS, "/docs", "/docs"},
      {9, "", ""},
      {REG_TYPE_STDINCLUDE, "/include", "/include/c90"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(str(reg_instdir(c.type)), dov + c.plain) << c.type;
  EXPECT_EQ(str(reg_mkpath(REG_TYPE_BIN, "duru")), dov + "/bin/duru");

  // The name takes effect on the next lookup without any other call. Comparing the columns, it
  // changes the library, sources and standard include rows and leaves the rest alone.
  reg_set_c_stdlib("c90");
  EXPECT_STREQ(reg_get_c_stdlib(), "c90");
  for (const Case &c : cases)
    EXPECT_EQ(str(reg_instdir(c.type)), dov + c.c90) << c.type;
  EXPECT_EQ(str(reg_mkpath(REG_TYPE_LIB, "libc.a")), dov + "/lib/c90/libc.a");

  // A null name removes the extra component again.
  reg_set_c_stdlib(nullptr);
  EXPECT_EQ(reg_get_c_stdlib(), nullptr);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_STDINCLUDE)), dov + "/include");

  // Out of range: no directory, no read beyond the table.
  EXPECT_EQ(reg_instdir(REG_TYPE_STDINCLUDE + 1), nullptr);
}

TEST_F(Registry, VersionDirectoryIsTheBaseWithoutDov) {
  install(false);
  // With no dov directory the lookup does not fail; it resolves the same subdirectories one level
  // higher.
  EXPECT_EQ(str(reg_instdir(REG_TYPE_INSTALL)), ver);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_BIN)), ver + "/bin");
  EXPECT_EQ(str(reg_mkpath(REG_TYPE_DAT, "en_msgs.txt")), ver + "/dat/en_msgs.txt");
}

TEST_F(Registry, RedirectionsReplaceTheBase) {
  install();
  std::string x = root + "/x";
  qzt::make_dirs(x);
  reg_set_c_stdlib("c90");
  // settable is both the expected result of reg_set_path and the choice of base: 1 moves the type
  // below x, 0 leaves it below dov.
  struct Case {
    RegPathType type;
    int settable;
    const char *sub;  // below the base, with the C standard library "c90"
  } cases[] = {
      {REG_TYPE_INSTALL, 0, ""},
      {REG_TYPE_BIN, 1, "/bin"},
      {REG_TYPE_LIB, 1, "/lib/c90"},
      {REG_TYPE_HELP, 0, "/help"},
      {REG_TYPE_INCLUDE, 1, "/include"},
      {REG_TYPE_DAT, 1, "/dat"},
      {REG_TYPE_SOURCES, 1, "/sources/c90"},
      {REG_TYPE_RESOURCES, 0, "/resources"},
      {REG_TYPE_DOCS, 0, "/docs"},
      {9, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // A redirection replaces the base, not the whole path: the library type set to x gives
    // x/lib/c90. The settings add up over the loop, and the checks after it rely on them.
    EXPECT_EQ(reg_set_path(c.type, x.c_str()), c.settable);
    if (c.settable)
      EXPECT_EQ(str(reg_instdir(c.type)), x + c.sub);
    else
      EXPECT_EQ(str(reg_instdir(c.type)), dov + c.sub);
  }
  // The standard include directory follows the include redirection and has
  // none of its own.
  EXPECT_EQ(reg_set_path(REG_TYPE_STDINCLUDE, x.c_str()), 0);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_STDINCLUDE)), x + "/include/c90");
  EXPECT_EQ(str(reg_mkpath(REG_TYPE_BIN, "duru")), x + "/bin/duru");

  // Only existing directories are taken; a refusal keeps the redirection.
  qzt::write_file(root + "/file", "");
  EXPECT_EQ(reg_set_path(REG_TYPE_BIN, (root + "/missing").c_str()), 0);
  EXPECT_EQ(reg_set_path(REG_TYPE_BIN, (root + "/file").c_str()), 0);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_BIN)), x + "/bin");

  // Clearing a type and setting it to null do the same and return 1. A type that cannot be
  // redirected returns 0 here too.
  EXPECT_EQ(reg_clear_path(REG_TYPE_BIN), 1);
  EXPECT_EQ(reg_set_path(REG_TYPE_INCLUDE, nullptr), 1);
  EXPECT_EQ(reg_clear_path(REG_TYPE_HELP), 0);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_BIN)), dov + "/bin");
  // Clearing the include redirection brings the standard include directory back with it, while the
  // library redirection stays.
  EXPECT_EQ(str(reg_instdir(REG_TYPE_STDINCLUDE)), dov + "/include/c90");
  EXPECT_EQ(str(reg_instdir(REG_TYPE_LIB)), x + "/lib/c90");
}

TEST_F(Registry, RedirectionNeedsNoInstallation) {
  std::string x = root + "/x";
  qzt::make_dirs(x);
  // install() is left out on purpose: a redirected type must be answered before the installation
  // is looked for, while the bin type below, without a redirection, finds nothing.
  ASSERT_EQ(reg_set_path(REG_TYPE_DAT, x.c_str()), 1);
  EXPECT_EQ(str(reg_instdir(REG_TYPE_DAT)), x + "/dat");
  EXPECT_EQ(reg_instdir(REG_TYPE_BIN), nullptr);
}

TEST_F(Registry, AbsoluteNameWithoutLookingForTheInstallation) {
  Traced tr(DBF_TRACE);
  EXPECT_STREQ(reg_mkpath(REG_TYPE_BIN, "/opt/q/duru"), "/opt/q/duru");
  // Exactly two lines means that no search took place; it would have added its own. The type plays
  // no part in the result.
  EXPECT_EQ(tr.texts(),
            (std::vector<std::string>{"ENTER reg_mkpath(type: 1, name: \"/opt/q/duru\")",
                                      "EXIT reg_mkpath() -> Returning absolute path: \"/opt/q/duru\""}));
  EXPECT_EQ(qzinstall_ver, nullptr);
}

TEST_F(Registry, NothingLocatedGivesNull) {
  Traced tr;
  EXPECT_EQ(reg_instdir(REG_TYPE_DAT), nullptr);
  // A directory that cannot be located makes the whole path null instead of yielding the bare
  // name. The trace writes that null as the quoted word "null".
  EXPECT_EQ(reg_mkpath(REG_TYPE_BIN, "duru"), nullptr);
  auto texts = tr.texts();
  EXPECT_TRUE(qzt::has_text(texts, "EXIT reg_instdir() -> Could not locate installation directory"));
  EXPECT_TRUE(qzt::has_text(texts, "ENTER reg_mkpath(type: 1, name: \"duru\")"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT reg_mkpath() -> Returning path: \"null\""));
}

TEST_F(Registry, TraceTexts) {
  install();
  std::string x = root + "/x";
  qzt::make_dirs(x);
  qzt::write_file(root + "/file", "");
  Traced tr(DBF_ADT);  // entry and exit lines only: the registry has no free lines
  reg_set_c_stdlib("c99");
  reg_get_c_stdlib();
  reg_set_c_stdlib(nullptr);
  reg_set_path(REG_TYPE_BIN, x.c_str());
  reg_set_path(REG_TYPE_LIB, x.c_str());
  reg_set_path(REG_TYPE_INCLUDE, x.c_str());
  reg_set_path(REG_TYPE_DAT, x.c_str());
  reg_set_path(REG_TYPE_SOURCES, x.c_str());
  // Clearing goes through reg_set_path with a null path, which is why the expected texts below
  // contain "bin path now set to: \"null\"".
  reg_clear_path(REG_TYPE_BIN);
  reg_clear_path(REG_TYPE_INCLUDE);
  // Both refusals come after bin was cleared and leave it cleared, so the reg_mkpath call below
  // resolves under dov and not under x.
  reg_set_path(REG_TYPE_BIN, (root + "/missing").c_str());
  reg_set_path(REG_TYPE_BIN, (root + "/file").c_str());
  reg_mkpath(REG_TYPE_BIN, "duru");
  reg_instdir(REG_TYPE_INSTALL);
  auto texts = tr.texts();
  // A std::string, because two literals cannot be joined with +.
  const std::string q = "\"";
  // The texts are looked for anywhere in the trace, so neither their order nor additional lines
  // matter.
  for (const std::string &t : std::vector<std::string>{
           "EXIT reg_set_c_stdlib() -> standard C library is now set to: \"c99\"",
           "EXIT reg_get_c_stdlib() -> standard C library is presently: \"c99\"",
           "EXIT reg_set_path() -> bin path now set to: " + q + x + q,
           "EXIT reg_set_path() -> lib path now set to: " + q + x + q,
           "EXIT reg_set_path() -> inc path now set to: " + q + x + q,
           "EXIT reg_set_path() -> dat path now set to: " + q + x + q,
           "EXIT reg_set_path() -> src path now set to: " + q + x + q,
           std::string("EXIT reg_set_path() -> bin path now set to: \"null\""),
           std::string("EXIT reg_set_path() -> inc path now set to: \"null\""),
           "EXIT reg_set_path() -> Path does not exist: " + q + root + "/missing" + q,
           "EXIT reg_set_path() -> Path is not a directory: " + q + root + "/file" + q,
           std::string("ENTER reg_clear_path()"),
           std::string("ENTER reg_path_mods()"),
           std::string("EXIT reg_path_mods()"),
           "EXIT reg_create_path() -> Returning concatenation of path: " + q + dov + q + " and \"bin\"",
           "EXIT reg_mkpath() -> Returning path: " + q + dov + "/bin/duru" + q,
           "EXIT reg_instdir() -> Returning installation directory: " + q + dov + q,
       })
    EXPECT_TRUE(qzt::has_text(texts, t)) << t;
}
