/*
 * Decodes a database file held in memory and sorts its records into kinds. DbFileMap supplies the
 * bytes; a DbFileWalker then needs ReadHead, Start and repeated Next calls, in that order. Next
 * moves one shared position and latches the end of the list or a fault, so the loop's caller asks
 * status() which it was. A record's name gives its kind, and the kind gives an image block type.
 * Bodies are pointers into the buffer, so the mapping has to outlive their use.
 */
#include "database/db_format.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/db_messages.h"
#include "database/version_set.h"
#include "kvt1.h"

namespace {

struct NamedKind {
  const char *name;
  DbRecordKind kind;
};

const NamedKind kUrlNames[] = {
    {"hash_idx", kDbKindHashIdx},   {"hash_info", kDbKindHashInfo}, {"category_info", kDbKindCategoryInfo},
    {"path_info", kDbKindPathInfo}, {"tld_conv", kDbKindTldConv},   {"tld_conv2", kDbKindTldConv2},
};

const NamedKind kIpNames[] = {
    {"ipv4_s", kDbKindIpv4Single},
    {"ipv4_r", kDbKindIpv4Range},
    {"ipv6_s", kDbKindIpv6Single},
    {"ipv6_r", kDbKindIpv6Range},
    {"ipv4_s_prop", kDbKindIpv4SingleProp},
    {"ipv4_r_prop", kDbKindIpv4RangeProp},
    {"ipv6_s_prop", kDbKindIpv6SingleProp},
    {"ipv6_r_prop", kDbKindIpv6RangeProp},
    {"ipv4_r_loc", kDbKindIpv4RangeLoc},
    {"ipv6_r_loc", kDbKindIpv6RangeLoc},
    {"word_count_list", kDbKindWordCountList},
    {"word_list", kDbKindWordList},
    {"word_idx", kDbKindWordIdx},
};

/* Kinds shared by both files, after the file's own fixed names. */
DbRecordKind shared_kind(const std::string &name) {
  const char *n = name.c_str();
  if (DynaCategoryUtil::is_cat_versionset(n)) return kDbKindVersionSet;
  if (DynaCategoryUtil::is_dynamic_categoryname(n) || DynaCategoryUtil::is_dynamic_category_group(n))
    return kDbKindCategoryTable;
  return kDbKindUnknown;
}

}  // namespace

std::string db_record_name(const extra_header_t_ &header) {
  // A 16-character name fills the field without a NUL, so the scan is bounded; strlen would run on
  // into reserved1.
  return std::string(header.name, strnlen(header.name, kDbRecordNameLength));
}

DbRecordKind db_url_record_kind(const std::string &name) {
  /* A NUL inside the name field ends the name, so no fixed name can carry
   * one: comparing std::string with the table is exact. */
  for (const NamedKind &k : kUrlNames)
    if (name == k.name) return k.kind;
  return shared_kind(name);
}

DbRecordKind db_ip_record_kind(const std::string &name, bool ip_names_any_case) {
  // Matched exactly even when ip_names_any_case is set, because it stands outside the table loop.
  if (name == "category_info") return kDbKindCategoryInfo;
  for (const NamedKind &k : kIpNames) {
    if (ip_names_any_case ? strcasecmp(name.c_str(), k.name) == 0 : name == k.name) return k.kind;
  }
  if (VersionSetUtil::is_dynamic_ipdata(name.c_str())) return kDbKindIpCategoryGroup;
  return shared_kind(name);
}

uint64_t db_record_block_type(DbRecordKind kind) {
  switch (kind) {
    case kDbKindHashIdx: return kShmTypeHashIdx;
    case kDbKindHashInfo: return kShmTypeHashInfo;
    case kDbKindCategoryInfo: return kShmTypeCategoryInfo;
    case kDbKindPathInfo: return kShmTypePathInfo;
    case kDbKindTldConv: return kShmTypeTranslateTable;
    case kDbKindTldConv2: return kShmTypeTranslateTable2;
    case kDbKindVersionSet: return kShmTypeVersionSet;
    case kDbKindIpv4Single: return kShmTypeIpv4Single;
    case kDbKindIpv4Range: return kShmTypeIpv4Range;
    case kDbKindIpv6Single: return kShmTypeIpv6Single;
    case kDbKindIpv6Range: return kShmTypeIpv6Range;
    case kDbKindIpv4SingleProp: return kShmTypeIpv4SingleProp;
    case kDbKindIpv4RangeProp: return kShmTypeIpv4RangeProp;
    case kDbKindIpv6SingleProp: return kShmTypeIpv6SingleProp;
    case kDbKindIpv6RangeProp: return kShmTypeIpv6RangeProp;
    case kDbKindIpv4RangeLoc: return kShmTypeIpv4RangeLocation;
    case kDbKindIpv6RangeLoc: return kShmTypeIpv6RangeLocation;
    case kDbKindWordCountList: return kShmTypeWordCountList;
    case kDbKindWordList: return kShmTypeWordList;
    case kDbKindWordIdx: return kShmTypeWordIdx;
    case kDbKindCategoryTable:
    case kDbKindIpCategoryGroup:
    case kDbKindUnknown: break;
  }
  return 0;
}

/* ---- DbFileWalker ------------------------------------------------------- */

DbFileWalker::DbFileWalker(const uint8_t *data, uint64_t size) : data_(data), size_(data ? size : 0) {}

int DbFileWalker::ReadHead(DbFileHead_ *head) {
  head_ok_ = false;
  done_ = true;
  /* A bad head is logged once, by the builder that reads it, with the
   * line its callers know ("Cannot read ... data file"). */
  if (size_ < kDbHeadFixedLength) return DB_FILE_ERR_HEAD;
  memcpy(head->version, data_, kDbVersionLength);
  head->version[kDbVersionLength] = '\0';
  head->head_length = coding::decode_le32(data_ + kDbVersionLength);
  head->second_count = coding::decode_le32(data_ + kDbVersionLength + 4);
  // Widened so that the sum cannot wrap, even for a head length of 0xFFFFFFFF. With the current 34
  // the records start at 10 + 34 = 44.
  head->records_offset = kDbVersionLength + uint64_t(head->head_length);
  // An offset equal to the size is accepted: the file then has no records and Next ends with
  // status 0. *head is already filled here, so its contents count only when 0 is returned.
  if (head->head_length < kDbHeadLengthBase || head->records_offset > size_) return DB_FILE_ERR_HEAD;
  records_offset_ = head->records_offset;
  head_ok_ = true;
  return 0;
}

// Resets position and status, so one successful ReadHead serves several walks. After a failed
// ReadHead the walk is empty and status() is still 0, like a normal end, so ReadHead's own result
// has to be checked.
void DbFileWalker::Start(DbWalkPass pass, const char *log_function) {
  pass_ = pass;
  fn_ = log_function ? log_function : "DbFileWalker";
  status_ = 0;
  pos_ = records_offset_;
  done_ = !head_ok_;
  if (head_ok_ && pass_ == kDbWalkCheck)
    WriteLog(4, fn_, db_msg::kBasicDataSize,
             (unsigned long long)(records_offset_ - kDbVersionLength - kDbHeadLengthBase));
}

bool DbFileWalker::Next(DbRecord_ *record) {
  if (done_) return false;
  // Cannot wrap below zero: ReadHead keeps the first offset within the size, and each body is
  // checked before pos_ moves past it.
  const uint64_t remain = size_ - pos_;
  if (remain < 4) {
    done_ = true;
    if (pass_ == kDbWalkRead)
      WriteLog(4, fn_, db_msg::kReadEndOfFile);
    else
      WriteLog(3, fn_, db_msg::kCheckEndOfFile);
    return false;
  }
  const uint8_t *p = data_ + pos_;
  // Four bytes are known to be present, enough for the marker but not for a header. The marker
  // therefore decides first whether a short tail is a normal end or a cut record.
  const bool table = memcmp(p, kDbRecordTable, 4) == 0;
  if (!table && memcmp(p, kDbRecordSkipped, 4) != 0) {
    /* Any other marker ends the list; what follows is not ours to read. */
    done_ = true;
    WriteLog(3, fn_, db_msg::kListEnds, (unsigned long long)pos_);
    return false;
  }
  if (remain < kDbRecordHeaderSize) {
    done_ = true;
    status_ = DB_FILE_ERR_RECORDS;
    WriteLog(1, fn_, db_msg::kRecordHeaderCut, (unsigned long long)pos_, kDbRecordHeaderSize,
             (unsigned long long)remain);
    return false;
  }
  extra_header_t_ &h = record->header;
  // Copied out because records follow one another without padding and p may be unaligned. From
  // here on *record changes even when the call returns false, so it must not be used then.
  memcpy(&h, p, kDbRecordHeaderSize);
  record->table = table;
  record->name = db_record_name(h);
  record->offset = pos_;

  if (pass_ == kDbWalkCheck) {
    for (int i = 0; i < 4; ++i) WriteLog(4, fn_, db_msg::kHeaderHead, i, (unsigned)(uint8_t)h.head[i], h.head[i]);
  }
  WriteLog(4, fn_, db_msg::kHeaderSize, (unsigned long)h.header_size);
  WriteLog(4, fn_, db_msg::kHeaderBodySize, (unsigned long)h.body_size);
  if (table) {
    WriteLog(4, fn_, db_msg::kHeaderName, record->name.c_str());
    WriteLog(4, fn_, db_msg::kHeaderBodySize2, (unsigned long long)h.body_size2);
  }

  /* The size walk honours header_size while the copy walk takes 128:
   * any other value would have the two passes disagree on the layout. */
  if (h.header_size != kDbRecordHeaderSize) {
    done_ = true;
    status_ = DB_FILE_ERR_RECORDS;
    WriteLog(1, fn_, db_msg::kRecordHeaderSize, (unsigned long long)pos_, h.header_size, kDbRecordHeaderSize);
    return false;
  }
  const uint64_t body_len = table ? h.body_size2 : uint64_t(h.body_size);
  const uint64_t body_avail = remain - kDbRecordHeaderSize;
  // Compared with the bytes left, not added to the offset, since a huge body_size2 could wrap the
  // sum.
  if (body_len > body_avail) {
    done_ = true;
    status_ = DB_FILE_ERR_RECORDS;
    WriteLog(1, fn_, db_msg::kRecordBodyCut, record->name.c_str(), (unsigned long long)pos_,
             (unsigned long long)body_len, (unsigned long long)body_avail);
    return false;
  }
  record->body_offset = pos_ + kDbRecordHeaderSize;
  record->body_length = body_len;
  record->body = data_ + record->body_offset;
  // In a 300-byte file with a record at 44, remain is 256 and 128 bytes are left for the body; a
  // body of 100 starts at 172 and the next record at 272.
  pos_ = record->body_offset + body_len;
  return true;
}

/* ---- DbFileMap ------------------------------------------------------------ */

DbFileMap::~DbFileMap() { Close(); }

void DbFileMap::Close() {
  // Unmapping needs the old size_, so it precedes the reset. The cleared map_ lets Close run
  // again, as it does from the destructor.
  if (map_) munmap(map_, size_);
  map_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

int DbFileMap::Open(const std::string &path) {
  // Dropping the old mapping first means a failed Open leaves the object empty, not on the
  // previous file.
  Close();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : EIO;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return e ? e : EIO;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  // mmap fails with EINVAL for a length of zero, so an empty file returns before it.
  if (st.st_size == 0) {
    close(fd);
    return 0;
  }
  void *m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close, which may overwrite errno. The mapping stays valid after the descriptor is
  // closed.
  int e = errno;
  close(fd);
  if (m == MAP_FAILED) return e ? e : EIO;
  map_ = m;
  data_ = static_cast<const uint8_t *>(m);
  size_ = uint64_t(st.st_size);
  return 0;
}

int db_file_read_version(const std::string &path, std::string *version) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    WriteLog(1, "db_file_read_version", "Cannot open %s. errno = %d , strerror = %s", path.c_str(), errno,
             strerror(errno));
    return KVT1_ERR_FILEOPENFAIL;
  }
  char buf[kDbVersionLength];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  // A read error and a short file are treated alike, and *version keeps its old value in both
  // cases.
  if (n != sizeof buf) {
    WriteLog(1, "db_file_read_version", "%s holds %zu bytes, shorter than its version.", path.c_str(), n);
    return KVT1_ERR_DBFILEINVALID;
  }
  version->assign(buf, sizeof buf);
  return 0;
}
