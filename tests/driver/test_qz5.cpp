// The front end end to end: qz5 copied into a temporary installation tree
// with the stand-in driver under all four driver names, run as users run
// it. The stand-in's log and its copies of the command files show what the
// driver received; the front end's output, error file and exit status are
// checked as they are.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace {

using Args = std::vector<std::string>;

std::string unescape_log(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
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
    else if (e == 'x' && i + 2 < s.size()) {
      r += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else
      r += e;
  }
  return r;
}

// One driver run as the stand-in recorded it.
struct DriverRun {
  Args argv;
  std::string cmdfile;
  Args args;
  std::string fds;  // with STANDIN_FDS: its open descriptors, "0 1 2"
};

std::vector<DriverRun> parse_log(const std::string &data) {
  std::vector<DriverRun> runs;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    std::string line = data.substr(at, nl - at);
    at = nl == std::string::npos ? data.size() : nl + 1;
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "run") {
      runs.emplace_back();
    } else if (runs.empty()) {
      continue;
    } else if (key == "cmdfile") {
      runs.back().cmdfile = unescape_log(rest);
    } else if (key == "fds") {
      runs.back().fds = rest;
    } else if (key == "argv" || key == "arg") {
      std::string value = rest.substr(rest.find(' ') + 1);
      (key == "argv" ? runs.back().argv : runs.back().args).push_back(unescape_log(value));
    }
  }
  return runs;
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

class Qz5 : public testing::Test {
 protected:
  // V/<where>/qz5 with the drivers in V/dov/bin.
  std::string install(const std::string &where = "dov/bin") {
    std::string bin = root_ / "V/dov/bin";
    qzt::make_dirs(bin);
    for (const char *name : {"duru", "voze18", "durud", "voze18d"})
      qzt::copy_file(qzt::tool_path("standin"), bin + "/" + name, true);
    std::string dir = root_ / ("V/" + where);
    qzt::make_dirs(dir);
    qz5_ = dir + "/qz5";
    qzt::copy_file(qzt::build_path("driver/qz5"), qz5_, true);
    return qz5_;
  }
  std::string driver(const std::string &name) {
    return root_ / ("V/dov/bin/" + name);
  }

  // Runs qz5 with args in the tree's top directory (started by wrapper,
  // a command that runs its first argument with the rest, when given); the
  // stand-in's records land in runs_. Every temporary file the run handed
  // to a driver must be gone afterwards.
  qzt::RunResult run(const Args &args, Args env = {}, const std::string *in = nullptr,
                     const Args &wrapper = {}) {
    if (qz5_.empty())
      install();
    remove((root_ / "log").c_str());
    qzt::remove_tree(copies_);
    qzt::make_dirs(copies_);
    env.push_back("STANDIN_LOG=" + (root_ / "log"));
    env.push_back("STANDIN_COPY_DIR=" + copies_);
    Args argv = wrapper;
    argv.push_back(qz5_);
    argv.insert(argv.end(), args.begin(), args.end());
    qzt::RunOptions opt;
    opt.cwd = root_.path();
    opt.env = env;
    opt.stdin_data = in;
    qzt::RunResult r = qzt::run(argv, opt);
    runs_ = parse_log(qzt::read_file(root_ / "log"));
    for (const auto &d : runs_) {
      EXPECT_FALSE(d.cmdfile.empty() || exists(d.cmdfile)) << "command file left: " << d.cmdfile;
      for (const auto &a : d.args) {
        for (const char *p : {"-E/tmp/qz", "--summarycmp=/tmp/qz"}) {
          std::string pre = p;
          if (a.compare(0, pre.size(), pre) == 0) {
            EXPECT_FALSE(exists(a.substr(pre.size() - 7))) << "temporary file left: " << a;
          }
        }
      }
    }
    return r;
  }
  std::string cmd_copy(int run) {
    return qzt::read_file(copies_ + "/run" + std::to_string(run) + ".cmd");
  }
  // The echo line of a run as the front end must print it.
  std::string echo(const DriverRun &d) {
    std::string joined;
    for (size_t i = 0; i < d.args.size(); i++)
      joined += (i ? " " : "") + d.args[i];
    return d.argv[0] + " @" + d.cmdfile + " [ " + joined + " ]\n";
  }

  qzt::TempDir root_{"qz5"};
  std::string copies_ = root_ / "copies";
  std::string qz5_;
  std::vector<DriverRun> runs_;
};

// Every row of the translation: which driver runs, what it receives in
// which order, and whether the run is echoed.
TEST_F(Qz5, OptionTranslation) {
  struct Case {
    Args in;
    const char *driver;
    Args out;
    bool echoed;
  } cases[] = {
      {{}, "duru", {}, true},
      {{"main.c", "-O2", "--summary=x", "@no-such-file", "@"},
       "duru",
       {"main.c", "-O2", "--summary=x", "@no-such-file", "@"},
       true},
      {{"--chip=18f452", "--chip=16f877"}, "voze18", {"--chip=18f452", "--chip=16f877"}, true},
      {{"--CHIP=18F452"}, "voze18", {"--CHIP=18F452"}, true},
      {{"--chip=16f877", "a.c"}, "duru", {"--chip=16f877", "a.c"}, true},
      {{"--bins=debug", "--chip=18f452"}, "voze18d", {"--chip=18f452"}, true},
      {{"--BINS=DEBUG"}, "durud", {}, true},
      {{"--bins=debug", "--bins=release"}, "duru", {}, true},
      {{"--bins=debugger"}, "durud", {}, true},
      {{"--memorysummary", "out"}, "duru", {"--summary=+xml", "--summarydir=out"}, true},
      {{"--MemorySummary", "-v"}, "duru", {"--summary=+xml", "-v"}, true},
      {{"a.c", "--memorysummary"}, "duru", {"a.c", "--summary=+xml"}, true},
      {{"--memorysummary", "--memorysummary", "d"},
       "duru",
       {"--summary=+xml", "--summary=+xml", "--summarydir=d"},
       true},
      {{"--memorysummary", "--chip=18f4550"}, "voze18", {"--summary=+xml", "--chip=18f4550"}, true},
      {{"-v"}, "duru", {"-v"}, true},
      {{"-q"}, "duru", {"-q"}, false},
      {{"-Q"}, "duru", {"-Q"}, false},
      {{"--VER"}, "duru", {"--VER"}, false},
      {{"-q", "-v"}, "duru", {"-q", "-v"}, true},
      {{"-v", "-q"}, "duru", {"-v", "-q"}, false},
      {{"--ynq", "x.c"}, "duru", {"x.c", "--ccmode=ynq"}, true},
      {{"--EXT=iar", "x.c"}, "duru", {"x.c", "--ccmode=iar"}, true},
      {{"--ynq", "--ext=YNQ"}, "duru", {"--ccmode=ynq"}, true},
      {{"--ext=qz5"}, "duru", {}, true},
      {{"--std=c99", "--STD=c11"}, "duru", {"--std=c99", "--STD=c11"}, true},
      {{"--qz5cc"}, "duru", {"--qz5cc"}, true},
      {{"--QZDEBUG=on"}, "duru", {"--QZDEBUG=on"}, true},
      {{"-E"}, "duru", {"-E"}, true},
      {{"-E+"}, "duru", {"-E"}, true},
      {{"-e"}, "duru", {"-E"}, true},
      {{"-Elog"}, "duru", {"-E+log"}, true},
      {{"-elog"}, "duru", {"-E+log"}, true},
      {{"-Ex"}, "duru", {"-E+x"}, true},
      {{"-E+log"}, "duru", {"-E+log"}, true},
      {{"-e+log"}, "duru", {"-e+log"}, true},
      {{"-E+a", "-Eb"}, "duru", {"-E+a", "-E+b"}, true},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.in)
      shown += " " + a;
    SCOPED_TRACE("qz5" + shown);
    qzt::RunResult r = run(c.in);
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    ASSERT_EQ(runs_.size(), 1u);
    const DriverRun &d = runs_[0];
    EXPECT_EQ(d.argv, (Args{driver(c.driver), "@" + d.cmdfile}));
    EXPECT_EQ(d.args, c.out);
    EXPECT_EQ(r.out, c.echoed ? echo(d) : "");
    EXPECT_EQ(r.err, "");
  }
}

// "--qzdebug=" arguments never reach the driver and do not end a pending
// summary directory; the forwarded debug option goes first.
TEST_F(Qz5, DebugOptionIsForwardedFirst) {
  qzt::RunResult r = run({"--memorysummary", "--qzdebug=on", "out", "x.c", "--qzdebugx", "--std=c99"});
  EXPECT_EQ(r.code(), 0) << r.out << r.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].args, (Args{"--qzdebug=default,on,num:1", "--summary=+xml", "--summarydir=out", "x.c",
                                 "--qzdebugx", "--std=c99"}));
  // Every "--qzdebug" argument goes to the debug facility, also when it is
  // passed on.
  EXPECT_EQ(r.err, "QZDEBUG (warning): Ignoring extra --qzdebug options\n");
  std::string trace = qzt::read_file(root_ / "qz5-1.out");
  EXPECT_NE(trace.find("ARGS: " + qz5_ + " --memorysummary --qzdebug=on out x.c --qzdebugx --std=c99\n"),
            std::string::npos);
  for (const std::string &t :
       {std::string("> ENTER qz5_spawn()\n"), std::string(">     Forced use of command file\n"),
        ">     Command file name: \"" + runs_[0].cmdfile + "\"\n",
        std::string(">     Writing option to command file: --summarydir=out\n"),
        ">     Executing: " + echo(runs_[0]), std::string("> EXIT qz5_spawn() -> Execution returned 0\n"),
        // "--std=" replaces the default standard library.
        std::string("standard C library is now set to: \"c99\"\n")})
    EXPECT_NE(trace.find(t), std::string::npos) << t;
}

TEST_F(Qz5, CommandFileAndEchoLineExactly) {
  Args in = {"a b", "q\"x", "back\\slash", "cr\rx", "tab\tx", "nl\nx", "plain", "'", "\"a b\""};
  qzt::RunResult r = run(in);
  EXPECT_EQ(r.code(), 0);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(cmd_copy(1),
            "\"a b\"\n"
            "q\\\"x\n"
            "back\\slash\n"
            "\"cr\rx\"\n"
            "\"tab\tx\"\n"
            "\"nl\nx\"\n"
            "plain\n"
            "'\n"
            "\"\\\"a b\\\"\"\n");
  EXPECT_EQ(runs_[0].args, in);
  EXPECT_EQ(r.out, driver("duru") + " @" + runs_[0].cmdfile +
                       " [ a b q\"x back\\slash cr\rx tab\tx nl\nx plain ' \"a b\" ]\n");
  EXPECT_EQ(runs_[0].cmdfile.compare(0, 7, "/tmp/qz"), 0);
  EXPECT_EQ(runs_[0].cmdfile.size(), 18u);
  EXPECT_EQ(runs_[0].cmdfile.substr(14), ".cmd");

  run({});
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(cmd_copy(1), "");
}

TEST_F(Qz5, ResponseFilesEndToEnd) {
  qzt::write_file(root_ / "inner.rsp", "--chip=18f4550\n");
  qzt::write_file(root_ / "args.rsp", "a \"b c\" f\n\\\\\\\\ -v @inner.rsp 'x\\ y'\n");
  qzt::RunResult r = run({"@args.rsp", "last"});
  EXPECT_EQ(r.code(), 0) << r.out << r.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].argv[0], driver("voze18"));
  EXPECT_EQ(runs_[0].args, (Args{"a", "b c", "f", "\\", "-v", "--chip=18f4550", "x y", "last"}));
  EXPECT_EQ(cmd_copy(1), "a\n\"b c\"\nf\n\\\n-v\n--chip=18f4550\n\"x y\"\nlast\n");
}

// Errors while the arguments are read stop the run before any driver.
TEST_F(Qz5, ArgumentErrorsStopBeforeTheDriver) {
  qzt::write_file(root_ / "long.rsp", std::string(3000, 'a') + "\nx\n");
  qzt::RunResult r = run({"@long.rsp", "-Elog"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.err, "(917) argument too long\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(root_ / "log"));

  qzt::write_file(root_ / "a.rsp", "x @b.rsp\n");
  qzt::write_file(root_ / "b.rsp", "y @a.rsp\n");
  r = run({"@a.rsp"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.err, "(2067) response file \"a.rsp\" includes itself\n");
}

// A response file that cannot be read to its end stops the run with a
// fatal message before any driver, instead of counting as complete: a read
// error (a process's own memory fails to read from address 0, with EIO),
// and an endless line that outgrows a 1 GiB address space. A file that
// cannot be opened still passes on unchanged.
TEST_F(Qz5, UnreadableResponseFilesStopTheRun) {
  qzt::RunResult r = run({"-DB", "@/proc/self/mem", "-DA", "x.c"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.err, "(907) can't read response file \"/proc/self/mem\"\n");
  EXPECT_EQ(r.out, "");

  r = run({"-DB", "@missing.rsp", "-DA", "x.c"});
  EXPECT_EQ(r.code(), 0) << r.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].args, (Args{"-DB", "@missing.rsp", "-DA", "x.c"}));

#if defined(QZT_ASAN)
  GTEST_SKIP() << "address-space limits do not combine with the address sanitizer";
#endif
  r = run({"-DB", "@/dev/zero", "-DA", "x.c"}, {}, nullptr,
          {"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.err, "(296) out of memory\n");
  EXPECT_EQ(r.out, "");
}

// Status 0 is success; any other exit status is error 908 on the front
// end's redirected standard error; a signal is reported on the original
// standard error, then fatal 900.
TEST_F(Qz5, DriverStatus) {
  qzt::RunResult r = run({"x.c"}, {"STANDIN_EXIT=2"});
  EXPECT_EQ(r.code(), 1);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(r.out, echo(runs_[0]) + "(908) exit status = 2\n");
  EXPECT_EQ(r.err, "");

  r = run({"x.c"}, {"STANDIN_SIGNAL=9"});
  EXPECT_EQ(r.code(), 1);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(r.err, driver("duru") + ": signal 9 \n");
  EXPECT_EQ(r.out, echo(runs_[0]) + "(900) exec failed: " + driver("duru") + "\n");

  r = run({"x.c", "-Eerr.txt"}, {"STANDIN_SIGNAL=15"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, driver("duru") + ": signal 15 \n");
  EXPECT_EQ(qzt::read_file(root_ / "err.txt"), "(900) exec failed: " + driver("duru") + "\n");

  // A driver that is not there: the child cannot execute it.
  remove(driver("durud").c_str());
  r = run({"--bins=debug"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, driver("durud") + " @" + r.out.substr(r.out.find('@') + 1, 18) +
                       " [  ]\n(908) exit status = 1\n");
}

// The error file: truncated on the first open unless "-E+" asked to
// append, closed while the driver runs (which appends to it), reopened for
// appending afterwards. The driver keeps the original standard error.
TEST_F(Qz5, ErrorFile) {
  Args env = {"STANDIN_ERRFILE=drv\\n", "STANDIN_STDERR=to-stderr\\n", "STANDIN_STDOUT=to-stdout\\n",
              "STANDIN_EXIT=4"};
  qzt::write_file(root_ / "log.txt", "old\n");
  qzt::RunResult r = run({"-Elog.txt"}, env);
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(qzt::read_file(root_ / "log.txt"), "drv\n(908) exit status = 4\n");
  EXPECT_EQ(r.err, "to-stderr\n");
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(r.out, echo(runs_[0]) + "to-stdout\n");

  qzt::write_file(root_ / "log.txt", "old\n");
  r = run({"-E+log.txt"}, env);
  EXPECT_EQ(qzt::read_file(root_ / "log.txt"), "old\ndrv\n(908) exit status = 4\n");

  // "-E+a -Eb": b, opened without truncation; a missing file is created.
  qzt::write_file(root_ / "b.txt", "kept\n");
  r = run({"-E+a.txt", "-Eb.txt"}, env);
  EXPECT_EQ(qzt::read_file(root_ / "b.txt"), "kept\ndrv\n(908) exit status = 4\n");
  EXPECT_FALSE(exists(root_ / "a.txt"));
  r = run({"-E+new.txt"}, env);
  EXPECT_EQ(qzt::read_file(root_ / "new.txt"), "drv\n(908) exit status = 4\n");

  // "-E" alone: no error file, diagnostics on standard output.
  r = run({"-Elog.txt", "-E"}, env);
  EXPECT_EQ(r.out, echo(runs_[0]) + "to-stdout\n(908) exit status = 4\n");

  // An error file that cannot be opened: fatal 141 on the original
  // standard error, no driver run.
  r = run({"-E" + (root_ / "no/such/dir.txt")});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.err, "(141) can't open error file \"" + (root_ / "no/such/dir.txt") +
                       "\": No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Qz5, ExtensionErrors) {
  qzt::RunResult r = run({"--ext=foo"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.out, "(1443) unknown --EXT sub-option \"foo\"\n");
  EXPECT_EQ(r.err, "");

  r = run({"--ynq", "--ext=iar", "-Eerr.txt"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qzt::read_file(root_ / "err.txt"), "(1444) respecified C extension from \"YNQ\" to \"IAR\" \n");

  // A fatal message ends the run through cleanup, which leaves its trace,
  // and the exit handler still removes the message table's temporary copy.
  r = run({"--qzdebug=on", "--ext=foo"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "(1443) unknown --EXT sub-option \"foo\"\n");
  std::string trace = qzt::read_file(root_ / "qz5-1.out");
  EXPECT_NE(trace.find("> ENTER cleanup()\n"), std::string::npos) << trace;
  std::string copy_at = "EXIT msg_filename() -> ";
  size_t at = trace.find(copy_at);
  ASSERT_NE(at, std::string::npos) << trace;
  std::string copy = trace.substr(at + copy_at.size(), trace.find('\n', at) - at - copy_at.size());
  EXPECT_EQ(copy.compare(0, 7, "/tmp/qz"), 0) << copy;
  EXPECT_FALSE(exists(copy.substr(0, copy.rfind('/')))) << copy;
}

// The driver gets the descriptors that the stand-in gets when started
// directly, and no more: not the debug-out file, which it opens by name
// through the forwarded option, nor the error file.
TEST_F(Qz5, DriverInheritsOnlyTheStandardDescriptors) {
  qzt::RunOptions opt;
  opt.env = {"STANDIN_LOG=" + (root_ / "direct.log"), "STANDIN_FDS=1"};
  qzt::run({qzt::tool_path("standin"), "a.c"}, opt);
  auto direct = parse_log(qzt::read_file(root_ / "direct.log"));
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].fds.substr(0, 5), "0 1 2");
  const Args cases[] = {
      {"--qzdebug=on", "a.c"},
      {"--qzdebug=on,alerts,out:dbg.txt", "-Eerr.txt", "a.c"},
      {"--qzdebug=on", "--mafrlcsj", "a.c"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[1]);
    qzt::RunResult r = run(args, {"STANDIN_FDS=1"});
    EXPECT_EQ(r.code(), 0) << r.err;
    ASSERT_FALSE(runs_.empty());
    for (const auto &d : runs_)
      EXPECT_EQ(d.fds, direct[0].fds);
  }
}

// "zip" collects the debug-out file into the package zip at the end of the
// run, and the driver is told to extend that archive. qz5 itself does not
// link the compression library: it is loaded when a file is archived.
TEST_F(Qz5, PackageZipAtTheEndOfTheRun) {
  qzt::RunResult r = run({"--qzdebug=on,zip", "a.c"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].args, (Args{"--qzdebug=default,on,zip:+qz5_package.zip,num:1", "a.c"}));
  int status = 0;
  std::string listing = qzt::shell("unzip -Z1 '" + (root_ / "qz5_package.zip") + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listing, "qz5-1.out\n");
  qzt::shell("unzip -tq '" + (root_ / "qz5_package.zip") + "'", &status);
  EXPECT_EQ(status, 0);
  std::string needed = qzt::shell("readelf -d '" + qz5_ + "'");
  EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libz"), std::string::npos) << needed;
}

// The quiet first pass writes its messages to a temporary file that the
// real run receives; a failing first pass is reported but decides nothing.
TEST_F(Qz5, TwoPassMode) {
  qzt::write_file(root_ / "log.txt", "old\n");
  qzt::RunResult r = run({"--qzdebug=on", "--MAFRLCSJ", "x.c", "-Elog.txt"},
                         {"STANDIN_EXIT=2,0", "STANDIN_ERRFILE_1=first\\n", "STANDIN_ERRFILE_2=second\\n"});
  EXPECT_EQ(r.code(), 0) << r.out << r.err;
  ASSERT_EQ(runs_.size(), 2u);
  const DriverRun &a = runs_[0], &b = runs_[1];
  ASSERT_EQ(a.args.size(), 6u);
  std::string tmp = a.args[5].substr(2);
  EXPECT_EQ(a.args,
            (Args{"--qzdebug=default,on,num:1", "x.c", "-E+log.txt", "--mafrlcsj", "-q", "-E" + tmp}));
  EXPECT_EQ(tmp.compare(0, 7, "/tmp/qz"), 0);
  EXPECT_EQ(b.args, (Args{"--qzdebug=default,on,num:1", "x.c", "-E+log.txt", "--summarycmp=" + tmp}));
  EXPECT_EQ(r.out, echo(b));
  // The stand-in appends to the last "-E" file it is given.
  EXPECT_EQ(qzt::read_file(root_ / "log.txt"), "(908) exit status = 2\nsecond\n");
  EXPECT_FALSE(exists(tmp));

  r = run({"--mafrlcsj", "x.c"}, {"STANDIN_EXIT=0,5"});
  EXPECT_EQ(r.code(), 1);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(r.out, echo(runs_[1]) + "(908) exit status = 5\n");
}

// The accepted places of qz5 in an installation; the drivers always come
// from V/dov/bin. Without an installation no child is started.
TEST_F(Qz5, InstallationLayouts) {
  for (const char *where : {"bin", "dov-as/bin", "DOV/bin"}) {
    SCOPED_TRACE(where);
    install(where);
    qzt::RunResult r = run({"--chip=18f4550", "x.c"});
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].argv[0], driver("voze18"));
  }

  qzt::TempDir elsewhere("noinst");
  qz5_ = elsewhere / "qz5";
  qzt::copy_file(qzt::build_path("driver/qz5"), qz5_, true);
  qzt::RunResult r = run({"--chip=18f4550", "x.c"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(r.out, "(900) exec failed: voze18\n");
  EXPECT_EQ(r.err, "");
}

// "cmake --install" lays out a tree the program accepts.
TEST_F(Qz5, CmakeInstallIsAnInstallation) {
  std::string prefix = root_ / "V";
  int status = -1;
  std::string out = qzt::shell(
      "cmake --install '" + qzt::build_path("") + "' --prefix '" + prefix + "' --component qz5 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  qz5_ = prefix + "/dov/bin/qz5";
  ASSERT_TRUE(exists(qz5_));
  qzt::copy_file(qzt::tool_path("standin"), driver("duru"), true);
  qzt::RunResult r = run({"a.c"});
  EXPECT_EQ(r.code(), 0) << r.out << r.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].argv[0], driver("duru"));
}

// A command file that cannot be written completely is a failed run, never
// a driver run with a short file.
TEST_F(Qz5, ShortCommandFileIsFatal) {
  install();
  // Room for the message table's copy, none for the command file.
  std::string big(100000, 'z');
  qzt::RunOptions opt;
  opt.cwd = root_.path();
  opt.env = {"STANDIN_LOG=" + (root_ / "log")};
  qzt::RunResult r = qzt::run(
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 160; exec \"$0\" \"$@\"", qz5_, "a.c", big, big}, opt);
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_FALSE(exists(root_ / "log"));
  EXPECT_EQ(r.out.substr(0, 300), "(900) exec failed: " + driver("duru") + "\n");
}

// Started by a program that ignores SIGCHLD, the front end still waits for
// its driver and reports what the driver did.
TEST_F(Qz5, DriverUnderAnIgnoredSigchld) {
  const Args wrapper = {qzt::probe_path("dispositions"), "ignore", "17"};
  qzt::RunResult r = run({"x.c"}, {}, nullptr, wrapper);
  EXPECT_EQ(r.code(), 0) << r.out << r.err;
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(r.out, echo(runs_[0]));
  EXPECT_EQ(r.err, "");
  r = run({"x.c"}, {"STANDIN_EXIT=2"}, nullptr, wrapper);
  EXPECT_EQ(r.code(), 1);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(r.out, echo(runs_[0]) + "(908) exit status = 2\n");
}

// Names in the current directory that end like a message file but are no
// regular file are left out of the search: a FIFO would stop the run and a
// device never ends, so the embedded text is printed. The size limit keeps
// a reader that does not stop from filling the disk.
TEST_F(Qz5, MessageFileSearchSkipsWhatIsNoRegularFile) {
  const Args wrapper = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\""};
  std::string name = root_ / "99999999999999_en.msgs";
  for (int fifo : {1, 0}) {
    ASSERT_EQ(fifo ? mkfifo(name.c_str(), 0600) : symlink("/dev/zero", name.c_str()), 0);
    qzt::RunResult r = run({"x.c"}, {"STANDIN_EXIT=2"}, nullptr, wrapper);
    EXPECT_TRUE(r.exited()) << fifo;
    EXPECT_EQ(r.code(), 1) << fifo;
    ASSERT_EQ(runs_.size(), 1u) << fifo;
    EXPECT_EQ(r.out, echo(runs_[0]) + "(908) exit status = 2\n") << fifo;
    EXPECT_EQ(r.err, "") << fifo;
    remove(name.c_str());
  }
}

// Runs that share one debug-out file ("out:+") never mix inside a line,
// also when lines are far longer than a stream's buffer: the shared file
// holds exactly the lines of every run, whatever order they came in.
TEST_F(Qz5, SharedDebugOutFileKeepsEveryLineWhole) {
  install();
  const std::string out = root_ / "dbg.out";
  const Args args = {"--qzdebug=on,out:+" + out, std::string(20000, 'a') + ".c", "b.c"};
  // Temporary names differ from run to run.
  auto lines_of = [](std::string t) {
    for (size_t at = 0; (at = t.find("/tmp/qz", at)) != std::string::npos; at += 7)
      for (size_t k = at + 7; k < at + 14 && k < t.size() && isalnum((unsigned char)t[k]); k++)
        t[k] = '#';
    std::vector<std::string> r;
    for (size_t at = 0; at < t.size();) {
      size_t nl = t.find('\n', at);
      r.push_back(t.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at));
      at = nl == std::string::npos ? t.size() : nl + 1;
    }
    return r;
  };
  EXPECT_EQ(run(args).code(), 0);
  std::vector<std::string> one = lines_of(qzt::read_file(out));
  ASSERT_GT(one.size(), 10u);
  remove(out.c_str());

  const int workers = 16, runs = 12;
  std::string cmd = "cd '" + root_.path() + "' && for w in $(seq " + std::to_string(workers) +
                    "); do (for r in $(seq " + std::to_string(runs) + "); do '" + qz5_ + "'";
  for (const auto &a : args)
    cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1 || echo failed; done) & done; wait";
  EXPECT_EQ(qzt::shell(cmd), "");
  std::vector<std::string> want, got = lines_of(qzt::read_file(out));
  for (int k = 0; k < workers * runs; k++)
    want.insert(want.end(), one.begin(), one.end());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the shared file holds lines no run wrote";
}

}  // namespace
