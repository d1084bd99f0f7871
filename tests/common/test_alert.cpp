// Numbered diagnostics together with the message tables they print from.
// The module never resets, so every test case relies on running in a
// process of its own (ctest runs each one alone); cases that end the
// process run the probe program.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alert.h"
#include "osdep.h"
#include "qzdebug.h"
#include "qzinstdir.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

namespace {

// Expected text for a number that has no row in the loaded table. It is also what prints when no
// table could be loaded at all, as in the oom-first case further down.
const char kFallback[] = "An error, warning or message was generated, but no description is available";

// Shared by every Capture, because the output hook is a plain function pointer and carries no
// state of its own. Two Capture objects alive at once would mix their lines here.
std::string g_lines;
int capture_line(const char *line) {
  g_lines += line;
  return 0;
}

// Diagnostics go into g_lines instead of standard error.
struct Capture {
  // Clears what an earlier object may have left before the hook goes in, so the first take() of a
  // test sees only that test's own lines.
  Capture() {
    g_lines.clear();
    alert_set_output(capture_line);
  }
  // Sets the output back to null rather than to whatever was set before, so Capture objects must
  // not be nested: the inner one's end would also stop the outer one's capture.
  ~Capture() {
    alert_set_output(nullptr);
  }
  // Hands over the lines and empties the buffer, so each expectation covers exactly what was
  // printed since the previous take(). An expectation of "" after a call therefore proves that the
  // call printed nothing.
  std::string take() {
    std::string s = g_lines;
    g_lines.clear();
    return s;
  }
};

int g_hook_calls = 0;
void count_hook() {
  g_hook_calls++;
}
// Overwrites errno with a value that differs from the ENOENT the test sets. If the message text
// were built from errno after the hook ran, it would name the wrong error.
void errno_hook() {
  errno = EACCES;
}

// Built from pointer and length, not as a C string, so the comparisons cover every byte of the
// array and do not depend on a terminating NUL.
std::string embedded() {
  return std::string(reinterpret_cast<const char *>(qz_embedded_msgs), qz_embedded_msgs_len);
}

// The report is a message-class line without a number, and it ends in two newlines, which a
// byte-for-byte comparison has to include. The file is "(null)" when parse_msg_file is called
// directly, since it gets a stream and no name.
std::string malformed(unsigned line, const std::string &file) {
  return "Malformed error information on line " + std::to_string(line) + ", in file " + file + "\n\n";
}

// A table is indexed by message number, with null at numbers that have no row. Tests that
// dereference the result should assert that it is not null first.
const MessageRecord *row(Vector *table, uint32_t n) {
  return static_cast<const MessageRecord *>(vec_elementAt(table, n));
}

// alert_lookup returns a record that the caller frees. The text is copied into a string before
// that, and only the record is freed, not the text it points to.
std::string lookup_text(uint32_t n) {
  MessageRecord *r = alert_lookup(n);
  std::string s = r->text;
  free(r);
  return s;
}

// Gives the type after overrides have been applied, not the one in the message file: a suppressed
// warning comes back as MT_SUPPRESSED. The override tests rely on this to look at the tables
// without printing.
MessageType lookup_type(uint32_t n) {
  MessageRecord *r = alert_lookup(n);
  MessageType t = r->type;
  free(r);
  return t;
}

// Runs alert_probe as a child, so that exit status, standard output and standard error can be
// checked for cases that end the process. The arguments choose the scenario; the probe's path is
// put in front of them.
qzt::RunResult probe(const std::vector<std::string> &args, const qzt::RunOptions &opt = {}) {
  std::vector<std::string> argv{qzt::probe_path("alert_probe")};
  argv.insert(argv.end(), args.begin(), args.end());
  return qzt::run(argv, opt);
}

}  // namespace

// ---- Line forms -------------------------------------------------------------

TEST(AlertLines, FixedFormWithoutLocation) {
  Capture cap;
  EXPECT_EQ(alert_msg(908, 3), 1);
  EXPECT_EQ(cap.take(), "(908) exit status = 3\n");
  EXPECT_EQ(alert_failed(), 1);
  // Row 1501 ends in a blank: two blanks before "(warning)".
  EXPECT_EQ(alert_msg_noline(1501, "p != NULL", "a.c", 9), 1);
  EXPECT_EQ(cap.take(), "(1501) assertion failure: p != NULL (a.c:9)  (warning)\n");
  // Message-class lines carry no number.
  alert_msg(2066, "plain text");
  EXPECT_EQ(cap.take(), "plain text\n");
  // The type the caller passes decides the form of the line. With "M" the number 1 is left out,
  // just as for a row of message class.
  alert_text(1, "M", "too many errors (%u)", 4u);
  EXPECT_EQ(cap.take(), "too many errors (4)\n");
  // A number without a row is an error with the fallback text.
  EXPECT_EQ(alert_msg(5000), 1);
  EXPECT_EQ(cap.take(), std::string("(5000) ") + kFallback + "\n");
  EXPECT_EQ(lookup_type(5000), (MessageType)MT_ERROR);
}

TEST(AlertLines, FatalRowKeepsItsTrailingBlank) {
  // A fatal message exits, so it runs in the child process of a death test. The pattern is
  // anchored at both ends and has a blank before the newline, so a trimmed text would not match.
  EXPECT_EXIT(alert_msg(1444, "QZ5", "C99"), testing::ExitedWithCode(1),
              "^\\(1444\\) respecified C extension from \"QZ5\" to \"C99\" \n$");
}

TEST(AlertLines, Location) {
  Capture cap;
  uint32_t line = 12;
  // The line is passed by address and read again for each message: after line = 13 the next
  // message says 13 without another call. The variable must therefore outlive the location that
  // refers to it.
  alert_set_location("f.c", &line, nullptr, nullptr);
  alert_msg(908, 1);
  line = 13;
  alert_msg(908, 2);
  alert_msg_noline(908, 3);
  alert_msg_noloc(908, 4);
  // An empty file name with null pointers removes the location, so the fifth message has no
  // prefix. It also drops the pointer to the local variable before the test returns.
  alert_set_location("", nullptr, nullptr, nullptr);
  alert_msg(908, 5);
  EXPECT_EQ(cap.take(),
            "f.c: 12: (908) exit status = 1\n"
            "f.c: 13: (908) exit status = 2\n"
            "Non line specific message: (908) exit status = 3\n"
            "(908) exit status = 4\n"
            "(908) exit status = 5\n");
}

TEST(AlertLines, ErrnoTextIsTakenAtEntry) {
  Capture cap;
  // With errno at 0 the %m in row 140 expands to nothing, which leaves the colon and blank at the
  // end of the line.
  errno = 0;
  alert_msg(140, "error", "x.err");
  EXPECT_EQ(cap.take(), "(140) can't open error file \"x.err\": \n");
  // A hook that touches errno does not change the text.
  alert_set_prehook(errno_hook);
  errno = ENOENT;
  alert_msg(140, "error", "x.err");
  // Set again because the hook left EACCES behind during the previous call. Without this the
  // second message would rightly report the wrong error and the comparison would fail.
  errno = ENOENT;
  alert_once(140, "error", "y.err");
  std::string e = strerror(ENOENT);
  EXPECT_EQ(cap.take(), "(140) can't open error file \"x.err\": " + e +
                            "\n(140) can't open error file \"y.err\": " + e + "\n");
}

// The limits count the whole line without its newline, prefix included. Numbered messages get 510
// characters: "(2067) " takes 7 of them, which leaves 503 for the text. Raw and continued lines
// get 8190, and the leading tab of a continued line takes one, which leaves 8189. The newline is
// kept even when the text is cut.
TEST(AlertLines, LongTextsAreCut) {
  Capture cap;
  std::string big(9000, 'x');
  alert_msg(2066, big.c_str());
  EXPECT_EQ(cap.take(), std::string(510, 'x') + "\n");
  alert_msg(2067, big.c_str());
  EXPECT_EQ(cap.take(), "(2067) " + std::string(503, 'x') + "\n");
  alert_raw("%s", big.c_str());
  EXPECT_EQ(cap.take(), std::string(8190, 'x') + "\n");
  alert_cont(0, "%s", big.c_str());
  alert_cont(1, "%s", big.c_str());
  EXPECT_EQ(cap.take(), "\t" + std::string(8189, 'x') + "\n");
}

TEST(AlertLines, ContinuedLines) {
  Capture cap;
  // The first argument tells whether the line is complete. 0 holds the text back, with a tab in
  // front of the first piece, and 1 adds the last piece and prints the whole as one line.
  alert_cont(0, "a%d", 1);
  alert_cont(1, "b");
  EXPECT_EQ(cap.take(), "\ta1b\n");
  // A line raised in between takes the buffer; the sequence goes on
  // after it without a new tab.
  alert_cont(0, "lost");
  alert_msg(908, 1);
  alert_cont(1, "rest");
  EXPECT_EQ(cap.take(), "(908) exit status = 1\nrest\n");
}

TEST(AlertLines, StandardErrorAndDebugCopy) {
  alert_init();  // its traces are not what this looks at
  FILE *log = tmpfile();
  ASSERT_NE(log, nullptr);
  gFile = log;
  gDebugFlags = DBF_ALERTS;
  // No Capture here, because the default route to standard error is what is being tested. The
  // debug file must get a second copy of the same line, marked with "ALERT> ".
  testing::internal::CaptureStderr();
  alert_msg(917);
  std::string err = testing::internal::GetCapturedStderr();
  // The flags and the file pointer are cleared before the log is closed, so nothing the module
  // prints later can go to a closed stream.
  gDebugFlags = 0;
  gFile = nullptr;
  EXPECT_EQ(err, "(917) argument too long\n");
  rewind(log);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, log);
  fclose(log);
  EXPECT_EQ(std::string(buf, n), "ALERT> (917) argument too long\n");
}

// ---- Types, thresholds, once-only -----------------------------------------

TEST(AlertFiltering, ThresholdAndWarningsAsErrors) {
  Capture cap;
  // With this switch on, a warning that is printed counts as a failure but keeps its "(warning)"
  // mark. Row 163 shows the other half: it has level -1, falls under threshold 0, and a dropped
  // warning is not counted.
  alert_set_warnerrors(1);
  EXPECT_EQ(alert_msg(163), 0);  // level -1 under the threshold 0
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(alert_failed(), 0);
  EXPECT_EQ(alert_msg(107, "pragmo"), 1);
  EXPECT_EQ(cap.take(), "(107) illegal # directive \"pragmo\" (warning)\n");
  EXPECT_EQ(alert_failed(), 1);
  EXPECT_EQ(alert_set_threshold(11), 0);
  // Above 10 even caller-typed errors are dropped (and still counted).
  EXPECT_EQ(alert_text(5, "E", "dropped"), 0);
  EXPECT_EQ(alert_text(5, "F", "dropped fatal"), 0);
  EXPECT_EQ(cap.take(), "");
}

TEST(AlertFiltering, CallerTypedMessages) {
  Capture cap;
  // Each pair is a type string and the line it must give. Digits, a lone "-", an unknown letter
  // and the empty string all end up as warnings, while "M" and "m" give the bare text without a
  // number.
  struct Case {
    const char *type;
    const char *line;
  } cases[] = {
      {"3", "(7) t (warning)\n"},
      {"2", "(7) t (warning)\n"},
      {"-", "(7) t (warning)\n"},
      {"x", "(7) t (warning)\n"},
      {"", "(7) t (warning)\n"},
      {"M", "t\n"},
      {"m", "t\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(alert_text(7, c.type, "t"), 1) << c.type;
    EXPECT_EQ(cap.take(), c.line) << c.type;
  }
  EXPECT_EQ(alert_failed(), 0);  // warnings by type string are never counted
  // Asks again with the switch on, since row-based warnings do count then. The warnings given by
  // type string above still leave the result at 0.
  alert_set_warnerrors(1);
  EXPECT_EQ(alert_failed(), 0);
  // With the threshold at 5, a level of 4 is dropped, while "-" passes at its level of 10. In a
  // message file the same "-" means level 0, as the reader tests show, so the two parsers must not
  // be assumed to agree.
  alert_set_threshold(5);
  EXPECT_EQ(alert_text(7, "4", "t"), 0);
  EXPECT_EQ(alert_text(7, "-", "t"), 1);  // "-" alone is level 10
  cap.take();
  g_hook_calls = 0;
  alert_set_prehook(count_hook);
  // Without a number the line shows 0. The lower-case "e" is taken as an error: the line has no
  // "(warning)" and alert_failed turns to 1.
  alert_text_nonum("e", "n %s", "o");
  EXPECT_EQ(cap.take(), "(0) n o\n");
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(alert_failed(), 1);
}

TEST(AlertFiltering, OnceOnly) {
  Capture cap;
  uint32_t line = 4;
  alert_set_location("f.c", &line, nullptr, nullptr);
  // g_hook_calls is not reset here; the counts below start at 0 only because the test runs in a
  // process of its own.
  alert_set_prehook(count_hook);
  EXPECT_EQ(alert_once(908, 1), 1);
  EXPECT_EQ(g_hook_calls, 2);  // before the once test and before printing
  // Dropped as a repeat, but the hook has already run once by then, which is why the count goes
  // from 2 to 3 and not to 4.
  EXPECT_EQ(alert_once(908, 1), 0);
  EXPECT_EQ(g_hook_calls, 3);
  line = 5;
  EXPECT_EQ(alert_once(908, 2), 1);
  EXPECT_EQ(alert_once_noline(908, 3), 0);  // same number, file and line
  EXPECT_EQ(cap.take(), "f.c: 4: (908) exit status = 1\nf.c: 5: (908) exit status = 2\n");
  // A message that was dropped is not remembered.
  alert_set_threshold(1);
  EXPECT_EQ(alert_once(107, "x"), 0);
  alert_set_threshold(0);
  EXPECT_EQ(alert_once(107, "x"), 1);
}

TEST(AlertOverrides, SuppressionListAndConversions) {
  Capture cap;
  // Entries are separated by commas and may end in ":OFF" in either case. Fatal rows cannot be
  // silenced this way: 141 is in the list and still looks up as MT_FATAL.
  alert_suppress("107,908:OFF,141:off");
  EXPECT_EQ(alert_msg(107, "x"), 0);
  EXPECT_EQ(alert_msg(908, 1), 0);
  EXPECT_EQ(lookup_type(141), (MessageType)MT_FATAL);
  EXPECT_EQ(alert_get_override(908), (AlertOverride)AO_OFF);
  alert_override(917, AO_TO_WARNING);
  // Row 163 has level -1 and would normally fall under the threshold. Turned into an error it is
  // printed, loses its "(warning)" mark and counts as a failure.
  alert_override(163, AO_TO_ERROR);
  // Warnings must not count here, otherwise row 917, just turned into a warning, would make
  // alert_failed return 1 and hide whether the conversion worked.
  alert_set_warnerrors(0);
  EXPECT_EQ(alert_msg(917), 1);
  EXPECT_EQ(alert_failed(), 0);  // counted as a warning
  alert_msg(163);
  EXPECT_EQ(cap.take(), "(917) argument too long (warning)\n(163) unexpected text in control line ignored\n");
  EXPECT_EQ(alert_failed(), 1);
}

TEST(AlertOverrides, StackOperations) {
  alert_init();
  alert_override(107, AO_SUPPRESS);
  // Number 0 stands for the whole table in stack operations. The push starts a level that can be
  // changed freely: 107 is released and 908 suppressed on it, and the pop brings back the old
  // state of both.
  alert_override(0, AO_PUSH);
  alert_override(107, AO_NONE);
  alert_override(908, AO_SUPPRESS_ALL);
  EXPECT_EQ(alert_get_override(107), (AlertOverride)AO_NONE);
  alert_override(0, AO_POP);
  EXPECT_EQ(alert_get_override(107), (AlertOverride)AO_SUPPRESS);
  EXPECT_EQ(alert_get_override(908), (AlertOverride)AO_NONE);
  alert_override(0, AO_POP);  // the last level stays
  EXPECT_EQ(alert_get_override(107), (AlertOverride)AO_SUPPRESS);
  // A cleared level keeps nothing, also when it grows again later.
  alert_override(0, AO_CLEAR);
  alert_override(2000, AO_SUPPRESS);
  EXPECT_EQ(alert_get_override(107), (AlertOverride)AO_NONE);
  // Numbers beyond the tables are ignored.
  alert_override(20000, AO_SUPPRESS);
  alert_override(4000000000u, AO_OFF);
  // A negative number, one beyond the tables and one too long for any integer type. All must be
  // passed over instead of wrapping round to a valid index.
  alert_suppress("-5,99999,12345678901234567890");
  EXPECT_EQ(alert_get_override(20000), (AlertOverride)AO_NONE);
  EXPECT_EQ(alert_get_override(4000000000u), (AlertOverride)AO_NONE);
  // Whole-table operations walk the first table.
  alert_override(0, AO_SUPPRESS_WARNINGS);
  EXPECT_EQ(lookup_type(107), (MessageType)MT_SUPPRESSED);
  EXPECT_EQ(lookup_type(2066), (MessageType)MT_SUPPRESSED);
  EXPECT_EQ(lookup_type(908), (MessageType)MT_ERROR);
  alert_override(0, AO_SUPPRESS_NONFATAL);
  EXPECT_EQ(lookup_type(908), (MessageType)MT_SUPPRESSED);
  EXPECT_EQ(lookup_type(296), (MessageType)MT_FATAL);
}

TEST(AlertOverrides, ZeroListBeforeTheFirstLoadSuppressesNothing) {
  Capture cap;
  // alert_init is deliberately not called: the point is the state before the first load. The
  // message that follows does the loading, and it must still be printed.
  alert_suppress("0");
  EXPECT_EQ(alert_msg(107, "x"), 1);
}

// ---- Format mode ---------------------------------------------------------

TEST(AlertFormatMode, DefaultLayoutsAndPlaceholders) {
  Capture cap;
  // No location is set yet, so the file and line placeholders are empty and only their separators
  // remain, as ": : ". alert_msg_noloc leaves the separators out too.
  alert_set_format_mode(1);
  alert_msg(908, 1);
  alert_msg(107, "x");
  alert_msg(2066, "hello");
  alert_msg_noloc(908, 2);
  EXPECT_EQ(cap.take(),
            ": : (908) exit status = 1 (error)\n"
            ": : (107) illegal # directive \"x\" (warning)\n"
            ": : hello\n"
            "(908) exit status = 2 (error)\n");

  uint32_t line = 4;
  int32_t col = 9, start = 2;
  alert_set_location("f.c", &line, &start, &col);
  alert_msg_noline(908, 3);
  EXPECT_EQ(cap.take(), "Non line specific message: : (908) exit status = 3 (error)\n");
  // One layout holds every placeholder. The column is the difference of the two values, 9 - 2 = 7,
  // and becomes 0 when the start pointer is null. An unknown letter stays without its percent
  // sign, so %d gives "d", and a lone percent sign at the end vanishes.
  alert_force_formats("%a|%f|%l|%c|%n|%s|%m|%%|%d|%", nullptr, "[%f: %l: %c: %s]");
  errno = 0;
  alert_msg(908, 4);
  alert_set_location("f.c", &line, nullptr, &col);
  errno = 0;
  alert_msg(908, 5);
  alert_set_location("f.c", &line, &start, nullptr);
  // Without a location the layout loses the three location fields together with the colons and
  // blanks between them, so "[%f: %l: %c: %s]" becomes "[m]".
  alert_msg_noloc(2066, "m");
  EXPECT_EQ(cap.take(), "qz5|f.c|4|7|908|exit status = 4|" + std::string(strerror(0)) + "|%|d|\n" +
                            "qz5|f.c|4|0|908|exit status = 5|" + std::string(strerror(0)) + "|%|d|\n" +
                            "[m]\n");
}

TEST(AlertFormatMode, LayoutsFromTheEnvironment) {
  qzt::RunOptions opt;
  // The layouts are set for the child only. The message layout ends in a lone percent sign, which
  // must be dropped without reading past the end of the string. The warning shows that the
  // trailing blank of row 1501 is kept inside the layout.
  opt.env = {"KRV_ERR_FORMAT=E<%n:%s>", "KRV_WARN_FORMAT=W<%n:%s>", "KRV_MSG_FORMAT=M<%s%"};
  qzt::RunResult r = probe({"format"}, opt);
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "E<908:exit status = 2>\nW<1501:assertion failure: a (b.c:3) >\nM<hello\n");
}

TEST(AlertFormatMode, SettersAgainstTheEnvironment) {
  // Changes the environment of this very process, which is tolerable because each test runs alone.
  setenv("KRV_MSG_FORMAT", "env %s", 1);
  // The plain setter gives way to the environment: "arg %s" is refused and "env %s" stays. For
  // errors no variable is set, so the argument is taken. The forcing setter turns the order round,
  // and a null argument falls back to the variable or else to the default, which is why "e %s" is
  // gone afterwards.
  EXPECT_STREQ(alert_set_formats("e %s", nullptr, "arg %s"), "env %s");
  EXPECT_STREQ(alert_err_format(), "e %s");
  EXPECT_STREQ(alert_warn_format(), "%f: %l: (%n) %s (warning)");
  EXPECT_STREQ(alert_force_formats(nullptr, nullptr, "arg %s"), "arg %s");
  EXPECT_STREQ(alert_err_format(), "%f: %l: (%n) %s (error)");
  EXPECT_STREQ(alert_force_formats(nullptr, nullptr, nullptr), "env %s");
}

// ---- Ending the run --------------------------------------------------------

TEST(AlertEnd, ErrorMaximum) {
  // max is the limit given to the probe, with "-" leaving the default of 20, and count is the
  // number of errors it raises. The error that goes over the limit is replaced by the closing
  // line: with a limit of 3, three errors are printed and the fourth ends the run with "too many
  // errors (4)".
  struct Case {
    const char *max;
    const char *count;
    int printed;
    const char *last;
  } cases[] = {{"-", "21", 20, "too many errors (21)\n"},
               {"0", "1", 0, "too many errors (1)\n"},
               {"3", "4", 3, "too many errors (4)\n"}};
  for (const Case &c : cases) {
    qzt::RunResult r = probe({"errors", c.max, c.count});
    std::string want;
    for (int i = 1; i <= c.printed; i++)
      want += "(908) exit status = " + std::to_string(i) + "\n";
    want += c.last;
    EXPECT_EQ(r.code(), 1) << c.max;
    EXPECT_EQ(r.err, want) << c.max;
    EXPECT_EQ(r.out, "cleanup(1)\n") << c.max;
  }
  // The counterpart at the edge: exactly 20 errors do not go over the default limit, so the probe
  // returns normally.
  qzt::RunResult r = probe({"errors", "-", "20"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "returned\n");
}

TEST(AlertEnd, FatalStops) {
  // Each case names a probe scenario with its exact output. The single "cleanup(1)" shows that the
  // cleanup ran once with the exit status, also when it raised a fatal message itself; entering it
  // again would print the line twice.
  struct Case {
    const char *what;
    std::string err;
    std::string out;
  } cases[] = {
      {"fatal", std::string("(141) can't open error file \"x.err\": ") + strerror(ENOENT) + "\n",
       "cleanup(1)\n"},
      {"fatal-once", "(141) can't open debug-out file \"qz5-1.out\": \n", "cleanup(1)\n"},
      {"text-fatal", "(7) stop here\n", "cleanup(1)\n"},
      {"text-errors", "(7) first\ntoo many errors (2)\n", "cleanup(1)\n"},
      // A fatal message from inside cleanup ends the run at once.
      {"fatal-in-cleanup", "(900) exec failed: duru\n(296) out of memory\n", "cleanup(1)\n"},
      {"language-fail", "Could not open message file (null)\n\n", "cleanup(1)\n"},
  };
  for (const Case &c : cases) {
    qzt::RunResult r = probe({c.what});
    EXPECT_EQ(r.code(), 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
}

TEST(AlertEnd, OutOfMemoryNeedsNoMemory) {
  qzt::RunResult r = probe({"oom"});
  if (r.out == "skip\n")
    GTEST_SKIP() << "memory limits do not mix with the address sanitizer";
  EXPECT_EQ(r.code(), 1);
  // The usual text of row 296 must appear although memory has run out, so neither the lookup nor
  // the printing may depend on an allocation that succeeds.
  EXPECT_EQ(r.err, "(296) out of memory\n");
  EXPECT_EQ(r.out, "start\ncleanup(1)\n");
}

// The first message starts the load; running out of memory inside it is
// reported without loading again (no table yet: the fallback text).
TEST(AlertEnd, OutOfMemoryWhileLoadingDoesNotLoadAgain) {
  qzt::RunResult r = probe({"oom-first"});
  if (r.out == "skip\n")
    GTEST_SKIP() << "memory limits do not mix with the address sanitizer";
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, std::string("(296) ") + kFallback + "\n");
  EXPECT_EQ(r.out, "start\n");
}

// ---- The embedded table ----------------------------------------------------

TEST(EmbeddedTable, ShapeCountsAndQuotedRows) {
  std::string text = embedded();
  // The array compiled into the program must equal the data file byte for byte. The checks below
  // then hold for both.
  EXPECT_EQ(text, qzt::read_file(qzt::source_path("data/20220703182018_en.msgs")));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  // 16 comment lines and 1296 rows make 1312. The row loop starts at index 16 for that reason.
  ASSERT_EQ(lines.size(), 1312u);
  ASSERT_EQ(text.back(), '\n');
  for (size_t i = 0; i < 16; i++)
    EXPECT_EQ(lines[i][0], '#') << i;

  std::map<std::string, int> types;
  std::map<uint32_t, std::string> texts;
  int last = 0;
  for (size_t i = 16; i < lines.size(); i++) {
    const std::string &l = lines[i];
    // atoi stops at the first character that is no digit, so it works for tabs and for the two
    // irregular rows. Demanding that each number is greater than the last also rules out
    // duplicates.
    int n = atoi(l.c_str());
    EXPECT_GT(n, last) << l;
    last = n;
    std::string rest;
    // This row has a blank before its first tab, so the general split would compare "1208 " with
    // "1208" and fail. It is checked and counted by hand.
    if (n == 1208) {
      ASSERT_EQ(l.substr(0, 8), "1208 \tM\t");
      rest = l.substr(8);
      types["M"]++;
    } else if (n == 1521) {
      // Blanks only: the one after the type ends it, two begin the text.
      ASSERT_EQ(l.substr(0, 13), "1521    F   i");
      // The number takes offsets 0 to 3, the type sits at 8 and the blank that ends it at 9. The
      // text begins at 10 and keeps its two leading blanks.
      rest = l.substr(10);
      types["F"]++;
    } else {
      size_t t1 = l.find('\t');
      ASSERT_NE(t1, std::string::npos) << l;
      ASSERT_EQ(l.substr(0, t1), std::to_string(n)) << l;
      size_t t2 = l.find('\t', t1 + 1);
      ASSERT_NE(t2, std::string::npos) << l;
      types[l.substr(t1 + 1, t2 - t1 - 1)]++;
      rest = l.substr(t2 + 1);
    }
    ASSERT_FALSE(rest.empty()) << l;
    texts[(uint32_t)n] = rest;
  }
  EXPECT_EQ(texts.size(), 1296u);
  EXPECT_EQ(last, 2094);
  // The numeric types are warning levels. All the counts add up to the 1296 rows checked above, so
  // no row can have a type that is not in this list.
  std::map<std::string, int> want = {{"E", 636}, {"F", 271}, {"M", 36},  {"-9", 1},  {"-5", 3}, {"-4", 5},
                                     {"-3", 5},  {"-2", 10}, {"-1", 28}, {"0", 217}, {"1", 14}, {"2", 16},
                                     {"3", 8},   {"4", 15},  {"5", 7},   {"6", 3},   {"8", 11}, {"9", 10}};
  EXPECT_EQ(types, want);

  const std::string assertion = "assertion failure: %s (%s:%d) ";
  std::map<uint32_t, std::string> quoted = {
      {1, "too many errors (%u)"},
      {2, "error/warning (%u) generated but no description available"},
      {3, "malformed error information on line * in file *"},
      {4, "QZ5 has encountered an internal error and must quit; contact Tovrane support with details"},
      {107, "illegal # directive \"%s\""},
      {111, "redefining preprocessor macro \"%s\" (%s: %d)"},
      {140, "can't open %s file \"%s\": %m"},
      {141, "can't open %s file \"%s\": %m"},
      {163, "unexpected text in control line ignored"},
      {296, "out of memory"},
      {900, "exec failed: %s"},
      {908, "exit status = %d"},
      {917, "argument too long"},
      {1060, "unknown memory model type \"%c\"; using small"},
      {1208, "use --HELP option or refer to the user manual for option details"},
      {1289, "line range limit exceeded, possibly affecting ability to debug code"},
      {1443, "unknown --EXT sub-option \"%s\""},
      {1444, "respecified C extension from \"%s\" to \"%s\" "},
      {1501, assertion},
      {1502, assertion},
      {1503, assertion},
      {1521, "  internal error encountered creating DWARF information; contact Tovrane support with details"},
      {2066, "%s"},
      {2067, "%s"},
      {2080, "%s"},
      {2082, "can't create temporary file"},
  };
  // Indexing the map adds an empty text for a number that is absent, so a lost row shows up as a
  // mismatch. It would also change the map's size, which is why the size is compared earlier.
  for (const auto &q : quoted)
    EXPECT_EQ(texts[q.first], q.second) << q.first;
}

TEST(EmbeddedTable, ReadsCleanThroughTheReader) {
  Capture cap;
  const char *copy = default_msg_file();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(qzt::read_file(copy), embedded());
  FILE *fp = fopen(copy, "r");
  ASSERT_NE(fp, nullptr);
  Vector *t = vec_new();
  parse_msg_file(fp, t, nullptr);
  fclose(fp);
  EXPECT_EQ(cap.take(), "");
  // The table has gaps, so its size says nothing about the number of rows; only slots that are not
  // null are counted.
  uint32_t rows = 0;
  for (uint32_t i = 0; i < vec_size(t); i++)
    rows += row(t, i) != nullptr;
  EXPECT_EQ(rows, 1296u);
  EXPECT_EQ(alert_table_covers(2094), 1);
  EXPECT_EQ(alert_table_covers(2095), 0);
  struct Case {
    uint32_t n;
    MessageType type;
    int32_t level;
  } cases[] = {{1, MT_MESSAGE, 0},    {141, MT_FATAL, 0},     {163, MT_WARNING, -1}, {1060, MT_WARNING, 9},
               {1208, MT_MESSAGE, 0}, {1289, MT_WARNING, -9}, {1502, MT_ERROR, 0},   {1521, MT_FATAL, 0}};
  for (const Case &c : cases) {
    ASSERT_NE(row(t, c.n), nullptr) << c.n;
    EXPECT_EQ(row(t, c.n)->type, c.type) << c.n;
    EXPECT_EQ(row(t, c.n)->level, c.level) << c.n;
    EXPECT_EQ(row(t, c.n)->number, c.n);
  }
  EXPECT_STREQ(
      row(t, 1521)->text,
      "  internal error encountered creating DWARF information; contact Tovrane support with details");
  EXPECT_STREQ(row(t, 1208)->text, "use --HELP option or refer to the user manual for option details");
}

// ---- The reader --------------------------------------------------------------

TEST(MessageFileReader, BrokenRows) {
  Capture cap;
  std::string longtail(300, 'y');
  std::string text =
      "# comment\n"                      // 1
      "5\tE\n"                           // 2 no text
      "\n"                               // 3 empty line
      "7\tX\tstrange type\n"             // 4 kept as MT_NONE
      "10001\tE\tbig\n"                  // 5
      "-1\tE\tnegative\n"                // 6
      "0\tE\tzero\n"                     // 7
      "99999999999999999999\tE\thuge\n"  // 8 overflows
      "908\tE\tstatus %s\n"              // 9 conversions differ
      "917\tE\ttoo long%n\n"             // 10 writes through %n
      "5000\tE\tno row %s\n"             // 11 conversions without a row
      "5001\t3\tno row, plain\n"         // 12
      "  900 \t F\t%-20s failed\n"       // 13 flags and width do not matter
      "14\t-3x\t  two blanks\n"          // 14
      "15\t-\tdash\n"                    // 15
      "5002\tE\t" +
      longtail +
      "\n"                 // 16 and 17: cut after 255
      "5003\tE\tafter\n";  // 18
  qzt::TempDir dir;
  qzt::write_file(dir / "t.msgs", text);
  FILE *fp = fopen((dir / "t.msgs").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  Vector *t = vec_new();
  parse_msg_file(fp, t, nullptr);
  fclose(fp);
  std::string want;
  for (unsigned l : {2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u, 17u})
    want += malformed(l, "(null)");
  EXPECT_EQ(cap.take(), want);

  EXPECT_EQ(row(t, 5), nullptr);
  ASSERT_NE(row(t, 7), nullptr);
  EXPECT_EQ(row(t, 7)->type, (MessageType)MT_NONE);
  EXPECT_STREQ(row(t, 7)->text, "strange type");
  EXPECT_STREQ(row(t, 0)->text, "zero");
  // A refused text does not leave a gap if the number has an embedded row: that row takes its
  // place. Number 5000 has none, so its slot stays null. A text may change flags and width, as
  // "%-20s" does, but not the kinds of argument, because the callers pass fixed ones.
  EXPECT_STREQ(row(t, 908)->text, "exit status = %d");  // the embedded row stays
  EXPECT_EQ(row(t, 908)->type, (MessageType)MT_ERROR);
  EXPECT_STREQ(row(t, 917)->text, "argument too long");
  EXPECT_EQ(row(t, 5000), nullptr);
  EXPECT_EQ(row(t, 5001)->level, 3);
  EXPECT_STREQ(row(t, 900)->text, "%-20s failed");
  EXPECT_EQ(row(t, 900)->type, (MessageType)MT_FATAL);
  EXPECT_EQ(row(t, 14)->level, -3);
  EXPECT_STREQ(row(t, 14)->text, "  two blanks");
  EXPECT_EQ(row(t, 15)->type, (MessageType)MT_WARNING);
  EXPECT_EQ(row(t, 15)->level, 0);
  EXPECT_EQ(strlen(row(t, 5002)->text), 255u - 7u);
  EXPECT_STREQ(row(t, 5003)->text, "after");
  // No table is passed in, yet the answer follows the read that was just done: 5003 is the highest
  // number in the text above.
  EXPECT_EQ(alert_table_covers(5003), 1);
  EXPECT_EQ(alert_table_covers(5004), 0);

  // Garbage never crashes the reader.
  std::string junk;
  // 7919 is odd, so each run of 256 steps yields every byte value once, NUL and newline included.
  // The junk is the same in each run, which makes a failure repeatable.
  for (int i = 0; i < 4096; i++)
    junk += (char)((i * 7919) % 256);
  qzt::write_file(dir / "junk.msgs", junk);
  fp = fopen((dir / "junk.msgs").c_str(), "r");
  // Table and base are the same vector here, so the reader must cope with changing the table it
  // merges from. The last call checks that a null stream is tolerated.
  parse_msg_file(fp, t, t);
  fclose(fp);
  parse_msg_file(nullptr, t, nullptr);
}

TEST(MessageFileReader, LoadReportsTheFileAndMerges) {
  Capture cap;
  qzt::TempDir dir;
  std::string path = dir / "1_en.msgs";
  qzt::write_file(path, "oops\n908\tF\tended with %d\n5000\tE\tonly here\n");
  EXPECT_EQ(load_msg_file((dir / "missing.msgs").c_str()), nullptr);
  // A failed load must not leave the name of the missing file behind as the current one.
  EXPECT_EQ(alert_msg_file(), nullptr);
  Vector *t = load_msg_file(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cap.take(), malformed(1, path));
  EXPECT_STREQ(alert_msg_file(), path.c_str());
  // Exactly the embedded numbers, with the file's rows where it has them.
  EXPECT_STREQ(row(t, 908)->text, "ended with %d");
  EXPECT_EQ(row(t, 908)->type, (MessageType)MT_FATAL);
  // The row is well formed and has no conversions, but the embedded table has no 5000, so the load
  // drops it. A message file can reword known messages but not add new ones.
  EXPECT_EQ(row(t, 5000), nullptr);
  EXPECT_STREQ(row(t, 917)->text, "argument too long");
}

// A row that a later row of the same number replaces is freed, with its
// text when caching is off; so are the rows that a load drops because the
// embedded table lacks their numbers. The probe counts the blocks that stay
// allocated, or asks LeakSanitizer in a sanitizer build.
TEST(MessageFileReader, ReplacedAndDroppedRowsAreFreed) {
  qzt::TempDir dir;
  qzt::RunOptions opt;
  // The check at exit is switched off because the probe asks for a leak check itself and prints
  // the outcome, which is compared below.
  opt.env = {"ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:halt_on_error=1"};
  qzt::RunResult r = qzt::run({qzt::probe_path("msgrows_probe"), dir.path()}, opt);
  // A sanitizer that cannot run on the machine says nothing about the reader, so this is a skip
  // and not a failure. It is tested before the exit code, which would otherwise fail first.
  if (r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos)
    GTEST_SKIP() << "LeakSanitizer cannot run on this machine: " << r.err;
  EXPECT_EQ(r.code(), 0) << r.err;
  if (r.out.rfind("leak check: ", 0) == 0)
    EXPECT_EQ(r.out, "leak check: clean\n") << r.err;
  else
    EXPECT_EQ(r.out, "parse: 0\nload: 0\n") << "blocks kept by a hundred copies beyond one";
}

// What a replaced row shares stays: its cached text, records of the base
// table and of the embedded rows, and the records that the table held
// before the read. (A wrong free shows in the sanitizer build.)
TEST(MessageFileReader, ReplacedRowsKeepWhatOthersShare) {
  Capture cap;
  auto read = [](const std::string &text, Vector *table, Vector *base) {
    FILE *fp = qzt::open_bytes(text.data(), text.size());
    parse_msg_file(fp, table, base);
    fclose(fp);
  };
  Vector *t = vec_new();
  // The first and second rows share one cached "plain". When the third row replaces the first,
  // only the record may go: freeing the text would leave 5001 with a dangling pointer. The pointer
  // comparison with cache_string shows that the text really is shared.
  read("5000\tE\tplain\n5001\tE\tplain\n5000\tE\tother\n", t, nullptr);
  EXPECT_STREQ(row(t, 5001)->text, "plain");
  EXPECT_EQ(row(t, 5001)->text, cache_string("plain"));
  const MessageRecord *earlier = row(t, 5000);
  // The record from the first read belongs to whoever held the table before, so this read may
  // replace it in the slot but not free it. "new" was made during this read and may be freed when
  // "newer" arrives.
  read("5000\tE\tnew\n5000\tE\tnewer\n", t, nullptr);
  EXPECT_STREQ(row(t, 5000)->text, "newer");
  EXPECT_STREQ(earlier->text, "other");
  EXPECT_EQ(earlier->number, 5000u);

  // Rows of the base, listed twice.
  Vector *merged = vec_new();
  // The base already has 5001, so its record is put into the new table and both texts from the
  // file are ignored. Handling the second row must not free that shared record.
  read("5001\tE\tx\n5001\tE\ty\n", merged, t);
  EXPECT_EQ(row(merged, 5001), row(t, 5001));
  EXPECT_STREQ(row(t, 5001)->text, "plain");

  // A refused text takes the embedded row, which a later row replaces.
  Vector *own = vec_new();
  read("908\tE\tbad %s\n", own, nullptr);
  const MessageRecord *embedded_row = row(own, 908);
  ASSERT_NE(embedded_row, nullptr);
  // The slot goes from a record of this read to the embedded one and back to a record of this
  // read. Only the first may be freed; embedded_row must still be readable afterwards.
  read("908\tE\tstatus %d\n908\tE\tbad %s\n908\tE\tended %d\n", own, nullptr);
  EXPECT_STREQ(row(own, 908)->text, "ended %d");
  EXPECT_STREQ(embedded_row->text, "exit status = %d");
  cap.take();
}

// ---- Finding and switching message files --------------------------------------

TEST(MessageFiles, VersionsAndLanguages) {
  // The version is the run of digits at the start of the base name, so digits in a directory name
  // do not count. A sign, a blank or no digits at all give 0, and a number too large for 64 bits
  // stays at the maximum instead of wrapping.
  struct Case {
    const char *path;
    uint64_t version;
  } cases[] = {{"/a/20220703182018_en.msgs", 20220703182018ull},
               {"en_msgs.txt", 0},
               {"/d/1.x/45_en.msgs", 45},
               {"-5_en.msgs", 0},
               {"+5_en.msgs", 0},
               {" 5_en.msgs", 0},
               {"_en.msgs", 0},
               {"99999999999999999999999_en.msgs", UINT64_MAX}};
  for (const Case &c : cases)
    EXPECT_EQ(getMsgFileVersion(c.path), c.version) << c.path;

  // Full names and two-letter codes match in any case, but only as a whole: "e" is too short and
  // "Englishman" too long. Both give 255, and lang_code turns an unknown id into "en".
  struct Lang {
    const char *text;
    uint32_t id;
  } langs[] = {{"DEUTSCH", 7}, {"german", 7}, {"De", 7},   {"fr", 12}, {"Francais", 12},
               {"english", 9}, {"en", 9},     {"xx", 255}, {"e", 255}, {"Englishman", 255}};
  for (const Lang &l : langs)
    EXPECT_EQ(lang_id(l.text), l.id) << l.text;
  EXPECT_EQ(lang_id(nullptr), 255u);
  EXPECT_STREQ(lang_code(7), "de");
  EXPECT_STREQ(lang_code(9), "en");
  EXPECT_STREQ(lang_code(12), "fr");
  EXPECT_STREQ(lang_code(255), "en");
  EXPECT_STREQ(lang_code(3), "en");
  EXPECT_EQ(lang_system(), 9u);
}

TEST(MessageFiles, FindAndOrderCandidates) {
  qzt::TempDir dir;
  for (const char *name :
       {"en_msgs.txt", "1_en.msgs", "x_EN.msgs", "de_msgs.txt", "_en.msgs", "en_msgs.txt.bak"})
    qzt::write_file(dir / name, "");
  // Only regular files are candidates, also through a link; a FIFO, a
  // device, a directory or a dangling link is not.
  ASSERT_EQ(symlink((dir / "1_en.msgs").c_str(), (dir / "2_en.msgs").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "3_en.msgs").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "4_en.msgs").c_str()), 0);
  qzt::make_dirs(dir / "5_en.msgs");
  ASSERT_EQ(symlink((dir / "none").c_str(), (dir / "6_en.msgs").c_str()), 0);
  Vector *v = vec_new();
  // The four are the legacy name, the two plain versioned names and the link to a regular file.
  // "x_EN.msgs" fails because the suffix is compared with its case, and the ".bak" name because
  // nothing may follow the suffix.
  EXPECT_EQ(findMsgFiles(dir.path().c_str(), 9, v), 4u);
  // Adds to the same vector but returns only its own count. The refused calls below add nothing,
  // so the vector ends with 4 + 1 names.
  EXPECT_EQ(findMsgFiles(dir.path().c_str(), 7, v), 1u);
  EXPECT_EQ(findMsgFiles(nullptr, 9, v), 0u);
  EXPECT_EQ(findMsgFiles((dir / "none").c_str(), 9, v), 0u);
  EXPECT_EQ(findMsgFiles(dir.path().c_str(), 9, nullptr), 0u);
  std::vector<std::string> found;
  for (uint32_t i = 0; i < vec_size(v); i++)
    found.push_back(osdep_baseNamePtr(static_cast<const char *>(vec_elementAt(v, i))));
  // The order of names in a directory is not fixed, so they are sorted before the comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::string>{"1_en.msgs", "2_en.msgs", "_en.msgs", "de_msgs.txt", "en_msgs.txt"}));
  vec_destroy(v);

  // Best first: higher version, then under the version directory, then the
  // greater path.
  qzt::make_dirs(dir / "inst/v1");
  // Must come before the sort, since the comparison asks whether a path lies under the version
  // directory. Among the three files of version 7 that puts the installed one first, although "/z"
  // is the greater path.
  ASSERT_EQ(qzinstdir_set((dir / "inst/v1").c_str()), 0);
  std::string in = dir / "inst/v1/dat/7_en.msgs";
  std::vector<std::string> paths = {"/a/7_en.msgs", in, "/z/7_en.msgs", "/m/9_en.msgs", "/b/en_msgs.txt"};
  v = vec_new();
  for (const std::string &p : paths)
    vec_add(v, p.c_str());
  vec_sort(v, msg_file_cmp);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < vec_size(v); i++)
    got.push_back(static_cast<const char *>(vec_elementAt(v, i)));
  vec_destroy(v);
  EXPECT_EQ(got,
            (std::vector<std::string>{"/m/9_en.msgs", in, "/z/7_en.msgs", "/a/7_en.msgs", "/b/en_msgs.txt"}));
}

// A name that is no regular file when it is loaded (it may have become one
// after the search) is not read: the open does not block, and the test is
// made on what was opened. A bounded wait tells a hang.
TEST(MessageFiles, LoadingReadsOnlyRegularFiles) {
  qzt::TempDir dir;
  std::string fifo = dir / "99999999999999_en.msgs", zero = dir / "99999999999998_en.msgs";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  alert_init();  // the copy of the embedded table belongs to this process
  // Empties the buffers before the fork, so that the child does not inherit output that is still
  // waiting to be written.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If an open blocks on the FIFO or a read of /dev/zero never ends, the signal kills the child
    // after 30 seconds. The parent then sees that it did not exit normally, instead of hanging
    // itself.
    alarm(30);
    alert_set_output([](const char *) { return 0; });
    // One bit for each check, handed to the parent as exit status: 5, for example, means that the
    // FIFO was loaded and that open_edf took one of the names.
    int bad = 0;
    if (load_msg_file(fifo.c_str()) != nullptr)
      bad |= 1;
    if (load_msg_file(zero.c_str()) != nullptr)
      bad |= 2;
    if (open_edf(fifo.c_str()) != 0 || open_edf(zero.c_str()) != 0)
      bad |= 4;
    // _exit skips the exit handlers and stream buffers inherited from the parent, so the child
    // cannot clean up what belongs to it.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MessageFiles, NewerFileInTheDatDirectoryWins) {
  Capture cap;
  qzt::TempDir dir;
  qzt::make_dirs(dir / "dat");
  std::string file = dir / "dat/20990101000000_en.msgs";
  qzt::write_file(file, "908\tE\tstatus was %d\n5000\tE\textra\n1501\tE\tasserted %s (%s:%d)\n");
  // Has to be set before the first message, because that message triggers the search. The path is
  // the parent directory; the files are found in "dat" below it.
  ASSERT_EQ(reg_set_path(REG_TYPE_DAT, dir.path().c_str()), 1);
  alert_msg(908, 2);
  alert_msg(5000);
  alert_msg(917);
  alert_msg(1501, "a", "b.c", 1);
  EXPECT_EQ(cap.take(), "(908) status was 2\n(5000) " + std::string(kFallback) +
                            "\n(917) argument too long\n(1501) asserted a (b.c:1)\n");
  EXPECT_STREQ(alert_msg_file(), file.c_str());
}

TEST(MessageFiles, LegacyFileLosesToTheCopy) {
  Capture cap;
  // The legacy name has no digits and counts as version 0, so the copy of the embedded table is
  // newer and its text is printed.
  qzt::write_file("en_msgs.txt", "908\tE\tlegacy %d\n");
  alert_msg(908, 1);
  EXPECT_EQ(cap.take(), "(908) exit status = 1\n");
  ASSERT_NE(alert_msg_file(), nullptr);
  EXPECT_STREQ(alert_msg_file(), default_msg_file());
  EXPECT_NE(std::string(alert_msg_file()).find("/20220703182018_en.msgs"), std::string::npos);
}

TEST(MessageFiles, VersionedFileInTheCurrentDirectoryWins) {
  Capture cap;
  qzt::write_file("20990101000000_en.msgs", "908\tE\there %d\n");
  alert_msg(908, 1);
  EXPECT_EQ(cap.take(), "(908) here 1\n");
}

TEST(MessageFiles, FilesBesideTheProgramAndInTheInstallation) {
  struct Case {
    const char *bin;
    const char *dat;
  } cases[] = {{"tool/bin", "tool/dat"}, {"inst/v2/dov/bin", "inst/v2/dov/dat"}};
  for (const Case &c : cases) {
    qzt::TempDir dir;
    qzt::make_dirs(dir / c.bin);
    qzt::make_dirs(dir / c.dat);
    qzt::make_dirs(dir / "cwd");
    // The probe is copied because the search starts from where the running program lies. Started
    // from its build directory it would not look into the tree made here.
    qzt::copy_file(qzt::probe_path("alert_probe"), dir / c.bin + "/alert_probe", true);
    std::string file = dir / c.dat + "/20990101000000_en.msgs";
    qzt::write_file(file, "908\tE\tfound %d\n");
    // Has the same name and so the same version as the wanted file. The version cannot decide, and
    // the test shows that the file beside the program is preferred to the one in the current
    // directory.
    qzt::write_file(dir / "cwd/20990101000000_en.msgs", "908\tE\tcurrent directory %d\n");
    qzt::RunOptions opt;
    opt.cwd = dir / "cwd";
    qzt::RunResult r = qzt::run({dir / c.bin + "/alert_probe", "which"}, opt);
    EXPECT_EQ(r.code(), 0) << c.bin;
    EXPECT_EQ(r.err, "(908) found 5\n") << c.bin;
    EXPECT_EQ(r.out, file + "\n") << c.bin;
  }
}

TEST(MessageFiles, CopyIsRecreatedExclusively) {
  alert_init();
  std::string copy = default_msg_file();
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(std::string(default_msg_file()), copy);
  EXPECT_EQ(qzt::read_file(copy), embedded());
  // A name that a link has taken is never written through.
  qzt::TempDir dir;
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), copy.c_str()), 0);
  // With a link in the way the function gives up instead of following it. The link's target does
  // not exist, so a write through it would have created "victim", which the next check rules out.
  EXPECT_EQ(default_msg_file(), nullptr);
  EXPECT_FALSE(qzt::exists(dir / "victim"));
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(std::string(default_msg_file()), copy);
}

TEST(MessageFiles, OpenEdfKeepsTypesOfTheFirstTable) {
  Capture cap;
  alert_init();
  const char *first = alert_msg_file();
  ASSERT_NE(first, nullptr);
  qzt::TempDir dir;
  qzt::make_dirs(dir / "a");
  qzt::make_dirs(dir / "b");
  qzt::write_file(dir / "old_en.msgs", "908\tE\told %d\n");
  qzt::write_file(dir / "a/20990101000000_en.msgs", "908\tF\tnew status %d\n");
  qzt::write_file(dir / "b/20990101000000_en.msgs", "908\tF\tother %d\n");
  EXPECT_EQ(open_edf(nullptr), 0);
  EXPECT_EQ(open_edf((dir / "missing").c_str()), 0);
  EXPECT_EQ(open_edf(first), 1);
  // The call succeeds although nothing is switched: the result tells that the file could be used,
  // not that it is now the current one.
  EXPECT_EQ(open_edf((dir / "old_en.msgs").c_str()), 1);  // version 0: kept the current
  EXPECT_STREQ(alert_msg_file(), first);
  EXPECT_EQ(open_edf((dir / "a/20990101000000_en.msgs").c_str()), 1);
  EXPECT_EQ(alert_msg_file(), dir / "a/20990101000000_en.msgs");
  // The text changes, the type stays an error.
  EXPECT_EQ(alert_msg(908, 1), 1);
  EXPECT_EQ(cap.take(), "(908) new status 1\n");
  // Equal versions: the greater path wins.
  EXPECT_EQ(open_edf((dir / "b/20990101000000_en.msgs").c_str()), 1);
  EXPECT_EQ(alert_msg_file(), dir / "b/20990101000000_en.msgs");
  EXPECT_EQ(open_edf((dir / "a/20990101000000_en.msgs").c_str()), 1);
  EXPECT_EQ(alert_msg_file(), dir / "b/20990101000000_en.msgs");
  EXPECT_EQ(lookup_text(908), "other %d");
}

TEST(MessageFiles, OpenEdfDir) {
  alert_init();
  qzt::TempDir dir;
  qzt::make_dirs(dir / "empty");
  qzt::make_dirs(dir / "full");
  qzt::write_file(dir / "full/20990101000000_en.msgs", "917\tE\tlong argument\n");
  qzt::write_file(dir / "full/20980101000000_en.msgs", "917\tE\tolder\n");
  EXPECT_EQ(open_edf_dir(nullptr), 0);
  EXPECT_EQ(open_edf_dir((dir / "none").c_str()), 0);
  // A readable directory without message files is a success with nothing to do, unlike a missing
  // path or a plain file.
  EXPECT_EQ(open_edf_dir((dir / "empty").c_str()), 1);
  // A path that cannot be read as a directory is a failure, not a
  // directory without message files.
  qzt::write_file(dir / "file", "");
  EXPECT_EQ(open_edf_dir((dir / "file").c_str()), 0);
  EXPECT_EQ(open_edf_dir((dir / "full").c_str()), 1);
  EXPECT_EQ(lookup_text(917), "long argument");
  // Root may read a directory whatever its mode, so the check makes sense only for other users.
  // The mode is put back so that the temporary directory can be removed.
  if (geteuid() != 0) {
    qzt::make_dirs(dir / "closed");
    chmod((dir / "closed").c_str(), 0);
    EXPECT_EQ(open_edf_dir((dir / "closed").c_str()), 0);
    chmod((dir / "closed").c_str(), 0700);
  }
}

// The search writes its entry, exit and free lines into the debug-out file,
// also for the calls one operation makes of another.
TEST(MessageFiles, TraceLines) {
  Capture cap;
  alert_init();
  // Kept as a string, because the current file changes during the test and this name is needed in
  // the expected trace.
  const std::string copy = alert_msg_file();
  qzt::TempDir dir, logdir;
  const std::string d = dir.path(), f = d + "/20990101000000_en.msgs";
  qzt::write_file(f, "917\tE\tlong argument\n");
  const std::string log = logdir / "trace.out";
  gFile = fopen(log.c_str(), "w");
  ASSERT_NE(gFile, nullptr);
  gDebugFlags = DBF_TRACE;
  EXPECT_EQ(open_edf_dir(d.c_str()), 1);
  EXPECT_EQ(open_edf(nullptr), 0);
  // Marks where the trace of the first two calls ends. The size is taken while the log is still
  // open, so it relies on the trace lines having reached the file by now.
  size_t before_switch = qzt::read_file(log).size();
  EXPECT_EQ(cap.take(), "");
  // The language switch takes its file, older or not.
  EXPECT_EQ(alert_set_language(9), 1);
  gDebugFlags = 0;
  fclose(gFile);
  gFile = nullptr;
  EXPECT_EQ(alert_msg_file(), copy);

  // Without the location column, whose line numbers move with the source.
  auto strip = [](const std::string &s) {
    std::string out;
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      std::string l = s.substr(at, nl - at);
      size_t gt = l.find("> ");
      out += (gt == std::string::npos ? l : l.substr(gt)) + "\n";
      at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
  };
  std::string all = qzt::read_file(log);
  EXPECT_EQ(all.substr(0, 10), "alert.cpp:");
  EXPECT_EQ(strip(all.substr(0, before_switch)),
            "> ENTER open_edf_dir(" + d + ")\n" +                           //
                ">     ENTER findMsgFiles(" + d + ")\n" +                   //
                ">         legacyMsgFile = \"en_msgs.txt\"\n" +             //
                ">         msgFileSuffix = \"_en.msgs\"\n" +                //
                ">         Found: " + f + "\n" +                            //
                ">     EXIT findMsgFiles() -> 1\n" +                        //
                ">     cnt = 1\n" +                                         //
                ">     ENTER open_edf(" + f + ")\n" +                       //
                ">         ENTER getMsgFileVersion(" + f + ")\n" +          //
                ">         EXIT getMsgFileVersion() -> 20990101000000\n" +  //
                ">         ENTER getMsgFileVersion(" + copy + ")\n" +       //
                ">         EXIT getMsgFileVersion() -> 20220703182018\n" +  //
                ">     EXIT open_edf() -> 1\n" +                            //
                "> EXIT open_edf_dir() -> 1\n" +                            //
                "> ENTER open_edf((null))\n" +                              //
                "> EXIT open_edf() -> false\n");
  std::string sw = strip(all.substr(before_switch));
  EXPECT_EQ(sw.rfind("> ENTER msg_filename(lnum = 9)\n", 0), 0u) << sw;
  // Inside the switch, the exit of open_edf follows its entry directly, without the version lines
  // seen above. No versions are compared here, which is how the older copy can replace the newer
  // file.
  EXPECT_NE(sw.find("> EXIT msg_filename() -> " + copy + "\n> ENTER open_edf(" + copy +
                    ")\n> EXIT open_edf() -> 1\n"),
            std::string::npos)
      << sw;
}

TEST(MessageFiles, LanguageSwitchLoadsTheChosenFile) {
  Capture cap;
  qzt::TempDir dir;
  qzt::make_dirs(dir / "dat");
  qzt::write_file(dir / "dat/20990101000000_en.msgs", "908\tE\tstatus %d\n");
  qzt::write_file(dir / "dat/20500101000000_de.msgs", "908\tE\tStatus %d (de)\n");
  ASSERT_EQ(reg_set_path(REG_TYPE_DAT, dir.path().c_str()), 1);
  alert_msg(908, 1);
  // The German file has a lower version than the English one in use and is still taken, since an
  // explicit choice of language goes before the version. Switching back finds the English file of
  // 2099 again.
  EXPECT_EQ(alert_set_language(lang_id("Deutsch")), 1);
  EXPECT_EQ(alert_msg_file(), dir / "dat/20500101000000_de.msgs");
  alert_msg(908, 2);
  EXPECT_EQ(alert_set_language(9), 1);
  alert_msg(908, 3);
  EXPECT_EQ(cap.take(), "(908) status 1\n(908) Status 2 (de)\n(908) status 3\n");
}
