// The telemetry records a real kvt1d writes for the client library's public
// calls, byte for byte: the shared answer table through every check and
// categorise call, the information calls and user-database edits, compared
// with the records of telemetry_records.txt beside this file (written by a
// known-good build).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvt1.h"
#include "src/linux/libkvt1_daemon_client/pt2_tool.h"
#include "support/answer_table.h"
#include "support/daemon_runner.h"
#include "support/telemetry_record_script.h"

namespace {

using kvt1test::daemon_runner;

TEST(DaemonTelemetryRecords, SameRecordsAsTheKnownGoodBuild) {
  daemon_runner d;
  for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
  d.set_conf("TRACE_LOG_LEVEL", "3");
  d.set_property("UPDATE_STARTING", "1");
  d.set_property("TELEMETRY_HOST", "127.0.0.1");
  ASSERT_TRUE(answers::write_databases(d.dir + "/db"));
  ASSERT_TRUE(d.start(20000)) << d.trace();
  ASSERT_TRUE(d.wait_trace("Successfully saved file.", 120000)) << d.trace();

  HCTE h = nullptr;
  ASSERT_EQ(kvt1_check_begin(d.conf_path.c_str(), 0, &h), 0) << d.trace();
  kvt1test::telemetry::run_check_calls(h, kvt1_check_url3_with_iab_rev2);
  kvt1test::telemetry::run_info_calls(h);
  // Tool commands: trace level, status, download stop, version.
  for (const int sub : {0, 2, 3, 5}) {
    char text[4096];
    check_extra_impl(h, sub, sub == 0 ? 3 : 0, text, sizeof text);
  }
  kvt1test::telemetry::run_dbmng_calls(d.conf_path);
  ASSERT_EQ(kvt1_check_end(h, 0), 0);

  // The session's end is the last record: a handler writes its record
  // after its reply, so it is waited for rather than taken as written.
  const std::string current = d.dir + "/log/telemetry.log";
  std::vector<std::string> records;
  auto ended = [&] {
    records = kvt1test::telemetry::records_in(d.dir + "/log/telemetry.log.tmp", current);
    return std::count(records.begin(), records.end(), "name=kvt1_check_end\toption=0x0\tresult=0x0") == 1 &&
           std::count(records.begin(), records.end(), "name=kvt1_dbmng_end\toption=0x0\tresult=0x0") == 1;
  };
  for (int i = 0; i < 2000 && !ended(); ++i) usleep(10 * 1000);
  ASSERT_TRUE(ended()) << records.size() << " records";
  EXPECT_EQ(d.stop(), 0);

  // Two requests of one session may be answered on two workers, and the
  // second record can be pushed before the first: the records are compared
  // as a sorted list.
  std::sort(records.begin(), records.end());
  EXPECT_GT(records.size(), answers::cases().size());
  EXPECT_EQ(kvt1test::telemetry::compare_with_records_file(
                records, std::string(KVT1_SOURCE_DIR) + "/tests/client/telemetry_records.txt"),
            "");
}

}  // namespace
