/* CCsMakedb: the user database builder. It collects the entries of one
 * editing pass in memory (URLs with a category of the operator's choice,
 * and refusing entries given by domain hash) and writes them as a URL
 * database file (scdb.new), which the URL image builder turns into the
 * user database image. It also keeps the pending rows of user-defined
 * categories and writes them, with a category version set row, as records
 * of a user database file.
 *
 * Every editing pass starts from 76 placeholder entries of one fixed host,
 * so the category table of every user database begins with the same 76
 * category ids in the same order.
 *
 * The domain text of a URL entry is hashed in the form the URL matcher
 * hashes when it looks the host up (lower case, no trailing dot, IPv4 and
 * IPv6 addresses in their canonical text, at most the 20 rightmost
 * labels), so an entry added for a host is found by a check of that host.
 *
 * No lock: the user database engine calls it from one database-management
 * session at a time. */
#ifndef KVT1_CS_MAKEDB_H
#define KVT1_CS_MAKEDB_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "database/cs_common.h"
#include "database/version_set.h"

/* Results of add_url_data / add_csl_data. */
enum {
  MAKEDB_ADD_OK = 0,
  MAKEDB_ADD_ERR_SPLIT = 1, /* the URL cannot be split (no "://", no host) */
  MAKEDB_ADD_ERR_NOMEM = 2, /* out of memory */
  MAKEDB_ADD_ERR_HOST = 3,  /* unsupported scheme or bad host */
};

/* Results of output_hash_data_hash. */
enum {
  MAKEDB_OUT_OK = 0,
  MAKEDB_OUT_ERR_VERSION = -1, /* the version is not 10 characters */
  MAKEDB_OUT_ERR_NOMEM = -2,
  MAKEDB_OUT_ERR_EMPTY = 1,  /* no entry at all (not even the placeholders) */
  MAKEDB_OUT_ERR_SEEK = 3,   /* positioning the new file failed */
  MAKEDB_OUT_ERR_CREATE = 4, /* the new file cannot be created */
  MAKEDB_OUT_ERR_WRITE = 5,  /* a write, flush or close of the new file failed */
};

/* Results of insert_hash. */
enum {
  MAKEDB_INSERT_ADDED = 0,
  MAKEDB_INSERT_EXISTS = -1,
};

/* Number of placeholder entries of every editing pass. */
constexpr int kMakedbPlaceholderCount = 76;
/* The one host of the placeholder entries. */
#define MAKEDB_PLACEHOLDER_HOST "placeholder.usrdb.invalid"
/* Set number of the version set row of a user database file. */
constexpr int64_t kMakedbVersionSet = 2021090101;

/* Key of an insertion: domain length (low 8 bits), scheme code, port. */
struct CHash_HashItem {
  uint8_t domain_length;
  uint8_t scheme;
  uint16_t port;
};

/* Entry of an insertion. path is NUL-terminated; for URL entries it is
 * already coded with Enc8bit, for hash entries it is the raw bytes (which
 * cannot hold a NUL). Only the low 16 bits of category are kept. */
struct burldata_i_ {
  uint64_t hash;
  char path[256];
  int32_t category;
};

/* One entry of a domain record: its path and the index of its category in
 * the category list. */
struct CHash_PathItem {
  std::string path;
  int32_t category_index;
};

/* One domain record of the file. */
struct CHash_DataInfoItem {
  uint8_t domain_length;
  uint8_t scheme;
  uint8_t flags; /* bit 0: the record has a path list */
  int32_t link;  /* category index of the first entry; the path-list
                    position (in 8-byte units) while writing */
  uint16_t port;
  std::vector<CHash_PathItem *> path_items; /* in the order added */
  uint32_t list_size;                       /* bytes of the path list before padding; 0 without one */
};

/* The data items of one hash, by their key text, byte-wise ordered. */
typedef std::map<std::string, CHash_DataInfoItem *> CHash_HashInfoList;

class CCsMakedb : public CCsCommon {
 public:
  CCsMakedb();
  virtual ~CCsMakedb();

  CCsMakedb(const CCsMakedb &) = delete;
  CCsMakedb &operator=(const CCsMakedb &) = delete;

  /* Adds one URL entry. MAKEDB_ADD_* (0 also when the entry was there). */
  int add_url_data(int category, const char *url);
  /* Adds one entry given by its domain hash (the host part is the hash as
   * a number, the path hexadecimal bytes). MAKEDB_ADD_*. */
  int add_csl_data(const char *text, int category, int domain_length);
  /* 1 when add_url_data / add_csl_data with these arguments would find
   * the entry already stored (so it would add nothing), else 0. */
  int has_url_data(const char *url);
  int has_csl_data(const char *text, int domain_length);

  /* MAKEDB_INSERT_ADDED or MAKEDB_INSERT_EXISTS. */
  int insert_hash(burldata_i_ *entry, CHash_HashItem *key);

  /* Entries beyond the placeholders: uiDataNum - 76. */
  int count_url_data();
  /* Drops every entry and the category list and adds the placeholders. */
  void clear_url_data();

  /* Writes the entries as a new database file at path. MAKEDB_OUT_*.
   * After a failure a partial file may remain at path: the caller writes
   * to a new name and removes it, never over the current database. */
  int output_hash_data_hash(const char *path, const char *version);

  /* One 128-byte record header, one record body. 0, or -1 when the write
   * fails. */
  int output_extra_header(FILE *file, unsigned long count, unsigned long size, const char *name);
  int output_extra_data(FILE *file, unsigned long size, unsigned char *data);

  /* Pending user-defined categories. */
  int clear_user_category();
  int add_user_category(const char *file_type, const char *category_id, const char *name, const char *description,
                        const char *extra_info);
  /* Writes the version set record and the table record prefix + version
   * of the pending rows into file. 0; KVT1_ERR_DATANOTFOUND (no pending
   * row, nothing written); KVT1_ERR_NOTENOUGHMEMORY; KVT1_ERR_INVALIDPARAMETER
   * (null file, or a name that does not fit 15 characters);
   * KVT1_ERR_USRDB_WRITEFAIL (a write failed). */
  int commit_user_category(FILE *file, const char *prefix, const char *version);

  /* Read access for the engine and the tests. */
  uint32_t data_num() const { return uiDataNum; }
  const std::vector<uint16_t> &category_list() const { return category_list_; }
  const std::map<uint64_t, CHash_HashInfoList *> &hash_map() const { return hash_map_; }
  size_t pending_user_category_rows() const { return user_category_.row_count(); }

  /* The key text of a data item: "LENGTH=[n]SCHEME=[s]PORT=[p]". */
  static std::string key_text(const CHash_HashItem &key);
  /* The domain text a host part (host, optional port) is hashed by: the
   * form the URL matcher hashes for the whole host. Empty for no host. */
  static std::string matching_domain_text(const char *host_part);

 private:
  /* Splits and checks a URL entry into entry/key; MAKEDB_ADD_*. */
  int make_url_entry(const char *url, int category, burldata_i_ *entry, CHash_HashItem *key);
  int make_csl_entry(const char *text, int category, int domain_length, burldata_i_ *entry, CHash_HashItem *key);
  /* true when the exact entry is stored. */
  bool find_hash(const burldata_i_ &entry, const CHash_HashItem &key) const;
  void free_all();

  std::vector<uint16_t> category_list_;
  std::map<uint64_t, CHash_HashInfoList *> hash_map_;
  uint32_t uiDataNum;
  UserCategoryTemporary user_category_;
};

#endif
