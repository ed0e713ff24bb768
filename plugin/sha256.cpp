// SHA-256 over a caller-owned context whose layout is part of the plug-in's interface.
#include "sha256.h"

#include <cstddef>
#include <cstring>

// Computes SHA-256 incrementally: init loads the starting words, update compresses whole 64-byte
// blocks and keeps the remainder in the context, and final pads, appends the length and writes out
// the eight state words. The running state lives in the caller's context, so init has to come
// before the first update. The one-shot function makes the same three calls on a stack context.
// The assertions stop the build if the layout moves away from what a host allocates.
static_assert(sizeof(vantorix_sha256_ctx) == 112, "host-visible context is 112 bytes");
static_assert(alignof(vantorix_sha256_ctx) == 8, "host-visible context is 8-byte aligned");
static_assert(offsetof(vantorix_sha256_ctx, state) == 0 && offsetof(vantorix_sha256_ctx, bitlen) == 32 &&
                  offsetof(vantorix_sha256_ctx, block) == 40 && offsetof(vantorix_sha256_ctx, fill) == 104,
              "host-visible context field offsets");

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlock = 64;

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(vantorix_sha256_ctx* ctx, const uint8_t* block) {
  uint32_t w[64];
  // Words are assembled byte by byte, big-endian, so neither the alignment of block nor the
  // machine's byte order matters: bytes 61 62 63 80 give 0x61626380.
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) | (uint32_t(block[4 * i + 2]) << 8) |
           uint32_t(block[4 * i + 3]);
  }
  // Each word needs earlier ones down to w[i - 2], so the order must ascend. Sums wrap modulo
  // 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shifted from h downwards so that each variable receives its neighbour's old value; e must
    // take d before d is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, not replacing it, chains this block to the ones before it.
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

// The context comes from the host: a fill that cannot index the block means it was never
// initialised or was overwritten, so its partial block is not trusted.
inline size_t checkedFill(vantorix_sha256_ctx* ctx) {
  if (ctx->fill >= kBlock) ctx->fill = 0;
  return static_cast<size_t>(ctx->fill);
}

}  // namespace

extern "C" {

void vantorix_sha256_init(vantorix_sha256_ctx* ctx) {
  if (!ctx) return;
  std::memcpy(ctx->state, kInitialHash, sizeof kInitialHash);
  ctx->bitlen = 0;
  ctx->fill = 0;
}

void vantorix_sha256_update(vantorix_sha256_ctx* ctx, const void* data, size_t len) {
  if (!ctx || (!data && len > 0)) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->bitlen += static_cast<uint64_t>(len) * 8u;  // modulo 2^64 by definition
  size_t fill = checkedFill(ctx);
  if (fill > 0) {
    // With fill 60 and len 10, take is 4: the block is completed and compressed, and the other 6
    // bytes go on below.
    const size_t take = kBlock - fill;
    if (len < take) {
      std::memcpy(ctx->block + fill, p, len);
      ctx->fill = fill + len;
      return;
    }
    std::memcpy(ctx->block + fill, p, take);
    sha256_compress(ctx, ctx->block);
    p += take;
    len -= take;
  }
  // Whole blocks are compressed straight from the caller's memory; only a tail of up to 63 bytes
  // is copied.
  for (; len >= kBlock; p += kBlock, len -= kBlock) sha256_compress(ctx, p);
  if (len > 0) std::memcpy(ctx->block, p, len);
  ctx->fill = len;
}

void vantorix_sha256_final(vantorix_sha256_ctx* ctx, uint8_t digest[32]) {
  if (!ctx || !digest) return;
  size_t fill = checkedFill(ctx);
  ctx->block[fill++] = 0x80;
  // Bytes 56..63 are reserved for the length. A 55-byte message leaves fill at 56 and fits; a
  // 56-byte one gives 57, so the length moves to an extra block.
  if (fill > 56) {
    std::memset(ctx->block + fill, 0, kBlock - fill);
    sha256_compress(ctx, ctx->block);
    fill = 0;
  }
  std::memset(ctx->block + fill, 0, 56 - fill);
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(ctx->bitlen >> (56 - 8 * i));
  sha256_compress(ctx, ctx->block);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
}

void vantorix_sha256(const void* data, size_t len, uint8_t digest[32]) {
  // Checked before hashing: update would ignore the NULL data, and final would then write the
  // digest of an empty message.
  if (!digest || (!data && len > 0)) return;
  vantorix_sha256_ctx ctx;
  vantorix_sha256_init(&ctx);
  vantorix_sha256_update(&ctx, data, len);
  vantorix_sha256_final(&ctx, digest);
}

}  // extern "C"
