/* The bucket filter of a URL image: a bitmap held beside the mapping that
 * tells, without reading the 128 MiB bucket table, that the bucket of a
 * hash is empty. Bit j stands for a group of 2^(24 - k) neighbouring
 * buckets (the hashes whose top k bits are j) and is set when any bucket
 * of the group holds a hash, so a clear bit is a sure miss and a set bit
 * sends the walk to the bucket itself.
 *
 * k follows what the image holds: a bit for every bucket (k = 24, 2 MiB)
 * once the image has some hundred thousand non-empty buckets, fewer bits
 * for fewer (at least kBucketBitsPerHeld bits per non-empty bucket), so
 * that the filter of a small database stays in the core's own cache
 * instead of costing a miss per level. The filter is built from the
 * mapping each time an image is attached or put on standby: nothing of it
 * is stored in the image. */
#ifndef KVT1_DATABASE_BUCKET_BITS_H
#define KVT1_DATABASE_BUCKET_BITS_H

#include <stddef.h>
#include <stdint.h>

struct BucketBits_ {
  const uint64_t *words = nullptr; /* null: no filter, every bucket is read */
  unsigned shift = 64;             /* a hash's bit is hash >> shift */
  size_t bytes = 0;                /* size of words */
};

/* Bits of the filter per non-empty bucket at least: a set bit is a false
 * alarm for about one level in this many. */
constexpr uint64_t kBucketBitsPerHeld = 32;
/* The smallest filter: one cache line. */
constexpr unsigned kBucketBitsMinOrder = 9;

/* The order k of the filter of an image with this many non-empty buckets. */
unsigned bucket_bits_order(uint64_t held);

/* The filter of the whole image at map (head, fixed region and bucket
 * table checked by the caller). A filter without words when no memory
 * could be had; matching then reads the buckets. */
BucketBits_ bucket_bits_build(const void *map);
void bucket_bits_free(BucketBits_ &bits);

/* True when no bucket of the hash's group holds a hash. */
inline bool bucket_bits_empty(const BucketBits_ &f, uint64_t hash) {
  if (f.words == nullptr) return false;
  const uint64_t j = hash >> f.shift;
  return ((f.words[j >> 6] >> (j & 63)) & 1) == 0;
}

/* The filter word that bucket_bits_empty reads for hash, for a prefetch;
 * null without a filter. */
inline const uint64_t *bucket_bits_word(const BucketBits_ &f, uint64_t hash) {
  return f.words == nullptr ? nullptr : &f.words[(hash >> f.shift) >> 6];
}

#endif
