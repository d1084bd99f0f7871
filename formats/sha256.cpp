/*
 * Computes SHA-256 digests, and supplies the block buffering, padding and word output that another
 * hash with 64-byte blocks can use by passing its own compression callback. Input goes from
 * sha256_update through sha_blockUpdate to sha256_feed_blocks, and sha256_final pads, compresses
 * the rest and writes out the state. Each compression is called through the pointer sha256_blocks,
 * which starts at a resolver and is then replaced by the chosen transform. The pointer is shared
 * by all contexts, but both transforms keep the state in the same form between calls, so a message
 * may begin on one and end on the other.
 */
#include "sha256.h"

#include <stddef.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QZ_SHA_PORTABLE_ONLY)
#define QZ_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

// The header's extern declaration gives this const table external linkage in C++. blocks_shani
// loads four neighbouring entries at a time, so the order matters to it as well.
const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* Compresses nblocks consecutive 64-byte blocks into the chaining words. */
typedef void (*Sha256Blocks)(uint32_t state[8], const uint8_t *p, size_t nblocks);

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
static inline uint32_t ror32(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

// The casts come before the shifts because a byte promotes to int, where 0x80 << 24 does not fit.
// Bytes 61 62 63 80 give 0x61626380, at any alignment and on any byte order.
static inline uint32_t load_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void blocks_portable(uint32_t state[8], const uint8_t *p, size_t nblocks) {
  uint32_t w[64];
  for (; nblocks > 0; nblocks--, p += 64) {
    for (int t = 0; t < 16; t++)
      w[t] = load_be32(p + 4 * t);
    // Each word depends on earlier ones only, so the order must be ascending: w[16] comes from
    // w[0], w[1], w[9] and w[14].
    for (int t = 16; t < 64; t++) {
      uint32_t s0 = ror32(w[t - 15], 7) ^ ror32(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = ror32(w[t - 2], 17) ^ ror32(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
      uint32_t s1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + ch + sha256_k[t] + w[t];
      uint32_t s0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + maj;
      // The shift runs from h down to a so that each variable takes its neighbour's old value; e
      // must read d before d is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef QZ_SHA256_X86
/* The SHA extensions keep the eight working words in two registers, ABEF
 * and CDGH (lanes named from the highest down); each SHA256RNDS2 does two
 * rounds, so a group of four message words takes two. The message schedule
 * runs four words at a time, each group made from the four before it. */
__attribute__((target("sha,sse4.1,ssse3"))) static void blocks_shani(uint32_t state[8], const uint8_t *p,
                                                                     size_t nblocks) {
  // Reverses the bytes within each 32-bit lane, as the message words are big-endian and the loads
  // little-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128((const __m128i *)&state[0]);    /* DCBA */
  __m128i state1 = _mm_loadu_si128((const __m128i *)&state[4]); /* HGFE */
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                           /* CDAB */
  state1 = _mm_shuffle_epi32(state1, 0x1B);                     /* EFGH */
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);             /* ABEF */
  // Must follow the alignr above, which still needs the E and F that this blend replaces with C
  // and D.
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                  /* CDGH */

  for (; nblocks > 0; nblocks--, p += 64) {
    const __m128i abef_save = state0, cdgh_save = state1;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 0)), bswap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), bswap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), bswap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 48)), bswap);
    __m128i msg;

// SHA256RNDS2 reads the two low lanes of msg, so 0x0E brings the upper pair down for the second
// call. After two rounds the old ABEF serves as the new CDGH, which is why the registers swap
// roles and are back in place after four.
#define QZ_SHA256_ROUNDS4(w, i)                                                   \
  msg = _mm_add_epi32((w), _mm_loadu_si128((const __m128i *)&sha256_k[4 * (i)])); \
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                            \
  state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E))
    /* a, b, c, d hold W[i-4] .. W[i-1]; a becomes W[i]. */
#define QZ_SHA256_SCHEDULE(a, b, c, d) \
  a = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4)), d)

    QZ_SHA256_ROUNDS4(w0, 0);
    QZ_SHA256_ROUNDS4(w1, 1);
    QZ_SHA256_ROUNDS4(w2, 2);
    QZ_SHA256_ROUNDS4(w3, 3);
    // i counts groups of four rounds, so three passes cover rounds 16 to 63. Each group overwrites
    // the oldest one, and the next schedule step already needs the new value.
    for (int i = 4; i < 16; i += 4) {
      QZ_SHA256_SCHEDULE(w0, w1, w2, w3);
      QZ_SHA256_ROUNDS4(w0, i);
      QZ_SHA256_SCHEDULE(w1, w2, w3, w0);
      QZ_SHA256_ROUNDS4(w1, i + 1);
      QZ_SHA256_SCHEDULE(w2, w3, w0, w1);
      QZ_SHA256_ROUNDS4(w2, i + 2);
      QZ_SHA256_SCHEDULE(w3, w0, w1, w2);
      QZ_SHA256_ROUNDS4(w3, i + 3);
    }
#undef QZ_SHA256_ROUNDS4
#undef QZ_SHA256_SCHEDULE

    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);       /* FEBA */
  state1 = _mm_shuffle_epi32(state1, 0xB1);    /* DCHG */
  state0 = _mm_blend_epi16(tmp, state1, 0xF0); /* DCBA */
  state1 = _mm_alignr_epi8(state1, tmp, 8);    /* HGFE */
  _mm_storeu_si128((__m128i *)&state[0], state0);
  _mm_storeu_si128((__m128i *)&state[4], state1);
}

// All three features are required, since blocks_shani uses instructions from each and would fault
// on a processor lacking one.
static int cpu_has_sha_extensions(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return 0;
  const unsigned ssse3 = 1u << 9, sse41 = 1u << 19;
  if ((c & ssse3) == 0 || (c & sse41) == 0)
    return 0;
  // This overwrites the leaf 1 registers, so their bits have to be tested before it.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
    return 0;
  return (b & (1u << 29)) != 0; /* SHA */
}
#endif

/* The transform in use; resolved at the first compression. */
static void blocks_resolve(uint32_t state[8], const uint8_t *p, size_t nblocks);
static Sha256Blocks sha256_blocks = blocks_resolve;
static int sha256_portable_only = 0;

static Sha256Blocks choose_blocks(void) {
#ifdef QZ_SHA256_X86
  if (!sha256_portable_only && cpu_has_sha_extensions())
    return blocks_shani;
#endif
  return blocks_portable;
}

// Replaces itself in the pointer, then forwards the same blocks so that the first call loses no
// data. choose_blocks never returns this function, so it cannot recurse.
static void blocks_resolve(uint32_t state[8], const uint8_t *p, size_t nblocks) {
  sha256_blocks = choose_blocks();
  sha256_blocks(state, p, nblocks);
}

// Resolves the pointer itself if nothing has been compressed yet; otherwise the resolver would be
// mistaken for the accelerated transform.
int sha256_accelerated(void) {
  if (sha256_blocks == blocks_resolve)
    sha256_blocks = choose_blocks();
  return sha256_blocks != blocks_portable;
}

void sha256_usePortable(int on) {
  // Set before choose_blocks, which reads it.
  sha256_portable_only = on != 0;
  sha256_blocks = choose_blocks();
}

void sha256_init(Sha256Context *ctx) {
  static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  ctx->datalen = 0;
  ctx->bitlen = 0;
  memcpy(ctx->state, h0, sizeof h0);
}

// Leaves data, datalen and bitlen alone, so a block given here is not counted in the length that
// sha256_final appends.
void sha256_transform(Sha256Context *ctx, const uint8_t block[64]) {
  sha256_blocks(ctx->state, block, 1);
}

// With 10 bytes held and 200 fed, 54 complete the buffered block, two blocks (128 bytes) are
// compressed in place and 18 are kept.
void sha_blockUpdate(uint8_t data[64], uint32_t *datalen, uint64_t *bitlen, const void *in, uint64_t len,
                     ShaBlocksFunc blocks, void *ctx) {
  /* Nothing to feed: in may then be NULL, which memcpy must never see. */
  if (len == 0)
    return;
  const uint8_t *p = (const uint8_t *)in;
  /* Top up a partly filled block first; whole blocks of the input are then
   * compressed where they lie, without a copy. */
  if (*datalen > 0) {
    // Relies on *datalen being below 64; a larger value would wrap around.
    uint64_t take = 64 - *datalen;
    if (take > len)
      take = len;
    memcpy(data + *datalen, p, (size_t)take);
    *datalen += (uint32_t)take;
    p += take;
    len -= take;
    // The input is used up and the block is still incomplete, so it must not be compressed yet.
    if (*datalen < 64)
      return;
    blocks(ctx, data, 1);
    *bitlen += 512;
    *datalen = 0;
  }
  uint64_t nblocks = len / 64;
  if (nblocks > 0) {
    blocks(ctx, p, (size_t)nblocks);
    *bitlen += 512 * nblocks;
    p += 64 * nblocks;
    len -= 64 * nblocks;
  }
  if (len > 0) {
    // The buffer is empty here and len is 1 to 63, so the tail goes to its start.
    memcpy(data, p, (size_t)len);
    *datalen = (uint32_t)len;
  }
}

void sha_blockFinal(uint8_t data[64], uint32_t datalen, uint64_t *bitlen, ShaBlocksFunc blocks, void *ctx) {
  uint32_t i = datalen;
  // Always fits, because datalen is at most 63.
  data[i++] = 0x80;
  // The length takes the last 8 bytes, leaving 56 for data and the 0x80. With 55 bytes held one
  // block is enough; with 56 the length moves to a second block.
  if (datalen < 56) {
    memset(data + i, 0, 56 - i);
  } else {
    memset(data + i, 0, 64 - i);
    blocks(ctx, data, 1);
    memset(data, 0, 56);
  }
  *bitlen += (uint64_t)datalen * 8;
  // Stores the lowest byte last: a 3-byte message has 24 bits, so data[63] becomes 0x18 and the
  // seven bytes before it 0.
  for (int b = 0; b < 8; b++)
    data[63 - b] = (uint8_t)(*bitlen >> (8 * b));
  blocks(ctx, data, 1);
}

// Writes 4 * words bytes, which hash must have room for; the word 0x6a09e667 becomes 6a 09 e6 67.
void sha_storeWords(const uint32_t *state, int words, uint8_t *hash) {
  for (int w = 0; w < words; w++) {
    hash[4 * w + 0] = (uint8_t)(state[w] >> 24);
    hash[4 * w + 1] = (uint8_t)(state[w] >> 16);
    hash[4 * w + 2] = (uint8_t)(state[w] >> 8);
    hash[4 * w + 3] = (uint8_t)state[w];
  }
}

// Adapts the shared callback type to this hash; ctx must point to a Sha256Context. The pointer is
// read on each call, so sha256_usePortable takes effect from the next run of blocks.
static void sha256_feed_blocks(void *ctx, const uint8_t *blocks, size_t n) {
  sha256_blocks(((Sha256Context *)ctx)->state, blocks, n);
}

void sha256_update(Sha256Context *ctx, const void *data, uint64_t len) {
  sha_blockUpdate(ctx->data, &ctx->datalen, &ctx->bitlen, data, len, sha256_feed_blocks, ctx);
}

void sha256_final(Sha256Context *ctx, uint8_t hash[32]) {
  sha_blockFinal(ctx->data, ctx->datalen, &ctx->bitlen, sha256_feed_blocks, ctx);
  sha_storeWords(ctx->state, 8, hash);
}
