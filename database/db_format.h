/* The database file container shared by fcdb.now, fcdbsmall.now, ipdb.now
 * and scdb.now: a head with the version, a main part nobody reads, then
 * 128-byte record headers, each followed by its body.
 *
 *   offset 0   char version[10]       YYYYMMDDNN, not terminated
 *   offset 10  u32  head length       8 + main part (34 in current files)
 *   offset 14  u32  second count      not read (scdb: number of hashes)
 *   offset 18  main part              head length - 8 bytes
 *   10 + head length: records back to back, no padding, to end of file
 *
 * All integers are little-endian. The file is outside input: the walker
 * checks every length against the bytes that remain before it hands a
 * body on, and reports a fault as a result code with a level-1 line. */
#ifndef KVT1_DATABASE_DB_FORMAT_H
#define KVT1_DATABASE_DB_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* ---- File head -------------------------------------------------------- */

constexpr size_t kDbVersionLength = 10;
/* version + head length + second count: what a reader needs before the
 * main part. */
constexpr size_t kDbHeadFixedLength = kDbVersionLength + 4 + 4; /* 18 */
/* The head length counts the two u32 fields and the main part. */
constexpr uint32_t kDbHeadLengthBase = 8;
/* What every writer of this system puts there (a main part of 26 bytes). */
constexpr uint32_t kDbHeadLengthCurrent = 34;
constexpr size_t kDbMainPartLengthCurrent = kDbHeadLengthCurrent - kDbHeadLengthBase;

/* Decoded head (the stored head is unaligned, so it is not read in place). */
struct DbFileHead_ {
  char version[kDbVersionLength + 1]; /* terminated copy */
  uint32_t head_length;
  uint32_t second_count;
  uint64_t records_offset; /* 10 + head length */
};

/* ---- Record header ---------------------------------------------------- */

constexpr char kDbRecordTable[4] = {'E', 'X', '0', '0'};   /* a record the readers use */
constexpr char kDbRecordSkipped[4] = {'E', 'N', '0', '0'}; /* a record the readers skip */
constexpr uint32_t kDbRecordHeaderSize = 128;
constexpr size_t kDbRecordNameLength = 16; /* NUL-padded; 16 characters have no NUL */

struct extra_header_t_ {
  char head[4];         /* kDbRecordTable or kDbRecordSkipped */
  uint32_t header_size; /* kDbRecordHeaderSize */
  uint32_t body_size;   /* "EX00": element count by kind; "EN00": body bytes */
  char name[kDbRecordNameLength];
  uint32_t reserved1;
  uint64_t body_size2; /* "EX00": body bytes */
  uint8_t reserved2[88];
};
static_assert(sizeof(extra_header_t_) == kDbRecordHeaderSize, "record header is 128 bytes");
static_assert(offsetof(extra_header_t_, body_size) == 8, "body_size at 8");
static_assert(offsetof(extra_header_t_, name) == 12, "name at 12");
static_assert(offsetof(extra_header_t_, body_size2) == 32, "body_size2 at 32");

/* The name field as a string: up to the first NUL, at most 16 bytes. */
std::string db_record_name(const extra_header_t_ &header);

/* ---- Walker status codes -------------------------------------------------- */

/* Distinct from the builders' SETSHM_* results, so a code names its
 * source; db_error_to_kvt1 maps both. */
enum DbFileError {
  DB_FILE_OK = 0,
  /* The head cannot be read: shorter than 18 bytes, a head length below 8
   * or one that runs past the end of the file. */
  DB_FILE_ERR_HEAD = 201,
  /* The records cannot be walked: a header cut short, a header_size
   * other than 128, a body that runs past the end of the file. */
  DB_FILE_ERR_RECORDS = 202,
};

/* ---- Record kinds ----------------------------------------------------- */

enum DbRecordKind {
  kDbKindUnknown = 0, /* skipped */
  /* URL files */
  kDbKindHashIdx,      /* "hash_idx" */
  kDbKindHashInfo,     /* "hash_info" */
  kDbKindCategoryInfo, /* "category_info" (URL and IP files) */
  kDbKindPathInfo,     /* "path_info" */
  kDbKindTldConv,      /* "tld_conv" */
  kDbKindTldConv2,     /* "tld_conv2" */
  /* both */
  kDbKindVersionSet,    /* "CAT_VERSIONSET", any letter case */
  kDbKindCategoryTable, /* CATI ... CTGM + 10 digits, kind in any letter case */
  /* IP files */
  kDbKindIpv4Single,      /* "ipv4_s" */
  kDbKindIpv4Range,       /* "ipv4_r" */
  kDbKindIpv6Single,      /* "ipv6_s" */
  kDbKindIpv6Range,       /* "ipv6_r" */
  kDbKindIpv4SingleProp,  /* "ipv4_s_prop" */
  kDbKindIpv4RangeProp,   /* "ipv4_r_prop" */
  kDbKindIpv6SingleProp,  /* "ipv6_s_prop" */
  kDbKindIpv6RangeProp,   /* "ipv6_r_prop" */
  kDbKindIpv4RangeLoc,    /* "ipv4_r_loc" */
  kDbKindIpv6RangeLoc,    /* "ipv6_r_loc" */
  kDbKindWordCountList,   /* "word_count_list" */
  kDbKindWordList,        /* "word_list" */
  kDbKindWordIdx,         /* "word_idx" */
  kDbKindIpCategoryGroup, /* i4sc / i4rc / i6sc / i6rc + 10 digits, any letter case */
};

/* Kind of an "EX00" record of a URL file (fcdb.now, fcdbsmall.now,
 * scdb.now). Fixed names are compared exactly; anything else is
 * kDbKindUnknown. */
DbRecordKind db_url_record_kind(const std::string &name);

/* Kind of an "EX00" record of an IP file. The IP table names are compared
 * exactly, or ignoring letter case when ip_names_any_case is set (the IP
 * builder's check pass does that). */
DbRecordKind db_ip_record_kind(const std::string &name, bool ip_names_any_case = false);

/* Image block type of a record kind; 0 for kinds whose type the builder
 * numbers itself (category tables, IP category-group tables) or that have
 * none. */
uint64_t db_record_block_type(DbRecordKind kind);

/* ---- Walking a file --------------------------------------------------- */

/* The pass a walk belongs to; it chooses only the trace and end-of-file
 * log lines, the checks are the same. */
enum DbWalkPass {
  kDbWalkCount, /* URL builder's counting walk */
  kDbWalkCheck, /* size walk */
  kDbWalkRead,  /* copy walk */
};

/* One record as the walker hands it on; body points into the caller's
 * buffer and body_length bytes of it lie inside that buffer. */
struct DbRecord_ {
  extra_header_t_ header; /* as stored */
  bool table;             /* "EX00"; false for "EN00" */
  std::string name;       /* db_record_name(header) */
  uint64_t offset;        /* of the header, from the start of the file */
  uint64_t body_offset;
  uint64_t body_length; /* body_size2 for "EX00", body_size for "EN00" */
  const uint8_t *body;
};

/* Walks the head and records of a file held in memory (mapped or read).
 * It never reads outside [data, data + size).
 *
 *   DbFileWalker w(data, size);
 *   if (int rc = w.ReadHead(&head)) return rc;
 *   w.Start(kDbWalkRead, "ReadExtraData");
 *   DbRecord_ r;
 *   while (w.Next(&r)) { ... }
 *   if (w.status() != 0) return w.status();
 */
class DbFileWalker {
 public:
  DbFileWalker(const uint8_t *data, uint64_t size);

  /* 0 with *head filled, or DB_FILE_ERR_HEAD; not logged here: the
   * builder that reads the head logs the fault once. */
  int ReadHead(DbFileHead_ *head);

  /* Positions the walk at the first record (ReadHead must have
   * succeeded); log_function names the caller in the log lines. */
  void Start(DbWalkPass pass, const char *log_function);

  /* true with *record filled; false when the list has ended (status() 0:
   * fewer than 4 bytes left, or a kind marker other than "EX00"/"EN00")
   * or on a fault (status() DB_FILE_ERR_RECORDS, logged at level 1). */
  bool Next(DbRecord_ *record);

  int status() const { return status_; }
  uint64_t offset() const { return pos_; }
  uint64_t records_offset() const { return records_offset_; }

 private:
  const uint8_t *data_;
  uint64_t size_;
  uint64_t records_offset_ = 0;
  uint64_t pos_ = 0;
  bool head_ok_ = false;
  bool done_ = true;
  int status_ = 0;
  DbWalkPass pass_ = kDbWalkRead;
  const char *fn_ = "DbFileWalker";
};

/* A database file mapped read-only for walking; the file is never
 * written. An empty file maps to (nullptr, 0), which the walker reports as
 * a short head. */
class DbFileMap {
 public:
  DbFileMap() = default;
  ~DbFileMap();
  DbFileMap(const DbFileMap &) = delete;
  DbFileMap &operator=(const DbFileMap &) = delete;

  /* 0, or the errno of the failed open/fstat/mmap (no log line: callers
   * log with their own texts). */
  int Open(const std::string &path);
  void Close();
  const uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const uint8_t *data_ = nullptr;
  uint64_t size_ = 0;
  void *map_ = nullptr;
};

/* Reads the 10-character version at the start of a database file into
 * *version. 0; KVT1_ERR_FILEOPENFAIL when it cannot be opened;
 * KVT1_ERR_DBFILEINVALID when it is shorter than 10 bytes. */
int db_file_read_version(const std::string &path, std::string *version);

#endif
