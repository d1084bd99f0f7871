/* SHA-1 (FIPS 180-4): the computation context and its block transform.
 *
 * The block transform has two implementations: the portable one below,
 * which reads the round constants from the context, and one on the
 * processor's SHA instructions (x86-64 with SHA, SSSE3 and SSE4.1), chosen
 * at the first compression when the processor has them. Both give the
 * standard's digest; sha1_usePortable forces the portable one.
 * Building with QZ_SHA_PORTABLE_ONLY defined leaves the instruction path
 * out. */
#ifndef QZ_SHA1_H
#define QZ_SHA1_H

#include <stdint.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

enum { SHA1_BLOCK_SIZE = 64, SHA1_DIGEST_SIZE = 20 };

typedef struct Sha1Context {
  uint8_t data[64];  /* the message block being filled */
  uint32_t datalen;  /* bytes held in data; 0 to 63 between calls */
  uint64_t bitlen;   /* message bits in the blocks already compressed */
  uint32_t state[5]; /* chaining words H0 to H4 */
  uint32_t k[4];     /* the four round constants, set by sha1_init */
} Sha1Context;

void sha1_init(Sha1Context *ctx);
/* Feeds len bytes in order; a length of 0 changes nothing. */
void sha1_update(Sha1Context *ctx, const void *data, uint64_t len);
/* Pads, compresses the last block or two and writes the 20-byte digest.
 * The context is spent: a new computation starts with sha1_init. */
void sha1_final(Sha1Context *ctx, uint8_t hash[20]);
/* One compression of a 64-byte block into ctx->state. */
void sha1_transform(Sha1Context *ctx, const uint8_t block[64]);

/* 1 when sha1_transform runs on the processor's SHA instructions. */
int sha1_accelerated(void);
/* on 1: use the portable transform from now on; 0: back to the processor's
 * instructions where it has them. */
void sha1_usePortable(int on);

QZ_END_DECLS

#endif
