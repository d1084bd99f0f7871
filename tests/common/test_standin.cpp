// The stand-in compiler driver: decoding both command-file formats, the
// run record, per-run settings, and the behaviours it can be told to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

// An empty argument holds none of these characters, so it is written as a bare empty line, and the
// decoder has to read that back as an empty argument.
bool needs_quotes(const std::string &s) {
  return s.find_first_of(" \t\n\r") != std::string::npos;
}

// The front end's command-file line: every '"' gets a backslash.
std::string narrow_line(const std::string &a) {
  // Backslashes pass through as they are, so the text \" is written as \\" and the decoder must
  // tell the two apart. Wrapping quotes are added after the escaping, or they would be escaped
  // themselves. A line feed inside the text stays raw between those quotes, so one argument can
  // span two lines.
  std::string e;
  for (char c : a) {
    if (c == '"')
      e += '\\';
    e += c;
  }
  return (needs_quotes(e) ? "\"" + e + "\"" : e) + "\n";
}

// The generic driver entry's line: backslash, blank, apostrophe and '"' get
// a backslash, except a backslash standing before a quote or apostrophe.
std::string wide_line(const std::string &a) {
  std::string e;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    // For the text \" the backslash is copied alone and the quote then gets its own, giving \\" as
    // in the narrow format. For back\slash no quote follows, so the backslash is doubled.
    bool before_quote = c == '\\' && i + 1 < a.size() && (a[i + 1] == '"' || a[i + 1] == '\'');
    // strchr also matches the terminator of the set, so a NUL inside the text would get a
    // backslash too; kTricky holds none.
    if (strchr("\\ '\"", c) != nullptr && !before_quote)
      e += '\\';
    e += c;
  }
  return (needs_quotes(e) ? "\"" + e + "\"" : e) + "\n";
}

// Mirrors how the log spells an argument: line breaks, tabs and backslashes become two characters,
// which keeps each argument on one line of the record. Quotes stay bare.
std::string escaped(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '\n')
      r += "\\n";
    else if (c == '\r')
      r += "\\r";
    else if (c == '\t')
      r += "\\t";
    else
      r += c;
  }
  return r;
}

class Standin : public testing::Test {
 protected:
  // Declared first because members are initialised in this order and both paths below are built
  // from dir_.
  qzt::TempDir dir_{"standin"};
  std::string log_ = dir_ / "log";
  std::string cmd_ = dir_ / "x.cmd";

  // The environment is taken by value since the log setting is appended to it. Without args the
  // command file is passed as @path; any args given replace it, so a test can also do without a
  // command file.
  qzt::RunResult run(std::vector<std::string> env, const std::vector<std::string> &args = {}) {
    qzt::RunOptions opt;
    env.push_back("STANDIN_LOG=" + log_);
    opt.env = env;
    std::vector<std::string> argv = {qzt::tool_path("standin")};
    if (args.empty())
      argv.push_back("@" + cmd_);
    argv.insert(argv.end(), args.begin(), args.end());
    return qzt::run(argv, opt);
  }
};

// The backslash entries place it before a quote, before an apostrophe, before a plain letter and
// at the very end, where a closing quote follows it in the file.
const std::vector<std::string> kTricky = {
    "plain", "--chip=18f", "a b",    "tab\there", "lf\nx",   "cr\rx", "",          "q\"uote",  "back\\slash",
    "\\\"",  "\\'",        "'apos'", "a b\\",     "\"start", "end\"", "a \"b\" c", "x \\\" y", "-E+err file",
};

TEST_F(Standin, DecodesBothFormats) {
  for (bool wide : {false, true}) {
    // Both passes write to the same log, so the wide pass is run 2 there.
    std::string file, want = "run " + std::string(wide ? "2" : "1") + "\nargv 0 " +
                             qzt::tool_path("standin") + "\nargv 1 @" + cmd_ + "\ncmdfile " + cmd_ + "\n";
    for (size_t k = 0; k < kTricky.size(); k++) {
      file += wide ? wide_line(kTricky[k]) : narrow_line(kTricky[k]);
      want += "arg " + std::to_string(k) + " " + escaped(kTricky[k]) + "\n";
    }
    want += "end\n";
    qzt::write_file(cmd_, file);
    // Remembers what the log held, so that the comparison below sees just the record this pass
    // appended.
    std::string before = qzt::read_file(log_);
    auto r = run(wide ? std::vector<std::string>{"STANDIN_ESCAPE=wide"} : std::vector<std::string>{});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(qzt::read_file(log_).substr(before.size()), want) << (wide ? "wide" : "narrow");
  }
}

TEST_F(Standin, EmptyFileAndPlainArguments) {
  qzt::write_file(cmd_, "");
  auto r = run({});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out + r.err, "");
  std::string head = "argv 0 " + qzt::tool_path("standin") + "\n";
  EXPECT_EQ(qzt::read_file(log_), "run 1\n" + head + "argv 1 @" + cmd_ + "\ncmdfile " + cmd_ + "\nend\n");

  // Without a command file the arguments themselves are recorded.
  r = run({}, {"-x", "two words"});
  EXPECT_EQ(qzt::read_file(log_).substr(qzt::read_file(log_).find("run 2")),
            "run 2\n" + head + "argv 1 -x\nargv 2 two words\narg 0 -x\narg 1 two words\nend\n");
}

TEST_F(Standin, PerRunSettingsAndCopies) {
  qzt::write_file(cmd_, "\"a b\"\n-q\n");
  std::string copies = dir_ / "copies";
  qzt::make_dirs(copies);
  // The lists go by run number, and the last entry serves the runs after it: exit codes 0,3 give
  // 0, 3, 3. A variable ending in _2 replaces the general one for run 2 alone, so run 3 prints
  // "all" again.
  std::vector<std::string> env = {"STANDIN_EXIT=0,3", "STANDIN_COPY_DIR=" + copies, "STANDIN_STDOUT=all\\n",
                                  "STANDIN_STDOUT_2=second\\tonly\\n"};
  struct {
    int code;
    const char *out;
  } want[] = {{0, "all\n"}, {3, "second\tonly\n"}, {3, "all\n"}};
  for (int k = 0; k < 3; k++) {
    auto r = run(env);
    EXPECT_EQ(r.code(), want[k].code) << k;
    EXPECT_EQ(r.out, want[k].out) << k;
    EXPECT_EQ(qzt::read_file(copies + "/run" + std::to_string(k + 1) + ".cmd"), "\"a b\"\n-q\n");
  }
}

TEST_F(Standin, OutputsErrorFileAndSignals) {
  std::string err1 = dir_ / "e1.txt", err2 = dir_ / "e 2.txt";
  qzt::write_file(err1, "old\n");
  // With -E+ the error text is appended, so "old" survives; plain -E below names a file that does
  // not exist yet.
  qzt::write_file(cmd_, "-E+" + err1 + "\nfile.c\n");
  auto r = run({"STANDIN_STDERR=to stderr\\n", "STANDIN_ERRFILE=(1) some error\\n", "STANDIN_EXIT=1",
                "STANDIN_SLEEP_MS=20"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "to stderr\n");
  EXPECT_EQ(qzt::read_file(err1), "old\n(1) some error\n");

  // This path contains a blank, so the line has to be quoted to stay one argument.
  qzt::write_file(cmd_, narrow_line("-E" + err2));
  r = run({"STANDIN_ERRFILE=x"});
  EXPECT_EQ(qzt::read_file(err2), "x");

  // The signal wins over the exit code set beside it.
  r = run({"STANDIN_SIGNAL=" + std::to_string(SIGSEGV), "STANDIN_EXIT=4"});
  EXPECT_TRUE(r.signaled());
  EXPECT_EQ(r.signal(), SIGSEGV);
  // Runs past the end of the list take its last entry, here 9.
  r = run({"STANDIN_SIGNAL=0,9"});  // the fourth run
  EXPECT_EQ(r.signal(), SIGKILL);
}

TEST_F(Standin, UnreadableCommandFile) {
  // The exit code 2 comes back although 0 was asked for, and the record is still closed with its
  // end line.
  auto r = run({"STANDIN_EXIT=0"}, {"@" + (dir_ / "missing.cmd")});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.rfind("standin: cannot read command file " + (dir_ / "missing.cmd"), 0), 0u) << r.err;
  EXPECT_NE(qzt::read_file(log_).find("cmdfile-error " + (dir_ / "missing.cmd") + "\nend\n"),
            std::string::npos);
}

// A misspelt value must never run as plain success: the test using it would
// pass without testing anything. The run ends before it records or does
// anything, naming the variable it could not read.
TEST_F(Standin, RefusesValuesItCannotRead) {
  qzt::write_file(cmd_, "a\n");
  struct Case {
    std::string setting, named;
  } cases[] = {
      {"STANDIN_SIGNAL=SEGV", "STANDIN_SIGNAL=\"SEGV\""},
      {"STANDIN_SIGNAL=" + std::to_string(NSIG), "STANDIN_SIGNAL=\"" + std::to_string(NSIG) + "\""},
      {"STANDIN_EXIT=abc", "STANDIN_EXIT=\"abc\""},
      {"STANDIN_EXIT=256", "STANDIN_EXIT=\"256\""},
      {"STANDIN_EXIT=-1", "STANDIN_EXIT=\"-1\""},
      {"STANDIN_EXIT=3x", "STANDIN_EXIT=\"3x\""},
      {"STANDIN_EXIT= 3", "STANDIN_EXIT=\" 3\""},
      // A later run's value is read in every run.
      {"STANDIN_EXIT=0,x", "STANDIN_EXIT=\"0,x\""},
      {"STANDIN_EXIT_1=4.0", "STANDIN_EXIT_1=\"4.0\""},
      {"STANDIN_SLEEP_MS=99999999999999999999", "STANDIN_SLEEP_MS=\"99999999999999999999\""},
      {"STANDIN_KILL_PARENT=HUP", "STANDIN_KILL_PARENT=\"HUP\""},
      {"STANDIN_ESCAPE=Wide", "STANDIN_ESCAPE=\"Wide\""},
      {"STANDIN_FDS=yes", "STANDIN_FDS=\"yes\""},
  };
  for (const Case &c : cases) {
    // The output setting acts as a probe: had the run gone on past the bad value, "acted" would
    // show up in r.out.
    auto r = run({c.setting, "STANDIN_STDOUT=acted\\n"});
    EXPECT_EQ(r.code(), 125) << c.setting;
    EXPECT_EQ(r.out, "") << c.setting;
    EXPECT_EQ(r.err.rfind("standin: cannot read " + c.named + ": want ", 0), 0u) << r.err;
    // The first line feed is also the last character, so the message is a single line. The prefix
    // check before it rules out an empty message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // A refused run leaves no record and so uses up no number, which the numbering of the good
    // cases below depends on.
    EXPECT_EQ(qzt::read_file(log_), "") << c.setting;
  }

  // The edges of what it reads; the k-th case is run k.
  struct Good {
    std::string setting;
    // An empty entry reads as 0, so ",5" gives 0 in run 1 and 5 in run 2.
    int code;
  } good[] = {{"STANDIN_EXIT=,5", 0},
              {"STANDIN_EXIT=,5", 5},
              {"STANDIN_EXIT=255", 255},
              {"STANDIN_EXIT=", 0},
              {"STANDIN_EXIT=007", 7}};
  for (const Good &g : good)
    EXPECT_EQ(run({g.setting}).code(), g.code) << g.setting;
  // NSIG - 1 is the highest number accepted, the neighbour of the NSIG refused above.
  auto r = run({"STANDIN_SIGNAL=" + std::to_string(NSIG - 1)});
  EXPECT_EQ(r.signal(), NSIG - 1);

  // A log that cannot be opened is refused the same way.
  qzt::RunOptions opt;
  // The fixture's run() would append its own log path, so this case calls qzt::run directly.
  opt.env = {"STANDIN_LOG=" + (dir_ / "no-dir/log"), "STANDIN_STDOUT=acted"};
  r = qzt::run({qzt::tool_path("standin"), "x"}, opt);
  EXPECT_EQ(r.code(), 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("standin: cannot open STANDIN_LOG=\"" + (dir_ / "no-dir/log") + "\": ", 0), 0u)
      << r.err;
}

// Parallel compiles share one log: each run gets a number of its own, and
// every record stays whole.
TEST_F(Standin, ParallelRunsNeverShareANumber) {
  const int runs = 48;
  int status = -1;
  // A bare wait succeeds whatever the background jobs returned, so status speaks for the shell
  // alone; a failed run shows up below as a missing record.
  qzt::shell("for i in $(seq 1 " + std::to_string(runs) + "); do STANDIN_LOG='" + log_ + "' '" +
                 qzt::tool_path("standin") + "' x$i & done; wait",
             &status);
  ASSERT_EQ(status, 0);
  std::string log = qzt::read_file(log_);
  std::set<int> numbers, args, want;
  size_t at = 0;
  for (size_t end; (end = log.find("end\n", at)) != std::string::npos; at = end + 4) {
    std::string rec = log.substr(at, end + 4 - at);
    int n = 0, k = 0;
    // The skipped %*s is not counted, hence two conversions.
    ASSERT_EQ(sscanf(rec.c_str(), "run %d\nargv 0 %*s\nargv 1 x%d", &n, &k), 2) << rec;
    std::string arg = "x" + std::to_string(k);
    // Rebuilding the record from its two numbers catches lines of another run mixed into it.
    EXPECT_EQ(rec, "run " + std::to_string(n) + "\nargv 0 " + qzt::tool_path("standin") + "\nargv 1 " + arg +
                       "\narg 0 " + arg + "\nend\n");
    EXPECT_TRUE(numbers.insert(n).second) << "run " << n << " twice";
    args.insert(k);
  }
  // No partial record may trail the last one. The sets then show that the numbers are 1 to 48
  // without a gap and that each argument arrived.
  EXPECT_EQ(at, log.size());
  for (int k = 1; k <= runs; k++)
    want.insert(k);
  EXPECT_EQ(numbers, want);
  EXPECT_EQ(args, want);
}

}  // namespace
