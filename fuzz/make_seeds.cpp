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

// A program described as tables, built through the accessors.
struct Function {
  const char *lexname, *name, *source;
  uint32_t line, levels, hwstack, swstack;
  unsigned flags;  // F_ bits below
  int duplicates;  // index of the function it duplicates, -1 for none
};
enum { F_EXTERN = 1, F_CSTACK = 2, F_RECURSIVE = 4, F_EXTERN_CALL = 8 };

struct Edge {
  int caller, callee;
  bool arg_call, indirect;
};

struct Level {
  uint32_t mask;
  const char *name;
  uint32_t swalloc;
  std::vector<int> roots;  // function indexes
};

struct Attr {
  char table;  // 'g', 'p' or 's'
  const char *name;
  uint64_t value;
};

struct Program {
  std::vector<Attr> attrs;
  std::vector<Function> functions;
  std::vector<Edge> edges;
  std::vector<Level> levels;
  std::vector<MetadataSymbol *> symbols;  // put in order; the object keeps the first of an id
};

ProgramMetadata *build(const Program &p) {
  ProgramMetadata *md = metadata_new();
  for (const Attr &a : p.attrs) {
    if (a.table == 'g')
      metadata_setGeneralAttr(md, a.name, a.value);
    else if (a.table == 'p')
      metadata_setPrintfAttr(md, a.name, a.value);
    else
      metadata_setScanfAttr(md, a.name, a.value);
  }
  std::vector<MetadataFunction *> fs;
  for (const Function &d : p.functions) {
    MetadataFunction *f = metadata_addFunction(md, d.lexname);
    if (d.name != NULL)
      metadata_setName(f, d.name);
    if (d.source != NULL)
      metadata_setSource(f, d.source, d.line);
    metadata_setIntLevels(f, d.levels);
    metadata_setHwStack(f, d.hwstack);
    metadata_setSwStack(f, d.swstack);
    metadata_setExtern(f, (d.flags & F_EXTERN) != 0);
    metadata_setUsesCstack(f, (d.flags & F_CSTACK) != 0);
    metadata_setRecursive(f, (d.flags & F_RECURSIVE) != 0);
    metadata_setHasExternCall(f, (d.flags & F_EXTERN_CALL) != 0);
    fs.push_back(f);
  }
  for (size_t i = 0; i < p.functions.size(); i++)
    if (p.functions[i].duplicates >= 0)
      metadata_setDuplicates(fs[i], fs[(size_t)p.functions[i].duplicates]);
  for (const Edge &e : p.edges) {
    MetadataCallee *c = metadata_addCallee(fs[(size_t)e.caller], fs[(size_t)e.callee]);
    metadata_setArgCall(c, e.arg_call);
    metadata_setIndirectCall(c, e.indirect);
  }
  for (const Level &l : p.levels) {
    InterruptLevel *il = metadata_addIntLevel(md, l.mask);
    if (l.name != NULL)
      metadata_setIntLevelName(il, l.name);
    metadata_setIntLevelSwAlloc(il, l.swalloc);
    uint32_t used = 1;
    for (int r : l.roots) {
      MetadataRoot *root = metadata_addRoot(il, fs[(size_t)r]);
      metadata_setRootHwUsed(root, used++);
      metadata_setRootSwUsed(root, 4 * used);
    }
  }
  for (MetadataSymbol *sym : p.symbols) {
    metadata_putSymbol(md, sym);
    if (sym->owner != md)
      free(sym);  // merged into an earlier symbol of its id
  }
  return md;
}

void put_md(const std::string &name, ProgramMetadata *md) {
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == NULL || metadata_getError(md) != 0 || metadata_write(md, f) != 1 || fclose(f) != 0) {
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

void metadata_files() {
  put_md("empty", metadata_new());

  // Every section filled: named and free attributes in all three tables,
  // functions with every flag, a duplicate, recursion, two levels in slots
  // 0 and 4, and symbols.
  Program full;
  full.attrs = {{'g', "optimlevel", ~0ull},
                {'g', "stkopt", 3},
                {'g', "hwstk_size", 31},
                {'g', "zeta", 0x1122334455667788ull},
                {'p', "%d", 1},
                {'p', "%s", 2},
                {'s', "%x", 5}};
  full.functions = {{"main", "Main", "main.c", 10, 0x1, 2, 16, F_EXTERN | F_EXTERN_CALL, -1},
                    {"isr", NULL, NULL, 0, 0x10, 1, 0, F_CSTACK, -1},
                    {"helper", NULL, "util.c", 99, 0x11, 0, 4, F_RECURSIVE, 0}};
  full.edges = {{0, 2, true, false}, {0, 1, false, true}, {1, 2, false, false}, {2, 2, false, false}};
  full.levels = {{0x10, "high", 64, {1}}, {0x1, NULL, 0, {0}}};
  full.symbols = {metadata_makeSymbol(7, "_x", "x", 4, 0x1000, 0x2, "main.c", 3),
                  metadata_makeSymbol(9, "_y", "y", 2, 0xFFFFFFFF00000000ull, 0, "util.c", 5)};
  put_md("full", build(full));

  // A call graph for the walks: a cycle, a diamond and a self call; a level
  // with two roots and an empty level in the top slot.
  Program graph;
  for (const char *n : {"a", "b", "c", "d", "e", "f"})
    graph.functions.push_back({n, NULL, NULL, 0, 0x4, 0, 0, 0, -1});
  graph.edges = {{0, 1, false, false}, {1, 2, false, false}, {2, 0, false, false}, {1, 3, false, false},
                 {3, 4, false, false}, {2, 4, false, false}, {5, 5, false, false}};
  graph.levels = {{0x4, "mid", 0, {0, 5}}, {0x80000000u, NULL, 0, {}}};
  put_md("graph", build(graph));

  // Symbols alone, the last one merged into the second.
  Program symbols;
  symbols.attrs = {{'g', "stkguideopt", 1}};
  symbols.symbols = {metadata_makeSymbol(1, "_a", "a", 1, 0, 0, "a.c", 1),
                     metadata_makeSymbol(2, "_b", "b", 8, 0x20, 0x10, "b.c", 200),
                     metadata_makeSymbol(2, "_b", "b", 8, 0x20, 0x1, "b.c", 200)};
  put_md("symbols", build(symbols));
}

// ---- Toolchain files ----------------------------------------------------------

// Little-endian fields and NUL-terminated strings, appended in order.
struct Bytes {
  std::string s;
  Bytes &u8(unsigned v) {
    s += (char)(v & 0xFF);
    return *this;
  }
  Bytes &u16(unsigned v) {
    return u8(v).u8(v >> 8);
  }
  Bytes &u32(uint32_t v) {
    return u16(v & 0xFFFF).u16(v >> 16);
  }
  Bytes &raw(const std::string &t) {
    s += t;
    return *this;
  }
  Bytes &str(const std::string &t) {
    return raw(t).u8(0);
  }
};

// Object records: (type, body) pairs, each laid out as length, type, body.
std::string records(const std::vector<std::pair<unsigned, std::string>> &recs) {
  Bytes b;
  for (const auto &r : recs)
    b.u16((unsigned)r.second.size()).u8(r.first).raw(r.second);
  return b.s;
}

const std::string kP1 = "Version 3.14.1 DELVANE Software Intermediate Code\nbody of the code\n";
const std::string kObj = records({{OBJ_IDENT, "ident"},
                                  {OBJ_PSECT, std::string(20, 'p')},
                                  {OBJ_TEXT, "text"},
                                  {OBJ_SYM, "_main"},
                                  {OBJ_END, ""}});

// A library: the module count, a directory entry per module (symbol count,
// size, name, then each symbol's flag byte and name) and the contents.
std::string library(const std::vector<std::pair<std::string, std::vector<std::string>>> &dir,
                    const std::vector<std::string> &contents) {
  Bytes b;
  b.raw("LB").u16((unsigned)dir.size());
  for (size_t i = 0; i < dir.size(); i++) {
    b.raw("dd").u16((unsigned)dir[i].second.size()).u32((uint32_t)contents[i].size()).u32(0);
    b.str(dir[i].first);
    for (const std::string &sym : dir[i].second)
      b.u8(1).str(sym);
  }
  for (const std::string &c : contents)
    b.raw(c);
  return b.s;
}

// The 52-byte header of an ELF32 relocatable file for the machine; the
// machine stays little-endian whatever the data encoding byte says.
std::string elf_header(unsigned machine, unsigned data = 1) {
  Bytes b;
  b.raw(
       "\x7F"
       "ELF")
      .u8(1)
      .u8(data)
      .u8(1)
      .raw(std::string(9, '\0'));
  b.u16(1).u16(machine).u32(1).u32(0).u32(0).u32(0).u32(0).u16(52).u16(0).u16(0).u16(40).u16(0).u16(0);
  return b.s;
}

void toolchain_files() {
  put("fuzz_fileutils", "p1", kP1);
  put("fuzz_fileutils", "p1-dashes", "Version\t-1.0-\t DELVANE Software Intermediate Code\n");
  put("fuzz_fileutils", "obj", kObj);
  put("fuzz_fileutils", "obj-long-record", records({{OBJ_LR_TEXT, std::string(512, '\xAA')}, {OBJ_END, ""}}));
  put("fuzz_fileutils", "lib-both", library({{"first", {"_main", "_f"}}, {"second", {"_g"}}}, {kObj, kP1}));
  put("fuzz_fileutils", "lib-p1", library({{"one", {"_a"}}, {"two", {}}}, {kP1, kP1}));
  put("fuzz_fileutils", "lib-obj", library({{"one", {"_a", "_b"}}}, {kObj}));
  for (unsigned m : {204, 83, 118, 8, 40, 3})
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
  metadata_files();
  toolchain_files();
  xml_documents();
  return 0;
}
