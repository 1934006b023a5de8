// The service log: record and line format, the URL field, rotation, many
// writers, and a stop racing with pushes.
#include "common/service_log/service_log.h"

#include "common/log/log_common.h"
#include "common/log/trace_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kvt1test::files::list_dir;
using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::logs::lines_of;

namespace {

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

bool wait_for(const std::string &path, const std::string &needle) {
  return kvt1test::logs::wait_for_text(path, needle, service_log_flush);
}

// The service log reports its own faults through the trace log, which
// writes to a directory of its own here.
class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_service_XXXXXX");
    trace_dir_ = make_temp_dir("kvt1_service_trace_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(trace_dir_.empty());
    trace_log_begin("");
    trace_log_set_path(trace_dir_.c_str());
    service_log_set_max(0);
    // Every rotated file stays, so the cases can count every record.
    service_log_set_rotated_kept(0);
  }
  void TearDown() override {
    service_log_end();
    service_log_set_rotated_kept(kvt1_log_rotated_kept);
    trace_log_end();
    for (auto &d : {dir_, trace_dir_}) remove_tree(d);
  }
  std::string file() const { return dir_ + "/service.log"; }
  std::string trace_text() {
    trace_log_end();  // writes everything queued
    std::string t = read_file(trace_dir_ + "/trace.log");
    trace_log_begin("");
    trace_log_set_path(trace_dir_.c_str());
    return t;
  }
  std::string dir_, trace_dir_;
};

TEST_F(ServiceLog, RecordsHaveSixFields) {
  service_log_begin("deamon");
  service_log_set_path(dir_.c_str());
  int cats[] = {101, 1402, 24};
  WriteServiceLog("http://a.example/x?q=1", 0, cats, 3);
  WriteServiceLog("http://b.example/", 0x10013, nullptr, 0);
  service_log_end();
  auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 2u);
  auto f = split_tabs(lines[0]);
  ASSERT_EQ(f.size(), 6u) << lines[0];
  EXPECT_TRUE(std::regex_match(f[0], std::regex("^\\d{4}/\\d\\d/\\d\\d$"))) << f[0];
  EXPECT_TRUE(std::regex_match(f[1], std::regex("^\\d\\d:\\d\\d:\\d\\d$"))) << f[1];
  EXPECT_EQ(f[2], "0");
  EXPECT_EQ(f[3], "3");
  EXPECT_EQ(f[4], "101:1402:24");
  EXPECT_EQ(f[5], "http://a.example/x?q=1");
  f = split_tabs(lines[1]);
  ASSERT_EQ(f.size(), 6u) << lines[1];
  EXPECT_EQ(f[2], std::to_string(0x10013));
  EXPECT_EQ(f[3], "0");
  EXPECT_EQ(f[4], "");
  EXPECT_EQ(f[5], "http://b.example/");
  std::string trace = trace_text();
  EXPECT_NE(trace.find("[ service_log_begin ] - Start Service Log"), std::string::npos);
  EXPECT_NE(trace.find("[ service_log_end ] - Stop Service Log"), std::string::npos);
}

TEST(ServiceLogUrl, TabsLineEndsAndPasswordsNeverReachTheFile) {
  struct Case {
    const char *url, *field;
  } cases[] = {
      {"http://a.example/p", "http://a.example/p"},
      {"http://a.example/a\tb", "http://a.example/a%09b"},
      {"http://a.example/\r\nx\ty", "http://a.example/%0D%0Ax%09y"},
      {"http://user:secret@a.example/p", "http://user:***@a.example/p"},
      {"https://user:pa:ss@a.example:8080/", "https://user:***@a.example:8080/"},
      {"ftp://user@a.example/", "ftp://user@a.example/"},      // no password
      {"http://user:@a.example/", "http://user:@a.example/"},  // empty password
      {"user:secret@a.example/x", "user:***@a.example/x"},     // no scheme
      {"//user:secret@a.example", "//user:***@a.example"},
      {"http://a:b@c@a.example/", "http://a:***@a.example/"},              // the last '@' ends user info
      {"http://a.example/path?u=x:y@z", "http://a.example/path?u=x:y@z"},  // not user info
      {"http://a.example:8080/p", "http://a.example:8080/p"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(service_log_url_field(c.url), c.field) << c.url;
  EXPECT_EQ(service_log_url_field(nullptr), "");
}

TEST_F(ServiceLog, LongRecordIsCutAndEscapedUrlStaysOneLine) {
  service_log_begin("");
  service_log_set_path(dir_.c_str());
  std::string url = "http://a.example/" + std::string(5000, 'u');
  WriteServiceLog(url.c_str(), 0, nullptr, 0);
  WriteServiceLog("http://a.example/evil\n2026/01/01\t00:00:00\t0\t0\t\tfake", 0, nullptr, 0);
  WriteServiceLog("http://admin:hunter2@a.example/", 0, nullptr, 0);
  service_log_end();
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(split_tabs(lines[2])[5], "http://admin:***@a.example/");
  // date, tab, time, tab, then the record of 4,094 characters.
  EXPECT_EQ(lines[0].size(), 10 + 1 + 8 + 1 + 4094u);
  EXPECT_EQ(split_tabs(lines[1]).size(), 6u);
}

TEST_F(ServiceLog, RotatesBySizeAndOnCommand) {
  service_log_begin("");
  service_log_set_max(1);  // 1 KB
  service_log_set_path(dir_.c_str());
  std::string url = "http://a.example/" + std::string(300, 'r');
  for (int i = 0; i < 12; ++i) WriteServiceLog((url + std::to_string(i)).c_str(), i, nullptr, 0);
  WriteServiceLog("http://marker.example/", 0, nullptr, 0);
  ASSERT_TRUE(wait_for(file(), "marker.example"));
  service_log_set_max(0);
  EXPECT_EQ(service_log_rotate(), 0);
  WriteServiceLog("http://after.example/", 0, nullptr, 0);
  service_log_end();

  std::vector<std::string> names = list_dir(dir_);
  EXPECT_GE(names.size(), 4u);
  std::regex rotated_name("^service\\d{14}(_\\d+)?\\.log$");
  std::map<int, int> results;
  for (auto &n : names) {
    if (n != "service.log") {
      EXPECT_TRUE(std::regex_match(n, rotated_name)) << n;
    }
    for (auto &line : lines_of(read_file(dir_ + "/" + n))) {
      auto f = split_tabs(line);
      ASSERT_EQ(f.size(), 6u);
      results[std::stoi(f[2])]++;
    }
  }
  for (int i = 1; i < 12; ++i) EXPECT_EQ(results[i], 1) << i;  // nothing lost, nothing twice
  // The rotate command moved the small file holding the marker away.
  auto current = lines_of(read_file(file()));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find("after.example"), std::string::npos);
  EXPECT_NE(trace_text().find("Service Log file rotated."), std::string::npos);
}

// The file records every checked URL: others cannot read it, a link at
// its name is not followed (a trace line says so), and only the newest
// rotated files stay.
TEST_F(ServiceLog, StaysClosedUnlinkedAndBounded) {
  const std::string target = dir_ + "/outside";
  kvt1test::files::write_file(target, "precious\n");
  const std::string linked = dir_ + "/linked";
  ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), (linked + "/service.log").c_str()), 0);
  service_log_begin("");
  service_log_set_path(linked.c_str());
  WriteServiceLog("http://linked.example/", 0, nullptr, 0);
  service_log_end();
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_NE(trace_text().find("Failed open file [" + linked + "/service.log] , errno = " + std::to_string(ELOOP)),
            std::string::npos);

  const std::string bounded = dir_ + "/bounded";
  ASSERT_EQ(mkdir(bounded.c_str(), 0700), 0);
  kvt1test::files::write_file(bounded + "/service20240101000000.txt", "keep\n");
  const mode_t old_mask = umask(022);
  service_log_set_rotated_kept(kvt1_log_rotated_kept);
  service_log_begin("");
  service_log_set_max(1);  // 1 KB: a rotation after every fourth record
  service_log_set_path(bounded.c_str());
  const std::string url = "http://a.example/" + std::string(300, 'r');
  for (int i = 0; i < 60; ++i) WriteServiceLog(url.c_str(), i, nullptr, 0);
  service_log_end();
  umask(old_mask);
  std::regex rotated_name("^service\\d{14}(_\\d+)?\\.log$");
  int rotated = 0;
  for (const std::string &n : list_dir(bounded)) {
    struct stat st;
    ASSERT_EQ(stat((bounded + "/" + n).c_str(), &st), 0);
    if (n == "service20240101000000.txt") continue;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
    if (std::regex_match(n, rotated_name)) ++rotated;
  }
  EXPECT_EQ(rotated, kvt1_log_rotated_kept);
  // The oldest records went with the removed files, the newest stayed.
  std::string all;
  for (const std::string &n : list_dir(bounded)) all += read_file(bounded + "/" + n);
  EXPECT_EQ(all.find("\t0\t0\t\t"), std::string::npos);
  EXPECT_NE(all.find("\t59\t0\t\t"), std::string::npos);
}

// A limit below 0 would rotate after every record; it is refused and the
// limit set before stays in force.
TEST_F(ServiceLog, NegativeLimitIsRefusedAndThePreviousOneKept) {
  struct Case {
    int before, refused;
    size_t files_min, files_max;  // 12 records of some 340 bytes
  } cases[] = {
      {0, -1, 1, 1},
      {0, INT_MIN, 1, 1},
      {1, -1, 3, 6},
  };
  int round = 0;
  for (const Case &c : cases) {
    std::string sub = dir_ + "/n" + std::to_string(round++);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    service_log_begin("");
    EXPECT_EQ(service_log_set_max(c.before), 0);
    EXPECT_EQ(service_log_set_max(c.refused), -1) << c.refused;
    service_log_set_path(sub.c_str());
    std::string url = "http://a.example/" + std::string(300, 'r');
    for (int i = 0; i < 12; ++i) WriteServiceLog(url.c_str(), i, nullptr, 0);
    service_log_end();
    size_t files = list_dir(sub).size();
    EXPECT_GE(files, c.files_min) << c.before << " then " << c.refused;
    EXPECT_LE(files, c.files_max) << c.before << " then " << c.refused;
  }
}

TEST_F(ServiceLog, UnopenableFileIsReportedAndRecordsDropped) {
  const std::string missing = dir_ + "/no/such";
  service_log_begin("");
  service_log_set_path(missing.c_str());
  WriteServiceLog("http://a.example/", 0, nullptr, 0);
  service_log_flush();
  service_log_end();
  std::string trace = trace_text();
  EXPECT_NE(trace.find(" 1 [ service_log_file_change ] - Failed open file [" + missing + "/service.log]"),
            std::string::npos)
      << trace;
}

TEST_F(ServiceLog, EmptyPathTurnsTheLogOff) {
  service_log_begin("");
  service_log_set_path("");
  WriteServiceLog("http://a.example/", 0, nullptr, 0);
  service_log_end();
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(ServiceLog, ManyWritersLoseNothing) {
  service_log_begin("");
  service_log_set_max(32);
  service_log_set_path(dir_.c_str());
  WriteServiceLog("http://open.example/", 0, nullptr, 0);
  ASSERT_TRUE(wait_for(file(), "open.example"));
  constexpr int kThreads = 8, kRecords = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        int cat = t;
        WriteServiceLog(("http://w.example/" + std::to_string(i)).c_str(), i, &cat, 1);
      }
    });
  for (auto &th : threads) th.join();
  service_log_end();
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecords, 0));
  int total = 0;
  for (auto &n : list_dir(dir_))
    for (auto &line : lines_of(read_file(dir_ + "/" + n))) {
      auto f = split_tabs(line);
      ASSERT_EQ(f.size(), 6u) << line;
      if (f[5].rfind("http://w.example/", 0) != 0) continue;
      int t = std::stoi(f[4]), i = std::stoi(f[2]);
      ASSERT_EQ(f[5], "http://w.example/" + std::to_string(i));
      seen[t][i]++;
      ++total;
    }
  EXPECT_EQ(total, kThreads * kRecords);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
}

// service_log_end racing with pushes: it returns, and every record queued
// before the stop is in the file (each writer's records run unbroken from
// its first).
TEST_F(ServiceLog, StopRacingWithPushesHangsNotAndLosesNothing) {
  for (int round = 0; round < 5; ++round) {
    std::string sub = dir_ + "/r" + std::to_string(round);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    service_log_begin("");
    service_log_set_path(sub.c_str());
    WriteServiceLog("http://open.example/", 0, nullptr, 0);
    ASSERT_TRUE(wait_for(sub + "/service.log", "open.example"));
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([t, &go] {
        int cat = t;
        for (int i = 0; go; ++i) WriteServiceLog("http://race.example/", i, &cat, 1);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 5 * round));
    service_log_end();
    go = false;
    for (auto &th : threads) th.join();
    std::map<int, int> next;
    for (auto &line : lines_of(read_file(sub + "/service.log"))) {
      auto f = split_tabs(line);
      ASSERT_EQ(f.size(), 6u) << line;
      if (f[5] != "http://race.example/") continue;
      int t = std::stoi(f[4]), i = std::stoi(f[2]);
      EXPECT_EQ(i, next[t]) << "round " << round << " writer " << t;
      next[t] = i + 1;
    }
    EXPECT_FALSE(next.empty());
  }
}

}  // namespace
