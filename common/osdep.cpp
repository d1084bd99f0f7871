/* OS layer: paths, files, host queries, sorting, byte-order I/O, and the
 * process side (signals, temporary files, child processes). */
#include "osdep.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

#include "hash.h"
#include "stringcache.h"
#include "vector.h"

/* ==== Paths =========================================================== */

static char *dup_n(const char *s, size_t n) {
  char *r = (char *)zero_alloc(n + 1);
  memcpy(r, s, n);
  return r;
}

static char *dup_s(const char *s) {
  return dup_n(s, strlen(s));
}

char *osdep_exePath(void) {
#if defined(__APPLE__)
  /* The loader's name for the main image. */
  const char *name = _dyld_get_image_name(0);
  return dup_s(name != NULL ? name : "");
#elif defined(__linux__)
  size_t size = 4096;
  for (;;) {
    char *buf = (char *)zero_alloc(size);
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) {
      free(buf);
      return dup_s("");
    }
    if ((size_t)n < size)
      return buf; /* zero-filled, so terminated */
    free(buf);
    size *= 2;
  }
#else
  return dup_s("");
#endif
}

char *osdep_getCwd(void) {
  enum { CWD_BUFFER = 20480 };
  char *buf = (char *)zero_alloc(CWD_BUFFER);
  if (getcwd(buf, CWD_BUFFER) == NULL) {
    free(buf);
    return dup_s("");
  }
  char *r = dup_s(buf);
  free(buf);
  return r;
}

char *osdep_pathJoinSep(char sepChar, const char *sepText, const char *dir, const char *name) {
  if (dir == NULL || *dir == '\0')
    return NULL;
  size_t dl = strlen(dir);
  if (dir[dl - 1] == sepChar)
    dl--;
  if (*name == sepChar)
    name++;
  size_t sl = strlen(sepText), nl = strlen(name);
  char *r = (char *)zero_alloc(dl + sl + nl + 1);
  memcpy(r, dir, dl);
  memcpy(r + dl, sepText, sl);
  memcpy(r + dl + sl, name, nl);
  return r;
}

char *osdep_pathJoin(const char *dir, const char *name) {
  return osdep_pathJoinSep('/', "/", dir, name);
}

char *osdep_platformPathJoin(uint32_t flags, const char *dir, const char *name) {
  if (flags & OSDEP_PLATFORM_BACKSLASH)
    return osdep_pathJoinSep('\\', "\\", dir, name);
  return osdep_pathJoinSep('/', "/", dir, name);
}

char *osdep_normalizePath(const char *p) {
  size_t len = strlen(p);
  char *out = (char *)zero_alloc(len + 2);
  size_t n = 0;
  const char *s = p;
  /* Text before the first '/' (a drive prefix such as "c:") is kept. */
  while (*s != '\0' && *s != '/')
    out[n++] = *s++;
  while (*s == '/') {
    while (*s == '/')
      s++;
    const char *c = s;
    while (*s != '\0' && *s != '/')
      s++;
    size_t cl = (size_t)(s - c);
    if (cl == 0) {
      out[n++] = '/'; /* trailing separator; dropped below */
    } else if (cl == 1 && c[0] == '.') {
      /* "." goes with the '/' before it */
    } else if (cl == 2 && c[0] == '.' && c[1] == '.') {
      /* ".." takes the previous component with its '/' */
      size_t k = n;
      while (k > 0 && out[k - 1] != '/')
        k--;
      if (k > 0)
        n = k - 1;
    } else {
      out[n++] = '/';
      memcpy(out + n, c, cl);
      n += cl;
    }
  }
  if (n >= 3 && out[n - 1] == '/' && out[n - 2] != ':')
    n--;
  if (n == 0)
    out[n++] = '/';
  out[n] = '\0';
  return out;
}

char *osdep_absolutePath(const char *p) {
  if (p[0] == '/')
    return osdep_normalizePath(p);
  char *cwd = osdep_getCwd();
  char *joined = osdep_pathJoin(cwd, p);
  free(cwd);
  if (joined == NULL)
    return NULL; /* the current directory cannot be read */
  char *r = osdep_normalizePath(joined);
  free(joined);
  return r;
}

char *osdep_relativePath(const char *p) {
  char *a = osdep_absolutePath(p);
  if (a == NULL)
    return dup_s(p); /* no current directory: p is as relative as it gets */
  char *d = osdep_getCwd();
  size_t dl = strlen(d);
  int prefix = dl > 0 && strncmp(a, d, dl) == 0 && (a[dl] == '/' || a[dl] == '\0' || d[dl - 1] == '/');
  free(d);
  if (!prefix)
    return a;
  const char *rest = a + dl;
  if (*rest == '/')
    rest++;
  char *r = dup_s(*rest != '\0' ? rest : ".");
  free(a);
  return r;
}

int osdep_isAbsolute(const char *p) {
  return p != NULL && p[0] == '/';
}

const char *osdep_baseNamePtr(const char *p) {
  if (p == NULL)
    return NULL;
  const char *slash = strrchr(p, '/');
  return slash != NULL ? slash + 1 : p;
}

char *osdep_baseName(const char *p) {
  if (p == NULL)
    return NULL;
  return dup_s(osdep_baseNamePtr(p));
}

char *osdep_dirName(const char *p) {
  if (p == NULL)
    return NULL;
  const char *slash = strrchr(p, '/');
  if (slash == NULL)
    return NULL;
  return dup_n(p, (size_t)(slash - p));
}

const char *osdep_extension(const char *p) {
  const char *dot = strrchr(p, '.');
  return dot != NULL ? dot : p + strlen(p);
}

static char *stem_of(const char *p, int withDot) {
  const char *comp = osdep_baseNamePtr(p);
  const char *dot = strrchr(comp, '.');
  if (dot == NULL)
    return dup_s(comp);
  return dup_n(comp, (size_t)(dot - comp) + (withDot ? 1 : 0));
}

char *osdep_stem(const char *p) {
  return stem_of(p, 0);
}

char *osdep_stemWithDot(const char *p) {
  return stem_of(p, 1);
}

/* ==== Files =========================================================== */

int osdep_isReadable(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return 0;
  fclose(f);
  return 1;
}

int osdep_exists(const char *path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0;
}

int osdep_isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int osdep_mkdirs(const char *path) {
  if (path == NULL)
    return -1;
  struct stat st;
  if (stat(path, &st) == 0)
    return S_ISDIR(st.st_mode) ? 0 : 1;
  const char *slash = strrchr(path, '/');
  if (slash != NULL) {
    char *parent = dup_n(path, (size_t)(slash - path));
    int bad = 0;
    if (!osdep_isDirectory(parent))
      bad = osdep_mkdirs(parent) != 0;
    free(parent);
    if (bad)
      return 1;
  }
  int r = mkdir(path, 0777);
  /* "a/b/" names its own parent "a/b", made just above: not a failure. */
  if (r != 0 && errno == EEXIST && osdep_isDirectory(path))
    return 0;
  return r;
}

/* ==== System queries ================================================== */

uint32_t osdep_platformFlags(void) {
  return 0x1000000u;
}

const char *osdep_platformName(void) {
#if defined(__APPLE__)
  return "MacOS";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unix";
#endif
}

int osdep_cpuCount(int useEnv) {
  if (useEnv) {
    const char *v = getenv("bamboo_capability_Cores");
    int n = v != NULL ? atoi(v) : 0;
    if (n != 0)
      return n > 0 ? n : 1;
  }
#if defined(__APPLE__)
  int32_t count = 0;
  size_t len = sizeof count;
  if (sysctlbyname("hw.logicalcpu", &count, &len, NULL, 0) != 0 || count <= 0)
    return 1;
  return (int)count;
#else
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? (int)count : 1;
#endif
}

char *osdep_hostName(void) {
  char buf[256];
  memset(buf, 0, sizeof buf);
  /* One byte short of the buffer: a truncated name stays terminated. */
  if (gethostname(buf, sizeof buf - 1) != 0)
    return dup_s("localhost");
  buf[sizeof buf - 1] = '\0';
  return dup_s(buf);
}

int osdep_constZero(void) {
  return 0;
}

int osdep_constOne(void) {
  return 1;
}

void *osdep_identity(void *p) {
  return p;
}

/* ==== Case and wide strings =========================================== */

char *osdep_toLower(char *s) {
  if (s == NULL)
    return NULL;
  for (char *c = s; *c != '\0'; c++)
    if (isupper((unsigned char)*c))
      *c = (char)tolower((unsigned char)*c);
  return s;
}

char *osdep_toUpper(char *s) {
  if (s == NULL)
    return NULL;
  for (char *c = s; *c != '\0'; c++)
    if (islower((unsigned char)*c))
      *c = (char)toupper((unsigned char)*c);
  return s;
}

int32_t *osdep_wstrcpy(int32_t *dst, const int32_t *src) {
  int32_t *d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

uint32_t osdep_wstrlen(const int32_t *s) {
  uint32_t n = 0;
  while (s[n] != 0)
    n++;
  return n;
}

int32_t *osdep_wstrdup(const int32_t *s) {
  size_t n = osdep_wstrlen(s);
  int32_t *r = (int32_t *)zero_alloc((n + 1) * sizeof(int32_t));
  memcpy(r, s, n * sizeof(int32_t));
  return r;
}

int osdep_wstrcmp(const int32_t *a, const int32_t *b) {
  for (;; a++, b++) {
    if (*a != *b)
      return *a > *b ? 1 : -1;
    if (*a == 0)
      return 0;
  }
}

void osdep_wstrToLower(int32_t *s) {
  if (s == NULL)
    return;
  /* tolower is defined on byte values only; wider units stay as they are. */
  for (; *s != 0; s++)
    if (*s > 0 && *s <= UCHAR_MAX)
      *s = tolower((int)*s);
}

/* ==== Sorting and searching =========================================== */

void osdep_qsort(void *vbase, size_t nmemb, size_t size, OsdepCompareFunc cmp) {
  if (nmemb < 2)
    return;
  QZ_ASSERT_TEXT(vbase != NULL, "vbase");
  if (size == 0)
    return;
  char *base = (char *)vbase;
  char local[800];
  char *pivot = size < sizeof local ? local : (char *)zero_alloc(size + 1);
  pivot[size] = '\0';

  /* The larger part waits and the smaller is sorted first, so each waiting
   * pair at least halves the range: one pair per bit of the count. */
  struct Range {
    ptrdiff_t lo, hi;
  } stack[sizeof(size_t) * CHAR_BIT];
  size_t sp = 0;
  ptrdiff_t lo = 0, hi = (ptrdiff_t)nmemb - 1;
  for (;;) {
    memcpy(pivot, base + (size_t)((lo + hi) / 2) * size, size);
    ptrdiff_t i = lo, j = hi;
    do {
      while (cmp(base + (size_t)i * size, pivot) < 0)
        i++;
      while (cmp(pivot, base + (size_t)j * size) < 0)
        j--;
      if (i <= j) {
        char *a = base + (size_t)i * size, *b = base + (size_t)j * size;
        for (size_t k = 0; k < size; k++) {
          char t = a[k];
          a[k] = b[k];
          b[k] = t;
        }
        i++;
        j--;
      }
    } while (i <= j);

    int next = 0;
    if (j - lo < hi - i) {
      if (i < hi) {
        QZ_ASSERT(sp < sizeof stack / sizeof stack[0]);
        stack[sp].lo = i;
        stack[sp++].hi = hi;
      }
      if (lo < j) {
        hi = j;
        next = 1;
      }
    } else {
      if (lo < j) {
        QZ_ASSERT(sp < sizeof stack / sizeof stack[0]);
        stack[sp].lo = lo;
        stack[sp++].hi = j;
      }
      if (i < hi) {
        lo = i;
        next = 1;
      }
    }
    if (!next) {
      if (sp == 0)
        break;
      sp--;
      lo = stack[sp].lo;
      hi = stack[sp].hi;
    }
  }
  if (pivot != local)
    free(pivot);
}

void *osdep_bsearch(const void *key, const void *base, size_t n, size_t size, OsdepCompareFunc cmp) {
  /* Signed bounds: hi = mid - 1 below the first element must end the loop. */
  ptrdiff_t lo = 0, hi = (ptrdiff_t)n - 1;
  while (lo <= hi) {
    ptrdiff_t mid = lo + (hi - lo) / 2;
    const char *e = (const char *)base + (size_t)mid * size;
    int c = cmp(key, e);
    if (c == 0)
      return (void *)e;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return NULL;
}

/* ==== Byte-order I/O ================================================== */

#define CHECK_STREAM(f) QZ_ASSERT_TEXT((f) != NULL, "f != ((void*)0)")
#define CHECK_VALUE(v) QZ_ASSERT_TEXT((v) != NULL, "val != ((void*)0)")

static uint64_t get_le(const unsigned char *b, int n) {
  uint64_t v = 0;
  for (int k = n - 1; k >= 0; k--)
    v = (v << 8) | b[k];
  return v;
}

static uint64_t get_be(const unsigned char *b, int n) {
  uint64_t v = 0;
  for (int k = 0; k < n; k++)
    v = (v << 8) | b[k];
  return v;
}

static size_t put_le(FILE *f, uint64_t v, int n) {
  unsigned char b[8];
  for (int k = 0; k < n; k++, v >>= 8)
    b[k] = (unsigned char)(v & 0xFF);
  return fwrite(b, (size_t)n, 1, f);
}

static size_t put_be(FILE *f, uint64_t v, int n) {
  unsigned char b[8];
  for (int k = n - 1; k >= 0; k--, v >>= 8)
    b[k] = (unsigned char)(v & 0xFF);
  return fwrite(b, (size_t)n, 1, f);
}

size_t osdep_readU8(FILE *f, uint8_t *val) {
  CHECK_STREAM(f);
  CHECK_VALUE(val);
  return fread(val, 1, 1, f);
}

#define READER(name, type, n, order)  \
  size_t name(FILE *f, type *val) {   \
    CHECK_STREAM(f);                  \
    CHECK_VALUE(val);                 \
    unsigned char b[8] = {0};         \
    size_t count = fread(b, n, 1, f); \
    *val = (type)get_##order(b, n);   \
    return count;                     \
  }

READER(osdep_readLEU16, uint16_t, 2, le)
READER(osdep_readBEU16, uint16_t, 2, be)
READER(osdep_readLEU32, uint32_t, 4, le)
READER(osdep_readBEU32, uint32_t, 4, be)
READER(osdep_readLEU64, uint64_t, 8, le)
READER(osdep_readBEU64, uint64_t, 8, be)

size_t osdep_writeU8(FILE *f, int val) {
  CHECK_STREAM(f);
  unsigned char b = (unsigned char)(val & 0xFF);
  return fwrite(&b, 1, 1, f);
}

size_t osdep_writeLEU16(FILE *f, int val) {
  CHECK_STREAM(f);
  return put_le(f, (uint64_t)(val & 0xFFFF), 2);
}

size_t osdep_writeBEU16(FILE *f, int val) {
  CHECK_STREAM(f);
  return put_be(f, (uint64_t)(val & 0xFFFF), 2);
}

size_t osdep_writeLEU32(FILE *f, uint32_t val) {
  CHECK_STREAM(f);
  return put_le(f, val, 4);
}

size_t osdep_writeBEU32(FILE *f, uint32_t val) {
  CHECK_STREAM(f);
  return put_be(f, val, 4);
}

size_t osdep_writeLEU64(FILE *f, uint64_t val) {
  CHECK_STREAM(f);
  return put_le(f, val, 8);
}

size_t osdep_writeBEU64(FILE *f, uint64_t val) {
  CHECK_STREAM(f);
  return put_be(f, val, 8);
}

/* ==== Process side: module state ====================================== */

static int saved_stdout_fd = -1;
static int saved_stderr_fd = -1;
static volatile sig_atomic_t signal_handlers_installed = 0;
static volatile sig_atomic_t keep_temp_files = 0;
static Vector *temp_file_list = NULL;
static Vector *temp_dir_list = NULL;
static int exit_handler_registered = 0;
static HashTable *pipe_status_tab = NULL;
static uint64_t temp_name_seed = 0;

static const int handled_signals[] = {SIGHUP, SIGQUIT, SIGTSTP, SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGFPE};
enum { HANDLED_SIGNALS = sizeof handled_signals / sizeof handled_signals[0] };
/* Handled signals that were ignored when the handlers were first installed
 * (SIGHUP under nohup, SIGINT and SIGQUIT in a shell's background job): they
 * stay ignored, in this process and in its children. */
static sigset_t kept_ignored;

/* The signal handler reads the registry: it is only changed with the
 * handled signals blocked, so the handler never sees a list mid-update. */
static void block_handled(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int k = 0; k < HANDLED_SIGNALS; k++)
    sigaddset(&set, handled_signals[k]);
  sigprocmask(SIG_BLOCK, &set, old);
}

static void unblock_handled(const sigset_t *old) {
  sigprocmask(SIG_SETMASK, old, NULL);
}

/* Writes a whole text with write(2); usable in a signal handler. */
static void write_all(int fd, const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    s += w;
    n -= (size_t)w;
  }
}

/* ==== Tree removal ===================================================== */

/* Everything here uses only descriptor-relative calls that neither allocate
 * nor follow symbolic links, so the signal handler can use it too, and a
 * link in the tree is removed as a link, never as what it points at.
 *
 * The walk goes depth first without recursing: neither the stack nor the
 * descriptors grow with the depth. It holds the top directory and at most
 * TREE_HELD directories below it, always the one it is in. Climbing out of
 * a directory it emptied, it goes on from the deepest one it still holds,
 * which may lie further up: walking down again from there leads the same
 * way, since everything before that way is gone already. It never climbs
 * through "..", so a directory moved out of the tree meanwhile cannot lead
 * the walk to what lies above it. */

enum { TREE_HELD = 64 };

typedef struct {
  uint64_t depth; /* 1 for an entry of the top directory */
  off_t resume;   /* where the entry the walk went down to lies in it */
  int fd;
} HeldDir;

/* Closes one held directory other than the deepest: the one whose loss
 * leaves the smallest gap for its distance from the deepest, so that the
 * held ones lie close together near the bottom and ever further apart
 * above it. Walking down again over a gap then costs about as much as the
 * climb that reached it. */
static void drop_held(HeldDir *held, int *n) {
  uint64_t deepest = held[*n - 1].depth, best_gap = 0, best_dist = 1;
  int best = -1;
  for (int i = 0; i + 1 < *n; i++) {
    uint64_t gap = held[i + 1].depth - (i > 0 ? held[i - 1].depth : 0);
    uint64_t dist = deepest - held[i].depth;
    if (best < 0 || gap * best_dist < best_gap * dist) {
      best = i;
      best_gap = gap;
      best_dist = dist;
    }
  }
  close(held[best].fd);
  memmove(held + best, held + best + 1, (size_t)(*n - best - 1) * sizeof *held);
  --*n;
}

/* Opens the directory name inside dir for the walk, holding fewer
 * directories when the descriptors run out. */
static int open_below(int dir, const char *name, HeldDir *held, int *n) {
  for (;;) {
    if (*n == TREE_HELD)
      drop_held(held, n);
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || *n < 2)
      return fd;
    drop_held(held, n);
  }
}

#if defined(__linux__)
/* The entries of a directory from a position in it (0: its start), read
 * with the raw system call into a buffer of the scan's own. */
typedef struct {
  int fd;
  ssize_t len, off;
  off_t next; /* where the next entry lies */
  off_t here; /* where the entry returned last lies */
  char buf[2048] __attribute__((aligned(8)));
} DirScan;

static int scan_begin(DirScan *s, int fd, off_t from) {
  s->fd = fd;
  s->len = s->off = 0;
  s->next = s->here = from;
  return lseek(fd, from, SEEK_SET) < 0 ? -1 : 0;
}

/* The next name other than "." and ".."; NULL at the end, with *failed set
 * when the read failed. */
static const char *scan_next(DirScan *s, int *failed) {
  for (;;) {
    if (s->off >= s->len) {
      s->off = 0;
      s->len = getdents64(s->fd, s->buf, sizeof s->buf);
      if (s->len <= 0) {
        *failed = s->len < 0;
        return NULL;
      }
    }
    struct dirent64 *e = (struct dirent64 *)(s->buf + s->off);
    s->off += e->d_reclen;
    s->here = s->next;
    s->next = e->d_off;
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      return e->d_name;
  }
}

/* Where a pass over the directory from there meets that entry first. */
static off_t scan_here(const DirScan *s) {
  return s->here;
}

static void scan_end(DirScan *s) {
  (void)s;
}
#else
/* Hosts without a raw directory read use the directory stream: not
 * async-signal-safe, but the same walk. A stream's positions do not outlive
 * it, so every pass begins at the start. */
typedef struct {
  DIR *d;
} DirScan;

static int scan_begin(DirScan *s, int fd, off_t from) {
  (void)from; /* always 0: scan_here gives nothing else */
  int dfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  s->d = dfd >= 0 ? fdopendir(dfd) : NULL;
  if (s->d == NULL) {
    if (dfd >= 0)
      close(dfd);
    return -1;
  }
  rewinddir(s->d);
  return 0;
}

static const char *scan_next(DirScan *s, int *failed) {
  struct dirent *e;
  errno = 0;
  while ((e = readdir(s->d)) != NULL)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      return e->d_name;
  *failed = errno != 0;
  return NULL;
}

static off_t scan_here(const DirScan *s) {
  (void)s;
  return 0;
}

static void scan_end(DirScan *s) {
  closedir(s->d);
}
#endif

/* Empties the directory open at top: each directory's entries in directory
 * order, a directory's contents before the directory itself; the first
 * failure ends the walk with -1. */
static int remove_contents(int top) {
  HeldDir held[TREE_HELD];
  int n = 0; /* held[n - 1] is the current directory, unless that is top */
  int cur = top, r = 0;
  off_t top_resume = 0;
  /* Where the next pass over the current directory begins: 0 is its start;
   * back in a directory, the walk goes on where it went down. */
  off_t from = 0;
  /* The directory last emptied, which its parent still holds. */
  struct stat emptied;
  int has_emptied = 0;
  for (;;) {
    DirScan s;
    int removed = 0, below = -1, failed = 0;
    int begun = scan_begin(&s, cur, from) == 0;
    const char *name;
    while (begun && r == 0 && below < 0 && (name = scan_next(&s, &failed)) != NULL) {
      struct stat st;
      if (fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) /* else gone meanwhile */
          r = -1;
      } else if (!S_ISDIR(st.st_mode)) {
        r = unlinkat(cur, name, 0);
        removed++;
      } else if (has_emptied && st.st_dev == emptied.st_dev && st.st_ino == emptied.st_ino) {
        has_emptied = 0;
        r = unlinkat(cur, name, AT_REMOVEDIR);
        removed++;
      } else if ((below = open_below(cur, name, held, &n)) < 0) {
        r = -1;
      }
    }
    off_t here = begun ? scan_here(&s) : 0;
    if (begun)
      scan_end(&s);
    if (r != 0) {
      r = -1;
      break;
    }
    if (!begun || failed) {
      if (from == 0) {
        r = -1;
        break;
      }
      from = 0; /* a position the directory no longer knows: from its start */
      continue;
    }
    if (below >= 0) {
      *(n > 0 ? &held[n - 1].resume : &top_resume) = here;
      held[n].depth = (n > 0 ? held[n - 1].depth : 0) + 1;
      held[n++].fd = cur = below;
      from = 0;
      continue;
    }
    /* Removing entries while reading may make the reader skip some, so a
     * directory is empty only after a pass from its start that found
     * nothing. */
    if (removed > 0 || from != 0) {
      from = 0;
      continue;
    }
    if (cur == top)
      break;
    /* Climb out; the parent removes it when its pass comes to it. */
    if (fstat(cur, &emptied) != 0) {
      r = -1;
      break;
    }
    has_emptied = 1;
    close(held[--n].fd);
    cur = n > 0 ? held[n - 1].fd : top;
    from = n > 0 ? held[n - 1].resume : top_resume;
  }
  while (n > 0)
    close(held[--n].fd);
  return r;
}

int osdep_removeTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
    return -1;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1; /* cannot be opened: nothing removed, and that is a failure */
  int r = remove_contents(fd);
  close(fd);
  if (r != 0)
    return r;
  return rmdir(path);
}

/* ==== Signals ========================================================= */

/* Removes the registered names without allocating or using stdio. */
static void remove_registered_safely(void) {
  if (keep_temp_files)
    return;
  uint32_t n = vec_size(temp_file_list);
  for (uint32_t k = 0; k < n; k++) {
    const char *name = (const char *)vec_elementAt(temp_file_list, k);
    if (name != NULL)
      unlink(name);
  }
  n = vec_size(temp_dir_list);
  for (uint32_t k = 0; k < n; k++) {
    const char *name = (const char *)vec_elementAt(temp_dir_list, k);
    if (name != NULL)
      osdep_removeTree(name);
  }
}

void osdep_signalHandler(int sig) {
  /* Only async-signal-safe calls: the main flow may be anywhere, inside
   * malloc or stdio included. So the handler removes the temporary files
   * itself and leaves with _exit instead of running the exit handlers. */
  if (saved_stdout_fd != -1) {
    dup2(saved_stdout_fd, 1);
    close(saved_stdout_fd);
    saved_stdout_fd = -1;
    write_all(1, "\n");
  }
  if (saved_stderr_fd != -1) {
    dup2(saved_stderr_fd, 2);
    close(saved_stderr_fd);
    saved_stderr_fd = -1;
  }
  int status;
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGTSTP:
      status = sig;
      break;
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV:
      write_all(2,
                "\n\nAn unexpected problem has been encountered and the program must quit; contact Tovrane "
                "support with details\n\n");
      status = sig;
      break;
    default:
      status = 1;
      break;
  }
  remove_registered_safely();
  _exit(status);
}

void osdep_installSignalHandlers(void) {
  /* Close-on-exec: children must not inherit the saved streams. */
  if (saved_stdout_fd == -1)
    saved_stdout_fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (saved_stderr_fd == -1)
    saved_stderr_fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (!signal_handlers_installed) {
    sigemptyset(&kept_ignored);
    for (int k = 0; k < HANDLED_SIGNALS; k++) {
      struct sigaction old;
      if (sigaction(handled_signals[k], NULL, &old) == 0 && old.sa_handler == SIG_IGN)
        sigaddset(&kept_ignored, handled_signals[k]);
    }
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = osdep_signalHandler;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < HANDLED_SIGNALS; k++)
    sigaddset(&sa.sa_mask, handled_signals[k]);
  sa.sa_flags = SA_RESTART;
  for (int k = 0; k < HANDLED_SIGNALS; k++)
    if (!sigismember(&kept_ignored, handled_signals[k]))
      sigaction(handled_signals[k], &sa, NULL);
  signal_handlers_installed = 1;
}

/* ==== Temporary files and directories ================================= */

/* The C library fills only the last six X characters of a template; the
 * first of the seven comes from here. */
static char temp_name_char(void) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (temp_name_seed == 0)
    temp_name_seed = ((uint64_t)time(NULL) << 20) ^ (uint64_t)getpid() ^ (uint64_t)(uintptr_t)&temp_name_seed;
  temp_name_seed ^= temp_name_seed << 13;
  temp_name_seed ^= temp_name_seed >> 7;
  temp_name_seed ^= temp_name_seed << 17;
  if (temp_name_seed == 0)
    temp_name_seed = 1;
  return chars[temp_name_seed % (sizeof chars - 1)];
}

enum { TEMP_FIRST_X = 7 }; /* index of the first X in "/tmp/qzXXXXXXX" */

static void register_name(const char *name, int isDir) {
  sigset_t old;
  block_handled(&old);
  if (temp_file_list == NULL)
    temp_file_list = vec_new_func(__FILE__, __LINE__);
  if (temp_dir_list == NULL)
    temp_dir_list = vec_new_func(__FILE__, __LINE__);
  if (!exit_handler_registered) {
    atexit(osdep_atexitCleanup);
    exit_handler_registered = 1;
  }
  vec_add(isDir ? temp_dir_list : temp_file_list, name);
  unblock_handled(&old);
}

char *osdep_makeTemp(const char *suffix, int isDir) {
  char *name;
  int ok;
  if (suffix != NULL && !isDir) {
    size_t sl = strlen(suffix);
    name = (char *)zero_alloc(sl + 20);
    snprintf(name, sl + 20, "/tmp/qzXXXXXXX%s", suffix);
    name[TEMP_FIRST_X] = temp_name_char();
    int fd = mkstemps(name, (int)sl);
    ok = fd >= 0;
    if (ok)
      close(fd);
  } else {
    name = dup_s("/tmp/qzXXXXXXX");
    name[TEMP_FIRST_X] = temp_name_char();
    if (isDir) {
      ok = mkdtemp(name) != NULL;
    } else {
      int fd = mkstemp(name);
      ok = fd >= 0;
      if (ok)
        close(fd);
    }
  }
  if (!ok) {
    free(name);
    return NULL;
  }
  register_name(name, isDir);
  return name;
}

void osdep_registerTempFile(const char *name) {
  register_name(name, 0);
}

void osdep_forgetTempFile(const char *name) {
  sigset_t old;
  block_handled(&old);
  if (temp_file_list != NULL)
    vec_remove(temp_file_list, name);
  unblock_handled(&old);
}

char *osdep_tempFileWithSuffix(const char *suffix) {
  return osdep_makeTemp(suffix, 0);
}

char *osdep_tempFile(void) {
  return osdep_makeTemp(NULL, 0);
}

char *osdep_tempDir(void) {
  return osdep_makeTemp(NULL, 1);
}

void osdep_keepTempFiles(int flag) {
  keep_temp_files = flag != 0;
}

void osdep_atexitCleanup(void) {
  struct stat st;
  if (!keep_temp_files) {
    uint32_t n = vec_size(temp_file_list);
    for (uint32_t k = 0; k < n; k++) {
      const char *name = (const char *)vec_elementAt(temp_file_list, k);
      if (name != NULL && stat(name, &st) == 0)
        remove(name);
    }
    n = vec_size(temp_dir_list);
    for (uint32_t k = 0; k < n; k++) {
      const char *name = (const char *)vec_elementAt(temp_dir_list, k);
      if (name != NULL && stat(name, &st) == 0)
        osdep_removeTree(name);
    }
  }
  sigset_t old;
  block_handled(&old);
  Vector *files = temp_file_list, *dirs = temp_dir_list;
  temp_file_list = NULL;
  temp_dir_list = NULL;
  unblock_handled(&old);
  vec_destroy(files);
  vec_destroy(dirs);
}

/* ==== Running programs ================================================ */

static void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

int osdep_execWait(const char *path, const char *const *argv) {
  int result = -1;
  fflush(stdout);
  fflush(stderr);
  /* With SIGCHLD ignored (as the program that started this one may have
   * left it) the system reaps the child itself and the wait finds none. So
   * SIGCHLD takes its default while the child runs, and the child gets the
   * setting back before its program starts: it inherits what this process
   * was given. */
  struct sigaction chld;
  int self_reaping = sigaction(SIGCHLD, NULL, &chld) == 0 &&
                     (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT) != 0);
  if (self_reaping)
    set_disposition(SIGCHLD, SIG_DFL);
  /* The handled signals stay blocked across the fork, so that none can reach
   * the parent's handler in the child before the child has set them back to
   * their defaults; one that arrives meanwhile is delivered afterwards. */
  sigset_t old;
  block_handled(&old);
  pid_t pid = fork();
  if (pid == 0) {
    /* The child must never run the parent's handlers (they remove the
     * parent's temporary files), and leaves only through _exit. */
    if (signal_handlers_installed)
      for (int k = 0; k < HANDLED_SIGNALS; k++)
        if (!sigismember(&kept_ignored, handled_signals[k]))
          set_disposition(handled_signals[k], SIG_DFL);
    if (self_reaping)
      sigaction(SIGCHLD, &chld, NULL);
    unblock_handled(&old);
    execv(path, (char *const *)argv);
    /* The caller reports the non-zero status; the child must not run the
     * parent's exit handlers or flush its buffers. */
    _exit(1);
  }
  unblock_handled(&old);
  if (pid > 0) {
    int s = 0;
    pid_t w;
    while ((w = waitpid(pid, &s, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid) {
      if (WIFSIGNALED(s)) {
        fprintf(stderr, "%s: ", path);
        fprintf(stderr, "signal %d ", WTERMSIG(s));
#ifdef WCOREDUMP
        if (WCOREDUMP(s))
          fprintf(stderr, "- Core dumped");
#endif
        fprintf(stderr, "\n");
        fflush(stderr);
      } else if (WIFEXITED(s)) {
        result = WEXITSTATUS(s);
      }
    }
  }
  if (self_reaping)
    sigaction(SIGCHLD, &chld, NULL);
  if (signal_handlers_installed)
    osdep_installSignalHandlers();
  return result;
}

FILE *osdep_popen_vecCommand(Vector *command) {
  if (command == NULL)
    return NULL;
  FILE *result = NULL;
  uint32_t n = vec_size(command);
  const char *program = n > 0 ? (const char *)vec_elementAt(command, 0) : NULL;
  struct stat st;
  if (program == NULL || stat(program, &st) != 0) {
    vec_destroy(command);
    return NULL;
  }

  int out_dup = -1, err_dup = -1, out_redirected = 0, err_redirected = 0, status = -1;
  FILE *w = NULL;
  char *name = NULL;
  const char **argv = NULL;
  out_dup = fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (out_dup < 0)
    goto restore;
  err_dup = fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (err_dup < 0)
    goto restore;
  name = osdep_tempFile();
  if (name == NULL)
    goto restore;
  w = fopen(name, "w");
  if (w == NULL)
    goto restore;
  fcntl(fileno(w), F_SETFD, FD_CLOEXEC);
  fflush(stdout);
  if (dup2(fileno(w), 1) < 0)
    goto restore;
  out_redirected = 1;
  fflush(stderr);
  if (dup2(fileno(w), 2) < 0)
    goto restore;
  err_redirected = 1;

  /* argv ends at the command's final NULL; one more keeps it ended even
   * when the caller left that out. */
  argv = (const char **)zero_alloc(((size_t)n + 1) * sizeof *argv);
  for (uint32_t k = 0; k < n; k++)
    argv[k] = (const char *)vec_elementAt(command, k);
  errno = 0;
  status = osdep_execWait(program, argv);
  free(argv);

restore:
  if (w != NULL)
    fclose(w);
  if (out_redirected) {
    fflush(stdout);
    dup2(out_dup, 1);
  }
  if (err_redirected) {
    fflush(stderr);
    dup2(err_dup, 2);
  }
  if (out_dup >= 0)
    close(out_dup);
  if (err_dup >= 0)
    close(err_dup);

  if (err_redirected && status != -1) {
    result = fopen(name, "r");
    if (result != NULL) {
      if (pipe_status_tab == NULL)
        pipe_status_tab = hash_new_func(5, NULL, NULL, __FILE__, __LINE__);
      QZ_ASSERT_TEXT(!hash_haskey(pipe_status_tab, result), "!hash_haskey(pipe_status_tab, fp)");
      hash_insert_func(pipe_status_tab, result, (void *)(intptr_t)status, __FILE__, __LINE__);
    }
  }
  vec_destroy(command);
  return result;
}

FILE *osdep_popen_command(const char *program, ...) {
  Vector *v = vec_new_func(__FILE__, __LINE__);
  vec_add(v, program);
  if (program != NULL) {
    va_list ap;
    va_start(ap, program);
    const char *arg;
    while ((arg = va_arg(ap, const char *)) != NULL)
      vec_add(v, arg);
    va_end(ap);
  }
  vec_add(v, NULL);
  return osdep_popen_vecCommand(v);
}

int osdep_pclose(FILE *fp) {
  /* A recorded status may be 0, which reads as a NULL value: ask for the
   * key, not the value. */
  if (fp == NULL || pipe_status_tab == NULL || !hash_haskey(pipe_status_tab, fp))
    return -1;
  int status = (int)(intptr_t)hash_remove(pipe_status_tab, fp);
  fclose(fp);
  return status;
}

/* ==== Process facts =================================================== */

uint32_t osdep_maxCommandLine(void) {
  return 65535;
}

int osdep_setEnv(const char *name, const char *value) {
  if (name == NULL)
    return 0;
  if (value == NULL)
    value = "";
  /* Sized to fit: the whole value is stored, however long. */
  size_t len = strlen(name) + 1 + strlen(value) + 1;
  char *text = (char *)zero_alloc(len);
  snprintf(text, len, "%s=%s", name, value);
  return putenv(text);
}

time_t osdep_time(time_t *out) {
  return time(out);
}
