/* Fixed-width loads and stores for database files and images. Files are
 * little-endian; images are read in place on the host (x86-64, also
 * little-endian). Everything goes through memcpy: the bytes are seldom
 * aligned, and a cast would be undefined behaviour. */
#ifndef KVT1_DATABASE_CODING_H
#define KVT1_DATABASE_CODING_H

#include <stdint.h>
#include <string.h>

namespace coding {

/* Host order: the layout the images are read and written in. */
inline uint16_t load_u16(const void *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32(const void *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline int32_t load_i32(const void *p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load_u64(const void *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store_u32(void *p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void store_u64(void *p, uint64_t v) { memcpy(p, &v, sizeof v); }

/* Little-endian whatever the host: the database file fields. */
inline uint32_t decode_le32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t decode_le64(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint64_t(decode_le32(b)) | uint64_t(decode_le32(b + 4)) << 32;
}

/* Big-endian (network order): IPv4 addresses of the IP images. */
inline uint32_t decode_be32(const void *p) { return __builtin_bswap32(load_u32(p)); }

}  // namespace coding

#endif
