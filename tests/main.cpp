// Test main: every test program runs in a fresh, empty current directory
// (the message-file search looks there) and uses the death-test style that
// re-executes the program, so a child never runs the parent's exit handlers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

int main(int argc, char **argv) {
  // A death-test child is started in the directory its parent started in:
  // so the parent moves into its fresh directory before the framework
  // records that directory, and the child stays where it is put.
  bool child = false;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
      child = true;
  std::string base = qzt::build_path("tests/work");
  std::vector<char> dir;
  if (!child) {
    qzt::make_dirs(base);
    std::string tmpl = base + "/cwd-XXXXXX";
    dir.assign(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0)
      return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int rc = RUN_ALL_TESTS();
  if (!child && chdir(base.c_str()) == 0)
    qzt::remove_tree(dir.data());
  return rc;
}
