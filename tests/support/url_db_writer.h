/* Test-only writer of URL database files (fcdb.now, fcdbsmall.now,
 * scdb.now bodies): hosts with domain-wide categories or path lists, the
 * hash index (XXH64, seed 0, of the lower-cased dotted host), domain,
 * category and path records, the two top-level-domain conversion tables,
 * category version sets, category tables and category groups. It hands
 * its records to the container writer of db_writer.h, so tests build real
 * files and, through the real builder, real images. */
#ifndef KVT1_TESTS_SUPPORT_URL_DB_WRITER_H
#define KVT1_TESTS_SUPPORT_URL_DB_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "database/image_format.h"
#include "db_writer.h"

namespace urldb {

/* Scheme codes of domain records. */
constexpr uint8_t kHttp = 0;
constexpr uint8_t kFtp = 1;
constexpr uint8_t kHttps = 2;

/* One category record (block 33). */
struct CategoryRec {
  int16_t category = 0;
  int16_t category2 = 0;
  int16_t category3 = 0;
  uint8_t flag = 0;
  uint8_t reputation = 0;
  uint8_t age_rating = 0;
};

/* One path list entry: the path as it follows the host's '/' (coded with
 * the 8-bit code when written), and its category. */
struct PathEntry {
  std::string path;
  CategoryRec rec;
};

/* One domain record. Without a path list it carries rec (the domain-wide
 * category); with one (path_list true, also with no entries) it carries
 * port and paths. */
struct HostEntry {
  std::string domain;
  uint8_t scheme = kHttp;
  CategoryRec rec;
  bool path_list = false;
  uint16_t port = 80;
  std::vector<PathEntry> paths;
};

/* A conversion group: the source hashes (sorted when written) become the
 * target; target_length is read from the second table only. */
struct TldGroup {
  uint64_t target = 0;
  std::vector<uint64_t> sources;
  uint64_t target_length = 0;
};

/* XXH64, seed 0, of the lower-cased text: the hash the matchers compute
 * for a domain level. */
uint64_t host_hash(const std::string &domain);

/* Bodies, for tests that assemble files by hand. */
testdb::Bytes tld_body(const std::vector<TldGroup> &groups, bool second_table);
/* CTGM table: group count, group sizes, then each group's ids sorted. */
testdb::Bytes ctgm_body(const std::vector<std::vector<int32_t>> &groups);
/* A version set row with the set number and the eleven table versions in
 * the order CATI CATM CATP IABI IABM REPI REPM AGEI AGEM CTGI CTGM. */
VersionSetEntry_ version_row(int64_t set, const std::vector<int64_t> &tables);

class UrlDbWriter {
 public:
  std::string version = "2024010101";

  void add_host(const HostEntry &host) { hosts_.push_back(host); }
  /* Shorthands: a domain-wide entry; a path-list entry. */
  void add_domain(const std::string &domain, int16_t category, uint8_t scheme = kHttp);
  void add_paths(const std::string &domain, const std::vector<PathEntry> &paths, uint8_t scheme = kHttp,
                 uint16_t port = 80);

  void set_tld_conv(const std::vector<TldGroup> &groups) {
    tld1_ = groups;
    has_tld1_ = true;
  }
  void set_tld_conv2(const std::vector<TldGroup> &groups) {
    tld2_ = groups;
    has_tld2_ = true;
  }

  /* Records after the URL records, in the order added. */
  void add_version_sets(const std::vector<VersionSetEntry_> &rows);
  void add_category_table(const std::string &kind, long long table_version, const std::string &text);
  void add_category_groups(long long table_version, const std::vector<std::vector<int32_t>> &groups);
  void add_record(const testdb::DbRecordSpec &record) { extra_.push_back(record); }

  /* The URL records in file order: hash_idx, hash_info, category_info,
   * path_info, then tld_conv and tld_conv2 when set. Hosts are ordered by
   * hash (stable), so equal hashes keep the order they were added in. */
  std::vector<testdb::DbRecordSpec> url_records() const;
  /* The whole file description: URL records, then the added ones. */
  testdb::DbFileSpec file_spec() const;
  testdb::Bytes build() const { return testdb::build_db_file(file_spec()); }
  bool write(const std::string &path) const { return testdb::write_db_file(path, file_spec()); }

  size_t host_count() const { return hosts_.size(); }

 private:
  std::vector<HostEntry> hosts_;
  std::vector<TldGroup> tld1_, tld2_;
  bool has_tld1_ = false, has_tld2_ = false;
  std::vector<testdb::DbRecordSpec> extra_;
};

}  // namespace urldb

#endif
