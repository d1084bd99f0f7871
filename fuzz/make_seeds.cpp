// Writes the generated part of the fuzz seed corpus: program-metadata files
// made through the library's own writer, toolchain files laid out byte by
// byte (intermediate code, object records, libraries of both, ELF32 headers
// of every machine the probe names) and XML documents from the tree writer.
// Hand-written seeds and the ELF objects of the system's assembler sit beside
// them in the same directories; fuzz/run.sh --seeds runs this program.
//
//   make_seeds CORPUS   (writes CORPUS/fuzz_<target>/gen-*)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "metadata.h"
#include "support.h"
#include "uxml2.h"

namespace {

std::string gRoot;

void put(const char *target, const std::string &name, const std::string &bytes) {
  qzt::write_file(gRoot + "/" + target + "/gen-" + name, bytes);
}

// ---- Program metadata ---------------------------------------------------------

void put_md(const std::string &name, ProgramMetadata *md) {
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == NULL || metadata_write(md, f) != 1 || fclose(f) != 0) {
    fprintf(stderr, "make_seeds: cannot write %s (error %d)\n", name.c_str(), metadata_getError(md));
    exit(1);
  }
  std::string bytes(buf, len);
  free(buf);
  metadata_free(md);
  put("fuzz_metadata", name + ".md", bytes);
  // The .dat probe and scan read the same files.
  put("fuzz_fileutils", name + ".dat", bytes);
}

// Every kind of record, each section non-empty: three functions calling
// each other (one recursive, one duplicating another), two levels in slots 0
// and 4 with a root each, named attributes and two symbols.
ProgramMetadata *md_full() {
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
  isr->spare = 7;
  metadata_setSource(helper, "util.c", 99);
  metadata_setIntLevels(helper, 0x11);
  metadata_setRecursive(helper, 1);
  metadata_setDuplicates(helper, main_f);

  metadata_setArgCall(metadata_addCallee(main_f, helper), 1);
  metadata_setIndirectCall(metadata_addCallee(main_f, isr), 1);
  metadata_addCallee(isr, helper);
  metadata_addCallee(helper, helper);

  InterruptLevel *high = metadata_addIntLevel(md, 0x10);
  metadata_setIntLevelName(high, "high");
  metadata_setIntLevelSwAlloc(high, 64);
  InterruptLevel *low = metadata_addIntLevel(md, 0x1);
  MetadataRoot *r1 = metadata_addRoot(low, main_f);
  metadata_setRootHwUsed(r1, 3);
  metadata_setRootSwUsed(r1, 12);
  MetadataRoot *r2 = metadata_addRoot(high, isr);
  metadata_setRootHwUsed(r2, 1);
  metadata_setRootSwUsed(r2, 8);

  metadata_putSymbol(md, metadata_makeSymbol(7, "_x", "x", 4, 0x1000, 0x2, "main.c", 3));
  metadata_putSymbol(md, metadata_makeSymbol(9, "_y", "y", 2, 0xFFFFFFFF00000000ull, 0, "util.c", 5));
  return md;
}

// A call graph for the walks: a chain with a back edge and a diamond, one
// level with two roots and one level with none, in the top slot.
ProgramMetadata *md_graph() {
  ProgramMetadata *md = metadata_new();
  const char *names[] = {"a", "b", "c", "d", "e", "f"};
  MetadataFunction *f[6];
  for (int i = 0; i < 6; i++)
    f[i] = metadata_addFunction(md, names[i]);
  metadata_addCallee(f[0], f[1]);
  metadata_addCallee(f[1], f[2]);
  metadata_addCallee(f[2], f[0]);
  metadata_addCallee(f[1], f[3]);
  metadata_addCallee(f[3], f[4]);
  metadata_addCallee(f[2], f[4]);
  metadata_addCallee(f[5], f[5]);
  InterruptLevel *l = metadata_addIntLevel(md, 0x4);
  metadata_setIntLevelName(l, "mid");
  metadata_addRoot(l, f[0]);
  metadata_addRoot(l, f[5]);
  metadata_addIntLevel(md, 0x80000000u);
  return md;
}

// Symbols alone, one of them merged from two puts; no functions.
ProgramMetadata *md_symbols() {
  ProgramMetadata *md = metadata_new();
  metadata_putSymbol(md, metadata_makeSymbol(1, "_a", "a", 1, 0, 0, "a.c", 1));
  metadata_putSymbol(md, metadata_makeSymbol(2, "_b", "b", 8, 0x20, 0x10, "b.c", 200));
  MetadataSymbol *again = metadata_makeSymbol(2, "_b", "b", 8, 0x20, 0x1, "b.c", 200);
  metadata_putSymbol(md, again);
  free(again);
  metadata_setGeneralAttr(md, "stkguideopt", 1);
  return md;
}

// ---- Toolchain files ----------------------------------------------------------

std::string le16(unsigned v) {
  return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}

std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

std::string record(unsigned type, const std::string &body) {
  return le16((unsigned)body.size()) + std::string(1, (char)type) + body;
}

const std::string kP1 = "Version 3.14.1 DELVANE Software Intermediate Code\nbody of the code\n";

std::string obj() {
  return record(OBJ_IDENT, "ident") + record(OBJ_PSECT, std::string(20, 'p')) + record(OBJ_TEXT, "text") +
         record(OBJ_SYM, "_main") + record(OBJ_END, "");
}

struct Module {
  std::string name;
  std::vector<std::string> symbols;
  std::string contents;
};

std::string library(const std::vector<Module> &mods) {
  std::string out = "LB" + le16((unsigned)mods.size());
  for (const Module &m : mods) {
    out += "dd" + le16((unsigned)m.symbols.size()) + le32((uint32_t)m.contents.size()) + "xxxx";
    out += m.name + '\0';
    for (const std::string &s : m.symbols)
      out += std::string("\x01") + s + '\0';
  }
  for (const Module &m : mods)
    out += m.contents;
  return out;
}

// The 52-byte header of an ELF32 relocatable file for the machine.
std::string elf_header(unsigned machine, unsigned data = 1) {
  std::string h(52, '\0');
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = 1, h[5] = (char)data, h[6] = 1;
  h[16] = 1;
  h[18] = (char)(machine & 0xFF), h[19] = (char)(machine >> 8);
  h[20] = 1;
  h[40] = 52;
  h[46] = 40;
  return h;
}

void toolchain_files() {
  put("fuzz_fileutils", "p1", kP1);
  put("fuzz_fileutils", "p1-dashes", "Version\t-1.0-\t DELVANE Software Intermediate Code\n");
  put("fuzz_fileutils", "obj", obj());
  put("fuzz_fileutils", "obj-long-record",
      record(OBJ_LR_TEXT, std::string(512, '\xAA')) + record(OBJ_END, ""));
  put("fuzz_fileutils", "lib-both", library({{"first", {"_main", "_f"}, obj()}, {"second", {"_g"}, kP1}}));
  put("fuzz_fileutils", "lib-p1", library({{"one", {"_a"}, kP1}, {"two", {}, kP1}}));
  put("fuzz_fileutils", "lib-obj", library({{"one", {"_a", "_b"}, obj()}}));
  const unsigned machines[] = {204, 83, 118, 8, 40, 3};
  for (unsigned m : machines)
    put("fuzz_fileutils", "elf-" + std::to_string(m), elf_header(m));
  put("fuzz_fileutils", "elf-204-big-endian", elf_header(204, 2));
}

// ---- XML ----------------------------------------------------------------------

XmlElement *child(XmlElement *parent, const char *name, const char *text = "") {
  XmlElement *e = uxml2_elemNew(name);
  uxml2_elemSetText(e, text);
  uxml2_elemAddChild(parent, e);
  return e;
}

void attr(XmlElement *e, const char *name, const char *value) {
  XmlAttribute *a = uxml2_attrNew(name);
  uxml2_attrSetValue(a, value);
  uxml2_elemAddAttr(e, a);
}

void put_xml(const std::string &name, XmlElement *root) {
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == NULL || uxml2_write(root, f) != 1 || fclose(f) != 0) {
    fprintf(stderr, "make_seeds: cannot write %s\n", name.c_str());
    exit(1);
  }
  put("fuzz_uxml2", name + ".xml", std::string(buf, len));
  free(buf);
  uxml2_elemFreeTree(root);
}

void xml_documents() {
  // An installation manifest's shape.
  XmlElement *pkg = uxml2_elemNew("package");
  XmlElement *content = child(pkg, "content");
  attr(content, "datestamp", "1700000000");
  attr(content, "host", "build-1");
  XmlElement *file = child(content, "file");
  attr(file, "name", "bin/qz5");
  child(file, "hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  file = child(content, "file");
  attr(file, "name", "dat/20220703182018_en.msgs");
  child(file, "hash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  put_xml("manifest", pkg);

  // Texts with every escape, mixed text and children, nesting without
  // attributes, an empty element.
  XmlElement *root = uxml2_elemNew("r");
  attr(root, "q", "a \"b\" & <c> 'd'");
  XmlElement *mixed = child(root, "mixed", "x < y && y > z");
  child(mixed, "inner", "1");
  XmlElement *deep = child(mixed, "deep");
  child(child(deep, "deeper"), "deepest", "end");
  child(root, "empty");
  put_xml("escapes", root);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds CORPUS\n");
    return 2;
  }
  gRoot = argv[1];
  for (const char *t : {"fuzz_metadata", "fuzz_fileutils", "fuzz_uxml2"})
    qzt::make_dirs(gRoot + "/" + t);
  put_md("empty", metadata_new());
  put_md("full", md_full());
  put_md("graph", md_graph());
  put_md("symbols", md_symbols());
  toolchain_files();
  xml_documents();
  return 0;
}
