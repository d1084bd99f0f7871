// The package zip: entries of a new archive (names, comments, deflate level
// 6), an extended archive keeping its earlier entries, a replaced entry, and
// every failure a warning with the run going on. Archives are checked with
// `unzip -t` and Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

class PackageZip : public ::testing::Test {
 protected:
  void SetUp() override {
    qzt::write_file(dir_ / "dump.py", kDump);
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
  qzt::TempDir dir_{"qzdebug"};
  std::string zip_;
};

std::string text(int lines_of) {
  std::string s;
  for (int i = 0; i < lines_of; i++)
    s += "line " + std::to_string(i) + " of the debug-out file\n";
  return s;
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

// A file added again replaces its entry; names differing in case are two.
TEST_F(PackageZip, SameNameReplacesCaseDiffers) {
  std::string a = file("a.txt", "old\n");
  db_zipAdd(a.c_str(), "old comment");
  qzt::write_file(a, "new\n");
  db_zipAddFile(a.c_str());
  db_zipAddFile(file("A.txt", "upper\n").c_str());
  auto d = dump_lines(zip_);
  ASSERT_EQ(d.size(), 2u) << dump(zip_);
  EXPECT_EQ(d[0].substr(0, d[0].find('|') + 8), "SYSTEM_ROOT" + a + "|8|0|0||");  // no old comment
  EXPECT_EQ(d[0].substr(d[0].rfind('|')), "|new\\n");
  EXPECT_EQ(d[1].substr(0, d[1].find('|')), "SYSTEM_ROOT" + (dir_ / "A.txt"));
  EXPECT_TRUE(lines.empty());
}

// Names never climb out of the archive's root; "\" becomes "/"; a comment
// longer than a zip comment can be is cut.
TEST_F(PackageZip, EntryNamesAndLongComments) {
  qzt::make_dirs("sub");
  qzt::write_file("x.txt", "x\n");
  qzt::write_file("b\\s.txt", "b\n");
  std::string up = "../up-" + std::to_string(getpid()) + ".txt";
  qzt::write_file(up, "up\n");
  std::string cwd = qzt::shell("pwd -P");
  cwd.pop_back();
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  db_zipAddFile("sub/../x.txt");
  db_zipAddFile("b\\s.txt");
  db_zipAddFile(up.c_str());
  std::string twisted = dir_.path() + "/../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/abs.txt";
  file("abs.txt", "abs\n");
  db_zipAddFile(twisted.c_str());
  std::string comment(70000, 'c');
  db_zipAdd("x.txt", comment.c_str());
  unlink(up.c_str());
  std::string all = dump(zip_);
  EXPECT_NE(all.find("b/s.txt|"), std::string::npos) << all;
  EXPECT_NE(all.find("SYSTEM_ROOT" + parent + up.substr(2) + "|"), std::string::npos) << all;
  EXPECT_NE(all.find("SYSTEM_ROOT" + dir_.path() + "/abs.txt|"), std::string::npos) << all;
  EXPECT_EQ(all.find(".."), std::string::npos) << all;
  EXPECT_NE(all.find("x.txt|8|0|65535|cccc"), std::string::npos) << all;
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
  std::string empty = file("empty.zip", "");
  gZipPath = empty.c_str();
  db_zipAddFile(f.c_str());
  std::string dir = dir_ / "d.zip";
  qzt::make_dirs(dir);
  gZipPath = dir.c_str();
  db_zipAddFile(f.c_str());
  EXPECT_EQ(qzt::read_file(junk), "not an archive");
  EXPECT_EQ(qzt::read_file(empty), "");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                W + "Unable to init package zip file (nodir/p.zip) to add \"" + f + "\"\n",
                W + "Unable to open package zip file (" + junk + ") for reading to append \"" + f + "\"\n",
                W + "Unable to open package zip file (" + empty + ") for reading to append \"" + f + "\"\n",
                W + "Unable to open package zip file (" + dir + ") for reading to append \"" + f + "\"\n",
            }));
  lines.clear();

  // A file that cannot be read, and one that is not regular (a FIFO would
  // block the run): the archive is still complete and valid.
  gZipPath = zip_.c_str();
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  db_zipAddFile("/proc/self/mem");
  db_zipAddFile(fifo.c_str());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       W +
                           "Unable to add archive \"SYSTEM_ROOT/proc/self/mem\" (from \"/proc/self/mem\") to "
                           "package zip (" +
                           zip_ + ")\n",
                       W + "Unable to add archive \"SYSTEM_ROOT" + fifo + "\" (from \"" + fifo +
                           "\") to package zip (" + zip_ + ")\n",
                   }));
  EXPECT_EQ(dump(zip_), "");  // an empty archive
  db_zipAddFile(f.c_str());
  EXPECT_EQ(dump(zip_).substr(0, f.size() + 12), "SYSTEM_ROOT" + f + "|");
  expect_unzip_ok(zip_);
}

// An archive that may be read but not written in place: every later step
// fails with its own warning and the archive is left as it was. The probe
// runs without the capabilities that let root write a read-only file.
TEST_F(PackageZip, ArchiveThatCannotBeWritten) {
  std::string f = file("f.txt", "f\n");
  db_zipAddFile(f.c_str());
  std::string before = qzt::read_file(zip_);
  chmod(zip_.c_str(), 0444);
  std::vector<std::string> cmd = {qzt::probe_path("qzdebug_cmd"), "--qzdebug=zip:+" + zip_, "zipadd=" + f};
  if (geteuid() == 0)
    cmd.insert(cmd.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"});
  auto r = qzt::run(cmd);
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
