// The toolchain file probes and file kinds: extension lists, intermediate
// code, object records, libraries, ELF32 machines, program metadata, and the
// kind sets of fileid and scan with their trace lines.
#include "fileutils.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qzdebug.h"
#include "stringcache.h"
#include "support.h"

namespace {

// ---- Trace capture ---------------------------------------------------------

// "" when every entry line of the texts is closed by an exit line of the
// same function, innermost first, and no exit line comes without its entry;
// else the first fault.
std::string unbalanced(const std::vector<std::string> &texts) {
  std::vector<std::string> open;
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string &t = texts[i];
    if (t.rfind("ENTER ", 0) == 0) {
      open.push_back(t.substr(6, t.find('(') - 6));
    } else if (t.rfind("EXIT ", 0) == 0) {
      std::string name = t.substr(5, t.find("()") - 5);
      if (open.empty() || open.back() != name)
        return "line " + std::to_string(i) + " \"" + t + "\" closes " +
               (open.empty() ? "nothing" : open.back());
      open.pop_back();
    }
  }
  return open.empty() ? "" : open.back() + " is never left";
}

// Traces of this process go to a fresh file while the object lives. Every
// traced call must leave the depth where it found it, and every entry line
// written meanwhile must be closed by its own exit line.
class Traced : public qzt::Traced {
 public:
  explicit Traced(uint32_t flags = DBF_TRACE) : qzt::Traced(flags) {}
  ~Traced() {
    EXPECT_EQ(trace_getDepth(), 0u) << "an entry line without its exit line";
    EXPECT_EQ(unbalanced(texts()), "");
  }
};

// ---- Fixture builders --------------------------------------------------------

const std::string kMarker = "DELVANE Software Intermediate Code";

// The first line is 15 bytes of version text, the 34-byte marker and a newline. With the 30-byte
// body the text has 80 bytes, more than the 60 the stream probe reads, so a probe stops in the
// middle of it.
std::string p1_text() {
  return "Version 3.14.1 " + kMarker + "\nbody of the intermediate code\n";
}

// Low byte first, and bits above 16 are dropped: 513 (0x0201) becomes the bytes 01 02. The braces
// build a string of exactly two chars, so a zero byte is kept instead of ending the string.
std::string le16(unsigned v) {
  return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}

// The low half goes first, so the four bytes are little-endian throughout: 0x00020001 becomes 01
// 00 02 00.
std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// The two-byte length counts the body alone, not the type byte after it, so a record takes 3 bytes
// more than its body. A SYM record with body "12345" is 05 00, the type and five bytes, 8 in all.
// A body over 65535 bytes would not fit the length field.
std::string record(unsigned type, const std::string &body) {
  return le16((unsigned)body.size()) + std::string(1, (char)type) + body;
}

// A small object file: a few records, then END.
std::string obj_text() {
  // The TEXT body is exactly 512 bytes, the longest that getrec accepts, so each test using this
  // object also covers the upper limit. The four records take 8 + 43 + 515 + 3 = 569 bytes.
  return record(OBJ_IDENT, "ident") + record(OBJ_PSECT, std::string(40, 'p')) +
         record(OBJ_TEXT, std::string(512, '\xAA')) + record(OBJ_END, "");
}

// One library member as library() writes it. The name and symbols go into the directory at the
// front and the contents into the area behind it. The counts and sizes are derived from these
// fields, so a damaged library has to be made by cutting the finished string.
struct Module {
  std::string name;
  std::vector<std::string> symbols;
  std::string contents;
};

// Layout: "LB" and a 16-bit module count, then one directory entry per module, then the contents.
// An entry has 12 fixed bytes (two letters, the 16-bit symbol count, the 32-bit contents size,
// four letters), the name with its NUL, and for each symbol one byte 0x01, its text and a NUL.
std::string library(const std::vector<Module> &mods) {
  std::string out = "LB" + le16((unsigned)mods.size());
  for (const Module &m : mods) {
    out += "dd" + le16((unsigned)m.symbols.size()) + le32((uint32_t)m.contents.size()) + "xxxx";
    // The NUL is appended as a char. The string literal "\0" would append nothing, because it
    // would be taken as an empty C string.
    out += m.name + '\0';
    for (const std::string &s : m.symbols)
      out += std::string("\x01") + s + '\0';
  }
  // The contents follow the whole directory, in the same order as the entries. No offsets are
  // stored, so a module's place follows from the end of the directory plus the sizes of the
  // modules before it.
  for (const Module &m : mods)
    out += m.contents;
  return out;
}

// One module of each kind, with two symbols and then one. The directory probe reports 3 for it,
// while fileid and scan give it different kinds depending on the extension.
std::string lib_both() {
  return library({{"first", {"_main", "_f"}, obj_text()}, {"second", {"_g"}, p1_text()}});
}
// The second module has no symbols, so its directory entry ends right after the name and the
// reader must cope with a symbol count of zero.
std::string lib_p1() {
  return library({{"one", {"_a"}, p1_text()}, {"two", {}, p1_text()}});
}
std::string lib_obj() {
  return library({{"one", {"_a", "_b", "_c"}, obj_text()}});
}

// A 52-byte ELF32 file header of a relocatable file for the machine; data
// encoding 1 (little-endian) or 2 (big-endian, the machine still stored
// little-endian, which is all the probe reads).
std::string elf_header(unsigned machine, unsigned cls = 1, unsigned data = 1) {
  // Starting from 52 zero bytes leaves the unset fields, such as entry point and table offsets, at
  // zero, so the header describes a file without sections or segments.
  std::string h(52, '\0');
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = (char)cls, h[5] = (char)data, h[6] = 1;
  // Writes a 16-bit field in the byte order announced in h[5], so that readelf accepts the header
  // in both encodings. The machine at offset 18 deliberately bypasses this helper.
  auto put16 = [&](size_t at, unsigned v) {
    if (data == 2)
      h[at] = (char)(v >> 8), h[at + 1] = (char)(v & 0xFF);
    else
      h[at] = (char)(v & 0xFF), h[at + 1] = (char)(v >> 8);
  };
  put16(16, 1);  // ET_REL
  h[18] = (char)(machine & 0xFF), h[19] = (char)(machine >> 8);
  // The version is a four-byte field at offset 20 holding 1. Its low byte is at 20 in
  // little-endian and at 23 in big-endian order, so one of the two assignments sets the 1 and the
  // other writes a zero.
  h[20] = data == 2 ? 0 : 1;  // e_version
  h[23] = data == 2 ? 1 : 0;
  put16(40, 52);  // e_ehsize
  put16(46, 40);  // e_shentsize
  return h;
}

// The smallest program-metadata file: the header and eight empty sections.
std::string metadata_text() {
  // The title block has a fixed width of 128 bytes: 64 bytes of text and 64 NULs. A title longer
  // than 128 bytes would wrap the unsigned subtraction and ask for an enormous string.
  std::string title = "\nTovrane Selvik QZ5 V2.40 program metadata\nMetadata format V1.1\n";
  std::string out = "!QZ5META" + title + std::string(128 - title.size(), '\0');
  out += le16(1) + le16(1) + std::string(128, '\0');
  // The section names are 8 bytes each, with a trailing blank where the word is shorter, and each
  // is followed by a four-byte zero. That makes 12 bytes per section and 8 + 128 + 4 + 128 + 96 =
  // 364 bytes for the file.
  for (const char *magic :
       {"GENATTRS", "PRFATTRS", "SCFATTRS", "FCALLEES", "FUNCTNS ", "INTROOTS", "INTLVLS ", "SYMBOLS "})
    out += std::string(magic) + le32(0);
  return out;
}

// Text that none of the probes accepts. Read as an object record, "jus" would mean a body of
// 0x756A bytes and type 's', both out of range.
const std::string kJunk = "just some text\nnothing the toolchain knows\n";

// ---- Extension lists -----------------------------------------------------------

TEST(FileutilsValidExt, MatchesTheTextAfterTheLastDotExactly) {
  // A null want means that valid_ext must return null. The list separators may be mixed and
  // repeated, and a null path or list counts as no match.
  struct Case {
    const char *path, *list, *want;
  } cases[] = {
      {"x.o", "obj:o", "o"},
      {"dir/x.obj", "obj:o", "obj"},
      {"x.O", "obj:o", nullptr},         // case matters
      {"x.lpp", "lib;lpp,a", "lpp"},     // any of the three separators
      {"x.a", "::lib,,a;", "a"},         // empty items vanish
      {"dir.o/file", "obj:o", nullptr},  // the dot of a directory name
      {"x.tar.o", "o", "o"},             // only the last dot counts
      {"noext", "o", nullptr},
      {"x.", "o", nullptr},
      {"x.oo", "o", nullptr},
      {nullptr, "o", nullptr},
      {"x.o", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    const char *got = valid_ext(c.path, c.list);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << (c.path ? c.path : "(null)");
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_STREQ(got, c.want);
      // EXPECT_EQ on two char pointers compares addresses, not text. The result must therefore be
      // the string held by the cache, not a pointer into the path or the list.
      EXPECT_EQ(got, cache_string(c.want)) << "the cached list item";
    }
  }
}

// The items are tried in list order, so "lib" and "lpp" each leave a mismatch line before "a" is
// found. The second path ends in a dot, which counts as having no extension.
TEST(FileutilsValidExt, TraceLines) {
  Traced t;
  valid_ext("dir/x.a", "lib:lpp:a");
  valid_ext("x.", "o");
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "file \"dir/x.a\" does not match extension \"lib\""));
  EXPECT_TRUE(qzt::has_text(texts, "file \"dir/x.a\" does not match extension \"lpp\""));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT valid_ext() -> found extension \"a\""));
  EXPECT_TRUE(qzt::has_text(texts, "file \"x.\" has no extension"));
  EXPECT_EQ(qzt::count_text(texts, "ENTER valid_ext()"), 2u);
}

// ---- Intermediate code ------------------------------------------------------------

TEST(FileutilsP1Probe, MarkersAndLengths) {
  // The probe wants "Version", then skips blanks, tabs, dashes, digits and dots up to the marker.
  // It also wants at least 42 bytes, one more than the 7 + 34 of the two texts. The rejected cases
  // with a letter, a NUL, a small "v" or a clipped marker are longer than 42, so it is their
  // content that fails and not their length.
  struct Case {
    std::string bytes;
    int want;
  } cases[] = {
      {"Version" + kMarker, 0},         // 41 bytes: one short
      {"Version" + kMarker + "\n", 1},  // 42 bytes
      {p1_text(), 1},                   // blank, digits and dots between
      {"Version\t-1.0-\t" + kMarker + std::string(30, 'z'), 1},
      {"Version 1.0b " + kMarker + "\n", 0},                       // a letter stops the skip
      {std::string("Version ") + '\0' + " " + kMarker + "\n", 0},  // so does a NUL
      {"version 1.0 " + kMarker + "\n", 0},
      {"Version 1.0 DELVANE Software Intermediate Cod\n\n", 0},
      {"", 0},
  };
  qzt::TempDir dir("p1");
  for (const Case &c : cases) {
    // One name serves all cases, each write replacing the last contents. The ".p1" extension is
    // valid, so the result of the path probe depends on the bytes alone and must agree with that
    // of the stream probe.
    std::string path = dir / "x.p1";
    qzt::write_file(path, c.bytes);
    EXPECT_EQ(fileid_is_p1(path.c_str()), c.want) << c.bytes;
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_EQ(fileid_is_p1_fp(f), c.want) << c.bytes;
    // At most 60 bytes are read; the stream stays after them.
    EXPECT_EQ(ftell(f), (long)std::min<size_t>(60, c.bytes.size()));
    fclose(f);
  }
}

TEST(FileutilsP1Probe, ReadsFromTheStreamPositionAndNeedsItsExtension) {
  qzt::TempDir dir("p1");
  qzt::write_file(dir / "x.o", p1_text());
  qzt::write_file(dir / "x.P1", p1_text());
  qzt::write_file(dir / "x.txt", p1_text());
  // "prefix" is 6 bytes long, so the version text starts at offset 6. The first call on this
  // stream starts at 0 and fails.
  qzt::write_file(dir / "off.bin", "prefix" + p1_text());
  EXPECT_EQ(fileid_is_p1((dir / "x.o").c_str()), 1);
  EXPECT_EQ(fileid_is_p1((dir / "x.P1").c_str()), 0);
  EXPECT_EQ(fileid_is_p1((dir / "x.txt").c_str()), 0);
  EXPECT_EQ(fileid_is_p1((dir / "missing.p1").c_str()), 0);
  EXPECT_EQ(fileid_is_p1(nullptr), 0);
  EXPECT_EQ(fileid_is_p1_fp(nullptr), 0);
  FILE *f = fopen((dir / "off.bin").c_str(), "rb");
  EXPECT_EQ(fileid_is_p1_fp(f), 0);
  // The failed probe has moved the stream forward, so it must be put back explicitly. From offset
  // 6 the read begins at "Version" and the same file is accepted.
  fseek(f, 6, SEEK_SET);
  EXPECT_EQ(fileid_is_p1_fp(f), 1);
  fclose(f);
}

// Each input is built to leave by a different exit: 7 bytes are a short read, 50 dashes pass the
// length check and fail on the markers, and x.c holds valid text under a wrong extension. The
// stream probe gets its own null call because the path probe returns on a null name before
// reaching it.
TEST(FileutilsP1Probe, TraceLines) {
  qzt::TempDir dir("p1");
  qzt::write_file(dir / "good.p1", p1_text());
  qzt::write_file(dir / "short.p1", "Version");
  qzt::write_file(dir / "bad.p1", std::string(50, '-'));
  qzt::write_file(dir / "x.c", p1_text());
  Traced t;
  fileid_is_p1((dir / "good.p1").c_str());
  fileid_is_p1((dir / "short.p1").c_str());
  fileid_is_p1((dir / "bad.p1").c_str());
  fileid_is_p1((dir / "x.c").c_str());
  fileid_is_p1((dir / "none.p1").c_str());
  fileid_is_p1(nullptr);
  fileid_is_p1_fp(nullptr);
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_p1_fp() -> file identified as a p1 file"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_p1_fp() -> short read from file"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_p1_fp() -> file doesn't have p1 markers"));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT fileid_is_p1() -> file \"" + (dir / "x.c") + "\" does not have a valid extention"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT fileid_is_p1() -> could not open file \"" + (dir / "none.p1") + "\""));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_p1() -> input file name is NULL"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_p1_fp() -> not a valid file pointer"));
}

// ---- Object records -----------------------------------------------------------------

TEST(FileutilsObjProbe, RecordsUpToEnd) {
  // Records are read until END, a refusal or the end of the file, and only END gives 1. The limits
  // tested are a body of 512 against 513 and type 23 against 24. Type 24 is refused even though
  // obj_record_name has a name for it. The length 0x8000 would be negative as a signed 16-bit
  // number and pass a plain "greater than 512" test, so it must be treated as unsigned.
  struct Case {
    const char *what;
    std::string bytes;
    int want;
    // This shows how far the reader got. The type is stored even when the record is then refused,
    // as with a body that is too long or cut off. A header cut after two bytes never delivers a
    // type and leaves the old value.
    unsigned last;  // last_record_type afterwards
  } cases[] = {
      {"END first", record(OBJ_END, ""), 1, OBJ_END},
      {"full object", obj_text(), 1, OBJ_END},
      {"body of 512", record(OBJ_TEXT, std::string(512, 'x')) + record(OBJ_END, "e"), 1, OBJ_END},
      {"body of 513", record(OBJ_TEXT, std::string(513, 'x')) + record(OBJ_END, ""), 0, OBJ_TEXT},
      {"length 0x8000", std::string("\x00\x80\x01", 3) + std::string(600, 'x'), 0, OBJ_TEXT},
      {"no END", record(OBJ_TEXT, "abc") + record(OBJ_SYM, "def"), 0, OBJ_SYM},
      {"type 24", record(OBJ_TEXT, "abc") + record(OBJ_RECRANGE, "") + record(OBJ_END, ""), 0, 24},
      {"type 0", record(0, "") + record(OBJ_END, ""), 0, 0},
      {"type 23 accepted", record(OBJ_PSECTBOUND, "z") + record(OBJ_END, ""), 1, OBJ_END},
      {"cut body", record(OBJ_TEXT, "abcdef").substr(0, 7), 0, OBJ_TEXT},
      {"cut header", std::string("\x01\x00", 2), 0, 99},
      {"records after END unread", record(OBJ_END, "") + "\xFF\xFF\xFF", 1, OBJ_END},
      {"empty", "", 0, 99},
  };
  qzt::TempDir dir("obj");
  for (const Case &c : cases) {
    std::string path = dir / "x.obj";
    qzt::write_file(path, c.bytes);
    // A value that none of the records here has, so that an untouched last_record_type can be told
    // from one set by this case and not left over from the previous one.
    last_record_type = 99;
    EXPECT_EQ(fileid_is_obj(path.c_str()), c.want) << c.what;
    EXPECT_EQ(last_record_type, c.last) << c.what;
  }
}

TEST(FileutilsObjProbe, ExtensionsStreamsAndGetrec) {
  qzt::TempDir dir("obj");
  // All five files hold the same valid object, so the differing results below come from the
  // extension test alone, which is case-sensitive.
  for (const char *name : {"a.o", "a.obj", "a.O", "a.OBJ", "a.lib"})
    qzt::write_file(dir / name, obj_text());
  EXPECT_EQ(fileid_is_obj((dir / "a.o").c_str()), 1);
  EXPECT_EQ(fileid_is_obj((dir / "a.obj").c_str()), 1);
  EXPECT_EQ(fileid_is_obj((dir / "a.O").c_str()), 0);
  EXPECT_EQ(fileid_is_obj((dir / "a.OBJ").c_str()), 0);
  EXPECT_EQ(fileid_is_obj((dir / "a.lib").c_str()), 0);
  EXPECT_EQ(fileid_is_obj((dir / "none.o").c_str()), 0);
  EXPECT_EQ(fileid_is_obj(nullptr), 0);
  EXPECT_EQ(fileid_is_obj_fp(nullptr), 0);
  EXPECT_EQ(getrec(nullptr), 0);

  // getrec reads one record and leaves the stream after it.
  qzt::write_file(dir / "recs", record(OBJ_SYM, "12345") + "tail");
  FILE *f = fopen((dir / "recs").c_str(), "rb");
  EXPECT_EQ(getrec(f), 1);
  EXPECT_EQ(last_record_type, OBJ_SYM);
  EXPECT_EQ(ftell(f), 8);
  // The bytes "tai" are taken as a header: length 0x6174 and type 'i'. The call fails, but the
  // type has been recorded by then.
  EXPECT_EQ(getrec(f), 0);  // "tail" is a header of type 'i' (105)
  EXPECT_EQ(last_record_type, 'i');
  fclose(f);
}

// long.o exceeds the limit by one byte. cut.o keeps 5 of its 9 bytes, the header and two of the
// six body bytes, and the trace reports the declared length 6, not what was read. x.p1 holds a
// valid object and is refused for its extension.
TEST(FileutilsObjProbe, TraceLines) {
  qzt::TempDir dir("obj");
  qzt::write_file(dir / "good.o", record(OBJ_IDENT, "v") + record(OBJ_END, ""));
  qzt::write_file(dir / "long.o", record(OBJ_LR_RELOC, std::string(513, 'x')));
  qzt::write_file(dir / "cut.o", record(OBJ_FNINFO, "abcdef").substr(0, 5));
  qzt::write_file(dir / "type.o", record(30, ""));
  qzt::write_file(dir / "x.p1", obj_text());
  Traced t;
  fileid_is_obj((dir / "good.o").c_str());
  fileid_is_obj((dir / "long.o").c_str());
  fileid_is_obj((dir / "cut.o").c_str());
  fileid_is_obj((dir / "type.o").c_str());
  fileid_is_obj((dir / "x.p1").c_str());
  fileid_is_obj((dir / "none.o").c_str());
  getrec(nullptr);
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "\tRECORD: IDENT"));
  EXPECT_TRUE(qzt::has_text(texts, "\tRECORD: END"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_obj_fp() -> Identified file as an object file"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT getrec() -> Record too long: \"LR_RELOC\" (513)"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT getrec() -> Incomplete record: \"FNINFO\" (6)"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT getrec() -> Unknown record type: 30"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT getrec() -> no valid file pointer"));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT fileid_is_obj() -> file \"" + (dir / "x.p1") + "\" doe not have a known extension"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_obj() -> Could not open: \"" + (dir / "none.o") + "\""));
}

TEST(FileutilsObjProbe, RecordNames) {
  // The index is the record type, so the order matters. Type 0 has an empty name and type 21 the
  // text "Unknown".
  const char *names[] = {"",         "TEXT",     "PSECT",      "RELOC",   "SYM",      "START",     "END",
                         "IDENT",    "XPSECT",   "SEGMENT",    "XSYM",    "SIGNAT",   "FNINFO",    "FNCONF",
                         "SEGSTART", "PSECTLIM", "LISTRELOC",  "LR_TEXT", "LR_RELOC", "COND_EXPR", "DABS",
                         "Unknown",  "FNALIGN",  "PSECTBOUND", "RECRANGE"};
  for (unsigned i = 0; i < 25; i++)
    EXPECT_STREQ(obj_record_name(i), names[i]);
  // The first number past the table also gives an empty string, not null, so callers can print the
  // result directly.
  EXPECT_STREQ(obj_record_name(25), "");
}

// ---- Strings and libraries ----------------------------------------------------------

TEST(FileutilsGetString, LengthsAndEndOfFile) {
  qzt::TempDir dir("str");
  // Reads one string from a fresh file with the given bytes. nullopt stands for a null result and
  // stays distinct from an empty string, which is a valid result. The return type is spelled out
  // because the two return statements have different types.
  auto read_one = [&](const std::string &bytes, long *pos = nullptr) -> std::optional<std::string> {
    qzt::write_file(dir / "s", bytes);
    FILE *f = fopen((dir / "s").c_str(), "rb");
    const char *s = getString(f);
    // The position must be taken before fclose, since a closed stream can no longer be asked.
    if (pos != nullptr)
      *pos = ftell(f);
    fclose(f);
    if (s == nullptr)
      return std::nullopt;
    return std::string(s);
  };
  long pos = 0;
  // The explicit length 7 carries the bytes behind the embedded NUL into the file. Built from the
  // bare literal, the string would stop at "abc" and the position check would prove nothing.
  EXPECT_EQ(read_one(std::string("abc\0def", 7), &pos), "abc");
  EXPECT_EQ(pos, 4) << "the NUL is consumed, nothing after it";
  // The end of the file ends a string just as a NUL does, and an empty file gives an empty string
  // rather than null.
  EXPECT_EQ(read_one("abc"), "abc");
  EXPECT_EQ(read_one(""), "");
  EXPECT_EQ(read_one(std::string(1000, 'k')), std::string(1000, 'k'));  // full buffer, no NUL
  EXPECT_EQ(read_one(std::string(1000, 'k') + '\0'), std::string(1000, 'k'));
  // 31999 characters are the longest accepted string, with or without a NUL. From 32000 on the
  // result is null, even if a NUL follows directly.
  EXPECT_EQ(read_one(std::string(31999, 'm') + '\0' + "rest"), std::string(31999, 'm'));
  EXPECT_EQ(read_one(std::string(31999, 'm')), std::string(31999, 'm'));
  EXPECT_EQ(read_one(std::string(32000, 'm') + '\0'), std::nullopt);
  EXPECT_EQ(read_one(std::string(32000, 'm')), std::nullopt);
  EXPECT_EQ(read_one(std::string(50000, 'm')), std::nullopt);
  EXPECT_EQ(getString(nullptr), nullptr);
}

TEST(FileutilsGetString, TraceLines) {
  qzt::TempDir dir("str");
  // The first string is longer than two buffers of 1000 bytes, so it has to grow on the way. The
  // second has 40000 bytes and goes beyond the accepted length.
  qzt::write_file(dir / "s", std::string(2500, 'g') + '\0' + std::string(40000, 'h'));
  FILE *f = fopen((dir / "s").c_str(), "rb");
  Traced t;
  EXPECT_EQ(strlen(getString(f)), 2500u);
  // The lines are collected before the second read. That read enlarges its buffer as well, and its
  // lines would spoil the count of two.
  auto texts = t.texts();
  EXPECT_EQ(qzt::count_text(texts, "copying string to new, larger buffer, deallocating old buffer"), 2u);
  EXPECT_EQ(getString(f), nullptr);
  fclose(f);
  texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "expected string has exceeded reasonable length"));
}

TEST(FileutilsLibraryProbe, ModuleKinds) {
  // The contents come to 103 bytes, more than the 60 read by the intermediate code probe, so the
  // module is refused for what it says and not for being short.
  Module junk{"junk", {"_j"}, kJunk + std::string(60, '.')};
  // The result works like two bits: 1 for an object module, 2 for intermediate code, 3 for both in
  // either order. An unknown module adds nothing and does not spoil the others. A damaged
  // directory gives 0 for the whole library. "directory cut" ends after "firs", since 4 header
  // bytes and 12 entry bytes come before the name.
  struct Case {
    const char *what;
    std::string bytes;
    int want;
  } cases[] = {
      {"object then intermediate code", lib_both(), 3},
      {"intermediate code then object", library({{"p", {}, p1_text()}, {"o", {"_o"}, obj_text()}}), 3},
      {"intermediate code only", lib_p1(), 2},
      {"objects only", lib_obj(), 1},
      {"junk and an object", library({junk, {"o", {}, obj_text()}}), 1},
      {"junk only", library({junk}), 0},
      {"no modules", library({}), 0},
      {"header cut", std::string("LB\x01", 3), 0},
      {"directory cut", lib_both().substr(0, 20), 0},
      {"empty module name", library({{"", {}, obj_text()}}), 0},
      {"empty symbol name", library({{"m", {"_a", ""}, obj_text()}}), 0},
      {"module name too long", library({{std::string(32000, 'n'), {}, obj_text()}}), 0},
  };
  qzt::TempDir dir("lib");
  for (const Case &c : cases) {
    // The same bytes must give the same answer under all three extensions. Here the extension only
    // admits the file; it is fileid and scan that weigh it against the contents.
    for (const char *ext : {"lib", "lpp", "a"}) {
      std::string path = dir / (std::string("x.") + ext);
      qzt::write_file(path, c.bytes);
      EXPECT_EQ(fileid_is_library(path.c_str()), c.want) << c.what << " ." << ext;
    }
  }
  qzt::write_file(dir / "x.LIB", lib_both());
  qzt::write_file(dir / "x.ar", lib_both());
  EXPECT_EQ(fileid_is_library((dir / "x.LIB").c_str()), 0);
  EXPECT_EQ(fileid_is_library((dir / "x.ar").c_str()), 0);
  EXPECT_EQ(fileid_is_library((dir / "none.lib").c_str()), 0);
  EXPECT_EQ(fileid_is_library(nullptr), 0);
}

TEST(FileutilsLibraryProbe, TraceLines) {
  qzt::TempDir dir("lib");
  qzt::write_file(dir / "both.a", lib_both());
  qzt::write_file(dir / "p1.lpp", lib_p1());
  qzt::write_file(dir / "obj.lib", lib_obj());
  Traced t;
  fileid_is_library((dir / "both.a").c_str());
  fileid_is_library((dir / "p1.lpp").c_str());
  fileid_is_library((dir / "obj.lib").c_str());
  fileid_is_library((dir / "none.lib").c_str());
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "ENTER fileid_is_library(\"" + (dir / "both.a") + "\")"));
  EXPECT_TRUE(qzt::has_text(texts, "Found module: \"first\""));
  EXPECT_TRUE(qzt::has_text(texts, "Found module: \"second\""));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT fileid_is_library() -> Identified as a library containing p1 and obj files"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT fileid_is_library() -> Identified as a library containing p1 files"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT fileid_is_library() -> Identified as a library containing obj files"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT fileid_is_library() -> Cannot open file: \"" + (dir / "none.lib") + "\""));
}

// The library probe restated over the file's bytes, module by module, each
// walk from the module's start to where it ends, with no sharing between
// modules.
int reference_library(const std::string &b) {
  auto u8 = [&](uint64_t at) { return (unsigned)(unsigned char)b[at]; };
  auto is_obj = [&](uint64_t at) {
    for (;;) {
      if (at + 3 > b.size())
        return false;
      unsigned length = u8(at) | u8(at + 1) << 8, type = u8(at + 2);
      if (type == 0 || type > 23 || length > 512 || at + 3 + length > b.size())
        return false;
      if (type == OBJ_END)
        return true;
      at += 3 + length;
    }
  };
  auto is_p1 = [&](uint64_t at) {
    std::string head = at < b.size() ? b.substr(at, 60) : "";
    if (head.size() < 42)
      return false;
    std::string text = head.c_str();  // up to a NUL, as the probe's buffer
    if (text.rfind("Version", 0) != 0)
      return false;
    size_t i = 7;
    while (i < text.size() && !isalpha((unsigned char)text[i]))
      i++;
    return text.compare(i, kMarker.size(), kMarker) == 0;
  };
  size_t at = 4;
  // A name as getString reads it: to a NUL or the end; empty or too long
  // fails.
  auto name = [&](std::string *out) {
    size_t nul = b.find('\0', at);
    size_t end = nul == std::string::npos ? b.size() : nul;
    *out = b.substr(at, end - at);
    at = nul == std::string::npos ? b.size() : nul + 1;
    return !out->empty() && out->size() < 32000;
  };
  if (b.size() < 4)
    return 0;
  unsigned count = u8(2) | u8(3) << 8;
  std::vector<uint32_t> starts;
  uint32_t dirlen = 0, contents = 0;
  for (unsigned m = 0; m < count; m++) {
    if (at + 12 > b.size())
      return 0;
    unsigned symbols = u8(at + 2) | u8(at + 3) << 8;
    uint32_t size = u8(at + 4) | u8(at + 5) << 8 | u8(at + 6) << 16 | (uint32_t)u8(at + 7) << 24;
    at += 12;
    std::string n;
    if (!name(&n))
      return 0;
    starts.push_back(contents);
    contents += size;
    dirlen += 13 + (uint32_t)n.size();
    for (unsigned k = 0; k < symbols; k++) {
      at = std::min(at + 1, b.size());
      if (!name(&n))
        return 0;
      dirlen += 2 + (uint32_t)n.size();
    }
  }
  bool obj = false, p1 = false;
  for (uint32_t start : starts) {
    uint32_t off = start + 4 + dirlen;
    if (is_obj(off))
      obj = true;
    else if (is_p1(off))
      p1 = true;
  }
  return obj && p1 ? 3 : p1 ? 2 : obj ? 1 : 0;
}

// Modules of one record each whose record chains run on through the later
// modules: each module reads as an object file exactly when a chain from it
// reaches an END record before a bad one.
TEST(FileutilsLibraryProbe, ModulesSharingRecordChains) {
  auto tiny = [](unsigned type) { return record(type, ""); };
  auto modules = [&](std::vector<std::string> bodies) {
    std::vector<Module> mods;
    for (size_t i = 0; i < bodies.size(); i++)
      mods.push_back({"m" + std::to_string(i), {}, bodies[i]});
    return library(mods);
  };
  auto run = [&](size_t n, unsigned type) { return std::vector<std::string>(n, tiny(type)); };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const size_t n = 3000;
  struct Case {
    const char *what;
    std::string bytes;
    int want;
  } cases[] = {
      {"one END after many modules", modules(join({run(n, OBJ_TEXT), {tiny(OBJ_END)}})), 1},
      {"no END at all", modules(run(n, OBJ_TEXT)), 0},
      {"a bad record last", modules(join({run(n, OBJ_TEXT), {tiny(OBJ_RECRANGE)}})), 0},
      {"a bad module first", modules(join({{kJunk}, run(n, OBJ_TEXT), {tiny(OBJ_END)}})), 1},
      {"intermediate code first, then a chain to END",
       modules(join({{p1_text()}, run(n, OBJ_TEXT), {tiny(OBJ_END)}})), 3},
      {"a bad record in the middle cuts the chains before it",
       modules(join({{p1_text()}, run(n, OBJ_TEXT), {tiny(0)}, run(n, OBJ_TEXT)})), 2},
      {"the chains after a bad middle record reach END",
       modules(join({{p1_text()}, run(n, OBJ_TEXT), {tiny(0)}, run(n, OBJ_TEXT), {tiny(OBJ_END)}})), 3},
      {"intermediate code last, after a chain without END", modules(join({run(n, OBJ_TEXT), {p1_text()}})),
       2},
      {"every module at one offset",
       library(std::vector<Module>(n, Module{"same", {}, ""})) + tiny(OBJ_TEXT) + tiny(OBJ_END), 1},
  };
  qzt::TempDir dir("chains");
  for (const Case &c : cases) {
    std::string path = dir / "x.lib";
    qzt::write_file(path, c.bytes);
    EXPECT_EQ(reference_library(c.bytes), c.want) << c.what;
    EXPECT_EQ(fileid_is_library(path.c_str()), c.want) << c.what;
  }
  // The largest module count, too large for the restatement's time.
  qzt::write_file(dir / "big.lib", modules(join({run(65534, OBJ_TEXT), {tiny(OBJ_END)}})));
  EXPECT_EQ(fileid_is_library((dir / "big.lib").c_str()), 1);
  qzt::write_file(dir / "bad.lib", modules(join({run(65534, OBJ_TEXT), {tiny(OBJ_RECRANGE)}})));
  EXPECT_EQ(fileid_is_library((dir / "bad.lib").c_str()), 0);
}

// Random libraries whose module sizes may lie, so that modules start inside
// other modules' records, share chains, start past the end or wrap around:
// the probe gives the restatement's answer on each.
TEST(FileutilsLibraryProbe, AnswersOfTheModuleByModuleWalk) {
  unsigned seed = 2024;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  qzt::TempDir dir("random");
  int answers[4] = {0, 0, 0, 0};
  for (int round = 0; round < 1500; round++) {
    unsigned count = 1 + next(24);
    std::vector<Module> mods;
    for (unsigned m = 0; m < count; m++) {
      std::string contents;
      if (next(6) == 0) {
        contents = p1_text();
      } else {
        for (unsigned r = next(5); r > 0; r--) {
          unsigned type = next(10) == 0 ? next(26) : next(4) == 0 ? (unsigned)OBJ_END : 1 + next(23);
          unsigned length = next(12) == 0 ? 500 + next(30) : next(9);
          contents += record(type, std::string(length, (char)next(256)));
        }
      }
      mods.push_back({"m" + std::to_string(m), std::vector<std::string>(next(3), "_s"), contents});
    }
    std::string bytes = library(mods);
    // Directory sizes that lie: another size, one off, or wrapping around.
    size_t at = 4;
    for (unsigned m = 0; m < count; m++) {
      uint32_t size = 0;
      memcpy(&size, &bytes[at + 4], 4);
      unsigned how = next(5);
      size = how == 0                   ? next(40)
             : how == 1                 ? size + 1
             : how == 2 && next(4) == 0 ? 0xFFFFFFF0u + next(16)
                                        : size;
      bytes.replace(at + 4, 4, le32(size));
      at += 12 + mods[m].name.size() + 1;
      for (const std::string &sym : mods[m].symbols)
        at += 1 + sym.size() + 1;
    }
    if (next(4) == 0)
      bytes.resize(bytes.size() - next((unsigned)std::min<size_t>(bytes.size(), 40)));
    // A new file each time: rewriting one file makes every close wait for
    // the disk.
    std::string path = dir / ("r" + std::to_string(round) + ".a");
    qzt::write_file(path, bytes);
    int want = reference_library(bytes);
    answers[want]++;
    ASSERT_EQ(fileid_is_library(path.c_str()), want) << "round " << round;
  }
  for (int a = 0; a < 4; a++)
    EXPECT_GT(answers[a], 20) << "answer " << a << " is reached";
}

// ---- ELF ------------------------------------------------------------------------------

std::string readelf_h(const std::string &path, int *status) {
  // Error output is merged into the returned text, so that a failed check can print what readelf
  // complained about.
  return qzt::shell("readelf -h '" + path + "' 2>&1", status);
}

// Checks the probe against real objects and not only built headers. It needs gcc, as and readelf,
// with gcc able to compile for 32 bits.
TEST(FileutilsElfProbe, ObjectsOfThisMachineTools) {
  qzt::TempDir dir("elf");
  qzt::write_file(dir / "c.c", "int f(int x) { return x + 1; }\n");
  qzt::write_file(dir / "s.s", "\t.text\n\t.globl g\ng:\n\tret\n");
  int st = -1;
  // The commands are chained with &&, so the first one to fail sets the status and the assertion
  // below stops the test before it probes files that were never made.
  qzt::shell(
      "cd '" + dir.path() + "' && gcc -m32 -c c.c -o c32.o && as --32 s.s -o s32.o && gcc -c c.c -o c64.o",
      &st);
  ASSERT_EQ(st, 0);
  for (const char *name : {"c32.o", "s32.o"}) {
    std::string path = dir / name;
    std::string h = readelf_h(path, &st);
    ASSERT_EQ(st, 0) << h;
    ASSERT_NE(h.find("ELF32"), std::string::npos) << h;
    ASSERT_NE(h.find("Intel 80386"), std::string::npos) << h;
    EXPECT_EQ(which_elf(path.c_str()), UINT64_C(0x2000180)) << name;
    EXPECT_EQ(fileid_is_elf(path.c_str()), 1);
  }
  // A 64-bit object has the same magic number but another class, which makes which_elf return 0,
  // as for a file that is not ELF at all.
  std::string path64 = dir / "c64.o";
  ASSERT_NE(readelf_h(path64, &st).find("ELF64"), std::string::npos);
  EXPECT_EQ(which_elf(path64.c_str()), 0u);
  EXPECT_EQ(fileid_is_elf(path64.c_str()), 0);
}

TEST(FileutilsElfProbe, MachinesFromBuiltHeaders) {
  // The accepted files share 0x2000180. Machines 204, 83, 118, 8 and 40 each add one bit of their
  // own, from 0x400000000000 upwards, doubling each time. Machines 3 and 62 add none and count as
  // plain ELF. Classes 0 and 2 give 0 whatever the machine.
  struct Case {
    unsigned machine, cls, data;
    FileKindSet want;
  } cases[] = {
      {204, 1, 1, UINT64_C(0x400002000180)},
      {83, 1, 1, UINT64_C(0x800002000180)},
      {118, 1, 1, UINT64_C(0x1000002000180)},
      {8, 1, 1, UINT64_C(0x2000002000180)},
      {40, 1, 1, UINT64_C(0x4000002000180)},
      {3, 1, 1, UINT64_C(0x2000180)},
      {62, 1, 1, UINT64_C(0x2000180)},
      {204, 2, 1, 0},
      {204, 0, 1, 0},
  };
  qzt::TempDir dir("elf");
  for (const Case &c : cases) {
    std::string path = dir / "h.elf";
    qzt::write_file(path, elf_header(c.machine, c.cls, c.data));
    EXPECT_EQ(which_elf(path.c_str()), c.want) << c.machine << " class " << c.cls;
    // The readelf check is left out for the other classes, because a 52-byte header is complete
    // only for a 32-bit file.
    if (c.cls == 1) {
      // The header is one readelf accepts as a 32-bit file of a known machine.
      int st = -1;
      std::string h = readelf_h(path, &st);
      EXPECT_EQ(st, 0) << h;
      EXPECT_NE(h.find("ELF32"), std::string::npos) << h;
      EXPECT_EQ(h.find("<unknown"), std::string::npos) << h;
    }
  }
  // A big-endian header still names its machine by the little-endian bytes.
  std::string be = dir / "be";
  qzt::write_file(be, elf_header(204, 1, 2));
  EXPECT_NE(readelf_h(be, nullptr).find("big endian"), std::string::npos);
  EXPECT_EQ(which_elf(be.c_str()), UINT64_C(0x400002000180));
  // All 52 header bytes must be there.
  qzt::write_file(dir / "short", elf_header(204).substr(0, 51));
  // The literal is split because a hex escape takes in all hex digits that follow it: in "\x7FELG"
  // the E would become part of the number. Bytes 4 to 51 stay valid, so only the magic number can
  // cause the refusal.
  qzt::write_file(dir / "magic",
                  "\x7F"
                  "ELG" +
                      elf_header(204).substr(4));
  EXPECT_EQ(which_elf((dir / "short").c_str()), 0u);
  EXPECT_EQ(which_elf((dir / "magic").c_str()), 0u);
  EXPECT_EQ(which_elf((dir / "none").c_str()), 0u);
  EXPECT_EQ(which_elf(nullptr), 0u);
}

TEST(FileutilsElfProbe, TraceLines) {
  qzt::TempDir dir("elf");
  // In the same order as the labels checked below: the first five have a label of their own and
  // machine 3 gets the general one.
  const unsigned machines[] = {204, 83, 118, 8, 40, 3};
  for (unsigned m : machines)
    qzt::write_file(dir / std::to_string(m), elf_header(m));
  qzt::write_file(dir / "c2", elf_header(204, 2));
  qzt::write_file(dir / "short", elf_header(204).substr(0, 51));
  // 60 bytes are enough for a whole header, so this file gets past the length check and fails on
  // the magic number. The 51-byte file is reported as unreadable instead.
  qzt::write_file(dir / "junk", std::string(60, 'j'));
  Traced t;
  for (unsigned m : machines)
    which_elf((dir / std::to_string(m)).c_str());
  which_elf((dir / "c2").c_str());
  which_elf((dir / "short").c_str());
  which_elf((dir / "junk").c_str());
  which_elf((dir / "none").c_str());
  which_elf(nullptr);
  fileid_is_elf(nullptr);
  auto texts = t.texts();
  for (const char *label : {"found DOV ELF file", "found YRT ELF file", "found KELMO ELF file",
                            "found TELK ELF file", "found OSK ELF file", "found ELF file"})
    EXPECT_TRUE(qzt::has_text(texts, std::string("EXIT which_elf() -> ") + label)) << label;
  EXPECT_TRUE(qzt::has_text(texts, "EXIT which_elf() -> did not recognize ELF class"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT which_elf() -> did not recognize ELF magic number"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT which_elf() -> could not read input file \"" + (dir / "short") + "\""));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT which_elf() -> could not open input file \"" + (dir / "none") + "\""));
  // One line comes from the direct call and one from fileid_is_elf, which hands its path to
  // which_elf and writes no entry line of its own.
  EXPECT_EQ(qzt::count_text(texts, "EXIT which_elf() -> input file name was NULL"), 2u);
  EXPECT_FALSE(qzt::has_text(texts, "ENTER fileid_is_elf()"));
}

// ---- Program metadata -------------------------------------------------------------------

TEST(FileutilsMetadataProbe, WholeFileMustRead) {
  qzt::TempDir dir("md");
  std::string md = metadata_text();
  qzt::write_file(dir / "good", md);
  // One byte less cuts the zero after the last section name, so the file is refused although its
  // header and the first seven sections are intact.
  qzt::write_file(dir / "cut", md.substr(0, md.size() - 1));
  qzt::write_file(dir / "magic", "!QZ5METB" + md.substr(8));
  qzt::write_file(dir / "junk", kJunk);
  EXPECT_EQ(fileid_is_metadata((dir / "good").c_str()), 1);
  EXPECT_EQ(fileid_is_metadata((dir / "cut").c_str()), 0);
  EXPECT_EQ(fileid_is_metadata((dir / "magic").c_str()), 0);
  EXPECT_EQ(fileid_is_metadata((dir / "junk").c_str()), 0);
  EXPECT_EQ(fileid_is_metadata((dir / "none").c_str()), 0);
  EXPECT_EQ(fileid_is_metadata(nullptr), 0);

  // The capture starts only here, after the first round of calls, so the lines checked below come
  // from the three calls that follow.
  Traced t;
  fileid_is_metadata((dir / "good").c_str());
  fileid_is_metadata((dir / "junk").c_str());
  fileid_is_metadata((dir / "none").c_str());
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT fileid_is_metadata() -> File \"" + (dir / "good") + "\" is a metadata file"));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT fileid_is_metadata() -> File \"" + (dir / "junk") + "\" is not a metadata file"));
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT fileid_is_metadata() -> Could not open: \"" + (dir / "none") + "\""));
}

// ---- File kinds ---------------------------------------------------------------------------

const FileKindSet M = FID_MISSING;

TEST(FileutilsFileId, FixedRows) {
  // For these extensions the value does not depend on the contents: unrecognized text gives it in
  // full. A path that does not exist gets the same value with FID_MISSING added.
  struct Row {
    const char *ext;
    FileKindSet value;
  } rows[] = {
      {"as", 0x200209},        {"asm", 0x400209},      {"cfgdata", 0x40000600}, {"cfgmap", 0x20000600},
      {"cmf", 0x80000600},     {"cof", 0x4000180},     {"crf", 0x8000000500},   {"dep", 0x400000600},
      {"dmp", 0x40000000600},  {"h", 0x8000000000a00}, {"hex", 0x1000280},      {"hxl", 0x2000000600},
      {"i", 0x100205},         {"inc", 0x800000209},   {"ini", 0x10000600},     {"lkr", 0x8000600},
      {"lst", 0x10000000600},  {"map", 0x1000000600},  {"pre", 0x80205},        {"qz5app", 0x200000000180},
      {"rlf", 0x20000000500},  {"sdb", 0x200000600},   {"sx", 0x400000020d},    {"sym", 0x100000600},
      {"xml", 0x100000000200},
  };
  qzt::TempDir dir("kinds");
  for (const Row &r : rows) {
    std::string lower = dir / (std::string("f.") + r.ext);
    std::string upper = lower;
    // Only the extension is raised to upper case. The start of the path names the temporary
    // directory and must keep its spelling, or the file would be looked for elsewhere.
    std::transform(upper.end() - (long)strlen(r.ext), upper.end(), upper.end() - (long)strlen(r.ext),
                   ::toupper);
    // The two calls before the writes are the only chance to see the files absent, so they must
    // stay ahead of write_file.
    EXPECT_EQ(fileid(lower.c_str()), r.value | M) << r.ext << " missing";
    EXPECT_EQ(fileid(upper.c_str()), r.value | M) << upper << " missing";
    qzt::write_file(lower, kJunk);
    qzt::write_file(upper, kJunk);
    EXPECT_EQ(fileid(lower.c_str()), r.value) << r.ext;
    EXPECT_EQ(fileid(upper.c_str()), r.value) << upper;
  }
  // "c" and "usb" always carry FID_MISSING.
  for (const char *name : {"x.c", "x.C", "x.usb", "x.USB"}) {
    // Both values already contain 0x1000, the bit that marks an absent file elsewhere, so the
    // expected value is the same before and after the file is written.
    FileKindSet want = strcasecmp(name, "x.c") == 0 ? 0x1203 : 0x80000001203;
    EXPECT_EQ(fileid((dir / name).c_str()), want) << name << " missing";
    qzt::write_file(dir / name, kJunk);
    EXPECT_EQ(fileid((dir / name).c_str()), want) << name;
  }
  // "s" and "S" differ; "sx" is any case.
  for (const char *name : {"a.s", "a.S", "a.SX", "a.sX"})
    qzt::write_file(dir / name, kJunk);
  EXPECT_EQ(fileid((dir / "a.s").c_str()), 0x800209u);
  EXPECT_EQ(fileid((dir / "a.S").c_str()), UINT64_C(0x400000020d));
  EXPECT_EQ(fileid((dir / "a.SX").c_str()), UINT64_C(0x400000020d));
  EXPECT_EQ(fileid((dir / "a.sX").c_str()), UINT64_C(0x400000020d));
  // b.s is never written: 0x800209 with 0x1000 added gives 0x801209.
  EXPECT_EQ(fileid((dir / "b.s").c_str()), 0x801209u);
}

TEST(FileutilsFileId, ProbeRowsAndScan) {
  std::string dov = elf_header(204);
  // For these extensions the contents decide, and the extension supplies the value when nothing is
  // recognized. A library of both kinds shows the difference: 0x6010 as .a, 0x4010 as .lib and
  // 0x2010 as .lpp. Upper-case names fail the probes' extension tests and fall back likewise, so
  // x.LIB with intermediate code gives 0x4010 where x.lib gives 0x2010.
  struct Case {
    const char *name;
    std::optional<std::string> bytes;  // nullopt: the path does not exist
    FileKindSet want;
  } cases[] = {
      {"x.a", lib_both(), 0x6010},
      {"x.a", lib_p1(), 0x2010},
      {"x.a", lib_obj(), 0x4010},
      {"x.a", kJunk, 0x8010},
      {"x.a", std::nullopt, 0x9010},
      {"x.A", lib_obj(), 0x8010},  // the library probe wants "a" exactly
      {"x.lib", lib_p1(), 0x2010},
      {"x.lib", lib_obj(), 0x4010},
      {"x.lib", lib_both(), 0x4010},
      {"x.lib", kJunk, 0x4010},
      {"x.lib", std::nullopt, 0x5010},
      {"x.LIB", lib_p1(), 0x4010},
      {"x.lpp", lib_obj(), 0x4010},
      {"x.lpp", lib_p1(), 0x2010},
      {"x.lpp", lib_both(), 0x2010},
      {"x.lpp", kJunk, 0x2010},
      {"x.lpp", std::nullopt, 0x3010},
      {"x.o", p1_text(), 0x20060},
      {"x.o", obj_text(), 0x10020},
      {"x.o", kJunk, 0x20020},
      {"x.o", std::nullopt, 0x21020},
      {"x.O", obj_text(), 0x20020},
      {"x.obj", obj_text(), 0x10020},
      {"x.obj", p1_text(), 0x20020},
      {"x.obj", std::nullopt, 0x21020},
      {"x.Obj", obj_text(), 0x20020},
      {"x.p1", p1_text(), 0x40240},
      {"x.p1", kJunk, 0},
      {"x.p1", std::nullopt, 0x1000},
      {"x.p1", dov, 0x400002000180},  // left to scan, which finds the ELF file
      {"x.P1", p1_text(), 0},
      {"x.dat", metadata_text(), 0x10000000000500},
      {"x.DAT", metadata_text(), 0x10000000000500},
      {"x.dat", kJunk, 0},
      {"x.dat", std::nullopt, 0x1000},
      {"x.dat", dov, 0x400002000180},
      {"x.elf", dov, 0x400002000180},
      {"x.ELF", elf_header(40), 0x4000002000180},
      {"x.elf", kJunk, 0},
      {"x.elf", std::nullopt, 0x1000},
      {"noext", kJunk, 0},
      {"noext", std::nullopt, 0x1000},
      {"noext", dov, 0x400002000180},
      {"noext", metadata_text(), 0x10000000000500},
      {"noext", obj_text(), 0},  // the object probe keeps its extension test
      {"x.txt", kJunk, 0},
      {"x.txt", elf_header(8), 0x2000002000180},
      {"x.", kJunk, 0},
      {"x.", std::nullopt, 0x1000},
      {"dir.c/file", kJunk, 0},  // the extension "c/file" is in no row
      {"dir.c/file", std::nullopt, 0x1000},
  };
  qzt::TempDir dir("kinds");
  // The directory must exist so that "dir.c/file" can be written. The name has a dot in its
  // directory part alone.
  qzt::make_dirs(dir / "dir.c");
  for (const Case &c : cases) {
    std::string path = dir / c.name;
    // Names repeat from case to case, so the file of the previous case has to go first. Otherwise
    // a nullopt case would still find it and the absent-file bit would not be set. The result of
    // unlink does not matter, as there may be nothing to remove.
    unlink(path.c_str());
    if (c.bytes)
      qzt::write_file(path, *c.bytes);
    EXPECT_EQ(fileid(path.c_str()), c.want) << c.name << (c.bytes ? "" : " missing");
  }
}

TEST(FileutilsScan, ContentAloneAndNeverMissing) {
  qzt::TempDir dir("scan");
  // scan differs from fileid on the same files. A library of both kinds gives 0x8010 as .a and as
  // .lib, where fileid gives 0x6010 and 0x4010. Unrecognized text gives 0 even as x.c.
  struct Case {
    const char *name;
    std::string bytes;
    FileKindSet want;
  } cases[] = {
      {"x.o", p1_text(), FID_P1},
      {"x.p1", p1_text(), FID_P1},
      {"x.o", obj_text(), 0x10020},
      {"x.obj", obj_text(), 0x10020},
      {"x.lpp", lib_p1(), 0x2010},
      {"x.lib", lib_obj(), 0x4010},
      {"x.a", lib_both(), 0x8010},
      {"x.lib", lib_both(), 0x8010},
      {"x.c", elf_header(118), 0x1000002000180},
      {"x.c", metadata_text(), 0x10000000000500},
      {"x.c", kJunk, 0},
  };
  for (const Case &c : cases) {
    std::string path = dir / c.name;
    qzt::write_file(path, c.bytes);
    EXPECT_EQ(scan(path.c_str()), c.want) << c.name;
  }
  // An absent file gives plain 0, while fileid returns 0x21020 for an absent .o.
  EXPECT_EQ(scan((dir / "none.o").c_str()), 0u);
}

TEST(FileutilsScan, TraceLines) {
  qzt::TempDir dir("scan");
  qzt::write_file(dir / "p.p1", p1_text());
  qzt::write_file(dir / "o.obj", obj_text());
  qzt::write_file(dir / "e", elf_header(204));
  qzt::write_file(dir / "m", metadata_text());
  qzt::write_file(dir / "l.lpp", lib_p1());
  qzt::write_file(dir / "l.lib", lib_obj());
  qzt::write_file(dir / "l.a", lib_both());
  qzt::write_file(dir / "j", kJunk);
  Traced t;
  // One file for each way out of scan, in the order of the exit texts below. The last holds plain
  // text and ends unrecognized.
  for (const char *name : {"p.p1", "o.obj", "e", "m", "l.lpp", "l.lib", "l.a", "j"})
    scan((dir / name).c_str());
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(texts, "ENTER scan(scan \"" + (dir / "p.p1") + "\")"));
  for (const char *exit : {"found p1 file", "found object file", "found ELF file", "found metadata file",
                           "found .LPP library file", "found .LIB library file", "found .A library file",
                           "did not recognize file"})
    EXPECT_TRUE(qzt::has_text(texts, std::string("EXIT scan() -> ") + exit)) << exit;
}

TEST(FileutilsFileId, TraceLinesCarryNoText) {
  qzt::TempDir dir("kinds");
  qzt::write_file(dir / "j", kJunk);
  Traced t;
  EXPECT_EQ(fileid((dir / "j").c_str()), 0u);
  // k.asm does not exist, so 0x1000 is added to 0x400209. Its value comes from the extension,
  // while "j" has none and sends fileid into scan, which supplies the nested lines checked below.
  EXPECT_EQ(fileid((dir / "k.asm").c_str()), 0x401209u);
  auto texts = t.texts();
  EXPECT_EQ(texts.front(), "ENTER fileid()");
  EXPECT_EQ(texts.back(), "EXIT fileid()");
  EXPECT_EQ(qzt::count_text(texts, "EXIT fileid()"), 2u);
  EXPECT_TRUE(qzt::has_text(texts, "EXIT scan() -> did not recognize file"));
  // The indentation: lines of the nested scan stand one step further in.
  std::string raw = t.raw();
  // The raw text is needed because texts() returns the lines without their prefix and indentation.
  EXPECT_NE(raw.find(">     ENTER scan("), std::string::npos) << raw;
}

TEST(FileutilsFileId, FreeLinesOnlyWithTrace) {
  qzt::TempDir dir("kinds");
  qzt::write_file(dir / "x.o", obj_text());
  {
    // With DBF_ALERTS the entry and exit lines stay and the free lines in between disappear. With
    // no flags the file stays empty. The result of fileid is the same in both. Each object has its
    // own block so that one capture ends before the next begins.
    Traced t(DBF_ALERTS);
    EXPECT_EQ(fileid((dir / "x.o").c_str()), 0x10020u);
    auto texts = t.texts();
    EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_obj_fp() -> Identified file as an object file"));
    EXPECT_FALSE(qzt::has_text(texts, "\tRECORD: END"));
    EXPECT_FALSE(qzt::has_text(texts, "file \"" + (dir / "x.o") + "\" does not match extension \"obj\""));
  }
  {
    Traced t(0);
    EXPECT_EQ(fileid((dir / "x.o").c_str()), 0x10020u);
    EXPECT_EQ(t.raw(), "");
  }
}

TEST(FileutilsFileKinds, AsmCAndMatch) {
  // The value must carry exactly one assembler kind with its companion bits. FID_MISSING or a
  // machine bit on top does no harm, as 0x401209 shows. Two kinds at once (0x600209), an extra bit
  // 4 (0x40020d) or the shared bits alone (0x209) are refused.
  struct Case {
    FileKindSet fid;
    int is_asm;
  } cases[] = {
      {0x200209, 1},     {0x400209, 1}, {0x800209, 1},
      {0x400000020d, 1}, {0x401209, 1}, {0x400209 | FID_KIND_ELF_OSK, 1},
      {0x800000209, 0},  {0x40020d, 0}, {0x600209, 0},
      {0x80205, 0},      {0, 0},        {0x209, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fileid_is_asm_fid(c.fid), c.is_asm) << std::hex << c.fid;

  qzt::TempDir dir("kinds");
  // None of these files is written. The extension alone settles the answer, and the added
  // FID_MISSING does not change it.
  EXPECT_EQ(fileid_is_asm((dir / "m.ASM").c_str()), 1);
  EXPECT_EQ(fileid_is_asm((dir / "m.S").c_str()), 1);
  EXPECT_EQ(fileid_is_asm((dir / "m.inc").c_str()), 0);
  EXPECT_EQ(fileid_is_c((dir / "m.c").c_str()), 1);
  EXPECT_EQ(fileid_is_c((dir / "m.usb").c_str()), 1);
  EXPECT_EQ(fileid_is_c((dir / "m.h").c_str()), 0);
  EXPECT_EQ(fileid_is_c_fid(FID_C), 1);
  // The complement sets all bits outside FID_C, so this shows that foreign bits alone never make a
  // C file.
  EXPECT_EQ(fileid_is_c_fid(~FID_C), 0);

  // All bits of the second argument must be in the first: 0x209 is contained in 0x200209, whereas
  // 0x20d also asks for bit 4, which is not there. An empty request matches anything, even an
  // empty set.
  EXPECT_EQ(fileid_match_fid(0x200209, 0x209), 1);
  EXPECT_EQ(fileid_match_fid(0x200209, 0x20d), 0);
  EXPECT_EQ(fileid_match_fid(0x200209, 0), 1);
  EXPECT_EQ(fileid_match_fid(0, 0), 1);

  Traced t;
  fileid_is_asm((dir / "m.asm").c_str());
  fileid_is_asm_fid(0x800000209);
  auto texts = t.texts();
  EXPECT_EQ(texts.front(), "ENTER fileid_is_asm_fid()");
  EXPECT_EQ(texts.back(), "EXIT fileid_is_asm_fid() -> did not find asm file");
  EXPECT_TRUE(qzt::has_text(texts, "EXIT fileid_is_asm_fid() -> found asm file"));
  EXPECT_FALSE(qzt::has_text(texts, "ENTER fileid_is_asm()"));
}

TEST(FileutilsFileKinds, NullPathIsASoftAssertion) {
  // In warning mode a failed assertion prints its message and the call goes on to return a value,
  // which is what lets the two results be checked. The mode is a global shared with the other
  // tests, so it is set to DB_ASSERT_IGNORE before the final check.
  gAssertMode = DB_ASSERT_WARNING;
  testing::internal::CaptureStderr();
  EXPECT_EQ(fileid(nullptr), FID_MISSING);
  EXPECT_EQ(scan(nullptr), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  gAssertMode = DB_ASSERT_IGNORE;
  EXPECT_NE(err.find("assertion failure: path != NULL (formats/fileutils.cpp:"), std::string::npos) << err;
}

// Any bytes at all: the probes end, never read out of bounds, and close
// every entry line they write with its own exit line (checked as the
// capture goes).
TEST(FileutilsProbes, ArbitraryBytes) {
  qzt::TempDir dir("any");
  unsigned seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (unsigned char)(seed >> 16);
  };
  Traced t;
  for (int round = 0; round < 300; round++) {
    size_t n = next() % 4 == 0 ? next() : (size_t)next() * 8;
    std::string bytes;
    for (size_t i = 0; i < n; i++)
      bytes += (char)next();
    // Plant plausible starts so that the deeper paths run too.
    if (round % 3 == 0 && n > 4)
      bytes.replace(0, 4, "LB\x03\x00", 4);
    if (round % 5 == 0)
      bytes = elf_header(next()).substr(0, 40 + next() % 20) + bytes;
    for (const char *name : {"f.a", "f.o", "f.p1", "f.dat", "f"}) {
      qzt::write_file(dir / name, bytes);
      FileKindSet k = fileid((dir / name).c_str());
      EXPECT_EQ(k >> 53, 0u);
    }
  }
  std::vector<std::string> texts = t.texts();
  EXPECT_EQ(unbalanced(texts), "");
  for (const char *probe : {"ENTER fileid()", "ENTER getrec()", "ENTER getString()", "ENTER which_elf()"})
    EXPECT_GT(qzt::count_text(texts, probe), 100u) << probe;
}

TEST(FileutilsProbes, UnbalancedTracesAreFound) {
  EXPECT_EQ(unbalanced({"ENTER f()", "ENTER g(x)", "free line", "EXIT g() -> y", "EXIT f()"}), "");
  EXPECT_NE(unbalanced({"ENTER f()", "ENTER g()", "EXIT f()", "EXIT g()"}), "");
  EXPECT_NE(unbalanced({"EXIT f()"}), "");
  EXPECT_NE(unbalanced({"ENTER f()"}), "");
}

TEST(FileutilsProbes, FifoWithoutWriterDoesNotBlock) {
  qzt::TempDir dir("fifo");
  for (const char *name : {"pipe", "pipe.o", "pipe.lib", "pipe.dat"}) {
    std::string path = dir / name;
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here. A probe
    // that opened it that way would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The values are those of an existing file with unrecognized contents: the fallback for .o and
    // .lib, 0 for the others, and no FID_MISSING because the path does exist.
    FileKindSet want = strcmp(name, "pipe.o") == 0 ? 0x20020 : strcmp(name, "pipe.lib") == 0 ? 0x4010 : 0;
    EXPECT_EQ(fileid(path.c_str()), want) << name;
  }
}

}  // namespace
