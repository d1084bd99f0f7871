// The "--qzdebug=" option language, forwarding to children, the soft
// assertions in each mode and the end of run. Each case runs the probe
// qzdebug_cmd as its own process in a fresh directory, since the options
// take effect once per process and some cases end the run.
#include <ctype.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct Probe {
  qzt::TempDir dir{"qzdebug"};
  qzt::RunResult r;
  qzt::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), qzt::probe_path("qzdebug_cmd"));
    qzt::RunOptions opt;
    opt.cwd = dir.path();
    r = qzt::run(args, opt);
    return r;
  }
  std::string file(const std::string &rel) const {
    return qzt::read_file(dir / rel);
  }
  bool has(const std::string &rel) const {
    return qzt::exists(dir / rel);
  }
};

const std::string W = "QZDEBUG (warning): ";

// Every "qzdebug.cpp:<digits>" with N for the digits.
std::string without_line_numbers(std::string s) {
  const std::string key = "qzdebug.cpp:";
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    size_t d = at + key.size(), e = d;
    while (e < s.size() && isdigit((unsigned char)s[e]))
      e++;
    if (e > d)
      s.replace(d, e - d, "N");
  }
  return s;
}

struct OptionCase {
  std::vector<std::string> args;  // then "state", "fwd=0:driver", "fwd=1:cc"
  std::string state;
  std::string fwd_qz5;     // forwarded to the front end's driver
  std::string fwd_driver;  // forwarded by a driver to its child
  std::string err;         // every warning, in order
};

}  // namespace

TEST(DebugOptions, TableOfCases) {
  const std::string none = "flags=0 mode=0 num=1 out=NULL given=0 zip=NULL open=0";
  const std::vector<OptionCase> cases = {
      {{}, none, "NULL", "NULL", ""},
      {{"--qzdebug=on,assert:Warning,zip"},
       "flags=1 mode=3 num=1 out=qz5-1.out given=0 zip=qz5_package.zip open=1",
       "--qzdebug=default,on,zip:+qz5_package.zip,assert:warning,num:1",
       "--qzdebug=default,on,zip:+qz5_package.zip,assert:warning,num:1",
       ""},
      {{"--qzdebug=ONward"},
       "flags=1 mode=0 num=1 out=qz5-1.out given=0 zip=NULL open=1",
       "--qzdebug=default,on,num:1",
       "--qzdebug=default,on,num:1",
       ""},
      {{"--qzdebug=o"}, none, "NULL", "NULL", W + "unknown option \"o\"\n"},
      {{"--qzdebug"}, none, "NULL", "NULL", W + "unknown option \"--qzdebug\"\n"},
      {{"--qzdebug=", "--qzdebug=on"}, none, "NULL", "NULL", W + "Ignoring extra --qzdebug options\n"},
      {{"--qzdebug=,,DeFault,,", "--qzdebug=sdb"},
       "flags=1 mode=0 num=1 out=qz5-1.out given=0 zip=NULL open=1",
       "--qzdebug=default,on,num:1",
       "--qzdebug=default,on,num:1",
       W + "Ignoring extra --qzdebug options\n"},
      {{"--qzdebug=sdb,dwarf,alerts,adt"},
       "flags=30 mode=0 num=1 out=qz5-1.out given=0 zip=NULL open=1",
       "--qzdebug=sdb,dwarf,alerts,adt,num:1",
       "--qzdebug=sdb,dwarf,alerts,adt,num:1",
       ""},
      {{"--qzdebug=on,num:3"},
       "flags=1 mode=0 num=3 out=qz5-3.out given=0 zip=NULL open=1",
       "--qzdebug=default,on,num:1",
       "--qzdebug=default,on,num:1",
       ""},
      // The name is made when "out" is handled, with the number of then.
      {{"--qzdebug=out:sub,num:3"},
       "flags=0 mode=0 num=3 out=sub/qz5-1.out given=1 zip=NULL open=1",
       "--qzdebug=out:+sub/qz5-1.out",
       "--qzdebug=out:+sub/qz5-1.out",
       ""},
      {{"--qzdebug=outfile:a.log,out:b.log"},
       "flags=0 mode=0 num=1 out=b.log given=1 zip=NULL open=1",
       "--qzdebug=out:+b.log",
       "--qzdebug=out:+b.log",
       W + "debug-out file was set to \"a.log\", resetting to \"b.log\"\n"},
      {{"--qzdebug=out", "--qzdebug=x"},
       none,
       "NULL",
       "NULL",
       W + "option \"out\", must have a filename argument\n" + W + "Ignoring extra --qzdebug options\n"},
      {{"--qzdebug=out:"}, none, "NULL", "NULL", W + "option \"out\", must have a filename argument\n"},
      // "+" alone keeps nothing but the "+": the path after it is empty.
      {{"--qzdebug=zip:+"},
       "flags=0 mode=0 num=1 out=NULL given=0 zip= open=0",
       "--qzdebug=zip:+",
       "--qzdebug=zip:+",
       ""},
      {{"--qzdebug=zip:+a.zip,zip:b.zip"},
       "flags=0 mode=0 num=1 out=NULL given=0 zip=a.zip open=0",
       "--qzdebug=zip:+a.zip",
       "--qzdebug=zip:+a.zip",
       W + "Zip file already set to \"a.zip\", ignoring addtional zip options\n"},
      {{"--qzdebug=zip:"},
       "flags=0 mode=0 num=1 out=NULL given=0 zip=qz5_package.zip open=0",
       "--qzdebug=zip:+qz5_package.zip",
       "--qzdebug=zip:+qz5_package.zip",
       ""},
      {{"--qzdebug=num:0,num:-2,num:x,num:99999999999,num: 12abc"},
       "flags=0 mode=0 num=12 out=NULL given=0 zip=NULL open=0",
       "NULL",
       "NULL",
       W + "\"num\" option must be a decimal integer > 0, using \"1\"\n" + W +
           "\"num\" option must be a decimal integer > 0, using \"1\"\n" + W +
           "\"num\" option must be a decimal integer > 0, using \"1\"\n" + W +
           "\"num\" option must be a decimal integer > 0, using \"1\"\n"},
      {{"--qzdebug=num"}, none, "NULL", "NULL", W + "option \"num\", must have an argument\n"},
      {{"--qzdebug=assert,assert:Bogus,assert:FATAL"},
       "flags=0 mode=1 num=1 out=NULL given=0 zip=NULL open=0",
       "--qzdebug=assert:fatal",
       "--qzdebug=assert:fatal",
       W + "option \"assert\", must have an argument\n" + W +
           "unknown argument (bogus) given to assert option\n"},
      {{"--qzdebug=assert:error"},
       "flags=0 mode=2 num=1 out=NULL given=0 zip=NULL open=0",
       "--qzdebug=assert:error",
       "--qzdebug=assert:error",
       ""},
      {{"--qzdebug=assert:warning,assert:ignore"}, none, "NULL", "NULL", ""},
      {{"--qzdebug=debug,debug::"},
       none,
       "NULL",
       "NULL",
       W + "option \"debug\", must have at least one argument\n" + W +
           "option \"debug\", must have at least one argument\n"},
      // The front end's own drivers are never passed on; a driver passes no
      // names at all.
      {{"--qzdebug=debug:duru:Foo:DURUd:foo"}, none, "--qzdebug=debug:Foo", "NULL", ""},
      {{"--qzdebug=debug:DURU"}, none, "NULL", "NULL", ""},
      // "dovc" names the driver too, in any case; a longer name is another
      // program's.
      {{"--qzdebug=debug:dovc:Foo"}, none, "--qzdebug=debug:Foo", "NULL", ""},
      {{"--qzdebug=debug:DoVc:dovcx"}, none, "--qzdebug=debug:dovcx", "NULL", ""},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args)
      label += a + " ";
    SCOPED_TRACE(label);
    Probe p;
    qzt::make_dirs(p.dir / "sub");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"state", "fwd=0:driver", "fwd=1:cc"});
    auto r = p.run(args);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, c.state + "\nFWD " + c.fwd_qz5 + "\nFWD " + c.fwd_driver + "\ndone\n");
    EXPECT_EQ(r.err, c.err);
  }
}

// The launch count grows per exact callee name; "num" follows any bit.
TEST(DebugOptions, LaunchCountsPerCallee) {
  Probe p;
  auto r = p.run({"--qzdebug=alerts", "fwd=0:driver", "fwd=0:driver", "fwd=1:cc", "fwd=0:Driver"});
  EXPECT_EQ(r.out,
            "FWD --qzdebug=alerts,num:1\n"
            "FWD --qzdebug=alerts,num:2\n"
            "FWD --qzdebug=alerts,num:1\n"
            "FWD --qzdebug=alerts,num:1\n"
            "done\n");
}

TEST(DebugOptions, DebugOutFileOpening) {
  {
    Probe p;  // two "out" items: the first file stays, empty
    p.run({"--qzdebug=out:a.log,out:b.log"});
    EXPECT_TRUE(p.has("a.log"));
    EXPECT_EQ(p.file("a.log"), "");
    EXPECT_TRUE(p.has("b.log"));
  }
  {
    Probe p;  // "+" appends; without a bit nothing is traced
    qzt::write_file(p.dir / "run.log", "old\n");
    auto r = p.run({"--qzdebug=out:+run.log", "tracef=x"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(p.file("run.log"), "old\nprobe.c:7           > x\n");
  }
  {
    Probe p;  // without "+" the file is truncated when it is opened
    qzt::write_file(p.dir / "run.log", "old\n");
    p.run({"--qzdebug=out:run.log", "tracef=x"});
    EXPECT_EQ(p.file("run.log"), "probe.c:7           > x\n");
  }
  // An unopenable file ends the run through cleanup; "+" alone leaves an
  // empty path to open.
  const struct {
    const char *opt;
    const char *path;
  } unopenable[] = {{"--qzdebug=on,out:nodir/x.log", "nodir/x.log"}, {"--qzdebug=out:+", ""}};
  for (const auto &c : unopenable) {
    SCOPED_TRACE(c.opt);
    Probe p;
    auto r = p.run({c.opt, "state"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "cleanup\n");
    EXPECT_EQ(r.err,
              std::string("(141) can't open debug-out file \"") + c.path + "\": No such file or directory\n");
  }
}

// Once opened, the debug-out file is written at its end whatever another
// process wrote meanwhile: a child appending to it leaves no hole.
TEST(DebugOptions, DebugOutFileIsAppendedAfterOpening) {
  Probe p;
  std::string child = "\"" + qzt::probe_path("qzdebug_cmd") + "\" --qzdebug=out:+run.log tracef=child";
  // The probe itself runs the child through db_run.
  auto r = p.run({"--qzdebug=out:run.log", "tracef=parent1", "run=/bin/sh|-c|" + child, "tracef=parent2"});
  EXPECT_EQ(r.code(), 0) << r.err;
  std::string l = "probe.c:7           > ";
  EXPECT_EQ(p.file("run.log"), l + "parent1\n" + l + "child\n" + l + "parent2\n");
}

TEST(DebugOptions, ZipOptionReplacesOnlyARegularFile) {
  {
    Probe p;
    qzt::write_file(p.dir / "old.zip", "x");
    auto r = p.run({"--qzdebug=zip:old.zip", "state"});
    EXPECT_EQ(r.err, W + "Package zip \"old.zip\" already exists and will be over-written\n");
    EXPECT_FALSE(p.has("old.zip"));
    EXPECT_NE(r.out.find("zip=old.zip"), std::string::npos);
  }
  {
    Probe p;  // "+" keeps the archive
    qzt::write_file(p.dir / "old.zip", "x");
    auto r = p.run({"--qzdebug=zip:+old.zip"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(p.file("old.zip"), "x");
  }
  {
    Probe p;  // a directory is left alone and the option ignored
    qzt::make_dirs(p.dir / "d.zip/inner");
    auto r = p.run({"--qzdebug=zip:d.zip", "state"});
    EXPECT_EQ(r.err, W + "Package zip \"d.zip\" is not a regular file, ignoring zip option\n");
    EXPECT_TRUE(qzt::exists(p.dir / "d.zip/inner"));
    EXPECT_NE(r.out.find("zip=NULL"), std::string::npos);
  }
}

// A file nobody may remove (a regular file of /proc) stays and is used.
TEST(DebugOptions, ZipOptionWarnsWhenTheOldArchiveStays) {
  Probe p;
  auto r = p.run({"--qzdebug=zip:/proc/self/environ", "state"});
  EXPECT_EQ(r.err, W + "Package zip \"/proc/self/environ\" already exists and will be over-written\n" + W +
                       "Unable to remove \"/proc/self/environ\", it will be updated if possible\n");
  EXPECT_NE(r.out.find("zip=/proc/self/environ"), std::string::npos);
}

// A diagnostic raised while the option "alerts" is set is copied into the
// debug-out file once it is open, the facility's own warnings among them.
TEST(DebugOptions, AlertsCopiesWarnings) {
  Probe p;
  auto r = p.run({"--qzdebug=out:o.log,alerts,bogus,assert:warning", "assert"});
  EXPECT_EQ(r.code(), 0);
  std::string f = p.file("o.log");
  EXPECT_NE(f.find("ALERT> " + W + "unknown option \"bogus\"\n"), std::string::npos) << f;
  EXPECT_NE(f.find("ALERT> (1501) assertion failure: probe_value == 0"), std::string::npos) << f;
}

TEST(SoftAssertModes, EachModeInItsOwnProcess) {
  struct Case {
    std::string mode;
    int code;
    std::string prefix;  // "" when nothing is printed
    std::string suffix;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"", 0, "", "", true},
      {"ignore", 0, "", "", true},
      {"warning", 0, "(1501) ", "  (warning)\n", true},
      {"error", 0, "(1502) ", " \n", true},
      {"fatal", 1, "(1503) ", " \n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    Probe p;
    std::vector<std::string> args;
    if (!c.mode.empty())
      args.push_back("--qzdebug=assert:" + c.mode);
    args.push_back("assert");
    auto r = p.run(args);
    EXPECT_EQ(r.code(), c.code);
    size_t at = r.out.find("ASSERT_LINE ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string where =
        "(tests/probes/qzdebug_cmd.cpp:" + r.out.substr(at + 12, r.out.find('\n', at) - at - 12) + ")";
    if (c.prefix.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err, c.prefix + "assertion failure: probe_value == 0 " + where + c.suffix);
    EXPECT_EQ(r.out.find("after-assert") != std::string::npos, c.goes_on);
    EXPECT_EQ(r.out.find("cleanup") != std::string::npos, !c.goes_on);
  }
}

// A diagnostic raised with a location but without its source: the soft
// assertion is reported once, the diagnostic follows as a plain copy, and
// the run goes on (but in the fatal mode).
TEST(SoftAssertModes, AlertWithoutSourceIsReportedOnce) {
  const struct {
    std::string mode;
    std::string assertion;  // the assertion's line
    bool goes_on;
  } cases[] = {
      {"warning", "(1501) assertion failure: src != NULL (common/qzdebug.cpp:N)  (warning)\n", true},
      {"error", "(1502) assertion failure: src != NULL (common/qzdebug.cpp:N) \n", true},
      {"fatal", "(1503) assertion failure: src != NULL (common/qzdebug.cpp:N) \n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    Probe p;
    // The table is loaded first, so that the traces of its loading stay out.
    auto r = p.run({"alertinit", "--qzdebug=alerts,assert:" + c.mode + ",out:al.txt", "alertat-null"});
    std::string alert = "(908) exit status = 3\n";
    std::string err = c.assertion + (c.goes_on ? alert : "");
    EXPECT_EQ(r.code(), c.goes_on ? 0 : 1);
    EXPECT_EQ(r.out, c.goes_on ? "after-alert\ndone\n" : "cleanup\n");
    EXPECT_EQ(without_line_numbers(r.err), err);
    EXPECT_EQ(without_line_numbers(p.file("al.txt")),
              "ALERT> " + c.assertion + (c.goes_on ? "ALERT> " + alert : ""));
  }
}

// ---- End of run ---------------------------------------------------------

namespace {

std::string py(const std::string &script, int *status = nullptr) {
  return qzt::shell("python3 -c '" + script + "'", status);
}

// Entry names and contents of an archive, "name=content" each on a line.
std::string zip_listing(const std::string &zip) {
  return py(
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename+\"=\"+z.read(i).decode())' '" +
      zip);
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
    n++;
  return n;
}

}  // namespace

TEST(DebugFinish, DebugOutFileGoesIntoTheZip) {
  Probe p;
  auto r = p.run({"--qzdebug=on,zip", "tracef=hello", "finish", "finish"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "");
  std::string out = p.file("qz5-1.out");
  EXPECT_NE(out.find("probe.c:7           > hello\n"), std::string::npos);
  EXPECT_EQ(zip_listing(p.dir / "qz5_package.zip"), "qz5-1.out=" + out + "\n");
  int status = 0;
  qzt::shell("unzip -tq '" + (p.dir / "qz5_package.zip") + "'", &status);
  EXPECT_EQ(status, 0);
}

// The reports follow the archived copy, once, in the order hash tables,
// skip lists, vectors.
TEST(DebugFinish, ContainerReportsAfterTheArchivedCopy) {
  Probe p;
  auto r = p.run({"--qzdebug=on,adt,zip", "containers", "finish", "finish"});
  EXPECT_EQ(r.code(), 0);
  std::string out = p.file("qz5-1.out");
  size_t h = out.find("# Hash Table Master List:");
  size_t s = out.find("# Skiplist Master List:");
  size_t v = out.find("# Living Vector Master List:");
  ASSERT_NE(h, std::string::npos) << out;
  ASSERT_NE(s, std::string::npos) << out;
  ASSERT_NE(v, std::string::npos) << out;
  EXPECT_LT(h, s);
  EXPECT_LT(s, v);
  EXPECT_EQ(count(out, "# Hash Table Master List:"), 1u);
  EXPECT_NE(out.find("qzdebug_cmd.cpp"), std::string::npos);  // the probe's own containers
  std::string listing = zip_listing(p.dir / "qz5_package.zip");
  EXPECT_EQ(listing, "qz5-1.out=" + out.substr(0, h) + "\n");
}

TEST(DebugFinish, OtherApplicationsAddOnlyTheirOwnFile) {
  {
    Probe p;
    p.run({"app=qz5-cc", "--qzdebug=out:x.log,zip", "finish"});
    EXPECT_TRUE(p.has("x.log"));
    EXPECT_FALSE(p.has("qz5_package.zip"));
  }
  {
    Probe p;
    p.run({"app=qz5-cc", "--qzdebug=on,zip", "finish"});
    EXPECT_EQ(zip_listing(p.dir / "qz5_package.zip").substr(0, 10), "qz5-1.out=");
  }
  {
    Probe p;  // the front end adds its file also when the user named it
    p.run({"--qzdebug=out:x.log,zip", "finish"});
    EXPECT_EQ(zip_listing(p.dir / "qz5_package.zip"), "x.log=\n");
  }
}

// A fatal soft assertion inside the end of run reaches cleanup, whose own
// call of the end of run returns at once: one message, one cleanup, status 1.
TEST(DebugFinish, FatalMessageInsideEndsTheRunOnce) {
  {
    Probe p;
    auto r = p.run({"cleanup-finish", "--qzdebug=assert:fatal,on,zip", "closeout", "finish"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "cleanup\n");
    EXPECT_EQ(without_line_numbers(r.err),
              "(1503) assertion failure: gFile != NULL (common/qzdebug.cpp:N) \n");
    EXPECT_FALSE(p.has("qz5_package.zip"));
  }
  {
    // The debug-out file cannot be opened: 141 ends the run, cleanup's end
    // of run meets the missing file and its fatal assertion ends the process.
    Probe p;
    auto r = p.run({"cleanup-finish", "--qzdebug=assert:fatal,zip,out:nodir/x.log"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "cleanup\n");
    EXPECT_EQ(without_line_numbers(r.err),
              "(141) can't open debug-out file \"nodir/x.log\": No such file or directory\n"
              "(1503) assertion failure: gFile != NULL (common/qzdebug.cpp:N) \n");
  }
}
