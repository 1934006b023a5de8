/* Layout of the memory-mapped images that the builders write and the
 * matchers search in place: the 32-byte image head, the fixed hash region
 * of URL images, the chain of typed blocks and the rows of every block.
 *
 * One struct per on-disk record, each checked against its stored size.
 * All integers are little-endian (the only platform is x86-64, so the
 * structs are read in place). Images are outside input: a reader bounds
 * every offset and count it takes from an image by the mapped length
 * before following it; the inline helpers at the end do that for block
 * heads. */
#ifndef KVT1_DATABASE_IMAGE_FORMAT_H
#define KVT1_DATABASE_IMAGE_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

/* ---- Image head (offset 0 of every image) ---------------------------- */

/* Status byte: the builder writes 0 first and 1 once the image is whole. */
constexpr uint8_t kShmStatusBuilding = 0;
constexpr uint8_t kShmStatusReady = 1;
/* Format marker at offset 11; images without it predate this format. */
constexpr char kShmFormatMarker[4] = {'E', 'X', '0', '0'};
constexpr size_t kShmVersionLength = 10;

struct ShmHead_ {
  uint8_t status;                  /* kShmStatusBuilding / kShmStatusReady */
  char version[kShmVersionLength]; /* database version, not terminated */
  char marker[4];                  /* kShmFormatMarker */
  uint8_t reserved1;
  uint64_t reserved2;
  uint64_t data_area_length; /* 0 as built; URL readers skip it, rounded up to 8 */
};
static_assert(sizeof(ShmHead_) == 32, "image head is 32 bytes");
static_assert(offsetof(ShmHead_, version) == 1, "version at 1");
static_assert(offsetof(ShmHead_, marker) == 11, "marker at 11");
static_assert(offsetof(ShmHead_, data_area_length) == 24, "data-area length at 24");
constexpr size_t kShmHeadSize = sizeof(ShmHead_);

/* ---- URL image hash region ------------------------------------------- */

/* The first 16 bytes of the database file, kept unread after the head:
 * version text, head length and the low half of the second count. */
struct __attribute__((packed)) ShmHeadEx_ {
  char version[kShmVersionLength];
  uint32_t head_length;
  uint16_t second_count_low;
};
static_assert(sizeof(ShmHeadEx_) == 16, "ShmHeadEx_ is 16 bytes");

/* Counts of the URL records, from their body_size fields (0 when absent). */
struct ShmHashHead_ {
  uint64_t hash_count;          /* "hash_idx" body_size: domain hashes */
  uint64_t hash_info_count;     /* "hash_info" body_size */
  uint64_t category_info_count; /* "category_info" body_size */
  uint64_t path_info_count;     /* "path_info" body_size: path lists */
  uint64_t path_info_length;    /* "path_info" body_size2: bytes */
};
static_assert(sizeof(ShmHashHead_) == 40, "ShmHashHead_ is 40 bytes");

/* Bucket b holds the closed range of positions in block 31 of the hashes
 * whose top 24 bits equal b; first == kShmBucketEmpty marks an empty one
 * (the builder fills the table with 0xFF). */
struct ShmHashBucket_ {
  uint32_t first;
  uint32_t last;
};
static_assert(sizeof(ShmHashBucket_) == 8, "bucket is 8 bytes");
constexpr unsigned kShmBucketBits = 24;
constexpr uint64_t kShmBucketCount = 1ull << kShmBucketBits;                       /* 2^24 */
constexpr uint64_t kShmBucketTableSize = kShmBucketCount * sizeof(ShmHashBucket_); /* 2^27 */
constexpr unsigned kShmBucketShift = 64 - kShmBucketBits;                          /* hash >> 40 */
constexpr uint32_t kShmBucketEmpty = 0xFFFFFFFFu;

/* Fixed offsets of a URL image with a data area of 0 bytes; add the data
 * area rounded up to 8 (shm_url_data_area) for any other. */
constexpr uint64_t kShmUrlHeadExOffset = kShmHeadSize;                                 /* 32 */
constexpr uint64_t kShmUrlHashHeadOffset = kShmUrlHeadExOffset + sizeof(ShmHeadEx_);   /* 48 */
constexpr uint64_t kShmUrlBucketOffset = kShmUrlHashHeadOffset + sizeof(ShmHashHead_); /* 88 */
constexpr uint64_t kShmUrlFirstBlockOffset = kShmUrlBucketOffset + kShmBucketTableSize;
constexpr uint64_t kShmUrlBasicSize = kShmUrlFirstBlockOffset; /* 0x8000058 */
static_assert(kShmUrlBasicSize == 0x8000058, "basic URL image size");

/* The bucket table's size in bits, which the URL builder and matcher take
 * it from: kShmBucketBits in every image that is stored. A process that
 * only builds and reads images of its own (a fuzz target) may set it
 * smaller (from 6 to 24), once, before it builds or attaches any; images
 * are then a few kilobytes instead of 128 MiB. */
void shm_set_url_bucket_bits(unsigned bits);
/* Read on every match: inline, a plain load. */
extern std::atomic<unsigned> g_shm_url_bucket_bits;
inline unsigned shm_url_bucket_bits() { return g_shm_url_bucket_bits.load(std::memory_order_relaxed); }
inline uint64_t shm_url_bucket_count() { return uint64_t(1) << shm_url_bucket_bits(); }
inline unsigned shm_url_bucket_shift() { return 64 - shm_url_bucket_bits(); }
inline uint64_t shm_url_bucket_table_size() { return shm_url_bucket_count() * sizeof(ShmHashBucket_); }
/* kShmUrlFirstBlockOffset and kShmUrlBasicSize for the size in use. */
inline uint64_t shm_url_first_block_offset() { return kShmUrlBucketOffset + shm_url_bucket_table_size(); }
inline uint64_t shm_url_basic_size() { return shm_url_first_block_offset(); }

/* IP images: head, then the block chain; block offsets count from 32. */
constexpr uint64_t kShmIpFirstBlockOffset = kShmHeadSize;
constexpr uint64_t kShmIpBasicSize = kShmHeadSize;

inline uint64_t shm_round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }
inline uint64_t shm_url_data_area(const ShmHead_ &head) { return shm_round8(head.data_area_length); }

/* ---- Block chain ------------------------------------------------------ */

constexpr char kShmBlockMagic[4] = {'E', 'X', '0', '0'};

struct ExtraShmHead_ {
  char magic[4]; /* kShmBlockMagic */
  uint32_t reserved1;
  uint64_t uiDataType; /* block type, below */
  uint64_t uiDataSize; /* data length, a multiple of 8 */
  uint64_t reserved2;
};
static_assert(sizeof(ExtraShmHead_) == 32, "block head is 32 bytes");
constexpr size_t kShmBlockHeadSize = sizeof(ExtraShmHead_);

/* Block types. URL images: */
constexpr uint64_t kShmTypeTranslateTable = 21;  /* pTranslateTable, "tld_conv" */
constexpr uint64_t kShmTypeHashIdx = 31;         /* pHashIdx_hash, "hash_idx" */
constexpr uint64_t kShmTypeHashInfo = 32;        /* pHashInfo_hash, "hash_info" */
constexpr uint64_t kShmTypeCategoryInfo = 33;    /* pCategoryInfo (URL and IP) */
constexpr uint64_t kShmTypePathInfo = 34;        /* pPathInfo, "path_info" */
constexpr uint64_t kShmTypeTranslateTable2 = 58; /* pTranslateTable2, "tld_conv2" */
/* IP images: */
constexpr uint64_t kShmTypeIpv4Single = 40;        /* pIpv4Single */
constexpr uint64_t kShmTypeIpv4Range = 41;         /* pIpv4Range */
constexpr uint64_t kShmTypeIpv6Single = 42;        /* pIpv6Single */
constexpr uint64_t kShmTypeIpv6Range = 43;         /* pIpv6Range */
constexpr uint64_t kShmTypeIpv4SingleProp = 44;    /* pIpv4SingleProp */
constexpr uint64_t kShmTypeIpv4RangeProp = 45;     /* pIpv4RangeProp */
constexpr uint64_t kShmTypeIpv6SingleProp = 46;    /* pIpv6SingleProp */
constexpr uint64_t kShmTypeIpv6RangeProp = 47;     /* pIpv6RangeProp */
constexpr uint64_t kShmTypeIpv4RangeLocation = 48; /* pIpv4RangeLocation */
constexpr uint64_t kShmTypeIpv6RangeLocation = 49; /* pIpv6RangeLocation */
constexpr uint64_t kShmTypeWordCountList = 50;     /* pWordCountList */
constexpr uint64_t kShmTypeWordList = 51;          /* pWordList */
constexpr uint64_t kShmTypeWordIdx = 53;           /* pWordIdx */
constexpr uint64_t kShmTypeIpv4SingleCount = 54;   /* one u64: rows of the 40 block that follows */
constexpr uint64_t kShmTypeIpv4RangeCount = 55;    /* ... of 41 */
constexpr uint64_t kShmTypeIpv6SingleCount = 56;   /* ... of 42 */
constexpr uint64_t kShmTypeIpv6RangeCount = 57;    /* ... of 43 */
/* Both kinds: */
constexpr uint64_t kShmTypeVersionSet = 100000;       /* pVersionSetCount, pVersionSet */
constexpr uint64_t kShmTypeDynCategoryIdx = 100001;   /* pDynCategoryCount, pDynCategoryIdx */
constexpr uint64_t kShmTypeDynCategoryFirst = 100002; /* pDynCategoryData: one table each */
constexpr uint64_t kShmTypeDynCategoryLast = 200000;
constexpr uint64_t kShmTypeIPCategoryGroupIdx = 200001;  /* pIPCategoryGroupIdx */
constexpr uint64_t kShmTypeIPCategoryGroupData = 200002; /* pIPCategoryGroupData: every table */

/* The chain ends at the first head without the magic or with a type of
 * kShmTypeChainEnd or more; a first head of type kShmTypeNoBlocksMax or
 * less means the image has no blocks at all. */
constexpr uint64_t kShmTypeChainEnd = 0x7FFFFFFF;
constexpr uint64_t kShmTypeNoBlocksMax = 9;

/* ---- URL image rows --------------------------------------------------- */

/* Block 32: one per domain hash, same position as in block 31. */
constexpr uint8_t kShmSchemeHttp = 0;
constexpr uint8_t kShmSchemeFtp = 1;
constexpr uint8_t kShmSchemeHttps = 2;
constexpr uint8_t kShmDomainHasPathList = 0x1; /* flags bit 0 */
struct ShmDomainRecord_ {
  uint8_t domain_length; /* low 8 bits of the domain text length */
  uint8_t scheme;        /* kShmScheme* */
  uint8_t flags;         /* kShmDomainHasPathList */
  uint8_t reserved;
  uint32_t link; /* category index, or the path list offset in 8-byte units */
};
static_assert(sizeof(ShmDomainRecord_) == 8, "domain record is 8 bytes");

/* Block 33 (URL and IP images). Category -1 and -2 mark blocked entries. */
struct ShmCategoryRecord_ {
  int16_t category;
  int16_t category2;
  int16_t category3;
  uint8_t flag; /* handed on as the item's flags by check-2 matching */
  uint8_t unused;
  uint8_t reputation;
  uint8_t age_rating;
  uint8_t reserved[6];
};
static_assert(sizeof(ShmCategoryRecord_) == 16, "category record is 16 bytes");
constexpr int kShmCategoryBlockedCsl = -1; /* answered KVT1_ERR_CATEGORISE_BLOCKED_CSL */
constexpr int kShmCategoryBlockedNpi = -2; /* answered KVT1_ERR_CATEGORISE_BLOCKED_NPI */

/* Block 34: path lists back to back, each zero-padded to 8 bytes:
 * ShmPathListHead_, then entry_count entries {u16 m, m path bytes,
 * u32 category index}; an entry takes m + 6 bytes (unaligned, so read
 * with memcpy). A list without entries takes 8 bytes. */
struct ShmPathListHead_ {
  uint16_t port;
  uint16_t reserved;
  uint32_t entry_count;
};
static_assert(sizeof(ShmPathListHead_) == 8, "path list head is 8 bytes");
constexpr size_t kShmPathEntryOverhead = 6;            /* u16 length + u32 category index */
constexpr uint32_t kShmPathCategoryIndexMask = 0xFFFF; /* the entry's category index is its low 16 bits */

/* Top-level-domain conversion tables (blocks 21 and 58): i32 group count
 * g, g i32 group sizes, then per group u64 target and c ascending u64
 * sources; table 2 adds per group u64 target domain length and c further
 * u64 (2c + 2 u64 per group). */

/* Block 100000: u64 row count N, then N rows. A version of 0 means the set
 * has no table of that kind. */
struct VersionSetEntry_ {
  int64_t version; /* set number YYYYMMDDNN */
  int64_t cati;
  int64_t catm;
  int64_t catp;
  int64_t iabi;
  int64_t iabm;
  int64_t repi;
  int64_t repm;
  int64_t agei;
  int64_t agem;
  int64_t ctgi;
  int64_t ctgm;
};
static_assert(sizeof(VersionSetEntry_) == 96, "version set row is 96 bytes");
constexpr size_t kVersionSetEntrySize = sizeof(VersionSetEntry_);
constexpr size_t kVersionSetFields = 12;

/* Block 100001: u64 row count M, then M rows, in file order. The IP
 * category-group index (block 200001) has rows of the same layout, with
 * "i4sc", "i4rc", "i6sc" or "i6rc" as id and the address counted from
 * offset 32 of the IP image. */
struct ExtraDynCatHead_ {
  char id[8];       /* "CATI" ... "CTGM", NUL-padded */
  int64_t version;  /* the ten digits of the record name */
  uint64_t address; /* table data offset from the first block head */
  uint64_t size;    /* table length before padding */
};
static_assert(sizeof(ExtraDynCatHead_) == 32, "category-table index row is 32 bytes");
typedef ExtraDynCatHead_ ExtraIPCategoryGroupHead_;

/* CTGM table: i32 group count G, G i32 group sizes, then the ids of each
 * group as i32, ascending within a group. */

/* ---- IP image rows ---------------------------------------------------- */

struct ShmIpv4Range_ { /* block 41 */
  uint8_t first[4];    /* network byte order */
  uint8_t last[4];
};
static_assert(sizeof(ShmIpv4Range_) == 8, "IPv4 range is 8 bytes");

struct ShmIpv6Address_ { /* block 42 */
  uint16_t group[8];     /* most significant group first, each little-endian */
};
static_assert(sizeof(ShmIpv6Address_) == 16, "IPv6 address is 16 bytes");

struct ShmIpv6Range_ { /* block 43 */
  ShmIpv6Address_ first;
  ShmIpv6Address_ last;
};
static_assert(sizeof(ShmIpv6Range_) == 32, "IPv6 range is 32 bytes");

struct ipdata_single_t_ {  /* blocks 44, 46 */
  uint32_t category_index; /* row of block 33 */
  uint8_t volume_index;
  uint8_t reserved;
  uint8_t country_code_length;
  uint8_t location_length;
  uint32_t country_code_key;
  uint32_t location_key;
};
static_assert(sizeof(ipdata_single_t_) == 16, "ipdata_single_t_ is 16 bytes");

struct ipdata_range_t_ { /* blocks 45, 47 */
  uint32_t category_index;
  uint8_t volume_index;
  uint8_t reserved[3];
  uint32_t location_count;    /* L: entries of the range's location block */
  uint32_t location_position; /* G: block start in the location table, 8-byte units */
};
static_assert(sizeof(ipdata_range_t_) == 16, "ipdata_range_t_ is 16 bytes");

/* Location block of a range with L entries (blocks 48, 49): L i32 country
 * keys, L i32 location keys, L u8 country lengths, L u8 location lengths,
 * zero-padded to this many bytes. */
inline uint64_t shm_location_block_size(uint64_t entries) { return (entries * 10 / 8 + 1) * 8; }

struct ShmWordIdx_ { /* block 53, ascending key */
  uint32_t key;
  uint32_t ordinal;
};
static_assert(sizeof(ShmWordIdx_) == 8, "word index row is 8 bytes");

/* IP category-group tables (blocks 200002): 16 bytes per row of the table
 * they name, each byte a category-group value. */
constexpr size_t kShmIpCategoryGroupRow = 16;

/* ---- Bounded reading -------------------------------------------------- */

/* Reads the block head at offset of an image of image_len bytes. Returns
 * 0 with *head filled and *data_offset set to the data start when the
 * head and its whole data lie inside the image; 1 when the chain ends
 * there (no room for a head, no magic, or type kShmTypeChainEnd or more);
 * 2 when the head is there but its data would run past the image. */
inline int shm_read_block_head(const uint8_t *image, uint64_t image_len, uint64_t offset, ExtraShmHead_ *head,
                               uint64_t *data_offset) {
  if (offset > image_len || image_len - offset < kShmBlockHeadSize) return 1;
  memcpy(head, image + offset, kShmBlockHeadSize);
  if (memcmp(head->magic, kShmBlockMagic, 4) != 0 || head->uiDataType >= kShmTypeChainEnd) return 1;
  uint64_t start = offset + kShmBlockHeadSize;
  if (head->uiDataSize > image_len - start) return 2;
  *data_offset = start;
  return 0;
}

#endif
