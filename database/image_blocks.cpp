/*
 * Turns the blocks of an image into typed pointers and sizes. Two constant tables describe the URL
 * and the IP block kinds, each row with a text and a small function that stores a block's start
 * and length in the slots. A caller looks up the row by type or record kind and applies its
 * function to the block. The slots point into the block itself, so the image has to stay in memory
 * while they are used. The URL bucket bits are a separate process-wide setting.
 */
#include "database/image_blocks.h"

#include <string.h>

#include <atomic>

#include "database/cs_match_ipdb.h"
#include "database/image_format.h"

namespace {

// Each row ties an image block type to the file record kind it comes from, so one new row serves
// both lookups. The functions check nothing: d has to be aligned for the type it is cast to, and n
// is a length in bytes.
const UrlBlockKind_ kUrlBlockKinds[] = {
    {kShmTypeTranslateTable, kDbKindTldConv, "DB has tld conv info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pTranslateTable = d;
       s.ptrs->uiTranslateTableSize = n;
     }},
    {kShmTypeHashIdx, kDbKindHashIdx, "DB has hash index.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pHashIdx_hash = reinterpret_cast<const uint64_t *>(d);
       // The lengths of both hash blocks go into the slots themselves, not into ptrs like the
       // other sizes, and stay in bytes; no row count is derived here.
       s.hash_idx_size = n;
     }},
    {kShmTypeHashInfo, kDbKindHashInfo, "DB has hash info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pHashInfo_hash = d;
       s.hash_info_size = n;
     }},
    {kShmTypeCategoryInfo, kDbKindCategoryInfo, "DB has category info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pCategoryInfo = d;
       // Whole records only: the division drops a partial one at the end.
       s.ptrs->uiCategoryCount = n / sizeof(ShmCategoryRecord_);
     }},
    {kShmTypePathInfo, kDbKindPathInfo, "DB has path info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pPathInfo = d;
       s.ptrs->uiPathInfoSize = n;
     }},
    {kShmTypeTranslateTable2, kDbKindTldConv2, "DB has tld conv2 info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pTranslateTable2 = d;
       s.ptrs->uiTranslateTable2Size = n;
     }},
};

}  // namespace

const UrlBlockKind_ *url_block_kind_by_type(uint64_t type) {
  for (const UrlBlockKind_ &k : kUrlBlockKinds)
    if (k.type == type) return &k;
  return nullptr;
}

// Returns null for kinds without a row, such as kDbKindVersionSet and kDbKindCategoryTable,
// although URL files can carry them, so callers have to handle that.
const UrlBlockKind_ *url_block_kind_by_record(DbRecordKind kind) {
  for (const UrlBlockKind_ &k : kUrlBlockKinds)
    if (k.record == kind) return &k;
  return nullptr;
}

namespace {

constexpr uint64_t kRowCount = 8; /* the u64 row count that leads an index block */

uint64_t load_count(const unsigned char *d) {
  uint64_t n;
  memcpy(&n, d, sizeof n);
  return n;
}

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The first two fields are an inclusive type range. The third is kRowCount in the rows whose
// function expects a leading u64 and 0 in the others. Those functions do not test n, so a block
// shorter than 8 bytes must be turned away before the call.
const IpBlockKind_ kIpBlockKinds[] = {
    {kShmTypeCategoryInfo, kShmTypeCategoryInfo, 0, "DB has category info.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pCategoryInfo = d;
       s.set->uiCategoryCount = n / sizeof(ShmCategoryRecord_);
     }},
    {kShmTypeVersionSet, kShmTypeVersionSet, kRowCount, "DB has versionset.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pVersionSetCount = reinterpret_cast<const uint64_t *>(d);
       s.set->pVersionSet = reinterpret_cast<const VersionSetEntry_ *>(d + kRowCount);
       // The rows the block has room for; the stored count stays readable through
       // pVersionSetCount, so the two can be compared. n is unsigned, so a length of 5 would wrap
       // to nearly 2^64 instead of giving no rows.
       s.set->uiVersionSetRows = (n - kRowCount) / sizeof(VersionSetEntry_);
     }},
    {kShmTypeDynCategoryIdx, kShmTypeDynCategoryIdx, kRowCount, "DB has dynamic category info index.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pDynCategoryCount = reinterpret_cast<const uint64_t *>(d);
       s.set->pDynCategoryIdx = reinterpret_cast<const ExtraDynCatHead_ *>(d + kRowCount);
       s.set->uiDynCategoryRows = (n - kRowCount) / sizeof(ExtraDynCatHead_);
     }},
    {kShmTypeDynCategoryFirst, kShmTypeDynCategoryLast, 0, "DB has dynamic category info.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->pDynCategoryData = d; }},
    {kShmTypeIpv4Single, kShmTypeIpv4Single, 0, "DB has ipv4 single.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv4Single = d;
       // Indexes 0 to 3 stand for ipv4 single, ipv4 range, ipv6 single and ipv6 range in both
       // table_size and prop_size, so an address table and its properties share an index. Both
       // hold bytes, not rows.
       s.table_size[0] = n;
     }},
    {kShmTypeIpv4Range, kShmTypeIpv4Range, 0, "DB has ipv4 range.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv4Range = d;
       s.table_size[1] = n;
     }},
    {kShmTypeIpv6Single, kShmTypeIpv6Single, 0, "DB has ipv6 single.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv6Single = reinterpret_cast<const unsigned short *>(d);
       s.table_size[2] = n;
     }},
    {kShmTypeIpv6Range, kShmTypeIpv6Range, 0, "DB has ipv6 range.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv6Range = reinterpret_cast<const unsigned short *>(d);
       s.table_size[3] = n;
     }},
    {kShmTypeIpv4SingleProp, kShmTypeIpv4SingleProp, 0, "DB has ipv4 single data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv4SingleProp = reinterpret_cast<const ipdata_single_t_ *>(d);
       s.prop_size[0] = n;
     }},
    {kShmTypeIpv4RangeProp, kShmTypeIpv4RangeProp, 0, "DB has ipv4 range data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv4RangeProp = reinterpret_cast<const ipdata_range_t_ *>(d);
       s.prop_size[1] = n;
     }},
    {kShmTypeIpv6SingleProp, kShmTypeIpv6SingleProp, 0, "DB has ipv6 single data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv6SingleProp = reinterpret_cast<const ipdata_single_t_ *>(d);
       s.prop_size[2] = n;
     }},
    {kShmTypeIpv6RangeProp, kShmTypeIpv6RangeProp, 0, "DB has ipv6 range data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv6RangeProp = reinterpret_cast<const ipdata_range_t_ *>(d);
       s.prop_size[3] = n;
     }},
    {kShmTypeIpv4RangeLocation, kShmTypeIpv4RangeLocation, 0, "DB has ipv4 range location data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv4RangeLocation = d;
       s.set->uiIpv4RangeLocationSize = n;
     }},
    {kShmTypeIpv6RangeLocation, kShmTypeIpv6RangeLocation, 0, "DB has ipv6 range location data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pIpv6RangeLocation = d;
       s.set->uiIpv6RangeLocationSize = n;
     }},
    {kShmTypeWordCountList, kShmTypeWordCountList, 0, "DB has word count list.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pWordCountList = d;
       s.set->uiWordCountListCount = n / sizeof(uint32_t);
     }},
    {kShmTypeWordList, kShmTypeWordList, 0, "DB has word list.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pWordList = d;
       s.set->uiWordListSize = n;
     }},
    {kShmTypeWordIdx, kShmTypeWordIdx, 0, "DB has word index.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.set->pWordIdx = d;
       s.set->nWordIdxCount = n / sizeof(ShmWordIdx_);
     }},
    /* The counts: one u64 each, the rows of the address table after it. */
    {kShmTypeIpv4SingleCount, kShmTypeIpv4SingleCount, kRowCount, "DB has ipv4 single count.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->nIpv4SingleCount = load_count(d); }},
    {kShmTypeIpv4RangeCount, kShmTypeIpv4RangeCount, kRowCount, "DB has ipv4 range count.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->nIpv4RangeCount = load_count(d); }},
    {kShmTypeIpv6SingleCount, kShmTypeIpv6SingleCount, kRowCount, "DB has ipv6 single count.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->nIpv6SingleCount = load_count(d); }},
    {kShmTypeIpv6RangeCount, kShmTypeIpv6RangeCount, kRowCount, "DB has ipv6 range count.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->nIpv6RangeCount = load_count(d); }},
    {kShmTypeIPCategoryGroupIdx, kShmTypeIPCategoryGroupIdx, kRowCount, "DB has ip category group index.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       // Unlike pVersionSet, this points at the leading count, so the rows start 8 bytes further
       // on.
       s.set->pIPCategoryGroupIdx = d;
       // The stored count is capped by what the block can hold: a count of 10 in a block with room
       // for 4 rows gives 4, which keeps readers inside the block.
       s.set->uiIPCategoryGroupRows = min_u64(load_count(d), (n - kRowCount) / sizeof(ExtraDynCatHead_));
     }},
    {kShmTypeIPCategoryGroupData, kShmTypeChainEnd - 1, 0, "DB has ip category group data.",
     [](IpBlockSlots_ &s, const unsigned char *d, uint64_t) { s.set->pIPCategoryGroupData = d; }},
};

}  // namespace

// Both ends of a range match, which is why the last row stops at kShmTypeChainEnd - 1. The first
// match wins, so ranges must not overlap. Types within one range share a row and therefore write
// the same pointer.
const IpBlockKind_ *ip_block_kind_by_type(uint64_t type) {
  for (const IpBlockKind_ &k : kIpBlockKinds)
    if (type >= k.type && type <= k.last_type) return &k;
  return nullptr;
}

// Set at most once, before any image is built or attached (image_format.h).
std::atomic<unsigned> g_shm_url_bucket_bits{kShmBucketBits};

// Clamps the request: 3 becomes 6, which is 64 buckets or exactly one bitmap word. The upper limit
// is also the initial value, so a call can lower the default or keep it, but not raise it.
void shm_set_url_bucket_bits(unsigned bits) {
  if (bits < 6) bits = 6;  // the matcher's bitmap holds 64 buckets a word
  if (bits > kShmBucketBits) bits = kShmBucketBits;
  // A relaxed store orders no other memory; it relies on being made before images are built or
  // attached, not on synchronising with readers.
  g_shm_url_bucket_bits.store(bits, std::memory_order_relaxed);
}
