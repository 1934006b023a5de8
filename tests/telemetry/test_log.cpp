// The telemetry log on real files: line format, rotation by size and on
// request, unsent upload copies, compression, clean-up, many writers, the
// per-name counts and the upload timer.
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_in_download_server.h"
#include "support/telemetry_files.h"
#include "support/test_certs.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

using kvt1test::files::list_dir;
using kvt1test::files::read_file;
using kvt1test::files::write_file;
using kvt1test::telemetry::counts;
using kvt1test::telemetry::exists;
using kvt1test::telemetry::records_of;
using kvt1test::telemetry::ScratchLog;
using kvt1test::telemetry::wait_until;

namespace {

void age_file(const std::string &path, long seconds) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

TEST(TelemetryLog, LineCarriesLocalPushTimeThenTheText) {
  ScratchLog log;
  const time_t before = time(nullptr);
  telemetry_log_push("n", "name=n\toption=0x0\tresult=0x0");
  const time_t after = time(nullptr);
  log.End();
  std::string text = read_file(log.current());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("(\\d{4})/(\\d{2})/(\\d{2})\t(\\d{2}):(\\d{2}):(\\d{2})\t"
                                          "name=n\toption=0x0\tresult=0x0\n")))
      << text;
  struct tm tm = {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  const time_t stamped = mktime(&tm);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_EQ(telemetry_log_get_length(), 1);
}

TEST(TelemetryLog, SizeLimitRotatesAndAnOverfullCopyIsReplaced) {
  ScratchLog log;
  telemetry_log_set_max(1000);
  // Lines of 1,024 bytes with date, time and line end: the 1,001st brings
  // the file past 1,024,000 bytes, so the 1,002nd starts a fresh current log.
  auto text = [](char tag, int i) {
    char head[8];
    snprintf(head, sizeof head, "%c%04d", tag, i);
    return std::string(head) + std::string(998, 'x');
  };
  for (int i = 0; i < 1001; ++i) telemetry_log_push("fill", text('a', i));
  telemetry_log_push("fill", "first-of-next");
  ASSERT_TRUE(wait_until([&] { return read_file(log.current()).find("first-of-next") != std::string::npos; }));
  std::vector<std::string> copy = records_of(read_file(log.copy()));
  ASSERT_EQ(copy.size(), 1001u);
  EXPECT_EQ(copy.back().substr(0, 5), "a1000");
  EXPECT_EQ(records_of(read_file(log.current())), std::vector<std::string>{"first-of-next"});

  // A second rotation before an upload: copy and current together are over
  // the limit, so the newer records replace the older copy.
  for (int i = 0; i < 1000; ++i) telemetry_log_push("fill", text('b', i));
  telemetry_log_push("fill", "second-of-next");
  ASSERT_TRUE(wait_until([&] { return read_file(log.current()).find("second-of-next") != std::string::npos; }));
  copy = records_of(read_file(log.copy()));
  ASSERT_EQ(copy.size(), 1001u);
  EXPECT_EQ(copy.front(), "first-of-next");
  EXPECT_EQ(copy.back().substr(0, 5), "b0999");
}

// A limit below zero would be passed by every record, and each rotation
// would let the newest records replace the unsent copy.
TEST(TelemetryLog, NegativeSizeLimitIsRefusedAndTheLimitKept) {
  ScratchLog log;
  EXPECT_EQ(telemetry_log_set_max(1000), 0);
  for (int kb : {-1, -1000}) EXPECT_EQ(telemetry_log_set_max(kb), -1) << kb;
  for (const char *r : {"one", "two", "three"}) telemetry_log_push("n", r);
  ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() == 3; }));
  EXPECT_FALSE(exists(log.copy()));
  EXPECT_EQ(records_of(read_file(log.current())), (std::vector<std::string>{"one", "two", "three"}));
  // 1,000 KB still holds: a record past 1,024,000 bytes rotates.
  telemetry_log_push("n", std::string(1024000, 'x'));
  telemetry_log_push("n", "after");
  ASSERT_TRUE(wait_until([&] { return records_of(read_file(log.current())) == std::vector<std::string>{"after"}; }));
  EXPECT_EQ(records_of(read_file(log.copy())).size(), 4u);
}

TEST(TelemetryLog, RotationAddsToAnUnsentCopy) {
  ScratchLog log;
  telemetry_log_set_max(1000);
  telemetry_log_push("n", "one");
  ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() == 1; }));
  telemetry_log_rotate();
  ASSERT_TRUE(wait_until([&] { return exists(log.copy()) && telemetry_log_get_length() == 0; }));
  telemetry_log_push("n", "two");
  ASSERT_TRUE(wait_until([&] { return telemetry_log_get_length() == 1; }));
  telemetry_log_rotate();
  ASSERT_TRUE(wait_until([&] { return records_of(read_file(log.copy())).size() == 2; }));
  EXPECT_EQ(records_of(read_file(log.copy())), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_file(log.current()), "");
  EXPECT_FALSE(exists(log.copy() + ".new"));
}

// Links planted at the log's names: one at the upload copy is replaced by
// the next rotation, one at the current log is neither written through
// nor moved into the copy, so no other file reaches an upload.
TEST(TelemetryLog, LinksAtItsNamesAreNotFollowed) {
  ScratchLog log;
  const std::string outside = log.dir() + "/outside";
  write_file(outside, "secret\n");
  ASSERT_EQ(symlink(outside.c_str(), log.copy().c_str()), 0);
  telemetry_log_push("n", "first");
  ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() == 1; }));
  telemetry_log_rotate();
  ASSERT_EQ(telemetry_log_compress(), 0);  // returns once the file change is done
  struct stat st;
  ASSERT_EQ(lstat(log.copy().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(records_of(read_file(log.copy())), std::vector<std::string>{"first"});
  EXPECT_EQ(read_file(log.copy()).find("secret"), std::string::npos);
  telemetry_log_delete_compressed();

  ASSERT_EQ(unlink(log.current().c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), log.current().c_str()), 0);
  telemetry_log_rotate();
  ASSERT_EQ(telemetry_log_compress(), 0);
  EXPECT_EQ(read_file(log.copy()).find("secret"), std::string::npos);
  telemetry_log_push("n", "dropped");
  log.End();
  EXPECT_EQ(read_file(outside), "secret\n");
  ASSERT_EQ(lstat(log.current().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(TelemetryLog, EmptyDirectoryTurnsTheLogOff) {
  ScratchLog log;
  telemetry_log_push("n", "kept");
  ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() == 1; }));
  telemetry_log_set_path("");
  EXPECT_EQ(telemetry_log_get_enabled(), TELEMETRY_MODE_DISABLE);
  EXPECT_EQ(telemetry_log_disabled(), 1);
  // The file change moves the current log away and opens none.
  telemetry_log_set_path(log.dir().c_str());
  ASSERT_TRUE(wait_until([&] { return !exists(log.current()); }));
  EXPECT_EQ(records_of(read_file(log.copy())), std::vector<std::string>{"kept"});
  telemetry_log_push("n", "dropped");
  log.End();
  EXPECT_FALSE(exists(log.current()));
}

TEST(TelemetryLog, CompressWritesAZlibStreamOfTheCopy) {
  ScratchLog log;
  for (int i = 0; i < 500; ++i) telemetry_log_push("n", "record number " + std::to_string(i));
  ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() == 500; }));
  telemetry_log_rotate();
  // The rotation is the writer's: the copy is whole once it has done it
  // (compress waits for it only a few seconds, as the uploader does).
  ASSERT_TRUE(wait_until([&] { return records_of(read_file(log.copy())).size() == 500; }));
  ASSERT_EQ(telemetry_log_compress(), 0);
  std::string plain = read_file(log.copy());
  std::string inflated;
  ASSERT_TRUE(kvt1test::ZlibDecompress(read_file(log.compressed()), &inflated));
  EXPECT_EQ(inflated, plain);
  EXPECT_EQ(records_of(plain).size(), 500u);
  // The python3 zlib module reads it as well.
  std::string out;
  ASSERT_EQ(kvt1test::RunProgram({"python3", "-c",
                                  "import sys,zlib;sys.stdout.write(str(len(zlib.decompress(open(sys.argv[1],'rb')."
                                  "read()))))",
                                  log.compressed()},
                                 &out),
            0);
  EXPECT_EQ(out, std::to_string(plain.size()));
  EXPECT_EQ(telemetry_log_upload_size(), static_cast<int64_t>(read_file(log.compressed()).size()));
  char *file = telemetry_log_upload_file();
  EXPECT_EQ(std::string(file), log.compressed());
  free(file);
  telemetry_log_delete();
  EXPECT_FALSE(exists(log.copy()));
  EXPECT_FALSE(exists(log.compressed()));
  EXPECT_EQ(telemetry_log_upload_size(), 0);
}

TEST(TelemetryLog, CompressWithoutACopyFails) {
  ScratchLog log;
  EXPECT_EQ(telemetry_log_compress(), -1);
  EXPECT_FALSE(exists(log.compressed()));
}

TEST(TelemetryLog, SweepRemovesOnlyOldPerProcessFiles) {
  struct Case {
    const char *name;
    long age;
    bool removed;
  };
  const long month = 2592000;
  const std::vector<Case> cases = {
      {"telemetry.log.1234", month + 60, true},
      {"telemetry.log.tmp.1234", month + 60, true},
      {"telemetry.log.tmp.1234.gz", month + 60, true},
      {"telemetry.log.1234", 0, false},
      {"telemetry.log.tmp.77.gz", month - 3600, false},
      {"telemetry.log", month * 3, false},
      {"other.log.1234", month * 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " age " + std::to_string(c.age));
    ScratchLog log;
    log.End();
    const std::string path = log.dir() + "/" + c.name;
    write_file(path, "left behind\n");
    age_file(path, c.age);
    telemetry_log_delete();
    EXPECT_EQ(exists(path), !c.removed);
  }
}

TEST(TelemetryLog, LibraryFormUsesItsSuffixAndNeverSweeps) {
  const long month = 2592000;
  ScratchLog log(TELEMETRY_MODE_ALL, "library");
  telemetry_log_set_filename_suffix(".4242");
  telemetry_log_set_path(log.dir().c_str());
  const std::string mine = log.dir() + "/telemetry.log.4242";
  ASSERT_TRUE(wait_until([&] { return exists(mine); }));
  const std::string other = log.dir() + "/telemetry.log.tmp.99";
  write_file(other, "x");
  age_file(other, month * 2);
  telemetry_log_push("n", "from 4242");
  ASSERT_TRUE(wait_until([&] { return read_file(mine).find("from 4242") != std::string::npos; }));
  telemetry_log_rotate();
  ASSERT_TRUE(wait_until([&] { return exists(log.dir() + "/telemetry.log.tmp.4242"); }));
  ASSERT_EQ(telemetry_log_compress(), 0);
  EXPECT_TRUE(exists(log.dir() + "/telemetry.log.tmp.4242.gz"));
  telemetry_log_delete();
  EXPECT_FALSE(exists(log.dir() + "/telemetry.log.tmp.4242.gz"));
  EXPECT_FALSE(exists(log.dir() + "/telemetry.log.tmp.4242"));
  EXPECT_TRUE(exists(other));
  log.End();
  telemetry_log_delete_for_pt1();
  EXPECT_FALSE(exists(mine));
  EXPECT_TRUE(exists(other));
  telemetry_log_set_filename_suffix("");
}

// A program that embeds the library and leaves without ending it exits
// normally: its uploader thread, still running, does not abort the exit.
TEST(TelemetryLog, LibraryLogLeftRunningDoesNotAbortTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        telemetry_log_begin("library");
        telemetry_log_push("n", "left running");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TelemetryLog, ManyWritersLoseNothing) {
  ScratchLog log;
  const int threads = 8;
  const int each = 5000;
  const int before = counts()["writer"];
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < each; ++i) telemetry_log_push("writer", std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto &th : pool) th.join();
  std::vector<std::string> records = log.EndAndRead();
  ASSERT_EQ(records.size(), static_cast<size_t>(threads * each));
  std::set<std::string> unique(records.begin(), records.end());
  EXPECT_EQ(unique.size(), records.size());
  EXPECT_EQ(counts()["writer"], before + threads * each);
}

TEST(TelemetryLog, SummaryListsNamesInByteOrder) {
  ScratchLog log;
  const auto before = counts();
  telemetry_log_push("zz_sum", "x");
  telemetry_log_push("Zz_sum", "x");
  telemetry_log_push("zz_sum", "x");
  telemetry_log_push("_zz_sum", "x");
  char *text = telemetry_log_summary();
  std::string s = text;
  free(text);
  size_t upper = s.find("Zz_sum=");
  size_t under = s.find("_zz_sum=");
  size_t lower = s.find(",zz_sum=");
  ASSERT_NE(upper, std::string::npos);
  ASSERT_NE(under, std::string::npos);
  ASSERT_NE(lower, std::string::npos);
  EXPECT_LT(upper, under);
  EXPECT_LT(under, lower);
  EXPECT_EQ(s.back(), ',');
  EXPECT_EQ(counts()["zz_sum"], (before.count("zz_sum") ? before.at("zz_sum") : 0) + 2);
}

std::atomic<int> g_queued{0};
int count_queue(telemetry_job_t) {
  ++g_queued;
  return 0;
}

TEST(TelemetryLog, TimerStartsAnUploadWhenDueOrAfterTheTickLimit) {
  telemetry_upload_set_job_queue(count_queue);
  // Interval 0: the first tick is due.
  telemetry_log_set_interval(0);
  g_queued = 0;
  telemetry_log_OnTimer();
  EXPECT_EQ(g_queued.load(), 1);
  // That upload set the last upload time to now; a day's interval keeps
  // 34,560 ticks quiet, and the 34,561st starts an upload all the same.
  telemetry_log_set_interval(24 * 60);
  g_queued = 0;
  for (int i = 0; i < 34560; ++i) telemetry_log_OnTimer();
  EXPECT_EQ(g_queued.load(), 0);
  telemetry_log_OnTimer();
  EXPECT_EQ(g_queued.load(), 1);
  telemetry_upload_set_job_queue(nullptr);
  telemetry_log_set_interval(480);
}

}  // namespace
