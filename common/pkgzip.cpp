/* Package zip writer over zlib's raw deflate, appending in place.
 *
 * Layout written: for each entry a local header, the deflated data and (in
 * the central directory) its directory record; then the end-of-directory
 * records, with the zip64 forms once counts, sizes or offsets no longer fit
 * the classic fields. Existing entries and their directory records are kept
 * byte for byte.
 *
 * Readers find an archive by the end records at the end of the file and
 * read the directory just before them, so an addition keeps a complete one
 * there at every step:
 *   1. a copy of the directory and end records (the end records pointing at
 *      the copy) goes beyond the furthest byte that the new entry, the new
 *      directory and its end records can reach; the gap is a hole on file
 *      systems that have them;
 *   2. the entry is written where the directory began, then the new
 *      directory and end records right after it;
 *   3. one ftruncate to the new end commits the addition.
 * On a failure before the commit the old directory and end records are
 * written back where they were and the file cut to its old size, so the
 * archive is byte for byte as before. A process killed at any point leaves
 * either the old archive (read through the copy) or the new one, with one
 * gap no in-place layout closes: the copy extends the file, and a kill that
 * lands inside its write can cut a copy of more than one page at a page
 * boundary (a copy that fits one page goes in whole). */
#include "pkgzip.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

enum { PZ_NONE, PZ_READING, PZ_WRITING, PZ_ADDED, PZ_SPENT, PZ_FINALIZED };

#define SIG_LOCAL 0x04034b50u
#define SIG_DIR 0x02014b50u
#define SIG_END 0x06054b50u
#define SIG_END64 0x06064b50u
#define SIG_LOC64 0x07064b50u
#define LOCAL_LEN 30u
#define DIR_LEN 46u
#define END_LEN 22u
#define END64_LEN 56u
#define LOC64_LEN 20u
#define ENDS_MAX (END64_LEN + LOC64_LEN + END_LEN)
#define ZIP64_LOCAL 20u   /* the sizes' extra field in a local header */
#define ZIP64_DIR_MAX 28u /* sizes and offset in a directory record */
#define FLAG_UTF8 0x0800u /* name (and comment) in UTF-8 */
#define MAX16 0xFFFFu
#define MAX32 0xFFFFFFFFu
#define CHUNK 65536u

/* ---- zlib, loaded on first use -------------------------------------------- */

/* Linking zlib would load it into every run of every program; the archive
 * is a debugging aid that most runs never write. */
// clang-format off
#define PZ_ZLIB_CALLS(X) X(deflateInit2_) X(deflate) X(deflateEnd) X(deflateBound) X(crc32)
// clang-format on

struct ZlibCalls {
#define PZ_POINTER(f) decltype(&::f) f;
  PZ_ZLIB_CALLS(PZ_POINTER)
#undef PZ_POINTER
};
static ZlibCalls zl;

#ifndef QZ_ZLIB_PATH
#define QZ_ZLIB_PATH ""
#endif
/* The run-time names first, then the library the program was built with. */
static const char *const zlib_names[] = {"libz.so.1", "libz.1.dylib", QZ_ZLIB_PATH, "libz.so", "libz.dylib"};
static int zlib_state = -1; /* -1 not tried, 0 missing, 1 loaded */

/* Takes the library's calls when it has every one of them. */
static int bind_zlib(void *h) {
  ZlibCalls calls;
#define PZ_SYMBOL(f)                                       \
  if ((calls.f = (decltype(calls.f))dlsym(h, #f)) == NULL) \
    return 0;
  PZ_ZLIB_CALLS(PZ_SYMBOL)
#undef PZ_SYMBOL
  zl = calls;
  return 1;
}

/* Another library of the same name (a stub, an incomplete build) may come
 * first on the search path: each candidate is tried in turn. */
static int load_zlib(void) {
  if (zlib_state >= 0)
    return zlib_state;
  zlib_state = 0;
  for (size_t i = 0; zlib_state == 0 && i < sizeof zlib_names / sizeof zlib_names[0]; i++) {
    void *h = zlib_names[i][0] != '\0' ? dlopen(zlib_names[i], RTLD_NOW | RTLD_LOCAL) : NULL;
    if (h != NULL && bind_zlib(h))
      zlib_state = 1;
    else if (h != NULL)
      dlclose(h);
  }
  return zlib_state;
}

/* ---- Bytes ------------------------------------------------------------------ */

static void put16(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *p, uint32_t v) {
  put16(p, v & 0xFFFFu);
  put16(p + 2, v >> 16);
}
static void put64(unsigned char *p, uint64_t v) {
  put32(p, (uint32_t)v);
  put32(p + 4, (uint32_t)(v >> 32));
}
static uint32_t get16(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
static uint32_t get32(const unsigned char *p) {
  return get16(p) | get16(p + 2) << 16;
}
static uint64_t get64(const unsigned char *p) {
  return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}
static uint32_t cut32(uint64_t v) {
  return v >= MAX32 ? MAX32 : (uint32_t)v;
}

/* Reads or writes all n bytes at offset at. */
static int transfer(int fd, unsigned char *p, size_t n, uint64_t at, int writing) {
  while (n > 0) {
    ssize_t k = writing ? pwrite(fd, p, n, (off_t)at) : pread(fd, p, n, (off_t)at);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return 0;
    p += k;
    n -= (size_t)k;
    at += (uint64_t)k;
  }
  return 1;
}

static int read_at(int fd, void *buf, size_t n, uint64_t at) {
  return transfer(fd, (unsigned char *)buf, n, at, 0);
}

static int write_at(int fd, const void *buf, size_t n, uint64_t at) {
  return transfer(fd, (unsigned char *)buf, n, at, 1);
}

static int cut_at(int fd, uint64_t size) {
  return ftruncate(fd, (off_t)size) == 0;
}

/* 1 when the n bytes are valid UTF-8 and not all ASCII. */
static int is_utf8_beyond_ascii(const unsigned char *s, size_t n) {
  int beyond = 0;
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i], len, min;
    if (c < 0x80) {
      i++;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c &= 0x07;
    } else {
      return 0;
    }
    if (n - i < len)
      return 0;
    for (uint32_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        return 0;
      c = c << 6 | (s[i + k] & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return 0;
    beyond = 1;
    i += len;
  }
  return beyond;
}

/* ---- Sessions ------------------------------------------------------------------ */

static void release(PkgZip *z) {
  if (z->hasFd)
    close(z->fd);
  free(z->dir);
  free(z->tail);
  memset(z, 0, sizeof *z);
}

/* Waits for the archive's lock. Where the file system has no locks the
 * session goes on without one. */
static void lock_archive(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

static int take_fd(PkgZip *z, int fd, int writable) {
  if (fd < 0)
    return 0;
  z->fd = fd;
  z->hasFd = 1;
  z->writable = writable;
  lock_archive(fd);
  return 1;
}

/* Walks the central directory: every record complete, and as many as the
 * end record says (a classic end record may hold the count cut to 16 bits,
 * or 0xFFFF for more). */
static int check_directory(const unsigned char *d, size_t size, uint64_t declared, int zip64,
                           uint64_t *count) {
  uint64_t n = 0;
  size_t at = 0;
  while (at < size) {
    if (size - at < DIR_LEN || get32(d + at) != SIG_DIR)
      return 0;
    size_t len = DIR_LEN + get16(d + at + 28) + get16(d + at + 30) + get16(d + at + 32);
    if (len > size - at)
      return 0;
    at += len;
    n++;
  }
  int ok = n == declared;
  if (!ok && !zip64 && n > MAX16)
    ok = declared == MAX16 || declared == (n & MAX16);
  *count = n;
  return ok;
}

/* Finds the central directory of the archive of size bytes open in z, from
 * its end records: where it begins, its size and the count the records
 * give. Only a single-disk archive whose directory ends where its end
 * records begin, and whose end record (with its comment) ends the file, is
 * taken: anything else is left alone rather than guessed at. */
static int find_directory(PkgZip *z, uint64_t size, uint64_t *dirAtOut, uint64_t *dirSizeOut,
                          uint64_t *declaredOut, int *zip64Out) {
  if (size < END_LEN)
    return 0;
  size_t tail = size < MAX16 + END_LEN ? (size_t)size : MAX16 + END_LEN;
  unsigned char *buf = (unsigned char *)malloc(tail);
  if (buf == NULL || !read_at(z->fd, buf, tail, size - tail)) {
    free(buf);
    return 0;
  }
  size_t e = tail - END_LEN + 1;
  while (e-- > 0)
    if (get32(buf + e) == SIG_END && e + END_LEN + get16(buf + e + 20) == tail)
      break;
  if (e == (size_t)-1) {
    free(buf);
    return 0;
  }
  const unsigned char *end = buf + e;
  uint64_t endAt = size - tail + e;
  uint64_t declared = get16(end + 10), dirSize = get32(end + 12), dirAt = get32(end + 16);
  uint64_t dirEnd = endAt;
  int ok = get16(end + 4) == 0 && get16(end + 6) == 0 && get16(end + 8) == declared;
  int zip64 = 0;
  z->commentLen = (uint16_t)get16(end + 20);
  free(buf);

  unsigned char loc[LOC64_LEN], rec[END64_LEN];
  if (endAt >= LOC64_LEN && read_at(z->fd, loc, LOC64_LEN, endAt - LOC64_LEN) && get32(loc) == SIG_LOC64) {
    uint64_t recAt = get64(loc + 8);
    uint64_t locAt = endAt - LOC64_LEN;
    /* The zip64 end record lies just before its locator. */
    if (get32(loc + 4) == 0 && get32(loc + 16) <= 1 && locAt >= END64_LEN && recAt <= locAt - END64_LEN &&
        read_at(z->fd, rec, END64_LEN, recAt) && get32(rec) == SIG_END64 &&
        get64(rec + 4) == locAt - recAt - 12 && get32(rec + 16) == 0 && get32(rec + 20) == 0 &&
        get64(rec + 24) == get64(rec + 32)) {
      zip64 = 1;
      ok = 1;
      declared = get64(rec + 32);
      dirSize = get64(rec + 40);
      dirAt = get64(rec + 48);
      dirEnd = recAt;
    }
  }
  *dirAtOut = dirAt;
  *dirSizeOut = dirSize;
  *declaredOut = declared;
  *zip64Out = zip64;
  return ok && dirAt <= dirEnd && dirEnd - dirAt == dirSize && size - dirAt <= (uint64_t)SIZE_MAX - 1;
}

/* Reads the directory of the archive open in z, and keeps every byte from
 * it to the end of the file. An empty file is an empty archive: one that
 * was being made when its maker was stopped. */
static int load_archive(PkgZip *z) {
  struct stat st;
  if (fstat(z->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  uint64_t size = z->size = (uint64_t)st.st_size;
  uint64_t dirAt = 0, dirSize = 0, declared = 0;
  int zip64 = 0;
  if (size > 0 && !find_directory(z, size, &dirAt, &dirSize, &declared, &zip64))
    return 0;
  z->dirAt = dirAt;
  z->dirSize = (size_t)dirSize;
  z->tailLen = (size_t)(size - dirAt - dirSize);
  /* With room for a record whose name and comment fit a page, so that an
   * addition seldom moves the directory in memory. */
  z->dir = (unsigned char *)malloc(z->dirSize + DIR_LEN + ZIP64_DIR_MAX + 4096 + ENDS_MAX + z->commentLen);
  z->tail = (unsigned char *)malloc(z->tailLen + 1);
  return z->dir != NULL && z->tail != NULL && read_at(z->fd, z->dir, z->dirSize, dirAt) &&
         read_at(z->fd, z->tail, z->tailLen, dirAt + dirSize) &&
         check_directory(z->dir, z->dirSize, declared, zip64, &z->entries);
}

extern "C" int pkgzip_readerInitFile(PkgZip *z, const char *path) {
  if (z->mode != PZ_NONE || path == NULL || !load_zlib())
    return 0;
  /* Opened for writing when it may be, so that one descriptor holds the
   * lock from the reading of the directory to the end of the session.
   * Non-blocking: a FIFO must not hang the run before it is refused. */
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path, O_RDWR | flags);
  int writable = fd >= 0;
  if (fd < 0)
    fd = open(path, O_RDONLY | flags);
  if (!take_fd(z, fd, writable) || !load_archive(z)) {
    release(z);
    return 0;
  }
  z->mode = PZ_READING;
  return 1;
}

extern "C" int pkgzip_writerInitFromReader(PkgZip *z) {
  if (z->mode != PZ_READING || !z->writable)
    return 0;
  z->mode = PZ_WRITING;
  return 1;
}

/* 0 when the file-size limit keeps a file from reaching end bytes: a
 * write beyond it would fail part-way, or end the process (SIGXFSZ). */
static int may_grow_to(uint64_t end) {
  struct rlimit rl;
  return getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || end <= rl.rlim_cur;
}

/* Puts an empty archive at path unless something is there already: it is
 * made beside path and linked into place, so that no other process can
 * find path holding an incomplete archive. */
static void place_empty_archive(const char *path) {
  static const unsigned char empty[END_LEN] = {'P', 'K', 5, 6};
  size_t n = strlen(path) + 32;
  char *tmp = (char *)malloc(n);
  if (tmp == NULL || !may_grow_to(sizeof empty)) {
    free(tmp);
    return;
  }
  int fd = -1;
  for (int i = 0; fd < 0 && i < 100; i++) {
    snprintf(tmp, n, "%s.%ld-%d.tmp", path, (long)getpid(), i);
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd >= 0) {
    int ok = write_at(fd, empty, sizeof empty, 0);
    ok &= close(fd) == 0;
    if (ok && link(tmp, path) != 0) {
      /* path exists (made by another process, or a symbolic link), or the
       * file system has no links: the caller opens path as it is. */
    }
    unlink(tmp);
  }
  free(tmp);
}

extern "C" int pkgzip_writerInitFile(PkgZip *z, const char *path) {
  if (z->mode != PZ_NONE || path == NULL || !load_zlib())
    return 0;
  place_empty_archive(path);
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path, flags);
  /* A dangling link, a directory without links, or no room for the empty
   * archive: made empty through path, which every opener takes as an empty
   * archive. */
  if (fd < 0 && errno == ENOENT)
    fd = open(path, flags | O_CREAT, 0666);
  /* Another adder may have extended it before the lock was ours. */
  if (!take_fd(z, fd, 1) || !load_archive(z)) {
    release(z);
    return 0;
  }
  z->mode = PZ_WRITING;
  return 1;
}

/* MS-DOS date and time of t in local time (1980 to 2107). */
static void dos_time(time_t t, uint32_t *dtime, uint32_t *ddate) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  if (localtime_r(&t, &tm) == NULL || tm.tm_year < 80) {
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  }
  if (tm.tm_year > 207)
    tm.tm_year = 207;
  *dtime = (uint32_t)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  *ddate = (uint32_t)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

/* Writes at p the end records of a directory of dirSize bytes and entries
 * records at offset at, with the archive's comment: their length. */
static size_t end_records(const PkgZip *z, unsigned char *p, uint64_t entries, size_t dirSize, uint64_t at) {
  unsigned char *start = p;
  if (entries >= MAX16 || dirSize >= MAX32 || at >= MAX32) {
    put32(p, SIG_END64);
    put64(p + 4, END64_LEN - 12);
    put16(p + 12, 3u << 8 | 45);
    put16(p + 14, 45);
    put32(p + 16, 0);
    put32(p + 20, 0);
    put64(p + 24, entries);
    put64(p + 32, entries);
    put64(p + 40, dirSize);
    put64(p + 48, at);
    p += END64_LEN;
    put32(p, SIG_LOC64);
    put32(p + 4, 0);
    put64(p + 8, at + dirSize);
    put32(p + 16, 1);
    p += LOC64_LEN;
  }
  uint32_t count = entries >= MAX16 ? MAX16 : (uint32_t)entries;
  put32(p, SIG_END);
  put16(p + 4, 0);
  put16(p + 6, 0);
  put16(p + 8, count);
  put16(p + 10, count);
  put32(p + 12, cut32(dirSize));
  put32(p + 16, cut32(at));
  put16(p + 20, z->commentLen);
  memcpy(p + END_LEN, z->tail + z->tailLen - z->commentLen, z->commentLen);
  return (size_t)(p + END_LEN + z->commentLen - start);
}

/* The archive's bytes from offset from on (n of them, at or after the
 * directory) as they were when the session began. */
static void old_bytes(const PkgZip *z, unsigned char *to, uint64_t from, size_t n) {
  size_t at = (size_t)(from - z->dirAt);
  if (at < z->dirSize) {
    size_t k = n < z->dirSize - at ? n : z->dirSize - at;
    memcpy(to, z->dir + at, k);
    to += k;
    at += k;
    n -= k;
  }
  memcpy(to, z->tail + (at - z->dirSize), n);
}

/* Puts the archive back as it was when the session began: the directory and
 * end records where they were, and nothing after them. Until the file is
 * cut, the copy at its end still serves readers, so a write that fails here
 * leaves the archive readable. */
static int put_back(PkgZip *z) {
  z->mode = PZ_SPENT;
  return write_at(z->fd, z->dir, z->dirSize, z->dirAt) &&
         write_at(z->fd, z->tail, z->tailLen, z->dirAt + z->dirSize) && cut_at(z->fd, z->size);
}

/* Step 1: the copy of the directory at or after reach, on a page boundary,
 * in one write, so that a directory that fits one page appears in one
 * piece. Nothing is written when the file may not grow that far. */
static int place_copy(PkgZip *z, uint64_t reach) {
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t at = reach > z->size ? reach : z->size;
  at = (at + page - 1) / page * page;
  size_t len = z->dirSize + end_records(z, z->dir + z->dirSize, z->entries, z->dirSize, at);
  if (!may_grow_to(at + len))
    return 0;
  if (write_at(z->fd, z->dir, len, at))
    return 1;
  /* Whatever part of the copy was written lies beyond the old end. */
  cut_at(z->fd, z->size);
  return 0;
}

/* Step 2's data: the first size bytes of the open file, deflated into the
 * archive from dataAt on and never beyond dataAt + bound. When the file is
 * the archive itself, the part that the entry overwrites is read from the
 * bytes kept from before, so the entry holds the archive as it was. */
static int deflate_file(PkgZip *z, z_stream *s, int in, int self, uint64_t size, uint64_t dataAt,
                        uint64_t bound, uint32_t *crc, uint64_t *usize, uint64_t *csize) {
  unsigned char *inBuf = (unsigned char *)malloc(2 * CHUNK);
  if (inBuf == NULL)
    return 0;
  unsigned char *outBuf = inBuf + CHUNK;
  uLong sum = zl.crc32(0L, Z_NULL, 0);
  uint64_t total = 0, out = dataAt;
  int ok = 1, done = 0;
  while (ok && !done) {
    size_t want = size - total < CHUNK ? (size_t)(size - total) : CHUNK;
    ssize_t n = want > 0 ? read(in, inBuf, want) : 0;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ok = 0;
      break;
    }
    if (self && total + (uint64_t)n > z->dirAt) {
      uint64_t from = total > z->dirAt ? total : z->dirAt;
      old_bytes(z, inBuf + (from - total), from, (size_t)(total + (uint64_t)n - from));
    }
    total += (uint64_t)n;
    sum = zl.crc32(sum, inBuf, (uInt)n);
    s->next_in = inBuf;
    s->avail_in = (uInt)n;
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      s->next_out = outBuf;
      s->avail_out = CHUNK;
      int r = zl.deflate(s, flush);
      size_t have = CHUNK - s->avail_out;
      if (r == Z_STREAM_ERROR || out + have - dataAt > bound ||
          (have > 0 && !write_at(z->fd, outBuf, have, out))) {
        ok = 0;
        break;
      }
      out += have;
      done = r == Z_STREAM_END;
    } while (s->avail_out == 0);
  }
  free(inBuf);
  *crc = (uint32_t)sum;
  *usize = total;
  *csize = out - dataAt;
  return ok;
}

/* Writes the entry of the open file in, with its local header, after the
 * copy of the directory is in place, and keeps its directory record. */
static int add_entry(PkgZip *z, int in, const struct stat *st, const char *name, size_t nameLen,
                     const char *comment, uint16_t commentLen, int level) {
  /* Only the bytes the file holds now: a file that grows meanwhile (the
   * archive itself, a log being written) cannot keep the addition going. */
  uint64_t size = (uint64_t)st->st_size;
  struct stat self;
  int isSelf =
      fstat(z->fd, &self) == 0 && self.st_dev == st->st_dev && self.st_ino == st->st_ino && size == z->size;
  z_stream s;
  memset(&s, 0, sizeof s);
  if (zl.deflateInit2_(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                       (int)sizeof s) != Z_OK)
    return 0;
  /* The sizes get zip64 fields when they may not fit 32 bits; the header
   * is sized before the data is known. */
  uint64_t bound = zl.deflateBound(&s, (uLong)size);
  int wide = size >= MAX32 || bound >= MAX32;
  uint64_t at = z->dirAt;
  size_t headerLen = LOCAL_LEN + nameLen + (wide ? ZIP64_LOCAL : 0);
  uint64_t dataAt = at + headerLen;
  size_t recMax = DIR_LEN + nameLen + ZIP64_DIR_MAX + commentLen;
  unsigned char *local = (unsigned char *)malloc(headerLen);
  /* Room after the directory for the record and the end records: the room
   * made when it was read unless the name and comment are long. */
  unsigned char *dir = (unsigned char *)realloc(z->dir, z->dirSize + recMax + ENDS_MAX + z->commentLen);
  if (dir != NULL)
    z->dir = dir;
  uint32_t crc = 0;
  uint64_t usize = 0, csize = 0;
  int placed = local != NULL && dir != NULL &&
               place_copy(z, dataAt + bound + z->dirSize + recMax + ENDS_MAX + z->commentLen);
  int ok = placed && deflate_file(z, &s, in, isSelf, size, dataAt, bound, &crc, &usize, &csize);
  zl.deflateEnd(&s);
  uint32_t version = wide ? 45 : 20;
  if (ok) {
    uint32_t dtime, ddate;
    dos_time(st->st_mtime, &dtime, &ddate);
    put32(local, SIG_LOCAL);
    put16(local + 4, version);
    put16(local + 6, is_utf8_beyond_ascii((const unsigned char *)name, nameLen) ? FLAG_UTF8 : 0);
    put16(local + 8, Z_DEFLATED);
    put16(local + 10, dtime);
    put16(local + 12, ddate);
    put32(local + 14, crc);
    put32(local + 18, wide ? MAX32 : (uint32_t)csize);
    put32(local + 22, wide ? MAX32 : (uint32_t)usize);
    put16(local + 26, (uint32_t)nameLen);
    put16(local + 28, wide ? ZIP64_LOCAL : 0);
    memcpy(local + LOCAL_LEN, name, nameLen);
    unsigned char *extra = local + LOCAL_LEN + nameLen;
    if (wide) {
      put16(extra, 1);
      put16(extra + 2, 16);
      put64(extra + 4, usize);
      put64(extra + 12, csize);
    }
    ok = write_at(z->fd, local, headerLen, at);
  }
  if (!ok) {
    free(local);
    if (placed)
      put_back(z);
    return 0;
  }

  /* The directory record: zip64 fields for the sizes and the offset that do
   * not fit, in that order. */
  int wideAt = at >= MAX32;
  uint32_t dirExtra = (wide || wideAt) ? 4u + (wide ? 16u : 0u) + (wideAt ? 8u : 0u) : 0u;
  if (wideAt)
    version = 45;
  unsigned char *r = z->dir + z->dirSize;
  put32(r, SIG_DIR);
  put16(r + 4, 3u << 8 | version); /* made on Unix */
  put16(r + 6, version);
  memcpy(r + 8, local + 6, 20); /* flags to sizes, as in the local header */
  free(local);
  put16(r + 28, (uint32_t)nameLen);
  put16(r + 30, dirExtra);
  put16(r + 32, commentLen);
  put16(r + 34, 0);
  put16(r + 36, 0);
  put32(r + 38, (uint32_t)(st->st_mode & 0xFFFFu) << 16);
  put32(r + 42, cut32(at));
  memcpy(r + DIR_LEN, name, nameLen);
  unsigned char *x = r + DIR_LEN + nameLen;
  if (dirExtra > 0) {
    put16(x, 1);
    put16(x + 2, dirExtra - 4);
    x += 4;
    if (wide) {
      put64(x, usize);
      put64(x + 8, csize);
      x += 16;
    }
    if (wideAt) {
      put64(x, at);
      x += 8;
    }
  }
  if (commentLen > 0)
    memcpy(x, comment, commentLen);
  z->recLen = DIR_LEN + nameLen + dirExtra + commentLen;
  z->next = dataAt + csize;
  return 1;
}

extern "C" int pkgzip_writerAddFile(PkgZip *z, const char *name, const char *file, const char *comment,
                                    uint16_t commentLen, int level) {
  if (z->mode != PZ_WRITING || name == NULL || file == NULL || (comment == NULL && commentLen > 0))
    return 0;
  /* One addition per session, whatever becomes of it. */
  z->mode = PZ_SPENT;
  size_t nameLen = strlen(name);
  if (nameLen == 0 || nameLen > MAX16)
    return 0;
  int in = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0)
    return 0;
  struct stat st;
  int ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
           add_entry(z, in, &st, name, nameLen, comment, commentLen, level);
  close(in);
  if (ok)
    z->mode = PZ_ADDED;
  return ok;
}

/* Steps 2 and 3 for the directory: after the new entry, the directory with
 * its record and the end records, then the commit. After a failed addition
 * there is nothing to write: the archive is as it was. */
extern "C" int pkgzip_writerFinalize(PkgZip *z) {
  if (z->mode == PZ_SPENT || z->mode == PZ_WRITING) {
    z->mode = PZ_FINALIZED;
    return 1;
  }
  if (z->mode != PZ_ADDED)
    return 0;
  size_t len = z->dirSize + z->recLen;
  len += end_records(z, z->dir + len, z->entries + 1, len, z->next);
  if (!write_at(z->fd, z->dir, len, z->next) || !cut_at(z->fd, z->next + len)) {
    put_back(z);
    return 0;
  }
  z->mode = PZ_FINALIZED;
  return 1;
}

extern "C" int pkgzip_writerEnd(PkgZip *z) {
  int ok = z->mode >= PZ_WRITING;
  /* An addition never finalized is taken back. */
  if (z->mode == PZ_ADDED)
    ok = put_back(z);
  if (z->hasFd && close(z->fd) != 0)
    ok = 0;
  z->hasFd = 0;
  release(z);
  return ok;
}
