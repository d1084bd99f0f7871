#include "sha1.h"

#include "sha256.h"

#include <stddef.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QZ_SHA_PORTABLE_ONLY)
#define QZ_SHA1_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

/* Compresses nblocks consecutive 64-byte blocks into ctx->state. */
typedef void (*Sha1Blocks)(Sha1Context *ctx, const uint8_t *p, size_t nblocks);

static inline uint32_t rol32(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

static inline uint32_t load_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* The standard's compression, with the round constants taken from the
 * context; the schedule is kept as a 16-word window. */
static void blocks_portable(Sha1Context *ctx, const uint8_t *p, size_t nblocks) {
  const uint32_t k0 = ctx->k[0], k1 = ctx->k[1], k2 = ctx->k[2], k3 = ctx->k[3];
  uint32_t w[16];
  for (; nblocks > 0; nblocks--, p += 64) {
    for (int t = 0; t < 16; t++)
      w[t] = load_be32(p + 4 * t);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (int t = 0; t < 80; t++) {
      if (t >= 16)
        w[t & 15] = rol32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = k0;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = k1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = k2;
      } else {
        f = b ^ c ^ d;
        k = k3;
      }
      uint32_t temp = rol32(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = rol32(b, 30);
      b = a;
      a = temp;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
  }
}

#ifdef QZ_SHA1_X86
/* The SHA extensions keep A B C D in one register (A in the highest lane)
 * and E in the highest lane of another; SHA1RNDS4 does four rounds with the
 * round function and constant chosen by its immediate, so the constants
 * live in the instruction. SHA1NEXTE derives the next group's E from the
 * A of four rounds back and adds it to that group's message words. */
__attribute__((target("sha,sse4.1,ssse3"))) static void blocks_shani(Sha1Context *ctx, const uint8_t *p,
                                                                     size_t nblocks) {
  /* The instructions carry the standard's round constants; a context that
   * holds others is compressed with its own, the portable way. */
  if (ctx->k[0] != 0x5a827999 || ctx->k[1] != 0x6ed9eba1 || ctx->k[2] != 0x8f1bbcdc ||
      ctx->k[3] != 0xca62c1d6) {
    blocks_portable(ctx, p, nblocks);
    return;
  }
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)ctx->state), 0x1B);
  __m128i e0 = _mm_set_epi32((int)ctx->state[4], 0, 0, 0);

  for (; nblocks > 0; nblocks--, p += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 0)), reverse);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), reverse);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), reverse);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 48)), reverse);
    __m128i e1;

    /* Four rounds on the group w with round function f; e_in holds the
     * A of four rounds back, e_out receives the current A for the group
     * after next. */
#define QZ_SHA1_ROUNDS4(e_in, e_out, w, f) \
  e_in = _mm_sha1nexte_epu32(e_in, w);     \
  e_out = abcd;                            \
  abcd = _mm_sha1rnds4_epu32(abcd, e_in, f)
    /* a, b, c, d hold the groups i-4 .. i-1; a becomes group i. */
#define QZ_SHA1_SCHEDULE(a, b, c, d) a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d)

    /* Rounds 0-3: E comes straight from the chaining value. */
    e0 = _mm_add_epi32(e0, w0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    QZ_SHA1_ROUNDS4(e1, e0, w1, 0); /* 4-7 */
    QZ_SHA1_ROUNDS4(e0, e1, w2, 0); /* 8-11 */
    QZ_SHA1_ROUNDS4(e1, e0, w3, 0); /* 12-15 */
    QZ_SHA1_SCHEDULE(w0, w1, w2, w3);
    QZ_SHA1_ROUNDS4(e0, e1, w0, 0); /* 16-19 */
    QZ_SHA1_SCHEDULE(w1, w2, w3, w0);
    QZ_SHA1_ROUNDS4(e1, e0, w1, 1); /* 20-23 */
    QZ_SHA1_SCHEDULE(w2, w3, w0, w1);
    QZ_SHA1_ROUNDS4(e0, e1, w2, 1);
    QZ_SHA1_SCHEDULE(w3, w0, w1, w2);
    QZ_SHA1_ROUNDS4(e1, e0, w3, 1);
    QZ_SHA1_SCHEDULE(w0, w1, w2, w3);
    QZ_SHA1_ROUNDS4(e0, e1, w0, 1);
    QZ_SHA1_SCHEDULE(w1, w2, w3, w0);
    QZ_SHA1_ROUNDS4(e1, e0, w1, 1); /* 36-39 */
    QZ_SHA1_SCHEDULE(w2, w3, w0, w1);
    QZ_SHA1_ROUNDS4(e0, e1, w2, 2); /* 40-43 */
    QZ_SHA1_SCHEDULE(w3, w0, w1, w2);
    QZ_SHA1_ROUNDS4(e1, e0, w3, 2);
    QZ_SHA1_SCHEDULE(w0, w1, w2, w3);
    QZ_SHA1_ROUNDS4(e0, e1, w0, 2);
    QZ_SHA1_SCHEDULE(w1, w2, w3, w0);
    QZ_SHA1_ROUNDS4(e1, e0, w1, 2);
    QZ_SHA1_SCHEDULE(w2, w3, w0, w1);
    QZ_SHA1_ROUNDS4(e0, e1, w2, 2); /* 56-59 */
    QZ_SHA1_SCHEDULE(w3, w0, w1, w2);
    QZ_SHA1_ROUNDS4(e1, e0, w3, 3); /* 60-63 */
    QZ_SHA1_SCHEDULE(w0, w1, w2, w3);
    QZ_SHA1_ROUNDS4(e0, e1, w0, 3);
    QZ_SHA1_SCHEDULE(w1, w2, w3, w0);
    QZ_SHA1_ROUNDS4(e1, e0, w1, 3);
    QZ_SHA1_SCHEDULE(w2, w3, w0, w1);
    QZ_SHA1_ROUNDS4(e0, e1, w2, 3);
    QZ_SHA1_SCHEDULE(w3, w0, w1, w2);
    QZ_SHA1_ROUNDS4(e1, e0, w3, 3); /* 76-79 */
#undef QZ_SHA1_ROUNDS4
#undef QZ_SHA1_SCHEDULE

    /* e0 holds the A of rounds 76-79's input: rotated, it is the new E. */
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }

  _mm_storeu_si128((__m128i *)ctx->state, _mm_shuffle_epi32(abcd, 0x1B));
  ctx->state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

static int cpu_has_sha_extensions(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return 0;
  const unsigned ssse3 = 1u << 9, sse41 = 1u << 19;
  if ((c & ssse3) == 0 || (c & sse41) == 0)
    return 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
    return 0;
  return (b & (1u << 29)) != 0; /* SHA */
}
#endif

/* The transform in use; resolved at the first compression. */
static void blocks_resolve(Sha1Context *ctx, const uint8_t *p, size_t nblocks);
static Sha1Blocks sha1_blocks = blocks_resolve;
static int sha1_portable_only = 0;

static Sha1Blocks choose_blocks(void) {
#ifdef QZ_SHA1_X86
  if (!sha1_portable_only && cpu_has_sha_extensions())
    return blocks_shani;
#endif
  return blocks_portable;
}

static void blocks_resolve(Sha1Context *ctx, const uint8_t *p, size_t nblocks) {
  sha1_blocks = choose_blocks();
  sha1_blocks(ctx, p, nblocks);
}

int sha1_accelerated(void) {
  if (sha1_blocks == blocks_resolve)
    sha1_blocks = choose_blocks();
  return sha1_blocks != blocks_portable;
}

void sha1_usePortable(int on) {
  sha1_portable_only = on != 0;
  sha1_blocks = choose_blocks();
}

void sha1_init(Sha1Context *ctx) {
  ctx->datalen = 0;
  ctx->bitlen = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->k[0] = 0x5a827999;
  ctx->k[1] = 0x6ed9eba1;
  ctx->k[2] = 0x8f1bbcdc;
  ctx->k[3] = 0xca62c1d6;
}

void sha1_transform(Sha1Context *ctx, const uint8_t block[64]) {
  sha1_blocks(ctx, block, 1);
}

static void sha1_feed_blocks(void *ctx, const uint8_t *blocks, size_t n) {
  sha1_blocks((Sha1Context *)ctx, blocks, n);
}

void sha1_update(Sha1Context *ctx, const void *data, uint64_t len) {
  sha_blockUpdate(ctx->data, &ctx->datalen, &ctx->bitlen, data, len, sha1_feed_blocks, ctx);
}

void sha1_final(Sha1Context *ctx, uint8_t hash[20]) {
  sha_blockFinal(ctx->data, ctx->datalen, &ctx->bitlen, sha1_feed_blocks, ctx);
  sha_storeWords(ctx->state, 5, hash);
}
