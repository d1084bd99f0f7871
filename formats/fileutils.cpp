/* File copy and append, the toolchain file probes and file kinds; see
 * fileutils.h. */
#include "fileutils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "metadata.h"
#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* Entry and exit lines go out while any debug option is on, free lines only
 * with the trace option. */
#define FU_ENTER(...)                                         \
  do {                                                        \
    if (gDebugFlags != 0)                                     \
      trace_enter(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
// An exit line is optional text: callers pass NULL when there is nothing to say. Each early return
// in a traced function writes its own exit line, so a new return needs one too or the entry stays
// unpaired in the log.
#define FU_EXIT(...)                                         \
  do {                                                       \
    if (gDebugFlags != 0)                                    \
      trace_exit(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define FU_ENTER_AS(name, ...)                            \
  do {                                                    \
    if (gDebugFlags != 0)                                 \
      trace_enter(__FILE__, __LINE__, name, __VA_ARGS__); \
  } while (0)
// Takes the name to show because copy_into and append_into finish the trace that copyfile_helper
// began; __func__ would pair the entry with a different name.
#define FU_EXIT_AS(name, ...)                            \
  do {                                                   \
    if (gDebugFlags != 0)                                \
      trace_exit(__FILE__, __LINE__, name, __VA_ARGS__); \
  } while (0)
#define FU_TRACE(...)                          \
  do {                                         \
    if ((gDebugFlags & DBF_TRACE) != 0)        \
      tracef(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

/* A NULL text shown in a trace line. */
#define SHOW(s) ((s) != NULL ? (s) : "(null)")

// Set by getrec as soon as a whole header is read, before the type is checked. After a failed
// getrec it may hold an out-of-range type or the type of a cut-off record, and a short header
// leaves the previous value.
ObjRecordType last_record_type = 0;

// Indexed by record type, so the order must follow the OBJ_ values. The extra slot gives
// OBJ_RECRANGE itself a name; a name left out at the end would leave a NULL slot.
static const char *const record_names[OBJ_RECRANGE + 1] = {
    "",         "TEXT",      "PSECT",  "RELOC",   "SYM",     "START",      "END",      "IDENT",     "XPSECT",
    "SEGMENT",  "XSYM",      "SIGNAT", "FNINFO",  "FNCONF",  "SEGSTART",   "PSECTLIM", "LISTRELOC", "LR_TEXT",
    "LR_RELOC", "COND_EXPR", "DABS",   "Unknown", "FNALIGN", "PSECTBOUND", "RECRANGE",
};

// The unsigned parameter makes one comparison enough, since a negative number arrives as a huge
// one. Out-of-range types give "", so the result can go straight into a "%s".
extern "C" const char *obj_record_name(unsigned type) {
  return type <= OBJ_RECRANGE ? record_names[type] : "";
}

/* ---- Copy and append ------------------------------------------------------ */

enum { COPY_CHUNK = 1024, COPY_BUFFER = 64 * 1024 };

/* Bytes read in chunks of COPY_CHUNK, written out in larger blocks. */
static char copy_buffer[COPY_BUFFER];

// Loops because write may take fewer bytes than asked: after 300 of 1000 bytes, buf moves on by
// 300 and 700 remain. With n equal to 0 nothing is written and the result is 1, which is how the
// copy of an empty file succeeds.
static int write_all(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      // A signal that arrives before anything was written is no failure; the same bytes are
      // offered again.
      if (errno == EINTR)
        continue;
      return 0;
    }
    // A write that takes nothing would loop forever. It sets no errno either, so EIO is stored for
    // the caller's message.
    if (w == 0) {
      errno = EIO;
      return 0;
    }
    buf += w;
    n -= (size_t)w;
  }
  return 1;
}

/* Copies the rest of in to fd. 1 when every byte was read and written; 0
 * after a read error (an end of file that is really a failed read) or a
 * failed write. */
static int pump(FILE *in, int fd) {
  // Number of bytes waiting in copy_buffer. It is at most COPY_BUFFER - COPY_CHUNK before each
  // read, so a full chunk fits. The buffer is shared by all calls, so two pumps must not run at
  // once.
  size_t fill = 0;
  for (;;) {
    size_t n = fread(copy_buffer + fill, 1, COPY_CHUNK, in);
    if (n == 0)
      break;
    fill += n;
    // The limit is 65536 - 1024 = 64512. After 63 full chunks fill is exactly 64512 and one more
    // chunk still fits; the 64th brings it to 65536 and the block is written.
    if (fill > COPY_BUFFER - COPY_CHUNK) {
      if (!write_all(fd, copy_buffer, fill))
        return 0;
      fill = 0;
    }
  }
  // fread returns 0 both at the end and on an error; without this test a failed read would pass as
  // a complete, shorter copy.
  if (ferror(in))
    return 0;
  return write_all(fd, copy_buffer, fill);
}

/* Copies the rest of *in to fd and closes *in (NULL from then on); 1 on
 * success, else 0 after the failure's exit line. */
static int pump_and_close_source(const char *src, FILE **in, int fd) {
  if (!pump(*in, fd)) {
    FU_EXIT_AS("copyfile_helper", "error copying file");
    return 0;
  }
  FILE *f = *in;
  *in = NULL;
  if (fclose(f) != 0) {
    FU_EXIT_AS("copyfile_helper", "could not close source file \"%s\", error: %d", src, errno);
    return 0;
  }
  return 1;
}

/* Closes *fd (-1 from then on); 1 on success, else 0 after the exit line. */
static int close_destination(const char *dst, int *fd) {
  int rc = close(*fd);
  *fd = -1;
  if (rc != 0) {
    FU_EXIT_AS("copyfile_helper", "could not close destination file \"%s\", error: %d", dst, errno);
    return 0;
  }
  return 1;
}

// Device and inode together identify a file, so hard links, symbolic links and different spellings
// of one path are recognized, which the text comparison in copyfile_helper cannot do.
static int same_file(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* Heap text of the directory part of path ("." without a '/'). */
static char *dir_of(const char *path) {
  // "out/a.hex" gives "out", "a.hex" gives "." and "/a.hex" gives "/"; the root case is separate
  // because cutting at the slash would leave an empty text. The caller frees the result.
  const char *slash = strrchr(path, '/');
  if (slash == NULL)
    return strdup(".");
  if (slash == path)
    return strdup("/");
  return strndup(path, (size_t)(slash - path));
}

/* Removes the file this call made at path, when the name still stands for
 * it (st), looked at in its directory just before: by now the name may be
 * another file, which is left alone. */
static void remove_made(const char *path, const struct stat *st) {
  char *dir = dir_of(path);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(dir);
  if (dfd < 0)
    return;
  const char *slash = strrchr(path, '/');
  const char *base = slash != NULL ? slash + 1 : path;
  struct stat now;
  if (fstatat(dfd, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) && same_file(&now, st))
    unlinkat(dfd, base, 0);
  close(dfd);
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0666 & ~022 = 0644, the mode a plain open would have produced.
static mode_t new_file_mode(void) {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

/* 1 when the caller may give a file of its own the group gid. */
static int may_take_group(gid_t gid) {
  if (gid == getegid() || geteuid() == 0)
    return 1;
  int n = getgroups(0, NULL);
  if (n <= 0)
    return 0;
  gid_t *groups = (gid_t *)zero_alloc((size_t)n * sizeof *groups);
  n = getgroups(n, groups);
  int found = 0;
  for (int i = 0; i < n && !found; i++)
    found = groups[i] == gid;
  free(groups);
  return found;
}

/* Whether the file at path carries extended attributes: access-control
 * lists are among them, and so are the user's own. A list that cannot be
 * read counts as holding some. */
static int has_attributes(const char *path) {
#if defined(__APPLE__)
  ssize_t n = listxattr(path, NULL, 0, XATTR_NOFOLLOW);
#else
  ssize_t n = llistxattr(path, NULL, 0);
#endif
  return n != 0 && !(n < 0 && (errno == ENOTSUP || errno == ENOSYS));
}

/* Whether the directory gives the files made in it an access-control list
 * of its own (a default list). A copy made there and renamed into place
 * would carry that list, worked out for the temporary file's mode, instead
 * of what the file had or would get when opened for writing. */
static int dir_gives_acl(const char *dir) {
#if defined(__linux__)
  ssize_t n = getxattr(dir, "system.posix_acl_default", NULL, 0);
  return n > 0 || (n < 0 && errno != ENODATA && errno != ENOTSUP);
#else
  (void)dir;
  return 0;
#endif
}

/* Whether a copy made beside path and renamed into place takes the place
 * of what is there (st, or nothing when st is NULL) unnoticed: in a
 * directory the caller may write (or it could not be put there) that hands
 * on no access-control list; over a regular file of one link (another link
 * would keep the old contents) without extended attributes (the new file
 * would have none, and its permission bits could not say what an
 * access-control list said), owned by the caller in a group the caller can
 * give it (the new file could not be given another owner). Otherwise the
 * copy writes the file in place. */
static int rename_keeps_identity(const char *path, const struct stat *st) {
  if (st != NULL && (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != geteuid() ||
                     !may_take_group(st->st_gid) || has_attributes(path)))
    return 0;
  char *dir = dir_of(path);
  int ok = faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 && !dir_gives_acl(dir);
  free(dir);
  return ok;
}

/* Copies onto the file itself, as opening it for writing would: the file
 * keeps its links, owner, permissions and attributes, and a device or FIFO
 * is written as such. A symbolic link is followed by the kernel, with the
 * protections it gives links in shared directories; a dangling one gets
 * its target made through it, which is removed again when the copy fails.
 * A failure part way through a file that was there leaves it cut short:
 * there is nowhere else the bytes could go. */
static int copy_in_place(const char *src, const char *dst, FILE *in, const struct stat *sst) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  int fd = open(dst, flags);
  int creating = fd < 0 && errno == ENOENT;
  if (creating)
    fd = open(dst, flags | O_CREAT, 0666);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    if (fd >= 0)
      close(fd);
    fclose(in);
    return 0;
  }
  /* Looked at again now that it is open: the name may have been changed
   * over to the source meanwhile, which must never be emptied. */
  if (same_file(sst, &st)) {
    FU_EXIT_AS("copyfile_helper", "source and destination files seem to be the same");
    close(fd);
    fclose(in);
    return 0;
  }
  /* Where the file was made, while the link still leads there. A file that
   * is not empty was there before (it appeared between the two opens). */
  char *made = creating && S_ISREG(st.st_mode) && st.st_size == 0 ? realpath(dst, NULL) : NULL;
  int ok = 0;
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
  else
    ok = pump_and_close_source(src, &in, fd) && close_destination(dst, &fd);
  if (in != NULL)
    fclose(in);
  if (fd >= 0)
    close(fd);
  if (!ok && made != NULL)
    remove_made(made, &st);
  free(made);
  return ok;
}

static int copy_into(const char *src, const char *dst, FILE *in, const struct stat *sst) {
  struct stat dstat;
  int exists = stat(dst, &dstat) == 0;
  if (!exists && errno != ENOENT) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    fclose(in);
    return 0;
  }
  if (exists && same_file(sst, &dstat)) {
    FU_EXIT_AS("copyfile_helper", "source and destination files seem to be the same");
    fclose(in);
    return 0;
  }
  /* A symbolic link is opened, never resolved here: what it leads to is the
   * kernel's to say, when the file is opened. */
  struct stat lst;
  int link = lstat(dst, &lst) == 0 && S_ISLNK(lst.st_mode);
  if (link || !rename_keeps_identity(dst, exists ? &dstat : NULL))
    return copy_in_place(src, dst, in, sst);

  /* A file of the caller's own that it may not write stays as it is, as it
   * would if it were opened for writing. */
  if (exists && faccessat(AT_FDCWD, dst, W_OK, AT_EACCESS) != 0) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    fclose(in);
    return 0;
  }

  /* The copy grows in a temporary file beside the destination and replaces
   * it only when complete: a failure at any point leaves the destination as
   * it was. The temporary file is registered while it exists, so that a
   * run ended by a signal or a fatal message does not leave it behind. */
  char *dir = dir_of(dst);
  char *temp = heap_printf("%s/.qzcopy.XXXXXX", dir);
  free(dir);
  int fd = mkostemp(temp, O_CLOEXEC);
  struct stat tst;
  if (fd < 0 || fstat(fd, &tst) != 0) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    if (fd >= 0) {
      close(fd);
      unlink(temp);
    }
    fclose(in);
    free(temp);
    return 0;
  }
  osdep_registerTempFile(temp);
  int ok = 0;
  if (pump_and_close_source(src, &in, fd)) {
    /* The replaced file's group and permissions; its owner is the caller. */
    if (exists && fchown(fd, (uid_t)-1, dstat.st_gid) != 0) {
      /* The group was checked to be one the caller can give. */
    }
    fchmod(fd, exists ? dstat.st_mode & 07777 : new_file_mode());
    if (fsync(fd) != 0) {
      FU_EXIT_AS("copyfile_helper", "could not close destination file \"%s\", error: %d", dst, errno);
    } else if (close_destination(dst, &fd)) {
      if (rename(temp, dst) != 0)
        FU_EXIT_AS("copyfile_helper", "could not close destination file \"%s\", error: %d", dst, errno);
      else
        ok = 1;
    }
  }
  if (in != NULL)
    fclose(in);
  if (fd >= 0)
    close(fd);
  if (!ok)
    remove_made(temp, &tst);
  osdep_forgetTempFile(temp);
  free(temp);
  return ok;
}

static int append_into(const char *src, const char *dst, FILE *in, const struct stat *sst) {
  int created = 0;
  int fd = open(dst, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(dst, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
      created = 1;
    else if (errno == EEXIST) /* a dangling link, or a file that just appeared */
      fd = open(dst, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    fclose(in);
    return 0;
  }
  struct stat dstat;
  if (fstat(fd, &dstat) != 0) {
    FU_EXIT_AS("copyfile_helper", "could not open destination file \"%s\", error: %d", dst, errno);
    fclose(in);
    close(fd);
    return 0;
  }
  if (same_file(sst, &dstat)) {
    FU_EXIT_AS("copyfile_helper", "source and destination files seem to be the same");
    fclose(in);
    close(fd);
    return 0;
  }
  off_t original = dstat.st_size;
  int ok = pump_and_close_source(src, &in, fd) && close_destination(dst, &fd);
  if (in != NULL)
    fclose(in);
  if (!ok) {
    /* Nothing of a failed append stays behind. */
    if (created) {
      remove_made(dst, &dstat);
    } else if (S_ISREG(dstat.st_mode)) {
      if (fd >= 0 ? ftruncate(fd, original) != 0 : truncate(dst, original) != 0) {
        /* Nothing more can be done; the call fails either way. */
      }
    }
  }
  if (fd >= 0)
    close(fd);
  return ok;
}

// Common entry of copyfile and appendfile: checks the names, opens the source and hands the stream
// to one of the two workers. Returns 1 on success and 0 on any failure, NULL names included.
extern "C" int copyfile_helper(const char *src, const char *dst, int append) {
  FU_ENTER("source file \"%s\", destination \"%s\"", SHOW(src), SHOW(dst));
  if (src == NULL || dst == NULL) {
    FU_EXIT(NULL);
    return 0;
  }
  // Catches identical names before anything is opened. Two names for one file get past it and are
  // found by the workers with same_file.
  if (strcmp(src, dst) == 0) {
    FU_EXIT("source and destination files seem to be the same");
    return 0;
  }
  FILE *in = fopen(src, "r");
  if (in == NULL) {
    FU_EXIT("could not open source file \"%s\", error: %d", src, errno);
    return 0;
  }
  struct stat sst;
  // Asks the open stream and not the path, so the identity compared later belongs to the file that
  // is really being read.
  if (fstat(fileno(in), &sst) != 0) {
    int err = errno;
    fclose(in);
    FU_EXIT("could not open source file \"%s\", error: %d", src, err);
    return 0;
  }
  /* The workers close the source and write the failure's exit line. */
  int ok = append ? append_into(src, dst, in, &sst) : copy_into(src, dst, in, &sst);
  // No exit line on failure, because the worker has already written it; a second one would
  // unbalance the trace.
  if (ok)
    FU_EXIT("file \"%s\" was successfully %s to \"%s\"", src, append ? "appended" : "copied", dst);
  return ok;
}

extern "C" int copyfile(const char *src, const char *dst) {
  return copyfile_helper(src, dst, 0);
}

// The destination comes first here, the reverse of copyfile: appendfile("all.txt", "part.txt")
// adds part.txt to the end of all.txt.
extern "C" int appendfile(const char *dst, const char *src) {
  return copyfile_helper(src, dst, 1);
}

/* ---- Extensions ------------------------------------------------------------ */

extern "C" const char *valid_ext(const char *path, const char *list) {
  // Gives the list item equal to the path's extension, or NULL. "x.p1" with the list "p1:o" gives
  // "p1"; a path without an extension, or one ending in a dot, gives NULL. The content probes use
  // it as their first filter.
  FU_ENTER(NULL);
  if (path == NULL || list == NULL) {
    FU_EXIT(NULL);
    return NULL;
  }
  const char *dot = osdep_extension(path);
  if (*dot == '\0') {
    FU_EXIT(NULL);
    return NULL;
  }
  const char *ext = dot + 1;
  if (*ext == '\0') {
    FU_TRACE("file \"%s\" has no extension", path);
    FU_EXIT(NULL);
    return NULL;
  }
  Vector *items = cache_split(list, ",;:");
  const char *found = NULL;
  for (uint32_t i = 0; i < vec_size(items) && found == NULL; i++) {
    const char *item = (const char *)vec_elementAt(items, i);
    // Case matters here, unlike in find_row: "X.P1" finds the table row for "p1", but fileid_is_p1
    // still refuses it.
    if (strcmp(item, ext) == 0)
      found = item;
    else
      FU_TRACE("file \"%s\" does not match extension \"%s\"", path, item);
  }
  // found points at a string from the vector and is used after this call, so the code depends on
  // the strings outliving the vector that listed them.
  vec_destroy(items);
  if (found != NULL)
    FU_EXIT("found extension \"%s\"", found);
  else
    FU_EXIT(NULL);
  return found;
}

/* A probe's file: opened without blocking, so a FIFO without a writer
 * reads as empty instead of stopping the caller in open. */
static FILE *probe_open(const char *path, const char *mode) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  // O_NONBLOCK was wanted for the open alone; it is removed so that later reads through the stream
  // behave normally.
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the stream owns the descriptor and fclose releases both. A failed fdopen leaves the
  // descriptor open, so it is closed by hand.
  FILE *f = fdopen(fd, mode);
  if (f == NULL)
    close(fd);
  return f;
}

/* ---- Intermediate code ------------------------------------------------------ */

static const char P1_VERSION[] = "Version";
static const char P1_MARKER[] = "DELVANE Software Intermediate Code";
// The "- 1" terms leave out the terminating NULs: 7 + 34 + 1 = 42 bytes, that is both texts with
// at least one character between them. Since 60 bytes are read, at most 19 characters can separate
// the texts.
enum { P1_READ = 60, P1_MIN = sizeof P1_VERSION - 1 + sizeof P1_MARKER - 1 + 1 };

// Reads from the stream's current position, not from the start, so that fileid_is_library can test
// a module in the middle of a file. The stream stays open and its position moves.
extern "C" int fileid_is_p1_fp(FILE *fp) {
  FU_ENTER(NULL);
  if (fp == NULL) {
    FU_EXIT("not a valid file pointer");
    return 0;
  }
  char buf[P1_READ + 1];
  size_t n = fread(buf, 1, P1_READ, fp);
  buf[n] = '\0';
  if (n < P1_MIN) {
    FU_EXIT("short read from file");
    return 0;
  }
  if (!starts_with(buf, P1_VERSION)) {
    FU_EXIT("file doesn't have p1 markers");
    return 0;
  }
  // Skips to the first ASCII letter, which must begin the marker. A gap of digits, dots and blanks
  // is accepted; a letter in it, as in "Version 2b", stops the skip early and the test fails. A
  // NUL byte also ends it, so the loop stays inside buf.
  const char *p = buf + sizeof P1_VERSION - 1;
  while (*p != '\0' && !((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
    p++;
  if (!starts_with(p, P1_MARKER)) {
    FU_EXIT("file doesn't have p1 markers");
    return 0;
  }
  FU_EXIT("file identified as a p1 file");
  return 1;
}

extern "C" int fileid_is_p1(const char *path) {
  FU_ENTER(NULL);
  if (path == NULL) {
    FU_EXIT("input file name is NULL");
    return 0;
  }
  // The name decides first: a file with another extension is not opened, whatever it contains.
  if (valid_ext(path, "p1:o") == NULL) {
    FU_EXIT("file \"%s\" does not have a valid extention", path);
    return 0;
  }
  FILE *f = probe_open(path, "r");
  if (f == NULL) {
    FU_EXIT("could not open file \"%s\"", path);
    return 0;
  }
  int r = fileid_is_p1_fp(f);
  fclose(f);
  FU_EXIT(NULL);
  return r;
}

/* ---- Object records ------------------------------------------------------------ */

/* Record bodies are read and dropped. */
static unsigned char record_body[OBJ_MAX_RECORD];

// Reads one record: two length bytes, low byte first, one type byte, then the body. On success the
// stream stands at the next header, so repeated calls walk the file. End of file and a malformed
// record both give 0.
extern "C" int getrec(FILE *fp) {
  FU_ENTER(NULL);
  if (fp == NULL) {
    FU_EXIT("no valid file pointer");
    return 0;
  }
  unsigned char hdr[3];
  if (fread(hdr, 1, sizeof hdr, fp) != sizeof hdr) {
    FU_EXIT(NULL);
    return 0;
  }
  last_record_type = hdr[2];
  unsigned type = hdr[2];
  // Valid types run from 1 to OBJ_RECRANGE - 1. The test also makes files of other formats fail
  // early, before their bytes are taken for a length.
  if (type == 0 || type >= OBJ_RECRANGE) {
    FU_EXIT("Unknown record type: %d", (int)type);
    return 0;
  }
  // The length counts the body without the three header bytes: 0x10, 0x02 gives 0x0210 = 528.
  unsigned length = (unsigned)hdr[0] | (unsigned)hdr[1] << 8;
  // record_body holds OBJ_MAX_RECORD bytes, so a longer record must be refused before the read.
  if (length > OBJ_MAX_RECORD) {
    FU_EXIT("Record too long: \"%s\" (%d)", obj_record_name(type), (int)length);
    return 0;
  }
  // A length of 0 reads nothing and passes, so a record may have an empty body.
  if (fread(record_body, 1, length, fp) != length) {
    FU_EXIT("Incomplete record: \"%s\" (%d)", obj_record_name(last_record_type), (int)length);
    return 0;
  }
  FU_EXIT(NULL);
  return 1;
}

extern "C" int fileid_is_obj_fp(FILE *fp) {
  FU_ENTER(NULL);
  if (fp == NULL) {
    FU_EXIT(NULL);
    return 0;
  }
  // Every record up to the first OBJ_END must be well formed. A bad record, or the end of the file
  // before OBJ_END, makes the answer 0; what follows OBJ_END is not looked at.
  while (getrec(fp)) {
    FU_TRACE("\tRECORD: %s", obj_record_name(last_record_type));
    if (last_record_type == OBJ_END) {
      FU_EXIT("Identified file as an object file");
      return 1;
    }
  }
  FU_EXIT(NULL);
  return 0;
}

extern "C" int fileid_is_obj(const char *path) {
  FU_ENTER(NULL);
  // valid_ext returns NULL for a NULL path as well, so no separate test is needed before the open.
  if (valid_ext(path, "obj:o") == NULL) {
    FU_EXIT("file \"%s\" doe not have a known extension", SHOW(path));
    return 0;
  }
  FILE *f = probe_open(path, "rb");
  if (f == NULL) {
    FU_EXIT("Could not open: \"%s\"", path);
    return 0;
  }
  int r = fileid_is_obj_fp(f);
  fclose(f);
  FU_EXIT(NULL);
  return r;
}

/* ---- Libraries ------------------------------------------------------------------ */

enum { STRING_STEP = 1000, STRING_MAX = 32000 };

// Reads up to and including a NUL and returns the text through the string cache. End of file also
// ends the string, so a stream with nothing left gives "" and not NULL; NULL means no stream or a
// text that is too long.
extern "C" const char *getString(FILE *fp) {
  FU_ENTER(NULL);
  if (fp == NULL) {
    FU_EXIT(NULL);
    return NULL;
  }
  size_t size = STRING_STEP;
  char *buf = (char *)zero_alloc(size);
  size_t n = 0;
  int ended = 0; /* the NUL was stored */
  for (;;) {
    int c = getc(fp);
    if (c == EOF)
      break;
    // The buffer grows only when a further byte has arrived, so a string that fills it exactly,
    // NUL included, needs no new one.
    if (n == size) {
      if (size + STRING_STEP > STRING_MAX) {
        // At 32000 bytes the buffer may not grow again. Setting n to the limit makes the length
        // test below reject the string; the longest accepted one has 31999 characters plus its
        // NUL.
        n = STRING_MAX; /* too long, whatever follows */
        break;
      }
      FU_TRACE("copying string to new, larger buffer, deallocating old buffer");
      char *bigger = (char *)zero_alloc(size + STRING_STEP);
      memcpy(bigger, buf, size);
      free(buf);
      buf = bigger;
      size += STRING_STEP;
    }
    buf[n++] = (char)c;
    if (c == '\0') {
      ended = 1;
      break;
    }
  }
  // A stored NUL is counted in n but is not part of the text; at end of file there is none to
  // subtract.
  size_t length = ended ? n - 1 : n;
  if (length >= STRING_MAX) {
    FU_TRACE("expected string has exceeded reasonable length");
    free(buf);
    FU_EXIT(NULL);
    return NULL;
  }
  const char *s = cache_string_n(buf, (uint32_t)length);
  free(buf);
  FU_EXIT(NULL);
  return s;
}

// Put together from single bytes, so neither the host's byte order nor the alignment of p matters:
// 0x34, 0x12 gives 0x1234.
static uint16_t le16(const unsigned char *p) {
  return (uint16_t)(p[0] | p[1] << 8);
}

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Union-find over the modules: modules whose record chains meet at a
 * boundary share one answer from there on. */
static uint32_t chain_root(uint32_t *parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

/* Min-heap of chain heads (root modules) ordered by the position of their
 * next record. */
typedef struct ChainHeap {
  uint32_t *items;
  uint32_t n;
  const long *pos;
} ChainHeap;

static void heap_push(ChainHeap *h, uint32_t m) {
  uint32_t i = h->n++;
  while (i > 0) {
    uint32_t up = (i - 1) / 2;
    if (h->pos[h->items[up]] <= h->pos[m])
      break;
    h->items[i] = h->items[up];
    i = up;
  }
  h->items[i] = m;
}

static uint32_t heap_pop(ChainHeap *h) {
  uint32_t top = h->items[0];
  uint32_t last = h->items[--h->n];
  uint32_t i = 0;
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= h->n)
      break;
    if (c + 1 < h->n && h->pos[h->items[c + 1]] < h->pos[h->items[c]])
      c++;
    if (h->pos[last] <= h->pos[h->items[c]])
      break;
    h->items[i] = h->items[c];
    i = c;
  }
  if (h->n > 0)
    h->items[i] = last;
  return top;
}

/* For each module starting at start[i], whether its records, read from
 * there, reach an END record (what fileid_is_obj_fp answers after a seek
 * to the start), into isObj[i]. Whether a chain ends well depends only on
 * the record boundary it has reached, not on the module it started from,
 * so every boundary is read once: the chains advance together, the one
 * furthest behind first, and chains that land on the same boundary go on
 * as one. A chain passing over another's boundary without landing on it
 * never meets that one's later boundaries either, since both only move
 * forward and the one behind always moves first. So the probe reads each
 * record of the file at most once, however many modules lead into it. */
static void walk_record_chains(FILE *f, const uint32_t *start, uint32_t count, uint8_t *isObj) {
  if (count == 0)
    return;
  long *pos = (long *)zero_alloc((size_t)count * sizeof *pos);
  uint32_t *parent = (uint32_t *)zero_alloc((size_t)count * sizeof *parent);
  uint8_t *ends = (uint8_t *)zero_alloc(count);
  ChainHeap heap = {(uint32_t *)zero_alloc((size_t)count * sizeof(uint32_t)), 0, pos};
  for (uint32_t i = 0; i < count; i++) {
    parent[i] = i;
    pos[i] = (long)start[i];
    heap_push(&heap, i);
  }
  long at = -1; /* the stream's position, -1 when unknown */
  while (heap.n > 0) {
    uint32_t m = heap_pop(&heap);
    while (heap.n > 0 && pos[heap.items[0]] == pos[m])
      parent[heap_pop(&heap)] = m;
    if (at != pos[m] && fseek(f, pos[m], SEEK_SET) != 0) {
      at = -1;
      continue;
    }
    if (!getrec(f)) {
      at = -1;
      continue;
    }
    FU_TRACE("\tRECORD: %s", obj_record_name(last_record_type));
    if (last_record_type == OBJ_END) {
      ends[m] = 1;
      at = -1;
      continue;
    }
    at = ftell(f);
    if (at < 0)
      continue;
    pos[m] = at;
    heap_push(&heap, m);
  }
  for (uint32_t i = 0; i < count; i++)
    isObj[i] = ends[chain_root(parent, i)];
  free(heap.items);
  free(ends);
  free(parent);
  free(pos);
}

extern "C" int fileid_is_library(const char *path) {
  FU_ENTER("\"%s\"", SHOW(path));
  if (valid_ext(path, "lib:lpp:a") == NULL) {
    FU_EXIT(NULL);
    return 0;
  }
  FILE *f = probe_open(path, "rb");
  if (f == NULL) {
    FU_EXIT("Cannot open file: \"%s\"", path);
    return 0;
  }
  unsigned char hdr[4];
  if (fread(hdr, 1, sizeof hdr, f) != sizeof hdr) {
    fclose(f);
    FU_EXIT(NULL);
    return 0;
  }
  uint32_t count = le16(hdr + 2);
  uint32_t *offsets = (uint32_t *)zero_alloc(((size_t)count + 1) * sizeof *offsets);
  uint32_t dirlen = 0;
  uint32_t contents = 0;
  for (uint32_t i = 0; i < count; i++) {
    unsigned char entry[12];
    const char *name = NULL;
    if (fread(entry, 1, sizeof entry, f) == sizeof entry)
      name = getString(f);
    if (name == NULL || *name == '\0') {
      free(offsets);
      fclose(f);
      FU_EXIT(NULL);
      return 0;
    }
    FU_TRACE("Found module: \"%s\"", name);
    uint32_t symbols = le16(entry + 2);
    offsets[i] = contents;
    contents += le32(entry + 4);
    dirlen += 13 + (uint32_t)strlen(name);
    for (uint32_t s = 0; s < symbols; s++) {
      (void)getc(f);
      const char *sym = getString(f);
      if (sym == NULL || *sym == '\0') {
        free(offsets);
        fclose(f);
        FU_EXIT(NULL);
        return 0;
      }
      dirlen += 2 + (uint32_t)strlen(sym);
    }
  }
  for (uint32_t i = 0; i < count; i++)
    offsets[i] = offsets[i] + 4 + dirlen;
  uint8_t *isObj = (uint8_t *)zero_alloc((size_t)count + 1);
  walk_record_chains(f, offsets, count, isObj);
  int seenObj = 0, seenP1 = 0;
  for (uint32_t i = 0; i < count && !(seenObj && seenP1); i++) {
    if (isObj[i])
      seenObj = 1;
    else if (fseek(f, (long)offsets[i], SEEK_SET) == 0 && fileid_is_p1_fp(f))
      seenP1 = 1;
  }
  free(isObj);
  free(offsets);
  fclose(f);
  if (seenObj && seenP1) {
    FU_EXIT("Identified as a library containing p1 and obj files");
    return 3;
  }
  if (seenP1) {
    FU_EXIT("Identified as a library containing p1 files");
    return 2;
  }
  if (seenObj) {
    FU_EXIT("Identified as a library containing obj files");
    return 1;
  }
  FU_EXIT(NULL);
  return 0;
}

/* ---- ELF and program metadata ------------------------------------------------------- */

#define FID_ELF (FID_IMAGE | FID_BINARY | FID_KIND_ELF)

enum { ELF32_HEADER = 52, ELF_CLASS32 = 1 };

// Machine numbers from the ELF header with the kind reported for each. Every row includes FID_ELF,
// so a caller that only asks for ELF in general can test those bits.
static const struct {
  uint16_t machine;
  FileKindSet kind;
  const char *label;
} elf_machines[] = {
    {204, FID_ELF | FID_KIND_ELF_DOV, "found DOV ELF file"},
    {83, FID_ELF | FID_KIND_ELF_YRT, "found YRT ELF file"},
    {118, FID_ELF | FID_KIND_ELF_KELMO, "found KELMO ELF file"},
    {8, FID_ELF | FID_KIND_ELF_TELK, "found TELK ELF file"},
    {40, FID_ELF | FID_KIND_ELF_OSK, "found OSK ELF file"},
};

// Goes by content alone, without looking at the extension, which lets scan recognize an ELF file
// under any name. Every failure gives 0.
extern "C" FileKindSet which_elf(const char *path) {
  FU_ENTER(NULL);
  if (path == NULL) {
    FU_EXIT("input file name was NULL");
    return 0;
  }
  FILE *f = probe_open(path, "r");
  if (f == NULL) {
    FU_EXIT("could not open input file \"%s\"", path);
    return 0;
  }
  unsigned char hdr[ELF32_HEADER];
  // Asks for one item of 52 bytes, so a file shorter than the header gives 0 items and is refused
  // as a whole.
  size_t items = fread(hdr, sizeof hdr, 1, f);
  fclose(f);
  if (items != 1) {
    FU_EXIT("could not read input file \"%s\"", path);
    return 0;
  }
  if (hdr[0] != 0x7F || hdr[1] != 'E' || hdr[2] != 'L' || hdr[3] != 'F') {
    FU_EXIT("did not recognize ELF magic number");
    return 0;
  }
  // Only the 32-bit layout is accepted; a 64-bit file gives 0, not the general FID_ELF.
  if (hdr[4] != ELF_CLASS32) {
    FU_EXIT("did not recognize ELF class");
    return 0;
  }
  /* The machine is read little-endian whatever the data encoding says. */
  uint16_t machine = le16(hdr + 18);
  // A machine missing from the table is still an ELF file and gets the general kind below.
  for (const auto &m : elf_machines) {
    if (m.machine == machine) {
      FU_EXIT("%s", m.label);
      return m.kind;
    }
  }
  FU_EXIT("found ELF file");
  return FID_ELF;
}

extern "C" int fileid_is_elf(const char *path) {
  return which_elf(path) != 0 ? 1 : 0;
}

extern "C" int fileid_is_metadata(const char *path) {
  FU_ENTER(NULL);
  FILE *f = path != NULL ? probe_open(path, "r") : NULL;
  if (f == NULL) {
    FU_EXIT("Could not open: \"%s\"", SHOW(path));
    return 0;
  }
  ProgramMetadata *md = metadata_new();
  DB_ASSERT(md != NULL);
  // Tested again after the assertion, so the function also returns cleanly, with the stream
  // closed, if the assertion does not end the run.
  if (md == NULL) {
    fclose(f);
    FU_EXIT(NULL);
    return 0;
  }
  // Only a result of exactly 1 counts as metadata; other values, non-zero ones included, mean no.
  int ok = metadata_read(md, f) == 1;
  fclose(f);
  metadata_free(md);
  FU_EXIT("File \"%s\" %s a metadata file", path, ok ? "is" : "is not");
  return ok;
}

/* ---- File kinds ------------------------------------------------------------------ */

/* How a row of the extension table decides. */
enum RowRule {
  ROW_FIXED,  /* the value, with FID_MISSING when the path is missing */
  ROW_ALWAYS, /* the value as it stands */
  // Asks fileid_is_library; a file it does not recognize is reported as a plain archive.
  ROW_A,
  // The value if the content is metadata, otherwise scan decides.
  ROW_DAT,
  ROW_ELF,
  // A library of object modules unless it holds p1 modules alone.
  ROW_LIB,
  // The mirror image: a p1 library unless it holds object modules alone.
  ROW_LPP,
  ROW_O,
  ROW_OBJ,
  // The value if the content is p1, otherwise scan decides.
  ROW_P1,
};

// value is 0 in rows whose rule works out the whole answer from the content.
struct ExtRow {
  const char *ext; /* compared ignoring case */
  RowRule rule;
  FileKindSet value;
};

// Searched from top to bottom, so the alphabetical order is for the reader. "s" must not be added
// here: the comparison ignores case and could not separate it from "S".
static const ExtRow ext_rows[] = {
    {"a", ROW_A, 0},
    {"as", ROW_FIXED, FID_KIND_AS | FID_SOURCE | FID_ASSEMBLY | FID_TEXT},
    {"asm", ROW_FIXED, FID_KIND_ASM | FID_SOURCE | FID_ASSEMBLY | FID_TEXT},
    {"c", ROW_ALWAYS, FID_SOURCE | FID_C | FID_TEXT | FID_MISSING},
    {"cfgdata", ROW_FIXED, FID_KIND_CFGDATA | FID_TEXT | FID_AUXILIARY},
    {"cfgmap", ROW_FIXED, FID_KIND_CFGMAP | FID_TEXT | FID_AUXILIARY},
    {"cmf", ROW_FIXED, FID_KIND_CMF | FID_TEXT | FID_AUXILIARY},
    {"cof", ROW_FIXED, FID_KIND_COF | FID_IMAGE | FID_BINARY},
    {"crf", ROW_FIXED, FID_KIND_CRF | FID_BINARY | FID_AUXILIARY},
    {"dat", ROW_DAT, FID_KIND_METADATA | FID_BINARY | FID_AUXILIARY},
    {"dep", ROW_FIXED, FID_KIND_DEP | FID_TEXT | FID_AUXILIARY},
    {"dmp", ROW_FIXED, FID_KIND_DMP | FID_TEXT | FID_AUXILIARY},
    {"elf", ROW_ELF, 0},
    {"h", ROW_FIXED, FID_KIND_H | FID_TEXT | FID_HEADER},
    {"hex", ROW_FIXED, FID_KIND_HEX | FID_IMAGE | FID_TEXT},
    {"hxl", ROW_FIXED, FID_KIND_HXL | FID_TEXT | FID_AUXILIARY},
    {"i", ROW_FIXED, FID_KIND_I | FID_SOURCE | FID_PREPROC | FID_TEXT},
    {"inc", ROW_FIXED, FID_KIND_INC | FID_SOURCE | FID_ASSEMBLY | FID_TEXT},
    {"ini", ROW_FIXED, FID_KIND_INI | FID_TEXT | FID_AUXILIARY},
    {"lib", ROW_LIB, 0},
    {"lkr", ROW_FIXED, FID_KIND_LKR | FID_TEXT | FID_AUXILIARY},
    {"lpp", ROW_LPP, 0},
    {"lst", ROW_FIXED, FID_KIND_LST | FID_TEXT | FID_AUXILIARY},
    {"map", ROW_FIXED, FID_KIND_MAP | FID_TEXT | FID_AUXILIARY},
    {"o", ROW_O, 0},
    {"obj", ROW_OBJ, 0},
    {"p1", ROW_P1, FID_KIND_P1 | FID_P1 | FID_TEXT},
    {"pre", ROW_FIXED, FID_KIND_PRE | FID_SOURCE | FID_PREPROC | FID_TEXT},
    {"qz5app", ROW_FIXED, FID_KIND_APP | FID_IMAGE | FID_BINARY},
    {"rlf", ROW_FIXED, FID_KIND_RLF | FID_BINARY | FID_AUXILIARY},
    {"sdb", ROW_FIXED, FID_KIND_SDB | FID_TEXT | FID_AUXILIARY},
    {"sx", ROW_FIXED, FID_KIND_SX | FID_SOURCE | FID_PREPROC | FID_ASSEMBLY | FID_TEXT},
    {"sym", ROW_FIXED, FID_KIND_SYM | FID_TEXT | FID_AUXILIARY},
    {"usb", ROW_ALWAYS, FID_KIND_USB | FID_SOURCE | FID_C | FID_TEXT | FID_MISSING},
    {"xml", ROW_FIXED, FID_KIND_XML | FID_TEXT},
};

/* "s" and "S" are told apart by their case: plain and preprocessed
 * assembler source. */
static const ExtRow row_s = {"s", ROW_FIXED, FID_KIND_S | FID_SOURCE | FID_ASSEMBLY | FID_TEXT};
static const ExtRow row_S = {"S", ROW_FIXED,
                             FID_KIND_SX | FID_SOURCE | FID_PREPROC | FID_ASSEMBLY | FID_TEXT};

// The two exact comparisons come first because case decides between them. NULL means the extension
// says nothing and the content has to be scanned.
static const ExtRow *find_row(const char *ext) {
  if (strcmp(ext, "s") == 0)
    return &row_s;
  if (strcmp(ext, "S") == 0)
    return &row_S;
  for (const ExtRow &row : ext_rows)
    if (strcasecmp(row.ext, ext) == 0)
      return &row;
  return NULL;
}

/* The row's answer; 0 with *left set when the row sends the path on to
 * scan. */
static FileKindSet apply_row(const ExtRow *row, const char *path, FileKindSet missing, int *left) {
  *left = 0;
  switch (row->rule) {
    case ROW_FIXED:
      return row->value | missing;
    case ROW_ALWAYS:
      return row->value;
    case ROW_A:
      switch (fileid_is_library(path)) {
        case 3:
          return FID_LIBRARY | FID_LIB_P1 | FID_LIB_OBJ | missing;
        case 2:
          return FID_LIBRARY | FID_LIB_P1 | missing;
        case 1:
          return FID_LIBRARY | FID_LIB_OBJ | missing;
        default:
          return FID_LIBRARY | FID_LIB_ARCHIVE | missing;
      }
    case ROW_DAT:
      if (fileid_is_metadata(path))
        return row->value | missing;
      *left = 1;
      return 0;
    case ROW_ELF:
      // Returned even when which_elf gives 0: a file named ".elf" with other content is not passed
      // on to scan.
      return which_elf(path) | missing;
    case ROW_LIB:
      // Results 0, 1 and 3 all count as an object library, so a missing or unreadable ".lib" is
      // still classified by its name.
      return (fileid_is_library(path) == 2 ? FID_LIBRARY | FID_LIB_P1 : FID_LIBRARY | FID_LIB_OBJ) | missing;
    case ROW_LPP:
      return (fileid_is_library(path) == 1 ? FID_LIBRARY | FID_LIB_OBJ : FID_LIBRARY | FID_LIB_P1) | missing;
    case ROW_O:
      // Both formats use the ".o" name, so p1 content is tested first; anything else is treated
      // exactly like ".obj".
      if (fileid_is_p1(path))
        return FID_KIND_OBJNAME | FID_OBJECT | FID_P1 | missing;
      [[fallthrough]];
    case ROW_OBJ:
      // FID_KIND_OBJFILE says the records were checked; FID_KIND_OBJNAME below rests on the name
      // alone, as for a file that does not exist yet.
      if (fileid_is_obj(path))
        return FID_KIND_OBJFILE | FID_OBJECT | missing;
      return FID_KIND_OBJNAME | FID_OBJECT | missing;
    case ROW_P1:
      if (fileid_is_p1(path))
        return row->value | missing;
      *left = 1;
      return 0;
  }
  *left = 1;
  return 0;
}

// The extension picks a row, the row may probe the content, and scan is the fallback when there is
// no row or the row's probe fails. A missing file still gets the kind its name suggests, together
// with FID_MISSING.
extern "C" FileKindSet fileid(const char *path) {
  FU_ENTER(NULL);
  DB_ASSERT(path != NULL);
  if (path == NULL) {
    FU_EXIT(NULL);
    return FID_MISSING;
  }
  FileKindSet missing = osdep_exists(path) ? 0 : FID_MISSING;
  const char *dot = osdep_extension(path);
  // The second test sends names ending in a dot to scan, as there is no text to look up.
  const ExtRow *row = *dot != '\0' && dot[1] != '\0' ? find_row(dot + 1) : NULL;
  int left = 1;
  FileKindSet fid = 0;
  if (row != NULL)
    fid = apply_row(row, path, missing, &left);
  if (left)
    fid = missing | scan(path);
  FU_EXIT(NULL);
  return fid;
}

// Tries the content probes in a fixed order and the first match wins. The p1, object and library
// probes also check the extension, so under a name such as "prog.bin" only ELF and metadata can be
// found. The result lacks FID_MISSING, which fileid adds.
extern "C" FileKindSet scan(const char *path) {
  FU_ENTER("scan \"%s\"", SHOW(path));
  DB_ASSERT(path != NULL);
  if (path == NULL) {
    FU_EXIT("did not recognize file");
    return 0;
  }
  if (fileid_is_p1(path)) {
    FU_EXIT("found p1 file");
    return FID_P1;
  }
  if (fileid_is_obj(path)) {
    FU_EXIT("found object file");
    return FID_KIND_OBJFILE | FID_OBJECT;
  }
  FileKindSet elf = which_elf(path);
  if (elf != 0) {
    FU_EXIT("found ELF file");
    return elf;
  }
  if (fileid_is_metadata(path)) {
    FU_EXIT("found metadata file");
    return FID_KIND_METADATA | FID_BINARY | FID_AUXILIARY;
  }
  switch (fileid_is_library(path)) {
    case 2:
      FU_EXIT("found .LPP library file");
      return FID_LIBRARY | FID_LIB_P1;
    case 1:
      FU_EXIT("found .LIB library file");
      return FID_LIBRARY | FID_LIB_OBJ;
    case 3:
      FU_EXIT("found .A library file");
      return FID_LIBRARY | FID_LIB_ARCHIVE;
    default:
      break;
  }
  FU_EXIT("did not recognize file");
  return 0;
}

// The bits that tell assembler files apart. Others, such as FID_MISSING, are masked out, so a file
// that does not exist can still count as assembler.
#define FID_ASM_MASK \
  (FID_KIND_AS | FID_KIND_ASM | FID_KIND_S | FID_KIND_SX | FID_SOURCE | FID_PREPROC | FID_ASSEMBLY | FID_TEXT)

// The masked bits must equal one of four complete patterns; sharing some of them is not enough. A
// C file keeps FID_SOURCE and FID_TEXT after masking and matches none.
extern "C" int fileid_is_asm_fid(FileKindSet fid) {
  FU_ENTER(NULL);
  FileKindSet bits = fid & FID_ASM_MASK;
  if (bits == (FID_KIND_AS | FID_SOURCE | FID_ASSEMBLY | FID_TEXT) ||
      bits == (FID_KIND_ASM | FID_SOURCE | FID_ASSEMBLY | FID_TEXT) ||
      bits == (FID_KIND_S | FID_SOURCE | FID_ASSEMBLY | FID_TEXT) ||
      bits == (FID_KIND_SX | FID_SOURCE | FID_PREPROC | FID_ASSEMBLY | FID_TEXT)) {
    FU_EXIT("found asm file");
    return 1;
  }
  FU_EXIT("did not find asm file");
  return 0;
}

// Goes through fileid, so the extension normally settles it without the file being read.
extern "C" int fileid_is_asm(const char *path) {
  /* Its lines bear the name of the set test it forwards to. */
  FU_ENTER_AS("fileid_is_asm_fid", NULL);
  DB_ASSERT(path != NULL);
  int r = path != NULL ? fileid_is_asm_fid(fileid(path)) : 0;
  FU_EXIT_AS("fileid_is_asm_fid", NULL);
  return r;
}

// FID_C is carried by the rows for "c" and "usb"; scan does not report it.
extern "C" int fileid_is_c_fid(FileKindSet fid) {
  return (fid & FID_C) != 0 ? 1 : 0;
}

extern "C" int fileid_is_c(const char *path) {
  DB_ASSERT(path != NULL);
  return path != NULL ? fileid_is_c_fid(fileid(path)) : 0;
}

// All bits of mask must be present: fid 6 with mask 2 gives 1, with mask 10 it gives 0, as bit 8
// is missing. A mask of 0 matches everything.
extern "C" int fileid_match_fid(FileKindSet fid, FileKindSet mask) {
  return (fid & mask) == mask ? 1 : 0;
}
