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
#include "database/db_format.h"

namespace {

/* Image files are readable by every process that queries them but
 * writable only by their owner. */
constexpr mode_t kImageFileMode = 0644;
/* The zero fill goes out in chunks of whole pages. */
constexpr size_t kFillChunkPages = 64;
/* The first bytes of the database file land in ShmHeadEx_; whatever a
 * longer head brings beyond that stays within ShmHashHead_, which the
 * index step rewrites. */
constexpr uint64_t kHeadCopyMax = sizeof(ShmHeadEx_) + sizeof(ShmHashHead_);

inline void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
inline void put_u64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }
inline uint32_t get_u32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint16_t get_u16(const unsigned char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

void write_block_head(unsigned char *at, uint64_t type, uint64_t size) {
  ExtraShmHead_ h;
  memset(&h, 0, sizeof(h));
  memcpy(h.magic, kShmBlockMagic, 4);
  h.uiDataType = type;
  h.uiDataSize = size;
  memcpy(at, &h, sizeof(h));
}

/* Writes the whole buffer; false on any failure. */
bool write_all(int fd, const unsigned char *buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

/* Kinds copied into a block of their own type, one to one. */
bool is_url_block_kind(DbRecordKind k) {
  return k == kDbKindHashIdx || k == kDbKindHashInfo || k == kDbKindCategoryInfo || k == kDbKindPathInfo ||
         k == kDbKindTldConv || k == kDbKindTldConv2;
}

}  // namespace

long CCsSetshm::SetShmPtr(void *image, unsigned long data_length, ShmPtrHash_ *ptrs) {
  unsigned char *base = static_cast<unsigned char *>(image);
  uint64_t d = shm_round8(data_length);
  memset(ptrs, 0, sizeof(*ptrs));
  ptrs->pShmHead = reinterpret_cast<ShmHead_ *>(base);
  ptrs->pDataArea = base + kShmHeadSize;
  ptrs->pShmHeadEx = reinterpret_cast<ShmHeadEx_ *>(base + kShmUrlHeadExOffset + d);
  ptrs->pShmHashHead = reinterpret_cast<ShmHashHead_ *>(base + kShmUrlHashHeadOffset + d);
  ptrs->pHashMap = reinterpret_cast<uint32_t *>(base + kShmUrlBucketOffset + d);
  ptrs->pExtraShmHead = reinterpret_cast<ExtraShmHead_ *>(base + kShmUrlFirstBlockOffset + d);
  return static_cast<long>(kShmUrlBasicSize + d);
}

int CCsSetshm::CreateNewShm(std::string &db_file, std::string &image_file) {
  return CreateNewShm_MMAP(db_file, image_file);
}

/* Counting walk: the counts of the hash region. */
int CCsSetshm::CheckExtraUrlData(const uint8_t *data, uint64_t size, ShmHashHead_ *hash_head) {
  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkCount, "CheckExtraUrlData");
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    switch (db_url_record_kind(r.name)) {
      case kDbKindHashIdx:
        hash_head->hash_count = r.header.body_size;
        break;
      case kDbKindHashInfo:
        hash_head->hash_info_count = r.header.body_size;
        break;
      case kDbKindCategoryInfo:
        hash_head->category_info_count = r.header.body_size;
        break;
      case kDbKindPathInfo:
        hash_head->path_info_count = r.header.body_size;
        hash_head->path_info_length = r.header.body_size2;
        break;
      default:
        break;
    }
  }
  return w.status() != 0 ? SETSHM_ERR_RECORDS : 0;
}

/* Size walk: the bytes the blocks will take, the version set rows and the
 * number of category tables. */
int CCsSetshm::CheckExtraData(const uint8_t *data, uint64_t size, uint64_t *extra_size, CountOfDynCat_ *counts) {
  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkCheck, "CheckExtraData");
  uint64_t extra = 0;
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    DbRecordKind kind = db_url_record_kind(r.name);
    if (!is_url_block_kind(kind) && kind != kDbKindVersionSet && kind != kDbKindCategoryTable) continue;
    uint64_t before = extra;
    /* Bodies lie inside the file (the walker checks that), so these sums
     * stay far below 2^64. */
    uint64_t padded = shm_round8(r.body_length);
    extra += kShmBlockHeadSize + padded;
    if (kind == kDbKindVersionSet) {
      extra += 8;
      counts->uiVersionSetRows = r.body_length / kVersionSetEntrySize;
    } else if (kind == kDbKindCategoryTable) {
      if (counts->uiDynCategoryCount == 0) extra += kShmBlockHeadSize + 8;
      extra += sizeof(ExtraDynCatHead_);
      counts->uiDynCategoryCount++;
    }
    WriteLog(4, "CheckExtraData", "ExtraSize = before:%llu , after:%llu , delta:%llu (padding = %llu)",
             (unsigned long long)before, (unsigned long long)extra, (unsigned long long)(extra - before),
             (unsigned long long)(padded - r.body_length));
  }
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  *extra_size = extra;
  return 0;
}

/* Read pass: copies the bodies into blocks behind the hash region. */
int CCsSetshm::ReadExtraData(const uint8_t *data, uint64_t size, const CountOfDynCat_ &counts, ShmPtrHash_ *ptrs,
                             uint64_t image_length) {
  unsigned char *base = reinterpret_cast<unsigned char *>(ptrs->pShmHead);
  unsigned char *origin = reinterpret_cast<unsigned char *>(ptrs->pExtraShmHead);
  uint64_t cursor = static_cast<uint64_t>(origin - base);
  uint64_t hash_idx_size = 0, hash_info_size = 0;
  ExtraDynCatHead_ *index_rows = nullptr;
  uint64_t tables_written = 0;
  /* The size walk saw the same bytes, so this only guards the arithmetic. */
  auto no_room = [&]() {
    WriteLog(1, "ReadExtraData", "Extra data does not fit the image. offset = %llu, length = %llu",
             (unsigned long long)cursor, (unsigned long long)image_length);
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
    if (is_url_block_kind(kind)) {
      if (image_length - cursor < kShmBlockHeadSize + padded) return no_room();
      write_block_head(base + cursor, db_record_block_type(kind), padded);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      memcpy(at, r.body, r.body_length);
      switch (kind) {
        case kDbKindHashIdx:
          ptrs->pHashIdx_hash = reinterpret_cast<uint64_t *>(at);
          hash_idx_size = padded;
          break;
        case kDbKindHashInfo:
          ptrs->pHashInfo_hash = at;
          hash_info_size = padded;
          break;
        case kDbKindCategoryInfo:
          ptrs->pCategoryInfo = at;
          ptrs->uiCategoryCount = padded / sizeof(ShmCategoryRecord_);
          break;
        case kDbKindPathInfo:
          ptrs->pPathInfo = at;
          ptrs->uiPathInfoSize = padded;
          break;
        case kDbKindTldConv:
          ptrs->pTranslateTable = at;
          ptrs->uiTranslateTableSize = padded;
          break;
        default:
          ptrs->pTranslateTable2 = at;
          ptrs->uiTranslateTable2Size = padded;
          break;
      }
      cursor += kShmBlockHeadSize + padded;
    } else if (kind == kDbKindVersionSet) {
      if (image_length - cursor < kShmBlockHeadSize + 8 + padded) return no_room();
      write_block_head(base + cursor, kShmTypeVersionSet, padded + 8);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      put_u64(at, counts.uiVersionSetRows);
      memcpy(at + 8, r.body, r.body_length);
      ptrs->pVersionSetCount = reinterpret_cast<uint64_t *>(at);
      ptrs->pVersionSet = reinterpret_cast<VersionSetEntry_ *>(at + 8);
      ptrs->uiVersionSetRows = r.body_length / kVersionSetEntrySize;
      cursor += kShmBlockHeadSize + 8 + padded;
    } else if (kind == kDbKindCategoryTable) {
      if (index_rows == nullptr) {
        uint64_t index_size = sizeof(ExtraDynCatHead_) * counts.uiDynCategoryCount + 8;
        if (image_length - cursor < kShmBlockHeadSize + index_size) return no_room();
        write_block_head(base + cursor, kShmTypeDynCategoryIdx, index_size);
        unsigned char *at = base + cursor + kShmBlockHeadSize;
        put_u64(at, counts.uiDynCategoryCount);
        ptrs->pDynCategoryCount = reinterpret_cast<uint64_t *>(at);
        index_rows = reinterpret_cast<ExtraDynCatHead_ *>(at + 8);
        ptrs->pDynCategoryIdx = index_rows;
        ptrs->uiDynCategoryRows = counts.uiDynCategoryCount;
        cursor += kShmBlockHeadSize + index_size;
      }
      if (tables_written >= counts.uiDynCategoryCount) return no_room();
      if (image_length - cursor < kShmBlockHeadSize + padded) return no_room();
      write_block_head(base + cursor, kShmTypeDynCategoryFirst + tables_written, padded);
      unsigned char *at = base + cursor + kShmBlockHeadSize;
      ExtraDynCatHead_ row;
      memset(&row, 0, sizeof(row));
      memcpy(row.id, r.name.data(), 4);
      row.version = strtoll(r.name.c_str() + 4, nullptr, 10);
      row.address = static_cast<uint64_t>(at - origin);
      row.size = r.body_length;
      memcpy(&index_rows[tables_written], &row, sizeof(row));
      WriteLog(3, "ReadExtraData", "ExtraDynCatHead: id = %s, version = %lld, address = %llu, size = %llu", row.id,
               (long long)row.version, (unsigned long long)row.address, (unsigned long long)row.size);
      memcpy(at, r.body, r.body_length);
      ptrs->pDynCategoryData = at;
      WriteLog(3, "ReadExtraData", "pShmPtr->pDynCategoryData = %llu", (unsigned long long)(at - origin));
      tables_written++;
      cursor += kShmBlockHeadSize + padded;
    }
  }
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  ptrs->uiHashCount = hash_idx_size / 8 < hash_info_size / sizeof(ShmDomainRecord_)
                          ? hash_idx_size / 8
                          : hash_info_size / sizeof(ShmDomainRecord_);
  ptrs->uiImageLength = image_length;
  ptrs->uiExtraLength = image_length - static_cast<uint64_t>(origin - base);
  return 0;
}

/* Bucket table and path-list links. The counts come from the file, so
 * they are checked against the blocks actually written. */
int CCsSetshm::create_hash_index(ShmPtrHash_ *ptrs, const ShmHashHead_ &hash_head) {
  WriteLog(3, "create_hash_index", "Start create hash index ");
  memset(ptrs->pHashMap, 0xFF, kShmBucketTableSize);
  uint64_t n = hash_head.hash_count;
  if (n > ptrs->uiHashCount || n >= kShmBucketEmpty) {
    WriteLog(1, "create_hash_index",
             "Hash count does not fit the hash blocks. count = %llu, hash_idx and hash_info rows = %llu",
             (unsigned long long)n, (unsigned long long)ptrs->uiHashCount);
    return SETSHM_ERR_RECORDS;
  }
  ShmHashBucket_ *buckets = reinterpret_cast<ShmHashBucket_ *>(ptrs->pHashMap);
  uint64_t o = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t b = ptrs->pHashIdx_hash[i] >> kShmBucketShift;
    if (buckets[b].first == kShmBucketEmpty) buckets[b].first = static_cast<uint32_t>(i);
    buckets[b].last = static_cast<uint32_t>(i);

    unsigned char *rec = ptrs->pHashInfo_hash + i * sizeof(ShmDomainRecord_);
    if ((rec[2] & kShmDomainHasPathList) == 0) continue;
    uint64_t avail = ptrs->pPathInfo ? ptrs->uiPathInfoSize : 0;
    if (o > avail || avail - o < sizeof(ShmPathListHead_) || o / 8 > 0xFFFFFFFFull) {
      WriteLog(1, "create_hash_index", "Path list of domain record %llu lies outside path_info. offset = %llu",
               (unsigned long long)i, (unsigned long long)o);
      return SETSHM_ERR_RECORDS;
    }
    const unsigned char *list = ptrs->pPathInfo + o;
    int32_t e = static_cast<int32_t>(get_u32(list + 4));
    uint64_t len = sizeof(ShmPathListHead_);
    for (int32_t k = 0; k < e; k++) {
      if (avail - o - len < 2) {
        WriteLog(1, "create_hash_index", "Path list of domain record %llu runs past path_info.",
                 (unsigned long long)i);
        return SETSHM_ERR_RECORDS;
      }
      uint64_t m = get_u16(list + len);
      if (avail - o - len < kShmPathEntryOverhead + m) {
        WriteLog(1, "create_hash_index", "Path list of domain record %llu runs past path_info.",
                 (unsigned long long)i);
        return SETSHM_ERR_RECORDS;
      }
      len += kShmPathEntryOverhead + m;
    }
    len = shm_round8(len);
    put_u32(rec + 4, static_cast<uint32_t>(o / 8));
    o += len;
  }
  WriteLog(3, "create_hash_index", "End create hash index ");
  return 0;
}

int CCsSetshm::CreateNewShm_MMAP(std::string &db_file, std::string &image_file) {
  static const char *fn = "CreateNewShm_MMAP";
  WriteLog(3, fn, "Start reading URL data file (%s)", db_file.c_str());
  WriteLog(4, fn, "Creating MMAP file is %s.", image_file.c_str());

  DbFileMap db;
  if (int err = db.Open(db_file)) {
    if (IsSmallDB()) {
      WriteLog(2, fn,
               "Cannot open URL data file (%s),errno=%d,strerror=%s. The process was finised with nomal end because "
               "of smalldb.",
               db_file.c_str(), err, strerror(err));
      return SETSHM_OK;
    }
    WriteLog(1, fn, "Cannot open URL data file (%s),errno=%d,strerror=%s", db_file.c_str(), err, strerror(err));
    return SETSHM_ERR_DBOPEN;
  }
  const uint8_t *data = db.data();
  uint64_t size = db.size();

  /* The head: version, head length, second count. */
  DbFileHead_ dbhead;
  {
    DbFileWalker w(data, size);
    if (w.ReadHead(&dbhead) != 0) {
      WriteLog(1, fn, "Cannot read URL data file (%s) %d", db_file.c_str(), EIO);
      return SETSHM_ERR_DBHEAD;
    }
  }
  unsigned char head[kShmHeadSize];
  memset(head, 0, sizeof(head));
  memcpy(head + 11, kShmFormatMarker, 4);
  memcpy(head + 1, dbhead.version, kShmVersionLength);

  ShmHashHead_ hash_head;
  memset(&hash_head, 0, sizeof(hash_head));
  if (CheckExtraUrlData(data, size, &hash_head) != 0) return SETSHM_ERR_RECORDS;
  uint64_t extra_size = 0;
  CountOfDynCat_ counts = {0, 0};
  if (CheckExtraData(data, size, &extra_size, &counts) != 0) return SETSHM_ERR_RECORDS;
  WriteLog(4, fn, "Extra Data exists. total size = %llu bytes.", (unsigned long long)extra_size);

  long page = sysconf(_SC_PAGESIZE);
  if (page < 32) page = 4096;
  uint64_t length = extra_size + static_cast<uint64_t>(page) + kShmUrlBasicSize;
  WriteLog(4, fn, "Memory size required for shared memory is %llu bytes.", (unsigned long long)length);

  /* A fresh file beside the target; renamed onto it when whole. */
  std::string temp = image_file + ".XXXXXX";
  std::vector<char> temp_name(temp.begin(), temp.end());
  temp_name.push_back('\0');
  int fd = mkstemp(temp_name.data());
  if (fd < 0 || fchmod(fd, kImageFileMode) != 0) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(temp_name.data());
    }
    WriteLog(1, fn, "Failed open mmap file. file=%s,errno=%d,strerror=%s", image_file.c_str(), err, strerror(err));
    return SETSHM_ERR_CREATE;
  }
  temp.assign(temp_name.data());
  WriteLog(4, fn, "Open MMAP succeeded. mmap_fd = %d.", fd);

  /* Zero-fill through write so that the mapping never grows a sparse
   * file: the head page first (synced), then zero chunks. */
  {
    size_t chunk = static_cast<size_t>(page) * kFillChunkPages;
    std::vector<unsigned char> buf(chunk, 0);
    memcpy(buf.data(), head, sizeof(head));
    put_u32(buf.data() + 16, dbhead.head_length);
    put_u32(buf.data() + 24, dbhead.second_count);
    size_t first = static_cast<size_t>(page) < length ? static_cast<size_t>(page) : static_cast<size_t>(length);
    bool ok = write_all(fd, buf.data(), first);
    if (ok) fsync(fd);
    memset(buf.data(), 0, sizeof(head) + 16);
    uint64_t done = first;
    while (ok && done < length) {
      size_t n = length - done < chunk ? static_cast<size_t>(length - done) : chunk;
      ok = write_all(fd, buf.data(), n);
      done += n;
    }
    if (!ok || lseek(fd, 0, SEEK_SET) != 0) {
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      WriteLog(1, fn, "Failed open mmap file. file=%s,errno=%d,strerror=%s", image_file.c_str(), err,
               strerror(err));
      return SETSHM_ERR_CREATE;
    }
  }
  WriteLog(4, fn, "Make MMAP file succeeded. mmap_fd = %d,page_size = %d.", fd, static_cast<int>(page));

  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    WriteLog(0, fn, "Cannot assign mmap. errno=%d,strerror=%s", err, strerror(err));
    return SETSHM_ERR_MAP;
  }
  WriteLog(4, fn, "Mapped MMAP succeeded. mmap_fd = %d,pStart = 0x%llx.", fd, (unsigned long long)(uintptr_t)map);

  unsigned char *base = static_cast<unsigned char *>(map);
  memcpy(base, head, sizeof(head)); /* status 0, version, marker, zero to 31 */
  ShmPtrHash_ ptrs;
  SetShmPtr(map, 0, &ptrs);

  int result = SETSHM_OK;
  /* The file's first head length - 16 bytes go to offset 32. */
  if (dbhead.head_length < 16) {
    WriteLog(1, fn, "Error occurs while reading URL data file. errno=%d,strerrno=%s,sz=%d,szRead=%d", 0,
             strerror(0), static_cast<int>(dbhead.head_length) - 16, 0);
    result = SETSHM_ERR_COPYHEAD;
  } else {
    uint64_t want = dbhead.head_length - 16;
    if (want > kHeadCopyMax) want = kHeadCopyMax;
    if (want > size) want = size;
    memcpy(base + kShmUrlHeadExOffset, data, want);
  }

  if (result == SETSHM_OK) {
    WriteLog(3, fn, "URL data is read.");
    if (extra_size != 0) {
      result = ReadExtraData(data, size, counts, &ptrs, length);
      if (result != 0) {
        WriteLog(1, fn, "Error Failed ReadExtraData.");
      } else {
        memcpy(ptrs.pShmHashHead, &hash_head, sizeof(hash_head));
        result = create_hash_index(&ptrs, hash_head);
      }
    }
    if (result == SETSHM_OK) base[0] = kShmStatusReady;
  }

  int rc = msync(map, length, MS_SYNC);
  WriteLog(4, fn, "MMAP msync return = %d", rc);
  rc = munmap(map, length);
  WriteLog(4, fn, "MMAP munmap return = %d", rc);
  rc = close(fd);
  WriteLog(4, fn, "MMAP close return = %d", rc);

  if (result == SETSHM_OK && rename(temp.c_str(), image_file.c_str()) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed to rename. errno = %d ,strerror = %s", err, strerror(err));
    result = SETSHM_ERR_CREATE;
  }
  /* Nothing of a failed build is left behind under any name. */
  if (result != SETSHM_OK) unlink(temp.c_str());
  return result;
}
