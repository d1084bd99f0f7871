// OS layer, process side: temporary names, the exit handler and the signal
// handlers (through the osdep_registry probe, so no test child runs this
// program's exit handler), running programs, output capture, tree removal
// and the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "osdep.h"
#include "support.h"
#include "vector.h"

namespace {

const char kNotice[] =
    "\n\nAn unexpected problem has been encountered and the program must quit; contact Tovrane support "
    "with details\n\n";

std::string standin() {
  return qzt::tool_path("standin");
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> r;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l))
    r.push_back(l);
  return r;
}

// Points descriptor 2 at a file for the lifetime of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "err") {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    restore();
  }
  std::string text() {
    restore();
    return qzt::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  qzt::TempDir dir_{"err"};
  std::string path_;
  int saved_ = -1;
};

// Clears the stand-in's settings around each test.
class OsdepProc : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *v :
         {"STANDIN_EXIT", "STANDIN_SIGNAL", "STANDIN_STDOUT", "STANDIN_STDERR", "STANDIN_LOG"})
      unsetenv(v);
  }
};

TEST_F(OsdepProc, TemporaryNames) {
  std::set<std::string> seen;
  std::set<char> seventh;
  for (int k = 0; k < 20; k++) {
    std::string n = osdep_tempFileWithSuffix(".cmd");
    ASSERT_EQ(n.size(), 14u + 4u) << n;
    EXPECT_EQ(n.substr(0, 7), "/tmp/qz");
    EXPECT_EQ(n.substr(14), ".cmd");
    struct stat st;
    ASSERT_EQ(lstat(n.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(seen.insert(n).second);
    seventh.insert(n[7]);
    EXPECT_TRUE(isalnum((unsigned char)n[7])) << n;
  }
  EXPECT_GT(seventh.size(), 1u);  // all seven characters vary, not six

  std::string f = osdep_tempFile();
  EXPECT_EQ(f.size(), 14u);
  EXPECT_EQ(f.substr(0, 7), "/tmp/qz");
  EXPECT_TRUE(qzt::exists(f));
  std::string d = osdep_tempDir();
  EXPECT_EQ(d.size(), 14u);
  struct stat st;
  ASSERT_EQ(lstat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A suffix is for files only.
  std::string d2 = osdep_makeTemp(".x", 1);
  EXPECT_EQ(d2.size(), 14u);
  // No such directory: no name, nothing registered.
  EXPECT_EQ(osdep_tempFileWithSuffix("/no/such/dir"), nullptr);
  // This process's exit handler removes them all.
}

TEST_F(OsdepProc, ExitHandlerRemovesEverything) {
  qzt::TempDir outside("outside");
  qzt::write_file(outside / "keepme", "k");
  struct Case {
    const char *mode;
    int status;
    bool gone;
  } cases[] = {{"return", 0, true}, {"exit3", 3, true}, {"keep", 0, false}, {"selfremove", 0, true}};
  for (const auto &c : cases) {
    auto r = qzt::run({qzt::probe_path("osdep_registry"), c.mode, outside.path()});
    ASSERT_TRUE(r.exited()) << c.mode << r.err;
    EXPECT_EQ(r.code(), c.status) << c.mode << r.err;
    EXPECT_EQ(r.err, "") << c.mode;
    auto names = lines(r.out);
    ASSERT_EQ(names.size(), 3u) << c.mode;
    for (const auto &n : names) {
      EXPECT_EQ(qzt::exists(n), !c.gone) << c.mode << " " << n;
      qzt::remove_tree(n);
    }
    // The link in the removed directory was not followed.
    EXPECT_EQ(qzt::read_file(outside / "keepme"), "k") << c.mode;
  }
}

TEST_F(OsdepProc, SignalsEndTheRunAndClean) {
  struct Case {
    int sig;
    const char *err;
  } cases[] = {
      {SIGINT, ""},  {SIGTERM, ""},      {SIGHUP, ""},      {SIGQUIT, ""},
      {SIGTSTP, ""}, {SIGSEGV, kNotice}, {SIGFPE, kNotice}, {SIGABRT, kNotice},
  };
  for (const auto &c : cases) {
    auto r = qzt::run({qzt::probe_path("osdep_registry"), "signal", std::to_string(c.sig)});
    ASSERT_TRUE(r.exited()) << c.sig;
    EXPECT_EQ(r.code(), c.sig);
    EXPECT_EQ(r.err, c.err) << c.sig;
    auto names = lines(r.out);
    ASSERT_EQ(names.size(), 4u) << c.sig;  // three names, then the handler's empty line
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(names[3], "");
    for (int k = 0; k < 3; k++) {
      EXPECT_FALSE(qzt::exists(names[k])) << c.sig << " " << names[k];
      qzt::remove_tree(names[k]);
    }
  }
}

TEST_F(OsdepProc, AssertionWithAndWithoutHandlers) {
  auto r = qzt::run({qzt::probe_path("osdep_registry"), "assert"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.code(), SIGABRT);
  EXPECT_EQ(r.err.rfind("Assertion failed: (mode == \"no such mode\"), function main, file ", 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - strlen(kNotice)), kNotice);
  for (const auto &n : lines(r.out))
    if (!n.empty()) {
      EXPECT_FALSE(qzt::exists(n)) << n;
    }

  // Without the handlers the abort ends the process at once: files stay.
  r = qzt::run({qzt::probe_path("osdep_registry"), "bare-abort"});
  EXPECT_TRUE(r.signaled());
  EXPECT_EQ(r.signal(), SIGABRT);
  auto names = lines(r.out);
  ASSERT_EQ(names.size(), 3u);
  for (const auto &n : names) {
    EXPECT_TRUE(qzt::exists(n)) << n;
    qzt::remove_tree(n);
  }
}

TEST_F(OsdepProc, ExecFailureRunsNoParentHandlers) {
  auto r = qzt::run({qzt::probe_path("osdep_registry"), "execfail"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.code(), 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3], "status 1");
  EXPECT_EQ(out[4], "present");  // the failed child removed nothing
  EXPECT_EQ(r.err, "");          // the caller reports the status
  for (int k = 0; k < 3; k++)
    EXPECT_FALSE(qzt::exists(out[k]));
}

TEST_F(OsdepProc, SignalDuringCaptureRestoresStreams) {
  auto r = qzt::run({qzt::probe_path("osdep_registry"), "capture", std::to_string(SIGTERM)});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.code(), SIGTERM);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[3], "");  // the newline reached the real standard output
  for (int k = 0; k < 3; k++)
    EXPECT_FALSE(qzt::exists(out[k]));
}

// Children inherit only the standard streams (the saved duplicates and the
// capture's own descriptors are close-on-exec) and start with no handled
// signal blocked, also though the parent blocks them around the fork.
TEST_F(OsdepProc, ChildrenGetNoSavedDescriptorsAndNoBlockedSignals) {
  auto r = qzt::run({qzt::probe_path("osdep_registry"), "children"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string fds = "0\n1\n2\n3\n", blk = "SigBlk:\t0000000000000000\n";
  EXPECT_EQ(r.out, fds + "status 0\ncaptured:\n" + fds + "status 0\n" + blk + "status 0\ncaptured:\n" + blk +
                       "status 0\n");
}

TEST_F(OsdepProc, ExecWaitStatusesAndSignalReport) {
  std::string p = standin();
  const char *argv[] = {p.c_str(), nullptr};
  setenv("STANDIN_EXIT", "3", 1);
  EXPECT_EQ(osdep_execWait(p.c_str(), argv), 3);
  setenv("STANDIN_EXIT", "0", 1);
  EXPECT_EQ(osdep_execWait(p.c_str(), argv), 0);
  unsetenv("STANDIN_EXIT");

  setenv("STANDIN_SIGNAL", "9", 1);
  {
    StderrCapture cap;
    EXPECT_EQ(osdep_execWait(p.c_str(), argv), -1);
    EXPECT_EQ(cap.text(), p + ": signal 9 \n");
  }
  unsetenv("STANDIN_SIGNAL");

  // A program that cannot be executed: the child's status, and only the
  // parent goes on after the call.
  qzt::TempDir t("exec");
  std::string plain = t / "plain", marks = t / "marks";
  qzt::write_file(plain, "not a program");
  for (const std::string &bad : {plain, t / "missing"}) {
    const char *args[] = {bad.c_str(), nullptr};
    StderrCapture cap;
    int st = osdep_execWait(bad.c_str(), args);
    FILE *m = fopen(marks.c_str(), "a");
    fprintf(m, "%d\n", (int)getpid());
    fclose(m);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(cap.text(), "");
  }
  EXPECT_EQ(lines(qzt::read_file(marks)).size(), 2u);
}

TEST_F(OsdepProc, ExecWaitPassesArgumentsVerbatim) {
  qzt::TempDir t("argv");
  std::string p = standin(), log = t / "log";
  setenv("STANDIN_LOG", log.c_str(), 1);
  const char *argv[] = {"given-name", "a b", "$(touch x); 'q'", "", "*", nullptr};
  EXPECT_EQ(osdep_execWait(p.c_str(), argv), 0);
  unsetenv("STANDIN_LOG");
  EXPECT_EQ(qzt::read_file(log),
            "run 1\nargv 0 given-name\nargv 1 a b\nargv 2 $(touch x); 'q'\nargv 3 \nargv 4 *\n"
            "arg 0 a b\narg 1 $(touch x); 'q'\narg 2 \narg 3 *\nend\n");
  EXPECT_FALSE(qzt::exists("x"));
}

std::string read_stream(FILE *f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    s.append(buf, n);
  return s;
}

TEST_F(OsdepProc, CaptureAndStatus) {
  std::string p = standin();
  struct stat before, after, err_before;
  ASSERT_EQ(fstat(1, &before), 0);
  ASSERT_EQ(fstat(2, &err_before), 0);

  setenv("STANDIN_STDOUT", "hello\\n", 1);
  setenv("STANDIN_STDERR", "oops\\n", 1);
  setenv("STANDIN_EXIT", "2", 1);
  Vector *cmd = vec_new();
  vec_add(cmd, p.c_str());
  vec_add(cmd, NULL);
  FILE *f = osdep_popen_vecCommand(cmd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_stream(f), "hello\noops\n");
  EXPECT_EQ(osdep_pclose(f), 2);
  EXPECT_EQ(osdep_pclose(f), -1);  // no entry any more

  // A status of 0 is recorded like any other.
  setenv("STANDIN_EXIT", "0", 1);
  unsetenv("STANDIN_STDERR");
  f = osdep_popen_command(p.c_str(), "x", (const char *)nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_stream(f), "hello\n");
  EXPECT_EQ(osdep_pclose(f), 0);

  // The child's own non-zero status on a failed start is still a status.
  qzt::TempDir t("cap");
  std::string plain = t / "plain";
  qzt::write_file(plain, "");
  f = osdep_popen_command(plain.c_str(), (const char *)nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_stream(f), "");
  EXPECT_EQ(osdep_pclose(f), 1);

  // Failures give NULL and leave the streams where they were.
  setenv("STANDIN_SIGNAL", "9", 1);
  EXPECT_EQ(osdep_popen_command(p.c_str(), (const char *)nullptr), nullptr);
  unsetenv("STANDIN_SIGNAL");
  EXPECT_EQ(osdep_popen_command((t / "missing").c_str(), (const char *)nullptr), nullptr);
  EXPECT_EQ(osdep_popen_command(nullptr, (const char *)nullptr), nullptr);
  EXPECT_EQ(osdep_popen_vecCommand(nullptr), nullptr);
  EXPECT_EQ(osdep_popen_vecCommand(vec_new()), nullptr);
  ASSERT_EQ(fstat(1, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(err_before.st_ino, after.st_ino);

  // Streams that did not come from a capture are not touched.
  EXPECT_EQ(osdep_pclose(nullptr), -1);
  FILE *other = tmpfile();
  EXPECT_EQ(osdep_pclose(other), -1);
  EXPECT_GE(fputs("still open", other), 0);
  EXPECT_EQ(fclose(other), 0);
}

TEST_F(OsdepProc, RemoveTree) {
  qzt::TempDir t("rm");
  std::string other = t / "other", tree = t / "tree";
  qzt::make_dirs(other + "/inner");
  qzt::write_file(other + "/inner/x", "x");
  qzt::make_dirs(tree + "/a/b/c");
  qzt::write_file(tree + "/a/b/c/f", "1");
  qzt::write_file(tree + "/top", "2");
  for (int k = 0; k < 300; k++)
    qzt::write_file(tree + "/a/many" + std::to_string(k), "m");
  ASSERT_EQ(symlink(other.c_str(), (tree + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((other + "/inner/x").c_str(), (tree + "/a/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  EXPECT_EQ(osdep_removeTree(tree.c_str()), 0);
  EXPECT_FALSE(qzt::exists(tree));
  EXPECT_EQ(qzt::read_file(other + "/inner/x"), "x");

  qzt::write_file(t / "file", "f");
  EXPECT_EQ(osdep_removeTree((t / "file").c_str()), -1);
  EXPECT_TRUE(qzt::exists(t / "file"));
  EXPECT_EQ(osdep_removeTree((t / "missing").c_str()), -1);
  // A link to a directory is not a directory to empty.
  ASSERT_EQ(symlink(other.c_str(), (t / "top-link").c_str()), 0);
  EXPECT_EQ(osdep_removeTree((t / "top-link").c_str()), -1);
  EXPECT_EQ(qzt::read_file(other + "/inner/x"), "x");
}

// Directories that cannot be opened are failures, not silent successes. Root
// opens any directory, so the checks run in a child that gives up its
// privileges first; it works inside its current directory only, which it
// owns, and reports each failed check as a bit of its exit status.
TEST_F(OsdepProc, RemoveTreeFailsOnDirectoriesThatCannotBeOpened) {
  qzt::TempDir t("locked");
  std::string area = t / "area";
  qzt::make_dirs(area);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(area.c_str()) != 0)
      _exit(100);
    if (geteuid() == 0 && (chown(".", 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(101);
    int fd;
    if (mkdir("locked", 0700) != 0 || mkdir("locked/sub", 0700) != 0 ||
        (fd = open("locked/sub/f", O_WRONLY | O_CREAT, 0600)) < 0 || close(fd) != 0)
      _exit(102);
    int bad = 0;
    struct stat st;
    chmod("locked/sub", 0);
    if (osdep_removeTree("locked") != -1)
      bad |= 1;
    if (lstat("locked/sub", &st) != 0)
      bad |= 2;
    chmod("locked/sub", 0700);
    chmod("locked", 0);
    if (osdep_removeTree("locked") != -1)
      bad |= 4;
    chmod("locked", 0700);
    if (osdep_removeTree("locked") != 0 || lstat("locked", &st) == 0)
      bad |= 8;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Trees far deeper than any path can name, removed with a stack and
// descriptors that do not grow with the depth: on a small stack, and with
// few descriptors left (the probe's tree has side branches deeper than the
// walk holds, and a link out of the tree at the bottom).
TEST_F(OsdepProc, RemoveTreeOfAnyDepth) {
  qzt::TempDir outside("outside");
  qzt::write_file(outside / "keep", "k");
  struct Case {
    const char *depth, *nofile, *stack_kib;
  } cases[] = {{"4100", "0", "64"}, {"2000", "1024", "0"}, {"2000", "8", "64"}};
  for (const auto &c : cases) {
    qzt::TempDir cwd("deep");
    qzt::RunOptions opt;
    opt.cwd = cwd.path();
    auto r = qzt::run(
        {qzt::probe_path("deep_tree"), "remove", c.depth, c.nofile, c.stack_kib, outside.path()}, opt);
    EXPECT_TRUE(r.exited()) << c.depth << " " << c.nofile << " signal " << r.signal();
    EXPECT_EQ(r.code(), 0) << c.depth << " " << c.nofile;
    EXPECT_EQ(r.out, "result 0\ngone\n") << c.depth << " " << c.nofile;
    qzt::shell("rm -rf '" + cwd / "tree" + "'");  // whatever a failure left
  }
  EXPECT_EQ(qzt::read_file(outside / "keep"), "k");
}

// The same trees in the registry go at a normal exit and after a signal.
TEST_F(OsdepProc, DeepTemporaryTreesGoAtExitAndAfterASignal) {
  qzt::TempDir outside("outside");
  qzt::write_file(outside / "keep", "k");
  for (const char *mode : {"exit", "signal"}) {
    auto r = qzt::run({qzt::probe_path("deep_tree"), mode, "5000", outside.path()});
    bool sig = strcmp(mode, "signal") == 0;
    EXPECT_TRUE(r.exited()) << mode << " signal " << r.signal();
    EXPECT_EQ(r.code(), sig ? SIGTERM : 0) << mode;
    auto names = lines(r.out);
    ASSERT_EQ(names.size(), sig ? 2u : 1u) << mode << r.out;
    EXPECT_FALSE(qzt::exists(names[0])) << mode;
    qzt::shell("rm -rf '" + names[0] + "'");
  }
  EXPECT_EQ(qzt::read_file(outside / "keep"), "k");
}

// Started by a program that ignores signals (nohup ignores SIGHUP, a shell's
// background job SIGINT and SIGQUIT, some programs SIGCHLD), the process
// keeps them ignored when it installs its handlers, waits for its children
// whatever SIGCHLD's setting, and hands each child what it inherited itself.
TEST_F(OsdepProc, InheritedIgnoredSignalsStayIgnored) {
  std::string probe = qzt::probe_path("dispositions");
  struct Case {
    const char *ignored, *handlers;
  } cases[] = {{"17", ""}, {"17", "handlers"}, {"1,2,3", "handlers"}, {"1,2,3,17,20", "handlers"}};
  for (const auto &c : cases) {
    auto ref = qzt::run({probe, "ignore", c.ignored, "/bin/grep", "^SigIgn:", "/proc/self/status"});
    ASSERT_EQ(ref.code(), 0) << ref.err;
    ASSERT_EQ(ref.out.rfind("SigIgn:\t", 0), 0u) << ref.out;
    auto r = qzt::run({probe, "ignore", c.ignored, probe, "report", c.handlers});
    EXPECT_EQ(r.code(), 0) << c.ignored << r.err;
    EXPECT_EQ(r.out, ref.out + ref.out + "status 0\ncaptured " + ref.out + "status 0\n") << c.ignored;
  }
  // An ignored signal changes nothing; the others still end the run.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    auto r = qzt::run(
        {probe, "ignore", "1,2,3", qzt::probe_path("osdep_registry"), "signal", std::to_string(sig)});
    EXPECT_EQ(r.code(), sig == SIGTERM ? SIGTERM : 97) << sig;  // 97: raise returned
    auto names = lines(r.out);
    ASSERT_GE(names.size(), 3u) << sig;
    for (int k = 0; k < 3; k++) {
      EXPECT_FALSE(qzt::exists(names[k])) << sig << " " << names[k];
      qzt::remove_tree(names[k]);
    }
  }
}

TEST_F(OsdepProc, EnvironmentAndFacts) {
  EXPECT_EQ(osdep_maxCommandLine(), 65535u);
  time_t out = 0, before = time(nullptr);
  time_t now = osdep_time(&out);
  EXPECT_EQ(now, out);
  EXPECT_GE(now, before);
  EXPECT_LE(now - before, 2);
  EXPECT_GE(osdep_time(nullptr), now);

  EXPECT_EQ(osdep_setEnv(nullptr, "x"), 0);
  EXPECT_EQ(osdep_setEnv("QZ_OSDEP_T", "a=b c"), 0);
  EXPECT_STREQ(getenv("QZ_OSDEP_T"), "a=b c");
  std::string big(10000, 'v');
  big += "end";
  EXPECT_EQ(osdep_setEnv("QZ_OSDEP_T", big.c_str()), 0);
  EXPECT_EQ(getenv("QZ_OSDEP_T"), big);  // the whole value
  EXPECT_EQ(osdep_setEnv("QZ_OSDEP_T", ""), 0);
  EXPECT_STREQ(getenv("QZ_OSDEP_T"), "");
}

}  // namespace
