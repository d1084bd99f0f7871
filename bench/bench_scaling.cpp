// Scaling benchmark: every path of the library that a file or a command
// line drives, at a size n and at 4n, with ordinary inputs and with inputs
// built to hurt (strings whose djb2 values collide, one huge line, many
// tabs, NUL bytes inside lines, a library of tiny modules chained into one
// record run, single-member sets accumulated, XML with long blank runs or
// many children or attributes, zip additions). For each case it prints the
// time at n and at 4n and their ratio, and the growth of the peak resident
// memory: linear code gives about 4, n log n a little more, quadratic code
// 16. The aim is a ratio of at most 4.5 everywhere.
//
// Every measurement runs in a child process of its own, forked from a
// parent that never touches the library, so no case inherits another's
// string cache, tables or memory peak; the child resets its peak (Linux
// clear_refs) just before the timed part, so setup does not hide in it. A
// child that runs past the time limit is killed and shown as ">limit";
// inputs are generated on the fly into a temporary directory, in a child of
// their own, and never come from committed files.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/bench/bench/bench_scaling              every case
//   build/bench/bench/bench_scaling md- zip      cases whose id holds "md-" or "zip"
//   build/bench/bench/bench_scaling --list       the case ids
//   bash bench/scaling_instructions.sh cache-     the same under callgrind, in
//                                                instructions (deterministic)
// Options: --limit=SECONDS (60), --reps=N (3; fastest run kept),
// --scale=F (multiplies every n), --mem-limit=MB (4096, address space of a
// child; 0 for none).
#include <errno.h>
#include <fcntl.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alert.h"
#include "cmdline.h"
#include "fileutils.h"
#include "metadata.h"
#include "ptrset.h"
#include "qzdebug.h"
#include "qzinstdir.h"
#include "shahash.h"
#include "stringcache.h"
#include "support.h"
#include "uxml2.h"
#include "vector.h"

namespace {

// ---- Settings ------------------------------------------------------------

double limit_seconds = 60;
int repetitions = 3;
double scale = 1;
long mem_limit_mb = 4096;

// ---- Measurement inside a child -------------------------------------------

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// What a child sends back through its pipe.
struct Report {
  double seconds;
  long peak_kb;  // peak resident memory of the timed part above its start
  int ok;        // the result checks passed
  char note[160];
};

// The running case's view of its measurement: the input directory (also
// the working directory), the size, the stop watch and the result checks.
struct Ctx {
  std::string dir;
  const char *id = "";
  size_t n = 0;
  double t0 = 0, t1 = 0;
  long base_kb = 0, peak_kb = 0;
  bool started = false, stopped = false;
  bool ok = true;
  std::string note;

  void start() {
    // Start the peak afresh from what setup left resident.
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
      if (write(fd, "5", 1) != 1) {
        // Without the reset the peak is the child's whole life so far.
      }
      close(fd);
    }
    base_kb = qzt::status_kb("VmRSS");
    started = true;
    // Under callgrind (bench/scaling_instructions.sh) the timed part is
    // counted on its own: instructions do not depend on the caches.
    CALLGRIND_ZERO_STATS;
    t0 = now();
  }
  void stop() {
    t1 = now();
    char label[96];
    snprintf(label, sizeof label, "%s %zu", id, n);
    CALLGRIND_DUMP_STATS_AT(label);
    stopped = true;
    long hwm = qzt::status_kb("VmHWM");
    peak_kb = hwm >= 0 && base_kb >= 0 && hwm > base_kb ? hwm - base_kb : 0;
  }
  // Records a failed check (the first one is shown).
  void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok)
      return;
    ok = false;
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    note = buf;
  }
  void expect(bool cond, const char *what) {
    if (!cond)
      fail("%s", what);
  }
};

// Times one call whose answer must be want.
template <typename F>
void timed_answer(Ctx &c, F call, int want, const char *what) {
  c.start();
  int got = call();
  c.stop();
  if (got != want)
    c.fail("%s (answer %d)", what, got);
}

// ---- Inputs ----------------------------------------------------------------

// djb2 gives "ab" and "bA" the same value, so every string of the same
// number of those blocks (with the same text around them) has the same
// hash: the i-th such string of `blocks` blocks.
std::string colliding(const char *prefix, uint32_t i, int blocks) {
  std::string s = prefix;
  for (int b = 0; b < blocks; b++)
    s += (i >> b) & 1 ? "bA" : "ab";
  return s;
}

// An ordinary name of the same length as colliding(prefix, i, blocks).
std::string ordinary(const char *prefix, uint32_t i, int blocks) {
  std::string digits = std::to_string(i);
  return std::string(prefix) +
         std::string(std::max<size_t>(digits.size(), 2 * (size_t)blocks) - digits.size(), '0') + digits;
}

constexpr int kBlocks = 18;  // 262,144 distinct colliding names

std::string name_of(bool collide, const char *prefix, uint32_t i) {
  return collide ? colliding(prefix, i, kBlocks) : ordinary(prefix, i, kBlocks);
}

// Deterministic bytes that deflate cannot shrink.
void random_bytes(std::string &out, size_t n, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  out.resize(n);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = (char)(x >> 24);
  }
}

FILE *open_or_die(const std::string &path, const char *mode) {
  FILE *fp = fopen(path.c_str(), mode);
  if (fp == nullptr) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  return fp;
}

// A read stream with a big buffer: the readers under test take a character
// or a line at a time, and the stream's own refills should not dominate.
FILE *open_input(const std::string &path) {
  FILE *fp = open_or_die(path, "rb");
  setvbuf(fp, nullptr, _IOFBF, 1 << 16);
  return fp;
}

// Little-endian writer for the generated binary files.
struct Bytes {
  std::string s;
  void u8(uint32_t v) {
    s += (char)(v & 0xff);
  }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32((uint32_t)v);
    u32((uint32_t)(v >> 32));
  }
  void str(const std::string &t) {
    s += t;
    s += '\0';
  }
  void magic(const char *m) {
    s.append(m, 8);
  }
};

// A program-metadata file laid out byte by byte, so that making a hostile
// file never runs the code under test. Function i has the id i + 1 and
// calls (i + step) mod the count for every step; with roots, function 1
// roots level slot 0 and function count/2 + 1 level slot 2.
struct MdSpec {
  uint32_t functions = 0;
  bool collide_functions = false;
  std::vector<uint32_t> steps;
  bool roots = false;
  uint32_t symbols = 0;
  bool collide_symbols = false;
  uint32_t attrs = 0;
  bool collide_attrs = false;
};

std::string metadata_bytes(const MdSpec &sp) {
  Bytes b;
  b.magic("!QZ5META");
  std::string title = "\nTovrane Selvik QZ5 V2.40 program metadata\nMetadata format V1.1\n";
  title.resize(128, '\0');
  b.s += title;
  b.u16(1);
  b.u16(1);
  b.s.append(128, '\0');
  const char *attr_magics[] = {"GENATTRS", "PRFATTRS", "SCFATTRS"};
  for (int t = 0; t < 3; t++) {
    b.magic(attr_magics[t]);
    uint32_t count = t == 0 ? sp.attrs : 0;
    b.u32(count);
    for (uint32_t i = 0; i < count; i++) {
      b.str(name_of(sp.collide_attrs, "attr_", i));
      b.u64(i);
    }
  }
  uint32_t n = sp.functions, per = (uint32_t)sp.steps.size();
  b.magic("FCALLEES");
  b.u32(n * per);
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t k = 0; k < per; k++) {
      b.u32(i * per + k + 1);
      b.u32((i + sp.steps[k]) % n + 1);
      b.u8(0);
      b.u8(k == 1);
    }
  b.magic("FUNCTNS ");
  b.u32(n);
  for (uint32_t i = 0; i < n; i++) {
    std::string lex = name_of(sp.collide_functions, "fn_", i);
    b.u32(i + 1);
    b.u32(1u << (i % 3));
    b.str("src" + std::to_string(i / 100) + ".c");
    b.u32(i % 1000 + 1);
    b.str(lex);
    b.u8(0);
    b.str(lex);
    b.u32(i % 8);
    b.u32(i % 64);
    b.u8(0);
    b.u8(0);
    b.u8(0);
    b.u8(0);
    b.u32(per);
    for (uint32_t k = 0; k < per; k++)
      b.u32(i * per + k + 1);
    b.u32(0);
  }
  bool roots = sp.roots && n > 0;
  b.magic("INTROOTS");
  b.u32(roots ? 2 : 0);
  if (roots) {
    b.u32(1), b.u32(1), b.u32(4), b.u32(0);
    b.u32(2), b.u32(n / 2 + 1), b.u32(0), b.u32(64);
  }
  b.magic("INTLVLS ");
  b.u32(roots ? 3 : 0);
  if (roots) {
    b.u32(1), b.u32(0x1), b.str("lo"), b.u32(4), b.u32(0), b.u32(0), b.u32(1), b.u32(1);
    b.u32(0);
    b.u32(2), b.u32(0x4), b.str("hi"), b.u32(0), b.u32(64), b.u32(128), b.u32(1), b.u32(2);
  }
  b.magic("SYMBOLS ");
  b.u32(sp.symbols);
  for (uint32_t i = 0; i < sp.symbols; i++) {
    std::string name = name_of(sp.collide_symbols, "sym", i);
    b.u32(i + 1);
    b.str("_" + name);
    b.str(name);
    b.u32(4);
    b.u64(0x1000 + 4ull * i);
    b.u64(i % 4);
    b.str("data.c");
    b.u32(i + 1);
  }
  return b.s;
}

// A metadata object read from the prepared file (setup of the write, dump
// and walk cases).
ProgramMetadata *read_prepared(Ctx &c, const char *file) {
  FILE *fp = open_input(file);
  ProgramMetadata *md = metadata_new();
  int ok = metadata_read(md, fp);
  fclose(fp);
  if (!ok) {
    c.fail("setup read failed, code %d", metadata_getError(md));
    return nullptr;
  }
  return md;
}

int sink_line(const char *) {
  return 0;
}

// ---- Cases: string cache and line readers ------------------------------------

void prep_names(Ctx &c, bool collide) {
  std::string data;
  for (uint32_t i = 0; i < c.n; i++)
    data += name_of(collide, "name_", i) + "\n";
  qzt::write_file("names.txt", data);
}

void run_intern(Ctx &c) {
  std::string data = qzt::read_file("names.txt");
  std::vector<char *> names;
  for (char *p = data.data(); *p != '\0';) {
    char *nl = strchr(p, '\n');
    *nl = '\0';
    names.push_back(p);
    p = nl + 1;
  }
  c.start();
  const char *last = nullptr;
  for (char *s : names)
    last = cache_string(s);
  c.stop();
  c.expect(names.size() == c.n && cache_string(names.back()) == last, "interned names differ");
}

void prep_lines(Ctx &c) {
  std::string data;
  char buf[96];
  for (uint32_t i = 0; i < c.n; i++) {
    snprintf(buf, sizeof buf, "line %09u of an ordinary text file, nothing special\n", i);
    data += buf;
  }
  qzt::write_file("lines.txt", data);
}

void prep_huge_line(Ctx &c) {
  std::string data(c.n, 'x');
  data += "\n";
  qzt::write_file("lines.txt", data);
}

void prep_nul_lines(Ctx &c) {
  std::string data;
  for (uint32_t i = 0; i < c.n; i++)
    data += std::string("abc\0def\n", 8);
  qzt::write_file("lines.txt", data);
}

void run_cache_read_line(Ctx &c) {
  FILE *fp = open_input("lines.txt");
  size_t lines = 0, bytes = 0;
  c.start();
  for (const char *l; (l = cache_read_line(fp)) != nullptr;) {
    lines++;
    bytes += strlen(l);
  }
  c.stop();
  fclose(fp);
  struct stat st;
  stat("lines.txt", &st);
  if (bytes != (size_t)st.st_size)
    c.fail("read %zu of %lld bytes", bytes, (long long)st.st_size);
  (void)lines;
}

// Reads every line with read_line_buf; a line's length must account for
// every byte up to its line feed, NUL bytes included.
void run_read_line_buf(Ctx &c) {
  FILE *fp = open_input("lines.txt");
  size_t lines = 0, bytes = 0, lost = 0;
  c.start();
  for (;;) {
    size_t len = 0;
    char *l = read_line_buf(fp, &len, nullptr);
    if (l == nullptr)
      break;
    lines++;
    bytes += len;
    if (len == 0 || l[len - 1] != '\n')
      lost++;
    free(l);
  }
  c.stop();
  fclose(fp);
  struct stat st;
  stat("lines.txt", &st);
  std::string data = qzt::read_file("lines.txt");
  size_t want = (size_t)std::count(data.begin(), data.end(), '\n');
  if (lines != want || bytes != (size_t)st.st_size)
    c.fail("%zu lines of %zu bytes, want %zu of %lld", lines, bytes, want, (long long)st.st_size);
  else if (lost != 0)
    c.fail("%zu lines without their line feed", lost);
}

void run_expand_lines(Ctx &c) {
  std::vector<std::string> lines(c.n);
  for (uint32_t i = 0; i < c.n; i++)
    lines[i] = "\tcase " + std::to_string(i) + ":\treturn value_" + std::to_string(i) + ";";
  c.start();
  size_t total = 0;
  for (const std::string &l : lines)
    total += strlen(cache_expand_tabs(l.c_str()));
  c.stop();
  size_t want = 0;
  for (const std::string &l : lines)
    want += l.size() + 6;
  c.expect(total == want, "expanded lengths differ");
}

void run_expand_many_tabs(Ctx &c) {
  std::string s;
  for (uint32_t i = 0; i < c.n; i++)
    s += "ab\t";
  c.start();
  const char *r = cache_expand_tabs(s.c_str());
  c.stop();
  c.expect(strlen(r) == c.n * 6 && strchr(r, '\t') == nullptr, "expanded text differs");
}

// ---- Cases: program metadata --------------------------------------------------

void write_md(const MdSpec &sp) {
  qzt::write_file("in.md", metadata_bytes(sp));
}

void prep_md_functions(Ctx &c, bool collide) {
  MdSpec sp;
  sp.functions = (uint32_t)c.n;
  sp.collide_functions = collide;
  write_md(sp);
}

void prep_md_symbols(Ctx &c, bool collide) {
  MdSpec sp;
  sp.functions = 1;
  sp.symbols = (uint32_t)c.n;
  sp.collide_symbols = collide;
  write_md(sp);
}

// The shape of the program benchmark: n functions, 3n edges, n/10 symbols
// and two roots that each reach the whole graph.
void prep_md_program(Ctx &c) {
  MdSpec sp;
  sp.functions = (uint32_t)c.n;
  sp.steps = {1, 7, 31};
  sp.roots = true;
  sp.symbols = (uint32_t)c.n / 10;
  write_md(sp);
}

void prep_md_chain(Ctx &c) {
  MdSpec sp;
  sp.functions = (uint32_t)c.n;
  sp.steps = {1};
  sp.roots = true;
  write_md(sp);
}

void prep_md_attrs(Ctx &c, bool collide) {
  MdSpec sp;
  sp.attrs = (uint32_t)c.n;
  sp.collide_attrs = collide;
  write_md(sp);
}

void run_md_read(Ctx &c) {
  FILE *fp = open_input("in.md");
  ProgramMetadata *md = metadata_new();
  c.start();
  int ok = metadata_read(md, fp);
  c.stop();
  fclose(fp);
  if (!ok)
    c.fail("read failed, code %d", metadata_getError(md));
}

// Read then write gives the file's own bytes back.
void run_md_write(Ctx &c) {
  ProgramMetadata *md = read_prepared(c, "in.md");
  if (md == nullptr)
    return;
  std::string want = qzt::read_file("in.md");
  char *buf = (char *)malloc(want.size() + 4096);
  FILE *fp = fmemopen(buf, want.size() + 4096, "wb");
  c.start();
  int ok = metadata_write(md, fp);
  long len = ftell(fp);
  c.stop();
  fclose(fp);
  if (!ok)
    c.fail("write failed, code %d", metadata_getError(md));
  else if ((size_t)len != want.size() || memcmp(buf, want.data(), want.size()) != 0)
    c.fail("wrote %ld bytes, not the %zu read", len, want.size());
  free(buf);
}

// The dump into /dev/null, through a large buffer so that write calls do
// not drown the dump's own work.
void timed_dump(Ctx &c, ProgramMetadata *md) {
  FILE *null = open_or_die("/dev/null", "w");
  static char buf[1 << 20];
  setvbuf(null, buf, _IOFBF, sizeof buf);
  timed_answer(
      c, [&] { return metadata_dump(md, null) == 1 && fflush(null) == 0; }, 1, "dump failed");
  fclose(null);
}

void run_md_dump(Ctx &c) {
  ProgramMetadata *md = read_prepared(c, "in.md");
  if (md != nullptr)
    timed_dump(c, md);
}

int count_edge(MetadataCallee *, uint32_t, void *ctx) {
  ++*(uint64_t *)ctx;
  return 1;
}

void run_md_walk(Ctx &c) {
  ProgramMetadata *md = read_prepared(c, "in.md");
  if (md == nullptr)
    return;
  uint64_t edges = 0;
  uint64_t per = metadata_countCallees(metadata_functionAt(md, 0));
  c.start();
  int ok = metadata_walkAllRoots(md, count_edge, &edges);
  c.stop();
  // Both roots reach every function, and every edge of each is reported.
  if (!ok || edges != 2 * per * c.n)
    c.fail("walk gave %d with %llu edges", ok, (unsigned long long)edges);
}

std::vector<const char *> cached_attr_names(Ctx &c, bool collide) {
  std::vector<const char *> names(c.n);
  for (uint32_t i = 0; i < c.n; i++)
    names[i] = cache_string(name_of(collide, "attr_", i).c_str());
  return names;
}

void run_md_attr_set(Ctx &c, bool collide) {
  std::vector<const char *> names = cached_attr_names(c, collide);
  ProgramMetadata *md = metadata_new();
  c.start();
  int ok = 1;
  for (uint32_t i = 0; i < c.n; i++)
    ok &= metadata_setGeneralAttr(md, names[i], i);
  c.stop();
  if (!ok || metadata_countGeneralAttrs(md) != c.n)
    c.fail("%u attributes held, code %d", metadata_countGeneralAttrs(md), metadata_getError(md));
}

ProgramMetadata *md_with_attrs(Ctx &c) {
  std::vector<const char *> names = cached_attr_names(c, false);
  ProgramMetadata *md = metadata_new();
  for (uint32_t i = 0; i < c.n; i++)
    metadata_setGeneralAttr(md, names[i], i);
  return md;
}

void run_md_attr_write(Ctx &c) {
  ProgramMetadata *md = md_with_attrs(c);
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  c.start();
  int ok = metadata_write(md, fp);
  fflush(fp);
  c.stop();
  fclose(fp);
  free(buf);
  if (!ok)
    c.fail("write failed, code %d", metadata_getError(md));
}

void run_md_attr_dump(Ctx &c) {
  timed_dump(c, md_with_attrs(c));
}

// ---- Cases: library probe -------------------------------------------------------

// A library of n modules, each one 1-byte TEXT record; with own_end each
// module also ends with an END record, otherwise only the last one does,
// so the records of all modules form one chain.
void prep_library(Ctx &c, bool own_end) {
  Bytes b;
  uint32_t n = (uint32_t)c.n;
  b.u16(0);
  b.u16(n);
  uint32_t text = 4, end = 3;
  for (uint32_t i = 0; i < n; i++) {
    b.u16(0);
    b.u16(0);
    b.u32(own_end || i + 1 == n ? text + end : text);
    b.u32(0);
    char name[16];
    snprintf(name, sizeof name, "m%05u.obj", i);
    b.str(name);
  }
  for (uint32_t i = 0; i < n; i++) {
    b.u16(1), b.u8(1), b.u8('x');  // TEXT, one byte
    if (own_end || i + 1 == n)
      b.u16(0), b.u8(6);  // END
  }
  qzt::write_file("tiny.lib", b.s);
}

void run_library(Ctx &c) {
  timed_answer(
      c, [] { return fileid_is_library("tiny.lib"); }, 1, "not an object library");
}

// ---- Cases: pointer sets ---------------------------------------------------------

void *member(size_t i) {
  return (void *)(uintptr_t)(0x10000 + 16 * i);
}

PointerSet *set_of(size_t from, size_t to) {
  PointerSet *s = ptrset_new(nullptr);
  for (size_t i = from; i < to; i++)
    ptrset_add(s, member(i));
  return s;
}

std::vector<PointerSet *> singles(size_t n) {
  std::vector<PointerSet *> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = set_of(i, i + 1);
  return v;
}

// Two sets of n members sharing half of them.
void run_set_pair(Ctx &c, void (*op)(PointerSet *, PointerSet *), uint32_t want) {
  PointerSet *a = set_of(0, c.n), *b = set_of(c.n / 2, c.n + c.n / 2);
  c.start();
  op(a, b);
  c.stop();
  if (ptrset_size(a) != want)
    c.fail("%u members, want %u", ptrset_size(a), want);
}

void run_union_pair(Ctx &c) {
  run_set_pair(c, ptrset_union, (uint32_t)(c.n + c.n / 2));
}
void run_intersect_pair(Ctx &c) {
  run_set_pair(c, ptrset_intersect, (uint32_t)(c.n - c.n / 2));
}
void run_complement_pair(Ctx &c) {
  run_set_pair(c, ptrset_complement, (uint32_t)(c.n / 2));
}

void run_union_accumulate(Ctx &c) {
  std::vector<PointerSet *> one = singles(c.n);
  PointerSet *acc = ptrset_new(nullptr);
  c.start();
  for (PointerSet *s : one)
    ptrset_union(acc, s);
  c.stop();
  if (ptrset_size(acc) != c.n)
    c.fail("%u members, want %zu", ptrset_size(acc), c.n);
}

void run_intersect_singles(Ctx &c) {
  std::vector<PointerSet *> one = singles(c.n);
  PointerSet *big = set_of(0, c.n);
  c.start();
  for (PointerSet *s : one)
    ptrset_intersect(s, big);
  c.stop();
  for (PointerSet *s : one)
    if (ptrset_size(s) != 1)
      return c.fail("a single member was lost");
}

void run_complement_singles(Ctx &c) {
  std::vector<PointerSet *> one = singles(c.n);
  PointerSet *big = set_of(0, c.n);
  c.start();
  for (PointerSet *s : one)
    ptrset_complement(big, s);
  c.stop();
  if (ptrset_size(big) != 0)
    c.fail("%u members left", ptrset_size(big));
}

// ---- Cases: XML --------------------------------------------------------------------

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void prep_xml_manifest(Ctx &c) {
  std::string d = kXmlDecl + std::string("<package>\n  <content datestamp=\"1\">\n");
  char buf[200];
  for (uint32_t i = 0; i < c.n; i++) {
    snprintf(buf, sizeof buf, "    <file name=\"pkg/lib/f%07u.o\">\n      <hash>%s</hash>\n    </file>\n", i,
             kDigest);
    d += buf;
  }
  d += "  </content>\n</package>\n";
  qzt::write_file("in.xml", d);
}

void prep_xml_blanks(Ctx &c) {
  qzt::write_file("in.xml", kXmlDecl + ("<a>x" + std::string(c.n, ' ') + "</a>\n"));
}

// The writer's own layout of a root with text and n empty children.
void prep_xml_children(Ctx &c) {
  XmlElement *root = uxml2_elemNew("r");
  uxml2_elemSetText(root, "x");
  for (uint32_t i = 0; i < c.n; i++)
    uxml2_elemAddChild(root, uxml2_elemNew("c"));
  FILE *fp = open_or_die("in.xml", "w");
  if (!uxml2_write(root, fp))
    exit(2);
  fclose(fp);
}

void prep_xml_attrs(Ctx &c) {
  std::string d = kXmlDecl + std::string("<a");
  for (uint32_t i = 0; i < c.n; i++)
    d += " k" + std::to_string(i) + "=\"v\"";
  d += "/>\n";
  qzt::write_file("in.xml", d);
}

XmlElement *timed_xml_read(Ctx &c) {
  FILE *fp = open_input("in.xml");
  c.start();
  XmlElement *root = uxml2_read(fp);
  c.stop();
  fclose(fp);
  if (root == nullptr)
    c.fail("document refused");
  return root;
}

uint32_t count_of(Vector *v) {
  uint32_t n = vec_size(v);
  vec_destroy(v);
  return n;
}

void run_xml_manifest(Ctx &c) {
  XmlElement *root = timed_xml_read(c);
  if (root == nullptr)
    return;
  Vector *top = uxml2_elemChildren(root);
  XmlElement *content = vec_size(top) == 1 ? (XmlElement *)vec_elementAt(top, 0) : nullptr;
  vec_destroy(top);
  if (content == nullptr || count_of(uxml2_elemChildren(content)) != c.n)
    c.fail("wrong number of files");
}

void run_xml_blanks(Ctx &c) {
  XmlElement *root = timed_xml_read(c);
  if (root != nullptr && strcmp(uxml2_elemText(root), "x") != 0)
    c.fail("text is not \"x\"");
}

void run_xml_children(Ctx &c) {
  XmlElement *root = timed_xml_read(c);
  if (root != nullptr &&
      (count_of(uxml2_elemChildren(root)) != c.n || strcmp(uxml2_elemText(root), "x") != 0))
    c.fail("tree differs");
}

void run_xml_attrs(Ctx &c) {
  XmlElement *root = timed_xml_read(c);
  if (root != nullptr && count_of(uxml2_elemAttrs(root)) != c.n)
    c.fail("wrong number of attributes");
}

// ---- Cases: message files ------------------------------------------------------------

// Rows of the embedded table (number, type and text) and the numbers it
// leaves free.
struct EmbeddedRows {
  std::vector<std::string> rows;
  std::vector<uint32_t> free_numbers;
};

EmbeddedRows embedded_rows() {
  EmbeddedRows e;
  std::string table((const char *)qz_embedded_msgs, qz_embedded_msgs_len);
  std::vector<bool> used(ALERT_MAX_NUMBER + 1);
  for (size_t at = 0; at < table.size();) {
    size_t nl = table.find('\n', at);
    if (nl == std::string::npos)
      nl = table.size();
    std::string line = table.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#' || !isdigit((unsigned char)line[0]))
      continue;
    unsigned long num = strtoul(line.c_str(), nullptr, 10);
    if (num <= ALERT_MAX_NUMBER)
      used[num] = true;
    e.rows.push_back(line);
  }
  for (uint32_t i = 1; i <= ALERT_MAX_NUMBER; i++)
    if (!used[i])
      e.free_numbers.push_back(i);
  return e;
}

// A translation of the embedded table: its rows in turn, each text made
// new by a word at its end (the conversions stay as they are).
void prep_msgs_embedded(Ctx &c) {
  EmbeddedRows e = embedded_rows();
  std::string d = "# generated\n", last;
  for (uint32_t i = 0; i < c.n; i++) {
    last = e.rows[i % e.rows.size()] + " r" + std::to_string(i);
    d += last + "\n";
  }
  qzt::write_file("in.msgs", d);
  // The row that decides its number: number, then the text after the
  // type field and the one blank or tab behind it.
  size_t type = last.find_first_not_of(" \t", last.find_first_of(" \t"));
  size_t text = last.find_first_of(" \t", type) + 1;
  qzt::write_file("expect.txt", last.substr(0, last.find_first_of(" \t")) + "\n" + last.substr(text));
}

// Rows for the numbers the embedded table leaves free, texts without
// conversions; the numbers repeat once they are used up.
void prep_msgs_free(Ctx &c, bool collide) {
  EmbeddedRows e = embedded_rows();
  std::string d;
  for (uint32_t i = 0; i < c.n; i++)
    d += std::to_string(e.free_numbers[i % e.free_numbers.size()]) + " E " + name_of(collide, "t", i) + "\n";
  qzt::write_file("in.msgs", d);
}

void prep_msgs_huge_line(Ctx &c) {
  EmbeddedRows e = embedded_rows();
  qzt::write_file("in.msgs", std::to_string(e.free_numbers[0]) + " E " + std::string(c.n, 'x') + "\n");
}

void run_msgs(Ctx &c) {
  alert_set_output(sink_line);
  c.start();
  Vector *table = load_msg_file("in.msgs");
  c.stop();
  if (table == nullptr || vec_size(table) == 0)
    return c.fail("no table");
  if (!qzt::exists("expect.txt"))
    return;
  std::string want = qzt::read_file("expect.txt");
  size_t nl = want.find('\n');
  uint32_t number = (uint32_t)atol(want.c_str());
  MessageRecord *r = (MessageRecord *)vec_elementAt(table, number);
  if (r == nullptr || r->text == nullptr || want.compare(nl + 1, std::string::npos, r->text) != 0)
    c.fail("row %u does not hold the file's text", number);
}

// ---- Cases: response files ---------------------------------------------------------------

void prep_rsp_lines(Ctx &c, uint32_t per_line) {
  std::string d;
  char buf[64];
  for (uint32_t i = 0; i < c.n; i++) {
    bool end = per_line != 0 && (i + 1) % per_line == 0;
    snprintf(buf, sizeof buf, "src/module%07u.c%c", i, end ? '\n' : ' ');
    d += buf;
  }
  qzt::write_file("args.rsp", d + "\n");
}

// Arguments holding a backslash come back cached.
void prep_rsp_escaped(Ctx &c, bool collide) {
  std::string d;
  for (uint32_t i = 0; i < c.n; i++)
    d += name_of(collide, "-D", i) + "\\=1\n";
  qzt::write_file("args.rsp", d);
}

void prep_rsp_long(Ctx &c) {
  std::string d;
  for (uint32_t i = 0; i < c.n; i++)
    d += std::to_string(i) + std::string(2000, 'a') + "\n";
  qzt::write_file("args.rsp", d);
}

// A chain of n response files, each naming one argument and the next.
void prep_rsp_nested(Ctx &c) {
  for (uint32_t i = 0; i < c.n; i++) {
    std::string d = "arg" + std::to_string(i);
    if (i + 1 < c.n)
      d += " @r" + std::to_string(i + 1) + ".rsp";
    qzt::write_file("r" + std::to_string(i) + ".rsp", d + "\n");
  }
  qzt::write_file("args.rsp", "@r0.rsp\n");
}

void run_rsp(Ctx &c) {
  alert_set_output(sink_line);
  char prog[] = "prog", at[] = "@args.rsp";
  char *argv[] = {prog, at, nullptr};
  c.start();
  Vector *v = cmdline_args_cb(2, argv, nullptr);
  c.stop();
  if (vec_size(v) != c.n)
    c.fail("%u arguments, want %zu", vec_size(v), c.n);
  else if (cmdline_errors() != 0)
    c.fail("%u errors", cmdline_errors());
}

// ---- Cases: manifests and checksum lists --------------------------------------------------

// n files of the same small content under pkg/ (as a copy of one tool's
// many data files would be); colliding names make the names, not the
// digests, the hostile part.
void make_pkg(Ctx &c, bool collide) {
  mkdir("pkg", 0755);
  std::string content(64, 'q');
  for (uint32_t i = 0; i < c.n; i++)
    qzt::write_file("pkg/" + name_of(collide, "f", i), content);
}

void prep_pkg(Ctx &c, bool collide) {
  make_pkg(c, collide);
}

void prep_manifest(Ctx &c, bool collide) {
  make_pkg(c, collide);
  mkdir("man", 0755);
  if (shahash_writeManifest("pkg", "man", nullptr) != 1)
    exit(2);
}

void prep_sums(Ctx &c, bool collide) {
  make_pkg(c, collide);
  if (shahash_writeChecksums("pkg", "sums.txt") != 1)
    exit(2);
}

void prep_sums_huge_line(Ctx &c) {
  qzt::write_file("sums.txt", std::string(kDigest) + " *pkg/" + std::string(c.n, 'n') + "\n");
}

void run_manifest_write(Ctx &c) {
  mkdir("out", 0755);
  timed_answer(
      c, [] { return shahash_writeManifest("pkg", "out", nullptr); }, 1, "manifest not written");
}

void run_manifest_verify(Ctx &c) {
  timed_answer(
      c, [] { return shahash_verifyManifests(nullptr, "man"); }, 1, "manifest does not verify");
}

void run_sums_write(Ctx &c) {
  timed_answer(
      c, [] { return shahash_writeChecksums("pkg", "out.txt"); }, 1, "list not written");
}

void run_sums_verify(Ctx &c) {
  timed_answer(
      c, [] { return shahash_verifyChecksums(nullptr, "sums.txt"); }, 1, "list does not verify");
}

// The named file does not exist, so the list must fail; the cost of
// reading its one line is what is measured.
void run_sums_verify_missing(Ctx &c) {
  timed_answer(
      c, [] { return shahash_verifyChecksums(nullptr, "sums.txt"); }, 0, "a missing file verified");
}

// ---- Cases: package zip ---------------------------------------------------------------------

void prep_zip_files(Ctx &c, size_t size) {
  std::string data;
  for (uint32_t i = 0; i < c.n; i++) {
    random_bytes(data, size, i + 1);
    char name[32];
    snprintf(name, sizeof name, "f%05u.bin", i);
    qzt::write_file(name, data);
  }
}

// Entries of the archive by its end record (no archive comment is written).
long zip_entries(const char *path) {
  std::string z = qzt::read_file(path);
  if (z.size() < 22)
    return -1;
  const unsigned char *e = (const unsigned char *)z.data() + z.size() - 22;
  if (e[0] != 0x50 || e[1] != 0x4b || e[2] != 5 || e[3] != 6)
    return -1;
  return e[10] | (long)e[11] << 8;
}

void run_zip(Ctx &c) {
  alert_set_output(sink_line);
  std::vector<std::string> names(c.n);
  for (uint32_t i = 0; i < c.n; i++) {
    char name[32];
    snprintf(name, sizeof name, "f%05u.bin", i);
    names[i] = name;
  }
  // Each run starts a new archive: an earlier run's is extended otherwise.
  unlink("p.zip");
  gZipPath = "p.zip";
  c.start();
  for (const std::string &f : names)
    db_zipAdd(f.c_str(), nullptr);
  c.stop();
  long entries = zip_entries("p.zip");
  if (entries != (long)c.n)
    c.fail("archive holds %ld entries, want %zu", entries, c.n);
}

// ---- The case table ---------------------------------------------------------------------------

struct Case {
  const char *id;
  const char *path;
  const char *kind;
  size_t n;
  bool memory;             // memory growth is the issue: show its ratio
  void (*prepare)(Ctx &);  // writes the inputs (its own process); may be NULL
  void (*run)(Ctx &);      // setup, start, the path, stop, checks
};

#define WITH(f, arg) [](Ctx &c) { f(c, arg); }

const Case kCases[] = {
    {"cache-ordinary", "cache_string", "ordinary names", 250000, false, WITH(prep_names, false), run_intern},
    {"cache-ordinary-10k", "cache_string", "ordinary names", 10000, false, WITH(prep_names, false),
     run_intern},
    {"cache-collide", "cache_string", "colliding names", 10000, false, WITH(prep_names, true), run_intern},
    {"readline-ordinary", "cache_read_line", "short lines", 250000, true, prep_lines, run_cache_read_line},
    {"readline-huge", "cache_read_line", "one huge line (bytes)", 256 * 1024, true, prep_huge_line,
     run_cache_read_line},
    {"tabs-ordinary", "cache_expand_tabs", "short lines, 2 tabs", 250000, true, nullptr, run_expand_lines},
    {"tabs-many", "cache_expand_tabs", "one text of many tabs", 2500, true, nullptr, run_expand_many_tabs},
    {"linebuf-ordinary", "read_line_buf", "short lines", 250000, true, prep_lines, run_read_line_buf},
    {"linebuf-huge", "read_line_buf", "one huge line (bytes)", 512 * 1024, true, prep_huge_line,
     run_read_line_buf},
    {"linebuf-nul", "read_line_buf", "lines with NUL bytes", 25000, false, prep_nul_lines, run_read_line_buf},

    {"md-read-fn-ordinary", "metadata_read", "functions, ordinary names", 10000, false,
     WITH(prep_md_functions, false), run_md_read},
    {"md-read-fn-collide", "metadata_read", "functions, colliding names", 10000, false,
     WITH(prep_md_functions, true), run_md_read},
    {"md-read-sym-ordinary", "metadata_read", "symbols, ordinary names", 10000, false,
     WITH(prep_md_symbols, false), run_md_read},
    {"md-read-sym-collide", "metadata_read", "symbols, colliding names", 10000, false,
     WITH(prep_md_symbols, true), run_md_read},
    {"md-read-program", "metadata_read", "program: n fns, 3n edges", 25000, false, prep_md_program,
     run_md_read},
    {"md-write-program", "metadata_write", "program: n fns, 3n edges", 25000, false, prep_md_program,
     run_md_write},
    {"md-dump-program", "metadata_dump", "program: n fns, 3n edges", 25000, false, prep_md_program,
     run_md_dump},
    {"md-walk-program", "metadata_walkAllRoots", "program: n fns, 3n edges", 25000, false, prep_md_program,
     run_md_walk},
    {"md-walk-chain", "metadata_walkAllRoots", "one call chain", 100000, false, prep_md_chain, run_md_walk},
    {"md-attr-set-ordinary", "metadata_setGeneralAttr", "many attributes", 25000, false, nullptr,
     WITH(run_md_attr_set, false)},
    {"md-attr-set-collide", "metadata_setGeneralAttr", "colliding attribute names", 25000, false, nullptr,
     WITH(run_md_attr_set, true)},
    {"md-attr-write", "metadata_write", "many attributes", 25000, false, nullptr, run_md_attr_write},
    {"md-attr-read-ordinary", "metadata_read", "many attributes", 25000, false, WITH(prep_md_attrs, false),
     run_md_read},
    {"md-attr-read-collide", "metadata_read", "colliding attribute names", 25000, false,
     WITH(prep_md_attrs, true), run_md_read},
    {"md-attr-dump", "metadata_dump", "many attributes", 25000, false, nullptr, run_md_attr_dump},

    {"lib-own-end", "fileid_is_library", "modules with their own END", 8000, false, WITH(prep_library, true),
     run_library},
    {"lib-chain", "fileid_is_library", "tiny modules, one record chain", 8000, false,
     WITH(prep_library, false), run_library},

    {"set-union-pair", "ptrset_union", "two sets of n", 250000, false, nullptr, run_union_pair},
    {"set-union-singles", "ptrset_union", "n single-member sets", 25000, false, nullptr,
     run_union_accumulate},
    {"set-intersect-pair", "ptrset_intersect", "two sets of n", 250000, false, nullptr, run_intersect_pair},
    {"set-intersect-singles", "ptrset_intersect", "n singles with a set of n", 25000, false, nullptr,
     run_intersect_singles},
    {"set-complement-pair", "ptrset_complement", "two sets of n", 250000, false, nullptr,
     run_complement_pair},
    {"set-complement-singles", "ptrset_complement", "n singles out of a set of n", 25000, false, nullptr,
     run_complement_singles},

    {"xml-manifest", "uxml2_read", "manifest of n files", 25000, false, prep_xml_manifest, run_xml_manifest},
    {"xml-blanks", "uxml2_read", "text x, long blank run (bytes)", 768 * 1024, true, prep_xml_blanks,
     run_xml_blanks},
    {"xml-children", "uxml2_read", "text x, many empty children", 100000, true, prep_xml_children,
     run_xml_children},
    {"xml-attrs", "uxml2_read", "many attributes", 50000, false, prep_xml_attrs, run_xml_attrs},

    {"msgs-embedded", "load_msg_file", "table rows, new texts", 25000, false, prep_msgs_embedded, run_msgs},
    {"msgs-free-ordinary", "load_msg_file", "free numbers, ordinary texts", 10000, false,
     WITH(prep_msgs_free, false), run_msgs},
    {"msgs-free-collide", "load_msg_file", "free numbers, colliding texts", 10000, false,
     WITH(prep_msgs_free, true), run_msgs},
    {"msgs-huge-line", "load_msg_file", "one huge line (bytes)", 1024 * 1024, true, prep_msgs_huge_line,
     run_msgs},

    {"rsp-lines", "cmdline_args", "ten arguments a line", 250000, false, WITH(prep_rsp_lines, 10), run_rsp},
    {"rsp-one-line", "cmdline_args", "all arguments on one line", 250000, false, WITH(prep_rsp_lines, 0),
     run_rsp},
    {"rsp-escaped-ordinary", "cmdline_args", "escaped, ordinary", 10000, false, WITH(prep_rsp_escaped, false),
     run_rsp},
    {"rsp-escaped-collide", "cmdline_args", "escaped, colliding", 10000, false, WITH(prep_rsp_escaped, true),
     run_rsp},
    {"rsp-long", "cmdline_args", "arguments of 2000 chars", 2500, false, prep_rsp_long, run_rsp},
    {"rsp-nested", "cmdline_args", "chain of n response files", 500, false, prep_rsp_nested, run_rsp},

    {"manifest-write-ordinary", "shahash_writeManifest", "n files, ordinary names", 4000, false,
     WITH(prep_pkg, false), run_manifest_write},
    {"manifest-write-collide", "shahash_writeManifest", "n files, colliding names", 4000, false,
     WITH(prep_pkg, true), run_manifest_write},
    {"manifest-verify-ordinary", "shahash_verifyManifests", "n files, ordinary names", 4000, false,
     WITH(prep_manifest, false), run_manifest_verify},
    {"manifest-verify-collide", "shahash_verifyManifests", "n files, colliding names", 4000, false,
     WITH(prep_manifest, true), run_manifest_verify},
    {"sums-write", "shahash_writeChecksums", "n files, ordinary names", 4000, false, WITH(prep_pkg, false),
     run_sums_write},
    {"sums-verify-ordinary", "shahash_verifyChecksums", "n files, ordinary names", 4000, false,
     WITH(prep_sums, false), run_sums_verify},
    {"sums-verify-collide", "shahash_verifyChecksums", "n files, colliding names", 4000, false,
     WITH(prep_sums, true), run_sums_verify},
    {"sums-verify-huge-line", "shahash_verifyChecksums", "one huge line (bytes)", 256 * 1024, true,
     prep_sums_huge_line, run_sums_verify_missing},

    {"zip-64k", "db_zipAdd", "n files of 64 KiB", 100, false, WITH(prep_zip_files, 64 * 1024), run_zip},
    {"zip-tiny", "db_zipAdd", "n files of 100 bytes", 250, false, WITH(prep_zip_files, 100), run_zip},
};

#undef WITH

// ---- The runner (parent side) --------------------------------------------------------------------

std::string root_dir;

enum Outcome { DONE, LIMIT, DIED };

struct Sample {
  Outcome outcome = DIED;
  Report report{};
  std::string why;  // for DIED
};

// Runs body in a child with the time limit; the child's output goes to log.
Sample in_child(const std::string &dir, void (*body)(int fd, const std::string &dir, void *), void *arg) {
  Sample s;
  int fds[2];
  if (pipe(fds) != 0) {
    s.why = "no pipe";
    return s;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    s.why = "no fork";
    return s;
  }
  if (pid == 0) {
    // A runner stopped by hand takes its running case with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
      _exit(5);
    close(fds[0]);
    int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (null >= 0)
      dup2(null, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (mem_limit_mb > 0) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = (rlim_t)mem_limit_mb << 20;
      setrlimit(RLIMIT_AS, &rl);
    }
#endif
    if (chdir(dir.c_str()) != 0)
      _exit(3);
    body(fds[1], dir, arg);
    // exit, not _exit: the library's exit handler removes its temporary
    // files.
    exit(0);
  }
  close(fds[1]);
  double deadline = now() + limit_seconds;
  std::string got;
  bool timed_out = false;
  for (;;) {
    double left = deadline - now();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = poll(&p, 1, (int)(left * 1000) + 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    char buf[512];
    ssize_t k = read(fds[0], buf, sizeof buf);
    if (k <= 0)
      break;
    got.append(buf, (size_t)k);
  }
  close(fds[0]);
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    s.outcome = LIMIT;
    return s;
  }
  if (got.size() == sizeof(Report) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    memcpy(&s.report, got.data(), sizeof s.report);
    s.outcome = DONE;
    return s;
  }
  if (WIFSIGNALED(status)) {
    s.why = "signal " + std::to_string(WTERMSIG(status));
  } else {
    s.why = "exit " + std::to_string(WEXITSTATUS(status));
  }
  // The last line the child wrote tells more (an allocation failure, say).
  std::string log = qzt::exists(dir + "/log") ? qzt::read_file(dir + "/log") : "";
  while (!log.empty() && log.back() == '\n')
    log.pop_back();
  size_t nl = log.rfind('\n');
  std::string last = nl == std::string::npos ? log : log.substr(nl + 1);
  if (!last.empty())
    s.why += ": " + last.substr(0, 60);
  return s;
}

struct Job {
  const Case *c;
  size_t n;
};

void send(int fd, const Report &r) {
  const char *p = (const char *)&r;
  size_t left = sizeof r;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w <= 0)
      _exit(4);
    p += w;
    left -= (size_t)w;
  }
}

void prepare_body(int fd, const std::string &dir, void *arg) {
  Job *j = (Job *)arg;
  Ctx c;
  c.dir = dir;
  c.n = j->n;
  j->c->prepare(c);
  Report r{};
  r.ok = 1;
  send(fd, r);
}

void measure_body(int fd, const std::string &dir, void *arg) {
  Job *j = (Job *)arg;
  Ctx c;
  c.dir = dir;
  c.id = j->c->id;
  c.n = j->n;
  j->c->run(c);
  Report r{};
  if (!c.started || !c.stopped) {
    c.ok = false;
    if (c.note.empty())
      c.note = "nothing timed";
  }
  r.seconds = c.t1 - c.t0;
  r.peak_kb = c.peak_kb;
  r.ok = c.ok;
  snprintf(r.note, sizeof r.note, "%s", c.note.c_str());
  send(fd, r);
}

// One size of a case: prepare once, then the fastest of the repetitions
// (a run over a second is not repeated: the noise is small against it).
struct Point {
  Outcome outcome = DIED;
  double seconds = 0;
  long peak_kb = 0;
  bool ok = true;
  std::string note;
};

Point measure(const Case &cs, size_t n) {
  Point pt;
  std::string dir = root_dir + "/" + cs.id + "-" + std::to_string(n);
  qzt::make_dirs(dir);
  Job job = {&cs, n};
  if (cs.prepare != nullptr) {
    Sample s = in_child(dir, prepare_body, &job);
    if (s.outcome != DONE) {
      pt.outcome = s.outcome == LIMIT ? LIMIT : DIED;
      pt.note = s.outcome == LIMIT ? "prepare >limit" : "prepare " + s.why;
      qzt::remove_tree(dir);
      return pt;
    }
  }
  double spent = 0;
  for (int rep = 0; rep < repetitions; rep++) {
    Sample s = in_child(dir, measure_body, &job);
    if (s.outcome != DONE) {
      // A later run lost to the machine's load keeps the earlier result.
      if (pt.outcome != DONE) {
        pt.outcome = s.outcome;
        pt.note = s.why;
      }
      break;
    }
    if (pt.outcome != DONE || s.report.seconds < pt.seconds)
      pt.seconds = s.report.seconds;
    if (pt.outcome != DONE || s.report.peak_kb < pt.peak_kb)
      pt.peak_kb = s.report.peak_kb;
    pt.outcome = DONE;
    if (!s.report.ok) {
      pt.ok = false;
      pt.note = s.report.note;
      break;
    }
    spent += s.report.seconds;
    if (s.report.seconds > 1 || spent > 3)
      break;
  }
  qzt::remove_tree(dir);
  return pt;
}

std::string ms_text(const Point &p) {
  char buf[32];
  if (p.outcome == LIMIT)
    return ">limit";
  if (p.outcome != DONE)
    return "died";
  snprintf(buf, sizeof buf, "%.2f", p.seconds * 1000);
  return buf;
}

std::string mb_text(const Point &p) {
  char buf[32];
  if (p.outcome != DONE)
    return "-";
  snprintf(buf, sizeof buf, "%.1f", (double)p.peak_kb / 1024);
  return buf;
}

struct Row {
  const Case *c;
  size_t n;
  Point a, b;
  double ratio = 0, mem_ratio = 0;
  bool ratio_known = false, ratio_floor = false, mem_shown = false;
};

// Peaks below this are allocator noise, not growth.
constexpr long kMemFloorKb = 4096;

void print_header() {
  printf("%-24s %-24s %-31s %8s %10s %10s %7s %8s %8s %6s  %s\n", "id", "path", "input", "n", "ms(n)",
         "ms(4n)", "ratio", "MB(n)", "MB(4n)", "ratio", "result");
  fflush(stdout);
}

void print_row(Row &r) {
  char ratio[32] = "-", mem[32] = "-";
  bool checked = r.a.ok && r.b.ok;
  if (!checked) {
    // A wrong result has no growth to speak of.
  } else if (r.a.outcome == DONE && r.b.outcome == DONE && r.a.seconds > 0) {
    r.ratio = r.b.seconds / r.a.seconds;
    r.ratio_known = true;
    snprintf(ratio, sizeof ratio, "%.2f%s", r.ratio, r.ratio > 4.5 ? "!" : "");
  } else if (r.a.outcome == DONE && r.b.outcome == LIMIT && r.a.seconds > 0) {
    r.ratio = limit_seconds / r.a.seconds;
    r.ratio_floor = true;
    snprintf(ratio, sizeof ratio, ">%.0f", r.ratio);
  }
  if (checked && r.a.outcome == DONE && r.b.outcome == DONE && r.b.peak_kb >= kMemFloorKb &&
      (r.c->memory || r.b.peak_kb >= 4 * kMemFloorKb)) {
    r.mem_shown = true;
    r.mem_ratio = (double)r.b.peak_kb / (double)std::max(r.a.peak_kb, kMemFloorKb);
    snprintf(mem, sizeof mem, "%.2f%s", r.mem_ratio, r.mem_ratio > 4.5 ? "!" : "");
  }
  std::string result = "ok";
  if (!r.a.ok || r.a.outcome == DIED)
    result = "FAIL at n: " + r.a.note;
  else if (!r.b.ok || r.b.outcome == DIED)
    result = "FAIL at 4n: " + r.b.note;
  else if (r.a.outcome == LIMIT || r.b.outcome == LIMIT)
    result = "over the time limit";
  printf("%-24s %-24s %-31s %8zu %10s %10s %7s %8s %8s %6s  %s\n", r.c->id, r.c->path, r.c->kind, r.n,
         ms_text(r.a).c_str(), ms_text(r.b).c_str(), ratio, mb_text(r.a).c_str(), mb_text(r.b).c_str(), mem,
         result.c_str());
  fflush(stdout);
}

bool selected(const Case &c, const std::vector<std::string> &filters) {
  if (filters.empty())
    return true;
  for (const std::string &f : filters)
    if (strstr(c.id, f.c_str()) != nullptr)
      return true;
  return false;
}

int usage() {
  fprintf(stderr,
          "usage: bench_scaling [--list] [--limit=SECONDS] [--reps=N] [--scale=F] [--mem-limit=MB] "
          "[ID-PART...]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> filters;
  bool list = false;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--list") == 0)
      list = true;
    else if (strncmp(a, "--limit=", 8) == 0)
      limit_seconds = atof(a + 8);
    else if (strncmp(a, "--reps=", 7) == 0)
      repetitions = std::max(1, atoi(a + 7));
    else if (strncmp(a, "--scale=", 8) == 0)
      scale = atof(a + 8);
    else if (strncmp(a, "--mem-limit=", 12) == 0)
      mem_limit_mb = atol(a + 12);
    else if (a[0] == '-' && a[1] == '-')
      return usage();
    else
      filters.push_back(a);
  }
  if (limit_seconds <= 0 || scale <= 0)
    return usage();
  if (list) {
    for (const Case &c : kCases)
      if (selected(c, filters))
        printf("%-26s %-24s %-31s n=%zu\n", c.id, c.path, c.kind, c.n);
    return 0;
  }
  char tmpl[] = "/tmp/qz-scaling-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  root_dir = tmpl;
  printf("# time: fastest of up to %d runs, each in a fresh process; limit %.0f s a run\n", repetitions,
         limit_seconds);
  printf("# memory: peak resident growth during the timed part; ratios over 4.5 are marked \"!\"\n");
  print_header();
  std::vector<Row> rows;
  for (const Case &c : kCases) {
    if (!selected(c, filters))
      continue;
    Row r;
    r.c = &c;
    r.n = std::max<size_t>(1, (size_t)((double)c.n * scale));
    r.a = measure(c, r.n);
    if (r.a.outcome == LIMIT) {
      r.b.outcome = LIMIT;
    } else {
      r.b = measure(c, 4 * r.n);
    }
    print_row(r);
    rows.push_back(r);
  }
  qzt::remove_tree(root_dir);
  int over = 0, failed = 0;
  for (const Row &r : rows) {
    bool slow = (r.ratio_known || r.ratio_floor) && r.ratio > 4.5;
    bool big = r.mem_shown && r.mem_ratio > 4.5;
    bool unknown = !r.ratio_known && !r.ratio_floor;
    if (slow || big || unknown)
      over++;
    if (!r.a.ok || !r.b.ok || r.a.outcome == DIED || r.b.outcome == DIED)
      failed++;
  }
  printf("# %zu cases: %d with a growth ratio over 4.5 (or unknown), %d with wrong results\n", rows.size(),
         over, failed);
  return 0;
}
