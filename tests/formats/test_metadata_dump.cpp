// The text dump of program metadata, byte for byte, and the mddump tool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "metadata.h"
#include "support.h"

namespace {

// Runs metadata_dump into a memory stream and returns the text it wrote; the dump's own return
// value goes out through result when the caller passes a pointer.
std::string dump(ProgramMetadata *md, int *result = nullptr) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  int r = metadata_dump(md, f);
  if (result != nullptr)
    *result = r;
  // The close must come before buf and len are read: open_memstream brings both up to date only on
  // a flush or close. The buffer then belongs to the caller, hence the free after the copy.
  fclose(f);
  // Built with an explicit length, so the copy does not stop at a NUL byte and a stray one would
  // show up in the comparison.
  std::string s(buf, len);
  free(buf);
  return s;
}

const std::string kRule(80, '=');

// Byte rows written out by hand from the rendering rule: printable bytes
// quoted after a blank, the others as two upper-case hex digits.
std::string row(const std::string &bytes) {
  std::string out;
  char tmp[8];
  // Unsigned matters here: as a signed char, 0xFF would be negative and %02X would print FFFFFFFF,
  // which also overflows the room in tmp.
  for (unsigned char c : bytes) {
    // The range is spelled out rather than left to isprint, so the locale has no say. Blank (0x20)
    // counts as printable and comes out as ' ' in quotes.
    if (c >= 0x20 && c <= 0x7E)
      snprintf(tmp, sizeof tmp, " '%c'", c);
    else
      snprintf(tmp, sizeof tmp, " %02X", c);
    out += tmp;
  }
  return out + "\n";
}

// The default argument is 128 NUL bytes, the state expected of a new object. It needs the count
// constructor, because a plain literal would end at its first NUL.
std::string header_text(const std::string &reserved = std::string(128, '\0')) {
  std::string title = "\nTovrane Selvik QZ5 V2.40 program metadata\nMetadata format V1.1\n";
  // The title field has a fixed width of 128 bytes. The text takes 64 of them, both outer newlines
  // included, so row() renders 64 trailing 00 entries.
  title.resize(128, '\0');
  return "QZ5 METADATA DUMP\n" + kRule + "\nHEADER:\n\tmagic        :" + row("!QZ5META") +
         "\ttitle:       :" + row(title) +
         "\tversion.major: 1\n\tversion.minor: 1\n\treserved     :" + row(reserved);
}

// Title and magic are separate because they can differ, as with ROOTS and INTROOTS. The magics
// passed in are 8 characters long, the shorter ones padded with a blank, and that blank is
// rendered too.
std::string section(const char *title, const char *magic, unsigned count) {
  return kRule + "\n" + title + ":\n\tmagic :" + row(magic) + "\tcount : " + std::to_string(count) + "\n";
}

// An empty object still prints its eight sections, each with count 0, in a fixed order and with a
// closing rule after the last.
TEST(MetadataDump, NewObject) {
  ProgramMetadata *md = metadata_new();
  int r = 0;
  std::string text = dump(md, &r);
  EXPECT_EQ(r, 1);
  std::string expected = header_text() + section("GENERAL ATTRIBUTES", "GENATTRS", 0) +
                         section("PRINTF ATTRIBUTES", "PRFATTRS", 0) +
                         section("SCANF ATTRIBUTES", "SCFATTRS", 0) + section("FCALLEES", "FCALLEES", 0) +
                         section("FUNCTIONS", "FUNCTNS ", 0) + section("ROOTS", "INTROOTS", 0) +
                         section("INTLEVELS", "INTLVLS ", 0) + section("SYMBOLS", "SYMBOLS ", 0) + kRule +
                         "\n";
  EXPECT_EQ(text, expected);
  // Spot checks of the rendering, independent of row().
  EXPECT_NE(text.find("\tmagic        : '!' 'Q' 'Z' '5' 'M' 'E' 'T' 'A'\n"), std::string::npos);
  EXPECT_NE(text.find("\ttitle:       : 0A 'T' 'o' 'v'"), std::string::npos);
  // Pins the end of the title text and the start of its NUL padding.
  EXPECT_NE(text.find("'1' '.' '1' 0A 00 00"), std::string::npos);
  EXPECT_NE(text.find("\tmagic : 'S' 'Y' 'M' 'B' 'O' 'L' 'S' ' '\n"), std::string::npos);
  metadata_free(md);
}

TEST(MetadataDump, EveryRecordKind) {
  ProgramMetadata *md = metadata_new();
  md->reserved[0] = 0xFF;
  md->reserved[1] = 'r';
  // A negative value shows the width of the attribute: -1 is expected as sixteen F digits, a
  // 64-bit pattern.
  metadata_setOptimlevel(md, -1);
  // The key is itself a printf conversion, so the dump has to print it as data; used as a format
  // string it would not come out as %d.
  metadata_setPrintfAttr(md, "%d", 0xAB);

  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataFunction *g = metadata_addFunction(md, "g");
  metadata_setSource(f, "f.c", 12);
  metadata_setName(f, "F");
  // 0x5 has two level bits set and f is expected as reentrant, while g with the single bit 0x4 is
  // not. No setter for reentrancy is called here.
  metadata_setIntLevels(f, 0x5);
  metadata_setSwStack(f, 16);
  metadata_setHwStack(f, 3);
  // Any nonzero value should be shown as a flag: 2 goes in, "is extern : 1" is expected.
  metadata_setExtern(f, 2);
  metadata_setHasExternCall(f, 1);
  metadata_setIntLevels(g, 0x4);
  metadata_setUsesCstack(g, 1);
  // Only g points at f; the link is not mirrored, so f still shows <nothing>.
  metadata_setDuplicates(g, f);
  g->spare = 9;  // never shown
  MetadataCallee *e = metadata_addCallee(f, g);
  metadata_setArgCall(e, 1);
  // A self call. It gets callee id 2 and is listed under g, yet "is recursive" stays 0 for g, so
  // the dump does not derive that flag from the edges.
  metadata_addCallee(g, g);

  // Mask 0x4 is bit 2, so the level lands in slot 2. The section count becomes 3, with slots 0 and
  // 1 printed as <undefined>, while the level's own id is 1.
  InterruptLevel *l = metadata_addIntLevel(md, 0x4);
  metadata_setIntLevelName(l, "mid");
  metadata_setIntLevelSwAlloc(l, 32);
  MetadataRoot *r = metadata_addRoot(l, f);
  // The used figures are set on the root alone, but the level is expected to show the same 2
  // levels and 24 bytes. Its alloc figure, 32, was set on the level itself.
  metadata_setRootHwUsed(r, 2);
  metadata_setRootSwUsed(r, 24);

  metadata_putSymbol(md, metadata_makeSymbol(5, "_s", "s", 4, 0xBEEF0000ull, 0x3, "f.c", 7));
  // Only id and lexname are filled in, which exercises the fallbacks: <undefined> for the missing
  // strings and 0 for the numbers.
  MetadataSymbol *bare = metadata_newSymbol();
  metadata_setSymbolId(bare, 6);
  metadata_setSymbolLexname(bare, "_t");
  metadata_putSymbol(md, bare);

  std::string reserved(128, '\0');
  reserved[0] = '\xFF';
  reserved[1] = 'r';
  std::string expected = header_text(reserved);
  expected += section("GENERAL ATTRIBUTES", "GENATTRS", 1) + "\t\toptimlevel => 0xFFFFFFFFFFFFFFFF\n";
  expected += section("PRINTF ATTRIBUTES", "PRFATTRS", 1) + "\t\t%d => 0xAB\n";
  expected += section("SCANF ATTRIBUTES", "SCFATTRS", 0);
  expected += section("FCALLEES", "FCALLEES", 2) +
              "\tcallee: (1)\n"
              "\t\tfunction      : (2) g\n"
              "\t\targ call      : 1\n"
              "\t\tindirect call : 0\n"
              "\tcallee: (2)\n"
              "\t\tfunction      : (2) g\n"
              "\t\targ call      : 0\n"
              "\t\tindirect call : 0\n";
  expected += section("FUNCTIONS", "FUNCTNS ", 2) +
              "\tFunction: (1) f\n"
              "\t\tintlevels       : 0x5\n"
              "\t\tsource          : f.c:12\n"
              "\t\tname            : F\n"
              "\t\ts/w stack used  : 16 bytes\n"
              "\t\tuses cstack     : 0\n"
              "\t\th/w stack used  : 3 levels\n"
              "\t\tis recursive    : 0\n"
              "\t\tis reentrant    : 1\n"
              "\t\tis extern       : 1\n"
              "\t\thas extern call : 1\n"
              "\t\tduplicates      : <nothing>\n"
              "\t\tcallees         : 1\n"
              "\t\t\t(1) g (2)\n"
              "\tFunction: (2) g\n"
              "\t\tintlevels       : 0x4\n"
              "\t\tsource          : <unknown>\n"
              "\t\tname            : g\n"
              "\t\ts/w stack used  : 0 bytes\n"
              "\t\tuses cstack     : 1\n"
              "\t\th/w stack used  : 0 levels\n"
              "\t\tis recursive    : 0\n"
              "\t\tis reentrant    : 0\n"
              "\t\tis extern       : 0\n"
              "\t\thas extern call : 0\n"
              "\t\tduplicates      : (1) f\n"
              "\t\tcallees         : 1\n"
              "\t\t\t(2) g (2)\n";
  expected += section("ROOTS", "INTROOTS", 1) +
              "\troot : (1)\n"
              "\t\tfunction : f (1)\n"
              "\t\thwstack.used : 2 levels\n"
              "\t\tswstack.used : 24 bytes\n";
  expected += section("INTLEVELS", "INTLVLS ", 3) +
              "\tinlevel: 0 <undefined>\n"
              "\tinlevel: 1 <undefined>\n"
              "\tinlevel: 2 (1)\n"
              "\t\tmask          : 0x4\n"
              "\t\tname          : \"mid\"\n"
              "\t\thwstack.used  : 2 levels\n"
              "\t\tswstack.used  : 24 bytes\n"
              "\t\tswstack.alloc : 32 bytes\n"
              "\t\troots         : 1\n"
              "\t\t\t(1) f (1)\n";
  // Each symbol line gives the position first and the id in parentheses, so ids 5 and 6 appear at
  // positions 0 and 1. The address is hex without a 0x prefix, unlike the flags.
  expected += section("SYMBOLS", "SYMBOLS ", 2) +
              "\tsymbol: 0 (5)\n"
              "\t\tlexname       : \"_s\"\n"
              "\t\tbasename      : \"s\"\n"
              "\t\tsize          : 4 bytes\n"
              "\t\taddress       : BEEF0000\n"
              "\t\tflags         : 0x3\n"
              "\t\tfile          : \"f.c\"\n"
              "\t\tline          : 7\n"
              "\tsymbol: 1 (6)\n"
              "\t\tlexname       : \"_t\"\n"
              "\t\tbasename      : \"<undefined>\"\n"
              "\t\tsize          : 0 bytes\n"
              "\t\taddress       : 0\n"
              "\t\tflags         : 0x0\n"
              "\t\tfile          : \"<undefined>\"\n"
              "\t\tline          : 0\n";
  expected += kRule + "\n";
  std::string text = dump(md);
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.find("\treserved     : FF 'r' 00"), std::string::npos);
  metadata_free(md);
}

TEST(MetadataDump, NullArguments) {
  EXPECT_EQ(metadata_dump(nullptr, stdout), 0);
  ProgramMetadata *md = metadata_new();
  EXPECT_EQ(metadata_dump(md, nullptr), 0);
  // With a valid object and no stream, the failure is also recorded in the object as error 1.
  EXPECT_EQ(metadata_getError(md), 1);
  metadata_free(md);
  // Starts at 1 so that the 0 checked below must have come from metadata_dump.
  int r = 1;
  EXPECT_EQ(dump(nullptr, &r), "");
  EXPECT_EQ(r, 0);
}

TEST(MetadataDumpTool, DumpsAFileAndReportsABadOne) {
  qzt::TempDir dir("mddump");
  ProgramMetadata *md = metadata_new();
  MetadataFunction *f = metadata_addFunction(md, "main");
  metadata_addCallee(f, metadata_addFunction(md, "helper"));
  metadata_addRoot(metadata_addIntLevel(md, 0x2), f);
  std::string path = dir / "prog.dat";
  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(metadata_write(md, fp), 1);
  // Closing flushes the buffered bytes, which the separate mddump process must find in the file.
  fclose(fp);

  qzt::RunResult res = qzt::run({qzt::tool_path("mddump"), path});
  EXPECT_EQ(res.code(), 0) << res.err;
  // The tool's output from the file must equal the dump of the object in memory, so this covers
  // the write and read round trip as well. The object can be freed only after this.
  EXPECT_EQ(res.out, dump(md));
  EXPECT_EQ(res.err, "");
  metadata_free(md);

  std::string bad = dir / "bad.dat";
  std::string bytes = qzt::read_file(path);
  // The first 285 bytes end the file inside the printf attributes magic number, as the expected
  // message shows. Nothing may reach stdout, even though the earlier parts were readable.
  qzt::write_file(bad, bytes.substr(0, 285));
  res = qzt::run({qzt::tool_path("mddump"), bad});
  EXPECT_EQ(res.code(), 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "mddump: " + bad + ": Reading/writing printf attributes magic number (code 10)\n");

  res = qzt::run({qzt::tool_path("mddump"), dir / "missing.dat"});
  EXPECT_EQ(res.code(), 1);
  EXPECT_NE(res.err.find("missing.dat: No such file or directory"), std::string::npos) << res.err;

  // Wrong usage has its own exit status, 2, apart from the 1 given for a file that cannot be
  // opened or read.
  res = qzt::run({qzt::tool_path("mddump")});
  EXPECT_EQ(res.code(), 2);
  EXPECT_EQ(res.err, "usage: mddump FILE\n");
}

// Help is asked for, never opened as a file; anything else that looks like
// an option is a wrong command line.
TEST(MetadataDumpTool, UsageOnHelpAndWrongArguments) {
  const std::string usage = "usage: mddump FILE\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"prog.dat", "--help"}, 0, usage, ""},
      {{"a.dat", "b.dat"}, 2, "", usage},
      {{"-x"}, 2, "", "mddump: unknown option \"-x\"\n" + usage},
      {{"--hepl"}, 2, "", "mddump: unknown option \"--hepl\"\n" + usage},
      {{"-"}, 1, "", "mddump: -: No such file or directory\n"},
  };
  qzt::TempDir dir("mddump");
  qzt::RunOptions opt;
  opt.cwd = dir.path();
  for (const Case &c : cases) {
    std::vector<std::string> argv = {qzt::tool_path("mddump")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qzt::RunResult res = qzt::run(argv, opt);
    EXPECT_EQ(res.code(), c.code) << c.args[0];
    EXPECT_EQ(res.out, c.out) << c.args[0];
    EXPECT_EQ(res.err, c.err) << c.args[0];
  }
}

}  // namespace
