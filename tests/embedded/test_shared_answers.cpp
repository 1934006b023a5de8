// The shared answer table (the one the daemon's tests run over its socket)
// through every public check and categorise call of the embedded library:
// the table's database files, the images built from them by the library's
// own in-process update, each case put to each call whose record can hold
// its answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <picojson.h>

#include "embedded_answers.h"
#include "engines/meta_json.h"
#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/temp_dir.h"

using namespace kvt1emb;

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;

/* A configuration directory and its database directory under one scratch
 * directory. The table's keys come last and win. */
std::string write_conf(const std::string &root, const std::string &db) {
  std::map<std::string, std::string> keys = {
      {"DB_PATH", db},      {"FC_DL_HOST", "127.0.0.1"}, {"FC_DL_PATH", "/fcdb"}, {"FC_PROTOCOL", "0"},
      {"FC_PLACE", "test"}, {"TELEMETRY_ENABLE", "0"},   {"HYBRID_ENABLE", "0"},
  };
  for (const auto &kv : answers::conf_keys()) keys[kv.first] = kv.second;
  const std::string conf = root + "/conf";
  mkdir(conf.c_str(), 0700);
  std::ofstream out(conf + "/kvt1.conf");
  for (const auto &kv : keys) out << kv.first << "=" << kv.second << "\n";
  std::ofstream(conf + "/properties.conf") << "";
  return conf;
}

/* Builds the images from the database files with the library's update,
 * which also writes meta.json. */
int update_images(const std::string &conf) {
  HCTE m = nullptr;
  int r = kvt1_dbmng_begin(conf.c_str(), 0, &m);
  if (r != 0) return r;
  r = kvt1_dbmng_update(m, 0);
  const int end = kvt1_dbmng_end(m, 0);
  return r != 0 ? r : end;
}

class SharedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("kvt1_emb_answers_XXXXXX");
    ASSERT_FALSE(root_.empty());
    db_ = root_ + "/db";
    ASSERT_EQ(0, mkdir(db_.c_str(), 0700));
    conf_ = write_conf(root_, db_);
  }
  void TearDown() override {
    if (h_) EXPECT_EQ(0, kvt1_check_end(h_, 0));
    remove_tree(root_);
  }

  std::string root_, db_, conf_;
  HCTE h_ = nullptr;
};

TEST_F(SharedAnswers, EveryCallAnswersAsTheDaemonDoes) {
  ASSERT_TRUE(answers::write_databases(db_));
  ASSERT_EQ(0, update_images(conf_));
  ASSERT_EQ(0, kvt1_check_begin(conf_.c_str(), 0, &h_));
  for (const answers::case_t &c : answers::cases()) {
    for (const planned_call_t &p : plan_calls(c)) {
      const kvt1test::daemon_answer a = ask_library(h_, p.call, p.asked);
      EXPECT_EQ(answer_mismatch(p.asked, a), "") << c.name << " [" << c.url << "] through " << call_name(p.call);
    }
  }
}

// Without a user image (never made, or its file gone) the URL databases
// answer every call, as the daemon does: the user database's "not ready"
// counts as no entry.
TEST_F(SharedAnswers, NoUserDatabaseAnswersFromTheUrlDatabases) {
  ASSERT_TRUE(answers::write_databases(db_));
  ASSERT_EQ(0, update_images(conf_));
  picojson::value meta;
  ASSERT_EQ(0, meta_json_read(db_.c_str(), &meta));
  bool present = false;
  const std::string user_image = meta_json_member(&meta, "scdb", &present);
  ASSERT_TRUE(present && !user_image.empty());
  using K = answers::kind_t;
  const int url_item = answers::kItem | answers::kHasRep;
  const std::vector<answers::case_t> table = {
      {"v3 main", K::check3, "http://news.example/", 0, 2, 0, 0, {0, {20}, {answers::kItem}}},
      {"v3 user entry gone, main entry left", K::check3, "http://both.example/", 0, 2, 0, 0, {0, {29}, {url_item}}},
      {"v3 user-only host", K::check3, "http://user.example/", 0, 2, 0, 0, {0, {}}},
      {"v3 refusing user entry gone", K::check3, "http://blocked.example/", 0, 2, 0, 0, {0, {}}},
      {"v3 embedded URL", K::check3, "http://redirect.example/?u=http://news.example/", 0x1, 2, 0, 0, {0, {28, 20}}},
      {"v2 main", K::check2, "http://both.example/", 0, 1, 0, 0, {0, {29}}},
      {"v2 ten levels, main only", K::check2, "http://e.d.c.b.a.ten.example/", 0, 1, 0, 0, {0, {65}}},
      {"categorise main",
       K::categorize,
       "http://both.example/",
       0,
       0,
       0,
       0x30000,
       {0, {29}, {answers::kLocal | answers::kItem | answers::kUrlType | answers::kHasRep | answers::kHasAge}}},
      {"categorise IP", K::categorize, "192.0.2.1", 0, 0, 0, 0x30000, {0, {100}}},
  };
  struct how_t {
    const char *name;
    std::function<void()> remove;
  };
  const std::vector<how_t> ways = {
      {"meta.json names no user image",
       [&] {
         picojson::value m = meta;
         m.get<picojson::object>().erase("scdb");
         ASSERT_EQ(0, meta_json_save(db_.c_str(), &m));
       }},
      {"the named user image is gone",
       [&] {
         ASSERT_EQ(0, meta_json_save(db_.c_str(), &meta));
         // The first way's begin removed it already: nothing named it then.
         unlink((db_ + "/" + user_image).c_str());
         ASSERT_NE(0, access((db_ + "/" + user_image).c_str(), F_OK));
       }},
  };
  for (const how_t &how : ways) {
    SCOPED_TRACE(how.name);
    how.remove();
    ASSERT_EQ(0, kvt1_check_begin(conf_.c_str(), 0, &h_));
    for (const answers::case_t &c : table) {
      for (const planned_call_t &p : plan_calls(c)) {
        const kvt1test::daemon_answer a = ask_library(h_, p.call, p.asked);
        EXPECT_EQ(answer_mismatch(p.asked, a), "") << c.name << " [" << c.url << "] through " << call_name(p.call);
      }
    }
    EXPECT_EQ(0, kvt1_check_end(h_, 0));
    h_ = nullptr;
  }
}

}  // namespace
