// The bucket filter of a URL image, sized to the buckets it holds.
#include "database/bucket_bits.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "database/image_format.h"

namespace {

constexpr size_t kHugePage = 2u << 20;

// Bit b set when bucket b is not empty: exactly the test the walk makes on
// the bucket itself.
void mark_buckets(const void *map, uint64_t buckets, uint64_t *bits, uint64_t *held) {
  ShmHead_ head;
  memcpy(&head, map, sizeof(head));
  const unsigned char *table = static_cast<const unsigned char *>(map) + kShmUrlBucketOffset + shm_url_data_area(head);
  uint64_t count = 0;
  for (uint64_t w = 0; w < buckets / 64; w++) {
    uint64_t word = 0;
    for (unsigned k = 0; k < 64; k++) {
      uint32_t first;
      memcpy(&first, table + ((w * 64 + k) * sizeof(ShmHashBucket_)), sizeof(first));
      word |= (uint64_t)(first != kShmBucketEmpty) << k;
    }
    bits[w] = word;
    count += (uint64_t)__builtin_popcountll(word);
  }
  *held = count;
}

// Bit j of out is set when any of the bits [j * g, (j + 1) * g) of full is.
void fold(const uint64_t *full, unsigned table_bits, unsigned k, uint64_t *out) {
  const uint64_t g = 1ull << (table_bits - k);
  const uint64_t n = 1ull << k;
  memset(out, 0, n / 8);
  for (uint64_t j = 0; j < n; j++) {
    const uint64_t start = j * g;
    bool any = false;
    if (g >= 64) {
      for (uint64_t w = start >> 6, e = w + (g >> 6); w < e && !any; w++) any = full[w] != 0;
    } else {
      any = ((full[start >> 6] >> (start & 63)) & ((1ull << g) - 1)) != 0;
    }
    out[j >> 6] |= (uint64_t)any << (j & 63);
  }
}

}  // namespace

unsigned bucket_bits_order(uint64_t held) {
  const unsigned table_bits = shm_url_bucket_bits();
  unsigned k = kBucketBitsMinOrder < table_bits ? kBucketBitsMinOrder : table_bits;
  while (k < table_bits && (1ull << k) < held * kBucketBitsPerHeld) k++;
  return k;
}

BucketBits_ bucket_bits_build(const void *map) {
  BucketBits_ f;
  const unsigned table_bits = shm_url_bucket_bits();
  const size_t full_bytes = (size_t)(shm_url_bucket_count() / 8);
  // A huge page for the stored size; a small table's needs only a line.
  const size_t align = full_bytes >= kHugePage ? kHugePage : 64;
  void *mem = aligned_alloc(align, (full_bytes + align - 1) / align * align);
  if (mem == nullptr) return f;
  if (align == kHugePage) madvise(mem, full_bytes, MADV_HUGEPAGE);
  uint64_t *full = static_cast<uint64_t *>(mem);
  uint64_t held = 0;
  mark_buckets(map, shm_url_bucket_count(), full, &held);
  const unsigned k = bucket_bits_order(held);
  if (k < table_bits) {
    const size_t bytes = (size_t)(1ull << k) / 8;
    void *small = aligned_alloc(64, bytes);
    if (small != nullptr) {
      fold(full, table_bits, k, static_cast<uint64_t *>(small));
      free(mem);
      f.words = static_cast<const uint64_t *>(small);
      f.shift = 64 - k;
      f.bytes = bytes;
      return f;
    }
    // Without memory for the small one the full one serves as well.
  }
  f.words = full;
  f.shift = shm_url_bucket_shift();
  f.bytes = full_bytes;
  return f;
}

void bucket_bits_free(BucketBits_ &bits) {
  free(const_cast<uint64_t *>(bits.words));
  bits = BucketBits_();
}
