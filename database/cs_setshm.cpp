/* URL image builder: database file (fcdb.now, fcdbsmall.now, scdb.now) to
 * a READY image file. The database file is mapped read-only and walked
 * with bounds checks; the image is written under a fresh name and renamed
 * onto the requested path when it is whole. */
#include "database/cs_setshm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/db_format.h"
#include "database/db_messages.h"
#include "database/image_blocks.h"
#include "database/image_file.h"

namespace {

/* The first bytes of the database file land in ShmHeadEx_; whatever a
 * longer head brings beyond that stays within ShmHashHead_, which the
 * index step rewrites. */
constexpr uint64_t kHeadCopyMax = sizeof(ShmHeadEx_) + sizeof(ShmHashHead_);
/* The head-copy step takes the head length minus the two u32 fields and
 * the 8 bytes that make up ShmHeadEx_'s tail. */
constexpr uint32_t kHeadCopySkip = 16;
/* Version set and category-table index blocks start with a u64 row count. */
constexpr uint64_t kRowCountSize = 8;

// The head is assembled in a zeroed local and copied in, so fields not set here are written as
// zero. size counts the body alone, already padded by the callers, and not the head itself.
void write_block_head(unsigned char *at, uint64_t type, uint64_t size) {
  ExtraShmHead_ h;
  memset(&h, 0, sizeof(h));
  memcpy(h.magic, kShmBlockMagic, sizeof(h.magic));
  h.uiDataType = type;
  h.uiDataSize = size;
  memcpy(at, &h, sizeof(h));
}

}  // namespace

// Computes addresses only and reads nothing from the image, so it also works on one that is still
// being filled. The memset leaves the block pointers and row counts at zero; ReadExtraData sets
// them later. data_length is rounded to a multiple of 8 and moves every region behind the data
// area by that amount. The result is the size of the fixed regions including that data.
long CCsSetshm::SetShmPtr(const void *image, unsigned long data_length, ShmPtrHash_ *ptrs) {
  const unsigned char *base = static_cast<const unsigned char *>(image);
  uint64_t d = shm_round8(data_length);
  memset(ptrs, 0, sizeof(*ptrs));
  ptrs->pShmHead = reinterpret_cast<const ShmHead_ *>(base);
  ptrs->pDataArea = base + kShmHeadSize;
  ptrs->pShmHeadEx = reinterpret_cast<const ShmHeadEx_ *>(base + kShmUrlHeadExOffset + d);
  ptrs->pShmHashHead = reinterpret_cast<const ShmHashHead_ *>(base + kShmUrlHashHeadOffset + d);
  ptrs->pHashMap = reinterpret_cast<const uint32_t *>(base + kShmUrlBucketOffset + d);
  ptrs->pExtraShmHead = reinterpret_cast<const ExtraShmHead_ *>(base + shm_url_first_block_offset() + d);
  return static_cast<long>(shm_url_basic_size() + d);
}

int CCsSetshm::CreateNewShm(std::string &db_file, std::string &image_file) {
  return CreateNewShm_MMAP(db_file, image_file);
}

/* Counting walk: the counts of the hash region. A record list that ends
 * (a foreign kind marker, or the end of the file) before the two index
 * records is a missing or cut list, not an empty database: built, it
 * would replace a working image with one that answers nothing. */
int CCsSetshm::CheckExtraUrlData(const uint8_t *data, uint64_t size, ShmHashHead_ *hash_head,
                                 const std::string &db_file) {
  // ReadHead has to succeed before Start, and the walk then runs over the records behind the head.
  // The counts come from the record headers as the file states them, so create_hash_index compares
  // hash_count with the rows really copied before using it.
  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkCount, "CheckExtraUrlData");
  bool has_idx = false, has_info = false;
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    switch (db_url_record_kind(r.name)) {
      case kDbKindHashIdx:
        // body_size serves as a row count here; the byte length of a body is body_length, which
        // the other two passes use. If a record occurs twice, the later one sets the count.
        hash_head->hash_count = r.header.body_size;
        has_idx = true;
        break;
      case kDbKindHashInfo:
        hash_head->hash_info_count = r.header.body_size;
        has_info = true;
        break;
      case kDbKindCategoryInfo: hash_head->category_info_count = r.header.body_size; break;
      case kDbKindPathInfo:
        hash_head->path_info_count = r.header.body_size;
        hash_head->path_info_length = r.header.body_size2;
        break;
      default: break;
    }
  }
  // Next also returns false on a damaged record, so the status has to be read before the
  // missing-record test. Otherwise a read error would be reported as an absent index.
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  if (!has_idx || !has_info) {
    const char *missing = !has_idx && !has_info ? "hash_idx and hash_info" : !has_idx ? "hash_idx" : "hash_info";
    WriteLog(1, "CheckExtraUrlData", db_msg::kNoIndexRecord, db_file.c_str(), missing, (unsigned long long)w.offset());
    return SETSHM_ERR_RECORDS;
  }
  return 0;
}

/* Size walk: the bytes the blocks will take, the version set rows and the
 * number of category tables. */
int CCsSetshm::CheckExtraData(const uint8_t *data, uint64_t size, uint64_t *extra_size, CountOfDynCat_ *counts) {
  // The sum must match what ReadExtraData consumes, record by record, because the image file is
  // created at this size. A new block kind or a changed layout has to be added to both functions.
  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkCheck, "CheckExtraData");
  uint64_t extra = 0;
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    DbRecordKind kind = db_url_record_kind(r.name);
    if (url_block_kind_by_record(kind) == nullptr && kind != kDbKindVersionSet && kind != kDbKindCategoryTable)
      continue;
    uint64_t before = extra;
    /* Bodies lie inside the file (the walker checks that), so these sums
     * stay far below 2^64. */
    uint64_t padded = shm_round8(r.body_length);
    // Bodies are padded to 8 bytes so that the next block head stays aligned: a 13-byte body takes
    // 16 bytes plus its head.
    extra += kShmBlockHeadSize + padded;
    if (kind == kDbKindVersionSet) {
      extra += kRowCountSize;
      counts->uiVersionSetRows = r.body_length / kVersionSetEntrySize;
    } else if (kind == kDbKindCategoryTable) {
      // The first category table also pays for the index block shared by all tables: one head and
      // one row count. Each table then adds one index row. Three tables therefore cost four block
      // heads, one count, three rows and three padded bodies.
      if (counts->uiDynCategoryCount == 0) extra += kShmBlockHeadSize + kRowCountSize;
      extra += sizeof(ExtraDynCatHead_);
      counts->uiDynCategoryCount++;
    }
    WriteLog(4, "CheckExtraData", db_msg::kExtraSize, (unsigned long long)before, (unsigned long long)extra,
             (unsigned long long)(extra - before), (unsigned long long)(padded - r.body_length));
  }
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  *extra_size = extra;
  return 0;
}

/* Read pass: copies the bodies into blocks behind the hash region. */
int CCsSetshm::ReadExtraData(const uint8_t *data, uint64_t size, const CountOfDynCat_ &counts, unsigned char *image,
                             ShmPtrHash_ *ptrs, uint64_t image_length) {
  // ptrs must come from SetShmPtr on this same image, since the start of the blocks is derived
  // from it. cursor is an offset from the image start, while origin is the base for the table
  // addresses stored in the index.
  unsigned char *base = image;
  const uint64_t first_block = static_cast<uint64_t>(reinterpret_cast<const unsigned char *>(ptrs->pExtraShmHead) -
                                                     reinterpret_cast<const unsigned char *>(ptrs->pShmHead));
  unsigned char *origin = base + first_block;
  uint64_t cursor = first_block;
  // Collects, through the take calls below, the byte sizes of the two hash blocks, from which the
  // row limit is computed after the walk.
  UrlBlockSlots_ slots = {ptrs, 0, 0};
  ExtraDynCatHead_ *index_rows = nullptr;
  uint64_t tables_written = 0;
  /* The size walk saw the same bytes, so this only guards the arithmetic. */
  auto no_room = [&]() {
    WriteLog(1, "ReadExtraData", db_msg::kNoRoom, (unsigned long long)cursor, (unsigned long long)image_length);
    return SETSHM_ERR_RECORDS;
  };

  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkRead, "ReadExtraData");
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    DbRecordKind kind = db_url_record_kind(r.name);
    uint64_t padded = shm_round8(r.body_length);
    if (const UrlBlockKind_ *k = url_block_kind_by_record(kind)) {
      // Room is tested before anything is written and cursor moves only afterwards, so cursor does
      // not pass image_length and the unsigned subtraction cannot wrap.
      if (image_length - cursor < kShmBlockHeadSize + padded) return no_room();
      write_block_head(base + cursor, k->type, padded);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      memcpy(at, r.body, r.body_length);
      k->take(slots, at, padded);
      cursor += kShmBlockHeadSize + padded;
    } else if (kind == kDbKindVersionSet) {
      if (image_length - cursor < kShmBlockHeadSize + kRowCountSize + padded) return no_room();
      // The row count is part of the body, so the size in the block head includes its 8 bytes.
      // Readers find the count first and the entries directly behind it.
      write_block_head(base + cursor, kShmTypeVersionSet, padded + kRowCountSize);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      coding::store_u64(at, counts.uiVersionSetRows);
      memcpy(at + kRowCountSize, r.body, r.body_length);
      ptrs->pVersionSetCount = reinterpret_cast<const uint64_t *>(at);
      ptrs->pVersionSet = reinterpret_cast<const VersionSetEntry_ *>(at + kRowCountSize);
      ptrs->uiVersionSetRows = r.body_length / kVersionSetEntrySize;
      cursor += kShmBlockHeadSize + kRowCountSize + padded;
    } else if (kind == kDbKindCategoryTable) {
      // The index block precedes the table blocks, so it is reserved at the first table for the
      // full number counted by the size walk. Its rows are filled one at a time as the tables
      // arrive.
      if (index_rows == nullptr) {
        uint64_t index_size = sizeof(ExtraDynCatHead_) * counts.uiDynCategoryCount + kRowCountSize;
        if (image_length - cursor < kShmBlockHeadSize + index_size) return no_room();
        write_block_head(base + cursor, kShmTypeDynCategoryIdx, index_size);
        unsigned char *at = base + cursor + kShmBlockHeadSize;
        coding::store_u64(at, counts.uiDynCategoryCount);
        ptrs->pDynCategoryCount = reinterpret_cast<const uint64_t *>(at);
        index_rows = reinterpret_cast<ExtraDynCatHead_ *>(at + kRowCountSize);
        ptrs->pDynCategoryIdx = index_rows;
        ptrs->uiDynCategoryRows = counts.uiDynCategoryCount;
        cursor += kShmBlockHeadSize + index_size;
      }
      // Keeps the row write below inside the reserved index, should the walk meet more tables than
      // were counted.
      if (tables_written >= counts.uiDynCategoryCount) return no_room();
      if (image_length - cursor < kShmBlockHeadSize + padded) return no_room();
      // Tables get consecutive block types in file order: the first has kShmTypeDynCategoryFirst,
      // the second that value plus 1. Index row n therefore describes the block with type First +
      // n.
      write_block_head(base + cursor, kShmTypeDynCategoryFirst + tables_written, padded);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      ExtraDynCatHead_ row;
      memset(&row, 0, sizeof(row));
      // The record name carries both keys: its first four characters are the id, the rest a
      // decimal version. A tail of "12" gives version 12, and a tail that does not start with a
      // number gives 0.
      memcpy(row.id, r.name.data(), 4);
      row.version = strtoll(r.name.c_str() + 4, nullptr, 10);
      // An offset from the first block to the table's body, past its head. Being relative, it
      // holds at whatever address the image is mapped later.
      row.address = static_cast<uint64_t>(at - origin);
      // The unpadded length, unlike the size in the block head, so a reader of the index knows
      // where the real data ends.
      row.size = r.body_length;
      memcpy(&index_rows[tables_written], &row, sizeof(row));
      WriteLog(3, "ReadExtraData", db_msg::kDynCatHead, row.id, (long long)row.version, (unsigned long long)row.address,
               (unsigned long long)row.size);
      memcpy(at, r.body, r.body_length);
      ptrs->pDynCategoryData = at;
      WriteLog(3, "ReadExtraData", db_msg::kDynCategoryData, (unsigned long long)(at - origin));
      tables_written++;
      cursor += kShmBlockHeadSize + padded;
    }
  }
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  // Hashes and domain records are parallel arrays addressed by the same row number, so the shorter
  // one sets the limit. With 100 hashes and 98 records, uiHashCount is 98 and both arrays can be
  // read at any row below it.
  const uint64_t hash_rows = slots.hash_idx_size / sizeof(uint64_t);
  const uint64_t info_rows = slots.hash_info_size / sizeof(ShmDomainRecord_);
  ptrs->uiHashCount = hash_rows < info_rows ? hash_rows : info_rows;
  ptrs->uiImageLength = image_length;
  ptrs->uiExtraLength = image_length - static_cast<uint64_t>(origin - base);
  return 0;
}

/* Bucket table and path-list links. The counts come from the file, so
 * they are checked against the blocks actually written. */
int CCsSetshm::create_hash_index(unsigned char *image, ShmPtrHash_ *ptrs, const ShmHashHead_ &hash_head) {
  // Needs the pointers and uiHashCount that ReadExtraData set. It fills the bucket table and
  // rewrites the link of each domain record that has a path list, both directly in the image.
  WriteLog(3, "create_hash_index", db_msg::kHashIndexStart);
  const unsigned char *head = reinterpret_cast<const unsigned char *>(ptrs->pShmHead);
  // The pointer set is read-only, so writable addresses are formed from the same offsets within
  // image.
  unsigned char *hash_map = image + (reinterpret_cast<const unsigned char *>(ptrs->pHashMap) - head);
  unsigned char *hash_info = ptrs->pHashInfo_hash ? image + (ptrs->pHashInfo_hash - head) : nullptr;
  // Filling with 0xFF makes every bucket read as kShmBucketEmpty until a row is entered. The loop
  // below and walk_prepared both test for that value.
  memset(hash_map, 0xFF, shm_url_bucket_table_size());
  uint64_t n = hash_head.hash_count;
  // The first test keeps row numbers inside both hash blocks, and for a nonzero count it also
  // implies that both blocks exist. The second keeps a row number from being equal to the empty
  // marker.
  if (n > ptrs->uiHashCount || n >= kShmBucketEmpty) {
    WriteLog(1, "create_hash_index",
             "Hash count does not fit the hash blocks. count = %llu, hash_idx and hash_info rows = %llu",
             (unsigned long long)n, (unsigned long long)ptrs->uiHashCount);
    return SETSHM_ERR_RECORDS;
  }
  ShmHashBucket_ *buckets = reinterpret_cast<ShmHashBucket_ *>(hash_map);
  const unsigned shift = shm_url_bucket_shift();
  // Byte offset of the next unclaimed path list. The lists lie in path_info in the order of the
  // records that own them, so the loop must visit records in ascending order and measure every
  // list to find the next.
  uint64_t o = 0;
  for (uint64_t i = 0; i < n; i++) {
    // The top bits of the hash select the bucket, with the same shift the matcher uses. A bucket
    // keeps its lowest and highest row: rows 4, 5 and 9 give the range 4 to 9. The walk compares
    // full hashes within the range, so foreign rows 6 to 8 are skipped.
    uint64_t b = ptrs->pHashIdx_hash[i] >> shift;
    if (buckets[b].first == kShmBucketEmpty) buckets[b].first = static_cast<uint32_t>(i);
    buckets[b].last = static_cast<uint32_t>(i);

    unsigned char *rec = hash_info + i * sizeof(ShmDomainRecord_);
    // Without a path list the link already holds a category index, which offer_record uses
    // directly. It must stay untouched, and no list is consumed.
    if ((rec[2] & kShmDomainHasPathList) == 0) continue;
    uint64_t avail = ptrs->pPathInfo ? ptrs->uiPathInfoSize : 0;
    // o is compared with avail first because the subtraction after it would wrap. The last test
    // keeps the link, counted in units of 8 bytes, within 32 bits.
    if (o > avail || avail - o < sizeof(ShmPathListHead_) || o / 8 > 0xFFFFFFFFull) {
      WriteLog(1, "create_hash_index", "Path list of domain record %llu lies outside path_info. offset = %llu",
               (unsigned long long)i, (unsigned long long)o);
      return SETSHM_ERR_RECORDS;
    }
    const unsigned char *list = ptrs->pPathInfo + o;
    int32_t e = static_cast<int32_t>(coding::load_u32(list + 4));
    uint64_t len = sizeof(ShmPathListHead_);
    for (int32_t k = 0; k < e; k++) {
      // The two length bytes must lie inside the block before they are read; the test after them
      // covers the whole entry. As len grows only after both pass, avail - o - len stays
      // nonnegative.
      if (avail - o - len < 2) {
        WriteLog(1, "create_hash_index", "Path list of domain record %llu runs past path_info.", (unsigned long long)i);
        return SETSHM_ERR_RECORDS;
      }
      uint64_t m = coding::load_u16(list + len);
      if (avail - o - len < kShmPathEntryOverhead + m) {
        WriteLog(1, "create_hash_index", "Path list of domain record %llu runs past path_info.", (unsigned long long)i);
        return SETSHM_ERR_RECORDS;
      }
      len += kShmPathEntryOverhead + m;
    }
    // Lists start on multiples of 8, which lets the link store o / 8; walk_prepared multiplies it
    // back. A 30-byte list at offset 64 gets link 8, and the next list starts at 96.
    len = shm_round8(len);
    coding::store_u32(rec + 4, static_cast<uint32_t>(o / 8));
    o += len;
  }
  WriteLog(3, "create_hash_index", db_msg::kHashIndexEnd);
  return 0;
}

int CCsSetshm::CreateNewShm_MMAP(std::string &db_file, std::string &image_file) {
  static const char *fn = "CreateNewShm_MMAP";
  WriteLog(3, fn, db_msg::kStartUrl, db_file.c_str());
  WriteLog(4, fn, db_msg::kCreatingImage, image_file.c_str());

  DbFileMap db;
  if (int err = db.Open(db_file)) {
    // A small database that cannot be opened counts as success and builds no image, so SETSHM_OK
    // does not prove that image_file was written.
    if (IsSmallDB()) {
      WriteLog(2, fn, db_msg::kCannotOpenSmall, db_file.c_str(), err, strerror(err));
      return SETSHM_OK;
    }
    WriteLog(1, fn, db_msg::kCannotOpenUrl, db_file.c_str(), err, strerror(err));
    return SETSHM_ERR_DBOPEN;
  }
  const uint8_t *data = db.data();
  uint64_t size = db.size();

  /* The head: version, head length, second count. */
  DbFileHead_ dbhead;
  {
    DbFileWalker w(data, size);
    if (w.ReadHead(&dbhead) != 0) {
      WriteLog(1, fn, db_msg::kCannotReadUrl, db_file.c_str(), EIO);
      return SETSHM_ERR_DBHEAD;
    }
  }
  ShmHead_ head;
  memset(&head, 0, sizeof(head));
  head.status = kShmStatusBuilding;
  memcpy(head.version, dbhead.version, kShmVersionLength);
  memcpy(head.marker, kShmFormatMarker, sizeof(head.marker));

  ShmHashHead_ hash_head;
  memset(&hash_head, 0, sizeof(hash_head));
  // Both counting passes run before the image file is created: the size has to be known by then,
  // and a damaged database is rejected without a temporary file.
  if (CheckExtraUrlData(data, size, &hash_head, db_file) != 0) return SETSHM_ERR_RECORDS;
  uint64_t extra_size = 0;
  CountOfDynCat_ counts = {0, 0};
  if (CheckExtraData(data, size, &extra_size, &counts) != 0) return SETSHM_ERR_RECORDS;
  WriteLog(4, fn, db_msg::kExtraTotal, (unsigned long long)extra_size);

  long page = sysconf(_SC_PAGESIZE);
  // Also covers sysconf failing with -1, which would otherwise wrap in the unsigned sum below.
  if (page < static_cast<long>(kShmHeadSize)) page = 4096;
  uint64_t length = extra_size + static_cast<uint64_t>(page) + shm_url_basic_size();
  WriteLog(4, fn, db_msg::kImageSize, (unsigned long long)length);

  ImageFileBuild out(fn);
  if (int rc = out.Create(image_file, length, &head, sizeof(head))) return rc;
  void *map = out.data();
  unsigned char *base = static_cast<unsigned char *>(map);
  memcpy(base, &head, sizeof(head)); /* status 0, version, marker, zero to 31 */
  ShmPtrHash_ ptrs;
  // A URL image has no data area of its own here, so the length is 0 and the regions sit at their
  // fixed offsets.
  SetShmPtr(map, 0, &ptrs);

  int result = SETSHM_OK;
  /* The file's first head length - 16 bytes go to offset 32. */
  if (dbhead.head_length < kHeadCopySkip) {
    WriteLog(1, fn, db_msg::kMainPartUrlFailed, 0, strerror(0),
             static_cast<int>(dbhead.head_length) - static_cast<int>(kHeadCopySkip), 0);
    result = SETSHM_ERR_COPYHEAD;
  } else {
    // The test above keeps this subtraction from wrapping. A head length of 40 copies 24 bytes;
    // the two caps then limit the copy to its target region and to the bytes the file has.
    uint64_t want = dbhead.head_length - kHeadCopySkip;
    if (want > kHeadCopyMax) want = kHeadCopyMax;
    if (want > size) want = size;
    memcpy(base + kShmUrlHeadExOffset, data, want);
  }

  if (result == SETSHM_OK) {
    WriteLog(3, fn, db_msg::kUrlDataRead);
    if (extra_size != 0) {
      result = ReadExtraData(data, size, counts, base, &ptrs, length);
      if (result != 0) {
        WriteLog(1, fn, db_msg::kReadExtraFailed);
      } else {
        // Has to follow the head copy, which may have run into this region, and the counts written
        // here replace whatever it left.
        memcpy(base + (reinterpret_cast<const unsigned char *>(ptrs.pShmHashHead) - base), &hash_head,
               sizeof(hash_head));
        result = create_hash_index(base, &ptrs, hash_head);
      }
    }
    // Set last, after all blocks and the index are in place. Until then the status byte says
    // building, so an unfinished image is not marked ready.
    if (result == SETSHM_OK) base[0] = kShmStatusReady;
  }

  if (result != SETSHM_OK) return result; /* out removes the temporary file */
  return out.Commit();
}
