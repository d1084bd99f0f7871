// The package zip: entries of a new archive (names, comments, deflate level
// 6, the UTF-8 flag), archives extended in place keeping their earlier
// entries (also through links, zip64 ones and by processes adding at once),
// a second entry of a name added again, and every failure a warning with
// the run going on and the archive as it was. The archive stays complete
// for readers throughout an addition, after one killed at any step, and
// after one that fails at any step, which leaves it byte for byte as it
// was. Archives are checked with `unzip -t` and Python's zipfile.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "alert.h"
#include "qzdebug.h"
#include "support.h"

namespace {

std::vector<std::string> lines;

int capture_line(const char *line) {
  lines.push_back(line);
  return 0;
}

// One line per entry: name, method, level bits, comment length, comment
// (first 20 bytes), CRC, whether the data is raw deflate of level 6, a
// digest of the local header with the data, then the content with its line
// feeds written as "\n".
const char kDump[] = R"PY(
import hashlib, struct, sys, zipfile, zlib
path = sys.argv[1]
raw_file = open(path, "rb").read()
with zipfile.ZipFile(path) as z:
    for i in z.infolist():
        o = i.header_offset
        n, m = struct.unpack("<HH", raw_file[o + 26:o + 30])
        data_at = o + 30 + n + m
        raw = raw_file[data_at:data_at + i.compress_size]
        data = z.read(i)
        level6 = False
        if i.compress_type == zipfile.ZIP_DEFLATED:
            for mem in (8, 9):
                c = zlib.compressobj(6, zlib.DEFLATED, -15, mem)
                level6 = level6 or c.compress(data) + c.flush() == raw
        print("%s|%d|%d|%d|%s|%08x|%s|%s|%s" % (
            i.filename, i.compress_type, i.flag_bits & 6, len(i.comment),
            i.comment[:20].decode(), i.CRC, level6,
            hashlib.sha256(raw_file[o:data_at + i.compress_size]).hexdigest()[:16],
            data.decode(errors="replace").replace("\n", "\\n")))
)PY";

std::string text(int lines_of) {
  std::string s;
  for (int i = 0; i < lines_of; i++)
    s += "line " + std::to_string(i) + " of the debug-out file\n";
  return s;
}

// The command run without the capabilities that let root write what its
// permissions forbid.
std::vector<std::string> unprivileged(std::vector<std::string> cmd) {
  if (geteuid() == 0)
    cmd.insert(cmd.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"});
  return cmd;
}

// Bytes that deflate cannot shrink.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = (char)(seed >> 23);
  }
  return s;
}

// Data that deflate shrinks to about an eighth, quickly: each 64 KiB is 8 KiB
// of noise, then zero bytes.
std::string mixed(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t at = 0; at < n; at += 65536) {
    std::string part = noise(std::min<size_t>(8192, n - at), seed + (uint32_t)at);
    s.replace(at, part.size(), part);
  }
  return s;
}

// One step of an addition, as the zip_steps probe logs it.
struct Step {
  long k;
  std::string kind;  // read, pread, pwrite, truncate or flock
  long long at;      // where a pread or pwrite begins; -1 for the others
  long long n;       // bytes, the size that a truncation leaves, or the lock
};

std::vector<Step> read_steps(const std::string &log) {
  std::vector<Step> v;
  std::istringstream in(qzt::read_file(log));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Step s;
    int fd = 0;
    f >> s.k >> s.kind >> fd;
    std::vector<long long> nums;
    for (long long x; f >> x;)
      nums.push_back(x);
    s.at = nums.size() == 2 ? nums[0] : -1;
    s.n = nums.empty() ? 0 : nums.back();
    v.push_back(s);
  }
  return v;
}

// Python's view of each archive, one line each: its entries' names with a
// digest of their data, after zipfile's own test of every entry; "BAD" and
// the error when it cannot read the archive.
const char kListing[] = R"PY(
import hashlib, sys, zipfile
for path in sys.argv[1:]:
    try:
        with zipfile.ZipFile(path) as z:
            entries = " ".join("%s=%s" % (i.filename, hashlib.sha256(z.read(i)).hexdigest()[:12])
                               for i in z.infolist())
            print(z.testzip() or "ok", entries)
    except Exception as e:
        print("BAD", type(e).__name__, e)
)PY";

class PackageZip : public ::testing::Test {
 protected:
  void SetUp() override {
    qzt::write_file(dir_ / "dump.py", kDump);
    qzt::write_file(dir_ / "listing.py", kListing);
    lines.clear();
    alert_set_output(capture_line);
    zip_ = dir_ / "p.zip";
    gZipPath = zip_.c_str();
  }
  void TearDown() override {
    alert_set_output(nullptr);
    gZipPath = nullptr;
  }
  std::string dump(const std::string &zip) {
    int status = 0;
    std::string out = qzt::shell("python3 '" + (dir_ / "dump.py") + "' '" + zip + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  std::vector<std::string> dump_lines(const std::string &zip) {
    std::vector<std::string> v;
    std::string s = dump(zip);
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      v.push_back(s.substr(at, nl - at));
      at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return v;
  }
  void expect_unzip_ok(const std::string &zip) {
    int status = 0;
    std::string out = qzt::shell("unzip -tq '" + zip + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
  std::string file(const std::string &name, const std::string &data) {
    std::string path = dir_ / name;
    qzt::write_file(path, data);
    return path;
  }
  // A file that a process without root's overrides cannot open.
  std::string unreadable_file() {
    std::string path = file("locked.txt", "locked\n");
    chmod(path.c_str(), 0);
    return path;
  }
  // kListing's line for each archive.
  std::vector<std::string> listings(const std::vector<std::string> &zips) {
    std::string cmd = "python3 '" + (dir_ / "listing.py") + "'";
    for (const auto &z : zips)
      cmd += " '" + z + "'";
    std::istringstream out(qzt::shell(cmd + " 2>&1"));
    std::vector<std::string> v;
    for (std::string line; std::getline(out, line);)
      v.push_back(line);
    EXPECT_EQ(v.size(), zips.size());
    v.resize(zips.size());
    return v;
  }
  // What `unzip -t` says of the archive when it finds a fault; "" when not.
  std::string unzip_fault(const std::string &zip) {
    int status = 0;
    std::string out = qzt::shell("unzip -tq '" + zip + "' 2>&1", &status);
    return status == 0 ? "" : out.empty() ? "status " + std::to_string(status) : out;
  }
  // The zip_steps probe adding file to zip, with the plan's items.
  qzt::RunResult zip_steps(const std::string &zip, const std::string &file,
                           const std::vector<std::string> &plan = {}, const qzt::RunOptions &opt = {}) {
    std::vector<std::string> argv = {qzt::probe_path("zip_steps"), zip, file};
    argv.insert(argv.end(), plan.begin(), plan.end());
    return qzt::run(argv, opt);
  }
  // The steps of adding file to a copy of zip.
  std::vector<Step> trace_addition(const std::string &zip, const std::string &file) {
    std::string copy = dir_ / "traced.zip", log = dir_ / "steps.log";
    qzt::write_file(copy, qzt::read_file(zip));
    auto r = zip_steps(copy, file, {"log=" + log});
    EXPECT_EQ(r.out.substr(0, 5), "done\n");
    EXPECT_EQ(r.err, "");
    unlink(copy.c_str());
    return read_steps(log);
  }
  // Three entries, one with a comment, and an archive comment; the
  // archive's listing.
  std::string three_entries() {
    db_zipAdd(file("one.txt", text(200)).c_str(), "first");
    db_zipAddFile(file("two.bin", noise(30000, 1)).c_str());
    db_zipAddFile(file("three.txt", text(5)).c_str());
    int status = 0;
    qzt::shell("echo 'archive note' | zip -qz '" + zip_ + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(lines.empty());
    return listings({zip_})[0];
  }
  // An archive of 65,536 empty entries made by Python's zipfile, which
  // writes the zip64 end records for that many.
  void python_zip64(const std::string &zip) {
    int status = 0;
    qzt::shell(
        "python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
        "    for i in range(65536): z.writestr(\"e%d\" % i, \"\")' '" +
            zip + "'",
        &status);
    ASSERT_EQ(status, 0);
  }
  // Adds a small and a larger file to an archive made elsewhere, expecting
  // no warning; their paths.
  std::pair<std::string, std::string> add_two_files() {
    std::string a = file("a.txt", "a\n"), b = file("b.txt", text(3));
    db_zipAddFile(a.c_str());
    db_zipAddFile(b.c_str());
    EXPECT_TRUE(lines.empty());
    return {a, b};
  }
  qzt::TempDir dir_{"qzdebug"};
  std::string zip_;
};

// Where the central directory of an archive without comment begins.
uint32_t dir_offset(const std::string &zip) {
  const unsigned char *e = (const unsigned char *)zip.data() + zip.size() - 22;
  return (uint32_t)e[16] | (uint32_t)e[17] << 8 | (uint32_t)e[18] << 16 | (uint32_t)e[19] << 24;
}

}  // namespace

TEST_F(PackageZip, NewArchiveNamesCommentsAndLevel) {
  qzt::make_dirs("src");
  qzt::make_dirs("Src");
  qzt::write_file("src/a.c", text(50));
  qzt::write_file("Src/A.c", "upper\n");
  std::string abs = file("abs.txt", "abs\n");
  db_zipAdd("src/a.c", "first");
  db_zipAddFile("Src/A.c");
  db_zipAdd(abs.c_str(), nullptr);
  db_zipAddFile("missing.c");  // nothing, not even a warning
  EXPECT_TRUE(lines.empty());
  expect_unzip_ok(zip_);
  auto d = dump_lines(zip_);
  ASSERT_EQ(d.size(), 3u) << dump(zip_);
  EXPECT_EQ(d[0].substr(0, 20), "src/a.c|8|0|5|first|");
  EXPECT_NE(d[0].find("|True|"), std::string::npos) << d[0];  // deflate at level 6
  EXPECT_NE(d[0].find("|line 0 of the debug-out file\\nline 1 "), std::string::npos) << d[0];
  EXPECT_EQ(d[1].substr(0, 15), "Src/A.c|8|0|0||");
  EXPECT_EQ(d[1].substr(d[1].rfind('|')), "|upper\\n");
  EXPECT_EQ(d[2].substr(0, d[2].find('|')), "SYSTEM_ROOT" + abs);
}

// An entry the archive already holds stays byte for byte when later calls,
// or another process given "+", extend the archive.
TEST_F(PackageZip, ExtendedArchiveKeepsEarlierEntries) {
  db_zipAdd(file("one.txt", text(40)).c_str(), "c1");
  auto first = dump_lines(zip_);
  db_zipAddFile(file("two.txt", text(7)).c_str());
  auto probe = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip_,
                         "zipadd=" + file("abs.txt", "from a child\n")});
  EXPECT_EQ(probe.code(), 0);
  EXPECT_EQ(probe.err, "");
  db_zipAddFile(file("three.txt", "3\n").c_str());
  auto after = dump_lines(zip_);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], first[0]);
  EXPECT_EQ(after[1].substr(0, after[1].find('|')), "SYSTEM_ROOT" + (dir_ / "two.txt"));
  EXPECT_EQ(after[2].substr(after[2].rfind('|')), "|from a child\\n");
  EXPECT_EQ(after[3].substr(after[3].rfind('|')), "|3\\n");
  EXPECT_TRUE(lines.empty());
  expect_unzip_ok(zip_);
}

// A "+" archive made by another zip program keeps its entries' data,
// names and comments.
TEST_F(PackageZip, ExtendedForeignArchiveKeepsItsData) {
  std::string pre = file("pre.txt", text(30));
  int status = 0;
  qzt::shell(
      "cd '" + dir_.path() + "' && zip -q p.zip pre.txt && echo 'archive note' | zip -qz p.zip >/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  auto before = dump_lines(zip_);
  db_zipAddFile(file("new.txt", "n\n").c_str());
  auto after = dump_lines(zip_);
  // Name, method, comment, CRC and the data itself; the local header's
  // extra fields may be laid out anew.
  auto strip_digest = [](const std::string &l) {
    size_t end = l.rfind('|');
    size_t dig = l.rfind('|', end - 1);
    return l.substr(0, dig) + l.substr(end);
  };
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(strip_digest(after[0]), strip_digest(before[0]));
  std::string note = qzt::shell("unzip -z '" + zip_ + "'");
  EXPECT_NE(note.find("archive note"), std::string::npos) << note;
  expect_unzip_ok(zip_);
}

// A file added again is a second entry of the same name; names differing in
// case are two entries as well.
TEST_F(PackageZip, SameNameAddsASecondEntry) {
  std::string a = file("a.txt", "old\n");
  db_zipAdd(a.c_str(), "old comment");
  qzt::write_file(a, "new\n");
  db_zipAddFile(a.c_str());
  db_zipAddFile(file("A.txt", "upper\n").c_str());
  auto d = dump_lines(zip_);
  ASSERT_EQ(d.size(), 3u) << dump(zip_);
  std::string name = "SYSTEM_ROOT" + a;
  EXPECT_EQ(d[0].substr(0, name.size() + 20), name + "|8|0|11|old comment|");
  EXPECT_EQ(d[0].substr(d[0].rfind('|')), "|old\\n");
  EXPECT_EQ(d[1].substr(0, name.size() + 8), name + "|8|0|0||");
  EXPECT_EQ(d[1].substr(d[1].rfind('|')), "|new\\n");
  EXPECT_EQ(d[2].substr(0, d[2].find('|')), "SYSTEM_ROOT" + (dir_ / "A.txt"));
  EXPECT_TRUE(lines.empty());
  expect_unzip_ok(zip_);
}

// Names never begin with "/" and never climb out of the archive's root, also
// once "\" has become "/": such a name is the file's absolute path in the
// SYSTEM_ROOT form, resolved. A comment longer than a zip comment can be is
// cut.
TEST_F(PackageZip, EntryNamesAndLongComments) {
  std::string cwd = qzt::shell("pwd -P");
  cwd.pop_back();
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  std::string up = "up-" + std::to_string(getpid()) + ".txt";
  std::string leaf = dir_.path().substr(dir_.path().rfind('/') + 1);
  qzt::make_dirs("sub");
  qzt::make_dirs("tmp");
  const struct {
    std::string file;  // as handed to db_zipAddFile
    std::string made;  // the file to create, when it differs
    std::string name;  // the entry
  } cases[] = {
      {"src.c", "", "src.c"},
      {"b\\s.txt", "", "b/s.txt"},
      {"./sub/x.txt", "", "./sub/x.txt"},
      {"sub/../x.txt", "x.txt", "SYSTEM_ROOT" + cwd + "/x.txt"},
      {"../" + up, "", "SYSTEM_ROOT" + parent + "/" + up},
      {"\\tmp\\x.txt", "", "SYSTEM_ROOT" + cwd + "/tmp/x.txt"},
      {"\\\\z", "", "SYSTEM_ROOT" + cwd + "/z"},
      {"sub\\..\\..\\" + up, "sub\\..\\..\\" + up, "SYSTEM_ROOT" + parent + "/" + up},
      {dir_.path() + "/../" + leaf + "/abs.txt", dir_ / "abs.txt", "SYSTEM_ROOT" + dir_.path() + "/abs.txt"},
      {dir_.path() + "/\\w.txt", dir_ / "\\w.txt", "SYSTEM_ROOT" + dir_.path() + "//w.txt"},
      {dir_.path() + "/./v.txt", dir_ / "v.txt", "SYSTEM_ROOT" + dir_.path() + "/./v.txt"},
  };
  for (const auto &c : cases) {
    std::string made = c.made.empty() ? c.file : c.made;
    qzt::write_file(made, "data of " + c.file + "\n");
    db_zipAddFile(c.file.c_str());
  }
  std::string comment(70000, 'c');
  db_zipAdd("src.c", comment.c_str());
  unlink(("../" + up).c_str());
  auto d = dump_lines(zip_);
  ASSERT_EQ(d.size(), std::size(cases) + 1) << dump(zip_);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(d[i].substr(0, d[i].find('|')), cases[i].name) << cases[i].file;
    EXPECT_EQ(d[i].substr(d[i].rfind('|')), "|data of " + cases[i].file + "\\n") << cases[i].file;
  }
  EXPECT_EQ(d.back().substr(0, 32), "src.c|8|0|65535|cccccccccccccccc");
  expect_unzip_ok(zip_);
  EXPECT_TRUE(lines.empty());
}

TEST_F(PackageZip, FailuresWarnAndTheRunGoesOn) {
  const std::string W = "QZDEBUG (warning): ";
  std::string f = file("f.txt", "f\n");

  gZipPath = "nodir/p.zip";
  db_zipAddFile(f.c_str());
  std::string junk = file("junk.zip", "not an archive");
  gZipPath = junk.c_str();
  db_zipAddFile(f.c_str());
  std::string dir = dir_ / "d.zip";
  qzt::make_dirs(dir);
  gZipPath = dir.c_str();
  db_zipAddFile(f.c_str());
  // Archives this writer cannot extend without guessing are left alone:
  // bytes after the end record, a directory shorter than its count.
  const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  std::string trailing = file("trailing.zip", end_record + "x");
  gZipPath = trailing.c_str();
  db_zipAddFile(f.c_str());
  std::string counted = end_record;
  counted[8] = counted[10] = 1;
  std::string shortdir = file("short.zip", counted);
  gZipPath = shortdir.c_str();
  db_zipAddFile(f.c_str());
  EXPECT_EQ(qzt::read_file(junk), "not an archive");
  EXPECT_EQ(qzt::read_file(trailing), end_record + "x");
  EXPECT_EQ(qzt::read_file(shortdir), counted);
  auto cannot_open = [&](const std::string &zip) {
    return W + "Unable to open package zip file (" + zip + ") for reading to append \"" + f + "\"\n";
  };
  EXPECT_EQ(lines, (std::vector<std::string>{
                       W + "Unable to init package zip file (nodir/p.zip) to add \"" + f + "\"\n",
                       cannot_open(junk),
                       cannot_open(dir),
                       cannot_open(trailing),
                       cannot_open(shortdir),
                   }));
  lines.clear();

  // A file that cannot be read, and one that is not regular (a FIFO would
  // block the run): the archive is still complete and valid.
  gZipPath = zip_.c_str();
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string locked = unreadable_file();
  auto r =
      qzt::run(unprivileged({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip_, "zipadd=" + locked}));
  EXPECT_EQ(r.err, W + "Unable to add archive \"SYSTEM_ROOT" + locked + "\" (from \"" + locked +
                       "\") to package zip (" + zip_ + ")\n");
  db_zipAddFile(fifo.c_str());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       W + "Unable to add archive \"SYSTEM_ROOT" + fifo + "\" (from \"" + fifo +
                           "\") to package zip (" + zip_ + ")\n",
                   }));
  EXPECT_EQ(dump(zip_), "");  // an empty archive
  db_zipAddFile(f.c_str());
  EXPECT_EQ(dump(zip_).substr(0, f.size() + 12), "SYSTEM_ROOT" + f + "|");
  expect_unzip_ok(zip_);
}

// An archive that may be read but not written in place: every later step
// fails with its own warning and the archive is left as it was.
TEST_F(PackageZip, ArchiveThatCannotBeWritten) {
  std::string f = file("f.txt", "f\n");
  db_zipAddFile(f.c_str());
  std::string before = qzt::read_file(zip_);
  chmod(zip_.c_str(), 0444);
  auto r = qzt::run(unprivileged({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip_, "zipadd=" + f}));
  EXPECT_EQ(r.code(), 0);
  const std::string W = "QZDEBUG (warning): ";
  std::string name = "SYSTEM_ROOT" + f;
  EXPECT_EQ(r.err, W + "Unable to covert package zip file (" + zip_ + ") reader to a writer to append \"" +
                       f + "\"\n" + W + "Unable to add archive \"" + name + "\" (from \"" + f +
                       "\") to package zip (" + zip_ + ")\n" + W + "Unable to finalize package zip (" + zip_ +
                       ") after adding \"" + f + "\"\n" + W + "Unable to end package zip (" + zip_ +
                       ") after adding \"" + f + "\"\n");
  EXPECT_EQ(qzt::read_file(zip_), before);
}

// Adding extends the archive where it lies: the same file, every byte before
// the old central directory kept. Through a symbolic link the target is
// made and extended and the link stays a link; a writable archive in a
// directory the program may not write is extended all the same.
TEST_F(PackageZip, ExtendsTheArchiveInPlace) {
  qzt::make_dirs(dir_ / "real");
  std::string target = dir_ / "real/p.zip";
  std::string link = dir_ / "link.zip";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  gZipPath = link.c_str();
  db_zipAddFile(file("one.txt", text(100)).c_str());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  ino_t ino = st.st_ino;
  std::string first = qzt::read_file(target);
  db_zipAddFile(file("two.txt", text(10)).c_str());
  std::string second = qzt::read_file(target);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
  size_t kept = dir_offset(first);
  EXPECT_EQ(second.substr(0, kept), first.substr(0, kept));

  ASSERT_EQ(chmod((dir_ / "real").c_str(), 0555), 0);
  auto r = qzt::run(unprivileged(
      {qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + target, "zipadd=" + file("3.txt", "3\n")}));
  chmod((dir_ / "real").c_str(), 0755);
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(qzt::read_file(target).substr(0, dir_offset(second)), second.substr(0, dir_offset(second)));
  auto d = dump_lines(target);
  ASSERT_EQ(d.size(), 3u) << dump(target);
  EXPECT_EQ(d[2].substr(d[2].rfind('|')), "|3\\n");
  expect_unzip_ok(target);
  EXPECT_TRUE(lines.empty());
}

// An addition that fails leaves the archive byte for byte as it was: a file
// that cannot be read, and a write that fails half-way through the data
// (the file-size limit), after which the directory is written back where it
// was and the data beyond it cut off.
TEST_F(PackageZip, FailedAdditionLeavesTheArchiveAsItWas) {
  const std::string W = "QZDEBUG (warning): ";
  db_zipAdd(file("one.txt", text(20)).c_str(), "c");
  std::string before = qzt::read_file(zip_);
  std::string locked = unreadable_file();
  auto u =
      qzt::run(unprivileged({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip_, "zipadd=" + locked}));
  EXPECT_EQ(u.err, W + "Unable to add archive \"SYSTEM_ROOT" + locked + "\" (from \"" + locked +
                       "\") to package zip (" + zip_ + ")\n");
  EXPECT_EQ(qzt::read_file(zip_), before);

  std::string big = file("big.bin", noise(400000, 7));
  auto r = qzt::run({qzt::probe_path("qzdebug_cmd"), "fsize=" + std::to_string(before.size() + 100000),
                     "--qzdebug=zip:+" + zip_, "zipadd=" + big});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, W + "Unable to add archive \"SYSTEM_ROOT" + big + "\" (from \"" + big +
                       "\") to package zip (" + zip_ + ")\n");
  EXPECT_EQ(qzt::read_file(zip_), before);
  expect_unzip_ok(zip_);
}

// An archive whose entry count needs the zip64 end records (written here by
// Python) is extended, and so is what this writer then wrote.
TEST_F(PackageZip, ExtendsAZip64Archive) {
  python_zip64(zip_);
  auto [a, b] = add_two_files();
  std::string out = qzt::shell(
      "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nn = z.namelist()\n"
      "print(len(n), n[65535], n[-2], n[-1], z.read(n[-2]) == b\"a\\n\", z.testzip())' '" +
      zip_ + "' 2>&1");
  EXPECT_EQ(out, "65538 e65535 SYSTEM_ROOT" + a + " SYSTEM_ROOT" + b + " True None\n");
  expect_unzip_ok(zip_);
}

// Adders in separate processes that share one archive through "zip:+", as
// parallel compiles do, take turns: every entry of every process is there
// once and complete, also when the archive did not exist before they began.
TEST_F(PackageZip, ParallelAddersShareOneArchive) {
  const int procs = 8, each = 30;
  std::string cmd;
  for (int p = 0; p < procs; p++) {
    cmd += "'" + qzt::probe_path("qzdebug_cmd") + "' '--qzdebug=zip:+" + zip_ + "'";
    for (int j = 0; j < each; j++) {
      std::string f = file("p" + std::to_string(p) + "-" + std::to_string(j) + ".bin",
                           noise(20000 + 100 * j, (uint32_t)(p * 1000 + j)));
      cmd += " 'zipadd=" + f + "'";
    }
    cmd += " >'" + (dir_ / ("out" + std::to_string(p))) + "' 2>&1 &\n";
  }
  cmd += "wait\n";
  qzt::shell(cmd);
  for (int p = 0; p < procs; p++)
    EXPECT_EQ(qzt::read_file(dir_ / ("out" + std::to_string(p))), "done\n") << p;
  expect_unzip_ok(zip_);
  std::string out = qzt::shell(
      "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nn = z.infolist()\n"
      "same = all(open(i.filename[11:], \"rb\").read() == z.read(i) for i in n)\n"
      "print(len(n), len(set(i.filename for i in n)), same)' '" +
      zip_ + "' 2>&1");
  EXPECT_EQ(out, std::to_string(procs * each) + " " + std::to_string(procs * each) + " True\n");
}

// Entries that begin beyond 4 GiB get their offset in a zip64 field, and the
// directory then needs the zip64 end records. The archive starts with a
// stored entry of 4 GiB of zero bytes, written as a hole.
TEST_F(PackageZip, EntriesBeyondFourGiB) {
  const char fixture[] = R"PY(
import struct, sys
N = 1 << 32
name = b"zeros"
crc = 0xd202ef8d  # CRC-32 of 4 GiB of zero bytes
sizes = struct.pack("<HHQQ", 1, 16, N, N)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(name), len(sizes)) + name + sizes)
    f.seek(f.tell() + N)
    at = f.tell()
    f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF,
                        0xFFFFFFFF, len(name), len(sizes), 0, 0, 0, 0, 0) + name + sizes)
    size = f.tell() - at
    end64 = f.tell()
    f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, size, at))
    f.write(struct.pack("<IIQI", 0x07064b50, 0, end64, 1))
    f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, size, 0xFFFFFFFF, 0))
)PY";
  qzt::write_file(dir_ / "fixture.py", fixture);
  int status = 0;
  qzt::shell("python3 '" + (dir_ / "fixture.py") + "' '" + zip_ + "'", &status);
  ASSERT_EQ(status, 0);
  auto [a, b] = add_two_files();
  std::string out = qzt::shell(
      "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nn = z.infolist()\n"
      "print([i.filename for i in n], n[1].header_offset - (1 << 32), z.read(n[1]), len(z.read(n[2])))' '" +
      zip_ + "' 2>&1");
  EXPECT_EQ(out, "['zeros', 'SYSTEM_ROOT" + a + "', 'SYSTEM_ROOT" + b + "'] 55 b'a\\n' " +
                     std::to_string(text(3).size()) + "\n");
  qzt::shell("unzip -tq '" + zip_ + "' 'SYSTEM_ROOT" + a + "' 'SYSTEM_ROOT" + b + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

// An addition of a file of tens of megabytes, killed before each of many of
// its steps, from the copy of the directory to the commit, and in the
// middle of long writes: every time the archive is one that both readers
// accept, with every earlier entry as it was, and later additions extend it
// as it is.
TEST_F(PackageZip, AdditionKilledAtAnyMomentKeepsEveryEarlierEntry) {
  std::string expected = three_entries();
  std::string before = qzt::read_file(zip_);
  std::string big = file("big.bin", mixed(24 << 20, 5));
  auto steps = trace_addition(zip_, big);
  size_t first = 0;
  while (first < steps.size() && steps[first].kind != "pwrite")
    first++;
  ASSERT_LT(first + 40, steps.size());
  // Kills before steps spread from the first write to the commit, before
  // each of the last steps, and in the middle of long writes.
  std::vector<std::pair<long, std::string>> moments;
  const size_t spread = 24, last = steps.size() - 1;
  for (size_t i = 0; i < spread; i++)
    moments.push_back({steps[first + i * (last - first) / (spread - 1)].k, "kill"});
  for (size_t i = last - 3; i < last; i++)
    moments.push_back({steps[i].k, "kill"});
  for (size_t i = first, cuts = 0; i < last && cuts < 6; i++)
    if (steps[i].kind == "pwrite" && steps[i].n > 8192 && i >= first + cuts * (last - first) / 6) {
      moments.push_back({steps[i].k, "kill/2"});
      cuts++;
    }
  std::sort(moments.begin(), moments.end());
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
  ASSERT_GE(moments.size(), 20u);

  std::vector<std::string> killed, names;
  for (const auto &[k, action] : moments) {
    names.push_back(std::to_string(k) + ":" + action);
    killed.push_back(dir_ / ("killed-" + std::to_string(killed.size()) + ".zip"));
    qzt::write_file(killed.back(), before);
    auto r = zip_steps(killed.back(), big, {names.back()});
    EXPECT_EQ(r.signal(), SIGKILL) << names.back() << ": " << r.out << r.err;
    EXPECT_EQ(unzip_fault(killed.back()), "") << names.back();
  }
  auto seen = listings(killed);
  for (size_t i = 0; i < killed.size(); i++)
    EXPECT_EQ(seen[i], expected) << names[i];

  std::string more = file("more.txt", "more\n");
  for (const auto &zip : killed) {
    gZipPath = zip.c_str();
    db_zipAddFile(more.c_str());
    EXPECT_EQ(unzip_fault(zip), "");
  }
  EXPECT_TRUE(lines.empty());
  seen = listings(killed);
  for (size_t i = 0; i < killed.size(); i++)
    EXPECT_EQ(seen[i].substr(0, expected.size() + 13 + more.size()), expected + " SYSTEM_ROOT" + more + "=")
        << names[i];
}

// Readers that take no lock, `unzip -t` and Python's zipfile, look at the
// archive while the adder is stopped before each step of an addition and
// in the middle of each long write: they always find the earlier entries,
// and after the commit the new one too.
TEST_F(PackageZip, ReadersSeeACompleteArchiveThroughoutAnAddition) {
  std::string expected = three_entries();
  std::string input = file("input.bin", noise(1 << 20, 9));
  auto steps = trace_addition(zip_, input);
  std::vector<std::string> plan;
  for (const auto &s : steps)
    plan.push_back(std::to_string(s.k) + (s.kind == "pwrite" && s.n > 8192 ? ":stop/2" : ":stop"));
  std::vector<std::string> snapshots, faults;
  qzt::RunOptions opt;
  opt.on_stop = [&] {
    std::string fault = unzip_fault(zip_);
    if (!fault.empty())
      faults.push_back("at stop " + std::to_string(snapshots.size()) + ": " + fault);
    snapshots.push_back(dir_ / ("seen-" + std::to_string(snapshots.size()) + ".zip"));
    qzt::shell("cp --sparse=always '" + zip_ + "' '" + snapshots.back() + "'");
  };
  auto r = zip_steps(zip_, input, plan, opt);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshots.size(), plan.size());
  EXPECT_EQ(faults, std::vector<std::string>{});
  auto seen = listings(snapshots);
  for (size_t i = 0; i < seen.size(); i++)
    EXPECT_EQ(seen[i], expected) << plan[i];
  EXPECT_EQ(unzip_fault(zip_), "");
  EXPECT_EQ(listings({zip_})[0].substr(0, expected.size() + 12), expected + " SYSTEM_ROOT");
}

// An addition whose writes fail at any point leaves the archive byte for
// byte as it was, also one that Python wrote with zip64 end records: under
// file-size limits anywhere from the old end of the archive to the
// furthest byte that the addition writes (with SIGXFSZ ignored, and at its
// default, which ends the process at a write beyond the limit), with each
// write or truncation failing in turn, the input's read failing, and an
// input that cannot be opened.
TEST_F(PackageZip, FailedWritesLeaveTheArchiveByteForByte) {
  const std::string W = "QZDEBUG (warning): ";
  three_entries();
  std::string py = dir_ / "python64.zip";
  python_zip64(py);
  std::string input = file("in.bin", noise(20000, 3)), locked = unreadable_file();
  std::string work = dir_ / "work.zip";
  auto add_warning = [&](const std::string &f) {
    return W + "Unable to add archive \"SYSTEM_ROOT" + f + "\" (from \"" + f + "\") to package zip (" + work +
           ")\n";
  };
  const std::string finalize_warning =
      W + "Unable to finalize package zip (" + work + ") after adding \"" + input + "\"\n";
  for (const std::string &zip : {zip_, py}) {
    std::string before = qzt::read_file(zip);
    auto steps = trace_addition(zip, input);
    // The limits reach the furthest byte that the addition writes.
    long long old_end = (long long)before.size(), far_end = old_end;
    for (const auto &s : steps)
      if (s.kind == "pwrite")
        far_end = std::max(far_end, s.at + s.n);
    auto expect_as_before = [&](const std::string &what, const qzt::RunResult &r,
                                const std::string &warning) {
      EXPECT_EQ(r.code(), 0) << what;
      EXPECT_EQ(r.err, warning) << what;
      EXPECT_TRUE(qzt::read_file(work) == before) << zip << ": " << what;
    };
    const int limits = 16;
    for (int i = 0; i < limits; i++) {
      std::string limit = std::to_string(old_end + i * (far_end - 1 - old_end) / (limits - 1));
      qzt::write_file(work, before);
      if (i % 2 == 0)
        expect_as_before("limit " + limit, zip_steps(work, input, {"fsize=" + limit}), add_warning(input));
      else
        expect_as_before("limit " + limit + ", SIGXFSZ ignored",
                         qzt::run({qzt::probe_path("qzdebug_cmd"), "fsize=" + limit, "--qzdebug=zip:+" + work,
                                   "zipadd=" + input}),
                         add_warning(input));
    }
    for (size_t i = 0; i < steps.size(); i++) {
      if (steps[i].kind == "pread" || steps[i].kind == "flock")
        continue;
      qzt::write_file(work, before);
      // The last two steps write the new directory and commit it.
      expect_as_before("step " + std::to_string(steps[i].k) + " " + steps[i].kind + " failing",
                       zip_steps(work, input, {std::to_string(steps[i].k) + ":fail"}),
                       i + 2 >= steps.size() ? finalize_warning : add_warning(input));
    }
    qzt::write_file(work, before);
    expect_as_before("unreadable input",
                     qzt::run(unprivileged(
                         {qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + work, "zipadd=" + locked})),
                     add_warning(locked));
  }
}

// On a full file system, an addition to an archive fails with the archive
// byte for byte as it was, whatever room is left, until there is room for
// the whole addition; a new archive that cannot be written blocks no later
// run once there is room.
TEST_F(PackageZip, FullFileSystemLeavesTheArchiveAsItWas) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a small file system needs root";
  // A mount namespace of this test's own: the mount goes with the process.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
  std::string small = dir_ / "small";
  qzt::make_dirs(small);
  ASSERT_EQ(mount("qztest", small.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() {
      umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{small};
  const long page = sysconf(_SC_PAGESIZE);
  std::string filler = small + "/filler";
  auto leave_free = [&](long pages) {
    unlink(filler.c_str());
    struct statvfs v;
    ASSERT_EQ(statvfs(small.c_str(), &v), 0);
    long room = (long)(v.f_bavail * v.f_frsize / (unsigned long)page) - pages;
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(room > 0 ? fallocate(fd, 0, 0, (off_t)room * page) : 0, 0) << strerror(errno);
    close(fd);
  };

  const std::string W = "QZDEBUG (warning): ";
  std::string expected = three_entries();
  std::string py = dir_ / "python64.zip";
  python_zip64(py);
  std::string input = file("in.bin", noise(20000, 3));
  std::string work = small + "/work.zip";
  const std::string add_warning = W + "Unable to add archive \"SYSTEM_ROOT" + input + "\" (from \"" + input +
                                  "\") to package zip (" + work + ")\n";
  const std::string finalize_warning =
      W + "Unable to finalize package zip (" + work + ") after adding \"" + input + "\"\n";
  for (const std::string &zip : {zip_, py}) {
    std::string before = qzt::read_file(zip);
    auto steps = trace_addition(zip, input);
    auto copy = std::find_if(steps.begin(), steps.end(), [](const Step &s) { return s.kind == "pwrite"; });
    ASSERT_NE(copy, steps.end());
    // Every room from none to a few pages more than the directory's copy
    // and the entry take: the first pages one by one, then in steps, and
    // the last pages one by one again.
    long needed = (copy->n + steps.back().n - (long long)before.size()) / page + 4;
    int failures = 0;
    bool added = false;
    for (long free_pages = 0; free_pages <= needed && !added; free_pages++) {
      if (free_pages >= 8 && free_pages < needed - 12 && free_pages % std::max(1L, needed / 16) != 0)
        continue;
      unlink(work.c_str());
      unlink(filler.c_str());
      qzt::write_file(work, before);
      leave_free(free_pages);
      auto r = zip_steps(work, input);
      EXPECT_EQ(r.code(), 0);
      added = r.err.empty();
      if (!added) {
        failures++;
        EXPECT_TRUE(r.err == add_warning || r.err == finalize_warning)
            << free_pages << " pages free: " << r.err;
        EXPECT_TRUE(qzt::read_file(work) == before) << zip << ": " << free_pages << " pages free";
      }
    }
    EXPECT_TRUE(added) << zip;
    EXPECT_GE(failures, 2) << zip;
    EXPECT_EQ(unzip_fault(work), "");
  }

  std::string fresh = small + "/new.zip";
  leave_free(0);
  auto r = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + fresh, "zipadd=" + input});
  EXPECT_NE(r.err, "");
  unlink(filler.c_str());
  r = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + fresh, "zipadd=" + input});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(unzip_fault(fresh), "");
  EXPECT_EQ(listings({fresh})[0].substr(0, 15), "ok SYSTEM_ROOT" + input.substr(0, 1));
}

// A new archive that could not be written (a file-size limit of 10 bytes,
// with SIGXFSZ ignored and at its default) leaves nothing at its path that
// a later run refuses, and no temporary file; an empty file at the path is
// an empty archive.
TEST_F(PackageZip, AnArchiveThatCouldNotBeMadeBlocksNoLaterRun) {
  std::string f = file("f.txt", "f\n");
  std::string entry = "ok SYSTEM_ROOT" + f + "=";
  for (int keep_signal : {0, 1}) {
    qzt::TempDir where{"limited"};
    std::string zip = where / "p.zip";
    auto r =
        keep_signal
            ? zip_steps(zip, f, {"fsize=10"})
            : qzt::run({qzt::probe_path("qzdebug_cmd"), "fsize=10", "--qzdebug=zip:+" + zip, "zipadd=" + f});
    EXPECT_EQ(r.code(), 0) << keep_signal;
    EXPECT_NE(r.err, "");
    EXPECT_EQ(qzt::shell("ls -A '" + where.path() + "'"), qzt::exists(zip) ? "p.zip\n" : "");
    r = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip, "zipadd=" + f});
    EXPECT_EQ(r.err, "") << keep_signal;
    EXPECT_EQ(unzip_fault(zip), "");
    EXPECT_EQ(listings({zip})[0].substr(0, entry.size()), entry);
  }

  std::string empty = file("empty.zip", "");
  gZipPath = empty.c_str();
  db_zipAddFile(f.c_str());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(unzip_fault(empty), "");
  EXPECT_EQ(listings({empty})[0].substr(0, entry.size()), entry);
}

// Two adders through a dangling link: the first makes the link's target
// (empty) and is stopped before it has the lock; the second finds that
// empty target, takes it as an empty archive and adds its file; the first
// then adds its own after it.
TEST_F(PackageZip, AddersThroughADanglingLinkKeepBothEntries) {
  std::string first = file("first.txt", "first\n"), second = file("second.txt", "second\n");
  std::string probe_link = dir_ / "probe-link.zip";
  ASSERT_EQ(symlink((dir_ / "probe-target.zip").c_str(), probe_link.c_str()), 0);
  std::string log = dir_ / "steps.log";
  zip_steps(probe_link, first, {"log=" + log});
  auto steps = read_steps(log);
  auto lock = std::find_if(steps.begin(), steps.end(), [](const Step &s) { return s.kind == "flock"; });
  ASSERT_NE(lock, steps.end());

  std::string link = dir_ / "link.zip", target = dir_ / "target.zip";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  qzt::RunResult other;
  qzt::RunOptions opt;
  opt.on_stop = [&] {
    other = qzt::run({qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + link, "zipadd=" + second});
  };
  auto r = zip_steps(link, first, {std::to_string(lock->k) + ":stop"}, opt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(unzip_fault(target), "");
  std::string listing = listings({target})[0];
  EXPECT_EQ(listing.substr(0, 15 + second.size()), "ok SYSTEM_ROOT" + second + "=");
  EXPECT_NE(listing.find(" SYSTEM_ROOT" + first + "="), std::string::npos) << listing;
}

// The archive added to itself: the addition reads the archive as it was
// when it began, ends, and the entry holds exactly those bytes.
TEST_F(PackageZip, AddingTheArchiveToItselfEnds) {
  std::string expected = three_entries();
  std::string before = file("before.zip", qzt::read_file(zip_));
  // Without the end, the archive would grow until this limit.
  auto r = qzt::run({qzt::probe_path("qzdebug_cmd"), "fsize=" + std::to_string(64 << 20),
                     "--qzdebug=zip:+" + zip_, "zipadd=" + zip_});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(unzip_fault(zip_), "");
  std::string out = qzt::shell(
      "python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nn = z.infolist()\n"
      "print(len(n), n[-1].filename, z.read(n[-1]) == open(sys.argv[2], \"rb\").read())' '" +
      zip_ + "' '" + before + "' 2>&1");
  EXPECT_EQ(out, "4 SYSTEM_ROOT" + zip_ + " True\n");
}

// A name that is valid UTF-8 beyond ASCII carries the language-encoding
// flag (general-purpose bit 11), so readers take it as UTF-8; any other
// name is stored as it is, without the flag.
TEST_F(PackageZip, NamesInUtf8CarryTheLanguageFlag) {
  const struct {
    std::string name;
    bool utf8;
  } cases[] = {
      {"u/\xc3\xa9-\xc3\xbc.txt", true},       // é and ü
      {"smile-\xf0\x9f\x98\x80.txt", true},    // U+1F600
      {"plain.txt", false},                    // ASCII
      {"latin1-\xe9.txt", false},              // é in Latin-1
      {"overlong-\xc0\xaf.txt", false},        // '/' in two bytes
      {"surrogate-\xed\xa0\x80.txt", false},   // U+D800
      {"beyond-\xf4\x90\x80\x80.txt", false},  // above U+10FFFF
      {"cut-\xe2\x82.txt", false},             // a sequence cut short
  };
  qzt::make_dirs("u");
  std::string expected;
  for (const auto &c : cases) {
    qzt::write_file(c.name, c.name);
    db_zipAddFile(c.name.c_str());
    std::string hex;
    for (unsigned char ch : c.name)
      hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
    expected += std::string(c.utf8 ? "1 " : "0 ") + hex + "\n";
  }
  EXPECT_TRUE(lines.empty());
  std::string out = qzt::shell(
      "python3 -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    utf8 = i.flag_bits >> 11 & 1\n"
      "    print(utf8, i.filename.encode(\"utf-8\" if utf8 else \"cp437\").hex())' '" +
      zip_ + "' 2>&1");
  EXPECT_EQ(out, expected);
  expect_unzip_ok(zip_);
}

// A libz.so.1 that lacks zlib's calls, first on the library path, is passed
// over and closed again; the library with every call makes the archive.
TEST_F(PackageZip, ALibzWithoutZlibsCallsIsPassedOver) {
  std::string stubs = qzt::build_path("tests/stubs");
  ASSERT_TRUE(qzt::exists(stubs + "/libz.so.1"));
  std::string f = file("f.txt", text(10));
  qzt::RunOptions opt;
  opt.env = {"LD_LIBRARY_PATH=" + stubs};
  auto r = zip_steps(zip_, f, {}, opt);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("done\nlibz /"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(stubs), std::string::npos) << r.out;
  EXPECT_EQ(unzip_fault(zip_), "");
  EXPECT_EQ(listings({zip_})[0].substr(0, 15 + f.size()), "ok SYSTEM_ROOT" + f + "=");
}
