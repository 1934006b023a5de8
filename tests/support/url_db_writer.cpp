/* URL database bodies for tests; see url_db_writer.h. */
#include "url_db_writer.h"

#include <ctype.h>
#include <string.h>
#include <xxhash.h>

#include <algorithm>
#include <numeric>

#include "database/cs_common.h"

namespace urldb {

namespace {

// Turns the hosts, conversion groups and extra records a test adds into the record list of a URL
// database file. Adding a host only stores it, while version sets and category tables are encoded
// at once into extra_. url_records() does the main work: it hashes and sorts the hosts, then fills
// the index, info, category and path buffers in one pass so that their rows and numbers agree.
// file_spec() puts extra_ behind them.
std::string lower(const std::string &s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

/* The 8-bit code of a path as the matchers code the URL's path. */
std::string code_path(const std::string &path) {
  static CCsCommon common;
  std::string low = lower(path);
  // Enc8bit gets one spare byte of room; the result is cut to the input's length, which drops that
  // byte and keeps a zero byte inside the code.
  std::vector<unsigned char> out(low.size() + 1, 0);
  common.Enc8bit(out.data(), reinterpret_cast<const unsigned char *>(low.data()), low.size());
  return std::string(reinterpret_cast<const char *>(out.data()), low.size());
}

void put_category(testdb::LeBytes &b, const CategoryRec &r) {
  b.i16(r.category).i16(r.category2).i16(r.category3).u8(r.flag).u8(0).u8(r.reputation).u8(r.age_rating).zeros(6);
}

}  // namespace

uint64_t host_hash(const std::string &domain) {
  std::string low = lower(domain);
  return XXH64(low.data(), low.size(), 0);
}

testdb::Bytes tld_body(const std::vector<TldGroup> &groups, bool second_table) {
  testdb::LeBytes b;
  b.i32(static_cast<int32_t>(groups.size()));
  for (const TldGroup &g : groups) b.i32(static_cast<int32_t>(g.sources.size()));
  for (const TldGroup &g : groups) {
    std::vector<uint64_t> src(g.sources);
    std::sort(src.begin(), src.end());
    b.u64(g.target);
    for (uint64_t h : src) b.u64(h);
    // Only the second table has these fields: a group with two sources takes 8 + 16 = 24 bytes in
    // the first table and 24 + 8 + 16 = 48 in the second.
    if (second_table) {
      b.u64(g.target_length);
      for (size_t i = 0; i < src.size(); i++) b.u64(0);
    }
  }
  return b.take();
}

testdb::Bytes ctgm_body(const std::vector<std::vector<int32_t>> &groups) {
  testdb::LeBytes b;
  b.i32(static_cast<int32_t>(groups.size()));
  for (const auto &g : groups) b.i32(static_cast<int32_t>(g.size()));
  for (const auto &g : groups) {
    // Ids become unsigned before the sort, so a negative id comes last: -1 is ordered as
    // 4294967295.
    std::vector<uint32_t> ids(g.begin(), g.end());
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) b.u32(id);
  }
  return b.take();
}

VersionSetEntry_ version_row(int64_t set, const std::vector<int64_t> &tables) {
  VersionSetEntry_ row;
  memset(&row, 0, sizeof(row));
  // The row is filled through a pointer, so the eleven 64-bit fields must lie next to each other
  // from cati on. Missing versions stay 0 and values past the eleventh are ignored.
  int64_t *fields = &row.cati;
  for (size_t i = 0; i < tables.size() && i < 11; i++) fields[i] = tables[i];
  row.version = set;
  return row;
}

void UrlDbWriter::add_domain(const std::string &domain, int16_t category, uint8_t scheme) {
  HostEntry h;
  h.domain = domain;
  h.scheme = scheme;
  h.rec.category = category;
  add_host(h);
}

void UrlDbWriter::add_paths(const std::string &domain, const std::vector<PathEntry> &paths, uint8_t scheme,
                            uint16_t port) {
  HostEntry h;
  h.domain = domain;
  h.scheme = scheme;
  h.path_list = true;
  h.port = port;
  h.paths = paths;
  add_host(h);
}

void UrlDbWriter::add_version_sets(const std::vector<VersionSetEntry_> &rows) {
  extra_.push_back(testdb::version_set_record(rows));
}

void UrlDbWriter::add_category_table(const std::string &kind, long long table_version, const std::string &text) {
  extra_.push_back(testdb::category_table_record(kind, table_version, testdb::to_bytes(text)));
}

void UrlDbWriter::add_category_groups(long long table_version, const std::vector<std::vector<int32_t>> &groups) {
  extra_.push_back(testdb::category_table_record("CTGM", table_version, ctgm_body(groups)));
}

std::vector<testdb::DbRecordSpec> UrlDbWriter::url_records() const {
  size_t n = hosts_.size();
  std::vector<uint64_t> hashes(n);
  for (size_t i = 0; i < n; i++) hashes[i] = host_hash(hosts_[i].domain);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hashes[a] < hashes[b]; });

  testdb::LeBytes idx, info, cats, paths;
  uint32_t cat_count = 0, list_count = 0;
  for (size_t k : order) {
    const HostEntry &h = hosts_[k];
    idx.u64(hashes[k]);
    uint32_t link = 0;
    if (!h.path_list) {
      // Category records are numbered as they are written, across both kinds of host. For a
      // domain-wide host, one with two paths and another domain-wide one, in hash order, the links
      // are 0, 0 and 3, the paths use 1 and 2, and cat_count ends at 4.
      link = cat_count++;
      put_category(cats, h.rec);
    } else {
      list_count++;
      testdb::LeBytes list;
      list.u16(h.port).u16(0).u32(static_cast<uint32_t>(h.paths.size()));
      for (const PathEntry &p : h.paths) {
        std::string coded = code_path(p.path);
        list.u16(static_cast<uint16_t>(coded.size())).text(coded).u32(cat_count++);
        put_category(cats, p.rec);
      }
      // The header takes 8 bytes and an entry 6 plus its coded path: one 5-byte path gives 19
      // bytes, padded to 24, so the next list starts on a multiple of 8.
      list.align(8);
      paths.bytes(list.data());
    }
    info.u8(static_cast<uint8_t>(h.domain.size())).u8(h.scheme).u8(h.path_list ? kShmDomainHasPathList : 0).u8(0);
    info.u32(link);
  }
  std::vector<testdb::DbRecordSpec> out;
  out.push_back(testdb::ex_record("hash_idx", idx.take(), static_cast<uint32_t>(n)));
  out.push_back(testdb::ex_record("hash_info", info.take(), static_cast<uint32_t>(n)));
  out.push_back(testdb::ex_record("category_info", cats.take(), cat_count));
  out.push_back(testdb::ex_record("path_info", paths.take(), list_count));
  if (has_tld1_) out.push_back(testdb::ex_record("tld_conv", tld_body(tld1_, false)));
  if (has_tld2_) out.push_back(testdb::ex_record("tld_conv2", tld_body(tld2_, true)));
  return out;
}

testdb::DbFileSpec UrlDbWriter::file_spec() const {
  testdb::DbFileSpec spec;
  spec.version = version;
  spec.records = url_records();
  spec.records.insert(spec.records.end(), extra_.begin(), extra_.end());
  return spec;
}

}  // namespace urldb
