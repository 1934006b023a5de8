/* The plain block kinds of URL images in one table: record kind, block
 * type, the pointer slot it fills and the line the attach walk logs. The
 * builder (record -> block) and attach (block -> slot) both read it, so
 * a kind is added in one place and a kind without a row is an error, not
 * a fall-through into some other slot. */
#ifndef KVT1_DATABASE_IMAGE_BLOCKS_H
#define KVT1_DATABASE_IMAGE_BLOCKS_H

#include <stdint.h>

#include "database/db_format.h"
#include "database/shm_ptr_hash.h"

/* What a block fills: the pointer set, and the two block sizes that bound
 * the hash count (kept aside until both blocks are seen). */
struct UrlBlockSlots_ {
  ShmPtrHash_ *ptrs;
  uint64_t hash_idx_size;
  uint64_t hash_info_size;
};

struct UrlBlockKind_ {
  uint64_t type;
  DbRecordKind record;
  const char *attach_line; /* byte-exact */
  void (*take)(UrlBlockSlots_ &slots, const unsigned char *data, uint64_t size);
};

/* The row of a block type or record kind; null when it is none of the
 * plain kinds (version set and category tables have their own layout). */
const UrlBlockKind_ *url_block_kind_by_type(uint64_t type);
const UrlBlockKind_ *url_block_kind_by_record(DbRecordKind kind);

#endif
