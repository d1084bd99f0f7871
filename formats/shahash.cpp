#include "shahash.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fileutils.h"
#include "hash.h"
#include "osdep.h"
#include "stringcache.h"
#include "uxml2.h"
#include "vector.h"

/* ======================================================================
 * Digests: hexadecimal text, streams, files
 * ====================================================================== */

/* Read size of the stream digests; the buffer lives on the stack. */
enum { SHA_READ_SIZE = 16384 };

/* Built on the stack and interned: equal digests give the same cached text,
 * and a text already cached costs no allocation. */
static const char *digest_to_hex(const uint8_t *digest, size_t n) {
  static const char alphabet[] = "0123456789abcdef";
  char buf[2 * SHA256_DIGEST_SIZE + 1];
  for (size_t i = 0; i < n; i++) {
    buf[2 * i] = alphabet[digest[i] >> 4];
    buf[2 * i + 1] = alphabet[digest[i] & 0x0f];
  }
  buf[2 * n] = '\0';
  return cache_string(buf);
}

const char *sha1_toHex(const uint8_t *digest) {
  return digest_to_hex(digest, SHA1_DIGEST_SIZE);
}

const char *sha256_toHex(const uint8_t *digest) {
  return digest_to_hex(digest, SHA256_DIGEST_SIZE);
}

/* Not a validation: codes from 'A' on are moved up by 9 so that both cases
 * of a-f land on 10-15 in their low four bits. */
static unsigned hex_value(char c) {
  unsigned code = (unsigned char)c;
  if (code >= 'A')
    code += 9;
  return code & 0x0f;
}

static uint8_t *digest_from_hex(const char *hex, size_t n) {
  if (hex == NULL || strnlen(hex, 2 * n) < 2 * n)
    return NULL;
  uint8_t *digest = (uint8_t *)zero_alloc(n);
  for (size_t i = 0; i < n; i++)
    digest[i] = (uint8_t)((hex_value(hex[2 * i]) << 4) | hex_value(hex[2 * i + 1]));
  return digest;
}

uint8_t *sha1_fromHex(const char *hex) {
  return digest_from_hex(hex, SHA1_DIGEST_SIZE);
}

uint8_t *sha256_fromHex(const char *hex) {
  return digest_from_hex(hex, SHA256_DIGEST_SIZE);
}

/* Feeds everything read from fd to update; 0 when a read fails, so a
 * digest is only ever made of the whole file. */
template <typename Ctx>
static int digest_fd(int fd, Ctx *ctx, void (*update)(Ctx *, const void *, uint64_t)) {
  uint8_t buf[SHA_READ_SIZE];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      update(ctx, buf, (uint64_t)n);
    } else if (n == 0) {
      return 1;
    } else if (errno != EINTR) {
      return 0;
    }
  }
}

static uint8_t *sha1_fd(int fd) {
  Sha1Context ctx;
  sha1_init(&ctx);
  if (!digest_fd(fd, &ctx, sha1_update))
    return NULL;
  uint8_t *digest = (uint8_t *)zero_alloc(SHA1_DIGEST_SIZE);
  sha1_final(&ctx, digest);
  return digest;
}

static uint8_t *sha256_fd(int fd) {
  Sha256Context ctx;
  sha256_init(&ctx);
  if (!digest_fd(fd, &ctx, sha256_update))
    return NULL;
  uint8_t *digest = (uint8_t *)zero_alloc(SHA256_DIGEST_SIZE);
  sha256_final(&ctx, digest);
  return digest;
}

uint8_t *sha1_stream(FILE *stream) {
  return sha1_fd(fileno(stream));
}

uint8_t *sha256_stream(FILE *stream) {
  return sha256_fd(fileno(stream));
}

/* Opens path for digesting. Only a regular file is read: a FIFO without a
 * writer would block the open or the reads for ever, and a device may
 * never end. The open does not block (O_NONBLOCK) in case the path turns
 * into a FIFO between the stat and the open. Returns the descriptor, -1
 * for a path that is not a regular file; a path that cannot be opened ends
 * the process. */
static int open_regular(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    return -1;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    shahash_cannotOpen(path);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1)
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#if defined(POSIX_FADV_SEQUENTIAL)
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return fd;
}

uint8_t *sha1_file(const char *path) {
  int fd = open_regular(path);
  if (fd < 0)
    return NULL;
  uint8_t *digest = sha1_fd(fd);
  close(fd);
  return digest;
}

uint8_t *sha256_file(const char *path) {
  int fd = open_regular(path);
  if (fd < 0)
    return NULL;
  uint8_t *digest = sha256_fd(fd);
  close(fd);
  return digest;
}

const char *sha1_fileHex(const char *path) {
  uint8_t *digest = sha1_file(path);
  if (digest == NULL)
    return NULL;
  const char *hex = sha1_toHex(digest);
  free(digest);
  return hex;
}

const char *sha256_fileHex(const char *path) {
  uint8_t *digest = sha256_file(path);
  if (digest == NULL)
    return NULL;
  const char *hex = sha256_toHex(digest);
  free(digest);
  return hex;
}

void shahash_cannotOpen(const char *path) {
  fputs("!! ", stderr);
  fprintf(stderr, "Cannot open file \"%s\"", path);
  fputc('\n', stderr);
  exit(1);
}

const char *shahash_manifestName(void) {
  const char *seconds = cache_printf("%jd", (intmax_t)time(NULL));
  return cache_printf("kpv%s.xml", seconds);
}

int sha_zero(void) {
  return 0;
}

/* ======================================================================
 * Installation manifests and checksum lists
 * ====================================================================== */

/* Starting buckets of the table that merges the manifests' records by
 * name, and of the module's smaller indexes; both grow with their
 * contents. */
enum { MANIFEST_MERGE_BUCKETS = 7000, INDEX_BUCKETS = 61 };

/* Read size of the digests of the walk and the checks. */
enum { MANIFEST_READ_SIZE = 1 << 16 };

/* Output buffer of a manifest being written. */
enum { MANIFEST_BUFFER_SIZE = 1 << 16 };

/* Later seconds tried for a manifest name whose first choice is taken. */
enum { MANIFEST_NAME_TRIES = 1 << 16 };

/* Handles on directories that are only passed through or returned to:
 * they need search permission only. */
#if defined(O_PATH)
#define DIR_HANDLE_FLAGS O_PATH
#elif defined(O_SEARCH)
#define DIR_HANDLE_FLAGS O_SEARCH
#else
#define DIR_HANDLE_FLAGS O_RDONLY
#endif

/* ---- Internal indexes -------------------------------------------------- */

/* Adds key to an index that grows with its contents, so that n insertions
 * cost O(n) whatever the keys; 0 (nothing changed) when the key is there
 * already. The indexes hash with a per-process key or by address, and
 * their order is never shown. */
static int index_add(HashTable *h, const void *key, void *value) {
  if (!hash_insert(h, key, value))
    return 0;
  if (h->count > 2 * h->size)
    (void)hash_rehash(h, 4 * h->size + 1);
  return 1;
}

/* The part of the resolved path real below the resolved directory root
 * ("" for root itself); NULL when real lies outside root. */
static const char *path_below(const char *real, const char *root) {
  size_t n = strlen(root);
  if (strncmp(real, root, n) != 0)
    return NULL;
  if (real[n] == '\0')
    return real + n;
  if (real[n] == '/')
    return real + n + 1;
  if (n > 0 && root[n - 1] == '/')
    return real + n;
  return NULL;
}

/* ---- The directory walk ------------------------------------------------ */

typedef struct DirId {
  dev_t dev;
  ino_t ino;
} DirId;

typedef struct Walk {
  int flags;
  Vector *files;
  char *root;         /* resolved path of the walked directory, NULL if none */
  HashTable *entered; /* DirId of every directory entered */
  Vector *open;       /* DirId of the directories being walked, outermost first */
  int skip;           /* 1 when skip names a file to leave out */
  DirId skipId;
} Walk;

/* Hashed as text under the per-process key: inode numbers are not chosen
 * by the tree's owner, but nothing is lost by not trusting that. */
static uint32_t dirid_hash(const void *key) {
  const DirId *id = (const DirId *)key;
  char text[2 * 20 + 2];
  snprintf(text, sizeof text, "%jx:%jx", (uintmax_t)id->dev, (uintmax_t)id->ino);
  return string_hash_keyed(text);
}

static int dirid_cmp(const void *key, const void *stored) {
  const DirId *a = (const DirId *)key, *b = (const DirId *)stored;
  return !(a->dev == b->dev && a->ino == b->ino);
}

static int dirid_in(Vector *v, const struct stat *st) {
  for (uint32_t i = 0; i < vec_size(v); i++) {
    const DirId *id = (const DirId *)vec_elementAt(v, i);
    if (id->dev == st->st_dev && id->ino == st->st_ino)
      return 1;
  }
  return 0;
}

static int dirid_entered(HashTable *entered, const struct stat *st) {
  DirId id = {st->st_dev, st->st_ino};
  return hash_haskey(entered, &id);
}

static DirId *dirid_new(const struct stat *st) {
  DirId *id = (DirId *)zero_alloc(sizeof *id);
  id->dev = st->st_dev;
  id->ino = st->st_ino;
  return id;
}

/* 1 when the resolved path is the walked directory or lies below it. */
static int walk_inside(const Walk *w, const char *path) {
  if (w->root == NULL)
    return 0;
  char *real = realpath(path, NULL);
  if (real == NULL)
    return 0;
  int inside = path_below(real, w->root) != NULL;
  free(real);
  return inside;
}

/* Whether a directory found in the walk is entered. A real directory
 * always is, unless it is one of the directories being walked (only a bind
 * mount can make that loop). A symbolic link to a directory is followed
 * only into a directory not entered before and inside the walked tree, so
 * a loop of links ends and the walk never leaves the tree. */
static int walk_enters(const Walk *w, const char *path, const struct stat *st) {
  if (dirid_in(w->open, st))
    return 0;
  struct stat lst;
  if (lstat(path, &lst) == 0 && !S_ISLNK(lst.st_mode))
    return 1;
  return !dirid_entered(w->entered, st) && walk_inside(w, path);
}

/* Opens entry (relative to dirFd, or AT_FDCWD) for digesting once it is
 * known to be a regular file. O_NONBLOCK keeps a FIFO put in its place
 * meanwhile from blocking the open, and the open file is checked again.
 * The descriptor; -1 when it is no longer a regular file, -2 when it cannot
 * be examined. A file that cannot be opened ends the process, reported as
 * dir joined with entry (entry alone without dir). With a listed name, the
 * name a file from a list goes by, that name is reported instead, and a
 * symbolic link found in the entry's place is not followed but gives -1. */
static int open_regular_at(int dirFd, const char *dir, const char *entry, struct stat *st,
                           const char *listed) {
  int nofollow = listed != NULL ? O_NOFOLLOW : 0;
  int fd = openat(dirFd, entry, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
  if (fd < 0 && nofollow && errno == ELOOP)
    return -1;
  if (fd < 0)
    shahash_cannotOpen(listed != NULL ? listed : dir != NULL ? osdep_pathJoin(dir, entry) : entry);
  if (fstat(fd, st) != 0) {
    close(fd);
    return -2;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Cached digest of everything read from fd, which is closed; NULL when a
 * read fails, so a digest is only ever made of the whole file. */
static const char *digest_and_close(int fd) {
  Sha256Context ctx;
  sha256_init(&ctx);
  uint8_t buf[MANIFEST_READ_SIZE];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sha256_update(&ctx, buf, (uint64_t)n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return NULL;
    }
  }
  close(fd);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(&ctx, digest);
  return sha256_toHex(digest);
}

/* Digests a regular entry of the directory open as dirFd and appends its
 * record, which takes over name; 0 when the file could not be read. */
static int walk_record(Walk *w, int dirFd, const char *dir, const char *entry, char **name) {
  struct stat st;
  int fd = open_regular_at(dirFd, dir, entry, &st, NULL);
  if (fd < 0)
    return fd == -1;
  if (w->skip && st.st_dev == w->skipId.dev && st.st_ino == w->skipId.ino) {
    close(fd);
    return 1;
  }
  const char *digest = digest_and_close(fd);
  if (digest == NULL)
    return 0;
  FileDigest *rec = (FileDigest *)zero_alloc(sizeof *rec);
  rec->name = *name;
  rec->digest = digest;
  vec_add(w->files, rec);
  *name = NULL;
  return 1;
}

static int walk_dir(Walk *w, const char *dir, const char *shown, const struct stat *dirSt) {
  DIR *d = opendir(dir);
  if (d == NULL)
    return 0;
  DirId *id = dirid_new(dirSt);
  if (!index_add(w->entered, id, id))
    free(id);
  vec_add(w->open, dirid_new(dirSt));
  int dirFd = dirfd(d);
  int ok = 1;
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == NULL) {
      if (errno != 0)
        ok = 0;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    char *name = osdep_platformPathJoin((uint32_t)w->flags, shown, e->d_name);
    /* A regular file that is not a link is digested on readdir's word;
     * everything else is looked at first, so that no FIFO or device is
     * ever opened. */
    int regular = e->d_type == DT_REG;
    if (!regular) {
      char *path = osdep_pathJoin(dir, e->d_name);
      struct stat st;
      if (stat(path, &st) != 0)
        shahash_cannotOpen(path); /* a dangling link, or gone meanwhile */
      if (S_ISDIR(st.st_mode))
        ok = !walk_enters(w, path, &st) || walk_dir(w, path, name, &st);
      regular = S_ISREG(st.st_mode);
      free(path);
    }
    if (regular)
      ok = walk_record(w, dirFd, dir, e->d_name, &name);
    free(name);
    if (!ok)
      break;
  }
  free(vec_pop(w->open));
  if (closedir(d) != 0)
    ok = 0;
  return ok;
}

static void walk_free_ids(Vector *v) {
  for (uint32_t i = 0; i < vec_size(v); i++)
    free(vec_elementAt(v, i));
  vec_destroy(v);
}

static int free_key(void *arg, const void *key, void *value) {
  (void)arg;
  (void)value;
  free((void *)key);
  return 0;
}

/* The walk behind both writers; skip (or NULL) names a file to leave out. */
static int walk_tree(int flags, Vector *files, const char *dir, const char *shown, const char *skip) {
  QZ_ASSERT(files != NULL);
  QZ_ASSERT(dir != NULL);
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
    return 0;
  Walk w;
  memset(&w, 0, sizeof w);
  w.flags = flags;
  w.files = files;
  w.root = realpath(dir, NULL);
  w.entered = hash_new(INDEX_BUCKETS, dirid_hash, dirid_cmp);
  w.open = vec_new();
  struct stat sst;
  if (skip != NULL && stat(skip, &sst) == 0) {
    w.skip = 1;
    w.skipId.dev = sst.st_dev;
    w.skipId.ino = sst.st_ino;
  }
  int ok = w.root != NULL && walk_dir(&w, dir, shown, &st);
  free(w.root);
  hash_foreach(w.entered, NULL, free_key);
  hash_destroy(w.entered);
  walk_free_ids(w.open);
  return ok;
}

int process_dir(int flags, Vector *files, const char *dir, const char *shown) {
  QZ_ASSERT(files != NULL);
  QZ_ASSERT(dir != NULL);
  return walk_tree(flags, files, dir, shown != NULL ? shown : dir, NULL);
}

static void free_file_digests(Vector *files, int ownNames) {
  for (uint32_t i = 0; i < vec_size(files); i++) {
    FileDigest *fd = (FileDigest *)vec_elementAt(files, i);
    if (ownNames)
      free((void *)fd->name);
    free(fd);
  }
  vec_destroy(files);
}

/* ---- Names that must survive the round trip ---------------------------- */

/* Writes the name to standard error with its control bytes made visible. */
static void report_name(const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
    if (*p == '\n')
      fputs("\\n", stderr);
    else if (*p == '\t')
      fputs("\\t", stderr);
    else if (*p == '\r')
      fputs("\\r", stderr);
    else if (*p < 0x20 || *p == 0x7f)
      fprintf(stderr, "\\x%02x", *p);
    else
      fputc(*p, stderr);
  }
}

static void report_unwritable(const char *name, const char *what, const char *why) {
  fputs("!! ", stderr);
  fputs("Cannot record \"", stderr);
  report_name(name);
  fprintf(stderr, "\" in %s: %s\n", what, why);
}

/* 1 when s is UTF-8 that an XML document can carry: no control bytes (an
 * XML reader turns tabs and line ends in attributes into blanks and
 * refuses the others), no overlong forms, surrogates, U+FFFE or U+FFFF. */
static int xml_safe_text(const char *s) {
  const unsigned char *p = (const unsigned char *)s;
  while (*p != '\0') {
    unsigned c = *p;
    if (c < 0x20 || c == 0x7f)
      return 0;
    if (c < 0x80) {
      p++;
      continue;
    }
    unsigned n, cp;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return 0;
    }
    for (unsigned i = 1; i <= n; i++) {
      if ((p[i] & 0xc0) != 0x80)
        return 0;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)
      return 0;
    p += n + 1;
  }
  return 1;
}

/* 1 when s (UTF-8 already) can stand as an attribute name: a letter, '_',
 * ':' or a character beyond ASCII first, then also digits, '.' and '-'. The
 * writer copies names as they are, and anything else (a blank, a quote, a
 * leading digit) would make a document no XML reader accepts. */
static int xml_name(const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p != '\0'; p++) {
    int c = *p;
    int start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    int later = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!start && (p == (const unsigned char *)s || !later))
      return 0;
  }
  return *s != '\0';
}

/* ---- Writing manifests -------------------------------------------------- */

/* Creates the manifest file without ever replacing one: from the current
 * second on, the first "kpv<seconds>.xml" that does not exist yet. The
 * chosen seconds go to *seconds, and *moved tells whether the current
 * second was taken already. */
static FILE *manifest_create(const char *outdir, intmax_t *seconds, int *moved) {
  intmax_t t = (intmax_t)time(NULL);
  char *path = NULL;
  for (int i = 0; i < MANIFEST_NAME_TRIES; i++, t++) {
    free(path);
    path = osdep_pathJoin(outdir, cache_printf("kpv%s.xml", cache_printf("%jd", t)));
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FILE *f = fdopen(fd, "w+");
      if (f == NULL) {
        close(fd);
        unlink(path);
        break;
      }
      free(path);
      *seconds = t;
      *moved = i > 0;
      return f;
    }
    if (errno != EEXIST)
      break;
  }
  shahash_cannotOpen(path);
}

static XmlAttribute *attr_with(const char *name, const char *value) {
  XmlAttribute *a = uxml2_attrNew(name);
  uxml2_attrSetValue(a, value);
  return a;
}

int shahash_writeManifestFlags(int flags, const char *dir, const char *outdir, Vector *attrs) {
  Vector *files = vec_new();
  int ok = dir != NULL && walk_tree(flags, files, dir, dir, NULL);
  for (uint32_t i = 0; ok && i < vec_size(files); i++) {
    const FileDigest *fd = (const FileDigest *)vec_elementAt(files, i);
    if (!xml_safe_text(fd->name)) {
      report_unwritable(fd->name, "a manifest", "its name holds control bytes or is not UTF-8");
      ok = 0;
    }
  }
  /* Attribute names given so far, with "datestamp", which the writer sets
   * itself: XML allows a name once per element. */
  HashTable *names = hash_new(INDEX_BUCKETS, string_hash_keyed, string_cmp);
  hash_insert(names, "datestamp", NULL);
  for (uint32_t i = 0; ok && i < vec_size(attrs); i++) {
    const XmlAttribute *a = (const XmlAttribute *)vec_elementAt(attrs, i);
    if (a == NULL)
      continue;
    if (!xml_safe_text(a->name) || !xml_safe_text(a->value)) {
      report_unwritable(xml_safe_text(a->name) ? a->value : a->name, "a manifest",
                        "an attribute holds control bytes or is not UTF-8");
      ok = 0;
    } else if (!xml_name(a->name)) {
      report_unwritable(a->name, "a manifest", "an attribute name is not an XML name");
      ok = 0;
    } else if (!index_add(names, a->name, NULL)) {
      report_unwritable(a->name, "a manifest", "an attribute is given twice");
      ok = 0;
    }
  }
  hash_destroy(names);
  if (!ok || outdir == NULL || *outdir == '\0') {
    free_file_digests(files, 1);
    /* Each attribute once, also one the caller listed twice. */
    HashTable *freed = hash_new(INDEX_BUCKETS, NULL, NULL);
    for (uint32_t i = 0; i < vec_size(attrs); i++) {
      XmlAttribute *a = (XmlAttribute *)vec_elementAt(attrs, i);
      if (a != NULL && index_add(freed, a, NULL))
        uxml2_attrFree(a);
    }
    hash_destroy(freed);
    return 0;
  }

  XmlElement *package = uxml2_elemNew("package");
  XmlElement *content = uxml2_elemNew("content");
  intmax_t datestamp = (intmax_t)time(NULL);
  XmlAttribute *stamp = attr_with("datestamp", cache_printf("%jd", datestamp));
  uxml2_elemAddAttr(content, stamp);
  for (uint32_t i = 0; i < vec_size(attrs); i++) {
    XmlAttribute *a = (XmlAttribute *)vec_elementAt(attrs, i);
    if (a != NULL)
      uxml2_elemAddAttr(content, a);
  }
  for (uint32_t i = 0; i < vec_size(files); i++) {
    const FileDigest *fd = (const FileDigest *)vec_elementAt(files, i);
    XmlElement *file = uxml2_elemNew("file");
    uxml2_elemAddAttr(file, attr_with("name", fd->name));
    XmlElement *hash = uxml2_elemNew("hash");
    uxml2_elemSetText(hash, fd->digest);
    uxml2_elemAddChild(file, hash);
    uxml2_elemAddChild(content, file);
  }
  uxml2_elemAddChild(package, content);
  free_file_digests(files, 1);

  intmax_t seconds = 0;
  int moved = 0;
  FILE *f = manifest_create(outdir, &seconds, &moved);
  /* A manifest of many files goes out in fewer, larger writes. */
  char *buffer = (char *)zero_alloc(MANIFEST_BUFFER_SIZE);
  (void)setvbuf(f, buffer, _IOFBF, MANIFEST_BUFFER_SIZE);
  /* The verifier puts the larger datestamp first: a manifest that had to
   * take a later second than its first choice must not look older than
   * the one holding that second. Otherwise the datestamp stays the time
   * read before the tree was built, even when the name's second is
   * later. */
  if (moved && seconds > datestamp)
    uxml2_attrSetValue(stamp, cache_printf("%jd", seconds));
  int written = uxml2_write(package, f);
  if (fclose(f) != 0)
    written = 0;
  free(buffer);
  if (!written) {
    char *path = osdep_pathJoin(outdir, cache_printf("kpv%s.xml", cache_printf("%jd", seconds)));
    unlink(path);
    free(path);
  }
  /* The tree is kept: freeing tens of thousands of small blocks costs more
   * than the rest of writing a manifest of small files. */
  return written;
}

int shahash_writeManifest(const char *dir, const char *outdir, Vector *attrs) {
  return shahash_writeManifestFlags((int)osdep_platformFlags(), dir, outdir, attrs);
}

/* ---- Checking files against records ------------------------------------ */

/* 1 when the name, taken under a base directory, stays inside it: not
 * absolute and without a ".." component. */
static int name_stays_inside(const char *name) {
  if (name[0] == '/')
    return 0;
  for (const char *p = name; *p != '\0';) {
    size_t n = strcspn(p, "/");
    if (n == 2 && p[0] == '.' && p[1] == '.')
      return 0;
    p += n;
    if (*p == '/')
      p++;
  }
  return 1;
}

/* Opens the listed name, taken from the current directory (the base,
 * whose resolved path is root), for digesting, but only when the file it
 * resolves to lies inside the base: a symbolic link inside the base may
 * lead anywhere within it, never out of it. The resolved path is opened
 * one component at a time without following links, so a link put in the
 * way after the resolution fails the check instead of leading out. -1
 * when the file is outside, missing or not a regular file; a file inside
 * that cannot be opened ends the process, as it would without a base. */
static int open_beneath(const char *root, const char *name, struct stat *st) {
  char *real = realpath(name, NULL);
  if (real == NULL)
    return -1;
  const char *rest = path_below(real, root);
  if (rest == NULL || *rest == '\0') {
    free(real);
    return -1;
  }
  int dirFd = AT_FDCWD;
  int fd = -1;
  for (char *part = real + (rest - real);;) {
    char *slash = strchr(part, '/');
    if (slash == NULL) {
      fd = open_regular_at(dirFd, NULL, part, st, name);
      break;
    }
    *slash = '\0';
    int next = openat(dirFd, part, DIR_HANDLE_FLAGS | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd != AT_FDCWD)
      close(dirFd);
    if (next < 0) {
      dirFd = AT_FDCWD;
      break;
    }
    dirFd = next;
    part = slash + 1;
  }
  if (dirFd != AT_FDCWD)
    close(dirFd);
  free(real);
  return fd;
}

/* A listed file passes when it exists, is a regular file (no FIFO or
 * device is ever opened) and has the digest. Under a base (root is its
 * resolved path) the name may be neither absolute nor climb out with "..",
 * and the file it resolves to must lie inside the base. */
static int digest_matches(const char *name, const char *digest, const char *root) {
  if (name == NULL || digest == NULL || *name == '\0' || (root != NULL && !name_stays_inside(name)))
    return 0;
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  int fd = root != NULL ? open_beneath(root, name, &st) : open_regular_at(AT_FDCWD, NULL, name, &st, NULL);
  if (fd < 0)
    return 0;
  const char *actual = digest_and_close(fd);
  return actual != NULL && strcmp(actual, digest) == 0;
}

static int check_records(Vector *records, const char *root) {
  if (records == NULL)
    return 0;
  int ok = 1;
  for (uint32_t i = 0; i < vec_size(records); i++) {
    const FileDigest *fd = (const FileDigest *)vec_elementAt(records, i);
    if (!digest_matches(fd->name, fd->digest, root))
      ok = 0;
  }
  return ok;
}

int shahash_checkDigests(Vector *records) {
  return check_records(records, NULL);
}

int shahash_checkFile(const char *digest, const char *path) {
  return digest_matches(path, digest, NULL);
}

/* Changes into base, keeping a handle on the current directory so that it
 * can be restored whatever happens to its path meanwhile, and gives the
 * base's resolved path (a heap string) through *root. 0 (and nothing
 * changed) when the current directory cannot be held or base cannot be
 * entered or resolved. */
static int enter_base(const char *base, int *saved, char **root) {
  int fd = open(".", DIR_HANDLE_FLAGS | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  if (chdir(base) != 0) {
    close(fd);
    return 0;
  }
  *root = realpath(".", NULL);
  if (*root == NULL) {
    if (fchdir(fd) != 0) {
      /* Nothing more can be done; the check fails either way. */
    }
    close(fd);
    return 0;
  }
  *saved = fd;
  return 1;
}

static int leave_base(int saved, char *root) {
  free(root);
  int ok = fchdir(saved) == 0;
  close(saved);
  return ok;
}

/* ---- Verifying manifests ------------------------------------------------ */

static XmlElement *first_content(XmlElement *root) {
  if (root == NULL)
    return NULL;
  for (uint32_t i = 0; i < vec_size(root->children); i++) {
    XmlElement *child = (XmlElement *)vec_elementAt(root->children, i);
    if (strcmp(child->name, "content") == 0)
      return child;
  }
  return NULL;
}

long shahash_manifestDatestamp(XmlElement *root) {
  XmlElement *content = first_content(root);
  if (content == NULL)
    return -1;
  XmlAttribute *stamp = uxml2_elemFindAttr(content, "datestamp");
  if (stamp == NULL)
    return -1;
  return strtol(stamp->value, NULL, 10);
}

/* Compared as long, not as the difference of two ints: a difference can
 * overflow, and seconds since the epoch outgrow 32 bits in 2038. */
int shahash_compareDatestamps(const void *a, const void *b) {
  long da = shahash_manifestDatestamp(*(XmlElement *const *)a);
  long db = shahash_manifestDatestamp(*(XmlElement *const *)b);
  return (db > da) - (db < da);
}

/* Reads every manifest of mdir into roots; entries that do not read as
 * XML, and entries that are not regular files, contribute nothing. */
static void collect_manifests(const char *mdir, Vector *roots) {
  DIR *d = mdir != NULL ? opendir(mdir) : NULL;
  if (d == NULL)
    return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    const char *name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    if (cache_after_prefix_nocase(name, "kpv") == NULL || cache_suffix_nocase(name, "xml") == NULL)
      continue;
    char *path = osdep_pathJoin(mdir, name);
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      free(path);
      continue;
    }
    FILE *f = fopen(path, "r");
    free(path);
    if (f == NULL)
      shahash_cannotOpen(name);
    XmlElement *root = uxml2_read(f);
    fclose(f);
    if (root != NULL)
      vec_add(roots, root);
  }
  closedir(d);
}

/* The records of one manifest in document order; 0 when its structure is
 * not package/content/file/hash, and then nothing of it counts. */
static int manifest_records(XmlElement *root, Vector *records) {
  for (uint32_t i = 0; i < vec_size(root->children); i++) {
    XmlElement *content = (XmlElement *)vec_elementAt(root->children, i);
    if (strcmp(content->name, "content") != 0)
      return 0;
    for (uint32_t j = 0; j < vec_size(content->children); j++) {
      XmlElement *file = (XmlElement *)vec_elementAt(content->children, j);
      XmlAttribute *name = uxml2_elemFindAttr(file, "name");
      if (strcmp(file->name, "file") != 0 || name == NULL)
        return 0;
      for (uint32_t k = 0; k < vec_size(file->children); k++) {
        XmlElement *hash = (XmlElement *)vec_elementAt(file->children, k);
        if (strcmp(hash->name, "hash") != 0)
          return 0;
        FileDigest *fd = (FileDigest *)zero_alloc(sizeof *fd);
        fd->name = name->value;
        fd->digest = hash->text;
        vec_add(records, fd);
      }
    }
  }
  return 1;
}

int shahash_verifyManifests(const char *base, const char *mdir) {
  Vector *roots = vec_new();
  collect_manifests(mdir, roots);
  vec_sort(roots, shahash_compareDatestamps);

  HashTable *seen = hash_new(MANIFEST_MERGE_BUCKETS, string_hash_keyed, string_cmp);
  Vector *merged = vec_new();
  Vector *all = vec_new(); /* every record made, for freeing */
  uint32_t usable = 0;
  for (uint32_t i = 0; i < vec_size(roots); i++) {
    Vector *records = vec_new();
    int whole = manifest_records((XmlElement *)vec_elementAt(roots, i), records);
    usable += (uint32_t)whole;
    for (uint32_t j = 0; j < vec_size(records); j++) {
      FileDigest *fd = (FileDigest *)vec_elementAt(records, j);
      vec_add(all, fd);
      if (whole && index_add(seen, fd->name, fd))
        vec_add(merged, fd);
    }
    vec_destroy(records);
  }
  hash_destroy(seen);

  /* No manifest, or only manifests dropped for their structure: nothing
   * vouches for the installation. */
  int ok = 0;
  if (usable > 0) {
    int saved;
    char *root;
    if (base == NULL) {
      ok = check_records(merged, NULL);
    } else if (enter_base(base, &saved, &root)) {
      ok = check_records(merged, root);
      if (!leave_base(saved, root))
        ok = 0;
    }
  }
  free_file_digests(all, 0);
  vec_destroy(merged);
  for (uint32_t i = 0; i < vec_size(roots); i++)
    uxml2_elemFreeTree((XmlElement *)vec_elementAt(roots, i));
  vec_destroy(roots);
  return ok;
}

/* ---- Checksum lists ----------------------------------------------------- */

int shahash_writeChecksumsFlags(int flags, const char *dir, const char *dest) {
  if (dir == NULL || dest == NULL)
    return 0;
  Vector *files = vec_new();
  int ok = walk_tree(flags, files, dir, dir, dest);
  for (uint32_t i = 0; ok && i < vec_size(files); i++) {
    const FileDigest *fd = (const FileDigest *)vec_elementAt(files, i);
    size_t n = strlen(fd->name);
    if (strchr(fd->name, '\n') != NULL) {
      report_unwritable(fd->name, "a checksum list", "its name holds a line feed");
      ok = 0;
    } else if (n > 0 && isspace((unsigned char)fd->name[n - 1])) {
      report_unwritable(fd->name, "a checksum list", "its name ends in white space");
      ok = 0;
    }
  }
  char *tmp = ok ? osdep_tempFile() : NULL;
  FILE *f = tmp != NULL ? fopen(tmp, "w") : NULL;
  ok = f != NULL;
  for (uint32_t i = 0; ok && i < vec_size(files); i++) {
    const FileDigest *fd = (const FileDigest *)vec_elementAt(files, i);
    if (fprintf(f, "%s *%s\n", fd->digest, fd->name) < 0)
      ok = 0;
  }
  if (f != NULL && fclose(f) != 0)
    ok = 0;
  free_file_digests(files, 1);
  return ok && copyfile(tmp, dest);
}

int shahash_writeChecksums(const char *dir, const char *dest) {
  return shahash_writeChecksumsFlags((int)osdep_platformFlags(), dir, dest);
}

/* Splits a list line into digest and name: the digest up to the first
 * blank, the name after it trimmed and without one leading '*'. 0 when the
 * line has no blank. */
static int split_line(const char *line, const char **digest, const char **name) {
  const char *blank = strchr(line, ' ');
  if (blank == NULL)
    return 0;
  *digest = cache_string_n(line, (uint32_t)(blank - line));
  const char *rest = cache_trim(blank + 1);
  *name = rest[0] == '*' ? cache_string(rest + 1) : rest;
  return 1;
}

/* The next line of a checksum list, cached; *bad set when it holds a NUL
 * byte. No name holds one, and the text after it would go unchecked: a
 * line "digest *a\0b" must not pass as a check of the file a. */
static const char *list_line(FILE *f, int *bad) {
  size_t len = 0;
  char *l = heap_read_line(f, 256, &len, NULL);
  if (l == NULL)
    return NULL;
  *bad = memchr(l, '\0', len) != NULL;
  const char *s = cache_string(l);
  free(l);
  return s;
}

Vector *shahash_readChecksums(const char *path, const char *base) {
  FILE *f = path != NULL ? fopen(path, "r") : NULL;
  if (f == NULL)
    return NULL;
  Vector *entries = vec_new();
  const char *line;
  int ok = 1, bad = 0;
  while (ok && (line = list_line(f, &bad)) != NULL) {
    const char *digest, *name;
    if (bad || !split_line(line, &digest, &name)) {
      ok = 0;
      break;
    }
    if (base != NULL) {
      if (!name_stays_inside(name[0] == '/' ? name + 1 : name)) {
        ok = 0;
        break;
      }
      name = cache_path_join(base, name);
    }
    ChecksumEntry *ce = (ChecksumEntry *)zero_alloc(sizeof *ce);
    ce->digest = digest;
    ce->name = name;
    vec_add(entries, ce);
  }
  fclose(f);
  if (!ok || vec_size(entries) == 0) {
    for (uint32_t i = 0; i < vec_size(entries); i++)
      free(vec_elementAt(entries, i));
    vec_destroy(entries);
    return NULL;
  }
  return entries;
}

int shahash_verifyChecksums(const char *base, const char *path) {
  FILE *f = path != NULL ? fopen(path, "r") : NULL;
  if (f == NULL)
    return 0;
  int saved = -1;
  char *root = NULL;
  if (base != NULL && !enter_base(base, &saved, &root)) {
    fclose(f);
    return 0;
  }
  int ok = 0, bad = 0;
  const char *line;
  while ((line = list_line(f, &bad)) != NULL) {
    const char *digest, *name;
    ok = !bad && split_line(line, &digest, &name) && digest_matches(name, digest, root);
    if (!ok)
      break;
  }
  fclose(f);
  if (saved >= 0 && !leave_base(saved, root))
    ok = 0;
  return ok;
}
