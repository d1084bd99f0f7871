// Test main: every test program runs in a fresh, empty current directory
// (the message-file search looks there) and uses the death-test style that
// re-executes the program, so a child never runs the parent's exit handlers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death-test child runs in its parent's directory.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty())
    return RUN_ALL_TESTS();
  std::string base = qzt::build_path("tests/work");
  qzt::make_dirs(base);
  std::string tmpl = base + "/cwd-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr || chdir(buf.data()) != 0)
    return 2;
  int rc = RUN_ALL_TESTS();
  if (chdir(base.c_str()) == 0)
    qzt::remove_tree(buf.data());
  return rc;
}
