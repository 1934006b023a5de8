// The shared answer table (the one the daemon's tests run over its socket)
// through every public check and categorise call of the embedded library:
// the table's database files, the images built from them by the library's
// own in-process update, each case put to each call whose record can hold
// its answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "embedded_answers.h"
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
      {"DB_PATH", db},          {"FC_DL_HOST", "127.0.0.1"}, {"FC_DL_PATH", "/fcdb"},
      {"FC_PROTOCOL", "0"},     {"FC_PLACE", "test"},        {"TELEMETRY_ENABLE", "0"},
      {"HYBRID_ENABLE", "0"},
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

}  // namespace
