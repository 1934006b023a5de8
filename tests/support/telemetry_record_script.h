/* A fixed run of public calls whose telemetry records the tests compare
 * byte for byte with the records a known-good build wrote: every case of
 * the shared answer table through every check and categorise call, the
 * information calls, and a database-management session of user-database
 * edits. Both libraries implement kvt1.h, so the daemon (through the client
 * library) and the embedded library are driven by the same calls. */
#ifndef KVT1_TESTS_SUPPORT_TELEMETRY_RECORD_SCRIPT_H
#define KVT1_TESTS_SUPPORT_TELEMETRY_RECORD_SCRIPT_H

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/answer_table.h"
#include "support/telemetry_files.h"
#include "support/temp_dir.h"

namespace kvt1test {
namespace telemetry {

template <typename Rec>
Rec zeroed() {
  Rec r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  return r;
}

/* kvt1_check_url3_with_iab_rev2, which only the client library has. */
using iab_rev2_call_t = int (*)(HCTE, const char *, int, category_result3_with_iab_rev2_s *);

/* Every table case through each call that can carry it (iab_rev2 may be
 * null). Results are not judged here: the answer tests do that; only the
 * records count. */
inline void run_check_calls(HCTE h, iab_rev2_call_t iab_rev2) {
  for (const answers::case_t &c : answers::cases()) {
    const char *url = c.url.c_str();
    switch (c.kind) {
      case answers::kind_t::check2: {
        category_result2_s r2;
        memset(&r2, 0, sizeof r2);
        kvt1_check_url2(h, url, c.option, &r2);
        category_result2_extra_s x;
        memset(&x, 0, sizeof x);
        kvt1_check_url2_extra(h, url, c.option, &x);
        break;
      }
      case answers::kind_t::check3: {
        auto age = zeroed<category_result3_with_age_rating_s>();
        kvt1_check_url3_with_age_rating(h, url, c.option, &age);
        auto info = zeroed<category_result3_with_matching_info_s>();
        kvt1_check_url3_with_matching_info(h, url, c.option, &info);
        auto rev2 = zeroed<category_result3_with_iab_rev2_s>();
        if (iab_rev2) iab_rev2(h, url, c.option | KVT1_OPT_IAB_REV2, &rev2);
        auto iab = zeroed<iab_category_result3_s>();
        kvt1_check_iab3(h, url, c.option | KVT1_OPT_IAB, &iab);
        break;
      }
      case answers::kind_t::categorize: {
        auto r = zeroed<categorize_result_s>();
        kvt1_categorize(h, url, c.option, c.option2, &r);
        auto ip = zeroed<categorize_result_s>();
        kvt1_categorize_ip(h, url, "", c.option, c.option2, &ip);
        break;
      }
    }
  }
}

/* Versions, the id list and a known and an unknown detail of each kind,
 * the category version sets. */
inline void run_info_calls(HCTE h) {
  int size = 0;
  kvt1_check_dbversion(h, nullptr, &size);
  std::vector<char> text(static_cast<size_t>(size > 0 ? size : 1));
  kvt1_check_dbversion(h, text.data(), &size);
  for (int kind = 0; kind <= 5; ++kind) {
    int count = 0;
    kvt1_get_info_list(h, kind, nullptr, &count);
    std::vector<int> ids(static_cast<size_t>(count > 0 ? count : 1));
    kvt1_get_info_list(h, kind, ids.data(), &count);
    for (int id : {20, 1, 99999}) {
      category_info_s info;
      memset(&info, 0, sizeof info);
      kvt1_get_info_detail(h, kind, id, &info);
    }
  }
  list_result_s *list = nullptr;
  if (kvt1_check_list_cat_versionset(h, 0, &list) == 0 && list) kvt1_check_free_list_cat_versionset(h, list);
}

/* User-category and user-database edits, texts with a tab among them, and
 * the dry run of the old-image deletion. */
inline void run_dbmng_calls(const std::string &conf) {
  HCTE m = nullptr;
  if (kvt1_dbmng_begin(conf.c_str(), 0, &m) != 0) return;
  kvt1_dbmng_open_usrcategory(m, 0);
  kvt1_dbmng_add_usrcategory(m, 0, "C", "1001", "Mine\tand yours", "my own", "x");
  kvt1_dbmng_close_usrcategory(m, 0);
  kvt1_dbmng_open_usrdb(m, 0);
  char url[] = "http://edited.example/a\tb";
  kvt1_dbmng_add_usrdb(m, 1001, 0, url, 0);
  kvt1_dbmng_close_usrdb(m, 0);
  list_result_s *list = nullptr;
  if (kvt1_dbmng_del_old_mmap(m, 1, &list) == 0 && list) kvt1_dbmng_free_del_old_mmap(m, list);
  kvt1_dbmng_end(m, 0);
}

/* The record texts of the upload copy and then the current log. */
inline std::vector<std::string> records_in(const std::string &copy, const std::string &current) {
  std::vector<std::string> out = records_of(files::read_file(copy));
  for (const std::string &r : records_of(files::read_file(current))) out.push_back(r);
  return out;
}

/* Compares records with the expected file (one record per line) and
 * returns the first difference, or "" when they agree. With
 * KVT1_TEST_WRITE_RECORDS set, writes the file instead. */
inline std::string compare_with_records_file(const std::vector<std::string> &records, const std::string &path) {
  if (getenv("KVT1_TEST_WRITE_RECORDS") != nullptr) {
    std::ofstream out(path);
    for (const std::string &r : records) out << r << "\n";
    return out ? "" : "cannot write " + path;
  }
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  for (size_t i = 0; i < records.size() || i < expected.size(); ++i) {
    const std::string got = i < records.size() ? records[i] : "<none>";
    const std::string want = i < expected.size() ? expected[i] : "<none>";
    if (got != want) {
      std::ostringstream s;
      s << "record " << i << " of " << records.size() << "\n  written:  " << got << "\n  expected: " << want;
      return s.str();
    }
  }
  return "";
}

}  // namespace telemetry
}  // namespace kvt1test

#endif
