// Installation manifests and checksum lists: the directory walk, writers
// checked with xmllint and sha256sum, the newest-first merge, base
// directories, names that cannot round-trip, write errors, and the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "osdep.h"
#include "shahash.h"
#include "support.h"
#include "uxml2.h"
#include "vector.h"

namespace fs = std::filesystem;

// The clock the writers read: the next of the queued seconds while there
// are any, else the real time. The library's calls resolve to this one,
// which lets a test put a second boundary between two readings.
static time_t gClockQueue[8];
// Counts the queued seconds still to be handed out. While it is above 0 a call to time uses one
// up, so a test that queues values has to account for every reading, or the leftovers reach
// whatever asks for the time next.
static int gClockQueued = 0;

extern "C" time_t time(time_t *out) noexcept {
  time_t now;
  if (gClockQueued > 0) {
    now = gClockQueue[0];
    // Shifts the rest down so the next reading is again at index 0. With t and t+1 queued, the
    // first call returns t and the second t+1. The last slot keeps its old value, but the count no
    // longer reaches it.
    memmove(gClockQueue, gClockQueue + 1, sizeof gClockQueue - sizeof gClockQueue[0]);
    gClockQueued--;
  } else {
    // The real time has to come from clock_gettime here, because a call to time would land in this
    // function again.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  // The standard lets callers pass a null pointer and take the return value alone.
  if (out != nullptr)
    *out = now;
  return now;
}

namespace {

// A digest of the right length, 64 hex digits, for records that are well formed but must not match
// their file.
const std::string kZeros(64, '0');

// The reference digest of a file, from sha256sum.
std::string sum(const std::string &path) {
  int status = 0;
  // The path goes into the shell inside single quotes, so it may not hold one itself. Names with a
  // backslash or a line feed do not fit either: sha256sum starts such a line with a backslash, and
  // the digest would no longer begin at the first character.
  std::string out = qzt::shell("sha256sum -b '" + path + "'", &status);
  EXPECT_EQ(status, 0) << path;
  return out.substr(0, 64);
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char &c : s)
    c = (char)toupper((unsigned char)c);
  return s;
}

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Gives an empty list for a missing directory as well as for an empty one, so a check that nothing
// was written also holds when the directory does not exist.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> v;
  if (fs::exists(dir))
    for (const auto &e : fs::directory_iterator(dir))
      v.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting gives callers a stable list.
  std::sort(v.begin(), v.end());
  return v;
}

// Runs process_dir and returns its records as a map from name to digest, which frees the tests
// from the order of the walk. The walk's own result goes through ok, since an empty map alone does
// not tell an empty directory from a failure.
std::map<std::string, std::string> walk(int flags, const char *dir, int *ok = nullptr) {
  Vector *v = vec_new();
  int r = process_dir(flags, v, dir, dir);
  if (ok != nullptr)
    *ok = r;
  std::map<std::string, std::string> m;
  for (uint32_t i = 0; i < vec_size(v); i++) {
    auto *fd = (FileDigest *)vec_elementAt(v, i);
    // A name recorded twice would vanish in the map, because the second digest overwrites the
    // first, so duplicates are caught before the assignment.
    EXPECT_EQ(m.count(fd->name), 0u) << fd->name;
    m[fd->name] = fd->digest;
  }
  // The map holds its own copies of names and digests by now, so the records are no longer needed.
  vec_destroy(v);
  return m;
}

// Runs fn in a child process and returns its exit status (128 + signal
// when it died). The child removes its own temporary files.
int in_child(const std::function<int()> &fn) {
  // Output still buffered at the fork would exist in both processes and be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int r = fn();
    // _exit skips the exit handlers and leaves stdio buffers unwritten. That keeps the test
    // framework's exit work out of the child, but the cleanup and the flush then have to be called
    // by hand.
    osdep_atexitCleanup();
    fflush(nullptr);
    _exit(r);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by signal 11 gives 139. An exit status keeps just its low 8 bits, so fn should
  // return small numbers.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Manifest text with the given datestamp attribute (none when empty) and
// files, each with one or more digests.
std::string manifest_xml(const std::string &datestamp, const Files &files, const std::string &extra = "") {
  // Names, digests and the datestamp go in without escaping, so callers must pass text that is
  // already valid XML. This also lets a test write records the library's own writer would refuse.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>\n  <content";
  if (!datestamp.empty())
    s += " datestamp=\"" + datestamp + "\"";
  s += ">\n";
  for (const auto &f : files) {
    s += "    <file name=\"" + f.first + "\">\n";
    for (const auto &d : f.second)
      s += "      <hash>" + d + "</hash>\n";
    s += "    </file>\n";
  }
  // The extra text lands after the last file but still inside the content element, where a test
  // can place an element that does not belong there.
  s += extra + "  </content>\n</package>\n";
  return s;
}

// The one manifest in dir; its seconds through *seconds.
std::string only_manifest(const std::string &dir, long long *seconds = nullptr) {
  std::vector<std::string> names = entries(dir);
  EXPECT_EQ(names.size(), 1u);
  // EXPECT_EQ lets the function run on after a failure, and names[0] on an empty vector would be
  // undefined, hence the early return.
  if (names.size() != 1)
    return "";
  const std::string &n = names[0];
  EXPECT_EQ(n.rfind("kpv", 0), 0u);
  EXPECT_EQ(n.substr(n.size() - 4), ".xml");
  // The digits lie between the three characters of the prefix and the four of the suffix:
  // kpv1700000000.xml has 17 characters, so 17 - 7 = 10 are taken from position 3.
  if (seconds != nullptr)
    *seconds = std::stoll(n.substr(3, n.size() - 7));
  return dir + "/" + n;
}

int xmllint(const std::string &path) {
  int status = 0;
  // With --noout the file is parsed and not printed, so the status tells whether it is well
  // formed. The messages are folded into the output, which is dropped.
  qzt::shell("xmllint --noout '" + path + "' 2>&1", &status);
  return status;
}

// ---- The walk -------------------------------------------------------------

TEST(ManifestWalk, NamesDigestsAndSeparators) {
  qzt::make_dirs("pkg/bin");
  qzt::write_file("pkg/a.txt", "alpha\n");
  qzt::write_file("pkg/bin/tool", std::string(40000, 'x'));
  qzt::write_file("pkg/.hidden", "");
  ASSERT_EQ(mkfifo("pkg/fifo", 0644), 0);          // never opened: no writer would come
  ASSERT_EQ(symlink("/dev/zero", "pkg/zero"), 0);  // a device never ends

  struct {
    // The flag changes the separator in the recorded names and nothing else: the same three files
    // are expected with the same digests, once as pkg/bin/tool and once as pkg\bin\tool. The FIFO
    // and the device link must be missing from both maps, and their presence must not make the
    // walk fail.
    int flags;
    const char *sep;
  } cases[] = {{0, "/"}, {(int)OSDEP_PLATFORM_BACKSLASH, "\\"}};
  for (const auto &c : cases) {
    int ok = 0;
    auto m = walk(c.flags, "pkg", &ok);
    EXPECT_EQ(ok, 1);
    std::string s = c.sep;
    std::map<std::string, std::string> want = {{"pkg" + s + "a.txt", sum("pkg/a.txt")},
                                               {"pkg" + s + "bin" + s + "tool", sum("pkg/bin/tool")},
                                               {"pkg" + s + ".hidden", sum("pkg/.hidden")}};
    EXPECT_EQ(m, want) << "separator " << s;
  }
  // Starts at 1, so the 0 expected below can come only from the walk.
  int ok = 1;
  EXPECT_TRUE(walk(0, "missing", &ok).empty());
  EXPECT_EQ(ok, 0);
}

TEST(ManifestWalk, LinksNeverLoopOrLeaveTheTree) {
  qzt::make_dirs("pkg/sub");
  qzt::make_dirs("outside");
  qzt::write_file("pkg/sub/f", "f\n");
  qzt::write_file("outside/secret", "s\n");
  // Both links lead back to pkg, one from below and one from pkg itself. A walk that followed them
  // would go on through pkg/self/self and so forth.
  ASSERT_EQ(symlink("..", "pkg/sub/up"), 0);
  ASSERT_EQ(symlink(".", "pkg/self"), 0);
  // A relative target counts from the directory that holds the link, so from pkg this is the
  // outside directory next to it. The next link reaches the same place by an absolute path.
  ASSERT_EQ(symlink("../outside", "pkg/out"), 0);
  ASSERT_EQ(symlink(fs::absolute("outside").c_str(), "pkg/sub/abs"), 0);
  // This link leads to a regular file, and unlike the links to directories it is expected in the
  // result, under its own name.
  ASSERT_EQ(symlink("sub/f", "pkg/flink"), 0);
  ASSERT_EQ(symlink("pkg", "pkglink"), 0);

  int ok = 0;
  auto m = walk(0, "pkg", &ok);
  EXPECT_EQ(ok, 1);
  std::set<std::string> names;
  for (const auto &e : m)
    names.insert(e.first);
  EXPECT_EQ(names, (std::set<std::string>{"pkg/sub/f", "pkg/flink"}));

  // The directory named by the caller may itself be a link.
  m = walk(0, "pkglink", &ok);
  EXPECT_EQ(ok, 1);
  // Again the two files, now under the spelling the caller gave: the prefix is pkglink, not the
  // name the link resolves to.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["pkglink/sub/f"], sum("pkg/sub/f"));
}

// A file whose reads fail (this process's memory file, read from address
// 0) is a failure everywhere, never the digest of the bytes read so far:
// that would be the digest of nothing.
TEST(ManifestWalk, ReadErrorIsAFailureNeverADigest) {
  // Offered further down as the digest of pkg/mem to checkFile, to a checksum list and to a
  // manifest. A reader that took the failed read for the end of the file would have hashed no
  // bytes and accepted it in all three.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  qzt::write_file("pkg/a", "a\n");
  ASSERT_EQ(symlink("/proc/self/mem", "pkg/mem"), 0);
  // Starts at 1 so that the walk itself has to report the failure. The readable file beside the
  // failing one must not be enough for success, nor for a manifest or a list with one record.
  int ok = 1;
  walk(0, "pkg", &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(shahash_writeManifest("pkg", "out", nullptr), 0);
  EXPECT_TRUE(entries("out").empty());
  EXPECT_EQ(shahash_writeChecksums("pkg", "list"), 0);
  EXPECT_FALSE(qzt::exists("list"));

  EXPECT_EQ(shahash_checkFile(empty.c_str(), "pkg/mem"), 0);
  qzt::write_file("list", empty + " *pkg/mem\n");
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), 0);
  qzt::make_dirs("m");
  qzt::write_file("m/kpv1.xml", manifest_xml("1", {{"pkg/mem", {empty}}}));
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 0);
}

TEST(ManifestWalk, UnreadableSubdirectoryFailsEveryWriter) {
  // Running as root, permissions cannot hide a directory: a limit on open
  // descriptors makes the third level of directories unopenable instead.
  qzt::make_dirs("pkg/d1/d2/d3");
  qzt::write_file("pkg/d1/d2/d3/f", "deep\n");
  qzt::make_dirs("out");
  int status = in_child([] {
    int lowest = dup(0);
    // dup returns the lowest free descriptor number, which is free again after the close.
    // RLIMIT_NOFILE is one more than the highest number allowed, so with 3 as the lowest the limit
    // becomes 5 and descriptors 3 and 4 are left for the walk.
    close(lowest);
    struct rlimit rl = {(rlim_t)lowest + 2, (rlim_t)lowest + 2};
    // 10 is no combination of the bits 1, 2 and 4 used below, so a failed setup cannot pass for a
    // test result.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return 10;
    Vector *v = vec_new();
    int r = process_dir(0, v, "pkg", "pkg");
    // One bit for each operation that failed as it should, so the status tells which of them did
    // not. All three together give 1 + 2 + 4 = 7.
    int fails = 0;
    fails |= (r == 0) ? 1 : 0;
    fails |= shahash_writeManifest("pkg", "out", nullptr) == 0 ? 2 : 0;
    fails |= shahash_writeChecksums("pkg", "list") == 0 ? 4 : 0;
    return fails;
  });
  EXPECT_EQ(status, 7);
  // Checked in the parent, after the child is gone: a tree walked in part must leave neither a
  // manifest nor a list.
  EXPECT_TRUE(entries("out").empty());
  EXPECT_FALSE(qzt::exists("list"));
}

// ---- Manifests ---------------------------------------------------------------

TEST(ManifestWrite, LayoutXmllintAndVerification) {
  qzt::make_dirs("pkg/bin");
  qzt::make_dirs("out");
  qzt::write_file("pkg/a.txt", "alpha\n");
  qzt::write_file("pkg/bin/tool", "tool\n");
  Vector *attrs = vec_new();
  XmlAttribute *a = uxml2_attrNew("version");
  // The value holds the characters with a meaning in markup; the expected head below shows them as
  // entities. The angle brackets, the ampersand and the quotes would otherwise end the value or
  // the tag early.
  uxml2_attrSetValue(a, "1.2 <beta> & \"q\"");
  vec_add(attrs, a);
  ASSERT_EQ(shahash_writeManifest("pkg", "out", attrs), 1);
  vec_destroy(attrs);

  long long seconds = 0;
  std::string path = only_manifest("out", &seconds);
  std::string text = qzt::read_file(path);
  auto file = [](const std::string &name) {
    return "    <file name=\"" + name + "\">\n      <hash>" + sum(name) + "</hash>\n    </file>\n";
  };
  // The writer's own datestamp comes first and the caller's attributes follow it.
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>\n  <content datestamp=\"" +
                     std::to_string(seconds) + "\" version=\"1.2 &lt;beta&gt; &amp; &quot;q&quot;\">\n";
  std::string tail = "  </content>\n</package>\n";
  // The order of the files is that of the directory walk, which is not defined, so both orders are
  // accepted.
  std::string ab = head + file("pkg/a.txt") + file("pkg/bin/tool") + tail;
  std::string ba = head + file("pkg/bin/tool") + file("pkg/a.txt") + tail;
  EXPECT_TRUE(text == ab || text == ba) << text;
  // One line each for the declaration, package and content, three for each of the two files, and
  // two closing tags: 3 + 6 + 2 = 11.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(xmllint(path), 0);

  FILE *f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The tree read back belongs to the test, which frees it after looking at the datestamp.
  XmlElement *root = uxml2_read(f);
  fclose(f);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(shahash_manifestDatestamp(root), seconds);
  uxml2_elemFreeTree(root);

  // The manifest stays the same from here on while the tree changes: it verifies at first, then
  // fails on changed content, then on a file that is gone.
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 1);
  qzt::write_file("pkg/bin/tool", "changed\n");
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 0);
  unlink("pkg/bin/tool");
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 0);
}

TEST(ManifestWrite, EmptyMissingAndUnusableDirectories) {
  qzt::make_dirs("empty");
  qzt::make_dirs("out");
  // An empty directory is a valid package: the manifest is written with a self-closing content
  // tag, and it verifies because no record in it can fail.
  ASSERT_EQ(shahash_writeManifest("empty", "out", nullptr), 1);
  long long seconds = 0;
  std::string path = only_manifest("out", &seconds);
  EXPECT_EQ(qzt::read_file(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>\n  <content datestamp=\"" +
                std::to_string(seconds) + "\"/>\n</package>\n");
  EXPECT_EQ(xmllint(path), 0);
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 1);

  // Nothing to walk, or nowhere to write: no manifest.
  qzt::make_dirs("out2");
  qzt::write_file("plain", "x");
  // The first two calls have a good output directory but nothing to walk: a missing path and a
  // regular file. The next two have a good package but an empty or null output name. All of them
  // return 0 and do not end the process.
  EXPECT_EQ(shahash_writeManifest("missing", "out2", nullptr), 0);
  EXPECT_EQ(shahash_writeManifest("plain", "out2", nullptr), 0);
  EXPECT_EQ(shahash_writeManifest("empty", "", nullptr), 0);
  EXPECT_EQ(shahash_writeManifest("empty", nullptr, nullptr), 0);
  EXPECT_TRUE(entries("out2").empty());
}

TEST(ManifestWrite, SameSecondNeverTruncatesAndNewestWins) {
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  long long t = (long long)time(nullptr);
  // Occupies the names for this second and the two after it, so a manifest written now has to step
  // over them. If t is 100 and the clock does not move on, the names 100 to 102 are taken and the
  // two manifests become 103 and 104.
  for (long long s = t; s < t + 3; s++)
    qzt::write_file("out/kpv" + std::to_string(s) + ".xml", "keep " + std::to_string(s));

  qzt::write_file("pkg/a", "one\n");
  ASSERT_EQ(shahash_writeManifest("pkg", "out", nullptr), 1);
  qzt::write_file("pkg/a", "two\n");
  ASSERT_EQ(shahash_writeManifest("pkg", "out", nullptr), 1);

  // Files that were there before must keep their content, so a taken name may not be opened for
  // truncation.
  for (long long s = t; s < t + 3; s++)
    EXPECT_EQ(qzt::read_file("out/kpv" + std::to_string(s) + ".xml"), "keep " + std::to_string(s));
  std::vector<long long> made;
  for (const auto &n : entries("out")) {
    long long s = std::stoll(n.substr(3, n.size() - 7));
    // Anything from t + 3 on was made by the writer, since the three earlier seconds belong to the
    // files placed above.
    if (s >= t + 3) {
      made.push_back(s);
      std::string text = qzt::read_file("out/" + n);
      EXPECT_NE(text.find("datestamp=\"" + std::to_string(s) + "\""), std::string::npos) << text;
    }
  }
  // Two writes must leave two files, so the second may not replace the first. The three
  // placeholder files are not XML and drop out of the merge below.
  ASSERT_EQ(made.size(), 2u);
  // The later manifest lists "two", the file's content now.
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 1);
  // This content matches the older manifest. The check has to fail because the newer one decides
  // for the name.
  qzt::write_file("pkg/a", "one\n");
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 0);
}

// The datestamp and the name's second are read from the clock separately:
// a second boundary between the two readings shows in the manifest, and a
// name taken already moves the manifest, datestamp and all, to the next
// free second.
TEST(ManifestWrite, DatestampAndNameReadTheClockApart) {
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  qzt::write_file("pkg/a", "a\n");
  const time_t t = 1700000000;
  auto stamp_of = [](const std::string &path) {
    std::string text = qzt::read_file(path);
    // 11 is the length of the searched text up to and including the opening quote, so the value
    // runs from there to the next quote.
    size_t at = text.find("datestamp=\"");
    return at == std::string::npos ? std::string() : text.substr(at + 11, text.find('"', at + 11) - at - 11);
  };
  // The first reading becomes the datestamp and the second the name, so the file named after t + 1
  // carries t. This pins the order of the two readings.
  gClockQueue[0] = t, gClockQueue[1] = t + 1, gClockQueued = 2;
  ASSERT_EQ(shahash_writeManifest("pkg", "out", nullptr), 1);
  EXPECT_EQ(gClockQueued, 0) << "the clock is read twice";
  std::string first = "out/kpv" + std::to_string(t + 1) + ".xml";
  ASSERT_TRUE(qzt::exists(first));
  EXPECT_EQ(stamp_of(first), std::to_string(t));

  // The same second again: its name is taken, so the next is used.
  gClockQueue[0] = t + 1, gClockQueue[1] = t + 1, gClockQueued = 2;
  ASSERT_EQ(shahash_writeManifest("pkg", "out", nullptr), 1);
  std::string second = "out/kpv" + std::to_string(t + 2) + ".xml";
  ASSERT_TRUE(qzt::exists(second));
  EXPECT_EQ(stamp_of(second), std::to_string(t + 2));
  EXPECT_EQ(stamp_of(first), std::to_string(t)) << "the first manifest is untouched";
  gClockQueued = 0;
}

TEST(ManifestWrite, RefusesNamesThatDoNotRoundTrip) {
  // The first literal in the table is split in two because a hex escape takes in all hex digits
  // that follow, and b is one: in one piece it would be a single byte 1b.
  struct Case {
    std::string name;
    bool manifest;  // else a checksum list
    // Compared as the start of the message, so some cases give just the part that names the file.
    // Control bytes are expected there as visible escapes, while the stray byte of the latin name
    // comes through as it is.
    std::string report;
  } cases[] = {
      {"a\x01"
       "b",
       true,
       "!! Cannot record \"pkg/a\\x01b\" in a manifest: its name holds control bytes or is not UTF-8\n"},
      {"tab\there", true, "!! Cannot record \"pkg/tab\\there\" in a manifest"},
      {"line\nfeed", true, "!! Cannot record \"pkg/line\\nfeed\" in a manifest"},
      {"latin\xe9", true, "!! Cannot record \"pkg/latin\xe9\" in a manifest"},
      {"line\nfeed", false,
       "!! Cannot record \"pkg/line\\nfeed\" in a checksum list: its name holds a line feed\n"},
      {"trailing ", false,
       "!! Cannot record \"pkg/trailing \" in a checksum list: its name ends in white space\n"},
  };
  for (const auto &c : cases) {
    // Starts over with fresh directories, so neither a name from the case before nor a file it
    // left can affect the result.
    qzt::remove_tree("pkg");
    qzt::remove_tree("out");
    qzt::make_dirs("pkg");
    qzt::make_dirs("out");
    // A harmless file beside the refused one: the writer has to give up the whole record and not
    // just leave out the bad name.
    qzt::write_file("pkg/ok", "ok\n");
    qzt::write_file("pkg/" + c.name, "x\n");
    testing::internal::CaptureStderr();
    int r =
        c.manifest ? shahash_writeManifest("pkg", "out", nullptr) : shahash_writeChecksums("pkg", "out/list");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0) << c.name;
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(err.rfind(c.report, 0), 0u) << err;
    EXPECT_TRUE(entries("out").empty()) << c.name;
  }

  // Names that do survive: markup characters, UTF-8, a leading blank.
  qzt::remove_tree("pkg");
  qzt::remove_tree("out");
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  for (const char *n : {"a&b<c>\"d'.txt", "caf\xc3\xa9", " lead", "back\\slash"})
    qzt::write_file(std::string("pkg/") + n, n);
  // Verification opens the files under the names it reads back from the manifest, so success shows
  // that what the writer escaped comes out of the reader unchanged. The checksum list is put
  // through the same round trip.
  ASSERT_EQ(shahash_writeManifest("pkg", "out", nullptr), 1);
  EXPECT_EQ(xmllint(only_manifest("out")), 0);
  EXPECT_EQ(shahash_verifyManifests(nullptr, "out"), 1);
  ASSERT_EQ(shahash_writeChecksums("pkg", "list"), 1);
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), 1);
}

// The caller's attributes go into the content tag as they are: a name that
// is no XML name, or one given twice, would make a manifest that no XML
// reader accepts.
TEST(ManifestWrite, RefusesAttributesXmlCannotCarry) {
  qzt::make_dirs("pkg");
  qzt::write_file("pkg/a", "a\n");
  // The table also fixes which report comes first: bad\x01name is no XML name either, yet the
  // control byte is what gets reported. A lone datestamp counts as given twice because the writer
  // adds its own.
  struct Case {
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string report;  // empty: written
  } cases[] = {
      {{{"a b", "c"}}, "!! Cannot record \"a b\" in a manifest: an attribute name is not an XML name\n"},
      {{{"1x", "2"}}, "!! Cannot record \"1x\" in a manifest: an attribute name is not an XML name\n"},
      {{{"q\"", "2"}}, "!! Cannot record \"q\"\" in a manifest: an attribute name is not an XML name\n"},
      {{{"", "2"}}, "!! Cannot record \"\" in a manifest: an attribute name is not an XML name\n"},
      {{{"datestamp", "5"}}, "!! Cannot record \"datestamp\" in a manifest: an attribute is given twice\n"},
      {{{"v", "1"}, {"w", "2"}, {"v", "3"}},
       "!! Cannot record \"v\" in a manifest: an attribute is given twice\n"},
      {{{"bad\x01name", "fine"}},
       "!! Cannot record \"bad\\x01name\" in a manifest: an attribute holds control bytes or is not UTF-8\n"},
      {{{"fine", "bad\nvalue"}},
       "!! Cannot record \"bad\\nvalue\" in a manifest: an attribute holds control bytes or is not UTF-8\n"},
      {{{"vendor:build-id.2", "x"}, {"_v", "y"}, {"caf\xc3\xa9", "z"}}, ""},
  };
  for (const auto &c : cases) {
    qzt::remove_tree("out");
    qzt::make_dirs("out");
    // The attributes are built anew for each case and stay with the caller, who destroys the
    // vector whether the write succeeded or was refused.
    Vector *attrs = vec_new();
    for (const auto &nv : c.attrs) {
      XmlAttribute *a = uxml2_attrNew(nv.first.c_str());
      uxml2_attrSetValue(a, nv.second.c_str());
      vec_add(attrs, a);
    }
    testing::internal::CaptureStderr();
    int r = shahash_writeManifest("pkg", "out", attrs);
    std::string err = testing::internal::GetCapturedStderr();
    vec_destroy(attrs);
    EXPECT_EQ(err, c.report) << c.attrs[0].first;
    if (c.report.empty()) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(xmllint(only_manifest("out")), 0);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(entries("out").empty()) << c.attrs[0].first;
    }
  }
  // One attribute listed twice is refused, and released once.
  Vector *attrs = vec_new();
  // The same object is added twice, which differs from two attributes of equal name: the vector
  // then holds one pointer in two places, and releasing both would free it twice.
  XmlAttribute *twice = uxml2_attrNew("v");
  vec_add(attrs, twice);
  vec_add(attrs, twice);
  testing::internal::CaptureStderr();
  EXPECT_EQ(shahash_writeManifest("pkg", "out", attrs), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "!! Cannot record \"v\" in a manifest: an attribute is given twice\n");
  vec_destroy(attrs);
}

TEST(ManifestWrite, WriteErrorsFailAndLeaveNothing) {
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  // Twenty records put both outputs well over the limit. In the list a line takes 64 digits, two
  // separators, the name and a line feed, 76 or 77 bytes, for 1530 bytes in all.
  for (int i = 0; i < 20; i++)
    qzt::write_file("pkg/file" + std::to_string(i), std::to_string(i));
  // Files may grow to 512 bytes: both the manifest and the list are larger.
  int status = in_child([] {
    // By default the signal kills a process that writes past the limit. Ignored, the write fails
    // with an error instead, and that error is what the writers must notice.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {512, 512};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
      return 10;
    int fails = 0;
    fails |= shahash_writeManifest("pkg", "out", nullptr) == 0 ? 1 : 0;
    fails |= shahash_writeChecksums("pkg", "list") == 0 ? 2 : 0;
    return fails;
  });
  // Bits 1 and 2: both writers reported the failure. The 512 bytes that did fit must be gone as
  // well, which the next two checks look for.
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(entries("out").empty());
  EXPECT_FALSE(qzt::exists("list"));
}

// ---- The merge --------------------------------------------------------------

TEST(ManifestVerify, NewestFirstMergeAndDroppedManifests) {
  qzt::make_dirs("pkg");
  qzt::write_file("pkg/f", "content\n");
  ASSERT_EQ(mkfifo("pkg/fifo", 0644), 0);
  const std::string good = sum("pkg/f");
  using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // An element inside content that is not a file record. One such element drops the whole
  // manifest, including the good records before it.
  const std::string badStructure = "    <other/>\n";
  // The names and datestamps are set against each other on purpose: kpv999 with 100 loses to kpv1
  // with 200. The value 4102444800 does not fit a signed 32-bit number and would turn negative
  // there, sorting behind 2000000000, so that case fails if stamps are cut to 32 bits.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> manifests;  // entry name, text
    // Success needs at least one usable manifest: one with no records passes, while a directory
    // whose manifests were all dropped, or that has none, fails.
    int want;
  } cases[] = {
      {"newer decides whatever the names",
       {{"kpv999.xml", manifest_xml("100", Files{{"pkg/f", {kZeros}}})},
        {"kpv1.xml", manifest_xml("200", Files{{"pkg/f", {good}}})}},
       1},
      {"newer wrong digest decides",
       {{"kpv1.xml", manifest_xml("100", Files{{"pkg/f", {good}}})},
        {"kpv999.xml", manifest_xml("200", Files{{"pkg/f", {kZeros}}})}},
       0},
      {"datestamps past 2038 still order",
       {{"kpv1.xml", manifest_xml("2000000000", Files{{"pkg/f", {kZeros}}})},
        {"kpv2.xml", manifest_xml("4102444800", Files{{"pkg/f", {good}}})}},
       1},
      {"no datestamp sorts oldest",
       {{"kpv1.xml", manifest_xml("", Files{{"pkg/f", {kZeros}}})},
        {"kpv2.xml", manifest_xml("5", Files{{"pkg/f", {good}}})}},
       1},
      {"first record of a name wins",
       {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good}}, {"pkg/f", {kZeros}}})}},
       1},
      {"first hash of a file wins", {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good, kZeros}}})}}, 1},
      {"later record loses",
       {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {kZeros}}, {"pkg/f", {good}}})}},
       0},
      {"upper-case digest", {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {upper(good)}}})}}, 0},
      {"entry names in any case count", {{"KPV1XML", manifest_xml("1", Files{{"pkg/f", {kZeros}}})}}, 0},
      {"missing file", {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good}}, {"pkg/gone", {good}}})}}, 0},
      {"a FIFO never verifies", {{"kpv1.xml", manifest_xml("1", Files{{"pkg/fifo", {good}}})}}, 0},
      {"only manifest dropped for its structure",
       {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good}}}, badStructure)}},
       0},
      {"dropped newer manifest leaves the older",
       {{"kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good}}})},
        {"kpv2.xml", manifest_xml("2", Files{{"pkg/f", {kZeros}}}, badStructure)}},
       1},
      {"not XML", {{"kpv1.xml", "not xml at all\n"}}, 0},
      {"no entry named like a manifest", {{"notes.xml", manifest_xml("1", Files{{"pkg/f", {good}}})}}, 0},
      {"an empty manifest", {{"kpv1.xml", manifest_xml("1", Files{})}}, 1},
  };
  for (const auto &c : cases) {
    qzt::remove_tree("m");
    qzt::make_dirs("m");
    for (const auto &m : c.manifests)
      qzt::write_file("m/" + m.first, m.second);
    EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), c.want) << c.what;
  }
  // A directory that is not there counts as a failure too, not as one with nothing to check.
  EXPECT_EQ(shahash_verifyManifests(nullptr, "missing"), 0);
}

// The comparator takes pointers to elements, as qsort passes them, and returns a positive value
// when the first is older. Sorting with it puts the newest manifest first.
TEST(ManifestVerify, DatestampComparator) {
  XmlElement *roots[3];
  const char *stamps[] = {"100", "2200000000", nullptr};
  for (int i = 0; i < 3; i++) {
    roots[i] = uxml2_elemNew("package");
    XmlElement *content = uxml2_elemNew("content");
    if (stamps[i] != nullptr) {
      XmlAttribute *a = uxml2_attrNew("datestamp");
      uxml2_attrSetValue(a, stamps[i]);
      uxml2_elemAddAttr(content, a);
    }
    uxml2_elemAddChild(roots[i], content);
  }
  EXPECT_EQ(shahash_manifestDatestamp(roots[1]), 2200000000L);
  // With no datestamp, or no content element at all as in the bare tree below, the value is -1,
  // which is lower than the other stamps used here.
  EXPECT_EQ(shahash_manifestDatestamp(roots[2]), -1);
  XmlElement *bare = uxml2_elemNew("package");
  EXPECT_EQ(shahash_manifestDatestamp(bare), -1);
  // The difference between the stamps is 2199999900, more than a 32-bit int can hold. A comparator
  // that returned it as an int would get the sign wrong.
  EXPECT_GT(shahash_compareDatestamps(&roots[0], &roots[1]), 0);
  EXPECT_LT(shahash_compareDatestamps(&roots[1], &roots[0]), 0);
  EXPECT_LT(shahash_compareDatestamps(&roots[0], &roots[2]), 0);
  EXPECT_EQ(shahash_compareDatestamps(&roots[0], &roots[0]), 0);
  for (XmlElement *r : roots)
    uxml2_elemFreeTree(r);
  uxml2_elemFreeTree(bare);
}

// ---- Base directories ----------------------------------------------------------

TEST(ManifestVerify, BaseDirectoryIsEnteredAndLeft) {
  qzt::make_dirs("inst/pkg");
  qzt::make_dirs("m");
  qzt::write_file("inst/pkg/f", "installed\n");
  qzt::write_file("secret", "outside\n");
  const std::string good = sum("inst/pkg/f");
  // Checking under a base changes the working directory of the process. It has to be put back
  // after failures as well as successes, since the relative paths that follow depend on it.
  const std::string here = cwd();
  using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;

  qzt::write_file("m/kpv1.xml", manifest_xml("1", Files{{"pkg/f", {good}}}));
  qzt::write_file("list", good + " *pkg/f\n");
  // The record says pkg/f, which does not exist here but does under inst, so the base decides the
  // result.
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 0);
  // The manifest directory is found from the current directory, not from the base: there is no m
  // inside inst. The same goes for the list in the next check.
  EXPECT_EQ(shahash_verifyManifests("inst", "m"), 1);
  EXPECT_EQ(shahash_verifyChecksums("inst", "list"), 1);
  EXPECT_EQ(cwd(), here);

  // A base that cannot be entered fails, even where the names would match
  // from the current directory.
  qzt::make_dirs("pkg");
  qzt::write_file("pkg/f", "installed\n");
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 1);
  EXPECT_EQ(shahash_verifyManifests("missing", "m"), 0);
  EXPECT_EQ(shahash_verifyChecksums("missing", "list"), 0);
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), 1);
  EXPECT_EQ(cwd(), here);

  // Under a base, names may not climb out of it.
  const std::string secret = sum("secret");
  const std::string abs = here + "/secret";
  // Three ways out: straight up, up through an existing subdirectory, and an absolute path. The
  // digest is right for the file outside, so a check that reached it would pass.
  for (const std::string &name : {std::string("../secret"), std::string("pkg/../../secret"), abs}) {
    qzt::write_file("m/kpv1.xml", manifest_xml("1", Files{{name, {secret}}}));
    qzt::write_file("list", secret + " *" + name + "\n");
    EXPECT_EQ(shahash_verifyManifests("inst", "m"), 0) << name;
    EXPECT_EQ(shahash_verifyChecksums("inst", "list"), 0) << name;
    EXPECT_EQ(cwd(), here);
  }
  // Without one, the caller takes the names as they are.
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 1);
  // The manifest and the list still hold the last name of the loop, the absolute path.
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), 1);
}

// Under a base, a name reaches a file only when the file it resolves to
// lies inside the base: a symbolic link inside may lead anywhere within it,
// never out of it, whether to a directory or a file, directly or through
// further links. Each case is checked as a manifest and as a checksum list,
// through the library and through the tool.
TEST(ManifestVerify, LinksUnderABaseStayInsideIt) {
  const std::string here = cwd();
  qzt::make_dirs("inst/pkg/sub");
  qzt::make_dirs("outside");
  qzt::write_file("inst/pkg/sub/f", "installed\n");
  qzt::write_file("outside/secret", "outside\n");
  // The links that leave the base: to an absolute directory, to a relative one, to a file, to
  // another link that leaves, and to the outside directory by its full path. The relative targets
  // count from the directory that holds the link.
  ASSERT_EQ(symlink("/etc", "inst/etc"), 0);
  ASSERT_EQ(symlink("../outside", "inst/out"), 0);
  ASSERT_EQ(symlink("../../outside/secret", "inst/pkg/secret"), 0);
  ASSERT_EQ(symlink("out", "inst/again"), 0);  // a link to a link that leaves
  ASSERT_EQ(symlink((here + "/outside").c_str(), "inst/abs-out"), 0);
  // These stay inside inst and must work. The third has an absolute target, so the form of a
  // target may not decide; the place it resolves to does.
  ASSERT_EQ(symlink("pkg/sub", "inst/inside"), 0);
  ASSERT_EQ(symlink("sub/f", "inst/pkg/flink"), 0);
  ASSERT_EQ(symlink((here + "/inst/pkg").c_str(), "inst/abs-in"), 0);
  ASSERT_EQ(symlink("inst", "instlink"), 0);
  ASSERT_EQ(symlink("/", "rootlink"), 0);
  const std::string tool = qzt::tool_path("manifest");
  using Files = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    // The digest is the true one of the file the name leads to in all cases, so a result of 0
    // comes from the rule about links and not from a mismatch. The rootlink case drops the leading
    // slash, which turns an absolute path into one relative to the root directory.
    std::string base, name, digest;
    int want;
  } cases[] = {
      {"inst", "etc/hostname", sum("/etc/hostname"), 0},
      {"inst", "out/secret", sum("outside/secret"), 0},
      {"inst", "pkg/secret", sum("outside/secret"), 0},
      {"inst", "again/secret", sum("outside/secret"), 0},
      {"inst", "abs-out/secret", sum("outside/secret"), 0},
      {"inst", "pkg/sub/f", sum("inst/pkg/sub/f"), 1},
      {"inst", "inside/f", sum("inst/pkg/sub/f"), 1},
      {"inst", "pkg/flink", sum("inst/pkg/sub/f"), 1},
      {"inst", "abs-in/sub/f", sum("inst/pkg/sub/f"), 1},
      {"inst", "./pkg//sub/./f", sum("inst/pkg/sub/f"), 1},
      // A base reached through a link is the directory it resolves to.
      {"instlink", "inside/f", sum("inst/pkg/sub/f"), 1},
      {"instlink", "out/secret", sum("outside/secret"), 0},
      // Everything lies inside the root directory.
      {"rootlink", (here + "/outside/secret").substr(1), sum("outside/secret"), 1},
  };
  for (const Case &c : cases) {
    qzt::remove_tree("m");
    qzt::make_dirs("m");
    qzt::write_file("m/kpv1.xml", manifest_xml("1", Files{{c.name, {c.digest}}}));
    qzt::write_file("list", c.digest + " *" + c.name + "\n");
    EXPECT_EQ(shahash_verifyManifests(c.base.c_str(), "m"), c.want) << c.base << " " << c.name;
    EXPECT_EQ(shahash_verifyChecksums(c.base.c_str(), "list"), c.want) << c.base << " " << c.name;
    // Holds for the refused names too, so a check that stops early still has to return to where it
    // started.
    EXPECT_EQ(cwd(), here);
    const char *verdict = c.want ? ": OK\n" : ": FAILED\n";
    auto r = qzt::run({tool, "verify", "m", c.base});
    EXPECT_EQ(r.out, std::string("m") + verdict) << c.name;
    r = qzt::run({tool, "check", "list", c.base});
    EXPECT_EQ(r.out, std::string("list") + verdict) << c.name;
    // Without a base the names are the caller's to take as they are.
    qzt::write_file("list", c.digest + " *" + c.base + "/" + c.name + "\n");
    // Passes for the cases that failed above as well, which confirms that the paths and digests in
    // the table are good and that the refusals came from the base.
    EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), 1) << c.name;
  }
  // A manifest check goes on past a name that leaves, and still fails.
  qzt::write_file("m/kpv1.xml", manifest_xml("1", Files{{"out/secret", {sum("outside/secret")}},
                                                        {"pkg/sub/f", {sum("inst/pkg/sub/f")}}}));
  EXPECT_EQ(shahash_verifyManifests("inst", "m"), 0);
}

// Many names whose djb2 values all collide ("ab" and "bA" hash alike), more
// than the merge table starts with buckets for: the newest manifest still
// decides for each of them.
TEST(ManifestVerify, ManyCollidingNamesMerge) {
  // The hash is h * 33 + c: "ab" gives 97 * 33 + 98 = 3299 and "bA" gives 98 * 33 + 65 = 3299.
  // Blocks of equal value and length can be swapped freely, so 14 of them give 2^14 = 16384
  // different names with one hash.
  const unsigned blocks = 14, n = 1u << blocks;
  qzt::make_dirs("pkg");
  Files newest, older;
  std::string digest;
  for (unsigned i = 0; i < n; i++) {
    // Bit b of i picks the block at position b, so no two names are alike. For i = 5 the blocks
    // are bA, ab, bA and then ab to the end.
    std::string name = "pkg/";
    for (unsigned b = 0; b < blocks; b++)
      name += (i >> b & 1) != 0 ? "bA" : "ab";
    qzt::write_file(name, "same\n");
    // The files have the same content, so one call of sha256sum serves for all of them.
    if (digest.empty())
      digest = sum(name);
    newest.push_back({name, {digest}});
    older.push_back({name, {kZeros}});
  }
  qzt::make_dirs("m");
  qzt::write_file("m/kpv1.xml", manifest_xml("1", older));
  qzt::write_file("m/kpv2.xml", manifest_xml("2", newest));
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 1);
  // Spoils one record in the middle of the newest manifest. If a lookup among the colliding names
  // went wrong, this single bad digest could be missed.
  newest[n / 2].second = {kZeros};
  qzt::write_file("m/kpv2.xml", manifest_xml("2", newest));
  EXPECT_EQ(shahash_verifyManifests(nullptr, "m"), 0);
}

// ---- Checksum lists ------------------------------------------------------------

TEST(ChecksumList, WrittenListPassesSha256sumAndLeavesItselfOut) {
  qzt::make_dirs("pkg/bin");
  qzt::write_file("pkg/a.txt", "alpha\n");
  qzt::write_file("pkg/bin/tool", std::string(70000, 't'));
  // Twice: the second walk finds the first list inside the directory.
  for (int round = 0; round < 2; round++) {
    // The list lies inside the directory it describes. Its own digest could not be right, since
    // writing it would change the file, so it must be left out.
    ASSERT_EQ(shahash_writeChecksums("pkg", "pkg/SUMS"), 1);
    int status = -1;
    // With --strict a badly formed line makes sha256sum fail where it would otherwise just warn.
    // The names start with pkg/, so the command has to run from the current directory.
    std::string out = qzt::shell("sha256sum --strict -c pkg/SUMS 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::string text = qzt::read_file("pkg/SUMS");
    std::string a = sum("pkg/a.txt") + " *pkg/a.txt\n", t = sum("pkg/bin/tool") + " *pkg/bin/tool\n";
    EXPECT_TRUE(text == a + t || text == t + a) << text;
    EXPECT_EQ(shahash_verifyChecksums(nullptr, "pkg/SUMS"), 1);
  }

  // Reads the list back into records, which are copied into a map before the vector goes. A list
  // file that appeared among its own records would show up as an extra entry.
  Vector *v = shahash_readChecksums("pkg/SUMS", nullptr);
  ASSERT_NE(v, nullptr);
  std::map<std::string, std::string> back;
  for (uint32_t i = 0; i < vec_size(v); i++) {
    auto *e = (ChecksumEntry *)vec_elementAt(v, i);
    back[e->name] = e->digest;
  }
  vec_destroy(v);
  EXPECT_EQ(back, (std::map<std::string, std::string>{{"pkg/a.txt", sum("pkg/a.txt")},
                                                      {"pkg/bin/tool", sum("pkg/bin/tool")}}));

  qzt::write_file("pkg/a.txt", "changed\n");
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "pkg/SUMS"), 0);

  // An empty directory gives an empty list, which never verifies; a
  // missing one gives no list at all.
  qzt::make_dirs("empty");
  ASSERT_EQ(shahash_writeChecksums("empty", "empty.sums"), 1);
  EXPECT_EQ(qzt::read_file("empty.sums"), "");
  // A list without records reads as NULL and fails to verify, unlike a manifest without records,
  // which passes.
  EXPECT_EQ(shahash_readChecksums("empty.sums", nullptr), nullptr);
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "empty.sums"), 0);
  EXPECT_EQ(shahash_writeChecksums("missing", "missing.sums"), 0);
  EXPECT_FALSE(qzt::exists("missing.sums"));
}

TEST(ChecksumList, VerifiesWhatSha256sumWrote) {
  qzt::make_dirs("pkg/bin");
  qzt::write_file("pkg/a.txt", "alpha\n");
  qzt::write_file("pkg/bin/tool", "tool\n");
  int s1 = -1, s2 = -1;
  // sha256sum runs inside pkg, so its names lack that directory and the checks supply it as the
  // base. With -b an asterisk stands before the name, without it a second blank, and both forms
  // must be accepted.
  qzt::shell("cd pkg && sha256sum -b a.txt bin/tool > ../binary.sums", &s1);
  qzt::shell("cd pkg && sha256sum a.txt bin/tool > ../text.sums", &s2);
  ASSERT_EQ(s1, 0);
  ASSERT_EQ(s2, 0);
  EXPECT_EQ(shahash_verifyChecksums("pkg", "binary.sums"), 1);
  EXPECT_EQ(shahash_verifyChecksums("pkg", "text.sums"), 1);
  qzt::write_file("pkg/bin/tool", "other\n");
  EXPECT_EQ(shahash_verifyChecksums("pkg", "binary.sums"), 0);
  EXPECT_EQ(shahash_verifyChecksums("pkg", "text.sums"), 0);
}

// Covers what the reader takes after the 64 digits: a blank, then an asterisk or a second blank,
// then the name to the end of the line. A name may hold blanks or begin with an asterisk, a
// carriage return before the line feed is removed, and the last line may lack its line feed.
TEST(ChecksumList, ReaderLineForms) {
  const std::string d = kZeros;
  struct Case {
    std::string text;
    const char *base;
    // One bad line spoils the whole list: a blank line between two good records leaves no names at
    // all. A base is put in front with one slash, so /abs/x becomes base/abs/x, and a name that
    // climbs out, such as a/../../x, is refused.
    std::vector<std::string> names;  // empty: the read gives NULL
  } cases[] = {
      {d + " *a\n" + d + "  b c\n", nullptr, {"a", "b c"}},
      {d + " *x\r\n", nullptr, {"x"}},
      {d + " **star", nullptr, {"*star"}},
      {d + " *a\n", "base", {"base/a"}},
      {d + " */abs/x\n", "base", {"base/abs/x"}},
      {d + " *../x\n", nullptr, {"../x"}},
      {d + " *../x\n", "base", {}},
      {d + " *a/../../x\n", "base", {}},
      {d + "\tname\n", nullptr, {}},
      {d + " *a\n\n" + d + " *b\n", nullptr, {}},
      {d + " *a" + std::string(1, '\0') + "b\n", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const auto &c : cases) {
    qzt::write_file("list", c.text);
    Vector *v = shahash_readChecksums("list", c.base);
    std::vector<std::string> names;
    // For the refused texts v is null here, so the loop relies on vec_size giving 0 for it, and
    // the vec_destroy below has to accept it too.
    for (uint32_t i = 0; i < vec_size(v); i++) {
      auto *e = (ChecksumEntry *)vec_elementAt(v, i);
      EXPECT_EQ(std::string(e->digest), d);
      names.push_back(e->name);
    }
    EXPECT_EQ(names, c.names) << c.text;
    // Ties the two outcomes together: a refused list must be NULL, not a vector without entries.
    EXPECT_EQ(v == nullptr, c.names.empty()) << c.text;
    vec_destroy(v);
  }
  EXPECT_EQ(shahash_readChecksums("missing", nullptr), nullptr);
}

TEST(ChecksumList, VerifyAndCheckFileFailures) {
  qzt::make_dirs("pkg");
  qzt::write_file("pkg/f", "content\n");
  ASSERT_EQ(mkfifo("pkg/fifo", 0644), 0);
  const std::string good = sum("pkg/f");
  // Apart from the upper-case one, the digests on named records fit pkg/f, so each other failure
  // comes from the form of a line or from what the name refers to: a missing file, a FIFO, a
  // directory. The FIFO must fail without a blocking open.
  struct Case {
    std::string list;
    int want;
  } cases[] = {
      {good + " *pkg/f\n", 1},
      {upper(good) + " *pkg/f\n", 0},
      {good + " *pkg/f\n" + good + " *pkg/gone\n", 0},
      {good + " *pkg/fifo\n", 0},
      {good + " *pkg\n", 0},
      {good + " *pkg/f\n" + good + "\n", 0},
      {good + "\t*pkg/f\n", 0},
      // What follows a NUL byte would go unchecked.
      {good + " *pkg/f" + std::string(1, '\0') + "x\n", 0},
  };
  for (const auto &c : cases) {
    qzt::write_file("list", c.list);
    EXPECT_EQ(shahash_verifyChecksums(nullptr, "list"), c.want) << c.list;
  }
  EXPECT_EQ(shahash_verifyChecksums(nullptr, "missing"), 0);

  EXPECT_EQ(shahash_checkFile(good.c_str(), "pkg/f"), 1);
  // Digests are compared by exact characters, so upper-case digits do not match even though they
  // stand for the same bytes.
  EXPECT_EQ(shahash_checkFile(upper(good).c_str(), "pkg/f"), 0);
  EXPECT_EQ(shahash_checkFile(kZeros.c_str(), "pkg/f"), 0);
  EXPECT_EQ(shahash_checkFile(good.c_str(), "pkg/gone"), 0);
  EXPECT_EQ(shahash_checkFile(good.c_str(), "pkg/fifo"), 0);
  EXPECT_EQ(shahash_checkFile(good.c_str(), "pkg"), 0);
  EXPECT_EQ(shahash_checkFile(nullptr, "pkg/f"), 0);
  EXPECT_EQ(shahash_checkFile(good.c_str(), nullptr), 0);

  Vector *records = vec_new();
  // The records point at the characters of good and do not copy them, so good has to outlive the
  // vector that refers to them.
  FileDigest a = {"pkg/f", good.c_str()}, b = {"pkg/gone", good.c_str()};
  // No vector at all is a failure, while a vector with no records passes, since nothing in it can
  // be wrong.
  EXPECT_EQ(shahash_checkDigests(nullptr), 0);
  EXPECT_EQ(shahash_checkDigests(records), 1);
  vec_add(records, &a);
  EXPECT_EQ(shahash_checkDigests(records), 1);
  vec_add(records, &b);
  EXPECT_EQ(shahash_checkDigests(records), 0);
  vec_destroy(records);
}

TEST(ManifestVerify, UnopenableFilesEndTheProcess) {
  // Root opens any file, so a descriptor limit makes the digest's open fail:
  // the list itself takes the last descriptor allowed.
  qzt::make_dirs("pkg");
  qzt::write_file("pkg/f", "x");
  qzt::write_file("list", kZeros + " *pkg/f\n");
  // Only the soft limit is lowered, and an exit handler raises it again:
  // the sanitizers' own exit work needs descriptors too.
  static struct rlimit saved;
  auto limited = [] {
    getrlimit(RLIMIT_NOFILE, &saved);
    atexit([] { setrlimit(RLIMIT_NOFILE, &saved); });
    int lowest = dup(0);
    close(lowest);
    // Leaves a single free descriptor: with 3 as the lowest, the limit is 4. The list takes it and
    // stays open while its records are checked, so opening pkg/f fails. The hard limit keeps its
    // old value, or the handler could not raise the soft one again.
    struct rlimit rl = {(rlim_t)lowest + 1, saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &rl);
  };
  // EXPECT_EXIT runs the statement in a child process, and the comma puts the limit in place
  // there, so the test process keeps its descriptors. A file that exists but cannot be opened ends
  // the process with status 1, where a missing one just gives 0.
  EXPECT_EXIT((limited(), shahash_verifyChecksums(nullptr, "list")), testing::ExitedWithCode(1),
              "^!! Cannot open file \"pkg/f\"\n$");
  // A manifest that cannot be created names its path.
  EXPECT_EXIT(shahash_writeManifest("pkg", "no-such-dir", nullptr), testing::ExitedWithCode(1),
              "^!! Cannot open file \"no-such-dir/kpv[0-9]+\\.xml\"\n$");
}

// ---- The tool -------------------------------------------------------------------

TEST(ManifestTool, WritesAndVerifiesBothFormats) {
  const std::string tool = qzt::tool_path("manifest");
  ASSERT_TRUE(qzt::exists(tool)) << tool;
  qzt::make_dirs("pkg/bin");
  qzt::make_dirs("out");
  qzt::write_file("pkg/a.txt", "alpha\n");
  qzt::write_file("pkg/bin/tool", "tool\n");

  // Without arguments the usage goes to the error output with status 2. The tool keeps 2 for wrong
  // usage and 1 for an operation that failed.
  auto r = qzt::run({tool});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.rfind("usage: manifest write DIR OUTDIR [NAME=VALUE ...]\n", 0), 0u) << r.err;
  EXPECT_EQ(qzt::run({tool, "--help"}).code(), 0);
  // An argument after OUTDIR needs an equals sign; without one the whole command is refused as
  // wrong usage.
  EXPECT_EQ(qzt::run({tool, "write", "pkg", "out", "novalue"}).code(), 2);

  r = qzt::run({tool, "write", "pkg", "out", "version=2.0", "vendor=me"});
  ASSERT_EQ(r.code(), 0) << r.err;
  std::string path = only_manifest("out");
  EXPECT_EQ(xmllint(path), 0);
  // The searched text begins with the quote that closes the datestamp, so it also checks that the
  // attributes follow it directly, in the order of the command line.
  EXPECT_NE(qzt::read_file(path).find("\" version=\"2.0\" vendor=\"me\">"), std::string::npos);
  r = qzt::run({tool, "verify", "out"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "out: OK\n");

  r = qzt::run({tool, "sums", "pkg", "list"});
  ASSERT_EQ(r.code(), 0) << r.err;
  r = qzt::run({tool, "check", "list"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "list: OK\n");

  qzt::write_file("pkg/a.txt", "changed\n");
  r = qzt::run({tool, "verify", "out"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "out: FAILED\n");
  // The current directory given as the base makes the names resolve as before, and the changed
  // file still fails.
  r = qzt::run({tool, "check", "list", "."});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "list: FAILED\n");

  r = qzt::run({tool, "write", "missing", "out"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "manifest: no manifest of \"missing\" was written into \"out\"\n");
  r = qzt::run({tool, "sums", "missing", "list2"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_FALSE(qzt::exists("list2"));
}

// Help wherever it is asked for, and the usage for whatever the tool cannot
// take; neither checks nor writes anything.
TEST(ManifestTool, UsageOnHelpAndWrongArguments) {
  const std::string tool = qzt::tool_path("manifest");
  // The help text serves as the reference below, so help and errors must print the same usage, one
  // to the output and the other to the error output.
  const std::string usage = qzt::run({tool, "-h"}).out;
  ASSERT_EQ(usage.rfind("usage: manifest write DIR OUTDIR [NAME=VALUE ...]\n", 0), 0u) << usage;
  qzt::make_dirs("pkg");
  qzt::make_dirs("out");
  qzt::write_file("pkg/a.txt", "alpha\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    // The report goes on a line of its own before the usage. Wrong counts and unknown commands get
    // the usage alone.
    std::string unknown;  // the option named before the usage, if any
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"verify", "--help"}, 0, ""},
      {{"check", "list", "-h"}, 0, ""},
      {{"write", "pkg", "out", "--help"}, 0, ""},
      {{}, 2, ""},
      {{"frob"}, 2, ""},
      {{"verify"}, 2, ""},
      {{"verify", "out", "pkg", "extra"}, 2, ""},
      {{"sums", "pkg"}, 2, ""},
      {{"check", "-x"}, 2, "-x"},
      {{"verify", "--base=pkg", "out"}, 2, "--base=pkg"},
      {{"sums", "pkg", "list", "-v"}, 2, "-v"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Labels a failure with the last argument, since the arguments as a list cannot be printed
    // directly.
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    auto r = qzt::run(argv);
    EXPECT_EQ(r.code(), c.code) << what;
    if (c.code == 0) {
      EXPECT_EQ(r.out, usage) << what;
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, (c.unknown.empty() ? "" : "manifest: unknown option \"" + c.unknown + "\"\n") + usage)
          << what;
    }
  }
  EXPECT_FALSE(qzt::exists("list"));
  // The case write pkg out --help has all it needs to write a manifest, so an empty directory
  // shows that the request for help was seen before any work began.
  EXPECT_EQ(qzt::shell("ls out"), "");
}

}  // namespace
