/* What the embedded library's tests share: databases written by the test
 * writers and built into images once per binary (a main image in two
 * versions, a small and an IP image), a configuration directory with
 * kvt1.conf and properties.conf, and meta.json naming the images. */
#ifndef KVT1_TESTS_EMBEDDED_FIXTURE_H
#define KVT1_TESTS_EMBEDDED_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <picojson.h>

#include "common/handle.h"
#include "database/cs_setshm_ipdb.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "support/ip_db_writer.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"
#include "support/user_db_engine.h"

namespace kvt1emb {

constexpr long long kSet = 2021090101;
/* Two versions of the main image: example.com answers 10 in A, 20 in B. */
constexpr const char kMainA[] = "fcdb.now.2024010101001.map";
constexpr const char kMainB[] = "fcdb.now.2024010102001.map";
constexpr const char kSmall[] = "fcdbsmall.now.2024010101005001.map";
constexpr const char kIp[] = "ipdb.now.2024010100001.map";

inline std::string strip_map(const std::string &name) { return name.substr(0, name.size() - 4); }

inline void add_tables(urldb::UrlDbWriter &w) {
  w.add_version_sets({urldb::version_row(kSet, {kSet, kSet, 0, 0, 0, kSet, kSet})});
  w.add_category_table("CATI", kSet, "CATI\t10\tTen\nCATI\t11\tEleven\nCATI\t12\tTwelve\nCATI\t20\tTwenty\n");
  /* Category 13 maps to no id: its items are left out. */
  w.add_category_table("CATM", kSet, "CATM\t-1\t13\n");
  w.add_category_table("REPI", kSet, "REPI\t5\tFive\n");
  /* Categories derive reputations: 10 -> 5, 11 -> 6. */
  w.add_category_table("REPM", kSet, "REPM\t5\t10\nREPM\t6\t11\n");
}

inline int build_main(const char *name, const char *version, int16_t example_category) {
  urldb::UrlDbWriter w;
  w.version = version;
  w.add_domain("example.com", example_category);
  w.add_domain("sub.example.com", 11);
  w.add_domain("unmapped.example", 13);
  urldb::CategoryRec deep;
  deep.category = 12;
  deep.reputation = 3;
  deep.age_rating = 18;
  urldb::CategoryRec multi;
  multi.category = 10;
  multi.category2 = 11;
  multi.category3 = 12;
  multi.reputation = 255;
  multi.age_rating = 255;
  w.add_paths("paths.example", {{"deep/", deep}, {"multi/", multi}});
  add_tables(w);
  std::string path;
  return urldb::build_image(w, strip_map(name), &path, false);
}

inline int build_all() {
  int r = build_main(kMainA, "2024010101", 10);
  if (r != 0) return r;
  r = build_main(kMainB, "2024010102", 20);
  if (r != 0) return r;
  urldb::UrlDbWriter small;
  small.version = "4010101005";
  small.add_domain("small.example", 30);
  std::string path;
  r = urldb::build_image(small, strip_map(kSmall), &path, true);
  if (r != 0) return r;
  testdb::IpDbWriter ip;
  testdb::Ipv4SingleRow row;
  row.address = {192, 0, 2, 1};
  row.answer.category = 100;
  row.answer.reputation = 7;
  row.answer.country = "jp";
  row.answer.location = "tokyo";
  ip.v4_single.push_back(row);
  ip.version_sets.push_back(urldb::version_row(kSet, {kSet}));
  const std::string cati = "CATI\t100\tIp name\n";
  ip.category_tables.push_back(testdb::category_table_record("CATI", kSet, testdb::Bytes(cati.begin(), cati.end())));
  std::string db = urldb::scratch_dir() + "/" + strip_map(kIp);
  if (!ip.write(db, "2024010100")) return -1;
  std::string image = urldb::scratch_dir() + "/" + kIp;
  CCsSetshmIPDB builder;
  return builder.CreateNewShm(db, image);
}

inline std::string db_dir() { return urldb::scratch_dir(); }

/* The user database's image, built by its engine from one user entry. */
inline std::string &user_image() {
  static std::string name;
  return name;
}

inline int build_user_db() {
  const std::string dir = db_dir();
  return kvt1test::with_user_db_engine(dir, [](handle_t_ *h) {
    char url[] = "http://user.example/";
    int r = sc_engine_make_add(h, 0, 40, 0, url);
    if (r == 0) r = sc_engine_make_commit(h, 0);
    picojson::value meta{picojson::object()};
    if (r == 0) r = sc_engine_update(h, 0, &meta);
    if (r == 0) user_image() = meta_json_member(&meta, SC_ENGINE_META_MEMBER, nullptr);
    return r;
  });
}

inline void write_meta(const std::string &dir, const char *main) {
  std::ofstream(dir + "/meta.json") << "{\"fcdb\":\"" << main << "\",\"fcdbsmall\":\"" << kSmall << "\",\"ipdb\":\""
                                    << kIp << "\",\"scdb\":\"" << user_image() << "\"}";
}

/* A configuration directory of its own under the scratch directory, with
 * kvt1.conf (the base keys plus extra lines) and properties.conf. */
inline std::string make_conf(const std::string &name, const std::string &extra, const std::string &properties = "") {
  const std::string dir = urldb::scratch_dir() + "/" + name;
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/kvt1.conf") << "DB_PATH=" << db_dir() << "\n"
                                    << "FC_DL_HOST=127.0.0.1\nFC_DL_PATH=/fcdb\nFC_PROTOCOL=0\nFC_PLACE=test\n"
                                       "FC_DL_PATH_SMALLDB=/fcdbsmall\nFC_DL_PATH_IPDB=/ipdb\n"
                                       "CAT_VERSIONSET=LATEST\nTELEMETRY_ENABLE=0\nHYBRID_ENABLE=0\n"
                                    << extra;
  std::ofstream(dir + "/properties.conf") << properties;
  return dir;
}

/* Images built once per binary, meta.json naming version A. */
class EmbeddedImages : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(0, build_all());
    ASSERT_EQ(0, build_user_db());
    ASSERT_FALSE(user_image().empty());
    write_meta(db_dir(), kMainA);
  }
};

}  // namespace kvt1emb

#endif
