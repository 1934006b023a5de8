#include "database/cs_setshm_ipdb.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/cs_setshm.h"
#include "database/db_format.h"
#include "database/db_messages.h"
#include "database/image_blocks.h"
#include "database/image_file.h"
#include "database/version_set.h"

namespace {

/* How a record kind becomes blocks: both walks read this one table, so
 * the size walk and the copy walk cannot disagree about a file. What a
 * written block fills in the pointer set comes from the block-kind table
 * the attach reads too. */
enum IpLayout {
  kIpPlain,        /* one block of the body */
  kIpCounted,      /* a block with the u64 row count, then the body's block */
  kIpVersionSet,   /* one block: u64 row count, then the body */
  kIpIndexedTable, /* an index block before the first of its kind, then the body's block */
};

struct IpRecordLayout {
  DbRecordKind kind;
  IpLayout layout;
  uint64_t type;       /* block type; for indexed tables the first data type */
  uint64_t count_type; /* kIpCounted: the count block; kIpIndexedTable: the index block */
  uint64_t row_size;   /* kIpCounted: bytes per row */
};

constexpr uint64_t kIndexHead = 8;
constexpr uint64_t kIndexRow = sizeof(ExtraDynCatHead_);
constexpr uint64_t kCountBlockData = 8;

const IpRecordLayout kIpRecordLayouts[] = {
    {kDbKindCategoryInfo, kIpPlain, kShmTypeCategoryInfo, 0, 0},
    {kDbKindIpv4Single, kIpCounted, kShmTypeIpv4Single, kShmTypeIpv4SingleCount, 4},
    {kDbKindIpv4Range, kIpCounted, kShmTypeIpv4Range, kShmTypeIpv4RangeCount, 8},
    {kDbKindIpv6Single, kIpCounted, kShmTypeIpv6Single, kShmTypeIpv6SingleCount, 16},
    {kDbKindIpv6Range, kIpCounted, kShmTypeIpv6Range, kShmTypeIpv6RangeCount, 32},
    {kDbKindIpv4SingleProp, kIpPlain, kShmTypeIpv4SingleProp, 0, 0},
    {kDbKindIpv4RangeProp, kIpPlain, kShmTypeIpv4RangeProp, 0, 0},
    {kDbKindIpv6SingleProp, kIpPlain, kShmTypeIpv6SingleProp, 0, 0},
    {kDbKindIpv6RangeProp, kIpPlain, kShmTypeIpv6RangeProp, 0, 0},
    {kDbKindIpv4RangeLoc, kIpPlain, kShmTypeIpv4RangeLocation, 0, 0},
    {kDbKindIpv6RangeLoc, kIpPlain, kShmTypeIpv6RangeLocation, 0, 0},
    {kDbKindWordCountList, kIpPlain, kShmTypeWordCountList, 0, 0},
    {kDbKindWordList, kIpPlain, kShmTypeWordList, 0, 0},
    {kDbKindWordIdx, kIpPlain, kShmTypeWordIdx, 0, 0},
    {kDbKindVersionSet, kIpVersionSet, kShmTypeVersionSet, 0, 0},
    {kDbKindCategoryTable, kIpIndexedTable, kShmTypeDynCategoryFirst, kShmTypeDynCategoryIdx, 0},
    {kDbKindIpCategoryGroup, kIpIndexedTable, kShmTypeIPCategoryGroupData, kShmTypeIPCategoryGroupIdx, 0},
};

/* The layout of a record of an IP file; null for records that are
 * passed over (kDbKindUnknown and kinds of URL files). */
const IpRecordLayout *ip_block_kind(const DbRecord_ &r) {
  if (!r.table) return nullptr;
  DbRecordKind k = db_ip_record_kind(r.name);
  for (const IpRecordLayout &b : kIpRecordLayouts)
    if (b.kind == k) return &b;
  return nullptr;
}

/* Bytes a record takes in the image; first_of_kind adds the index block
 * of an indexed table. */
uint64_t ip_block_bytes(const IpRecordLayout &k, uint64_t body, uint64_t index_rows, bool first_of_kind) {
  uint64_t n = kShmBlockHeadSize + shm_round8(body);
  switch (k.layout) {
    case kIpPlain: break;
    case kIpCounted: n += kShmBlockHeadSize + kCountBlockData; break;
    case kIpVersionSet: n += kIndexHead; break;
    case kIpIndexedTable:
      n += kIndexRow;
      if (first_of_kind) n += kShmBlockHeadSize + kIndexHead;
      (void)index_rows;
      break;
  }
  return n;
}

}  // namespace

/* Where the copy walk writes: every write is bounded by the mapping. */
struct CCsSetshmIPDB::Cursor {
  unsigned char *image;
  uint64_t length;
  uint64_t pos;
  IpBlockSlots_ slots;

  /* A written block into its slot of the pointer set, as attach does. */
  bool fill(uint64_t type, const unsigned char *data, uint64_t size, const DbRecord_ &r) {
    const IpBlockKind_ *k = ip_block_kind_by_type(type);
    if (k == nullptr || size < k->min_size) {
      WriteLog(1, "ReadExtraData", db_msg::kUnknownBlockKind, r.name.c_str());
      return false;
    }
    k->take(slots, data, size);
    return true;
  }

  /* The block head at pos and room for size data bytes; null when the
   * image has no room left. */
  unsigned char *block(uint64_t type, uint64_t size) {
    if (pos > length || length - pos < kShmBlockHeadSize || size > length - pos - kShmBlockHeadSize) {
      WriteLog(1, "ReadExtraData", db_msg::kNoRoom, (unsigned long long)pos, (unsigned long long)length);
      return nullptr;
    }
    ExtraShmHead_ h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, kShmBlockMagic, sizeof h.magic);
    h.uiDataType = type;
    h.uiDataSize = size;
    memcpy(image + pos, &h, sizeof h);
    unsigned char *data = image + pos + kShmBlockHeadSize;
    pos += kShmBlockHeadSize + size;
    return data;
  }
};

int CCsSetshmIPDB::CreateNewShm(std::string &db_file, std::string &image_file) {
  return CreateNewShm_MMAP(db_file, image_file);
}

unsigned long CCsSetshmIPDB::SetShmPtr(const void *image, ShmPtrIP_ *set) {
  memset(set, 0, sizeof *set);
  set->pShmHead = static_cast<const ShmHead_ *>(image);
  set->pDataArea = static_cast<const unsigned char *>(image) + kShmIpFirstBlockOffset;
  return kShmIpBasicSize;
}

int CCsSetshmIPDB::CheckExtraData(const uint8_t *data, uint64_t size, uint64_t *extra_size, CountOfDynCat_ *dyn,
                                  CountOfIpData_ *ip) {
  static const char *fn = "CheckExtraData";
  memset(dyn, 0, sizeof *dyn);
  memset(ip, 0, sizeof *ip);
  *extra_size = 0;
  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkCheck, fn);
  uint64_t extra = 0;
  DbRecord_ r;
  while (w.Next(&r)) {
    const IpRecordLayout *k = ip_block_kind(r);
    if (k == nullptr) continue;
    uint64_t body = r.body_length;
    bool first = false;
    switch (k->kind) {
      case kDbKindVersionSet: dyn->version_set_rows = body / kVersionSetEntrySize; break;
      case kDbKindCategoryTable: first = dyn->table_count++ == 0; break;
      case kDbKindIpCategoryGroup: first = ip->group_table_count++ == 0; break;
      case kDbKindIpv4Single: ip->ipv4_single_rows = body / k->row_size; break;
      case kDbKindIpv4Range: ip->ipv4_range_rows = body / k->row_size; break;
      case kDbKindIpv6Single: ip->ipv6_single_rows = body / k->row_size; break;
      case kDbKindIpv6Range: ip->ipv6_range_rows = body / k->row_size; break;
      default: break;
    }
    /* Bodies lie inside the file (the walker checks that), so the sum
     * stays far below 2^64. */
    uint64_t before = extra;
    extra += ip_block_bytes(*k, body, 0, first);
    WriteLog(4, fn, db_msg::kExtraSize, (unsigned long long)before, (unsigned long long)extra,
             (unsigned long long)(extra - before), (unsigned long long)(shm_round8(body) - body));
  }
  if (w.status() != 0) return SETSHM_ERR_RECORDS;
  *extra_size = extra;
  return 0;
}

int CCsSetshmIPDB::ReadExtraData(const uint8_t *data, uint64_t size, unsigned char *image, ShmPtrIP_ *set,
                                 const CountOfDynCat_ &dyn, const CountOfIpData_ &ip) {
  static const char *fn = "ReadExtraData";
  Cursor c;
  c.image = image;
  c.length = set->uiImageLength;
  c.pos = kShmIpFirstBlockOffset;
  memset(&c.slots, 0, sizeof c.slots);
  c.slots.set = set;
  uint64_t next_table_type = kShmTypeDynCategoryFirst;
  struct Index {
    unsigned char *rows = nullptr;
    uint64_t done = 0;
  } cat_index, group_index;

  DbFileWalker w(data, size);
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return SETSHM_ERR_RECORDS;
  w.Start(kDbWalkRead, fn);
  DbRecord_ r;
  while (w.Next(&r)) {
    const IpRecordLayout *k = ip_block_kind(r);
    if (k == nullptr) continue;
    const uint64_t bs = r.body_length;
    const uint64_t padded = shm_round8(bs);
    unsigned char *at = nullptr;
    uint64_t type = k->type;
    uint64_t block_size = padded;
    switch (k->layout) {
      case kIpPlain:
        at = c.block(k->type, padded);
        if (at == nullptr) return SETSHM_ERR_RECORDS;
        memcpy(at, r.body, bs);
        break;
      case kIpCounted: {
        unsigned char *count = c.block(k->count_type, kCountBlockData);
        if (count == nullptr) return SETSHM_ERR_RECORDS;
        coding::store_u64(count, bs / k->row_size);
        if (!c.fill(k->count_type, count, kCountBlockData, r)) return SETSHM_ERR_RECORDS;
        at = c.block(k->type, padded);
        if (at == nullptr) return SETSHM_ERR_RECORDS;
        memcpy(at, r.body, bs);
        break;
      }
      case kIpVersionSet:
        block_size = padded + kIndexHead;
        at = c.block(k->type, block_size);
        if (at == nullptr) return SETSHM_ERR_RECORDS;
        coding::store_u64(at, dyn.version_set_rows);
        memcpy(at + kIndexHead, r.body, bs);
        break;
      case kIpIndexedTable: {
        const bool cat = k->kind == kDbKindCategoryTable;
        Index &index = cat ? cat_index : group_index;
        const uint64_t rows_max = cat ? dyn.table_count : ip.group_table_count;
        if (index.rows == nullptr) {
          const uint64_t index_size = kIndexRow * rows_max + kIndexHead;
          index.rows = c.block(k->count_type, index_size);
          if (index.rows == nullptr) return SETSHM_ERR_RECORDS;
          coding::store_u64(index.rows, rows_max);
          if (!c.fill(k->count_type, index.rows, index_size, r)) return SETSHM_ERR_RECORDS;
        }
        if (index.done >= rows_max) {
          WriteLog(1, fn, db_msg::kMoreTablesThanCounted, r.name.c_str());
          return SETSHM_ERR_RECORDS;
        }
        /* Category tables are numbered in file order; the type counts up
         * for every indexed table, as it always has. */
        if (cat) type = next_table_type;
        ++next_table_type;
        at = c.block(type, padded);
        if (at == nullptr) return SETSHM_ERR_RECORDS;
        ExtraDynCatHead_ row;
        memset(&row, 0, sizeof row);
        char id[8] = {0};
        long version = 0;
        DynaCategoryUtil::split_id_and_version(r.name.c_str(), id, &version);
        memcpy(row.id, id, 4);
        row.version = version;
        row.address = static_cast<uint64_t>(at - (image + kShmIpFirstBlockOffset));
        row.size = bs;
        memcpy(index.rows + kIndexHead + kIndexRow * index.done, &row, sizeof row);
        ++index.done;
        WriteLog(3, fn, db_msg::kDynCatHead, id, (long long)row.version, (unsigned long long)row.address,
                 (unsigned long long)row.size);
        WriteLog(3, fn, cat ? db_msg::kDynCategoryData : db_msg::kIpCategoryGroupData, (unsigned long long)row.address);
        memcpy(at, r.body, bs);
        break;
      }
    }
    if (!c.fill(type, at, block_size, r)) return SETSHM_ERR_RECORDS;
  }
  /* The range property rows the location positions are written into. */
  set->uiIpv4RangeRows = c.slots.prop_size[1] / sizeof(ipdata_range_t_);
  set->uiIpv6RangeRows = c.slots.prop_size[3] / sizeof(ipdata_range_t_);
  return w.status() != 0 ? SETSHM_ERR_RECORDS : 0;
}

int CCsSetshmIPDB::set_hash_index(ipdata_range_t_ *rows, uint64_t count) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ipdata_range_t_ r;
    memcpy(&r, &rows[i], sizeof r);
    r.location_position = sum;
    memcpy(&rows[i], &r, sizeof r);
    sum += (uint32_t)((uint64_t)r.location_count * 10 / 8 + 1);
  }
  return 0;
}

int CCsSetshmIPDB::create_hash_index(unsigned char *image, ShmPtrIP_ *set, const CountOfIpData_ &ip) {
  // The row counts come from the address tables; the property blocks may
  // hold fewer rows, and only those are written, through the builder's
  // own writable view of the image.
  const unsigned char *head = reinterpret_cast<const unsigned char *>(set->pShmHead);
  auto writable = [&](const ipdata_range_t_ *p) {
    return reinterpret_cast<ipdata_range_t_ *>(image + (reinterpret_cast<const unsigned char *>(p) - head));
  };
  if (set->pIpv4RangeProp != nullptr) {
    uint64_t n = ip.ipv4_range_rows < set->uiIpv4RangeRows ? ip.ipv4_range_rows : set->uiIpv4RangeRows;
    set_hash_index(writable(set->pIpv4RangeProp), n);
  }
  if (set->pIpv6RangeProp != nullptr) {
    uint64_t n = ip.ipv6_range_rows < set->uiIpv6RangeRows ? ip.ipv6_range_rows : set->uiIpv6RangeRows;
    set_hash_index(writable(set->pIpv6RangeProp), n);
  }
  return 0;
}

int CCsSetshmIPDB::CreateNewShm_MMAP(std::string &db_file, std::string &image_file) {
  static const char *fn = "CreateNewShm_MMAP";
  WriteLog(3, fn, db_msg::kStartIp, db_file.c_str());
  WriteLog(4, fn, db_msg::kCreatingImage, image_file.c_str());
  DbFileMap db;
  if (int err = db.Open(db_file)) {
    WriteLog(1, fn, db_msg::kCannotOpenIp, db_file.c_str(), err, strerror(err));
    return SETSHM_ERR_DBOPEN;
  }
  const uint8_t *data = db.data();
  const uint64_t size = db.size();

  DbFileHead_ dbhead;
  {
    DbFileWalker w(data, size);
    if (w.ReadHead(&dbhead) != 0) {
      /* A head length past the end is a main part that cannot be read;
       * a head too short to hold its fields cannot be read at all. */
      if (size >= kDbHeadFixedLength && dbhead.head_length >= kDbHeadLengthBase) {
        uint64_t main_part = dbhead.head_length - kDbHeadLengthBase;
        uint64_t got = size - kDbHeadFixedLength;
        WriteLog(1, fn, db_msg::kMainPartIpFailed, 0, strerror(0), (int)main_part, (int)got);
        return SETSHM_ERR_COPYHEAD;
      }
      WriteLog(1, fn, db_msg::kCannotReadIp, db_file.c_str(), EIO);
      return SETSHM_ERR_DBHEAD;
    }
  }
  WriteLog(4, "CheckExtraData", db_msg::kBasicDataSize, (unsigned long long)(dbhead.head_length - kDbHeadLengthBase));
  uint64_t extra = 0;
  CountOfDynCat_ dyn;
  CountOfIpData_ ip;
  if (CheckExtraData(data, size, &extra, &dyn, &ip) != 0) return SETSHM_ERR_RECORDS;
  WriteLog(4, fn, db_msg::kExtraTotal, (unsigned long long)extra);
  long page = sysconf(_SC_PAGESIZE);
  if (page < (long)kShmHeadSize) page = 4096;
  const uint64_t length = extra + (uint64_t)page + kShmIpBasicSize;
  WriteLog(4, fn, db_msg::kImageSize, (unsigned long long)length);

  ShmHead_ head;
  memset(&head, 0, sizeof head);
  head.status = kShmStatusBuilding;
  memcpy(head.version, dbhead.version, kShmVersionLength);
  memcpy(head.marker, kShmFormatMarker, sizeof head.marker);
  ImageFileBuild out(fn);
  if (int rc = out.Create(image_file, length, &head, sizeof head)) return rc;
  unsigned char *image = out.data();
  ShmPtrIP_ set;
  SetShmPtr(image, &set);
  set.uiImageLength = length;
  set.uiDataAreaLength = length - kShmIpFirstBlockOffset;

  /* The main part is not kept in an IP image; the records follow it. */
  WriteLog(3, fn, db_msg::kIpDataRead);
  int result = ReadExtraData(data, size, image, &set, dyn, ip);
  if (result != 0) {
    WriteLog(1, fn, db_msg::kReadExtraFailed);
    return result; /* out removes the temporary file */
  }
  create_hash_index(image, &set, ip);
  image[0] = kShmStatusReady;
  return out.Commit();
}
