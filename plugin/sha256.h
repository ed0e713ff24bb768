/* SHA-256 (FIPS 180-4), exported by the plug-in for its host.
 *
 *   vantorix_sha256_ctx c;
 *   vantorix_sha256_init(&c);
 *   vantorix_sha256_update(&c, part1, n1);   // any number of parts, any length
 *   vantorix_sha256_update(&c, part2, n2);
 *   uint8_t digest[32];
 *   vantorix_sha256_final(&c, digest);        // c keeps the finished state; init again to reuse
 *
 *   vantorix_sha256(data, n, digest);         // the same in one call
 */
#ifndef VANTORIX_SHA256_H
#define VANTORIX_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTORIX_EXPORT __attribute__((visibility("default")))

/* Caller-allocated context: 112 bytes, 8-byte aligned, little-endian fields.
 * A host that allocates it itself must keep exactly this layout. */
typedef struct vantorix_sha256_ctx {
  uint32_t state[8];  /* running hash words H0..H7 */
  uint64_t bitlen;    /* message bits absorbed so far (modulo 2^64) */
  uint8_t block[64];  /* partial message block */
  uint64_t fill;      /* bytes held in block, 0..63 */
} vantorix_sha256_ctx;

/* Starts a new message in ctx. Returns nothing; a NULL ctx is ignored. */
VANTORIX_EXPORT void vantorix_sha256_init(vantorix_sha256_ctx* ctx);

/* Absorbs len bytes of data. Returns nothing. A NULL ctx, or NULL data with len > 0, is ignored.
 * A context whose fill is out of range (not initialised) has its partial block dropped: the
 * digest is then meaningless, but nothing outside the context is written. */
VANTORIX_EXPORT void vantorix_sha256_update(vantorix_sha256_ctx* ctx, const void* data, size_t len);

/* Pads the message and writes the 32-byte digest to the caller's buffer. Returns nothing;
 * a NULL ctx or digest is ignored. ctx is left finished, not reset. */
VANTORIX_EXPORT void vantorix_sha256_final(vantorix_sha256_ctx* ctx, uint8_t digest[32]);

/* One-shot digest of len bytes of data into the caller's 32-byte buffer. Returns nothing;
 * a NULL digest, or NULL data with len > 0, is ignored. */
VANTORIX_EXPORT void vantorix_sha256(const void* data, size_t len, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif /* VANTORIX_SHA256_H */
