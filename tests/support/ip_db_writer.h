/* Test-only writer of IP database bodies (ipdb.now): address tables,
 * property rows, range location blocks, the shared word list with its
 * count list and index, category records, CTGM tables and the IP
 * category-group tables. Rows are described in plain values; records()
 * sorts the tables, numbers the words and category records and hands the
 * records to the container writer of db_writer.h. */
#ifndef KVT1_TESTS_SUPPORT_IP_DB_WRITER_H
#define KVT1_TESTS_SUPPORT_IP_DB_WRITER_H

#include <stdint.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support/db_writer.h"

namespace testdb {

typedef std::array<uint8_t, 4> Ipv4;
typedef std::array<uint16_t, 8> Ipv6;

/* What a row answers. Texts are printable ASCII and come back lower-cased
 * (the word list holds them in the 8-bit path code). */
struct IpAnswer {
  uint16_t category = 0;
  uint16_t category_2nd = 0;
  uint16_t category_3rd = 0;
  uint8_t reputation = 0;
  uint8_t age_rating = 0;
  uint8_t volume_index = 0;
  std::string country;              /* single rows */
  std::string location;             /* single rows */
  std::array<uint8_t, 16> groups{}; /* this row's category-group entry */
};

/* Per-address texts of a range: entry h belongs to first + h. */
typedef std::vector<std::pair<std::string, std::string>> RangeTexts;

struct Ipv4SingleRow {
  Ipv4 address;
  IpAnswer answer;
};
struct Ipv4RangeRow {
  Ipv4 first, last;
  IpAnswer answer;
  RangeTexts texts;
};
struct Ipv6SingleRow {
  Ipv6 address;
  IpAnswer answer;
};
struct Ipv6RangeRow {
  Ipv6 first, last;
  IpAnswer answer;
  RangeTexts texts;
};

class IpDbWriter {
 public:
  std::vector<Ipv4SingleRow> v4_single;
  std::vector<Ipv4RangeRow> v4_range;
  std::vector<Ipv6SingleRow> v6_single;
  std::vector<Ipv6RangeRow> v6_range;

  /* Category version sets and category tables (text bodies as stored). */
  std::vector<VersionSetEntry_> version_sets;
  std::vector<DbRecordSpec> category_tables;
  /* CTGM table of that version: groups of category ids (sorted here). */
  void add_ctgm(long long version, std::vector<std::vector<int32_t>> groups);
  /* Versions under which the IP category-group tables (the rows' groups
   * entries) are written: one "i4sc"/"i4rc"/"i6sc"/"i6rc" table each for
   * every address table that has rows. */
  std::vector<long long> group_versions;

  /* Records added after the generated ones, e.g. to break a file. */
  std::vector<DbRecordSpec> extra_records;
  /* Leave out generated records by name ("ipv4_s_prop", "word_idx", ...). */
  std::vector<std::string> omit;

  /* The records of the file, address tables sorted ascending. */
  std::vector<DbRecordSpec> records() const;
  DbFileSpec file_spec(const std::string &version = "2024010100") const;
  bool write(const std::string &path, const std::string &version = "2024010100") const;

  /* The IPv4 addresses as one number, first byte most significant. */
  static uint32_t v4_number(const Ipv4 &a);
  static Ipv4 v4_address(uint32_t n);
};

/* A scratch directory of this process, removed at exit. */
const std::string &ip_scratch_dir();

/* Writes the database file `name` into the scratch directory and builds
 * `name`.map from it with the IP image builder; returns the builder's
 * result and sets *image_path. */
int build_ip_image(const IpDbWriter &writer, const std::string &name, std::string *image_path,
                   const std::string &version = "2024010100");

/* Codes a text with the 8-bit path code (lower-cased), as the word list
 * stores it. */
Bytes ip_word_code(const std::string &text);

}  // namespace testdb

#endif
