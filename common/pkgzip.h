/* Package zip writer: extends a zip archive in place, one file at a time.
 *
 * A session over one archive runs in steps: open it (an existing archive as
 * a reader, then turned into a writer; a new one as a writer at once), add
 * files, finalize, end. Each step returns 1 on success and 0 on failure, and
 * a step that follows a failed one fails too, so that every step can be
 * reported on its own. A failed opening leaves nothing to end.
 *
 * New entries are written where the central directory began; finalizing
 * writes the directory anew after them (with the archive's own comment), so
 * an addition costs the added file plus the central directory, and the
 * archive is complete on disk after every session. Nothing is ever copied
 * to another file: an archive reached through a symbolic link is extended
 * at its target, and a writable archive is extended whatever its directory
 * allows. A new archive appears complete (as an empty archive) before its
 * first entry is added.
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
  int mode;               /* not open, reading, writing, finalized */
  int fd;                 /* the archive, when hasFd is set */
  int hasFd;              /* fd is open and locked */
  int writable;           /* fd may be written */
  uint64_t entries;       /* entries in the central directory */
  uint64_t next;          /* where the next entry goes: the end of the entries */
  unsigned char *dir;     /* the central directory */
  size_t dirSize;         /* its size */
  size_t dirCap;          /* bytes allocated for it */
  unsigned char *comment; /* the archive's comment */
  uint16_t commentLen;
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
 * given entry comment (commentLen bytes; NULL for none). On failure the
 * archive keeps only its earlier entries. */
int pkgzip_writerAddFile(PkgZip *z, const char *name, const char *file, const char *comment,
                         uint16_t commentLen, int level);
/* Writes the central directory after the last entry. */
int pkgzip_writerFinalize(PkgZip *z);
/* Unlocks and closes the archive and frees the session: 0 when it was never
 * turned into a writer or could not be closed. */
int pkgzip_writerEnd(PkgZip *z);

QZ_END_DECLS

#endif
