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

QZ_END_DECLS

#endif
