// Debug-out writers: trace lines with their column and indentation, free
// text, hex dumps, plain lines, the argument log, copies of diagnostics, the
// soft assertion in mode 0, and the echo on the terminal while the program
// runs under the debugger. Every test case is its own process, so the
// writers' state starts fresh in each.
#include "qzdebug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "alert.h"
#include "support.h"
#include "vector.h"

namespace {

std::vector<std::string> lines;

int capture_line(const char *line) {
  lines.push_back(line);
  return 0;
}

// The debug-out file is a temporary file; the diagnostics go to `lines`.
class DebugOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout as at the start of a run, also when the cases share a
    // process.
    gTraceWidth = 20;
    gIndentStep = 4;
    trace_setDepth(0);
    gAppLogged = 0;
    path_ = dir_ / "out.txt";
    gFile = fopen(path_.c_str(), "w");
    ASSERT_NE(gFile, nullptr);
    lines.clear();
    alert_set_output(capture_line);
  }
  void TearDown() override {
    alert_set_output(nullptr);
    if (gFile != nullptr)
      fclose(gFile);
    gFile = nullptr;
  }
  // The file as written so far: every writer flushes before it returns.
  std::string text() const {
    return qzt::read_file(path_);
  }
  qzt::TempDir dir_{"qzdebug"};
  std::string path_;
};

std::string hex(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

TEST_F(DebugOut, EntryExitAndFreeLinesShareTheColumnAndIndent) {
  trace_enter("driver/qz5", 244, "qz5_spawn", NULL);
  tracef("driver/qz5", 247, "Forced use of command file");
  trace_enter("driver/cmdline.cpp", 9, "inner", "%s, %d", "a", 2);
  trace("x.c", 1, "100% plain");
  trace_exit("driver/cmdline.cpp", 12, "inner", NULL);
  trace_exit("driver/qz5", 325, "qz5_spawn", "Execution returned %d", 0);
  EXPECT_EQ(text(),
            "qz5:244             > ENTER qz5_spawn()\n"
            "qz5:247             >     Forced use of command file\n"
            "cmdline.cpp:9       >     ENTER inner(a, 2)\n"
            "x.c:1               >         100% plain\n"
            "cmdline.cpp:12      >     EXIT inner()\n"
            "qz5:325             > EXIT qz5_spawn() -> Execution returned 0\n");
  EXPECT_EQ(trace_getDepth(), 0u);
  EXPECT_EQ(trace_getIndentWidth(), 0u);
  EXPECT_TRUE(lines.empty());
}

// Only the first piece of a free text is a format; blank lines vanish; a
// long location pushes "> " right without being cut.
TEST_F(DebugOut, FreeTextPiecesAndLongLocations) {
  tracef("src/a.c", 3, "a\n\nb %d\n", 5);
  tracef("src/a.c", 4, "\n\nx=%d\ny%%\n", 7);
  trace("a_very_long_source_name.cpp", 12345, "one\ntwo %d");
  EXPECT_EQ(text(),
            "a.c:3               > a\n"
            "a.c:3               > b %d\n"
            "a.c:4               > x=7\n"
            "a.c:4               > y%%\n"
            "a_very_long_source_name.cpp:12345> one\n"
            "a_very_long_source_name.cpp:12345> two %d\n");
}

TEST_F(DebugOut, EmptyTextsAndDepthLimitsWarn) {
  tracef("src/a.c", 3, "\n");
  trace("src/b.c", 4, "");
  trace_exit("src/a.c", 5, "f", NULL);  // no entry: depth stays 0
  trace_setWidth(3);
  trace("w.c", 1, "narrow");
  EXPECT_EQ(trace_getWidth(), 3u);
  EXPECT_EQ(text(),
            "a.c:5               > EXIT f()\n"
            "w.c:1> narrow\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "QZDEBUG (warning): tracef (at src/a.c:3) contains no lines\n",
                       "QZDEBUG (warning): trace (at src/b.c:4) contains no lines\n",
                       "QZDEBUG (warning): min debug-out indent level reached\n",
                       "QZDEBUG (warning): desired trace width (3) is < default (20)\n",
                   }));
  lines.clear();

  // The depth stops at its limits; the indentation saturates or stops at 0.
  trace_setIndentStep(0);
  trace_setDepth(UINT32_MAX);
  trace_indentIn();
  EXPECT_EQ(trace_getDepth(), UINT32_MAX);
  trace_setDepth(1);
  trace_setIndentStep(UINT32_MAX - 1);
  EXPECT_EQ(trace_getIndentWidth(), UINT32_MAX - 1);
  trace_indentIn();
  EXPECT_EQ(trace_getIndentWidth(), UINT32_MAX);
  trace_setIndentStep(4);
  trace_setDepth(0);
  trace_indentIn();
  EXPECT_EQ(trace_getIndentWidth(), 4u);
  trace_setIndentStep(6);  // width = 6 * depth 1
  trace_indentOut();
  trace_indentOut();
  EXPECT_EQ(trace_getIndentWidth(), 0u);
  EXPECT_EQ(trace_getDepth(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "QZDEBUG (warning): max debug-out indent level readched\n",
                       "QZDEBUG (warning): min debug-out indent level reached\n",
                   }));
}

TEST_F(DebugOut, HexDumpLayouts) {
  const char hello[] = "Hello";
  trace_hexdump("buf", hello, 5, 16, 1, "x", 10);
  EXPECT_EQ(text(), "x:10                > Hexdump: buf (" + hex(hello) + ") | 48 65 6C 6C 6F | H e l l o\n");

  unsigned char bytes[20];
  for (int i = 0; i < 20; i++)
    bytes[i] = (unsigned char)(i == 3 ? 0x7f : 'a' + i);
  std::string before = text();
  trace_hexdump("b", bytes, 20, 8, 1, "d/y.c", 2);
  std::string p = "y.c:2               > ";
  EXPECT_EQ(text().substr(before.size()),
            p + "Hexdump: b (" + hex(bytes) + ")\n" +                                    //
                p + hex(bytes) + " | 61 62 63 7F 65 66 67 68 | a b c . e f g h\n" +      //
                p + hex(bytes + 8) + " | 69 6A 6B 6C 6D 6E 6F 70 | i j k l m n o p\n" +  //
                p + hex(bytes + 16) + " | 71 72 73 74             | q r s t\n");

  before = text();
  trace_hexdump("b", bytes, 3, 2, 0, "y.c", 2);
  trace_hexdump("z", bytes, 0, 8, 1, "y.c", 2);
  trace_hexdump("all", bytes, 3, 0, 1, "y.c", 2);  // row length 0: one row
  EXPECT_EQ(text().substr(before.size()), p + "Hexdump: b (" + hex(bytes) + ")\n" + p + hex(bytes) +
                                              " | 61 62\n" + p + hex(bytes + 2) + " | 63\n" + p +
                                              "Hexdump: z (" + hex(bytes) + ") zero bytes\n" + p +
                                              "Hexdump: all (" + hex(bytes) + ") | 61 62 63 | a b c\n");
}

TEST_F(DebugOut, PlainLinesAndArgumentLog) {
  db_printf("# %s %d", "n", 3);
  db_puts("plain %d");
  Vector *none = vec_new();
  db_logArgs(none);
  vec_destroy(none);
  const char *argv[] = {"qz5", "--qzdebug=on", "x.c", NULL, "never"};
  db_logArgv(5, argv);
  EXPECT_EQ(text(),
            "# n 3\n"
            "plain %d\n"
            "\nAPP: QZ5\n"
            "ARGS: None\n"
            "ARGS: qz5 --qzdebug=on x.c\n");
}

// A copy of a diagnostic line carries the location of the db_alertAt call
// that raised it; outside such a call it is an ALERT line.
static int log_copy(uint32_t number, va_list ap) {
  char buf[64];
  vsnprintf(buf, sizeof buf, "(%u) %s\n", ap);
  (void)number;
  db_logAlert(buf);
  return 1;
}

TEST_F(DebugOut, CopiesOfDiagnostics) {
  db_logAlert("(7) first\n");
  db_alertAt(log_copy, "common/where.cpp", 42, 5, 5u, "second");
  db_logAlert("(9) third\n");
  EXPECT_EQ(text(),
            "ALERT> (7) first\n"
            "where.cpp:42        > (5) second\n"
            "ALERT> (9) third\n");
  EXPECT_EQ(gAlertLine, 0u);
}

// The diagnostics module itself copies its lines through db_logAlert, so a
// message raised through db_alertAt carries that call's location.
TEST_F(DebugOut, DiagnosticsCopiedWithTheLocationOfDbAlertAt) {
  alert_init();  // loaded before the flags are set: no traces of the load
  gDebugFlags = DBF_ALERTS;
  db_alertAt(valert_msg, "common/where.cpp", 42, 908, 3);
  alert_msg(917);
  db_alertAt(valert_msg_noline, "x.c", 0, 908, 4);  // line 0: a plain copy
  gDebugFlags = 0;
  EXPECT_EQ(text(),
            "where.cpp:42        > (908) exit status = 3\n"
            "ALERT> (917) argument too long\n"
            "ALERT> (908) exit status = 4\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"(908) exit status = 3\n", "(917) argument too long\n",
                                             "(908) exit status = 4\n"}));
}

// Each operation reaches the file in one write with its lines whole, however
// long they are, so runs appending to one file ("out:+") never mix inside a
// line. A socket that keeps writes apart shows each write as it was made.
TEST(DebugOutWrites, EveryLineReachesTheFileWholeInOneWrite) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  int size = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<std::string> writes;
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = recv(sv[1], buf.data(), buf.size(), 0)) > 0)
      writes.emplace_back(buf.data(), (size_t)n);
  });
  gFile = fdopen(sv[0], "w");
  ASSERT_NE(gFile, nullptr);
  const std::string big(6000, 'x'), huge(100000, 'y');
  tracef("a.c", 1, "%s", big.c_str());
  trace_enter("a.c", 2, "f", "%s", huge.c_str());
  trace_exit("a.c", 3, "f", "%s|%s", big.c_str(), big.c_str());
  db_printf("%s", huge.c_str());
  std::vector<unsigned char> bytes(50000, 'z');
  trace_hexdump("b", bytes.data(), bytes.size(), 16, 1, "a.c", 4);
  fclose(gFile);
  gFile = nullptr;
  reader.join();
  close(sv[1]);
  ASSERT_GT(writes.size(), 5u);
  EXPECT_EQ(writes[0], "a.c:1               > " + big + "\n");
  EXPECT_EQ(writes[1], "a.c:2               > ENTER f(" + huge + ")\n");
  EXPECT_EQ(writes[2], "a.c:3               > EXIT f() -> " + big + "|" + big + "\n");
  EXPECT_EQ(writes[3], huge + "\n");
  // A long operation goes out in pieces of whole lines.
  std::string dump;
  for (size_t k = 4; k < writes.size(); k++) {
    EXPECT_EQ(writes[k].back(), '\n') << k;
    dump += writes[k];
  }
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1 + 50000 / 16);
  EXPECT_EQ(dump.rfind("a.c:4               > Hexdump: b (", 0), 0u);
}

TEST(DebugOutClosed, WritersDoNothingWithoutTheFile) {
  ASSERT_EQ(gFile, nullptr);
  trace_enter("a.c", 1, "f", NULL);
  tracef("a.c", 1, "x");
  trace_hexdump("b", "x", 1, 1, 1, "a.c", 1);
  db_puts("x");
  const char *argv[] = {"x", NULL};
  db_logArgv(1, argv);
  EXPECT_EQ(trace_getDepth(), 0u);
  EXPECT_EQ(trace_getIndentWidth(), 0u);
  EXPECT_EQ(gAppLogged, 0);
}

// In mode 0 a failing soft assertion site raises nothing and the caller
// goes on (the other modes end or report in their own process: see the
// option tests).
TEST(SoftAssert, IgnoredInModeZero) {
  lines.clear();
  alert_set_output(capture_line);
  int zero = 0;
  DB_ASSERT(zero == 1);
  db_assert("x", "y.c", 1);
  alert_set_output(nullptr);
  EXPECT_TRUE(lines.empty());
}

// A soft assertion that fails while another one is being reported (here in
// the output of the first one's message) is not reported: the first is
// reported once and the run goes on; later failures are reported again. An
// assertion raised inside db_alertAt is a plain copy in the debug-out file.
TEST_F(DebugOut, FailureWhileReportingIsNotReportedAgain) {
  alert_init();  // loaded before the flags are set: no traces of the load
  alert_set_output([](const char *line) {
    lines.push_back(line);
    db_assert("inner", "x.c", 2);
    return 0;
  });
  gAssertMode = DB_ASSERT_WARNING;
  gDebugFlags = DBF_ALERTS;
  db_assert("outer", "y.c", 1);
  db_assert("later", "y.c", 3);
  db_alertAt(valert_msg, "w.c", 9, 1501, "during", "z.c", 4);
  gDebugFlags = 0;
  gAssertMode = DB_ASSERT_IGNORE;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "(1501) assertion failure: outer (y.c:1)  (warning)\n",
                       "(1501) assertion failure: later (y.c:3)  (warning)\n",
                       "(1501) assertion failure: during (z.c:4)  (warning)\n",
                       "(1501) assertion failure: inner (x.c:2)  (warning)\n",
                   }));
  EXPECT_EQ(text(),
            "ALERT> (1501) assertion failure: outer (y.c:1)  (warning)\n"
            "ALERT> (1501) assertion failure: later (y.c:3)  (warning)\n"
            "w.c:9               > (1501) assertion failure: during (z.c:4)  (warning)\n"
            "ALERT> (1501) assertion failure: inner (x.c:2)  (warning)\n");
}

// Under the debugger every line written to the debug-out file is written on
// the terminal first: the probe runs with a pseudo-terminal as its
// controlling terminal and its debug-out file elsewhere.
TEST(TerminalEcho, EveryLineAlsoOnTheTerminalUnderTheDebugger) {
  qzt::TempDir dir("qzdebug");
  std::string out = dir / "o.log";
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::string probe = qzt::probe_path("qzdebug_cmd");
  std::string opt = "--qzdebug=out:" + out;
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(master);  // the slave stays open: the terminal lives as long as the probe
    execl(probe.c_str(), probe.c_str(), opt.c_str(), "tracef=before", "indebugger", "tracef=one %d\ntwo",
          "tracef=three", (char *)NULL);
    _exit(127);
  }
  close(slave);
  std::string echoed;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      break;  // EIO once the probe and its terminal are gone
    echoed.append(buf, (size_t)n);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string p = "probe.c:7           > ";
  EXPECT_EQ(qzt::read_file(out), p + "before\n" + p + "one 5\n" + p + "two\n" + p + "three\n");
  EXPECT_EQ(echoed, p + "one 5\n" + p + "two\n" + p + "three\n");
}

// Without a terminal the echo is skipped quietly and the file is complete.
TEST(TerminalEcho, SkippedQuietlyWithoutATerminal) {
  qzt::TempDir dir("qzdebug");
  std::string out = dir / "o.log";
  auto r = qzt::run({"/usr/bin/setsid", "--wait", qzt::probe_path("qzdebug_cmd"), "--qzdebug=out:" + out,
                     "indebugger", "tracef=one", "tracef=two"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "");
  std::string p = "probe.c:7           > ";
  EXPECT_EQ(qzt::read_file(out), p + "one\n" + p + "two\n");
}
