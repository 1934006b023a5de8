/* The block kinds of images in one table per image kind: block type, the
 * pointer slot it fills and the line the attach walk logs. The builders
 * (record -> block) and attach (block -> slot) both read them, so a kind
 * is added in one place and a kind without a row is an error or skipped
 * with a log line, never a fall-through into some other slot. */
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

/* ---- IP images ---- */

struct ShmPtrIP_;

/* What an IP block fills: the pointer set, and the sizes of the address
 * tables and their property blocks that bound the stored row counts. */
struct IpBlockSlots_ {
  ShmPtrIP_ *set;
  uint64_t table_size[4]; /* blocks 40..43: ipv4 single, ipv4 range, ipv6 single, ipv6 range */
  uint64_t prop_size[4];  /* blocks 44..47, in the same order */
};

struct IpBlockKind_ {
  uint64_t type;           /* first block type of the row */
  uint64_t last_type;      /* last one; the same for all but the numbered tables */
  uint64_t min_size;       /* a smaller block fills no slot */
  const char *attach_line; /* byte-exact */
  void (*take)(IpBlockSlots_ &slots, const unsigned char *data, uint64_t size);
};

/* The row of an IP block type; null for a type no IP image has. */
const IpBlockKind_ *ip_block_kind_by_type(uint64_t type);

#endif
