/* Package zip writer: extends a zip archive in place, one file at a time.
 *
 * A session over one archive runs in steps: open it (an existing archive as
 * a reader, then turned into a writer; a new one as a writer at once), add
 * a file, finalize, end. Each step returns 1 on success and 0 on failure,
 * and a step that follows a failed one fails too, so that every step can be
 * reported on its own. A failed opening leaves nothing to end.
 *
 * The new entry is written where the central directory began; finalizing
 * writes the directory anew after it (with the archive's own comment), so
 * an addition costs the added file plus the central directory. Nothing is
 * ever copied to another file: an archive reached through a symbolic link
 * is extended at its target, and a writable archive is extended whatever
 * its directory allows.
 *
 * The archive on disk is complete at every moment, for readers that take
 * no lock and after a process killed at any point (but inside the one
 * write that may cut it, pkgzip.cpp says which): it holds its earlier
 * entries until finalizing commits the new one. An addition that fails, or
 * is never finalized, leaves the archive byte for byte as it was. A new
 * archive appears complete (as an empty archive) before its first entry is
 * added; an empty file is taken as an empty archive.
 *
 * The archive is locked (flock, exclusive) from its opening to the end of
 * the session, so processes that share one archive add their files one
 * after another.
 *
 * Compression comes from zlib, which is loaded when the first archive is
 * opened: programs that never write an archive never load it. */
#ifndef QZ_PKGZIP_H
#define QZ_PKGZIP_H

#include <stddef.h>
#include <stdint.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

/* One session. Starts zero-filled; the fields are the module's own. */
typedef struct PkgZip {
  int mode;         /* not open, reading, writing, added, spent, finalized */
  int fd;           /* the archive, when hasFd is set */
  int hasFd;        /* fd is open and locked */
  int writable;     /* fd may be written */
  uint64_t size;    /* the archive's size when the session began */
  uint64_t entries; /* entries in its central directory */
  uint64_t dirAt;   /* where the directory begins: the new entry goes there */
  /* The directory (dirSize bytes), with room after it for the new entry's
   * record (recLen bytes) and the end records. */
  unsigned char *dir;
  size_t dirSize;
  size_t recLen;
  /* What followed the directory: its end records and, last, the archive's
   * comment (commentLen bytes). */
  unsigned char *tail;
  size_t tailLen;
  uint16_t commentLen;
  uint64_t next; /* the end of the new entry */
} PkgZip;

/* Opens the existing archive path for reading: 0 when it cannot be opened,
 * is not a regular file or holds no archive this module can extend. */
int pkgzip_readerInitFile(PkgZip *z, const char *path);
/* Turns an open reader into a writer: 0 when the archive cannot be written
 * in place. */
int pkgzip_writerInitFromReader(PkgZip *z);
/* Opens path as a new archive; an archive that another process created at
 * path in the meantime is extended instead. */
int pkgzip_writerInitFile(PkgZip *z, const char *path);
/* Adds the regular file as entry name, deflated at level (0 to 9), with the
 * given entry comment (commentLen bytes; NULL for none): the bytes the file
 * holds when the addition begins. One file per session. */
int pkgzip_writerAddFile(PkgZip *z, const char *name, const char *file, const char *comment,
                         uint16_t commentLen, int level);
/* Writes the central directory after the new entry and commits it; with no
 * entry added, leaves the archive as it is. */
int pkgzip_writerFinalize(PkgZip *z);
/* Unlocks and closes the archive and frees the session: 0 when it was never
 * turned into a writer or could not be closed. */
int pkgzip_writerEnd(PkgZip *z);

QZ_END_DECLS

#endif
