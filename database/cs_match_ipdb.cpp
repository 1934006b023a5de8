#include "database/cs_match_ipdb.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/image_blocks.h"
#include "database/match_messages.h"
#include "database/url_match_result.h"
#include "kvt1.h"

namespace {

typedef unsigned __int128 u128;
const int kNoImage = URL_MATCH_NO_IMAGE; /* the URL matchers' answer without an image */
const size_t kIndexHead = 8;
const int kMaxGroups = 16;
/* The category-group index's names of the four address tables. */
const char *const kTableNames[4] = {"i4sc", "i4rc", "i6sc", "i6rc"};
/* Word lengths are one byte: each text fits its 256-byte slot. */
const uint64_t kMaxWordLength = 255;
/* Single and range property rows are the same size. */
constexpr uint64_t kPropRowSize = sizeof(ipdata_single_t_);
static_assert(sizeof(ipdata_range_t_) == kPropRowSize, "one property row size");

inline uint32_t load_be32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

/* Four groups (each a host u16, most significant first) as one number. */
inline uint64_t load_groups(const void *p) {
  uint64_t x;
  memcpy(&x, p, 8);
  x = ((x & 0xFFFF0000FFFF0000ull) >> 16) | ((x & 0x0000FFFF0000FFFFull) << 16);
  return (x >> 32) | (x << 32);
}

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

long read_version_text(const char *text) {
  if (text == nullptr || text[0] == '\0') return 0;
  return strtol(text, nullptr, 10);
}

/* Copies a NUL-padded 8-byte id into a terminated text. */
void id_text(const char id[8], char out[9]) {
  memcpy(out, id, 8);
  out[8] = '\0';
}

}  // namespace

CCsMatchIPDB::CCsMatchIPDB() : private_ip_check_(false) {
  memset(&shm_, 0, sizeof shm_);
  for (unsigned b = 0; b < 256; ++b) {
    unsigned char in = (unsigned char)b, out[2] = {0, 0}; /* Dec8bit ends with a strlen of out */
    Dec8bit(out, &in, 1);
    word_decode_[b] = out[0];
  }
}

CCsMatchIPDB::~CCsMatchIPDB() { detach_if_held(); }

/* ---- This image's part of the image life --------------------------------- */

unsigned long CCsMatchIPDB::SetShmPtr(const void *image, ShmPtrIP_ *set) {
  memset(set, 0, sizeof *set);
  set->pShmHead = static_cast<const ShmHead_ *>(image);
  set->pDataArea = static_cast<const unsigned char *>(image) + kShmIpFirstBlockOffset;
  return kShmIpBasicSize;
}

namespace {

/* One block of the chain into its slot, by the IP block-kind table. */
bool on_block(void *ctx, const ImageBlock_ &b) {
  static const char *fn = "SetShmExtraPtr";
  IpBlockSlots_ &slots = *static_cast<IpBlockSlots_ *>(ctx);
  const IpBlockKind_ *k = ip_block_kind_by_type(b.type);
  if (k == nullptr) {
    WriteLog(2, fn, match_msg::kUnknownBlock, (unsigned long long)b.type, (unsigned long long)b.size);
    return true;
  }
  WriteLog(3, fn, "%s", k->attach_line);
  if (b.size < k->min_size) {
    WriteLog(2, fn, match_msg::kShortBlock, (unsigned long long)b.type, (unsigned long long)b.size,
             (unsigned long long)k->min_size);
    return true;
  }
  k->take(slots, b.data, b.size);
  if (b.type == kShmTypeDynCategoryIdx) {
    const ShmPtrIP_ *s = slots.set;
    uint64_t n = min_u64(*s->pDynCategoryCount, s->uiDynCategoryRows);
    for (uint64_t i = 0; i < n; ++i) {
      ExtraDynCatHead_ row;
      memcpy(&row, &s->pDynCategoryIdx[i], sizeof row);
      char id[9];
      id_text(row.id, id);
      WriteLog(3, fn, match_msg::kExtraDynCatHeadIdVersionAddressSize, id, (long long)row.version,
               (unsigned long long)row.address, (unsigned long long)row.size);
    }
  }
  return true;
}

/* Rows of an address table that can be searched: the stored count, bounded
 * by the rows that the table block and its property block really hold. */
uint64_t usable_rows(const char *what, const void *table, const void *prop, uint64_t count, uint64_t table_size,
                     uint64_t row_size, uint64_t prop_size) {
  if (table == nullptr || count == 0) return 0;
  if (prop == nullptr) {
    WriteLog(1, "SetShmExtraPtr", match_msg::kTheTableHasNoPropertyTableIt, what);
    return 0;
  }
  uint64_t n = min_u64(count, min_u64(table_size / row_size, prop_size / kPropRowSize));
  if (n != count)
    WriteLog(1, "SetShmExtraPtr", match_msg::kTheCountIsLargerThanItsTables, what, (unsigned long long)count,
             (unsigned long long)n);
  return n;
}

}  // namespace

int CCsMatchIPDB::SetShmExtraPtr(ShmPtrIP_ *set) {
  static const char *fn = "SetShmExtraPtr";
  if (set->pShmHead == nullptr) return 0;
  ShmPtrIP_ keep = *set;
  memset(set, 0, sizeof *set);
  set->pShmHead = keep.pShmHead;
  set->pDataArea = keep.pDataArea;
  set->uiImageLength = keep.uiImageLength;
  set->uiDataAreaLength = keep.uiDataAreaLength;
  IpBlockSlots_ w;
  memset(&w, 0, sizeof w);
  w.set = set;
  int blocks = image_map::walk_blocks((const unsigned char *)set->pShmHead, set->uiImageLength, kShmIpFirstBlockOffset,
                                      on_block, &w);
  if (blocks < 0) {
    WriteLog(3, fn, match_msg::kDBHasNoExtraData);
    return 0;
  }
  set->uiIpv4SingleRows = usable_rows("ipv4 single", set->pIpv4Single, set->pIpv4SingleProp, set->nIpv4SingleCount,
                                      w.table_size[0], 4, w.prop_size[0]);
  set->uiIpv4RangeRows = usable_rows("ipv4 range", set->pIpv4Range, set->pIpv4RangeProp, set->nIpv4RangeCount,
                                     w.table_size[1], 8, w.prop_size[1]);
  set->uiIpv6SingleRows = usable_rows("ipv6 single", set->pIpv6Single, set->pIpv6SingleProp, set->nIpv6SingleCount,
                                      w.table_size[2], 16, w.prop_size[2]);
  set->uiIpv6RangeRows = usable_rows("ipv6 range", set->pIpv6Range, set->pIpv6RangeProp, set->nIpv6RangeCount,
                                     w.table_size[3], 32, w.prop_size[3]);
  const struct {
    const char *name;
    const void *p;
  } members[] = {
      {"pCategoryInfo", set->pCategoryInfo},
      {"pVersionSetCount", set->pVersionSetCount},
      {"pVersionSet", set->pVersionSet},
      {"pDynCategoryCount", set->pDynCategoryCount},
      {"pDynCategoryIdx", set->pDynCategoryIdx},
      {"pDynCategoryData", set->pDynCategoryData},
      {"pIpv4Single", set->pIpv4Single},
      {"pIpv4Range", set->pIpv4Range},
      {"pIpv6Single", set->pIpv6Single},
      {"pIpv6Range", set->pIpv6Range},
      {"pIpv4SingleProp", set->pIpv4SingleProp},
      {"pIpv4RangeProp", set->pIpv4RangeProp},
      {"pIpv6SingleProp", set->pIpv6SingleProp},
      {"pIpv6RangeProp", set->pIpv6RangeProp},
      {"pIpv4RangeLocation", set->pIpv4RangeLocation},
      {"pIpv6RangeLocation", set->pIpv6RangeLocation},
      {"pIPCategoryGroupIdx", set->pIPCategoryGroupIdx},
      {"pIPCategoryGroupData", set->pIPCategoryGroupData},
      {"pWordCountList", set->pWordCountList},
      {"pWordList", set->pWordList},
      {"pWordIdx", set->pWordIdx},
  };
  for (const auto &m : members) WriteLog(3, fn, match_msg::kExtraDataIs, m.name, m.p ? "Ready" : "NULL");
  return 0;
}

ImageCatPtrs_ CCsMatchIPDB::cat_ptrs(const ShmPtrIP_ *set) const {
  return image_map::cat_ptrs_of(*set, set->pDataArea, set->uiDataAreaLength);
}

int CCsMatchIPDB::try_attach_mmap_ptr(void *image) {
  // Without a length only the head is known to be there.
  return try_attach_mmap_ptr(image, kShmHeadSize);
}

int CCsMatchIPDB::try_attach_mmap_ptr(void *image, unsigned long length) {
  static const char *fn = "try_attach_mmap_ptr";
  unsigned long basic = SetShmPtr(image, &shm_);
  shm_.uiImageLength = length;
  shm_.uiDataAreaLength = length > kShmIpFirstBlockOffset ? length - kShmIpFirstBlockOffset : 0;
  WriteLog(4, fn, match_msg::kBasicShareMemorySizeUiBasicShmSize, (unsigned long long)basic);
  WriteLog(4, fn, match_msg::kRealShareMemorySizeStatStSize, (unsigned long long)length);
  if (length > basic) {
    SetShmExtraPtr(&shm_);
    SetDynCategory(&shm_);
  }
  take_version_text(shm_.pShmHead);
  refresh_group_cache();
  build_search_index();
  return 0;
}

void CCsMatchIPDB::make_current() { try_attach_mmap_ptr(current_.map, current_.length); }

void CCsMatchIPDB::clear_current() {
  memset(&shm_, 0, sizeof shm_);
  refresh_group_cache();
  for (auto &ix : index4_) ix = IpTableIndex_<uint32_t>();
  for (auto &ix : index6_) ix = IpTableIndex_<u128>();
  word_slots_.clear();
  word_start_.clear();
}

/* A READY image whose block chain runs past the end of the file has been
 * cut: it is refused before it can become current. */
bool CCsMatchIPDB::image_is_whole(const ImageSlot_ &slot, const char *fn) {
  if (image_map::chain_is_whole((const unsigned char *)slot.map, slot.length, kShmIpFirstBlockOffset)) return true;
  WriteLog(1, fn, match_msg::kMMAPFileIsCutItsDataRuns, slot.path.c_str());
  return false;
}

int CCsMatchIPDB::SetPrivateIpCheck(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) private_ip_check_ = true;
  return 0;
}

/* ---- Category version sets over the IP pointer set ------------------------ */

const VersionSetEntry_ *CCsMatchIPDB::GetVersionSetEntry(const ShmPtrIP_ *set, const char *set_text) {
  return image_map::get_version_set_entry(cat_ptrs(set), set_text);
}

int CCsMatchIPDB::SetDynCategory(ShmPtrIP_ *set) { return load_dyn_category(cat_ptrs(set)); }

/* The CTGM version of the set in force and what follows from it change
 * only with the image or the set text: found once, not per look-up. */
void CCsMatchIPDB::refresh_group_cache() {
  set_ctgm_version_ = 0;
  have_ctgm_count_ = false;
  ctgm_group_count_ = 0;
  group_values_ = 0;
  for (GroupEntries &g : set_groups_) g = GroupEntries();
  if (shm_.pShmHead == nullptr) return;
  const VersionSetEntry_ *row = version_set_entry(cat_ptrs(&shm_));
  if (row == nullptr) return;
  set_ctgm_version_ = row->ctgm;
  have_ctgm_count_ = find_category_group_count(cat_ptrs(&shm_), 0, ctgm_group_count_);
  // A row's group entry holds 16 values: a table that declares more gives
  // the first 16.
  if (have_ctgm_count_)
    group_values_ = ctgm_group_count_ < 0 ? 0 : ctgm_group_count_ > kMaxGroups ? kMaxGroups : ctgm_group_count_;
  for (int i = 0; i < 4; ++i) {
    const ExtraDynCatHead_ *g = find_group_row(kTableNames[i], set_ctgm_version_);
    if (g == nullptr || !ctgm_table_inside(g)) continue;
    set_groups_[i].entries = shm_.pDataArea + g->address;
    set_groups_[i].rows = g->size / kShmIpCategoryGroupRow;
  }
}

bool CCsMatchIPDB::ctgm_table_inside(const ExtraDynCatHead_ *row) const {
  return row->address <= shm_.uiDataAreaLength && row->size <= shm_.uiDataAreaLength - row->address;
}

const ExtraDynCatHead_ *CCsMatchIPDB::find_group_row(const char *table_name, long version) const {
  if (shm_.pIPCategoryGroupIdx == nullptr) return nullptr;
  const ExtraDynCatHead_ *rows = (const ExtraDynCatHead_ *)(shm_.pIPCategoryGroupIdx + kIndexHead);
  for (uint64_t i = 0; i < shm_.uiIPCategoryGroupRows; ++i) {
    if (rows[i].version == version && strncmp(rows[i].id, table_name, 8) == 0) return &rows[i];
  }
  return nullptr;
}

/* ---- Searches ---------------------------------------------------------------
 * Rows are ascending (the database file holds them sorted). A search finds
 * the last row of its window whose (first) address is not above the
 * address and then decides on that one row. The search branches on the
 * rows it reads: while a row is still on its way from memory the processor
 * goes on down the path it predicts and starts the next read, which a
 * search without branches would have to wait for. */

/* The address forms the searches compare, as unsigned numbers: an IPv4
 * address in 32 bits, an IPv6 address in 128; and where each family's
 * tables are in the pointer set. */
struct IpV4Key_ {
  typedef uint32_t Value;
  static constexpr size_t kBytes = 4;
  static constexpr int kSlot = 0; /* "i4sc", then "i4rc" */
  static Value at(const void *p) { return load_be32(p); }
  static int64_t offset(Value a, Value first) { return (int64_t)(int32_t)(a - first); }
  static const unsigned char *singles(const ShmPtrIP_ &s) { return s.pIpv4Single; }
  static const unsigned char *ranges(const ShmPtrIP_ &s) { return s.pIpv4Range; }
  static uint64_t single_rows(const ShmPtrIP_ &s) { return s.uiIpv4SingleRows; }
  static uint64_t range_rows(const ShmPtrIP_ &s) { return s.uiIpv4RangeRows; }
  static const ipdata_single_t_ *single_props(const ShmPtrIP_ &s) { return s.pIpv4SingleProp; }
  static const ipdata_range_t_ *range_props(const ShmPtrIP_ &s) { return s.pIpv4RangeProp; }
  static const unsigned char *locations(const ShmPtrIP_ &s) { return s.pIpv4RangeLocation; }
};

struct IpV6Key_ {
  typedef unsigned __int128 Value;
  static constexpr size_t kBytes = 16;
  static constexpr int kSlot = 2; /* "i6sc", then "i6rc" */
  static Value at(const void *p) { return (u128)load_groups(p) << 64 | load_groups((const unsigned char *)p + 8); }
  /* The difference of the two addresses' low 64 bits. */
  static int64_t offset(Value a, Value first) { return (int64_t)(uint64_t)(a - first); }
  static const unsigned char *singles(const ShmPtrIP_ &s) { return (const unsigned char *)s.pIpv6Single; }
  static const unsigned char *ranges(const ShmPtrIP_ &s) { return (const unsigned char *)s.pIpv6Range; }
  static uint64_t single_rows(const ShmPtrIP_ &s) { return s.uiIpv6SingleRows; }
  static uint64_t range_rows(const ShmPtrIP_ &s) { return s.uiIpv6RangeRows; }
  static const ipdata_single_t_ *single_props(const ShmPtrIP_ &s) { return s.pIpv6SingleProp; }
  static const ipdata_range_t_ *range_props(const ShmPtrIP_ &s) { return s.pIpv6RangeProp; }
  static const unsigned char *locations(const ShmPtrIP_ &s) { return s.pIpv6RangeLocation; }
};

namespace {

/* The last of rows lo..hi (lo <= hi) whose address at the row's start is
 * not above a, or lo when none is. */
template <class K>
inline unsigned long last_not_above(const unsigned char *table, size_t row_size, unsigned long lo, unsigned long hi,
                                    typename K::Value a) {
  unsigned long best = lo;
  while (lo <= hi) {
    unsigned long mid = lo + (hi - lo) / 2;
    if (K::at(table + row_size * mid) <= a) {
      best = mid;
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
}

/* Table of single addresses, rows lo..hi: 0 and the row that is a;
 * KVT1_ERR_DATANOTFOUND when every row from row 0 on is above a (the
 * search would go left of row 0); else KVT1_ERR_INVALIDPARAMETER. */
template <class K>
int search_single(const unsigned char *table, unsigned long lo, unsigned long hi, typename K::Value a,
                  ip_search_result_t_ *out) {
  if (hi < lo) return KVT1_ERR_INVALIDPARAMETER;
  unsigned long r = last_not_above<K>(table, K::kBytes, lo, hi, a);
  typename K::Value k = K::at(table + K::kBytes * r);
  if (k == a) {
    out->index = r;
    out->offset = 0;
    return 0;
  }
  return k > a && lo == 0 ? KVT1_ERR_DATANOTFOUND : KVT1_ERR_INVALIDPARAMETER;
}

/* Table of {first, last} ranges, rows lo..hi: 0, the row whose range
 * holds a and a's distance from its first address; the misses as above. */
template <class K>
int search_range(const unsigned char *table, unsigned long lo, unsigned long hi, typename K::Value a,
                 ip_search_result_t_ *out) {
  if (hi < lo) return KVT1_ERR_INVALIDPARAMETER;
  unsigned long r = last_not_above<K>(table, 2 * K::kBytes, lo, hi, a);
  typename K::Value f = K::at(table + 2 * K::kBytes * r), l = K::at(table + 2 * K::kBytes * r + K::kBytes);
  if (f <= a && a <= l) {
    out->index = r;
    out->offset = K::offset(a, f);
    return 0;
  }
  return f > a && lo == 0 ? KVT1_ERR_DATANOTFOUND : KVT1_ERR_INVALIDPARAMETER;
}

}  // namespace

int CCsMatchIPDB::find_ipv4_s(const unsigned char *table, unsigned long lo, unsigned long hi, void *address,
                              ip_search_result_t_ *out) {
  return search_single<IpV4Key_>(table, lo, hi, IpV4Key_::at(address), out);
}

int CCsMatchIPDB::find_ipv4_r(const unsigned char *table, unsigned long lo, unsigned long hi, void *address,
                              ip_search_result_t_ *out) {
  return search_range<IpV4Key_>(table, lo, hi, IpV4Key_::at(address), out);
}

int CCsMatchIPDB::find_ipv6_s(const unsigned short *table, unsigned long lo, unsigned long hi, void *address,
                              ip_search_result_t_ *out) {
  return search_single<IpV6Key_>((const unsigned char *)table, lo, hi, IpV6Key_::at(address), out);
}

int CCsMatchIPDB::find_ipv6_r(const unsigned short *table, unsigned long lo, unsigned long hi, void *address,
                              ip_search_result_t_ *out) {
  return search_range<IpV6Key_>((const unsigned char *)table, lo, hi, IpV6Key_::at(address), out);
}

int CCsMatchIPDB::ip_compare(unsigned short *a, unsigned short *b) {
  for (int i = 0; i < 8; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

/* ---- Search index ------------------------------------------------------------------
 * For each table of the current image, kept in the heap: the span from the
 * first row's (first) address to the last row's cut into 2^16 equal
 * buckets, and the first row of each bucket. A search looks up the
 * address's bucket (in cache) and runs over that bucket's rows in the
 * image, instead of walking the whole table through memory. For sorted
 * tables the answers are those of the search over the whole table; rows
 * out of order only make the windows wrong, never reach past the table. */

namespace {

const unsigned kBucketBits = 16;
const uint64_t kBuckets = 1ull << kBucketBits;

inline unsigned bit_length(uint32_t x) { return x ? 32 - (unsigned)__builtin_clz(x) : 0; }
inline unsigned bit_length(u128 x) {
  uint64_t hi = (uint64_t)(x >> 64), lo = (uint64_t)x;
  if (hi) return 128 - (unsigned)__builtin_clzll(hi);
  if (lo) return 64 - (unsigned)__builtin_clzll(lo);
  return 0;
}

template <class K>
void build_index(IpTableIndex_<typename K::Value> &ix, const unsigned char *table, uint64_t row_size, uint64_t rows) {
  ix = IpTableIndex_<typename K::Value>();
  if (table == nullptr || rows == 0 || rows > 0xFFFFFFFFull) return;
  ix.first = K::at(table);
  ix.last = K::at(table + row_size * (rows - 1));
  if (ix.last < ix.first) ix.last = ix.first;
  unsigned bits = bit_length(ix.last - ix.first);
  ix.shift = bits > kBucketBits ? bits - kBucketBits : 0;
  ix.bucket.assign(kBuckets + 1, (uint32_t)rows);
  uint64_t b = 0;
  for (uint64_t i = 0; i < rows && b < kBuckets; ++i) {
    typename K::Value k = K::at(table + row_size * i);
    uint64_t kb = k <= ix.first ? 0 : k > ix.last ? kBuckets - 1 : (uint64_t)((k - ix.first) >> ix.shift);
    if (kb >= kBuckets) kb = kBuckets - 1;
    while (b <= kb) ix.bucket[b++] = (uint32_t)i;
  }
}

/* The rows [*lo, *hi] that hold the address if any row does; false when
 * the address is below the first row (the whole-table search would end
 * at row 0 then). A range table's window starts one row early: the range
 * that holds the address may begin in an earlier bucket. */
template <class W>
inline bool index_window(const IpTableIndex_<W> &ix, W a, uint64_t rows, bool range, unsigned long *lo,
                         unsigned long *hi) {
  if (ix.bucket.empty()) {
    *lo = 0;
    *hi = (unsigned long)(rows - 1);
    return true;
  }
  if (a < ix.first) return false;
  uint64_t first, end;
  if (a > ix.last) {
    first = end = rows;  // past the last row: only the last row can hold it
  } else {
    uint64_t b = (uint64_t)((a - ix.first) >> ix.shift);
    first = ix.bucket[b];
    end = ix.bucket[b + 1];
  }
  if (range || first == end) first = first > 0 ? first - 1 : 0;
  if (end <= first) end = first + 1;
  if (end > rows) end = rows;
  if (first > end - 1) first = end - 1;
  *lo = (unsigned long)first;
  *hi = (unsigned long)(end - 1);
  return true;
}

/* The lines of the bytes at p, at most the first 256 bytes: a window
 * rarely spans more, and fetching the rest of a long one would only delay
 * the lines the search waits for. */
inline void prefetch_span(const unsigned char *p, uint64_t bytes) {
  const uintptr_t end = (uintptr_t)p + (bytes < 256 ? bytes : 256);
  for (uintptr_t line = (uintptr_t)p & ~(uintptr_t)63; line < end; line += 64) __builtin_prefetch((const void *)line);
}

inline uint64_t word_hash(uint32_t key, uint64_t mask) { return ((uint64_t)key * 0x9E3779B97F4A7C15ull >> 32) & mask; }

}  // namespace

void CCsMatchIPDB::build_search_index() {
  const ShmPtrIP_ &s = shm_;
  build_index<IpV4Key_>(index4_[0], s.pIpv4Single, 4, s.uiIpv4SingleRows);
  build_index<IpV4Key_>(index4_[1], s.pIpv4Range, 8, s.uiIpv4RangeRows);
  build_index<IpV6Key_>(index6_[0], (const unsigned char *)s.pIpv6Single, 16, s.uiIpv6SingleRows);
  build_index<IpV6Key_>(index6_[1], (const unsigned char *)s.pIpv6Range, 32, s.uiIpv6RangeRows);
  build_word_index();
}

/* The word index as an open-addressed table of key << 32 | ordinal (key 0,
 * never looked up, marks a free slot), each key with the ordinal the
 * image's own index search gives it, and the offset of each length's
 * first word in the word list. */
void CCsMatchIPDB::build_word_index() {
  word_slots_.clear();
  word_mask_ = 0;
  word_start_.clear();
  const ShmPtrIP_ &s = shm_;
  if (s.pWordCountList != nullptr) {
    uint64_t lengths = min_u64(s.uiWordCountListCount, kMaxWordLength);
    word_start_.resize(lengths + 1);
    uint64_t start = 0;
    for (uint64_t i = 0; i <= lengths; ++i) {
      word_start_[i] = start;
      if (i == lengths) break;
      uint32_t count;
      memcpy(&count, s.pWordCountList + 4 * i, 4);
      start += i * count;
    }
  }
  uint64_t n = s.nWordIdxCount;
  if (s.pWordIdx == nullptr || n == 0 || n > 0xFFFFFFFFull) return;
  uint64_t size = 16;
  while (size < 2 * n) size *= 2;
  word_slots_.assign(size, 0);
  word_mask_ = size - 1;
  // In an index of strictly ascending keys the search finds each key at
  // its own row; otherwise each key is asked of the search itself.
  bool ascending = true;
  uint32_t prev = 0;
  for (uint64_t i = 0; i < n && ascending; ++i) {
    ShmWordIdx_ row;
    memcpy(&row, s.pWordIdx + sizeof row * i, sizeof row);
    ascending = i == 0 || row.key > prev;
    prev = row.key;
  }
  for (uint64_t i = 0; i < n; ++i) {
    ShmWordIdx_ row;
    memcpy(&row, s.pWordIdx + sizeof row * i, sizeof row);
    if (row.key == 0) continue;
    uint64_t at = word_hash(row.key, word_mask_);
    while (word_slots_[at] != 0 && (uint32_t)(word_slots_[at] >> 32) != row.key) at = (at + 1) & word_mask_;
    if (word_slots_[at] != 0) continue;
    unsigned ordinal = row.ordinal;
    if (!ascending && binary_search(s.pWordIdx, 0, (unsigned)(n - 1), row.key, &ordinal) != 0) continue;
    word_slots_[at] = (uint64_t)row.key << 32 | ordinal;
  }
}

unsigned CCsMatchIPDB::word_ordinal(uint32_t key) const {
  if (key == 0 || word_slots_.empty()) return 0;
  for (uint64_t at = word_hash(key, word_mask_);; at = (at + 1) & word_mask_) {
    uint64_t slot = word_slots_[at];
    if (slot == 0) return 0;
    if ((uint32_t)(slot >> 32) == key) return (uint32_t)slot;
  }
}

/* ---- Look-ups ------------------------------------------------------------------ */

int CCsMatchIPDB::check_categorize(CUrlComponents &address, const char *ctgm_version, int, int, ip_match_r_ *result) {
  if (shm_.pShmHead == nullptr || shm_.pCategoryInfo == nullptr) {
    WriteLog(4, "check_categorize", match_msg::kSharedMemoryPointerIsNULL);
    return kNoImage;
  }
  if (address.is_ipv4format()) return check_categorize_ipv4(address.ipv4(), ctgm_version, result);
  if (address.is_ipv6format()) return check_categorize_ipv6(address.ipv6(), ctgm_version, result);
  return 0;
}

int CCsMatchIPDB::check_categorize_ipv4(const unsigned char *address, const char *ctgm_version, ip_match_r_ *result) {
  return lookup<IpV4Key_>(IpV4Key_::at(address), index4_, ctgm_version, result);
}

int CCsMatchIPDB::check_categorize_ipv6(const unsigned short *address, const char *ctgm_version, ip_match_r_ *result) {
  return lookup<IpV6Key_>(IpV6Key_::at(address), index6_, ctgm_version, result);
}

/* A window's rows, their property rows and group entries are all needed
 * for a hit: fetch them together. */
void CCsMatchIPDB::prefetch_window(int slot, const unsigned char *table, uint64_t row_size, const void *prop,
                                   unsigned long lo, unsigned long hi) {
  uint64_t n = (uint64_t)hi - lo + 1;
  prefetch_span(table + row_size * lo, row_size * n);
  prefetch_span((const unsigned char *)prop + kPropRowSize * lo, kPropRowSize * n);
  const GroupEntries &g = set_groups_[slot];
  if (hi < g.rows) prefetch_span(g.entries + kShmIpCategoryGroupRow * lo, kShmIpCategoryGroupRow * n);
}

template <class K>
int CCsMatchIPDB::lookup(typename K::Value a, const IpTableIndex_<typename K::Value> *index, const char *ctgm_version,
                         ip_match_r_ *result) {
  if (shm_.pShmHead == nullptr || shm_.pCategoryInfo == nullptr) {
    WriteLog(4, "check_categorize", match_msg::kSharedMemoryPointerIsNULL);
    return kNoImage;
  }
  const unsigned char *singles = K::singles(shm_), *ranges = K::ranges(shm_);
  const uint64_t single_rows = K::single_rows(shm_), range_rows = K::range_rows(shm_);
  const bool have_singles = singles != nullptr && single_rows != 0;
  const bool have_ranges = ranges != nullptr && range_rows != 0;
  // Both windows are known before either search: their rows are fetched
  // together rather than one memory wait after the other.
  unsigned long slo = 0, shi = 0, rlo = 0, rhi = 0;
  const bool sin = have_singles && index_window(index[0], a, single_rows, false, &slo, &shi);
  const bool rin = have_ranges && index_window(index[1], a, range_rows, true, &rlo, &rhi);
  if (sin) prefetch_window(K::kSlot, singles, K::kBytes, K::single_props(shm_), slo, shi);
  if (rin) prefetch_window(K::kSlot + 1, ranges, 2 * K::kBytes, K::range_props(shm_), rlo, rhi);
  ip_search_result_t_ hit;
  int rc = 0;
  if (have_singles) {
    rc = sin ? search_single<K>(singles, slo, shi, a, &hit) : KVT1_ERR_DATANOTFOUND;
    if (rc == 0) return fill_single(K::kSlot, ctgm_version, hit, &K::single_props(shm_)[hit.index], result);
  }
  if (have_ranges) {
    rc = rin ? search_range<K>(ranges, rlo, rhi, a, &hit) : KVT1_ERR_DATANOTFOUND;
    if (rc == 0)
      return fill_range(K::kSlot + 1, ctgm_version, hit, &K::range_props(shm_)[hit.index], K::locations(shm_), result);
  }
  return rc;
}

int CCsMatchIPDB::check_categorize_for_private_ip(CUrlComponents &address, const char *, int, int,
                                                  ip_match_r_ *result) {
  if (shm_.pShmHead == nullptr || shm_.pCategoryInfo == nullptr) {
    WriteLog(4, "check_categorize_for_private_ip", match_msg::kSharedMemoryPointerIsNULL);
    return kNoImage;
  }
  if (!private_ip_check_ || (!address.is_ipv4format() && !address.is_ipv6format()) || !is_private_ip_address(address))
    return 0;
  result->category[0] = kIpPrivateAddressCategory;
  result->category_2nd[0] = 0;
  result->category_3rd[0] = 0;
  result->age_rating[0] = 255;
  result->reputation[0] = 255;
  result->flag[0] = 0;
  result->volume_index[0] = 1;
  result->country_code_length[0] = 0;
  result->location_string_length[0] = 0;
  result->country_code[0][0] = '\0';
  result->location_string[0][0] = '\0';
  result->count = 1;
  return 0;
}

/* ---- Results ---------------------------------------------------------------------- */

int CCsMatchIPDB::fill_category_record(uint32_t record, ip_match_r_ *result, int item) {
  if (record >= shm_.uiCategoryCount) {
    WriteLog(1, "set_categorize_result", match_msg::kCategoryRecordIsNotInTheImage, record,
             (unsigned long long)shm_.uiCategoryCount);
    return KVT1_ERR_DATANOTFOUND;
  }
  ShmCategoryRecord_ c;
  memcpy(&c, shm_.pCategoryInfo + sizeof c * record, sizeof c);
  result->category[item] = (uint16_t)c.category;
  result->category_2nd[item] = (uint16_t)c.category2;
  result->category_3rd[item] = (uint16_t)c.category3;
  result->reputation[item] = c.reputation;
  result->age_rating[item] = c.age_rating;
  result->flag[item] = 0;
  return 0;
}

/* Writes the word of that length and ordinal into out (a 256-byte slot),
 * decoded, and returns its length; empty when the image does not hold it.
 * A byte without a code decodes to NUL: the text ends at the first one. */
size_t CCsMatchIPDB::word_at(int length, unsigned ordinal, char *out) {
  out[0] = '\0';
  if (length <= 0 || (uint64_t)length >= word_start_.size() || shm_.pWordList == nullptr) return 0;
  uint64_t start = word_start_[length] + (uint64_t)length * ordinal;
  if (start > shm_.uiWordListSize || (uint64_t)length > shm_.uiWordListSize - start) return 0;
  const unsigned char *in = shm_.pWordList + start;
  size_t n = (size_t)length, text = n;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = word_decode_[in[i]];
    out[i] = (char)c;
    if (c == 0 && text == n) text = i;
  }
  out[n] = '\0';
  return text;
}

void CCsMatchIPDB::fill_word(int length, uint32_t key, char *out, int32_t *out_length) {
  *out_length = (int32_t)word_at(length, length > 0 ? word_ordinal(key) : 0, out);
}

int CCsMatchIPDB::search_word(const unsigned char *word_list, const unsigned char *word_count_list, int length,
                              int ordinal, std::string &text) {
  text.clear();
  // Only the attached image's lists are bounded.
  if (word_list != shm_.pWordList || word_count_list != shm_.pWordCountList || ordinal < 0) return 0;
  char out[kMaxWordLength + 1];
  word_at(length, (unsigned)ordinal, out);
  text = out;
  return 0;
}

int CCsMatchIPDB::binary_search(const unsigned char *pairs, unsigned lo, unsigned hi, unsigned key, unsigned *ordinal) {
  *ordinal = 0;
  if (key == 0) return 1;
  int64_t l = lo, h = hi;
  while (l <= h) {
    int64_t mid = l + (h - l) / 2;
    ShmWordIdx_ row;
    memcpy(&row, pairs + sizeof row * (uint64_t)mid, sizeof row);
    if (row.key == key) {
      *ordinal = row.ordinal;
      return 0;
    }
    if (row.key < key)
      l = mid + 1;
    else
      h = mid - 1;
  }
  return 1;
}

static int group_table_slot(const char *table_name) {
  return table_name[1] == '4' ? (table_name[2] == 's' ? 0 : 1) : (table_name[2] == 's' ? 2 : 3);
}

static void copy_groups(const unsigned char *entry, int count, uint32_t *out) {
  for (int i = 0; i < count; ++i) out[i] = entry[i];
}

void CCsMatchIPDB::fill_category_groups(int slot, const char *ctgm_version, uint64_t index, ip_match_r_ *result,
                                        int item) {
  const int count = group_values_;
  result->category_group_count[item] = count;
  if (count < 1) return;
  // A requested version is tried first, the set's own last: when both
  // have a row the set's values end up in the item.
  long requested = read_version_text(ctgm_version);
  if (requested != 0 && requested != set_ctgm_version_) {
    const ExtraDynCatHead_ *row = find_group_row(kTableNames[slot], requested);
    if (row != nullptr && index < row->size / kShmIpCategoryGroupRow && ctgm_table_inside(row))
      copy_groups(shm_.pDataArea + row->address + index * kShmIpCategoryGroupRow, count, result->category_group[item]);
  }
  const GroupEntries &g = set_groups_[slot];
  if (index < g.rows) copy_groups(g.entries + index * kShmIpCategoryGroupRow, count, result->category_group[item]);
}

void CCsMatchIPDB::trace_result(const ip_match_r_ *r, int i) {
  if (trace_log_get_level() < 4) return;
  static const char *fn = "set_categorize_result";
  WriteLog(4, fn, match_msg::kRCategoryIndex, r->category[i]);
  WriteLog(4, fn, match_msg::kRCategory2ndIndex, r->category_2nd[i]);
  WriteLog(4, fn, match_msg::kRCategory3rdIndex, r->category_3rd[i]);
  WriteLog(4, fn, match_msg::kRAgeRatingIndex, r->age_rating[i]);
  WriteLog(4, fn, match_msg::kRReputationIndex, r->reputation[i]);
  WriteLog(4, fn, match_msg::kRVolumeIndexIndex, r->volume_index[i]);
  WriteLog(4, fn, match_msg::kRFlagIndex, r->flag[i]);
  WriteLog(4, fn, match_msg::kRCountryCodeLengthIndex, r->country_code_length[i]);
  WriteLog(4, fn, match_msg::kRLocationStringLengthIndex, r->location_string_length[i]);
  WriteLog(4, fn, match_msg::kRCountryCodeIndex, r->country_code[i]);
  WriteLog(4, fn, match_msg::kRLocationStringIndex, r->location_string[i]);
  WriteLog(4, fn, match_msg::kRCategoryGroupCountIndex, r->category_group_count[i]);
  for (int g = 0; g < r->category_group_count[i] && g < kMaxGroups; ++g)
    WriteLog(4, fn, match_msg::kRCategoryGroupIndex, g, (int)r->category_group[i][g]);
}

int CCsMatchIPDB::fill_single(int slot, const char *ctgm_version, const ip_search_result_t_ &hit,
                              const ipdata_single_t_ *row, ip_match_r_ *result) {
  ipdata_single_t_ p;
  memcpy(&p, row, sizeof p);
  if (int rc = fill_category_record(p.category_index, result, 0)) return rc;
  result->volume_index[0] = p.volume_index;
  fill_word(p.country_code_length, p.country_code_key, result->country_code[0], &result->country_code_length[0]);
  fill_word(p.location_length, p.location_key, result->location_string[0], &result->location_string_length[0]);
  result->count = 1;
  fill_category_groups(slot, ctgm_version, hit.index, result, 0);
  trace_result(result, 0);
  return 0;
}

int CCsMatchIPDB::fill_range(int slot, const char *ctgm_version, const ip_search_result_t_ &hit,
                             const ipdata_range_t_ *row, const unsigned char *location_table, ip_match_r_ *result) {
  ipdata_range_t_ p;
  memcpy(&p, row, sizeof p);
  if (int rc = fill_category_record(p.category_index, result, 0)) return rc;
  result->volume_index[0] = p.volume_index;
  uint64_t table_size = location_table == shm_.pIpv4RangeLocation   ? shm_.uiIpv4RangeLocationSize
                        : location_table == shm_.pIpv6RangeLocation ? shm_.uiIpv6RangeLocationSize
                                                                    : 0;
  // The address's entry of the range's location block; a distance past the
  // block's entries, or a block outside the table, gives empty texts.
  int country_len = 0, location_len = 0;
  uint32_t country_key = 0, location_key = 0;
  uint64_t L = p.location_count;
  uint64_t start = (uint64_t)p.location_position * 8;
  uint64_t h = (uint64_t)hit.offset;
  if (location_table != nullptr && hit.offset >= 0 && h < L && start <= table_size && L * 10 <= table_size - start) {
    const unsigned char *b = location_table + start;
    int32_t k;
    memcpy(&k, b + 4 * h, 4);
    country_key = (uint32_t)k;
    memcpy(&k, b + 4 * L + 4 * h, 4);
    location_key = (uint32_t)k;
    country_len = b[8 * L + h];
    location_len = b[9 * L + h];
  }
  fill_word(country_len, country_key, result->country_code[0], &result->country_code_length[0]);
  fill_word(location_len, location_key, result->location_string[0], &result->location_string_length[0]);
  result->count = 1;
  fill_category_groups(slot, ctgm_version, hit.index, result, 0);
  trace_result(result, 0);
  return 0;
}

int CCsMatchIPDB::set_categorize_result(const char *table_name, const char *ctgm_version, ip_search_result_t_ *hit,
                                        const ipdata_single_t_ *row, ip_match_r_ *result) {
  return fill_single(group_table_slot(table_name), ctgm_version, *hit, row, result);
}

int CCsMatchIPDB::set_categorize_result(const char *table_name, const char *ctgm_version, ip_search_result_t_ *hit,
                                        const ipdata_range_t_ *row, const unsigned char *location_table,
                                        ip_match_r_ *result) {
  return fill_range(group_table_slot(table_name), ctgm_version, *hit, row, location_table, result);
}

/* ---- Category groups over the IP pointer set ----------------------------------- */

int CCsMatchIPDB::get_category_group_count(const char *, int &count) {
  // Only the set's own CTGM table qualifies, whatever version is asked
  // for, so the count found at attach answers every request.
  if (shm_.pShmHead == nullptr || !have_ctgm_count_) return KVT1_ERR_DATANOTFOUND;
  count = ctgm_group_count_;
  return 0;
}

int CCsMatchIPDB::search_dyn_ctggrp(const ShmPtrIP_ *set, long version, int category, int *group) {
  return find_category_group(cat_ptrs(set), version, category, group);
}
