// Feeds arbitrary bytes to the toolchain file probes: the stream probes for
// intermediate code and object records on the bytes in memory, and the path
// probes (libraries, ELF, program metadata, scan and fileid) on a file that
// holds the bytes under every extension that selects a probe. The probes run
// on any file a user names, so whatever the bytes, each must end, stay in
// bounds, close what it opened and leave the trace depth where it found it.
// The simple probes are checked against a reading of the bytes made here;
// scan and fileid must give one of their answers.
//
// Traces are on (into /dev/null), so the trace lines with names taken from
// the file are formatted too. Strings that the probes cache live as long as
// the process, so after each input the cache entries that the input added
// are dropped again (no one holds them by then).
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fileutils.h"
#include "hash.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

static std::string *gDir = NULL;

// How many inputs each probe accepted, printed when the run ends, so that a
// run shows which probes its corpus reaches.
static struct { unsigned long p1, obj, library, elf, metadata; } gAccepted;

static void print_accepted(void) {
  fprintf(stderr, "fuzz_fileutils: inputs accepted: p1 %lu, object %lu, library %lu, ELF %lu, metadata %lu\n",
          gAccepted.p1, gAccepted.obj, gAccepted.library, gAccepted.elf, gAccepted.metadata);
}

// Names under which the bytes are probed: links to one data file, so that
// each input is written once.
static const char *const kNames[] = {"f.a",   "f.lib", "f.lpp", "f.o", "f.obj", "f.p1",
                                     "f.dat", "f.elf", "f.A",   "f.O", "noext"};

static std::string path_of(const char *name) {
  return *gDir + "/" + name;
}

static void write_data(const uint8_t *data, size_t size) {
  FILE *f = fopen(path_of("data").c_str(), "wb");
  if (f == NULL || (size != 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
    abort();
}

static size_t open_fds(void) {
  DIR *d = opendir("/proc/self/fd");
  if (d == NULL)
    return 0;
  size_t n = 0;
  while (readdir(d) != NULL)
    n++;
  closedir(d);
  return n;
}

// What the intermediate-code probe must answer for the first bytes.
static int expect_p1(const uint8_t *data, size_t size) {
  static const char version[] = "Version";
  static const char marker[] = "DELVANE Software Intermediate Code";
  size_t n = size < 60 ? size : 60;
  if (n < 42 || memcmp(data, version, 7) != 0)
    return 0;
  size_t i = 7;
  while (i < n && data[i] != 0 && !((data[i] >= 'A' && data[i] <= 'Z') || (data[i] >= 'a' && data[i] <= 'z')))
    i++;
  return n - i >= sizeof marker - 1 && memcmp(data + i, marker, sizeof marker - 1) == 0;
}

// What the object probe must answer: well-formed records up to an END.
static int expect_obj(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (size - at >= 3) {
    unsigned length = data[at] | (unsigned)data[at + 1] << 8;
    unsigned type = data[at + 2];
    if (type == 0 || type > 23 || length > 512 || size - at - 3 < length)
      return 0;
    if (type == OBJ_END)
      return 1;
    at += 3 + length;
  }
  return 0;
}

static FileKindSet expect_elf(const uint8_t *data, size_t size) {
  if (size < 52 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 1)
    return 0;
  const FileKindSet elf = FID_IMAGE | FID_BINARY | FID_KIND_ELF;
  switch (data[18] | data[19] << 8) {
    case 204:
      return elf | FID_KIND_ELF_DOV;
    case 83:
      return elf | FID_KIND_ELF_YRT;
    case 118:
      return elf | FID_KIND_ELF_KELMO;
    case 8:
      return elf | FID_KIND_ELF_TELK;
    case 40:
      return elf | FID_KIND_ELF_OSK;
    default:
      return elf;
  }
}

static void check(bool ok) {
  if (!ok)
    abort();
}

// Probes the bytes every way; reports which probes accepted them.
static void probe_all(const uint8_t *data, size_t size, bool count) {
  FILE *f = qzt::open_bytes(data, size);
  int p1 = fileid_is_p1_fp(f);
  fclose(f);
  f = qzt::open_bytes(data, size);
  int obj = fileid_is_obj_fp(f);
  fclose(f);
  f = qzt::open_bytes(data, size);
  (void)getString(f);
  fclose(f);
  check(p1 == expect_p1(data, size));
  check(obj == expect_obj(data, size));

  FileKindSet elf = expect_elf(data, size);
  check(which_elf(path_of("f.elf").c_str()) == elf);
  check(fileid_is_p1(path_of("f.p1").c_str()) == p1);
  check(fileid_is_obj(path_of("f.obj").c_str()) == obj);
  bool library = false, metadata = false;
  for (const char *lib : {"f.a", "f.lib", "f.lpp"}) {
    int kind = fileid_is_library(path_of(lib).c_str());
    check(kind >= 0 && kind <= 3);
    library |= kind != 0;
  }
  for (const char *name : kNames) {
    std::string path = path_of(name);
    FileKindSet s = scan(path.c_str());
    metadata |= (s & FID_KIND_METADATA) != 0;
    check(s == 0 || s == FID_P1 || s == (FID_KIND_OBJFILE | FID_OBJECT) || s == elf ||
          s == (FID_KIND_METADATA | FID_BINARY | FID_AUXILIARY) || s == (FID_LIBRARY | FID_LIB_P1) ||
          s == (FID_LIBRARY | FID_LIB_OBJ) || s == (FID_LIBRARY | FID_LIB_ARCHIVE));
    check(elf == 0 || s == elf || s == FID_P1 || s == (FID_KIND_OBJFILE | FID_OBJECT));
    FileKindSet k = fileid(path.c_str());
    check(k >> 53 == 0 && (k & FID_MISSING) == 0);
  }
  if (count) {
    gAccepted.p1 += p1;
    gAccepted.obj += obj;
    gAccepted.library += library;
    gAccepted.elf += elf != 0;
    gAccepted.metadata += metadata;
  }
}

static void remove_dir(void) {
  if (gDir == NULL)
    return;
  unlink(path_of("data").c_str());
  for (const char *name : kNames)
    unlink(path_of(name).c_str());
  rmdir(gDir->c_str());
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  char tmpl[] = "/tmp/qz-fuzz-fileutils-XXXXXX";
  if (mkdtemp(tmpl) == NULL)
    abort();
  gDir = new std::string(tmpl);
  atexit(remove_dir);
  for (const char *name : kNames)
    if (symlink("data", path_of(name).c_str()) != 0)
      abort();
  gFile = fopen("/dev/null", "w");
  if (gFile == NULL)
    abort();
  gDebugFlags = DBF_TRACE;
  // Everything the probes cache for themselves is made now and kept.
  static const uint8_t warm[] = "Version 1 DELVANE Software Intermediate Code\n";
  write_data(warm, sizeof warm - 1);
  probe_all(warm, sizeof warm - 1, false);
  qzt::cache_mark();
  atexit(print_accepted);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t fds = open_fds();
  write_data(data, size);
  probe_all(data, size, true);
  check(trace_getDepth() == 0);
  check(open_fds() == fds);
  qzt::cache_trim();
  return 0;
}
