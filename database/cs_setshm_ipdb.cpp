#include "database/cs_setshm_ipdb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/log/trace_log.h"
#include "database/version_set.h"

namespace {

const size_t kVersionLength = 10;
const size_t kRecordHeaderSize = 128;
/* Bytes of a record header up to and including body_size2. */
const size_t kRecordHeaderPrefix = 40;
const size_t kDynIndexHead = 8;
const size_t kDynIndexRow = 32;

struct RecordHeader {
  char head[4];
  uint32_t header_size;
  uint32_t body_size;
  char name[17];
  uint64_t body_size2;
};

bool is_ex00(const char *h) { return memcmp(h, "EX00", 4) == 0; }
bool is_en00(const char *h) { return memcmp(h, "EN00", 4) == 0; }

bool is_category_table(const char *name) {
  return DynaCategoryUtil::is_dynamic_categoryname(name) ||
         DynaCategoryUtil::is_dynamic_category_group(name);
}

/* Address table name -> rows' byte size, 0 when it is none; exact or
 * ignoring letter case. */
uint64_t ip_table_row_size(const char *name, bool ignore_case, int *which) {
  static const char *const names[4] = {"ipv4_s", "ipv4_r", "ipv6_s", "ipv6_r"};
  static const uint64_t sizes[4] = {4, 8, 16, 32};
  for (int i = 0; i < 4; ++i) {
    bool eq = ignore_case ? strcasecmp(name, names[i]) == 0 : strcmp(name, names[i]) == 0;
    if (eq) {
      *which = i;
      return sizes[i];
    }
  }
  return 0;
}

uint64_t file_size_of(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return (uint64_t)st.st_size;
}

int seek_failed(const char *fn) {
  int e = errno;
  WriteLog(1, fn, "Failed fseek in Db file. errno = %d , strerror = %s", e, strerror(e));
  return -1;
}

/* Moves forward by n bytes, or to the end of the file when n reaches past
 * it (the next read then ends the list): n comes from the file. */
int skip_forward(FILE *f, uint64_t n, uint64_t file_size, const char *fn) {
  off_t pos = ftello(f);
  if (pos < 0) return seek_failed(fn);
  uint64_t left = file_size > (uint64_t)pos ? file_size - (uint64_t)pos : 0;
  if (n > left) n = left;
  if (fseeko(f, (off_t)n, SEEK_CUR) != 0) return seek_failed(fn);
  return 0;
}

void trace_header(const char *fn, const RecordHeader &h) {
  WriteLog(4, fn, "Readed data:header.header_size = %lu", (unsigned long)h.header_size);
  WriteLog(4, fn, "Readed data:header.body_size = %lu", (unsigned long)h.body_size);
  WriteLog(4, fn, "Readed data:header.name = %s", h.name);
  WriteLog(4, fn, "Readed data:header.body_size2 = %llu", (unsigned long long)h.body_size2);
}

}  // namespace

/* Where the read pass writes: every write is bounded by the mapping. */
struct CCsSetshmIPDB::Cursor {
  unsigned char *image;
  uint64_t length;
  uint64_t pos;

  /* The block head at pos and room for size data bytes; null when the
   * image has no room left (the records grew since the size walk). */
  unsigned char *block(uint64_t type, uint64_t size) {
    if (pos > length || length - pos < kShmBlockHeadSize ||
        size > length - pos - kShmBlockHeadSize) {
      WriteLog(1, "ReadExtraData",
               "No room for extra data in the image. type = %llu, size = %llu, offset = %llu, "
               "image size = %llu",
               (unsigned long long)type, (unsigned long long)size, (unsigned long long)pos,
               (unsigned long long)length);
      return nullptr;
    }
    ExtraShmHead_ h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, kShmBlockMagic, 4);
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
  set->pShmHead = (ShmHead_ *)image;
  set->pDataArea = (unsigned char *)image + kShmIpFirstBlockOffset;
  return kShmIpBasicSize;
}

int CCsSetshmIPDB::CheckExtraData(FILE *db, uint64_t *extra_size, CountOfDynCat_ *dyn,
                                  CountOfIpData_ *ip) {
  static const char *fn = "CheckExtraData";
  memset(dyn, 0, sizeof *dyn);
  memset(ip, 0, sizeof *ip);
  *extra_size = 0;
  uint64_t file_size = file_size_of(db);
  off_t start = ftello(db);
  if (start < 0) return seek_failed(fn);
  bool ok = true;
  for (;;) {
    off_t record_start = ftello(db);
    if (record_start < 0) {
      ok = seek_failed(fn) == 0;
      break;
    }
    RecordHeader h;
    memset(&h, 0, sizeof h);
    if (fread(h.head, 1, 4, db) != 4) {
      WriteLog(3, fn, "Try read next data. return End of File.");
      break;
    }
    for (int i = 0; i < 4; ++i)
      WriteLog(4, fn, "Readed data:header.head[%d] = 0x%x(%c)", i, (unsigned char)h.head[i],
               h.head[i]);
    if (!is_ex00(h.head) && !is_en00(h.head)) break;
    if (myfread_uint(&h.header_size, 4, 1, db) != 1 || myfread_uint(&h.body_size, 4, 1, db) != 1)
      break;
    if (is_en00(h.head)) {
      trace_header(fn, h);
      uint64_t end = (uint64_t)h.header_size + h.body_size;
      // A record must move the walk on, or a crafted file loops forever.
      if (end <= 12) {
        WriteLog(1, fn, "Broken record header in Db file. header_size = %lu , body_size = %lu",
                 (unsigned long)h.header_size, (unsigned long)h.body_size);
        ok = false;
        break;
      }
      if (skip_forward(db, end - 12, file_size, fn) != 0) {
        ok = false;
        break;
      }
      continue;
    }
    uint32_t reserved;
    if (fread(h.name, 1, 16, db) != 16 || myfread_uint(&reserved, 4, 1, db) != 1 ||
        myfread_uint64(&h.body_size2, 8, 1, db) != 1)
      break;
    h.name[16] = '\0';
    trace_header(fn, h);
    if (h.header_size < kRecordHeaderPrefix) {
      WriteLog(1, fn, "Broken record header in Db file. header_size = %lu",
               (unsigned long)h.header_size);
      ok = false;
      break;
    }
    // What the file really holds of the body: a body announced past the
    // end of the file is counted only as far as it goes, so a crafted size
    // cannot make the image huge; the read pass then fails on it.
    uint64_t after_header = (uint64_t)record_start + h.header_size;
    uint64_t body = h.body_size2;
    uint64_t left = file_size > after_header ? file_size - after_header : 0;
    if (body > left) body = left;
    uint64_t add = 0;
    int which = 0;
    if (strcmp(h.name, "category_info") == 0 || strcmp(h.name, "word_count_list") == 0 ||
        strcmp(h.name, "word_list") == 0 || strcmp(h.name, "word_idx") == 0 ||
        VersionSetUtil::is_ipdb_extra_data(h.name)) {
      add = kShmBlockHeadSize + shm_round8(body);
      uint64_t row = ip_table_row_size(h.name, true, &which);
      if (row != 0) {
        uint64_t *counts[4] = {&ip->ipv4_single_rows, &ip->ipv4_range_rows,
                               &ip->ipv6_single_rows, &ip->ipv6_range_rows};
        *counts[which] = h.body_size2 / row;
      }
    } else if (DynaCategoryUtil::is_cat_versionset(h.name)) {
      add = kShmBlockHeadSize + 8 + shm_round8(body);
      dyn->version_set_rows = h.body_size2 / kVersionSetEntrySize;
    } else if (is_category_table(h.name)) {
      add = kShmBlockHeadSize + shm_round8(body) + kDynIndexRow;
      if (dyn->table_count == 0) add += kShmBlockHeadSize + kDynIndexHead;
      ++dyn->table_count;
    } else if (VersionSetUtil::is_dynamic_ipdata(h.name)) {
      add = kShmBlockHeadSize + shm_round8(body) + kDynIndexRow;
      if (ip->group_table_count == 0) add += kShmBlockHeadSize + kDynIndexHead;
      ++ip->group_table_count;
    }
    if (add != 0) {
      uint64_t before = *extra_size;
      *extra_size += add;
      WriteLog(4, fn, "ExtraSize = before:%llu , after:%llu , delta:%llu (padding = %lu)",
               (unsigned long long)before, (unsigned long long)*extra_size,
               (unsigned long long)add, (unsigned long)(shm_round8(body) - body));
    }
    if (skip_forward(db, (uint64_t)h.header_size - kRecordHeaderPrefix, file_size, fn) != 0 ||
        skip_forward(db, h.body_size2, file_size, fn) != 0) {
      ok = false;
      break;
    }
  }
  if (fseeko(db, start, SEEK_SET) != 0) return seek_failed(fn);
  return ok ? 0 : -1;
}

int CCsSetshmIPDB::set_extra_data(FILE *db, Cursor &c, uint64_t type, uint64_t body_size,
                                  unsigned char **data) {
  unsigned char *p = c.block(type, shm_round8(body_size));
  if (p == nullptr) return -1;
  size_t got = body_size ? fread(p, 1, body_size, db) : 0;
  if (got != body_size) {
    int e = errno;
    WriteLog(1, "set_extra_data",
             "Failed reading Db file(4). errno = %d , strerror = %s , ret = %d", e, strerror(e),
             (int)got);
    return -1;
  }
  if (data) *data = p;
  return 0;
}

int CCsSetshmIPDB::set_extra_ip_data(FILE *db, Cursor &c, uint64_t count_type,
                                     uint64_t table_type, uint64_t row_size, uint64_t body_size,
                                     uint64_t *count, unsigned char **data) {
  unsigned char *p = c.block(count_type, 8);
  if (p == nullptr) return -1;
  uint64_t rows = body_size / row_size;
  memcpy(p, &rows, 8);
  if (count) *count = rows;
  return set_extra_data(db, c, table_type, body_size, data);
}

int CCsSetshmIPDB::ReadExtraData(FILE *db, ShmPtrIP_ *set, const CountOfDynCat_ &dyn,
                                 const CountOfIpData_ &ip) {
  static const char *fn = "ReadExtraData";
  Cursor c;
  c.image = (unsigned char *)set->pShmHead;
  c.length = set->uiImageLength;
  c.pos = kShmIpFirstBlockOffset;
  uint64_t table_type = kShmTypeDynCategoryFirst;
  uint64_t dyn_rows = 0, grp_rows = 0;
  unsigned char *dyn_index = nullptr, *grp_index = nullptr;
  for (;;) {
    RecordHeader h;
    memset(&h, 0, sizeof h);
    if (fread(h.head, 1, 4, db) != 4) {
      WriteLog(4, fn, "Try fread next extra data . return End of File.");
      return 0;
    }
    if (!is_ex00(h.head) && !is_en00(h.head)) return 0;
    uint32_t reserved;
    unsigned char rest[kRecordHeaderSize - kRecordHeaderPrefix];
    if (myfread_uint(&h.header_size, 4, 1, db) != 1 || myfread_uint(&h.body_size, 4, 1, db) != 1 ||
        fread(h.name, 1, 16, db) != 16 || myfread_uint(&reserved, 4, 1, db) != 1 ||
        myfread_uint64(&h.body_size2, 8, 1, db) != 1) {
      int e = errno;
      WriteLog(1, fn, "Failed reading Db file(2). errno = %d , strerror = %s", e, strerror(e));
      return -1;
    }
    if (fread(rest, 1, sizeof rest, db) != sizeof rest) {
      int e = errno;
      WriteLog(1, fn, "Failed reading Db file(3). errno = %d , strerror = %s", e, strerror(e));
      return -1;
    }
    h.name[16] = '\0';
    trace_header(fn, h);
    if (is_en00(h.head)) {
      if (fseeko(db, (off_t)h.body_size, SEEK_CUR) != 0) return seek_failed(fn);
      continue;
    }
    uint64_t bs = h.body_size2;
    unsigned char *data = nullptr;
    int which = 0;
    uint64_t row = ip_table_row_size(h.name, false, &which);
    if (row != 0) {
      static const uint64_t count_types[4] = {kShmTypeIpv4SingleCount, kShmTypeIpv4RangeCount,
                                              kShmTypeIpv6SingleCount, kShmTypeIpv6RangeCount};
      static const uint64_t types[4] = {kShmTypeIpv4Single, kShmTypeIpv4Range,
                                        kShmTypeIpv6Single, kShmTypeIpv6Range};
      uint64_t rows = 0;
      if (set_extra_ip_data(db, c, count_types[which], types[which], row, bs, &rows, &data) != 0)
        return -1;
      switch (which) {
        case 0: set->pIpv4Single = data; set->nIpv4SingleCount = rows; break;
        case 1: set->pIpv4Range = data; set->nIpv4RangeCount = rows; break;
        case 2: set->pIpv6Single = (unsigned short *)data; set->nIpv6SingleCount = rows; break;
        default: set->pIpv6Range = (unsigned short *)data; set->nIpv6RangeCount = rows; break;
      }
      continue;
    }
    static const struct {
      const char *name;
      uint64_t type;
    } plain[] = {
        {"category_info", kShmTypeCategoryInfo},   {"ipv4_s_prop", kShmTypeIpv4SingleProp},
        {"ipv4_r_prop", kShmTypeIpv4RangeProp},    {"ipv6_s_prop", kShmTypeIpv6SingleProp},
        {"ipv6_r_prop", kShmTypeIpv6RangeProp},    {"ipv4_r_loc", kShmTypeIpv4RangeLocation},
        {"ipv6_r_loc", kShmTypeIpv6RangeLocation}, {"word_count_list", kShmTypeWordCountList},
        {"word_list", kShmTypeWordList},           {"word_idx", kShmTypeWordIdx},
    };
    bool done = false;
    for (const auto &k : plain) {
      if (strcmp(h.name, k.name) != 0) continue;
      if (set_extra_data(db, c, k.type, bs, &data) != 0) return -1;
      switch (k.type) {
        case kShmTypeCategoryInfo: set->pCategoryInfo = data; set->uiCategoryCount = bs / 16; break;
        case kShmTypeIpv4SingleProp: set->pIpv4SingleProp = (ipdata_single_t_ *)data; break;
        case kShmTypeIpv4RangeProp:
          set->pIpv4RangeProp = (ipdata_range_t_ *)data;
          set->uiIpv4RangeRows = bs / sizeof(ipdata_range_t_);
          break;
        case kShmTypeIpv6SingleProp: set->pIpv6SingleProp = (ipdata_single_t_ *)data; break;
        case kShmTypeIpv6RangeProp:
          set->pIpv6RangeProp = (ipdata_range_t_ *)data;
          set->uiIpv6RangeRows = bs / sizeof(ipdata_range_t_);
          break;
        case kShmTypeIpv4RangeLocation: set->pIpv4RangeLocation = data; break;
        case kShmTypeIpv6RangeLocation: set->pIpv6RangeLocation = data; break;
        case kShmTypeWordCountList: set->pWordCountList = data; break;
        case kShmTypeWordList: set->pWordList = data; break;
        default: set->pWordIdx = data; set->nWordIdxCount = shm_round8(bs) / 8; break;
      }
      done = true;
      break;
    }
    if (done) continue;
    if (DynaCategoryUtil::is_cat_versionset(h.name)) {
      unsigned char *p = c.block(kShmTypeVersionSet, shm_round8(bs) + 8);
      if (p == nullptr) return -1;
      memcpy(p, &dyn.version_set_rows, 8);
      size_t got = bs ? fread(p + 8, 1, bs, db) : 0;
      if (got != bs) {
        int e = errno;
        WriteLog(1, fn, "Failed reading Db file(4). errno = %d , strerror = %s , ret = %d", e,
                 strerror(e), (int)got);
        return -1;
      }
      set->pVersionSetCount = (uint64_t *)p;
      set->pVersionSet = (VersionSetEntry_ *)(p + 8);
      continue;
    }
    bool cat_table = is_category_table(h.name);
    bool grp_table = !cat_table && VersionSetUtil::is_dynamic_ipdata(h.name);
    if (cat_table || grp_table) {
      unsigned char *&index = cat_table ? dyn_index : grp_index;
      uint64_t &rows_done = cat_table ? dyn_rows : grp_rows;
      uint64_t rows_max = cat_table ? dyn.table_count : ip.group_table_count;
      if (index == nullptr) {
        index = c.block(cat_table ? kShmTypeDynCategoryIdx : kShmTypeIPCategoryGroupIdx,
                        kDynIndexRow * rows_max + kDynIndexHead);
        if (index == nullptr) return -1;
        memcpy(index, &rows_max, 8);
        if (cat_table) {
          set->pDynCategoryCount = (uint64_t *)index;
          set->pDynCategoryIdx = (ExtraDynCatHead_ *)(index + kDynIndexHead);
        } else {
          set->pIPCategoryGroupIdx = index;
        }
      }
      if (rows_done >= rows_max) {
        WriteLog(1, fn, "More category tables than counted. name = %s", h.name);
        return -1;
      }
      uint64_t type = cat_table ? table_type : kShmTypeIPCategoryGroupData;
      ++table_type;
      unsigned char *p = c.block(type, shm_round8(bs));
      if (p == nullptr) return -1;
      ExtraDynCatHead_ row;
      memset(&row, 0, sizeof row);
      char id[8] = {0};
      long version = 0;
      DynaCategoryUtil::split_id_and_version(h.name, id, &version);
      memcpy(row.id, id, 4);
      row.version = version;
      row.address = (uint64_t)(p - set->pDataArea);
      row.size = bs;
      memcpy(index + kDynIndexHead + kDynIndexRow * rows_done, &row, sizeof row);
      ++rows_done;
      WriteLog(3, fn, "ExtraDynCatHead: id = %s, version = %lld, address = %llu, size = %llu",
               id, (long long)row.version, (unsigned long long)row.address,
               (unsigned long long)row.size);
      if (cat_table) {
        set->pDynCategoryData = p;
        WriteLog(3, fn, "pShmPtr->pDynCategoryData = %llu", (unsigned long long)row.address);
      } else {
        set->pIPCategoryGroupData = p;
        WriteLog(3, fn, "pShmPtr->pIPCategoryGroupData = %llu", (unsigned long long)row.address);
      }
      size_t got = bs ? fread(p, 1, bs, db) : 0;
      if (got != bs) {
        int e = errno;
        WriteLog(1, fn, "Failed reading Db file(4). errno = %d , strerror = %s , ret = %d", e,
                 strerror(e), (int)got);
        return -1;
      }
      continue;
    }
    // Unrecognised name (also an address table name in other letter case).
    if (bs > (uint64_t)INT64_MAX || fseeko(db, (off_t)bs, SEEK_CUR) != 0) return seek_failed(fn);
  }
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

int CCsSetshmIPDB::create_hash_index(ShmPtrIP_ *set, const CountOfIpData_ &ip) {
  // The row counts come from the address tables; the property blocks may
  // hold fewer rows, and only those are written.
  if (set->pIpv4RangeProp != nullptr) {
    uint64_t n = ip.ipv4_range_rows < set->uiIpv4RangeRows ? ip.ipv4_range_rows : set->uiIpv4RangeRows;
    set_hash_index(set->pIpv4RangeProp, n);
  }
  if (set->pIpv6RangeProp != nullptr) {
    uint64_t n = ip.ipv6_range_rows < set->uiIpv6RangeRows ? ip.ipv6_range_rows : set->uiIpv6RangeRows;
    set_hash_index(set->pIpv6RangeProp, n);
  }
  return 0;
}

int CCsSetshmIPDB::CreateNewShm_MMAP(std::string &db_file, std::string &image_file) {
  static const char *fn = "CreateNewShm_MMAP";
  WriteLog(3, fn, "Start reading IP data file (%s)", db_file.c_str());
  WriteLog(4, fn, "Creating MMAP file is %s.", image_file.c_str());
  FILE *db = fopen(db_file.c_str(), "rb");
  if (db == nullptr) {
    int e = errno;
    WriteLog(1, fn, "Cannot open IP data file (%s),errno=%d,strerror=%s", db_file.c_str(), e,
             strerror(e));
    return 1;
  }
  ShmHead_ head;
  memset(&head, 0, sizeof head);
  memcpy(head.marker, kShmFormatMarker, 4);
  uint32_t head_length = 0, second_count = 0;
  if (fread(head.version, 1, kVersionLength, db) != kVersionLength ||
      myfread_uint(&head_length, 4, 1, db) != 1 || myfread_uint(&second_count, 4, 1, db) != 1 ||
      head_length < 8) {
    WriteLog(1, fn, "Cannot read IP data file (%s) %d", db_file.c_str(), errno);
    fclose(db);
    return 2;
  }
  WriteLog(4, "CheckExtraData", "Basic data size = %llu", (unsigned long long)(head_length - 8));
  uint64_t extra = 0;
  CountOfDynCat_ dyn;
  CountOfIpData_ ip;
  if (fseeko(db, (off_t)(kVersionLength + head_length), SEEK_SET) != 0) {
    seek_failed("CheckExtraData");
    fclose(db);
    return 11;
  }
  if (CheckExtraData(db, &extra, &dyn, &ip) != 0) {
    fclose(db);
    return 11;
  }
  WriteLog(4, fn, "Extra Data exists. total size = %llu bytes.", (unsigned long long)extra);
  long page = sysconf(_SC_PAGESIZE);
  if (page < (long)kShmHeadSize) page = 4096;
  uint64_t length = extra + (uint64_t)page + kShmIpBasicSize;
  WriteLog(4, fn, "Memory size required for shared memory is %llu bytes.",
           (unsigned long long)length);

  int fd = open(image_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    fclose(db);
    WriteLog(1, fn, "Failed open mmap file. file=%s,errno=%d,strerror=%s", image_file.c_str(), e,
             strerror(e));
    return 3;
  }
  WriteLog(4, fn, "Open MMAP succeeded. mmap_fd = %d.", fd);
  {
    std::vector<unsigned char> buf((size_t)page, 0);
    memcpy(buf.data(), &head, sizeof head);
    memcpy(buf.data() + 16, &head_length, 4);
    memcpy(buf.data() + 24, &second_count, 4);
    uint64_t written = 0;
    bool first = true;
    while (written < length) {
      size_t n = (size_t)((length - written) < (uint64_t)page ? (length - written) : (uint64_t)page);
      ssize_t w = write(fd, buf.data(), n);
      if (w != (ssize_t)n) {
        // A short image would fault when mapped: give it up.
        int e = errno;
        WriteLog(1, fn, "Failed write mmap file. file=%s,errno=%d,strerror=%s",
                 image_file.c_str(), e, strerror(e));
        close(fd);
        unlink(image_file.c_str());
        fclose(db);
        return 3;
      }
      written += n;
      if (first) {
        fsync(fd);
        memset(buf.data(), 0, buf.size());
        first = false;
      }
    }
  }
  lseek(fd, 0, SEEK_SET);
  WriteLog(4, fn, "Make MMAP file succeeded. mmap_fd = %d,page_size = %d.", fd, (int)page);
  void *map = mmap(nullptr, (size_t)length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    close(fd);
    unlink(image_file.c_str());
    fclose(db);
    WriteLog(0, fn, "Cannot assign mmap. errno=%d,strerror=%s", e, strerror(e));
    return 4;
  }
  WriteLog(4, fn, "Mapped MMAP succeeded. mmap_fd = %d,pStart = 0x%lx.", fd,
           (unsigned long)(uintptr_t)map);
  unsigned char *image = (unsigned char *)map;
  head.status = kShmStatusBuilding;
  memcpy(image, &head, sizeof head);
  ShmPtrIP_ set;
  SetShmPtr(image, &set);
  set.uiImageLength = length;
  set.uiDataAreaLength = length - kShmIpFirstBlockOffset;

  int result = 0;
  // The main part is not kept in an IP image: read past it to the records.
  uint64_t main_part = head_length - 8;
  uint64_t got = 0;
  if (fseeko(db, (off_t)(kVersionLength + 8), SEEK_SET) == 0) {
    unsigned char skip[4096];
    while (got < main_part) {
      size_t want = (size_t)(main_part - got < sizeof skip ? main_part - got : sizeof skip);
      size_t n = fread(skip, 1, want, db);
      got += n;
      if (n != want) break;
    }
  }
  if (got != main_part) {
    int e = errno;
    WriteLog(1, fn, "Error occurs while reading IP data file. errno=%d,strerrno=%s,sz=%d,szRead=%d",
             e, strerror(e), (int)main_part, (int)got);
    result = 5;
  } else {
    WriteLog(3, fn, "IP data is read.");
    if (extra == 0) {
      image[0] = kShmStatusReady;
    } else if (ReadExtraData(db, &set, dyn, ip) == 0) {
      image[0] = kShmStatusReady;
      create_hash_index(&set, ip);
    } else {
      WriteLog(1, fn, "Error Failed ReadExtraData.");
    }
  }
  int r = msync(map, (size_t)length, MS_SYNC);
  WriteLog(4, fn, "MMAP msync return = %d", r);
  r = munmap(map, (size_t)length);
  WriteLog(4, fn, "MMAP munmap return = %d", r);
  r = close(fd);
  WriteLog(4, fn, "MMAP close return = %d", r);
  fclose(db);
  return result;
}
