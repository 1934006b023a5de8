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

/* Sixteen bytes lowered: 'A'..'Z' moved to -128..-103 are the only bytes
 * below -102 as signed. */
inline __m128i lower16(__m128i v) {
  const __m128i t = _mm_add_epi8(v, _mm_set1_epi8((char)(0x80 - 'A')));
  const __m128i upper = _mm_cmplt_epi8(t, _mm_set1_epi8((char)(-128 + 26)));
  return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

/* n bytes copied from in to out (which may be the same), lowered; NUL
 * bytes are copied as they are. A text of eight bytes or more ends with
 * one step over its last bytes, overlapping the one before: lowering twice
 * changes nothing. */
inline void copy_lower(void *out, const void *in, size_t n) {
  unsigned char *o = static_cast<unsigned char *>(out);
  const unsigned char *s = static_cast<const unsigned char *>(in);
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + i),
                       lower16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i))));
    if (n % 16 != 0)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + n - 16),
                       lower16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16))));
    return;
  }
  if (n >= 8) {
    uint64_t head, tail;
    memcpy(&head, s, 8);
    memcpy(&tail, s + n - 8, 8);
    head = lower8(head);
    tail = lower8(tail);
    memcpy(o, &head, 8);
    memcpy(o + n - 8, &tail, 8);
    return;
  }
  for (size_t i = 0; i < n; ++i) o[i] = lower(s[i]);
}

/* Bit k set where s[k] == c, for the sixteen bytes at s. */
inline unsigned mask16(const unsigned char *s, char c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
}

}  // namespace ascii

#endif
