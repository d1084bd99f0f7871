/* SHA-256 (FIPS 180-4): the computation context and its block transform.
 *
 * The block transform has two implementations: the portable one, and one
 * on the processor's SHA instructions (x86-64 with SHA, SSSE3 and SSE4.1),
 * chosen at the first compression when the processor has them. Both read
 * the round constants from sha256_k and give the standard's digest;
 * sha256_usePortable forces the portable one.
 * Building with QZ_SHA_PORTABLE_ONLY defined leaves the instruction path
 * out. */
#ifndef QZ_SHA256_H
#define QZ_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

enum { SHA256_BLOCK_SIZE = 64, SHA256_DIGEST_SIZE = 32 };

typedef struct Sha256Context {
  uint8_t data[64];  /* the message block being filled */
  uint32_t datalen;  /* bytes held in data; 0 to 63 between calls */
  uint64_t bitlen;   /* message bits in the blocks already compressed */
  uint32_t state[8]; /* chaining words H0 to H7 */
} Sha256Context;

/* The 64 round constants of FIPS 180-4. */
extern const uint32_t sha256_k[64];

void sha256_init(Sha256Context *ctx);
/* Feeds len bytes in order; a length of 0 changes nothing. */
void sha256_update(Sha256Context *ctx, const void *data, uint64_t len);
/* Pads, compresses the last block or two and writes the 32-byte digest.
 * The context is spent: a new computation starts with sha256_init. */
void sha256_final(Sha256Context *ctx, uint8_t hash[32]);
/* One compression of a 64-byte block into ctx->state. */
void sha256_transform(Sha256Context *ctx, const uint8_t block[64]);

/* 1 when sha256_transform runs on the processor's SHA instructions. */
int sha256_accelerated(void);
/* on 1: use the portable transform from now on; 0: back to the processor's
 * instructions where it has them. */
void sha256_usePortable(int on);

/* The block buffer that SHA-1 and SHA-256 share: both fill 64-byte blocks
 * and pad the last one the same way, and differ only in how a run of whole
 * blocks is compressed into the context. */
typedef void (*ShaBlocksFunc)(void *ctx, const uint8_t *blocks, size_t n);
/* Feeds len bytes: tops up data (holding *datalen bytes), compresses every
 * whole block and keeps the rest in data; *bitlen counts compressed bits. */
void sha_blockUpdate(uint8_t data[64], uint32_t *datalen, uint64_t *bitlen, const void *in, uint64_t len,
                     ShaBlocksFunc blocks, void *ctx);
/* Pads the message (0x80, zeros, the 64-bit big-endian bit length) and
 * compresses the last block or two. */
void sha_blockFinal(uint8_t data[64], uint32_t datalen, uint64_t *bitlen, ShaBlocksFunc blocks, void *ctx);
/* The chaining words, most significant byte first. */
void sha_storeWords(const uint32_t *state, int words, uint8_t *hash);

QZ_END_DECLS

#endif
