// Running programs through the debug facility: directly, and under the real
// debugger "/usr/bin/lldb" when the option "debug" names the program or the
// caller forces it, with the constant command script (removed afterwards).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alert.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

namespace {

const char kScript[] =
    "break set --name db_assert\nbreak set --name main\nbreak command add 2\nexpr gInDebugger=1\nDONE\nrun";

std::vector<std::string> elements(Vector *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vec_size(v); i++) {
    const char *s = (const char *)vec_elementAt(v, i);
    out.push_back(s != nullptr ? s : "(NULL)");
  }
  return out;
}

// The nth "ARGS|a|b|..." line of the probe's output as a list.
std::vector<std::string> args_line(const std::string &out, size_t nth = 0) {
  size_t at = std::string::npos;
  for (size_t i = 0, from = 0; i <= nth; i++, from = at + 1) {
    at = out.find("ARGS|", from);
    if (at == std::string::npos)
      return {};
  }
  std::string line = out.substr(at + 5, out.find('\n', at) - at - 5);
  std::vector<std::string> v;
  for (size_t p = 0;;) {
    size_t bar = line.find('|', p);
    v.push_back(line.substr(p, bar - p));
    if (bar == std::string::npos)
      break;
    p = bar + 1;
  }
  return v;
}

}  // namespace

// Without the option "debug" the program runs as it is and the debugger is
// never looked for.
TEST(DebugRun, DirectRun) {
  qzt::TempDir dir("qzdebug");
  std::string child = qzt::probe_path("qzdebug_child");
  std::string result = dir / "r";
  Vector *args = vec_new();
  vec_add(args, cache_string(child.c_str()));
  vec_add(args, cache_string(result.c_str()));
  vec_add(args, "a b");
  EXPECT_EQ(db_run(child.c_str(), args, 0), 7);
  EXPECT_EQ(elements(args), (std::vector<std::string>{child, result, "a b", "(NULL)"}));
  vec_destroy(args);
  EXPECT_EQ(gDebuggerState, -1);
  std::string r = qzt::read_file(result);
  EXPECT_NE(r.find("gInDebugger=0\nargc=3\nargv=" + child + "\nargv=" + result + "\nargv=a b\n"),
            std::string::npos)
      << r;

  // No arguments: the program still gets its own name (and, lacking a
  // result file, ends with 2).
  EXPECT_EQ(db_run(child.c_str(), nullptr, 0), 2);
  // A program that cannot be executed arrives as a non-zero status.
  std::string plain = dir / "plain";
  qzt::write_file(plain, "not a program");
  int status = db_run(plain.c_str(), nullptr, 0);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
}

// Names compare ignoring case and without the extension; a forced run goes
// under the debugger whatever the option says. The debugger cannot find
// these programs and ends at once; the argument vectors show the runs.
TEST(DebugRun, WhichProgramsRunUnderTheDebugger) {
  qzt::TempDir dir("qzdebug");
  qzt::RunOptions opt;
  opt.cwd = dir.path();
  auto r =
      qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=debug:DURU:voze18", "run=/x/bin/duru|@cmd",
                "run=/x/bin/voze18.exe|@c", "run=/x/bin/voze18|@c", "run=/x/bin/other|@c", "frun=/x/forced"},
               opt);
  EXPECT_EQ(r.code(), 0);
  std::vector<std::vector<std::string>> seen;
  for (size_t i = 0; i < 5; i++)
    seen.push_back(args_line(r.out, i));
  ASSERT_EQ(seen[0].size(), 7u) << r.out;
  std::string script = seen[0][2];
  EXPECT_EQ(seen[0],
            (std::vector<std::string>{"/x/bin/duru", "-s", script, "--", "/x/bin/duru", "@cmd", "(NULL)"}));
  EXPECT_EQ(script.substr(0, 7), "/tmp/qz");
  ASSERT_EQ(seen[1].size(), 7u);
  EXPECT_EQ(seen[1][4], "/x/bin/voze18.exe");
  ASSERT_EQ(seen[2].size(), 7u);
  EXPECT_EQ(seen[2][1], "-s");
  EXPECT_EQ(seen[3], (std::vector<std::string>{"/x/bin/other", "@c", "(NULL)"}));
  ASSERT_EQ(seen[4].size(), 6u);
  EXPECT_EQ(seen[4][3], "--");
  for (int i : {0, 1, 2, 4})
    EXPECT_FALSE(qzt::exists(seen[i][2])) << "script left behind: " << seen[i][2];
  EXPECT_EQ(r.err.find("QZDEBUG"), std::string::npos) << r.err;
}

// When the script cannot be written the program runs directly.
TEST(DebugRun, WithoutAScriptTheProgramRunsDirectly) {
  qzt::TempDir dir("qzdebug");
  std::string child = qzt::probe_path("qzdebug_child");
  std::string result = dir / "r";
  auto r = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=debug:qzdebug_child", "nofile",
                     "run=" + child + "|" + result});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_NE(r.out.find("STATUS 7\nARGS|" + child + "|" + result + "|(NULL)\n"), std::string::npos) << r.out;
  EXPECT_NE(qzt::read_file(result).find("gInDebugger=0\n"), std::string::npos);
}

namespace {

// Starts the probe with a pipe as its standard input (the debugger reads
// its commands there once the script has run) and the output in files.
struct Spawned {
  pid_t pid = -1;
  int in = -1;
};

Spawned spawn_with_pipe(const std::vector<std::string> &argv, const std::string &dir) {
  int p[2];
  if (pipe(p) != 0)
    return {};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[0]);
  return {pid, p[1]};
}

// Waits up to `seconds` for the process; kills it after that.
int wait_for(pid_t pid, int seconds) {
  int status = 0;
  for (time_t start = time(nullptr);;) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return status;
    if (time(nullptr) - start > seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    usleep(10000);
  }
}

}  // namespace

// The real debugger runs the real program: the breakpoint at main sets
// gInDebugger before the program reads it, also when the program carries no
// debug information (as in a Release build), the program gets its arguments
// after "--", and the script is the constant one, removed after the run.
TEST(DebugRun, RealProgramUnderTheRealDebugger) {
  ASSERT_TRUE(qzt::exists("/usr/bin/lldb")) << "the debugger is part of the build's setup";
  qzt::TempDir dir("qzdebug");
  std::string child = qzt::probe_path("qzdebug_child");
  std::string result = dir / "result";
  Spawned s = spawn_with_pipe({qzt::probe_path("qzdebug_cmd"), "--qzdebug=debug:QZDEBUG_CHILD",
                               "run=" + child + "|" + result + "|x y"},
                              dir.path());
  ASSERT_GT(s.pid, 0);
  // Stopped at main, the program goes on with the first command read.
  const char cont[] = "continue\n";
  ASSERT_EQ(write(s.in, cont, sizeof cont - 1), (ssize_t)(sizeof cont - 1));
  for (time_t start = time(nullptr); !qzt::exists(result) && time(nullptr) - start < 60;) {
    if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
      s.pid = -1;
      break;
    }
    usleep(20000);
  }
  // The debugger sees the end of its input only after the program ended.
  for (time_t start = time(nullptr); qzt::exists(result) && time(nullptr) - start < 30;) {
    if (qzt::read_file(dir / "stdout").find("exited with status = 7") != std::string::npos)
      break;
    usleep(20000);
  }
  close(s.in);
  int status = s.pid > 0 ? wait_for(s.pid, 60) : 0;
  std::string out = qzt::read_file(dir / "stdout"), err = qzt::read_file(dir / "stderr");
  if (!qzt::exists(result)) {
    for (const char *refusal : {"Operation not permitted", "ptrace", "process launch failed"}) {
      if (out.find(refusal) != std::string::npos || err.find(refusal) != std::string::npos)
        GTEST_SKIP() << "this machine forbids tracing a process: " << err << out;
    }
    FAIL() << "the program never ran\nstdout:\n" << out << "\nstderr:\n" << err;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string r = qzt::read_file(result);
  EXPECT_EQ(r.rfind("gInDebugger=1\n", 0), 0u)
      << "the script's command at the breakpoint on main did not set the flag\n"
      << r << "debugger's output:\n"
      << out << err;
  EXPECT_NE(r.find("\nargc=3\nargv=" + child + "\nargv=" + result + "\nargv=x y\n"), std::string::npos) << r;
  EXPECT_NE(r.find(std::string("script<<") + kScript + ">>\n"), std::string::npos) << r;
  auto args = args_line(out);
  ASSERT_EQ(args.size(), 8u) << out;
  EXPECT_EQ(args, (std::vector<std::string>{child, "-s", args[2], "--", child, result, "x y", "(NULL)"}));
  EXPECT_NE(r.find("script-path=" + args[2] + "\n"), std::string::npos) << r;
  EXPECT_FALSE(qzt::exists(args[2])) << "script left behind";
  EXPECT_NE(out.find("STATUS 0\n"), std::string::npos) << out;  // the debugger's own status
}

// "dovc" in the option "debug", in any case, names the driver: every
// program whose name begins with "duru" runs under the debugger, and no
// other program does unless named itself.
TEST(DebugRun, DovcNamesTheDriver) {
  qzt::TempDir dir("qzdebug");
  qzt::RunOptions opt;
  opt.cwd = dir.path();
  auto r = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=debug:DOVC", "run=/x/bin/duru|@c",
                     "run=/x/bin/durud.exe|@c", "run=/x/bin/voze18|@c", "run=/x/bin/dovc|@c"},
                    opt);
  EXPECT_EQ(r.code(), 0);
  std::vector<std::vector<std::string>> seen;
  for (size_t i = 0; i < 4; i++)
    seen.push_back(args_line(r.out, i));
  ASSERT_EQ(seen[0].size(), 7u) << r.out;
  EXPECT_EQ(seen[0],
            (std::vector<std::string>{"/x/bin/duru", "-s", seen[0][2], "--", "/x/bin/duru", "@c", "(NULL)"}));
  ASSERT_EQ(seen[1].size(), 7u) << r.out;
  EXPECT_EQ(seen[1][4], "/x/bin/durud.exe");
  EXPECT_EQ(seen[2], (std::vector<std::string>{"/x/bin/voze18", "@c", "(NULL)"}));
  ASSERT_EQ(seen[3].size(), 7u) << r.out;
  EXPECT_EQ(seen[3][4], "/x/bin/dovc");
  EXPECT_EQ(r.err.find("QZDEBUG"), std::string::npos) << r.err;
}
