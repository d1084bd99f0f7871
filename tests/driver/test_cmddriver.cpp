// The generic driver entry: the command-file lines, cmdline_exe's modes,
// echo, quiet runs and failure results, cmdline_spawn's "fatal error"
// lines, and the whole road through the example driver cmddriver running
// the stand-in driver as a real process (modes and the length threshold,
// quiet runs that leave nothing behind, signals while the child runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alert.h"
#include "cmdline.h"
#include "osdep.h"
#include "qzdebug.h"
#include "support.h"
#include "vector.h"

namespace {

using Args = std::vector<std::string>;

// One run of the stand-in, read back from its log.
struct StandinRun {
  Args argv;
  std::string cmdfile;  // empty without a command file
  Args args;            // decoded command file, or argv[1..]
  std::string fds;      // with STANDIN_FDS: its open descriptors, "0 1 2"
};

std::string unescape_log(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      r += s[i];
      continue;
    }
    char e = s[++i];
    if (e == 'n')
      r += '\n';
    else if (e == 'r')
      r += '\r';
    else if (e == 't')
      r += '\t';
    else if (e == 'x') {
      r += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else
      r += e;
  }
  return r;
}

std::vector<StandinRun> read_log(const std::string &path) {
  std::vector<StandinRun> runs;
  if (!qzt::exists(path))
    return runs;
  std::string data = qzt::read_file(path);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    auto value = [&](size_t skip_words) {
      size_t at = 0;
      for (size_t k = 0; k < skip_words; k++)
        at = line.find(' ', at) + 1;
      return unescape_log(line.substr(at));
    };
    if (line.rfind("run ", 0) == 0)
      runs.emplace_back();
    else if (line.rfind("argv ", 0) == 0)
      runs.back().argv.push_back(value(2));
    else if (line.rfind("cmdfile ", 0) == 0)
      runs.back().cmdfile = value(1);
    else if (line.rfind("arg ", 0) == 0)
      runs.back().args.push_back(value(2));
    else if (line.rfind("fds ", 0) == 0)
      runs.back().fds = value(1);
  }
  return runs;
}

// The file name in a trace line `KEY "NAME"` of a debug-out file.
std::string traced_name(const std::string &trace, const std::string &key) {
  size_t at = trace.find(key + " \"");
  if (at == std::string::npos)
    return "";
  at += key.size() + 2;
  return trace.substr(at, trace.find('"', at) - at);
}

Vector *to_vector(const Args &a) {
  Vector *v = vec_new();
  for (const auto &s : a)
    vec_add(v, strdup(s.c_str()));
  return v;
}

std::vector<std::string> lines_seen;
int capture_line(const char *line) {
  lines_seen.push_back(line);
  return 0;
}

// Points a standard descriptor at a file for the object's life.
class Redirect {
 public:
  Redirect(int fd, const std::string &path) : fd_(fd) {
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd);
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(f, fd);
    close(f);
  }
  ~Redirect() {
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

// Identity of what a descriptor points at.
std::pair<dev_t, ino_t> file_of(int fd) {
  struct stat st;
  fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// The texts of a debug-out file's trace lines from byte offset from on,
// location and indentation left out.
Args trace_texts(const std::string &path, size_t from = 0) {
  Args r;
  std::string data = qzt::read_file(path).substr(from);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    size_t at = line.find("> ");
    if (at == std::string::npos)
      continue;
    at = line.find_first_not_of(' ', at + 1);
    r.push_back(at == std::string::npos ? "" : line.substr(at));
  }
  return r;
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++)
    n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// ---- In-process: the library calls -------------------------------------

class Exe : public testing::Test {
 protected:
  void SetUp() override {
    alert_set_output(capture_line);
    setenv("STANDIN_LOG", log_.c_str(), 1);
    setenv("STANDIN_COPY_DIR", dir_.path().c_str(), 1);
    setenv("STANDIN_ESCAPE", "wide", 1);
  }
  void TearDown() override {
    for (const char *v : {"STANDIN_LOG", "STANDIN_COPY_DIR", "STANDIN_ESCAPE", "STANDIN_STDOUT",
                          "STANDIN_STDERR", "STANDIN_EXIT"})
      unsetenv(v);
  }
  // Gives the module a program base name, as a driver's main would.
  void name_program(const char *argv0) {
    char *argv[] = {const_cast<char *>(argv0), nullptr};
    vec_destroy(cmdline_args(1, argv));
  }
  qzt::TempDir dir_{"cmddriver"};
  std::string log_ = dir_ / "log";
  std::string standin_ = qzt::tool_path("standin");
};

TEST_F(Exe, CommandFileLines) {
  // Every line the wide set writes, and the stand-in's wide decoding of the
  // file giving back the arguments exactly.
  struct Case {
    std::string arg, wide, quotes_only;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a b", "\"a\\ b\"", "\"a b\""},
      {"it's", "it\\'s", "it's"},
      {"say \"hi\"", "\"say\\ \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      // A backslash before a quote stays single; the quote after it is
      // escaped all the same.
      {"a\\\"b", "a\\\\\"b", "a\\\\\"b"},
      {"x\\'y", "x\\\\'y", "x\\'y"},
      {"trail \\", "\"trail\\ \\\\\"", "\"trail \\\""},
      {"tab\there", "\"tab\there\"", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\"", "\"line\nfeed\""},
      {"cr\r", "\"cr\r\"", "\"cr\r\""},
      {"", "", ""},
  };
  Args options = {standin_};
  std::string want_file;
  for (const auto &c : cases) {
    EXPECT_EQ(cmdline_cmdfile_line(c.arg.c_str(), CMDLINE_ESCAPE_WIDE), c.wide) << c.arg;
    EXPECT_EQ(cmdline_cmdfile_line(c.arg.c_str(), CMDLINE_ESCAPE_QUOTES), c.quotes_only) << c.arg;
    options.push_back(c.arg);
    want_file += c.wide + "\n";
  }
  int code = -7;
  ASSERT_EQ(cmdline_exe(to_vector(options), CMDLINE_CMDFILE_ALWAYS, &code, 0), CMDLINE_EXE_RAN);
  EXPECT_EQ(code, 0);
  auto runs = read_log(log_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (Args{standin_, "@" + runs[0].cmdfile}));
  EXPECT_EQ(qzt::read_file(dir_ / "run1.cmd"), want_file);
  EXPECT_EQ(runs[0].args, Args(options.begin() + 1, options.end()));
}

TEST_F(Exe, EchoLines) {
  struct Case {
    int mode, verbosity;
    Args args;
    bool file;
    std::string echo;  // "@" stands for the command file's argument
  } cases[] = {
      // The program alone: the separator's blank is still printed.
      {CMDLINE_CMDFILE_BY_LENGTH, 1, {}, false, " \n"},
      {CMDLINE_CMDFILE_ALWAYS, 1, {}, true, " @ [  ]\n"},
      {CMDLINE_CMDFILE_NEVER, 2, {"a", "b c"}, false, " a b c\n"},
      {CMDLINE_CMDFILE_ALWAYS, 1, {"a", "b c"}, true, " @ [ a b c ]\n"},
      {CMDLINE_CMDFILE_ALWAYS, 0, {"a"}, true, ""},
  };
  int k = 0;
  for (const auto &c : cases) {
    std::string out = dir_ / ("out" + std::to_string(++k));
    Args options = {standin_};
    options.insert(options.end(), c.args.begin(), c.args.end());
    int code = -7;
    {
      Redirect r(1, out);
      ASSERT_EQ(cmdline_exe(to_vector(options), c.mode, &code, c.verbosity), CMDLINE_EXE_RAN);
    }
    auto runs = read_log(log_);
    ASSERT_EQ(runs.size(), (size_t)k);
    const auto &run = runs.back();
    EXPECT_EQ(!run.cmdfile.empty(), c.file) << k;
    EXPECT_EQ(run.args, c.args) << k;
    std::string want = c.echo;
    if (!want.empty()) {
      size_t at = want.find('@');
      if (at != std::string::npos)
        want.replace(at, 1, "@" + run.cmdfile);
      want = standin_ + want;
    }
    EXPECT_EQ(qzt::read_file(out), want) << k;
  }
}

TEST_F(Exe, QuietRunCapturesAndRestores) {
  setenv("STANDIN_STDOUT", "child out\\n", 1);
  setenv("STANDIN_STDERR", "child err\\n", 1);
  setenv("STANDIN_EXIT", "5", 1);
  // The trace names the capture file, which is gone right after the run.
  std::string dbg = dir_ / "dbg.out";
  db_handleOptions(("--qzdebug=on,out:" + dbg).c_str());
  std::string out = dir_ / "out", err = dir_ / "err";
  int before = 0, after = 0, code = -7, result = -7;
  std::pair<dev_t, ino_t> out_file, err_file;
  {
    Redirect r1(1, out), r2(2, err);
    out_file = file_of(1);
    err_file = file_of(2);
    before = open_descriptors();
    result = cmdline_exe(to_vector({standin_, "x"}), CMDLINE_CMDFILE_ALWAYS, &code, -1);
    after = open_descriptors();
    std::string capture = traced_name(qzt::read_file(dbg), "tmpfile =");
    EXPECT_FALSE(capture.empty());
    EXPECT_FALSE(qzt::exists(capture));
    EXPECT_EQ(file_of(1), out_file);
    EXPECT_EQ(file_of(2), err_file);
    printf("after\n");
    fprintf(stderr, "after err\n");
  }
  EXPECT_EQ(result, CMDLINE_EXE_RAN);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(after, before);
  EXPECT_EQ(qzt::read_file(out), "after\n");
  EXPECT_EQ(qzt::read_file(err), "after err\n");
  EXPECT_EQ(read_log(log_).size(), 1u);
}

TEST_F(Exe, ShortCommandFileIsNeverRun) {
  // A file-size limit makes the command file's writes fail, in the middle
  // (a large argument) or only when the buffer is flushed by the close.
  name_program("/opt/tools/bin/mydrv");
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = {1024, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (size_t len : {2000, 50000}) {
    lines_seen.clear();
    int code = -7;
    EXPECT_EQ(cmdline_exe(to_vector({standin_, std::string(len, 'x')}), CMDLINE_CMDFILE_ALWAYS, &code, 0),
              CMDLINE_EXE_NO_CMDFILE)
        << len;
    EXPECT_EQ(cmdline_spawn(to_vector({standin_, std::string(len, 'x')}), CMDLINE_CMDFILE_ALWAYS, 0), 1);
    EXPECT_EQ(lines_seen, Args{"mydrv: fatal error: Could not open temporary file\n"});
  }
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(read_log(log_).empty());
}

TEST_F(Exe, FailedSetUpUndoesItself) {
  // With the descriptors used up, the run fails at a chosen step: the
  // command file's name, or the quiet run's first, second or third step.
  // The traces name the failing step and the report.
  name_program("mydrv");
  std::string dbg = dir_ / "dbg.out";
  db_handleOptions(("--qzdebug=on,out:" + dbg).c_str());
  const std::string redirect = "qz5cc_spawn could not redirect stdout/stderr, exiting with status 1";
  struct Case {
    int mode, verbosity, spare, result;
    const char *line;
    std::string step, exe_exit, spawn_exit;
  } cases[] = {
      {CMDLINE_CMDFILE_ALWAYS, 0, 0, CMDLINE_EXE_NO_TEMP_NAME, "Could not create temporary file", "",
       "Could not get a command file name",
       "qz5cc_spawn could not get a temp file name, exiting with status 1"},
      {CMDLINE_CMDFILE_NEVER, -1, 0, CMDLINE_EXE_NO_REDIRECT, "Could not redirect stdout/stderr",
       "Executing: " + standin_ + " a", "stdout dup failed", redirect},
      {CMDLINE_CMDFILE_NEVER, -1, 1, CMDLINE_EXE_NO_REDIRECT, "Could not redirect stdout/stderr",
       "Executing: " + standin_ + " a", "stderr dup failed", redirect},
      {CMDLINE_CMDFILE_NEVER, -1, 2, CMDLINE_EXE_NO_REDIRECT, "Could not redirect stdout/stderr",
       "Executing: " + standin_ + " a", "obtaining temp filename failed", redirect},
  };
  struct rlimit old;
  getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit few = {64, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  Vector *options = to_vector({standin_, "a"});
  auto out_file = file_of(1), err_file = file_of(2);
  for (const auto &c : cases) {
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
      filler.push_back(fd);
    for (int k = 0; k < c.spare; k++) {
      close(filler.back());
      filler.pop_back();
    }
    int code = -7;
    int result = cmdline_exe(options, c.mode, &code, c.verbosity);
    lines_seen.clear();
    fflush(gFile);
    size_t trace_at = (size_t)ftell(gFile);
    int status = cmdline_spawn(options, c.mode, c.verbosity);
    fflush(gFile);
    // Exactly the spare descriptors are free again.
    std::vector<int> reopened;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
      reopened.push_back(fd);
    for (int fd : reopened)
      close(fd);
    for (int fd : filler)
      close(fd);
    EXPECT_EQ(result, c.result) << c.spare;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines_seen, Args{std::string("mydrv: fatal error: ") + c.line + "\n"});
    EXPECT_EQ((int)reopened.size(), c.spare);
    Args want = {"ENTER cmdline_spawn()", "Executing driver: \"" + standin_ + "\"", "ENTER cmdline_exe()"};
    if (!c.step.empty())
      want.push_back(c.step);
    want.push_back("EXIT cmdline_exe() -> " + c.exe_exit);
    want.push_back("EXIT cmdline_spawn() -> " + c.spawn_exit);
    EXPECT_EQ(trace_texts(dbg, trace_at), want) << c.spare;
    EXPECT_EQ(file_of(1), out_file);
    EXPECT_EQ(file_of(2), err_file);
  }
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(read_log(log_).empty());
}

TEST_F(Exe, NoInputFiles) {
  // In a fresh process no argv[0] was ever seen: the family's name stands
  // in; afterwards the program's own base name is used.
  auto lines = [this] {
    Vector *empty = vec_new();
    int a = cmdline_spawn(empty, CMDLINE_CMDFILE_BY_LENGTH, 1);
    int b = cmdline_spawn(nullptr, CMDLINE_CMDFILE_BY_LENGTH, 1);
    name_program("/x/mydrv");
    int c = cmdline_spawn(empty, CMDLINE_CMDFILE_BY_LENGTH, 1);
    for (const auto &l : lines_seen)
      fputs(l.c_str(), stderr);
    // The death test's child leaves through _exit, past the fixture's
    // destructor: its own directory goes here.
    qzt::remove_tree(dir_.path());
    _exit(a == 1 && b == 1 && c == 1 ? 0 : 9);
  };
  EXPECT_EXIT(lines(), testing::ExitedWithCode(0),
              "^qz5: fatal error: no input files\nprogram terminated\\.\n"
              "qz5: fatal error: no input files\nprogram terminated\\.\n"
              "mydrv: fatal error: no input files\nprogram terminated\\.\n$");
  EXPECT_TRUE(read_log(log_).empty());
}

// ---- Real processes: the example driver --------------------------------

class Road : public testing::Test {
 protected:
  // With a wrapper, the wrapper runs with cmddriver's path and args after
  // its own.
  qzt::RunResult drive(const Args &args, std::vector<std::string> env = {}, const Args &wrapper = {}) {
    Args argv = wrapper;
    argv.push_back(cmddriver_);
    argv.insert(argv.end(), args.begin(), args.end());
    qzt::RunOptions opt;
    opt.env = {"STANDIN_LOG=" + log_, "STANDIN_ESCAPE=wide", "CMDDRIVER_DRIVER=" + standin_};
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    return qzt::run(argv, opt);
  }
  qzt::TempDir dir_{"road"};
  std::string log_ = dir_ / "log";
  std::string dbg_ = dir_ / "dbg.out";
  std::string standin_ = qzt::tool_path("standin");
  std::string cmddriver_ = qzt::tool_path("cmddriver");
};

TEST_F(Road, CommandFileModes) {
  // The line counted is the program, the joined arguments and one blank;
  // up to 65535 it is run directly.
  size_t p = standin_.size();
  auto args_of_length = [&](size_t total) { return Args{"a", std::string(total - p - 3, 'x')}; };
  struct Case {
    const char *mode;
    Args args;
    bool file;
    const char *err;  // expected in standard error, or empty
  } cases[] = {
      {"0", {"a", "b c"}, false, ""},
      {"", args_of_length(65535), false, ""},
      {"0", args_of_length(65536), true, ""},
      {"1", {"a", "b c"}, true, ""},
      {"2", args_of_length(70000), false, ""},
      // Any other mode is a programming error and runs directly.
      {"9", {"--qzdebug=assert:warning", "a"}, false, "assertion failure: 0 (driver/cmdline.cpp:"},
  };
  int k = 0;
  for (const auto &c : cases) {
    k++;
    auto r = drive(c.args, {std::string("CMDDRIVER_MODE=") + c.mode, "STANDIN_EXIT=7"});
    EXPECT_EQ(r.code(), 7) << k << r.err;
    EXPECT_EQ(r.out, "") << k;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << k << r.err;
    auto runs = read_log(log_);
    ASSERT_EQ(runs.size(), (size_t)k);
    const auto &run = runs.back();
    Args want = c.args;
    if (want[0].rfind("--qzdebug", 0) == 0)
      want.erase(want.begin());
    EXPECT_EQ(run.args, want) << k;
    if (c.file) {
      EXPECT_EQ(run.argv, (Args{standin_, "@" + run.cmdfile})) << k;
      EXPECT_FALSE(qzt::exists(run.cmdfile)) << k;
    } else {
      EXPECT_TRUE(run.cmdfile.empty()) << k;
    }
  }
  // The trace gives the length that made the command file necessary.
  for (size_t total : {65535, 65536}) {
    std::string dbg = dir_ / ("dbg" + std::to_string(total));
    Args a = args_of_length(total);
    a.insert(a.begin(), "--qzdebug=on,out:" + dbg);
    EXPECT_EQ(drive(a).code(), 0);
    Args t = trace_texts(dbg);
    bool said = std::find(t.begin(), t.end(),
                          "Command line length is too long for OS (65536), using command file") != t.end();
    EXPECT_EQ(said, total == 65536) << total;
  }
}

TEST_F(Road, EchoAfterTheCallback) {
  // "-v" is read by the program's callback, after the driver entry was
  // handed the verbosity's address; it may come from a response file.
  qzt::write_file(dir_ / "r.rsp", "-v a\n\"b c\"\n");
  struct Case {
    Args args;
    const char *mode;
    std::string echo;  // "@" stands for the command file's argument
  } cases[] = {
      {{"a", "b c"}, "0", ""},
      {{"-v", "a", "b c"}, "0", " a b c\n"},
      {{"@" + dir_ / "r.rsp"}, "1", " @ [ a b c ]\n"},
  };
  int k = 0;
  for (const auto &c : cases) {
    k++;
    auto r = drive(c.args, {std::string("CMDDRIVER_MODE=") + c.mode});
    EXPECT_EQ(r.code(), 0) << k;
    auto runs = read_log(log_);
    ASSERT_EQ(runs.size(), (size_t)k);
    EXPECT_EQ(runs.back().args, (Args{"a", "b c"})) << k;
    std::string want = c.echo;
    if (!want.empty()) {
      size_t at = want.find('@');
      if (at != std::string::npos)
        want.replace(at, 1, "@" + runs.back().cmdfile);
      want = standin_ + want;
    }
    EXPECT_EQ(r.out, want) << k;
  }
}

TEST_F(Road, QuietRunLeavesNothingBehind) {
  auto r = drive({"-q", "--qzdebug=on,out:" + dbg_, "a", "b c"},
                 {"CMDDRIVER_MODE=1", "STANDIN_STDOUT=out\\n", "STANDIN_STDERR=err\\n", "STANDIN_EXIT=4"});
  EXPECT_EQ(r.code(), 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto runs = read_log(log_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"a", "b c"}));
  std::string trace = qzt::read_file(dbg_);
  std::string capture = traced_name(trace, "tmpfile =");
  ASSERT_FALSE(capture.empty()) << trace;
  const std::string &cmd = runs[0].cmdfile;
  EXPECT_EQ(trace_texts(dbg_), (Args{
                                   "ENTER cmdline_driver()",
                                   "ENTER cmdline_spawn()",
                                   "Executing driver: \"" + standin_ + "\"",
                                   "ENTER cmdline_exe()",
                                   "Command file name: \"" + cmd + "\"",
                                   "Writing option to command file: a",
                                   "Writing option to command file: \"b\\ c\"",
                                   "Executing: " + standin_ + " @" + cmd + " [ a b c ]",
                                   "tmpfile = \"" + capture + "\"",
                                   "EXIT cmdline_exe() -> Execution returned 4",
                                   "EXIT cmdline_spawn() -> Returning status: 4",
                                   "EXIT cmdline_driver() -> Returning status: 4",
                               }));
  EXPECT_FALSE(qzt::exists(capture));
  EXPECT_FALSE(qzt::exists(cmd));
}

TEST_F(Road, SignalWhileTheChildRuns) {
  struct Case {
    int sig;
    const char *verbosity;
  } cases[] = {{SIGINT, "-q"}, {SIGTERM, "-q"}, {SIGTERM, "-v"}};
  int k = 0;
  for (const auto &c : cases) {
    k++;
    std::string dbg = dir_ / ("dbg" + std::to_string(k));
    auto r = drive(
        {c.verbosity, "--qzdebug=on,out:" + dbg, "a"},
        {"CMDDRIVER_MODE=1", "STANDIN_KILL_PARENT=" + std::to_string(c.sig), "STANDIN_STDOUT=child\\n"});
    ASSERT_TRUE(r.exited()) << k;
    EXPECT_EQ(r.code(), c.sig) << k;
    auto runs = read_log(log_);
    ASSERT_EQ(runs.size(), (size_t)k);
    EXPECT_FALSE(qzt::exists(runs.back().cmdfile)) << k;
    std::string trace = qzt::read_file(dbg);
    if (c.verbosity[1] == 'q') {
      // The handler puts the original standard output back before it
      // leaves a line end there; the child's text was captured.
      std::string capture = traced_name(trace, "tmpfile =");
      ASSERT_FALSE(capture.empty()) << trace;
      EXPECT_FALSE(qzt::exists(capture)) << k;
      EXPECT_EQ(r.out, "\n") << k;
    } else {
      EXPECT_EQ(r.out, standin_ + " @" + runs.back().cmdfile + " [ a ]\nchild\n\n") << k;
    }
  }
}

// The driver gets the descriptors that the stand-in gets when started
// directly, and no more: not the debug-out file (children open it by name)
// nor any copy made for a quiet run.
TEST_F(Road, DriverInheritsOnlyTheStandardDescriptors) {
  qzt::RunOptions opt;
  opt.env = {"STANDIN_LOG=" + log_, "STANDIN_FDS=1"};
  qzt::run({standin_, "a"}, opt);
  auto direct = read_log(log_);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].fds.substr(0, 5), "0 1 2");
  const struct {
    Args args;
    const char *mode;
  } cases[] = {
      {{"--qzdebug=on", "a"}, "0"},
      {{"--qzdebug=on", "a"}, "1"},
      {{"-q", "--qzdebug=on,out:" + dbg_, "a"}, "1"},
      {{"-v", "--qzdebug=on,alerts", "a"}, "2"},
  };
  size_t k = 1;
  for (const auto &c : cases) {
    k++;
    auto r = drive(c.args, {"STANDIN_FDS=1", std::string("CMDDRIVER_MODE=") + c.mode});
    EXPECT_EQ(r.code(), 0) << k << r.err;
    auto runs = read_log(log_);
    ASSERT_EQ(runs.size(), k);
    EXPECT_EQ(runs.back().fds, direct[0].fds) << k;
  }
}

// Started with signals ignored (nohup ignores SIGHUP, a shell's background
// job SIGINT and SIGQUIT, some programs SIGCHLD), the driver entry keeps
// them ignored and its driver inherits them so; the other signals still end
// the run, and the driver's status is still waited for.
TEST_F(Road, InheritedIgnoredSignalsStayIgnored) {
  const Args wrapper = {qzt::probe_path("dispositions"), "ignore", "1,2,3,17"};
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    auto r = drive({"a"}, {"STANDIN_KILL_PARENT=" + std::to_string(sig), "STANDIN_EXIT=3"}, wrapper);
    EXPECT_EQ(r.code(), sig == SIGTERM ? SIGTERM : 3) << sig << r.err;
  }
  Args grep = {"/bin/grep", "^SigIgn:", "/proc/self/status"};
  Args direct = wrapper;
  direct.insert(direct.end(), grep.begin(), grep.end());
  auto ref = qzt::run(direct);
  ASSERT_EQ(ref.out.rfind("SigIgn:\t", 0), 0u) << ref.out;
  auto r = drive({grep[1], grep[2]}, {"CMDDRIVER_DRIVER=" + grep[0]}, wrapper);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, ref.out);
}

TEST_F(Road, FailuresEndTheRun) {
  // A damaged argument list never reaches a child.
  qzt::write_file(dir_ / "long.rsp", std::string(3000, 'y') + " z\n");
  auto r = drive({"a", "@" + dir_ / "long.rsp"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_NE(r.err.find("(917) argument too long"), std::string::npos) << r.err;
  EXPECT_TRUE(read_log(log_).empty());

  r = drive({"-v"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cmddriver: fatal error: no input files\nprogram terminated.\n");

  // Without any argv[0] (the system may supply an empty one).
  qzt::RunOptions opt;
  auto r0 = qzt::run({qzt::probe_path("cmddriver_argc0"), cmddriver_}, opt);
  EXPECT_EQ(r0.code(), 1);
  EXPECT_EQ(r0.err, "qz5: fatal error: no input files\nprogram terminated.\n");

  // A driver that cannot be executed, or dies by a signal.
  r = drive({"a"}, {"CMDDRIVER_DRIVER=" + dir_ / "missing"});
  EXPECT_EQ(r.code(), 1);
  r = drive({"a"}, {"STANDIN_SIGNAL=9"});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.err.find(standin_ + ": signal 9 "), std::string::npos) << r.err;
  EXPECT_EQ(read_log(log_).size(), 1u);
}

}  // namespace
