#include "shahash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "stringcache.h"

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
