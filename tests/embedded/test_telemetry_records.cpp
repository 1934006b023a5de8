// The telemetry records the embedded library's public calls write, byte for
// byte: the shared answer table through every check and categorise call,
// the information calls and user-database edits, compared with the records
// of telemetry_records.txt beside this file (written by a known-good build).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "kvt1.h"
#include "support/answer_table.h"
#include "support/telemetry_record_script.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry_transport.h"

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;

TEST(EmbeddedTelemetryRecords, SameRecordsAsTheKnownGoodBuild) {
  const std::string root = make_temp_dir("kvt1_emb_records_XXXXXX");
  ASSERT_FALSE(root.empty());
  const std::string db = root + "/db", conf = root + "/conf", tel = root + "/telemetry";
  for (const std::string &d : {db, conf, tel}) ASSERT_EQ(0, mkdir(d.c_str(), 0700));
  ASSERT_TRUE(answers::write_databases(db));
  std::map<std::string, std::string> keys = {
      {"DB_PATH", db},      {"FC_DL_HOST", "127.0.0.1"}, {"FC_DL_PATH", "/fcdb"}, {"FC_PROTOCOL", "0"},
      {"FC_PLACE", "test"}, {"TELEMETRY_ENABLE", "1"},   {"HYBRID_ENABLE", "0"},
  };
  for (const auto &kv : answers::conf_keys()) keys[kv.first] = kv.second;
  {
    std::ofstream out(conf + "/kvt1.conf");
    for (const auto &kv : keys) out << kv.first << "=" << kv.second << "\n";
    std::ofstream(conf + "/properties.conf") << "TELEMETRY_HOST=127.0.0.1\nTELEMETRY_LOG_PATH=" << tel << "\n";
  }
  // Nothing listens on port 1: the upload at the end fails at once and
  // keeps the records in the upload copy.
  dl_client_settings_t_ s = telemetry_transport_get_client_settings();
  s.https_port = "1";
  s.socket_timeout_ms = 500;
  telemetry_transport_set_client_settings(s);

  // The images, built by the library's own update.
  HCTE m = nullptr;
  ASSERT_EQ(0, kvt1_dbmng_begin(conf.c_str(), 0, &m));
  ASSERT_EQ(0, kvt1_dbmng_update(m, 0));
  ASSERT_EQ(0, kvt1_dbmng_end(m, 0));

  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  kvt1test::telemetry::run_check_calls(h, nullptr);

  kvt1test::telemetry::run_info_calls(h);
  kvt1test::telemetry::run_dbmng_calls(conf);
  ASSERT_EQ(0, kvt1_check_end(h, 0));

  const std::string pid = std::to_string(getpid());
  const auto records =
      kvt1test::telemetry::records_in(tel + "/telemetry.log.tmp." + pid, tel + "/telemetry.log." + pid);
  EXPECT_GT(records.size(), answers::cases().size());
  EXPECT_EQ(kvt1test::telemetry::compare_with_records_file(
                records, std::string(KVT1_SOURCE_DIR) + "/tests/embedded/telemetry_records.txt"),
            "");
  remove_tree(root);
}

}  // namespace
