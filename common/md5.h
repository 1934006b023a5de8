/* MD5 (RFC 1321), our own code: digests of downloaded files, texts and
 * the SDK signature. C++ linkage on purpose, so these never collide with
 * the C symbols of a crypto library linked into the same program. */
#ifndef KVT1_MD5_H
#define KVT1_MD5_H

#include <stdint.h>

typedef struct {
  uint32_t state[4]; /* chaining words A, B, C, D */
  uint32_t count[2]; /* message length in bits, low word first */
  unsigned char buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *data, unsigned int length);
/* Pads, writes the 16-byte digest and clears the whole context. */
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);
/* One-shot digest of length bytes (taken as a 32-bit value) into 16 bytes. */
void MD5(const char *data, unsigned long length, char *digest);

/* The 16 bytes as 32 lower-case hex digits and a NUL (33 bytes). */
void md5_digest_text(const unsigned char digest[16], char out[33]);

#endif
