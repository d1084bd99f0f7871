// The argument vector: response files (tokenizer, nesting, cycles, the
// length limit), unescaping, dropped empty arguments, "--qzdebug" handling
// and the callback. Every test runs in its own process, so the module's
// state and standard input start fresh.
#include "cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alert.h"
#include "qzdebug.h"
#include "support.h"
#include "vector.h"

namespace {

// Filled by capture_line and not emptied by the fixture, so a test with a second phase must clear
// it before it counts lines again.
std::vector<std::string> lines_seen;

int capture_line(const char *line) {
  lines_seen.push_back(line);
  return 0;
}

// Copies each element into its own std::string, so the result stays usable after expand has
// destroyed the vector.
std::vector<std::string> to_strings(Vector *v) {
  std::vector<std::string> r;
  for (uint32_t i = 0; i < vec_size(v); i++)
    r.push_back((const char *)vec_elementAt(v, i));
  return r;
}

// Expands argv (argv[0] is the program) and returns the arguments.
std::vector<std::string> expand(std::vector<std::string> argv, CmdlineArgFunc cb = nullptr) {
  // The pointers refer to the buffers of the by-value argv, which must therefore not change until
  // the vector has been copied.
  std::vector<char *> p;
  for (auto &a : argv)
    p.push_back(a.data());
  p.push_back(nullptr);
  // The count comes from argv, not p, so the closing null pointer is not counted as an argument.
  Vector *v = cmdline_args_cb((int)argv.size(), p.data(), cb);
  auto r = to_strings(v);
  vec_destroy(v);
  return r;
}

using Args = std::vector<std::string>;

class Cmdline : public testing::Test {
 protected:
  void SetUp() override {
    alert_set_output(capture_line);
  }
  // Returns the full path. of_file uses the name r.rsp each time, so its callers rely on the new
  // data replacing the old.
  std::string file(const std::string &name, const std::string &data) {
    std::string p = dir_ / name;
    qzt::write_file(p, data);
    return p;
  }
  // The arguments of one response file holding data.
  Args of_file(const std::string &data) {
    return expand({"/opt/x/prog", "@" + file("r.rsp", data)});
  }
  qzt::TempDir dir_{"cmdline"};
};

TEST_F(Cmdline, TokenizerRules) {
  struct Case {
    const char *what;
    std::string data;
    Args want;
  } cases[] = {
      {"quoted blank", "a \"b c\" f\n", {"a", "b c", "f"}},
      {"other quote inside quotes", "'x\"y' \"p'q\"\n", {"x\"y", "p'q"}},
      {"escaped blank", "a\\ b\n", {"a b"}},
      {"backslash before a letter stays", "a\\qb\n", {"a\\qb"}},
      {"tab ends a token inside quotes", "a\t\"b c\"\n", {"a", "b c"}},
      {"tab inside quotes keeps the quote open", "\"x\ty z\"\n", {"x", "y z"}},
      {"carriage return kept", "a b\r\nc\r\n", {"a", "b\r", "c\r"}},
      {"last line without line end", "a\nb c", {"a", "b", "c"}},
      {"quotes never span lines", "\"a b\nc d\"\n", {"a b", "c", "d"}},
      {"runs of separators", "  a  \t\t b \n\n\n", {"a", "b"}},
      {"empty quotes vanish", "\"\" '' x\n", {"x"}},
      {"four backslashes give one", "\\\\\\\\\n", {"\\"}},
      {"three backslashes and a quote give a quote", "\\\\\\\"\n", {"\""}},
      {"escaped quote", "a\\\"b\n", {"a\"b"}},
      {"escape inside quotes", "\"a\\\"b c\"\n", {"a\"b c"}},
      {"pending escape dropped at line end", "ab\\\ncd\n", {"ab", "cd"}},
      {"blank in quotes after an escape", "\"a\\ b\"\n", {"a b"}},
      {"empty file", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Backslashes in a file are reduced twice: four in the data leave one here, while on the
    // command line two already leave one.
    EXPECT_EQ(of_file(c.data), c.want);
  }
  EXPECT_EQ(cmdline_errors(), 0u);
  EXPECT_TRUE(lines_seen.empty());
}

TEST_F(Cmdline, CommandLineArgumentsUnescapedAndEmptyOnesDropped) {
  // A backslash before "@" is kept, unlike one before a quote or a blank. A lone "@" and the name
  // of a missing file come through as ordinary arguments.
  Args got = expand({"prog", "", "a\\ b", "c\\qd", "\\\\x", "\\'", "\\@r", "@", "@no-such-file", ""});
  EXPECT_EQ(got, (Args{"a b", "c\\qd", "\\x", "'", "\\@r", "@", "@no-such-file"}));
  EXPECT_STREQ(cmdline_progname(), "prog");
}

TEST_F(Cmdline, TokenLengthLimit) {
  std::string max(CMDLINE_MAX_TOKEN, 'm');
  // A token of exactly the maximum length is still accepted without an error, and the token after
  // it survives.
  EXPECT_EQ(of_file(max + " x\n"), (Args{max, "x"}));
  EXPECT_EQ(cmdline_errors(), 0u);

  // 3000 characters: one error, the first 2047 kept, the rest of the line
  // lost, the next line read normally.
  std::string big = std::string(2047, 'a') + std::string(953, 'b');
  // The cut falls exactly where the a's end (2047 + 953 = 3000), so a single b in the result would
  // show that the limit had moved.
  EXPECT_EQ(of_file(big + " lost\nnext line\n"), (Args{std::string(2047, 'a'), "next", "line"}));
  EXPECT_EQ(cmdline_errors(), 1u);
  ASSERT_EQ(lines_seen.size(), 1u);
  EXPECT_EQ(lines_seen[0], "(917) argument too long\n");

  // The backslash of a kept escape pair counts: it fills the last slot.
  std::string near(CMDLINE_MAX_TOKEN - 1, 'n');
  Args got = of_file(near + "\\q\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], near + "\\");
  // The error count runs on across expansions: one from the 3000-character token and one from this
  // token.
  EXPECT_EQ(cmdline_errors(), 2u);
}

TEST_F(Cmdline, ManyTokensArriveInOrder) {
  std::string data;
  Args want;
  for (int i = 0; i < 5000; i++) {
    want.push_back("t" + std::to_string(i));
    // A line ends after t0, t7, t14 and so on. The last index, 4999, leaves remainder 1, so the
    // data ends in a blank without a line end.
    data += want.back() + (i % 7 == 0 ? "\n" : " ");
  }
  EXPECT_EQ(of_file(data), want);
  // 5000 tokens plus the program name in slot 0 make 5001 entries.
  EXPECT_GE(token_capacity, 5001);
  EXPECT_EQ(token_array[token_count], nullptr);
  // The program was passed as /opt/x/prog, so slot 0 holds the name without its directory.
  EXPECT_STREQ(token_array[0], "prog");
}

TEST_F(Cmdline, NestedFilesReuseTheTokenArray) {
  std::string inner = file("inner.rsp", "c d\n");
  // The inner tokens must land where the "@" argument stood: a, c d, b, c d, and then e from the
  // next line.
  std::string outer = file("outer.rsp", "a @" + inner + " b @" + inner + "\ne\n");
  // The same file twice in a row, also inside another file, is no cycle.
  EXPECT_EQ(expand({"prog", "x", "@" + outer, "@" + inner, "y"}),
            (Args{"x", "a", "c", "d", "b", "c", "d", "e", "c", "d", "y"}));
  EXPECT_EQ(cmdline_errors(), 0u);
}

// Each file names the next: the expansion keeps no stack frame per file,
// and finds a cycle that closes at the bottom of a deep chain.
TEST_F(Cmdline, DeepChainsNeedNoStack) {
  const int depth = 10000;
  auto name = [&](int i) { return dir_ / ("c" + std::to_string(i) + ".rsp"); };
  for (int i = 0; i < depth; i++)
    qzt::write_file(name(i), "k" + std::to_string(i) + " @" + (i + 1 < depth ? name(i + 1) : name(0)) + "\n");
  Args got;
  qzt::on_small_stack([&] { got = expand({"prog", "@" + name(0), "tail"}); });
  ASSERT_EQ(got.size(), (size_t)depth + 1);
  for (int i = 0; i < depth; i++)
    ASSERT_EQ(got[i], "k" + std::to_string(i));
  EXPECT_EQ(got[depth], "tail");
  EXPECT_EQ(cmdline_errors(), 1u);
  ASSERT_EQ(lines_seen.size(), 1u);
  EXPECT_EQ(lines_seen[0], "(2067) response file \"" + name(0) + "\" includes itself\n");
}

TEST_F(Cmdline, SelfIncludingFilesAreAnError) {
  // The path is built before the file is written because the contents have to name the file
  // itself.
  std::string self = dir_ / "self.rsp";
  qzt::write_file(self, "a @" + self + " b\n");
  // Only the offending "@" argument is dropped. Reading goes on behind it, so b still arrives.
  EXPECT_EQ(expand({"prog", "@" + self}), (Args{"a", "b"}));
  EXPECT_EQ(cmdline_errors(), 1u);
  ASSERT_EQ(lines_seen.size(), 1u);
  EXPECT_EQ(lines_seen[0], "(2067) response file \"" + self + "\" includes itself\n");

  // Through another file, and under another name (a hard link): identity
  // is the file's, not its name's.
  lines_seen.clear();
  std::string one = dir_ / "one.rsp", two = dir_ / "two.rsp", alias = dir_ / "alias.rsp";
  qzt::write_file(one, "1 @" + two + "\n");
  // link needs an existing target, so one.rsp is written first. Both names then share one inode.
  ASSERT_EQ(link(one.c_str(), alias.c_str()), 0);
  qzt::write_file(two, "2 @" + alias + "\n");
  // one.rsp gives 1 and leads to two.rsp, which gives 2. Its alias argument is one.rsp again,
  // still being read, so the message carries the alias name.
  EXPECT_EQ(expand({"prog", "@" + one}), (Args{"1", "2"}));
  EXPECT_EQ(cmdline_errors(), 2u);
  ASSERT_EQ(lines_seen.size(), 1u);
  EXPECT_EQ(lines_seen[0], "(2067) response file \"" + alias + "\" includes itself\n");
}

// A name that exists but cannot be opened (a socket), and a directory,
// pass on unchanged, and standard input stays where it was.
TEST_F(Cmdline, UnopenableFilesPassOnAndLeaveStandardInput) {
  std::string in = file("stdin.txt", "still here\n");
  ASSERT_NE(freopen(in.c_str(), "r", stdin), nullptr);
  std::string sock = dir_ / "s";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating null that strcpy writes into the
  // fixed-size array.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof sa), 0);

  EXPECT_EQ(expand({"prog", "@" + sock, "@" + dir_.path()}), (Args{"@" + sock, "@" + dir_.path()}));
  char buf[64] = {};
  // Getting the first line here shows that neither argument replaced standard input or consumed
  // anything from it.
  ASSERT_NE(fgets(buf, sizeof buf, stdin), nullptr);
  EXPECT_STREQ(buf, "still here\n");
  close(fd);
}

TEST_F(Cmdline, StandardInputStaysOnTheLastFile) {
  std::string r = file("r.rsp", "a\n");
  // The arguments don't matter here, only what the expansion leaves on descriptor 0.
  expand({"prog", "@" + r});
  struct stat a, b;
  ASSERT_EQ(fstat(0, &a), 0);
  ASSERT_EQ(stat(r.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // With close-on-exec clear, a program started later through exec inherits the file as its
  // standard input.
  EXPECT_EQ(fcntl(0, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(Cmdline, CallbackSeesEveryArgumentFirst) {
  // Static because the callback is a plain function pointer, so the lambda cannot capture a local.
  static std::vector<std::string> seen;
  std::string r = file("r.rsp", "x  y\n");
  Args got = expand({"prog", "", "@" + r, "a\\ b"}, [](const char *a) { seen.push_back(a); });
  EXPECT_EQ(got, (Args{"x", "y", "a b"}));
  // The empty string between x and y comes from the two blanks in the file. The callback runs
  // before empty arguments are dropped and before unescaping, so the last entry keeps its
  // backslash.
  EXPECT_EQ(seen, (Args{"", "@" + r, "x", "", "y", "a\\ b"}));
}

TEST_F(Cmdline, DebugArgumentsAreAppliedAndKept) {
  std::string r = file("r.rsp", "--qzdebug=on x\n");
  // Checked before the expansion, so that the 1 afterwards can only come from it.
  EXPECT_EQ(cmdline_saw_debug(), 0);
  EXPECT_EQ(expand({"prog", "@" + r, "--qzdebugx"}), (Args{"--qzdebug=on", "x", "--qzdebugx"}));
  EXPECT_EQ(cmdline_saw_debug(), 1);
  EXPECT_EQ(gDebugFlags & DBF_TRACE, (uint32_t)DBF_TRACE);
}

TEST_F(Cmdline, ArgsLogsTheArgumentsAsReceived) {
  std::string r = file("r.rsp", "--qzdebug=on,out:" + (dir_ / "dbg.out") + " x\n");
  std::vector<std::string> argv = {"prog", "@" + r};
  std::vector<char *> p;
  for (auto &a : argv)
    p.push_back(a.data());
  p.push_back(nullptr);
  Vector *v = cmdline_args(2, p.data());
  EXPECT_EQ(vec_size(v), 2u);
  // The entry with a callback logs the same way.
  static int seen = 0;
  argv = {"prog", "y\\ z"};
  // Assigning argv replaces the strings that p pointed into, so the pointers are collected again.
  p = {argv[0].data(), argv[1].data(), nullptr};
  v = cmdline_args_cb(2, p.data(), [](const char *) { seen++; });
  EXPECT_EQ(vec_size(v), 1u);
  EXPECT_EQ(seen, 1);
  // The log is read back through a separate open, so text still buffered in gFile would be missed.
  fflush(gFile);
  // Logging is switched on only inside the response file, yet the first line shows the "@"
  // argument unexpanded: the original vector is logged once the expansion is done.
  EXPECT_EQ(qzt::read_file(dir_ / "dbg.out"), "\nAPP: QZ5\nARGS: prog @" + r + "\nARGS: prog y\\ z\n");
}

// A terminal as response file: the prompt "prog> " before each line read,
// up to the end of file.
TEST_F(Cmdline, TerminalPrompts) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string tty = ttyname(slave);
  // The final byte, Ctrl-D, is the terminal's end-of-file character. At the start of a line it
  // makes the read return no data.
  const char input[] = "a b\n\"c d\"\n\x04";
  ASSERT_EQ(write(master, input, sizeof input - 1), (ssize_t)(sizeof input - 1));

  std::string out = dir_ / "out";
  // Flushed before the switch so that earlier output stays out of the file, and again before
  // switching back so that the prompts do reach it.
  fflush(stdout);
  int saved = dup(1);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(o, 1);
  close(o);
  Args got = expand({"/usr/local/bin/prog", "@" + tty});
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(slave);
  close(master);
  EXPECT_EQ(got, (Args{"a", "b", "c d"}));
  // Two prompts for the two lines and a third for the read that meets the end of file.
  EXPECT_EQ(qzt::read_file(out), "prog> prog> prog> ");
}

TEST_F(Cmdline, ReadLineCopyKeepsLineEnds) {
  std::string p = file("lines", std::string(10000, 'x') + "\r\nlast");
  FILE *f = fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char *out = nullptr;
  char *l1 = read_line_copy(&out, f);
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(out, l1);
  EXPECT_EQ(std::string(l1), std::string(10000, 'x') + "\r\n");
  char *l2 = read_line_copy(&out, f);
  EXPECT_STREQ(l2, "last");
  EXPECT_EQ(read_line_copy(&out, f), nullptr);
  // At the end of the file the out pointer is left alone and still holds the previous line.
  EXPECT_EQ(out, l2);
  // Each line is a separate allocation that the caller frees. The out pointer is only a second
  // reference, so it is not freed as well.
  free(l1);
  free(l2);
  fclose(f);
}

}  // namespace
