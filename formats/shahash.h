/* SHA-1 and SHA-256 digests of memory, streams and files, their lower-case
 * hexadecimal text, and the installation manifests and checksum lists
 * built on them.
 *
 * Digests are raw byte arrays (20 bytes for SHA-1, 32 for SHA-256), most
 * significant byte of the first chaining word first. Digests returned here
 * are zero_alloc blocks owned by the caller; hexadecimal texts are cached
 * strings. None of this traces. */
#ifndef QZ_SHAHASH_H
#define QZ_SHAHASH_H

#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"
#include "sha1.h"
#include "sha256.h"

QZ_BEGIN_DECLS

/* ---- Digests ---------------------------------------------------------- */

/* Cached text of 40 (64) lower-case hexadecimal characters. */
const char *sha1_toHex(const uint8_t *digest);
const char *sha256_toHex(const uint8_t *digest);

/* New 20 (32) byte digest from the first 40 (64) characters of hex: byte i
 * from characters 2i (high half) and 2i+1 (low half). Characters are not
 * validated: a character's value is the low four bits of its code after 9
 * has been added to codes from 'A' on, so either case of a-f works and
 * anything else gives whatever that rule yields. NULL for NULL or for a
 * text shorter than 40 (64) characters; nothing past its end is read. */
uint8_t *sha1_fromHex(const char *hex);
uint8_t *sha256_fromHex(const char *hex);

/* New digest of every byte read from the stream's file descriptor, from
 * its current position to end of file (data the stream itself has already
 * buffered is not seen). NULL when a read fails. */
uint8_t *sha1_stream(FILE *stream);
uint8_t *sha256_stream(FILE *stream);

/* New digest of the contents of the file at path. A path that cannot be
 * opened ends the process through shahash_cannotOpen. NULL when the path
 * is not a regular file (a FIFO, device or directory is never read) or a
 * read fails. */
uint8_t *sha1_file(const char *path);
uint8_t *sha256_file(const char *path);
/* The same as cached hexadecimal text; NULL where the digest is NULL. */
const char *sha1_fileHex(const char *path);
const char *sha256_fileHex(const char *path);

/* Writes "!! ", "Cannot open file \"path\"" and a newline to standard error
 * and exits with status 1 (the exit handlers run; cleanup does not). */
QZ_NORETURN void shahash_cannotOpen(const char *path);

/* Cached manifest file name "kpv<seconds since the epoch>.xml". */
const char *shahash_manifestName(void);

/* Returns 0 and does nothing else. */
int sha_zero(void);

/* ---- Installation manifests and checksum lists ------------------------ */

/* Records the SHA-256 digest of every regular file below a directory and
 * later checks installed files against such records, in two formats:
 *
 *   - the installation manifest "kpv<seconds>.xml", an XML tree
 *     package/content/file/hash with the file's name in the name attribute
 *     of file and its digest as the text of hash; a directory may hold
 *     several manifests, merged newest first;
 *   - the checksum list, one line "<digest> *<name>\n" per file.
 *
 * Names are the directory argument as the caller passed it joined with the
 * entry names, so a walk of "pkg" records "pkg/bin/tool". The walk digests
 * regular files only (FIFOs, sockets and devices are left out), follows a
 * symbolic link to a directory only when its target lies inside the walked
 * directory and has not been entered yet, and fails as a whole when a
 * directory cannot be read.
 *
 * A file that exists but cannot be opened for digesting ends the process
 * through shahash_cannotOpen. A writer refuses a name that would read back
 * differently, with one "!! " line on standard error. Everything else is
 * reported through results only. */

typedef struct XmlElement XmlElement;
typedef struct Vector Vector;

/* One file of a walk or of a manifest. */
typedef struct FileDigest {
  const char *name;   /* as recorded: a heap string from a walk */
  const char *digest; /* 64 lower-case hexadecimal characters */
} FileDigest;

/* One line of a checksum list as read back (both cached strings). */
typedef struct ChecksumEntry {
  const char *digest; /* the text before the line's first blank */
  const char *name;
} ChecksumEntry;

/* Appends a FileDigest for every regular file below dir to files, in
 * readdir order, depth first; the names are shown joined with the entry
 * names by osdep_platformPathJoin(flags, ...). 1 when the whole tree was
 * walked and digested; 0 when a directory could not be opened or read, or
 * a file could not be read (what was found stays appended). */
int process_dir(int flags, Vector *files, const char *dir, const char *shown);

/* Walks dir and writes a new manifest into outdir, named after the time of
 * writing; an existing manifest is never overwritten (a later second is
 * taken instead, and the datestamp is then that second). The
 * caller's XmlAttributes (or NULL) follow the datestamp on content; they
 * belong to the manifest from the call on (its tree is never freed), and
 * the caller neither uses nor frees them afterwards. 1 when the
 * manifest is complete on disk; 0 when dir cannot be walked, a name cannot
 * be written faithfully (control bytes, text that is not UTF-8), an
 * attribute name is no XML name or is "datestamp" or repeats, outdir is
 * NULL or empty, or writing or closing fails (nothing is left behind). A
 * manifest that cannot be created ends the process (shahash_cannotOpen). */
int shahash_writeManifestFlags(int flags, const char *dir, const char *outdir, Vector *attrs);
int shahash_writeManifest(const char *dir, const char *outdir, Vector *attrs);

/* 1 when every file listed by the manifests of mdir (entries named
 * "kpv...xml" in any case) exists and has the listed digest, the newest
 * manifest deciding for each name; 0 otherwise, and when mdir holds no
 * usable manifest. With a base, names are taken under base (a name that is
 * absolute or climbs out with "..", or whose file, its symbolic links
 * followed, lies outside the base, fails) and the process changes into it
 * for the check and back afterwards; a base that cannot be entered fails. */
int shahash_verifyManifests(const char *base, const char *mdir);

/* 1 when every record's file exists, is a regular file and has the recorded
 * digest (also for an empty list); 0 otherwise and for NULL. Every record
 * is digested, also after one has failed. */
int shahash_checkDigests(Vector *records);

/* atol of the datestamp attribute of the root's first content child; -1
 * when there is no such child or it has no datestamp. */
long shahash_manifestDatestamp(XmlElement *root);

/* vec_sort comparator over slots holding manifest roots: the larger
 * datestamp first. */
int shahash_compareDatestamps(const void *a, const void *b);

/* Walks dir and writes a checksum list to dest (dest itself, when it lies
 * inside dir, is left out). 1 on success; 0 when dir cannot be walked, a
 * name cannot be written faithfully (a line feed, or white space at its
 * end), or making, writing or copying the list fails. */
int shahash_writeChecksumsFlags(int flags, const char *dir, const char *dest);
int shahash_writeChecksums(const char *dir, const char *dest);

/* New Vector of ChecksumEntry, one per line of the list at path; NULL when
 * it cannot be opened, is empty, or has a line without a blank. Lines
 * "<digest> *<name>" and "<digest>  <name>" are both read. With a base,
 * names are joined under it (an absolute name loses its leading '/'), and a
 * name that climbs out with ".." makes the read give NULL. */
Vector *shahash_readChecksums(const char *path, const char *base);

/* 1 when every line's file exists and has the line's digest; 0 at the first
 * line that does not, and when the list cannot be opened, is empty or has a
 * line without a blank. The list is opened before any change of directory;
 * with a base, names are taken under base as for the manifests. */
int shahash_verifyChecksums(const char *base, const char *path);

/* 1 when path exists, is a regular file and its digest equals the text;
 * 0 otherwise and for a NULL argument. */
int shahash_checkFile(const char *digest, const char *path);

QZ_END_DECLS

#endif
