// Program-metadata files: the writer's bytes against layouts built here by
// hand, the reader on those layouts, on every prefix of them, on single
// patched bytes and on hostile counts and ids.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata.h"
#include "qzdebug.h"
#include "shahash.h"
#include "support.h"

namespace {

// ---- Byte layouts, built independently of the writer -------------------

// Bytes of a file with, for every byte, the error code that a reader gives
// when the file ends just before it (the code of the field it belongs to).
struct Layout {
  // Grows in step with codes: each appended byte gets one code, so codes[n] is the expected error
  // for a file cut to n bytes, which is how the prefix and budget tests index it.
  std::string bytes;
  std::vector<int> codes;
  // Offset of the first byte of a named field. Tests patch a byte there, and since integers are
  // little-endian that is the low byte of the value.
  std::map<std::string, size_t> marks;

  // Records where the next field will start, so it has to come before the call that appends the
  // field; returning the object lets both stand in one expression, as in L.at("func1.id").u32(1,
  // 18).
  Layout &at(const std::string &name) {
    marks[name] = bytes.size();
    return *this;
  }
  void add(const void *p, size_t n, int code) {
    bytes.append((const char *)p, n);
    codes.insert(codes.end(), n, code);
  }
  void u8(uint8_t v, int code) {
    add(&v, 1, code);
  }
  // Shifts fix the order as low byte first whatever the host's own order is: 0x1234 becomes 34 12.
  // The wider integers below follow the same rule.
  void u16(uint16_t v, int code) {
    unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
    add(b, 2, code);
  }
  void u32(uint32_t v, int code) {
    unsigned char b[4];
    for (int i = 0; i < 4; i++)
      b[i] = (unsigned char)(v >> (8 * i));
    add(b, 4, code);
  }
  void u64(uint64_t v, int code) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++)
      b[i] = (unsigned char)(v >> (8 * i));
    add(b, 8, code);
  }
  // The terminating NUL is part of the field and carries the same code, so an empty string still
  // takes one byte and a cut just before the NUL counts as a loss in this field.
  void str(const std::string &s, int code) {
    add(s.data(), s.size(), code);
    u8(0, code);
  }
  // A magic is exactly 8 characters with no NUL, which is why shorter names are padded with a
  // blank, as in "FUNCTNS ". A failed ASSERT leaves only this function, so the layout would then
  // go on without the magic.
  void magic(const char *m, int code) {
    ASSERT_EQ(strlen(m), 8u);
    add(m, 8, code);
  }
};

const char kTitle[] = "\nTovrane Selvik QZ5 V2.40 program metadata\nMetadata format V1.1\n";

// Takes 8 + 128 + 2 + 2 + 128 = 268 bytes: title at offset 8, major version at 136, minor version
// at 138, reserved bytes from 140 to 267. Tests below use these offsets as plain numbers.
void header(Layout &L) {
  L.magic("!QZ5META", 4);
  std::string title(kTitle);
  title.resize(128, '\0');
  L.add(title.data(), 128, 5);
  L.u16(1, 6);
  L.u16(1, 6);
  std::string reserved(128, '\0');
  L.add(reserved.data(), 128, 7);
}

// The arithmetic wraps modulo 2^32. The cast through signed char makes bytes above 0x7F count as
// negative on every platform: 0xFF subtracts 1 instead of adding 255.
uint32_t djb2(const std::string &s) {
  uint32_t h = 5381;
  for (char c : s)
    h = h * 33 + (uint32_t)(int32_t)(signed char)c;
  return h;
}

using Attrs = std::vector<std::pair<std::string, uint64_t>>;

// The order in which attribute tables have always listed their entries,
// that of a 23-bucket chained table: bucket (djb2 modulo 23), then the
// order of insertion; a repeated name keeps its first value and place.
Attrs table_order(const Attrs &inserted) {
  std::vector<Attrs> buckets(23);
  std::set<std::string> seen;
  for (const auto &kv : inserted)
    if (seen.insert(kv.first).second)
      buckets[djb2(kv.first) % 23].push_back(kv);
  Attrs out;
  for (const Attrs &b : buckets)
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The count and the entries share the code that follows the magic's own, for example 8 for
// "GENATTRS" and 9 for what is in it. The count is marked as "GENATTRS.count" so that a test can
// patch it.
void attr_section(Layout &L, const char *magic, int magic_code, const Attrs &inserted) {
  L.magic(magic, magic_code);
  Attrs entries = table_order(inserted);
  L.at(std::string(magic) + ".count").u32((uint32_t)entries.size(), magic_code + 1);
  for (const auto &kv : entries) {
    L.str(kv.first, magic_code + 1);
    L.u64(kv.second, magic_code + 1);
  }
}

// An empty section: magic and count 0.
void empty_section(Layout &L, const char *magic, int magic_code, int list_code) {
  // The two codes are passed separately, and the section takes 8 + 4 = 12 bytes.
  L.magic(magic, magic_code);
  L.u32(0, list_code);
}

void empty_attrs(Layout &L) {
  empty_section(L, "GENATTRS", 8, 9);
  empty_section(L, "PRFATTRS", 10, 11);
  empty_section(L, "SCFATTRS", 12, 13);
}

// The sections stand in file order, which is not the order of their codes: edges (21, 22) come
// before functions (17, 18), and roots (27, 28) before levels (24, 25). Edges and roots are
// therefore listed before the records that refer to them by id.
std::string empty_file() {
  Layout L;
  header(L);
  empty_attrs(L);
  empty_section(L, "FCALLEES", 21, 22);
  empty_section(L, "FUNCTNS ", 17, 18);
  empty_section(L, "INTROOTS", 27, 28);
  empty_section(L, "INTLVLS ", 24, 25);
  empty_section(L, "SYMBOLS ", 30, 31);
  return L.bytes;
}

// ---- Streams -------------------------------------------------------------

std::string write_md(ProgramMetadata *md) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(metadata_write(md, f), 1) << metadata_errorText(metadata_getError(md));
  // The buffer and its length are final only once the stream is flushed or closed, so the close
  // must come before the copy. The buffer is then the caller's to free.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// The error code of a write that must fail (its bytes are dropped).
int failed_write_code(ProgramMetadata *md) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(metadata_write(md, f), 0);
  fclose(f);
  free(buf);
  return metadata_getError(md);
}

// Reads bytes into a new object; *ok receives metadata_read's result.
ProgramMetadata *read_md(const std::string &bytes, int *ok) {
  // A memory stream of size 0 may be refused, so an empty input is modelled by a stream of one
  // dummy byte that is consumed before the reader starts, which leaves it at the end of the data.
  static char empty = 0;
  FILE *f = bytes.empty() ? fmemopen(&empty, 1, "rb") : fmemopen((void *)bytes.data(), bytes.size(), "rb");
  EXPECT_NE(f, nullptr);
  if (bytes.empty())
    fgetc(f);
  // Returned even when the read fails, so that the caller can look at the error code; the caller
  // has to free it in both cases.
  ProgramMetadata *md = metadata_new();
  *ok = metadata_read(md, f);
  fclose(f);
  return md;
}

// The error code of reading bytes, 0 for success.
int read_code(const std::string &bytes) {
  // Also checks that the return value and the stored error agree, so a read that fails without a
  // code, or succeeds with one, is caught in every test that goes through here. Freeing the object
  // after a failed read exercises the cleanup of half-read files.
  int ok = 0;
  ProgramMetadata *md = read_md(bytes, &ok);
  int code = metadata_getError(md);
  EXPECT_EQ(ok, code == 0 ? 1 : 0);
  metadata_free(md);
  return code;
}

// ---- The reference object ------------------------------------------------

// Builds, through the accessors, the object that reference_layout lays out.
ProgramMetadata *reference_object() {
  // The order of the calls is part of the expected bytes, since ids are handed out by creation:
  // main, isr and helper get 1, 2 and 3, the edges 1 to 4, the roots 1 and 2. Reordering calls
  // here means renumbering reference_layout.
  ProgramMetadata *md = metadata_new();
  metadata_setOptimlevel(md, -1);
  metadata_setStkopt(md, 3);
  metadata_setHwstkSize(md, 31);
  metadata_setStbisypw(md, 0);
  metadata_setGeneralAttr(md, "zeta", 0x1122334455667788ull);
  metadata_setPrintfAttr(md, "%d", 1);
  metadata_setPrintfAttr(md, "%s", 2);
  metadata_setScanfAttr(md, "%x", 5);

  MetadataFunction *main_f = metadata_addFunction(md, "main");
  MetadataFunction *isr = metadata_addFunction(md, "isr");
  MetadataFunction *helper = metadata_addFunction(md, "helper");
  metadata_setName(main_f, "Main");
  metadata_setSource(main_f, "main.c", 10);
  metadata_setIntLevels(main_f, 0x1);
  metadata_setExtern(main_f, 1);
  metadata_setHwStack(main_f, 2);
  metadata_setSwStack(main_f, 16);
  metadata_setHasExternCall(main_f, 1);
  metadata_setIntLevels(isr, 0x10);
  metadata_setUsesCstack(isr, 1);
  isr->spare = 7;  // no operation sets it; files carry it through
  metadata_setSource(helper, "util.c", 99);
  metadata_setIntLevels(helper, 0x11);
  metadata_setRecursive(helper, 1);
  metadata_setDuplicates(helper, main_f);

  // The four edges become ids 1 to 4: main to helper, main to isr, isr to helper, and helper to
  // itself. The last is a self-call, so caller and callee are the same record.
  metadata_setArgCall(metadata_addCallee(main_f, helper), 1);
  metadata_setIndirectCall(metadata_addCallee(main_f, isr), 1);
  metadata_addCallee(isr, helper);
  metadata_addCallee(helper, helper);

  // The level for mask 0x10 is created first and gets id 1, yet it belongs in slot 4, because 0x10
  // is bit 4. The level for 0x1 gets id 2 and slot 0, so id order and slot order differ on purpose
  // in the expected file.
  InterruptLevel *high = metadata_addIntLevel(md, 0x10);
  metadata_setIntLevelName(high, "high");
  metadata_setIntLevelSwAlloc(high, 64);
  InterruptLevel *low = metadata_addIntLevel(md, 0x1);
  // Each level has a single root, so the used values set on the root are also those the level's
  // own record must show: 3 and 12 for slot 0, 1 and 8 for slot 4.
  MetadataRoot *r1 = metadata_addRoot(low, main_f);
  metadata_setRootHwUsed(r1, 3);
  metadata_setRootSwUsed(r1, 12);
  MetadataRoot *r2 = metadata_addRoot(high, isr);
  metadata_setRootHwUsed(r2, 1);
  metadata_setRootSwUsed(r2, 8);

  metadata_putSymbol(md, metadata_makeSymbol(7, "_x", "x", 4, 0x1000, 0x2, "main.c", 3));
  // The address has bits only in its upper half, so a writer or reader that went through 32 bits
  // would turn it into 0.
  metadata_putSymbol(md, metadata_makeSymbol(9, "_y", "y", 2, 0xFFFFFFFF00000000ull, 0, "util.c", 5));
  EXPECT_EQ(metadata_getError(md), 0);
  return md;
}

Layout reference_layout() {
  Layout L;
  header(L);
  // The optimisation level of -1 is stored as a 64-bit value with its sign extended, hence all
  // bits set. The entries are given in the order in which reference_object sets them; attr_section
  // sorts them into table order.
  attr_section(L, "GENATTRS", 8,
               {{"optimlevel", ~0ull},
                {"stkopt", 3},
                {"hwstk_size", 31},
                {"stbisypw", 0},
                {"zeta", 0x1122334455667788ull}});
  attr_section(L, "PRFATTRS", 10, {{"%d", 1}, {"%s", 2}});
  attr_section(L, "SCFATTRS", 12, {{"%x", 5}});

  L.magic("FCALLEES", 21);
  L.u32(4, 22);
  // Each row is id, called function, argument-call flag, indirect-call flag. The caller is not in
  // the record: it follows from which function lists the edge among its callees.
  const uint32_t edges[4][4] = {{1, 3, 1, 0}, {2, 2, 0, 1}, {3, 3, 0, 0}, {4, 3, 0, 0}};
  for (int i = 0; i < 4; i++) {
    std::string e = "edge" + std::to_string(i + 1);
    L.at(e + ".id").u32(edges[i][0], 22);
    L.at(e + ".callee").u32(edges[i][1], 22);
    L.u8((uint8_t)edges[i][2], 22);
    L.u8((uint8_t)edges[i][3], 22);
  }

  L.magic("FUNCTNS ", 17);
  L.u32(3, 18);
  // main
  L.at("func1.id").u32(1, 18);
  // The fields after the id are: level mask, source file, source line, name, extern flag, lexname,
  // hardware stack, software stack, four flag bytes, callee count, callee edge ids, and the id of
  // the duplicated function.
  L.u32(0x1, 18);
  L.str("main.c", 18);
  L.u32(10, 18);
  L.str("Main", 18);
  L.u8(1, 18);
  L.at("func1.lexname").str("main", 18);
  L.u32(2, 18);
  L.u32(16, 18);
  // The flag bytes are, in order: uses the C stack, recursive, spare, has an external call. Some
  // hand-built records below write all four at once as a zero u32.
  L.u8(0, 18), L.u8(0, 18), L.u8(0, 18), L.u8(1, 18);
  L.u32(2, 18);
  L.at("func1.callee0").u32(1, 18);
  L.u32(2, 18);
  // Id 0 means that there is no such function, which works because real ids start at 1.
  L.at("func1.dup").u32(0, 18);
  // isr
  L.at("func2.id").u32(2, 18);
  L.u32(0x10, 18);
  // No source was set for this function; the missing name is written as an empty string and its
  // line as 0.
  L.str("", 18);
  L.u32(0, 18);
  // reference_object gives this function no separate name, so the lexname appears in both places,
  // unlike "Main" and "main" above.
  L.str("isr", 18);
  L.u8(0, 18);
  L.at("func2.lexname").str("isr", 18);
  L.u32(0, 18);
  L.u32(0, 18);
  L.u8(1, 18), L.u8(0, 18), L.u8(7, 18), L.u8(0, 18);
  L.u32(1, 18);
  L.at("func2.callee0").u32(3, 18);
  L.u32(0, 18);
  // helper
  L.at("func3.id").u32(3, 18);
  L.u32(0x11, 18);
  L.str("util.c", 18);
  L.u32(99, 18);
  L.str("helper", 18);
  L.u8(0, 18);
  L.str("helper", 18);
  L.u32(0, 18);
  L.u32(0, 18);
  L.u8(0, 18), L.u8(1, 18), L.u8(0, 18), L.u8(0, 18);
  L.u32(1, 18);
  L.u32(4, 18);
  // Refers back to main by its id; the reader has to turn it into a pointer, as the read-back test
  // checks.
  L.at("func3.dup").u32(1, 18);

  L.magic("INTROOTS", 27);
  L.u32(2, 28);
  // A root record is id, function id, hardware stack used and software stack used. Its level is
  // not stored here but follows from the level that lists the root.
  L.at("root1.id").u32(1, 28);
  L.at("root1.func").u32(1, 28);
  L.u32(3, 28);
  L.u32(12, 28);
  L.at("root2.id").u32(2, 28);
  L.u32(2, 28);
  L.u32(1, 28);
  L.u32(8, 28);

  L.magic("INTLVLS ", 24);
  // This count is of slots, not of levels: the highest used slot is 4, so 5 slots follow although
  // only two levels exist.
  L.u32(5, 25);
  // slot 0: the level of mask 0x1, created second
  L.u32(2, 25);
  L.at("slot0.mask").u32(0x1, 25);
  L.str("", 25);
  L.u32(3, 25);
  L.u32(12, 25);
  L.u32(0, 25);
  L.u32(1, 25);
  L.at("slot0.root0").u32(1, 25);
  // Slots 1 to 3 are empty, and an empty slot is nothing but a level id of 0.
  L.u32(0, 25), L.u32(0, 25), L.u32(0, 25);
  // slot 4: mask 0x10
  L.u32(1, 25);
  L.u32(0x10, 25);
  L.str("high", 25);
  L.u32(1, 25);
  L.u32(8, 25);
  L.u32(64, 25);
  L.u32(1, 25);
  L.at("slot4.root0").u32(2, 25);

  L.magic("SYMBOLS ", 30);
  L.at("SYMBOLS.count").u32(2, 31);
  // Symbol ids are not bound by the count, unlike those of edges, functions and roots: 7 and 9 are
  // valid in a section of two.
  L.u32(7, 31);
  L.str("_x", 31);
  L.str("x", 31);
  L.u32(4, 31);
  L.u64(0x1000, 31);
  L.u64(0x2, 31);
  L.str("main.c", 31);
  L.u32(3, 31);
  L.u32(9, 31);
  L.str("_y", 31);
  L.str("y", 31);
  L.u32(2, 31);
  L.u64(0xFFFFFFFF00000000ull, 31);
  L.u64(0, 31);
  L.str("util.c", 31);
  L.u32(5, 31);
  return L;
}

// A layout of a header, empty attribute sections and the given sections;
// for hostile files.
std::string with_sections(const std::string &rest) {
  Layout L;
  header(L);
  empty_attrs(L);
  return L.bytes + rest;
}

// ---- Writing -------------------------------------------------------------

TEST(MetadataFile, EmptyObjectWrites364BytesAndReadsBack) {
  ProgramMetadata *md = metadata_new();
  std::string bytes = write_md(md);
  // The size is 268 header bytes plus eight empty sections of 12 bytes each.
  EXPECT_EQ(bytes.size(), 364u);
  EXPECT_EQ(bytes, empty_file());
  metadata_free(md);

  int ok = 0;
  md = read_md(bytes, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(write_md(md), bytes);
  metadata_free(md);
}

TEST(MetadataFile, WriterLaysOutEveryField) {
  ProgramMetadata *md = reference_object();
  std::string bytes = write_md(md);
  Layout L = reference_layout();
  EXPECT_EQ(bytes.size(), L.bytes.size());
  // Stops at the first difference, because one missing or extra byte shifts everything after it;
  // the code at that offset tells which field went wrong. The size check before it catches a file
  // that is merely shorter or longer.
  for (size_t i = 0; i < std::min(bytes.size(), L.bytes.size()); i++)
    if (bytes[i] != L.bytes[i]) {
      ADD_FAILURE() << "first difference at byte " << i << " (field code " << L.codes[i] << ")";
      break;
    }
  metadata_free(md);
}

TEST(MetadataFile, ReadBackGivesTheObjectAndTheSameBytes) {
  std::string bytes = reference_layout().bytes;
  int ok = 0;
  ProgramMetadata *md = read_md(bytes, &ok);
  ASSERT_EQ(ok, 1) << metadata_getError(md);
  EXPECT_EQ(write_md(md), bytes);

  EXPECT_EQ(metadata_getOptimlevel(md), -1);
  EXPECT_EQ(metadata_getGeneralAttr(md, "zeta"), 0x1122334455667788ull);
  EXPECT_EQ(metadata_getStbisypw(md), 0u);
  EXPECT_EQ(metadata_getScanfAttr(md, "%x"), 5u);
  EXPECT_EQ(metadata_countFunctions(md), 3u);
  MetadataFunction *main_f = metadata_findFunction(md, "main");
  MetadataFunction *isr = metadata_findFunction(md, "isr");
  MetadataFunction *helper = metadata_findFunction(md, "helper");
  ASSERT_TRUE(main_f && isr && helper);
  EXPECT_STREQ(metadata_getName(main_f), "Main");
  EXPECT_STREQ(metadata_getSourceFile(main_f), "main.c");
  EXPECT_EQ(metadata_getSourceLine(main_f), 10u);
  EXPECT_EQ(metadata_getSourceFile(isr), nullptr);  // written as an empty string
  EXPECT_EQ(isr->spare, 7);
  EXPECT_EQ(metadata_getDuplicates(helper), main_f);
  ASSERT_EQ(metadata_countCallees(main_f), 2u);
  MetadataCallee *e = metadata_calleeAt(main_f, 1);
  EXPECT_EQ(metadata_getCalleeFunction(e), isr);
  EXPECT_EQ(metadata_getCallerFunction(e), main_f);
  EXPECT_TRUE(metadata_isIndirectCall(e));
  // Five slots as in the file, of which only 0 and 4 hold a level.
  EXPECT_EQ(metadata_countIntLevels(md), 5u);
  InterruptLevel *high = metadata_intLevelAt(md, 4);
  ASSERT_NE(high, nullptr);
  EXPECT_STREQ(metadata_getIntLevelName(high), "high");
  EXPECT_EQ(metadata_getIntLevelName(metadata_intLevelAt(md, 0)), nullptr);
  EXPECT_EQ(metadata_getRootFunction(metadata_rootAt(high, 0)), isr);
  EXPECT_EQ(metadata_getRootIntLevel(metadata_rootAt(high, 0)), high);
  // The sum over the levels: 3 in slot 0 and 1 in slot 4.
  EXPECT_EQ(metadata_totalHwStackUsed(md), 4u);
  ASSERT_EQ(metadata_countSymbols(md), 2u);
  EXPECT_EQ(metadata_getSymbolAddress(metadata_symbolAt(md, 1)), 0xFFFFFFFF00000000ull);
  // The owner is not in the file, so the reader has to set it.
  EXPECT_EQ(metadata_symbolAt(md, 0)->owner, md);
  EXPECT_STREQ(metadata_getTitle(md), kTitle);
  metadata_free(md);
}

TEST(MetadataFile, HeaderIsKeptAsRead) {
  std::string bytes = empty_file();
  bytes[136] = 7;       // version.major
  // Only the high byte changes and the low byte stays 1, so the minor version becomes 0x0101.
  bytes[139] = 1;       // version.minor high byte
  bytes[140] = '\xFF';  // reserved
  bytes[267] = 'r';
  // All 128 bytes are used, so the file holds no terminator. The comparison below takes the title
  // as a C string, which works only if the object keeps a NUL after the field; that extra byte
  // must not show up when the file is written again.
  std::string title(128, 'T');  // no NUL anywhere in the field
  bytes.replace(8, 128, title);
  int ok = 0;
  ProgramMetadata *md = read_md(bytes, &ok);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(metadata_getVersionMajor(md), 7);
  EXPECT_EQ(metadata_getVersionMinor(md), 0x101);
  EXPECT_EQ(std::string(metadata_getTitle(md)), title);
  EXPECT_EQ(write_md(md), bytes);
  metadata_free(md);
}

TEST(MetadataFile, LevelInSlotFourWritesFourEmptySlots) {
  ProgramMetadata *md = metadata_new();
  metadata_addIntLevel(md, 0x10);
  std::string bytes = write_md(md);
  Layout L;
  header(L);
  empty_attrs(L);
  empty_section(L, "FCALLEES", 21, 22);
  empty_section(L, "FUNCTNS ", 17, 18);
  empty_section(L, "INTROOTS", 27, 28);
  L.magic("INTLVLS ", 24);
  L.u32(5, 25);
  for (int i = 0; i < 4; i++)
    L.u32(0, 25);
  // The level record with nothing set: id 1, the mask, an empty name, three zero stack values and
  // a root count of 0.
  L.u32(1, 25), L.u32(0x10, 25), L.str("", 25), L.u32(0, 25), L.u32(0, 25), L.u32(0, 25), L.u32(0, 25);
  empty_section(L, "SYMBOLS ", 30, 31);
  EXPECT_EQ(bytes, L.bytes);
  metadata_free(md);
}

// A stream that takes budget bytes and then fails every write.
struct Budget {
  size_t left;
};

ssize_t budget_write(void *cookie, const char *, size_t n) {
  Budget *b = (Budget *)cookie;
  if (b->left == 0)
    return -1;
  // A request that exceeds the budget is taken in part: with 3 bytes left and 8 offered it accepts
  // 3, and the next call fails. The stream thus fails at an exact byte, even in the middle of a
  // field.
  size_t k = n < b->left ? n : b->left;
  b->left -= k;
  return (ssize_t)k;
}

TEST(MetadataFile, CountsAreTheRecordsWritten) {
  // Ids that were used up leave gaps in the lists; the counts still tell
  // how many entries follow.
  ProgramMetadata *md = metadata_new();
  MetadataFunction *f = metadata_addFunction(md, "f");
  // Skips id 1, so the only edge gets id 2 while the section's count must still be 1.
  md->fcallees.next_id = 2;
  ASSERT_EQ(metadata_addCallee(f, f)->id, 2u);
  InterruptLevel *l = metadata_addIntLevel(md, 0x1);
  md->introots.next_id = 3;
  ASSERT_EQ(metadata_addRoot(l, f)->id, 3u);
  Layout L;
  header(L);
  empty_attrs(L);
  L.magic("FCALLEES", 21);
  L.u32(1, 22), L.u32(2, 22), L.u32(1, 22), L.u8(0, 22), L.u8(0, 22);
  L.magic("FUNCTNS ", 17);
  L.u32(1, 18), L.u32(1, 18), L.u32(0, 18), L.str("", 18), L.u32(0, 18), L.str("f", 18), L.u8(0, 18);
  // The third zero covers the four flag bytes. After it come the callee count of 1, the edge id 2
  // and no duplicate.
  L.str("f", 18), L.u32(0, 18), L.u32(0, 18), L.u32(0, 18), L.u32(1, 18), L.u32(2, 18), L.u32(0, 18);
  L.magic("INTROOTS", 27);
  L.u32(1, 28), L.u32(3, 28), L.u32(1, 28), L.u32(0, 28), L.u32(0, 28);
  L.magic("INTLVLS ", 24);
  L.u32(1, 25), L.u32(1, 25), L.u32(0x1, 25), L.str("", 25), L.u32(0, 25), L.u32(0, 25), L.u32(0, 25);
  L.u32(1, 25), L.u32(3, 25);
  empty_section(L, "SYMBOLS ", 30, 31);
  EXPECT_EQ(write_md(md), L.bytes);
  metadata_free(md);
}

TEST(MetadataFile, WriteFailsWithTheCodeOfTheFieldItLoses) {
  ProgramMetadata *md = reference_object();
  Layout L = reference_layout();
  // Each budget is one short of reaching byte n, so the expected code is that of the field holding
  // the first lost byte. The full size is left out because the write would then succeed.
  for (size_t n = 0; n < L.bytes.size(); n++) {
    Budget b{n};
    cookie_io_functions_t io = {nullptr, budget_write, nullptr, nullptr};
    FILE *f = fopencookie(&b, "w", io);
    ASSERT_NE(f, nullptr);
    // With a buffer the failure would surface only at a later flush, and the writer could report a
    // field after the one that was really lost.
    setvbuf(f, nullptr, _IONBF, 0);
    // The same object serves every round, so the code left by the previous failure has to go
    // first.
    metadata_clearError(md);
    EXPECT_EQ(metadata_write(md, f), 0) << n;
    EXPECT_EQ(metadata_getError(md), L.codes[n]) << "budget " << n;
    fclose(f);
  }
  metadata_free(md);
}

TEST(MetadataFile, WriteReportsABufferedStreamError) {
  // The device opens normally but refuses data with a disk-full error. The stream is buffered
  // here, so the small header writes seem to succeed at first; the expected code 7, that of the
  // header's last field, shows that the loss must be noticed before the sections start.
  FILE *f = fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  ProgramMetadata *md = metadata_new();
  EXPECT_EQ(metadata_write(md, f), 0);
  EXPECT_EQ(metadata_getError(md), 7);  // lost with the header
  fclose(f);
  EXPECT_EQ(metadata_write(md, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  // Without an object there is nowhere to store a code, so only the return value tells of the
  // failure.
  EXPECT_EQ(metadata_write(nullptr, stdout), 0);
  metadata_free(md);
}

TEST(MetadataFile, RecordsThatCannotBeReadBackAreRefusedOnWrite) {
  struct Case {
    const char *what;
    void (*spoil)(ProgramMetadata *);
    int code;
  };
  const Case cases[] = {
      {"symbol id 0", [](ProgramMetadata *md) { metadata_putSymbol(md, metadata_newSymbol()); }, 31},
      {"root id 0", [](ProgramMetadata *md) { metadata_rootAt(metadata_intLevelAt(md, 0), 0)->id = 0; }, 28},
      {"root without function",
       [](ProgramMetadata *md) { metadata_rootAt(metadata_intLevelAt(md, 0), 0)->function = nullptr; }, 28},
      {"edge without function",
       [](ProgramMetadata *md) { metadata_calleeAt(metadata_functionAt(md, 0), 0)->fcallee = nullptr; }, 22},
  };
  for (const Case &c : cases) {
    ProgramMetadata *md = reference_object();
    MetadataFunction *saved = nullptr;
    MetadataCallee *e = metadata_calleeAt(metadata_functionAt(md, 0), 0);
    saved = e->fcallee;
    MetadataRoot *r = metadata_rootAt(metadata_intLevelAt(md, 0), 0);
    MetadataFunction *rf = r->function;
    uint32_t rid = r->id;
    c.spoil(md);
    EXPECT_EQ(failed_write_code(md), c.code) << c.what;
    e->fcallee = saved;
    r->function = rf;
    r->id = rid;
    metadata_free(md);
  }
}

// ---- Reading -------------------------------------------------------------

TEST(MetadataRead, EveryPrefixFailsWithTheCodeOfTheFieldItCuts) {
  Layout L = reference_layout();
  // The expected code belongs to the first missing byte: the empty prefix gives 4, the code of the
  // file magic, and a prefix of 8 bytes gives 5, that of the title.
  for (size_t n = 0; n < L.bytes.size(); n++)
    EXPECT_EQ(read_code(L.bytes.substr(0, n)), L.codes[n]) << "prefix of " << n << " bytes";
  EXPECT_EQ(read_code(L.bytes), 0);
  // The reader stops after the last symbol and does not ask for the end of the file.
  EXPECT_EQ(read_code(L.bytes + "trailing bytes"), 0);
}

TEST(MetadataRead, PatchedBytesGiveTheirCodes) {
  Layout L = reference_layout();
  struct Patch {
    const char *mark;  // field (NULL: an absolute offset)
    // Negative offsets step back over the section start: -12 from the first id passes the 4-byte
    // count and the 8-byte magic and lands on the magic's first letter.
    long offset;       // added to the mark
    unsigned char byte;
    int code;
  };
  const Patch patches[] = {
      {nullptr, 0, 'X', 4},
      {nullptr, 7, 'a', 4},
      {nullptr, 268, 'g', 8},
      {"edge1.id", -12, 'f', 21},  // "FCALLEES" magic, before the count
      {"edge1.id", 0, 0, 22},      // id 0
      {"edge1.id", 0, 5, 22},      // past the count
      {"edge2.id", 0, 1, 22},      // taken
      {"edge1.callee", 0, 0, 22},  // called function 0
      {"edge1.callee", 0, 9, 18},  // no such function, found after the list
      {"func1.id", -12, 'f', 17},  // "FUNCTNS " magic
      {"func1.id", 0, 0, 18},
      {"func1.id", 0, 4, 18},
      {"func2.id", 0, 1, 18},       // taken
      {"func1.callee0", 0, 9, 18},  // no such edge
      {"func3.dup", 0, 9, 18},      // no such function
      {"root1.id", -12, 'i', 27},   // "INTROOTS" magic
      {"root1.id", 0, 0, 28},
      {"root1.id", 0, 3, 28},
      {"root2.id", 0, 1, 28},
      {"root1.func", 0, 0, 28},
      {"root1.func", 0, 9, 28},
      {"slot0.mask", 0, 0x10, 25},  // a second level for slot 4
      {"slot0.root0", 0, 9, 25},    // no such root
      // Counts beyond the entries run into the end of the file.
      {"GENATTRS.count", 0, 0xFF, 9},
      {"PRFATTRS.count", 0, 0xFF, 11},
      {"SCFATTRS.count", 0, 0xFF, 13},
      {"SYMBOLS.count", 0, 0xFF, 31},
  };
  for (const Patch &p : patches) {
    std::string bytes = L.bytes;
    // The sum is formed in signed arithmetic because the offset may be negative. An unknown mark
    // makes marks.at throw instead of silently patching offset 0.
    size_t at = (size_t)((long)(p.mark != nullptr ? L.marks.at(p.mark) : 0) + p.offset);
    ASSERT_LT(at, bytes.size());
    bytes[at] = (char)p.byte;
    EXPECT_EQ(read_code(bytes), p.code) << (p.mark ? p.mark : "offset") << " " << p.offset;
  }
  // The magics of the later sections, found from the ends of the ones before.
  const std::pair<const char *, int> magics[] = {
      {"PRFATTRS", 10}, {"SCFATTRS", 12}, {"INTLVLS ", 24}, {"SYMBOLS ", 30}};
  for (const auto &m : magics) {
    std::string bytes = L.bytes;
    size_t at = bytes.find(m.first);
    ASSERT_NE(at, std::string::npos);
    // Changes the last of the 8 characters, so a comparison of only the leading part would miss
    // it.
    bytes[at + 7] = '?';
    EXPECT_EQ(read_code(bytes), m.second) << m.first;
  }
}

TEST(MetadataRead, EdgesAndRootsListedTwiceBelongToTheLastReader) {
  Layout L = reference_layout();
  std::string bytes = L.bytes;
  // Edge 3 was listed here. After the patch both main and isr list edge 1, and edge 3 is in
  // nobody's list but still in the edge section.
  bytes[L.marks.at("func2.callee0")] = 1;  // isr lists main's first edge
  bytes[L.marks.at("slot4.root0")] = 1;    // slot 4's level lists slot 0's root
  int ok = 0;
  ProgramMetadata *md = read_md(bytes, &ok);
  ASSERT_EQ(ok, 1) << metadata_getError(md);
  MetadataFunction *main_f = metadata_findFunction(md, "main");
  MetadataFunction *isr = metadata_findFunction(md, "isr");
  MetadataCallee *e = metadata_calleeAt(main_f, 0);
  EXPECT_EQ(metadata_calleeAt(isr, 0), e);
  // Functions are read in file order, main before isr, and each one claims the edges it lists, so
  // the later one remains as caller. The same holds below for the level in slot 4, which is read
  // after slot 0.
  EXPECT_EQ(metadata_getCallerFunction(e), isr);
  InterruptLevel *low = metadata_intLevelAt(md, 0), *high = metadata_intLevelAt(md, 4);
  MetadataRoot *r = metadata_rootAt(low, 0);
  EXPECT_EQ(metadata_rootAt(high, 0), r);
  EXPECT_EQ(metadata_getRootIntLevel(r), high);
  // The file survives unchanged because the lists themselves are kept, not rebuilt from the caller
  // and level pointers.
  EXPECT_EQ(write_md(md), bytes);

  // Root 2 is now in no level: only the h/w setter reports it.
  MetadataRoot *orphan = (MetadataRoot *)vec_elementAt(md->introots.list, 2);
  ASSERT_NE(orphan, nullptr);
  uint32_t saved = gAssertMode;
  // In this mode a failed assertion is printed and execution goes on, so both setters can be
  // checked for storing the value. The mode is global and must be restored for the tests that
  // follow.
  gAssertMode = DB_ASSERT_WARNING;
  testing::internal::CaptureStderr();
  metadata_setRootSwUsed(orphan, 9);
  std::string sw = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  metadata_setRootHwUsed(orphan, 5);
  std::string hw = testing::internal::GetCapturedStderr();
  gAssertMode = saved;
  EXPECT_EQ(sw, "");
  EXPECT_NE(hw.find("assertion failure: r->ilvl != NULL"), std::string::npos) << hw;
  EXPECT_EQ(metadata_getRootSwUsed(orphan), 9u);
  EXPECT_EQ(metadata_getRootHwUsed(orphan), 5u);
  metadata_free(md);
}

TEST(MetadataRead, BadFunctionEntriesAreReleasedOnce) {
  // Function lists built by hand: each fails with code 18, and freeing the
  // object afterwards (under the sanitizers) releases every record once.
  auto file = [](const std::vector<std::pair<uint32_t, std::string>> &funcs, uint32_t edge_callee_id) {
    Layout L;
    L.magic("FCALLEES", 21);
    L.u32(1, 22);
    L.u32(1, 22), L.u32(edge_callee_id, 22), L.u8(0, 22), L.u8(0, 22);
    L.magic("FUNCTNS ", 17);
    L.u32((uint32_t)funcs.size(), 18);
    bool first = true;
    for (const auto &f : funcs) {
      L.u32(f.first, 18), L.u32(0, 18), L.str("", 18), L.u32(0, 18), L.str("", 18), L.u8(0, 18);
      L.str(f.second, 18);
      // Hardware stack, software stack, and the four flag bytes as one u32.
      L.u32(0, 18), L.u32(0, 18), L.u32(0, 18);
      L.u32(first ? 1 : 0, 18);  // the first function calls through edge 1
      if (first)
        L.u32(1, 18);
      L.u32(0, 18);
      first = false;
    }
    empty_section(L, "INTROOTS", 27, 28);
    empty_section(L, "INTLVLS ", 24, 25);
    empty_section(L, "SYMBOLS ", 30, 31);
    return with_sections(L.bytes);
  };
  // The valid form comes first, which shows that the failures below stem from the one value that
  // each of them changes.
  EXPECT_EQ(read_code(file({{1, "a"}, {2, "b"}}, 2)), 0);
  EXPECT_EQ(read_code(file({{1, "a"}, {2, ""}}, 2)), 18);   // empty lexname
  EXPECT_EQ(read_code(file({{1, "a"}, {2, "a"}}, 2)), 18);  // repeated lexname
  EXPECT_EQ(read_code(file({{1, "a"}, {1, "b"}}, 2)), 18);  // repeated id
  EXPECT_EQ(read_code(file({{2, "a"}, {1, "b"}}, 1)), 0);   // any order of ids
  EXPECT_EQ(read_code(file({{1, "a"}, {2, "b"}}, 3)), 18);  // edge to no function
  EXPECT_EQ(read_code(file({{0, "a"}, {2, "b"}}, 2)), 18);
}

TEST(MetadataRead, SymbolsWithIdZeroLeaveNoTrace) {
  Layout L;
  empty_section(L, "FCALLEES", 21, 22);
  empty_section(L, "FUNCTNS ", 17, 18);
  empty_section(L, "INTROOTS", 27, 28);
  empty_section(L, "INTLVLS ", 24, 25);
  L.magic("SYMBOLS ", 30);
  L.u32(3, 31);
  // A record with id 0 ends after the id: no names or addresses follow, so it takes 4 bytes. The
  // next record must start right behind it.
  L.u32(0, 31);
  L.u32(5, 31), L.str("_z", 31), L.str("", 31), L.u32(1, 31), L.u64(2, 31), L.u64(3, 31), L.str("z.c", 31),
      L.u32(4, 31);
  L.u32(0, 31);
  int ok = 0;
  ProgramMetadata *md = read_md(with_sections(L.bytes), &ok);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(metadata_countSymbols(md), 1u);
  MetadataSymbol *s = metadata_symbolAt(md, 0);
  EXPECT_EQ(s->id, 5u);
  EXPECT_STREQ(s->lexname, "_z");
  EXPECT_EQ(s->basename, nullptr);
  EXPECT_EQ(s->owner, md);
  std::string again = write_md(md);
  // The two id-0 records of 4 bytes each are not written again, and the count falls from 3 to 1,
  // so the file shrinks by 8.
  EXPECT_EQ(again.size(), with_sections(L.bytes).size() - 8);
  metadata_free(md);
}

TEST(MetadataRead, RepeatedAttributeKeepsItsFirstValue) {
  Layout L;
  header(L);
  L.magic("GENATTRS", 8);
  L.u32(3, 9);
  L.str("a", 9), L.u64(1, 9);
  L.str("a", 9), L.u64(2, 9);
  L.str("", 9), L.u64(3, 9);  // attribute names may be empty
  // Cuts the 268-byte header and the 12-byte empty first section off an empty file, since both are
  // replaced by the ones built above.
  std::string rest = empty_file().substr(268 + 12);
  int ok = 0;
  ProgramMetadata *md = read_md(L.bytes + rest, &ok);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(metadata_countGeneralAttrs(md), 2u);
  EXPECT_EQ(metadata_getGeneralAttr(md, "a"), 1u);
  EXPECT_EQ(metadata_getGeneralAttr(md, ""), 3u);
  metadata_free(md);

  // The second value's holder is released: reading the file again and
  // again leaves the heap as it was (once the first rounds have filled the
  // containers' recycling caches).
  size_t before = 0;
  // The heap is measured at round 1000, so the first half serves as warm-up and the second is what
  // is checked. Losing as little as 16 bytes a round would add 16000 over it, well beyond the 4096
  // allowed.
  for (int i = 0; i < 2000; i++) {
    if (i == 1000)
      before = mallinfo2().uordblks;
    md = read_md(L.bytes + rest, &ok);
    metadata_free(md);
  }
  EXPECT_LT(mallinfo2().uordblks - before, 4096u);
}

// A file whose function 1 has a source name of n characters.
std::string long_source_file(size_t n) {
  // Apart from the source name the record is minimal: no edges, no levels, no duplicate.
  Layout L;
  empty_section(L, "FCALLEES", 21, 22);
  L.magic("FUNCTNS ", 17);
  L.u32(1, 18);
  L.u32(1, 18), L.u32(0, 18), L.str(std::string(n, 's'), 18), L.u32(1, 18), L.str("f", 18), L.u8(0, 18);
  L.str("f", 18), L.u32(0, 18), L.u32(0, 18), L.u32(0, 18), L.u32(0, 18), L.u32(0, 18);
  empty_section(L, "INTROOTS", 27, 28);
  empty_section(L, "INTLVLS ", 24, 25);
  empty_section(L, "SYMBOLS ", 30, 31);
  return with_sections(L.bytes);
}

TEST(MetadataRead, ReadBufferGrowsInStepsUpToItsCap) {
  int ok = 0;
  ProgramMetadata *md = read_md(long_source_file(200), &ok);
  ASSERT_EQ(ok, 1);
  // The name needs 200 characters plus the NUL. The buffer grows by 32 at a time, and 224 is the
  // first size that holds 201 bytes.
  EXPECT_EQ(md->strbuff.size, 224u);  // 128, 160, 192, 224
  EXPECT_EQ(strlen(metadata_getSourceFile(metadata_functionAt(md, 0))), 200u);
  metadata_free(md);

  // The cap includes the terminating NUL, so the longest accepted string has one character less
  // than MD_MAX_STRING.
  EXPECT_EQ(read_code(long_source_file(MD_MAX_STRING - 1)), 0);
  EXPECT_EQ(read_code(long_source_file(MD_MAX_STRING)), 18);
  EXPECT_EQ(read_code(long_source_file(10 * MD_MAX_STRING)), 18);
}

TEST(MetadataRead, NullArguments) {
  EXPECT_EQ(metadata_read(nullptr, stdin), 0);
  ProgramMetadata *md = metadata_new();
  EXPECT_EQ(metadata_read(md, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  metadata_free(md);
}

TEST(MetadataRead, NextIdsContinueAfterTheRecordsRead) {
  int ok = 0;
  ProgramMetadata *md = read_md(reference_layout().bytes, &ok);
  ASSERT_EQ(ok, 1);
  MetadataFunction *f = metadata_addFunction(md, "later");
  EXPECT_EQ(f->id, 4u);
  MetadataCallee *e = metadata_addCallee(f, metadata_findFunction(md, "main"));
  EXPECT_EQ(e->id, 5u);
  InterruptLevel *l = metadata_addIntLevel(md, 0x2);
  // Ids count levels and not slots: two levels were read from five slots, so the next id is 3.
  // Mask 0x2 puts it into the empty slot 1.
  EXPECT_EQ(l->id, 3u);
  EXPECT_EQ(metadata_addRoot(l, f)->id, 3u);
  EXPECT_EQ(metadata_getError(md), 0);
  std::string bytes = write_md(md);
  metadata_free(md);
  // The enlarged object must be readable as well, which needs the new ids to be unique and within
  // the new counts.
  md = read_md(bytes, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(write_md(md), bytes);
  metadata_free(md);
}

TEST(MetadataRead, LevelWithMaskZeroTakesSlotZeroAfterASoftAssertion) {
  Layout L = reference_layout();
  std::string bytes = L.bytes;
  // The low byte held 1 and the other three are 0, so the whole mask becomes 0 and there is no bit
  // left from which to derive a slot.
  bytes[L.marks.at("slot0.mask")] = 0;
  uint32_t saved = gAssertMode;
  gAssertMode = DB_ASSERT_WARNING;
  testing::internal::CaptureStderr();
  int ok = 0;
  ProgramMetadata *md = read_md(bytes, &ok);
  std::string err = testing::internal::GetCapturedStderr();
  gAssertMode = saved;
  EXPECT_EQ(ok, 1);
  EXPECT_NE(err.find("assertion failure: v != 0 (formats/metadata.cpp:"), std::string::npos) << err;
  EXPECT_EQ(metadata_getIntLevelMask(metadata_intLevelAt(md, 0)), 0u);
  metadata_free(md);
}

// ---- Hostile files ---------------------------------------------------------

// Files whose counts or ids promise far more than the file holds, with the
// code each fails with.
std::vector<std::pair<std::string, int>> hostile_files() {
  const uint32_t huge = 0xFFFFFFFFu;
  std::vector<std::pair<std::string, int>> files;
  {
    Layout L;  // an edge whose id is the largest the count allows
    L.magic("FCALLEES", 21), L.u32(huge, 22), L.u32(huge, 22), L.u32(1, 22), L.u8(0, 22), L.u8(0, 22);
    files.push_back({with_sections(L.bytes), 22});
  }
  {
    Layout L;  // a function whose id is the largest the count allows
    empty_section(L, "FCALLEES", 21, 22);
    L.magic("FUNCTNS ", 17), L.u32(huge, 18), L.u32(huge - 1, 18), L.u32(0, 18), L.str("", 18);
    L.u32(0, 18), L.str("", 18), L.u8(0, 18), L.str("f", 18);
    for (int i = 0; i < 2; i++)
      L.u32(0, 18);
    L.u32(0, 18), L.u32(huge, 18);  // flags, and a callee count to match
    files.push_back({with_sections(L.bytes), 18});
  }
  {
    Layout L;  // roots and levels with huge counts
    empty_section(L, "FCALLEES", 21, 22);
    empty_section(L, "FUNCTNS ", 17, 18);
    L.magic("INTROOTS", 27), L.u32(huge, 28), L.u32(huge, 28), L.u32(1, 28), L.u32(0, 28), L.u32(0, 28);
    files.push_back({with_sections(L.bytes), 28});
  }
  {
    Layout L;
    empty_section(L, "FCALLEES", 21, 22);
    empty_section(L, "FUNCTNS ", 17, 18);
    empty_section(L, "INTROOTS", 27, 28);
    L.magic("INTLVLS ", 24), L.u32(huge, 25);
    for (int i = 0; i < 1000; i++)
      L.u32(0, 25);
    L.u32(1, 25), L.u32(0x80000000u, 25), L.str("n", 25), L.u32(0, 25), L.u32(0, 25), L.u32(0, 25);
    L.u32(huge, 25), L.u32(huge, 25);
    files.push_back({with_sections(L.bytes), 25});
  }
  {
    Layout L;
    empty_section(L, "FCALLEES", 21, 22);
    empty_section(L, "FUNCTNS ", 17, 18);
    empty_section(L, "INTROOTS", 27, 28);
    empty_section(L, "INTLVLS ", 24, 25);
    L.magic("SYMBOLS ", 30), L.u32(huge, 31), L.u32(huge, 31), L.str("s", 31);
    files.push_back({with_sections(L.bytes), 31});
  }
  {
    Layout L;  // an attribute count far beyond the entries
    header(L);
    L.magic("GENATTRS", 8), L.u32(huge, 9), L.str("a", 9), L.u64(1, 9);
    files.push_back({L.bytes, 9});
  }
  return files;
}

TEST(MetadataRead, HostileCountsAndIdsFail) {
  for (const auto &f : hostile_files())
    EXPECT_EQ(read_code(f.first), f.second);
}

// Nothing is made from a count or an id alone: in a process that may map
// only 64 MiB more than it has, every hostile file still fails with its
// own code (a reader that reserved what a count promises would stop with
// "out of memory" instead).
TEST(MetadataRead, HostileCountsAndIdsNeedNoMemoryOfTheirSize) {
#ifdef QZT_ASAN
  GTEST_SKIP() << "address-space limits do not work with the sanitizer's shadow memory";
#else
  std::vector<std::pair<std::string, int>> files = hostile_files();
  EXPECT_EXIT(
      {
        if (qzt::limit_address_space(64u * 1024 * 1024) != 0)
          exit(4);
        for (const auto &f : files) {
          FILE *fp = fmemopen((void *)f.first.data(), f.first.size(), "rb");
          ProgramMetadata *md = metadata_new();
          int ok = metadata_read(md, fp);
          int code = metadata_getError(md);
          metadata_free(md);
          fclose(fp);
          if (ok != 0 || code != f.second)
            exit(5);
        }
        exit(0);
      },
      testing::ExitedWithCode(0), "");
#endif
}

// ---- Attribute tables --------------------------------------------------------

// Random attribute tables, the same on every run: splitmix64 draws.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) {
    return (uint32_t)(next() % n);
  }
};

// Names of three kinds: djb2 collisions (blocks of "ab" and "bA" hash
// alike), any non-NUL bytes (the hash takes them as signed char), and
// plain identifiers.
std::string random_name(Rng &r) {
  std::string s;
  uint32_t kind = r.below(4);
  if (kind == 0) {
    for (uint32_t k = 1 + r.below(6); k > 0; k--)
      s += r.below(2) ? "ab" : "bA";
    return s;
  }
  static const char kPlain[] = "abcdefghijklmnopqrstuvwxyz_%0123456789";
  for (uint32_t len = 1 + r.below(12); len > 0; len--)
    s += kind == 1 ? (char)(1 + r.below(255)) : kPlain[r.below(sizeof kPlain - 1)];
  return s;
}

// n entries in the order they are given to a table, a quarter of them
// repeating an earlier name with another value; with_empty lets a name be
// empty now and then (files may hold one, the setters refuse it).
std::vector<std::pair<std::string, uint64_t>> random_entries(Rng &r, uint32_t n, bool with_empty) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (uint32_t i = 0; i < n; i++) {
    std::string name;
    if (!out.empty() && r.below(4) == 0)
      name = out[r.below((uint32_t)out.size())].first;
    else if (with_empty && r.below(20) == 0)
      name = "";
    else
      name = random_name(r);
    out.push_back({name, r.next()});
  }
  return out;
}

// Table sizes of each case: the three tables draw their sizes below it.
const uint32_t kAttrCaseSizes[] = {1, 4, 24, 60, 250, 1000, 4000, 8192};

std::string sha256_hex(const std::string &bytes) {
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, bytes.data(), bytes.size());
  uint8_t h[32];
  sha256_final(&c, h);
  return sha256_toHex(h);
}

std::string dump_md(ProgramMetadata *md) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(metadata_dump(md, f), 1);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// A file of the three attribute tables as given (repeats included) and
// empty other sections.
std::string attr_file(const Attrs tables[3], bool in_table_order) {
  const char *magics[3] = {"GENATTRS", "PRFATTRS", "SCFATTRS"};
  Layout L;
  header(L);
  for (int t = 0; t < 3; t++) {
    Attrs entries = in_table_order ? table_order(tables[t]) : tables[t];
    L.magic(magics[t], 8 + 2 * t);
    L.u32((uint32_t)entries.size(), 9 + 2 * t);
    for (const auto &kv : entries)
      L.str(kv.first, 9 + 2 * t), L.u64(kv.second, 9 + 2 * t);
  }
  return L.bytes + empty_file().substr(268 + 36);
}

using AttrSetter = int (*)(ProgramMetadata *, const char *, uint64_t);
const AttrSetter kSetters[3] = {metadata_setGeneralAttr, metadata_setPrintfAttr, metadata_setScanfAttr};

// SHA-256 of what the writer gave before attribute tables had an index of
// their own (and a limit of 8192 entries), for the random cases below: the
// file written after the setters, its dump, and the file written after
// reading one that lists every entry as given, repeats included.
struct PinnedCase {
  const char *write, *dump, *reread;
};
const PinnedCase kPinned[] = {
    {"4ecf0cf5313cf37cb7aebdb1e95428565d64ce2c83de5c88b7f880426250c28d",
     "00072628b73d61f2e4f9f71289d12fb3eaff22d8894e4dc74fc85e7f8f53f505",
     "4ecf0cf5313cf37cb7aebdb1e95428565d64ce2c83de5c88b7f880426250c28d"},
    {"7af930b83da8f048ea94b710cc1213c4c223bc6d5459b95c62405fd55d5c6c7e",
     "c97fac89e271bcea105f01d3f002f929e09d4625e549114a592be4454c32f01c",
     "bc06f39db819c0c98a31fd8ae7d9a4b98c9061c48c7af46ae088961010f31a37"},
    {"f2d000713f6908c27fad62d01af406e96e6fefe15b102f6a47b33577601f9c5d",
     "fc74e73f2bc6fcc69dfa7a0946304879ce9b7ded1e37e2c8dce16b6a11cee1db",
     "88ab80cfbb480086aa01a151422ba21d17e4780348db4fea6d1dcd5f7284fa12"},
    {"4e04fe3e9ca6e622fdea8de40e9ae24e85d71c9e0009303f8735079503453fc8",
     "bf0a4f5bc1b2398eb5a568959f2b67e8fceac75b9c539b43498e800e4cfef80c",
     "12641cc78f00886346b48132c9836c9fed50dec5643dc9c26cb1ad46ae10d2b3"},
    {"95bceb10cd8f937643099f0e65cd11ba993b6071f02ffa6e67c2c76adcd15823",
     "47132037b749b5f830680cc0c2662e5e96601d9ae4c525a43af530da5c31244b",
     "38cf855fe838d444fbbaaf5a5d235a40fbdf9f93c5b6df539b5544a5e81bf2ae"},
    {"dc4e029f31992b2c9d7eab33cfb37589fe8e2d86274458604bf48b6a82c97197",
     "12c5554c5ce875cf9e7eda40129718917bcd60948a57301219a96f4ad5c63cbf",
     "15207c9f12f01714a09015d4ba14ca3f059d95d5d414d0f4fd7e941584e432d5"},
    {"8d027608d691c5a743d09a26a55433fa181461b5012510a54cf222addb82b347",
     "247703ba853d17c1e7f1e8ff111671df226133ac6e71401986b29343ac363ee4",
     "aee2bf688c2ce33bebbd00d8987905c833bac56b664e49a4f319ebf214e18bc8"},
    {"810fa5534b16140e2d1603da7a322d2f6078c9f3763c13ef7adfdd2f93eaf654",
     "72976beed04e4f240d0c23e0c01db3ab076e2f7db4c8847f3a806abe4025ace0",
     "b6b11259892a8d445d2740d9ebaa9d38492e6041a2adff56b4c4d966bd999aec"},
};

// Random tables, repeats and djb2 collisions included, come out in the
// order files have always had: the writer's bytes are those of the model
// (table_order) and those of the earlier writer, through the setters and
// through a read, and so is the dump.
TEST(MetadataAttrOrder, RandomTablesKeepTheOrderFilesHaveAlwaysHad) {
  static_assert(sizeof kPinned / sizeof kPinned[0] == sizeof kAttrCaseSizes / sizeof kAttrCaseSizes[0]);
  for (uint32_t c = 0; c < sizeof kAttrCaseSizes / sizeof kAttrCaseSizes[0]; c++) {
    SCOPED_TRACE("case " + std::to_string(c));
    Rng r{c + 1};
    Attrs set_calls[3], file_entries[3];
    ProgramMetadata *md = metadata_new();
    for (int t = 0; t < 3; t++) {
      set_calls[t] = random_entries(r, r.below(kAttrCaseSizes[c]), false);
      for (const auto &kv : set_calls[t])
        ASSERT_EQ(kSetters[t](md, kv.first.c_str(), kv.second), 1);
    }
    std::string bytes = write_md(md);
    EXPECT_EQ(bytes, attr_file(set_calls, true));
    EXPECT_EQ(sha256_hex(bytes), kPinned[c].write);
    EXPECT_EQ(sha256_hex(dump_md(md)), kPinned[c].dump);
    metadata_free(md);

    for (int t = 0; t < 3; t++)
      file_entries[t] = random_entries(r, r.below(kAttrCaseSizes[c]), true);
    int ok = 0;
    md = read_md(attr_file(file_entries, false), &ok);
    ASSERT_EQ(ok, 1) << metadata_getError(md);
    bytes = write_md(md);
    EXPECT_EQ(bytes, attr_file(file_entries, true));
    EXPECT_EQ(sha256_hex(bytes), kPinned[c].reread);
    metadata_free(md);
  }
}

// Tables beyond the 8192 entries the sections once held: written in the
// same order, read back to the same bytes, listed and dumped whole.
TEST(MetadataAttrOrder, LargeTablesWriteReadAndDumpWhole) {
  Rng r{99};
  Attrs tables[3] = {random_entries(r, 40000, false), random_entries(r, 9000, false), {}};
  ProgramMetadata *md = metadata_new();
  for (int t = 0; t < 3; t++)
    for (const auto &kv : tables[t])
      ASSERT_EQ(kSetters[t](md, kv.first.c_str(), kv.second), 1);
  Attrs general = table_order(tables[0]), printf_attrs = table_order(tables[1]);
  ASSERT_GT(general.size(), 8192u);
  EXPECT_EQ(metadata_countGeneralAttrs(md), general.size());
  EXPECT_EQ(metadata_countPrintfAttrs(md), printf_attrs.size());
  std::string bytes = write_md(md);
  EXPECT_EQ(bytes, attr_file(tables, true));

  Vector *names = metadata_listPrintfAttrs(md);
  ASSERT_EQ(vec_size(names), printf_attrs.size());
  for (uint32_t i = 0; i < vec_size(names); i++)
    ASSERT_EQ((const char *)vec_elementAt(names, i), printf_attrs[i].first) << i;
  vec_destroy(names);
  std::string dump = dump_md(md);
  size_t at = dump.find("GENERAL ATTRIBUTES:");
  ASSERT_NE(at, std::string::npos);
  for (const auto &kv : general) {
    char line[64];
    snprintf(line, sizeof line, " => 0x%llX\n", (unsigned long long)kv.second);
    std::string want = "\t\t" + kv.first + line;
    at = dump.find(want, at);
    ASSERT_NE(at, std::string::npos) << kv.first;
    at += want.size();
  }
  metadata_free(md);

  int ok = 0;
  md = read_md(bytes, &ok);
  ASSERT_EQ(ok, 1) << metadata_getError(md);
  EXPECT_EQ(metadata_getGeneralAttr(md, general.back().first.c_str()), general.back().second);
  EXPECT_EQ(write_md(md), bytes);
  metadata_free(md);
}

// ---- Strings the reader refuses --------------------------------------------

// A string of the longest length the reader takes writes and reads back;
// one byte more and the writer refuses the object with the code of the
// section that holds the string.
TEST(MetadataFile, StringsTooLongToReadBackAreRefusedOnWrite) {
  struct Case {
    const char *what;
    void (*put)(ProgramMetadata *, const char *);
    int code;
  };
  const Case cases[] = {
      {"general attribute", [](ProgramMetadata *md, const char *s) { metadata_setGeneralAttr(md, s, 1); }, 9},
      {"printf attribute", [](ProgramMetadata *md, const char *s) { metadata_setPrintfAttr(md, s, 1); }, 11},
      {"scanf attribute", [](ProgramMetadata *md, const char *s) { metadata_setScanfAttr(md, s, 1); }, 13},
      {"lexname", [](ProgramMetadata *md, const char *s) { metadata_addFunction(md, s); }, 18},
      {"function name",
       [](ProgramMetadata *md, const char *s) { metadata_setName(metadata_addFunction(md, "f"), s); }, 18},
      {"source",
       [](ProgramMetadata *md, const char *s) { metadata_setSource(metadata_addFunction(md, "f"), s, 1); },
       18},
      {"level name",
       [](ProgramMetadata *md, const char *s) { metadata_setIntLevelName(metadata_addIntLevel(md, 0x2), s); },
       25},
      {"symbol lexname",
       [](ProgramMetadata *md, const char *s) {
         metadata_putSymbol(md, metadata_makeSymbol(1, s, "b", 0, 0, 0, "f", 1));
       },
       31},
      {"symbol basename",
       [](ProgramMetadata *md, const char *s) {
         metadata_putSymbol(md, metadata_makeSymbol(1, "l", s, 0, 0, 0, "f", 1));
       },
       31},
      {"symbol file",
       [](ProgramMetadata *md, const char *s) {
         metadata_putSymbol(md, metadata_makeSymbol(1, "l", "b", 0, 0, 0, s, 1));
       },
       31},
  };
  const std::string longest(MD_MAX_STRING - 1, 'x'), too_long(MD_MAX_STRING, 'y');
  for (const Case &c : cases) {
    ProgramMetadata *md = metadata_new();
    c.put(md, longest.c_str());
    ASSERT_EQ(metadata_getError(md), 0) << c.what;
    std::string bytes = write_md(md);
    metadata_free(md);
    int ok = 0;
    md = read_md(bytes, &ok);
    EXPECT_EQ(ok, 1) << c.what << ": " << metadata_getError(md);
    EXPECT_EQ(write_md(md), bytes) << c.what;
    metadata_free(md);

    md = metadata_new();
    c.put(md, too_long.c_str());
    ASSERT_EQ(metadata_getError(md), 0) << c.what;
    EXPECT_EQ(failed_write_code(md), c.code) << c.what;
    metadata_free(md);
  }
}

}  // namespace
