/* ASCII case change and byte scans for the URL hot paths (the parse and
 * the matchers' split), eight or sixteen bytes a step. ASCII only:
 * matching forms must not depend on the process locale. */
#ifndef KVT1_COMMON_ASCII_CASE_H
#define KVT1_COMMON_ASCII_CASE_H

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace ascii {

/* A byte is upper case when it is ASCII and its low seven bits lie in
 * 'A'..'Z'; 0x20 is then or-ed in. */
inline uint64_t lower8(uint64_t x) {
  const uint64_t low7 = x & 0x7f7f7f7f7f7f7f7fULL;
  const uint64_t above_z = low7 + 0x2525252525252525ULL;
  const uint64_t from_a = low7 + 0x3f3f3f3f3f3f3f3fULL;
  const uint64_t upper = ~x & (from_a ^ above_z) & 0x8080808080808080ULL;
  return x | upper >> 2;
}

inline unsigned char lower(unsigned char c) { return (unsigned char)(c | (((unsigned char)(c - 'A') < 26) << 5)); }

/* n bytes copied from in to out (which may be the same), lowered; NUL
 * bytes are copied as they are. */
inline void copy_lower(void *out, const void *in, size_t n) {
  unsigned char *o = static_cast<unsigned char *>(out);
  const unsigned char *s = static_cast<const unsigned char *>(in);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, s + i, 8);
    x = lower8(x);
    memcpy(o + i, &x, 8);
  }
  for (; i < n; ++i) o[i] = lower(s[i]);
}

/* Bit k set where s[k] == c, for the sixteen bytes at s. */
inline unsigned mask16(const unsigned char *s, char c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
}

}  // namespace ascii

#endif
