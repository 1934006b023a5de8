// The trace file writer: line format, level filter, held lines before the
// directory is known, rotation by size and on command, many writers, stop
// while writers run.
#include "common/log/trace_log.h"

#include "common/log/log_common.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Waits until the writer has put `needle` into the file.
bool wait_for(const std::string &path, const std::string &needle) {
  return kvt1test::logs::wait_for_text(path, needle, trace_log_flush);
}

class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_trace_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    trace_log_set_max(0);
    // Every rotated file stays, so the cases can count every line.
    trace_log_set_rotated_kept(0);
  }
  void TearDown() override {
    trace_log_end();
    trace_log_set_path("");
    trace_log_set_max(0);
    trace_log_set_rotated_kept(kvt1_log_rotated_kept);
    remove_tree(dir_);
  }
  std::string file() const { return dir_ + "/trace.log"; }
  // All lines of every trace file in the directory, oldest file first.
  std::vector<std::string> all_lines() const {
    std::vector<std::string> out;
    std::vector<std::string> names = list_dir(dir_);
    std::vector<std::string> rotated, current;
    for (auto &n : names) (n == "trace.log" ? current : rotated).push_back(n);
    // trace<stamp>.log, then trace<stamp>_1.log, _2, ... for the same second.
    auto key = [](const std::string &n) {
      std::string stamp = n.substr(5, 14);
      size_t us = n.find('_');
      int k = us == std::string::npos ? 0 : std::atoi(n.c_str() + us + 1);
      return std::make_pair(stamp, k);
    };
    std::sort(rotated.begin(), rotated.end(),
              [&](const std::string &a, const std::string &b) { return key(a) < key(b); });
    for (auto &n : rotated) {
      auto l = lines_of(read_file(dir_ + "/" + n));
      out.insert(out.end(), l.begin(), l.end());
    }
    for (auto &n : current) {
      auto l = lines_of(read_file(dir_ + "/" + n));
      out.insert(out.end(), l.begin(), l.end());
    }
    return out;
  }
  std::string dir_;
};

TEST_F(TraceLog, LineFormatAndLevelFilter) {
  trace_log_begin("deamon");
  EXPECT_EQ(trace_log_get_level(), 3);
  trace_log_set_path(dir_.c_str());
  WriteLog(4, "func_a", "hidden %d", 1);
  WriteLog(3, "func_a", "shown %d %s", 7, "x");
  WriteLog(0, "func_b", "fatal");
  EXPECT_EQ(trace_log_set_level(6), -1);
  EXPECT_EQ(trace_log_set_level(-2), -1);
  EXPECT_EQ(trace_log_get_level(), 3);
  EXPECT_EQ(trace_log_set_level(-1), 0);
  WriteLog(0, "func_c", "nothing at -1");
  EXPECT_EQ(trace_log_set_level(5), 0);
  WriteLog(5, "func_d", "everything at 5");
  trace_log_end();
  EXPECT_EQ(trace_log_get_level(), 3);  // end restores the level

  // The daemon's begin ignores its prefix.
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"trace.log"});
  auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = std::to_string(getpid());
  std::regex shape("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + pid + " 0x[0-9A-F]{8} (\\d) \\[ (\\w+) \\] - (.*)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[2], "func_a");
  EXPECT_EQ(m[3], "shown 7 x");
  ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
  EXPECT_EQ(m[3], "fatal");
  ASSERT_TRUE(std::regex_match(lines[2], m, shape)) << lines[2];
  EXPECT_EQ(m[1], "5");
  EXPECT_EQ(m[3], "everything at 5");
}

TEST_F(TraceLog, NothingBeforeBeginAndNothingWithEmptyPath) {
  WriteLog(1, "f", "before begin");  // no writer: dropped, no crash
  trace_log_flush();
  trace_log_begin("");
  trace_log_set_path("");
  WriteLog(1, "f", "logging off");
  trace_log_end();
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(TraceLog, HoldsAtMost1001LinesUntilTheDirectoryIsSet) {
  trace_log_begin("");
  for (int i = 0; i < 1100; ++i) WriteLog(3, "held", "line %d", i);
  trace_log_set_path(dir_.c_str());
  trace_log_end();
  auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_NE(lines.front().find("line 0"), std::string::npos);
  EXPECT_NE(lines.back().find("line 1000"), std::string::npos);
}

TEST_F(TraceLog, LongMessageIsCutTo4094Characters) {
  trace_log_begin("");
  trace_log_set_path(dir_.c_str());
  std::string big(10000, 'z');
  WriteLog(3, "cut", "%s", big.c_str());
  trace_log_end();
  auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 1u);
  // The text after "YYYY/MM/DD hh:mm:ss pid " is the cut message.
  size_t text_start = lines[0].find("0x");
  ASSERT_NE(text_start, std::string::npos);
  EXPECT_EQ(lines[0].size() - text_start, 4094u);
}

TEST_F(TraceLog, RotatesBySizeWithoutLosingLines) {
  trace_log_begin("");
  trace_log_set_max(1);  // 1 KB
  trace_log_set_path(dir_.c_str());
  std::string pad(300, 'p');
  for (int i = 0; i < 20; ++i) WriteLog(3, "rot", "n=%02d %s", i, pad.c_str());
  trace_log_end();
  std::vector<std::string> names = list_dir(dir_);
  // Several rotations fall into one second; each keeps a name of its own.
  EXPECT_GE(names.size(), 4u);
  int seen = 0;
  for (auto &line : all_lines()) {
    char needle[16];
    snprintf(needle, sizeof needle, "n=%02d ", seen);
    if (line.find(needle) != std::string::npos) ++seen;
  }
  EXPECT_EQ(seen, 20);
  std::regex rotated_name("^trace\\d{14}(_\\d+)?\\.log$");
  for (auto &n : names) {
    if (n == "trace.log") continue;
    EXPECT_TRUE(std::regex_match(n, rotated_name)) << n;
    // The line that passes the limit still goes into the old file.
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + n).c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1024);
    EXPECT_LT(st.st_size, 1024 + 400);
  }
}

// A limit below 0 would rotate after every line; it is refused and the
// limit set before stays in force.
TEST_F(TraceLog, NegativeLimitIsRefusedAndThePreviousOneKept) {
  struct Case {
    int before, refused;
    size_t files_min, files_max;  // 20 lines of some 360 bytes
  } cases[] = {
      {0, -1, 1, 1},
      {0, INT_MIN, 1, 1},
      {1, -1, 4, 8},
      {1, -1024, 4, 8},
  };
  int round = 0;
  for (const Case &c : cases) {
    std::string sub = dir_ + "/n" + std::to_string(round++);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    trace_log_begin("");
    EXPECT_EQ(trace_log_set_max(c.before), 0);
    EXPECT_EQ(trace_log_set_max(c.refused), -1) << c.refused;
    trace_log_set_path(sub.c_str());
    std::string pad(300, 'p');
    for (int i = 0; i < 20; ++i) WriteLog(3, "neg", "n=%02d %s", i, pad.c_str());
    trace_log_end();
    size_t files = list_dir(sub).size();
    EXPECT_GE(files, c.files_min) << c.before << " then " << c.refused;
    EXPECT_LE(files, c.files_max) << c.before << " then " << c.refused;
  }
}

TEST_F(TraceLog, ExistingFileIsContinuedAndCountsTowardsTheLimit) {
  {
    std::ofstream old(file());
    old << std::string(2000, 'o') << "\n";
  }
  trace_log_begin("");
  trace_log_set_max(1);
  trace_log_set_path(dir_.c_str());
  WriteLog(3, "cont", "first");
  // "first" passes the limit, so a flush may already have moved the file
  // aside: look for it in every file of the directory.
  const bool written = kvt1test::eventually(
      [&] {
        for (const std::string &n : list_dir(dir_))
          if (read_file(dir_ + "/" + n).find("first") != std::string::npos) return true;
        return false;
      },
      [] { trace_log_flush(); });
  ASSERT_TRUE(written);
  WriteLog(3, "cont", "second");
  trace_log_end();
  std::vector<std::string> names = list_dir(dir_);
  ASSERT_EQ(names.size(), 2u);
  std::string rotated = read_file(dir_ + "/" + (names[0] == "trace.log" ? names[1] : names[0]));
  EXPECT_EQ(rotated.find(std::string(2000, 'o')), 0u);
  EXPECT_NE(rotated.find("first"), std::string::npos);
  std::string current = read_file(file());
  EXPECT_NE(current.find("second"), std::string::npos);
  EXPECT_EQ(current.find("first"), std::string::npos);
}

TEST_F(TraceLog, RotateCommandMovesTheFileEvenWhenSmall) {
  trace_log_begin("");
  trace_log_set_path(dir_.c_str());
  WriteLog(3, "cmd", "before rotate");
  ASSERT_TRUE(wait_for(file(), "before rotate"));
  EXPECT_EQ(trace_log_rotate(), 0);
  WriteLog(3, "cmd", "after rotate");
  trace_log_end();
  std::vector<std::string> names = list_dir(dir_);
  ASSERT_EQ(names.size(), 2u);
  std::string rotated = read_file(dir_ + "/" + (names[0] == "trace.log" ? names[1] : names[0]));
  EXPECT_NE(rotated.find("before rotate"), std::string::npos);
  EXPECT_EQ(rotated.find("after rotate"), std::string::npos);
  EXPECT_NE(read_file(file()).find("after rotate"), std::string::npos);
}

TEST_F(TraceLog, UnopenableFileFallsBackToStandardError) {
  const std::string missing = dir_ + "/no/such/dir";
  testing::internal::CaptureStderr();
  trace_log_begin("");
  trace_log_set_path(missing.c_str());
  WriteLog(1, "fallback", "to stderr");
  trace_log_rotate();  // renames nothing, tries the name again
  WriteLog(1, "fallback", "still stderr");
  trace_log_end();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed open file [" + missing + "/trace.log] , errno = 2"), std::string::npos) << err;
  EXPECT_NE(err.find("[ fallback ] - to stderr"), std::string::npos) << err;
  EXPECT_NE(err.find("[ fallback ] - still stderr"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed rename"), std::string::npos);
}

// A link planted at the file's name is not followed: the open fails as
// any other (a line on standard error, the lines go there too), and
// neither the link's target nor a file at a dangling target is written.
TEST_F(TraceLog, LinkAtTheFileNameIsNotFollowed) {
  const std::string target = dir_ + "/precious";
  kvt1test::files::write_file(target, "precious\n");
  struct {
    const char *what;
    std::string points_to;
  } cases[] = {{"existing target", target}, {"dangling target", dir_ + "/created"}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = dir_ + "/l" + std::to_string(round++);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(c.points_to.c_str(), (sub + "/trace.log").c_str()), 0);
    testing::internal::CaptureStderr();
    trace_log_begin("");
    trace_log_set_path(sub.c_str());
    WriteLog(1, "linked", "not through the link");
    trace_log_end();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed open file [" + sub + "/trace.log] , errno = " + std::to_string(ELOOP)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("not through the link"), std::string::npos) << err;
  }
  EXPECT_EQ(read_file(target), "precious\n");
  struct stat st;
  EXPECT_NE(lstat((dir_ + "/created").c_str(), &st), 0);
}

// Only the newest rotated files stay, each as closed to others as the
// current one; names that are not the log's rotated files are left alone.
TEST_F(TraceLog, KeepsTheNewestRotatedFilesOnly) {
  const std::vector<std::string> foreign = {"trace.log.1", "trace2024.log", "tracex20240101000000.log",
                                            "trace20240101000000.txt", "other20240101000000.log"};
  for (const std::string &n : foreign) kvt1test::files::write_file(dir_ + "/" + n, "keep\n");
  const mode_t old_mask = umask(022);
  trace_log_set_rotated_kept(kvt1_log_rotated_kept);
  trace_log_begin("");
  trace_log_set_max(1);  // 1 KB: a rotation after every third line
  trace_log_set_path(dir_.c_str());
  const std::string pad(300, 'p');
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) WriteLog(3, "rot", "n=%02d %s", i, pad.c_str());
  trace_log_end();
  umask(old_mask);

  std::regex rotated_name("^trace\\d{14}(_\\d+)?\\.log$");
  int rotated = 0;
  for (const std::string &n : list_dir(dir_)) {
    if (std::find(foreign.begin(), foreign.end(), n) != foreign.end()) {
      EXPECT_EQ(read_file(dir_ + "/" + n), "keep\n") << n;
      continue;
    }
    if (n == "trace.log") continue;
    EXPECT_TRUE(std::regex_match(n, rotated_name)) << n;
    ++rotated;
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
  }
  EXPECT_EQ(rotated, kvt1_log_rotated_kept);
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // What is left are the newest lines, without a gap up to the last one.
  std::vector<int> seen;
  for (const std::string &line : all_lines()) {
    size_t p = line.find("[ rot ] - n=");
    if (p != std::string::npos) seen.push_back(std::atoi(line.c_str() + p + 12));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 0);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen.front() + static_cast<int>(i));
  EXPECT_EQ(seen.back(), kLines - 1);
}

TEST_F(TraceLog, EmbeddedBeginKeepsItsPrefixAndWaitsForTheWriter) {
  EXPECT_EQ(trace_log_begin_and_wait("embedded_"), 0);
  trace_log_set_path(dir_.c_str());
  WriteLog(3, "emb", "hello");
  trace_log_end();
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"embedded_trace.log"});
  EXPECT_NE(read_file(dir_ + "/embedded_trace.log").find("hello"), std::string::npos);
}

// Every thread writes numbered lines; each line must arrive whole and once.
TEST_F(TraceLog, ManyThreadsLoseAndInterleaveNothing) {
  trace_log_begin("");
  trace_log_set_max(64);  // rotations while the threads write
  trace_log_set_path(dir_.c_str());
  WriteLog(3, "start", "file open");
  ASSERT_TRUE(wait_for(file(), "file open"));
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteLog(3, "worker", "t=%d i=%d end", t, i);
    });
  for (auto &th : threads) th.join();
  trace_log_end();
  std::regex shape(
      "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\d+ 0x[0-9A-F]{8} 3 \\[ worker \\] - t=(\\d) i=(\\d+) end$");
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (auto &line : all_lines()) {
    if (line.find("[ worker ]") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t;  // in order, no gap, no repeat
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// Writers that outrun the disk are held back rather than queued without
// end; held back, they still lose nothing and do not deadlock with a
// rotation.
TEST_F(TraceLog, WritersFasterThanTheFileLoseNothing) {
  trace_log_begin("");
  trace_log_set_max(2048);
  trace_log_set_path(dir_.c_str());
  WriteLog(3, "start", "file open");
  ASSERT_TRUE(wait_for(file(), "file open"));
  // Far more than the writer lets wait at once.
  constexpr int kThreads = 4, kLines = 2500;
  const std::string pad(3000, 'w');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) WriteLog(3, "bulk", "t=%d i=%d %s", t, i, pad.c_str());
    });
  for (auto &th : threads) th.join();
  trace_log_end();
  std::vector<int> next(kThreads, 0);
  for (auto &line : all_lines()) {
    size_t p = line.find("[ bulk ] - t=");
    if (p == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + p, "[ bulk ] - t=%d i=%d", &t, &i), 2) << line.substr(0, 80);
    ASSERT_EQ(line.size() - line.find(pad), pad.size());
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// trace_log_end while threads keep logging: no hang, no crash, and every
// line taken before the stop is in the file (each thread's lines form an
// unbroken run from its first).
TEST_F(TraceLog, StopsCleanlyWhileWritersRun) {
  for (int round = 0; round < 3; ++round) {
    std::string sub = dir_ + "/r" + std::to_string(round);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    trace_log_begin("");
    trace_log_set_path(sub.c_str());
    WriteLog(3, "start", "file open");
    ASSERT_TRUE(wait_for(sub + "/trace.log", "file open"));
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([t, &go] {
        for (int i = 0; go; ++i) WriteLog(3, "racer", "t=%d i=%d", t, i);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    trace_log_end();
    go = false;
    for (auto &th : threads) th.join();
    std::map<int, int> next;
    for (auto &line : lines_of(read_file(sub + "/trace.log"))) {
      size_t p = line.find("[ racer ] - t=");
      if (p == std::string::npos) continue;
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(line.c_str() + p, "[ racer ] - t=%d i=%d", &t, &i), 2) << line;
      EXPECT_EQ(i, next[t]) << "round " << round << " thread " << t;
      next[t] = i + 1;
    }
    EXPECT_FALSE(next.empty());
  }
}

TEST(TraceLogTime, CurrentTimeMillisFormat) {
  char out[64];
  EXPECT_EQ(GetCurrentTimeMillis("A", out), 0);
  EXPECT_TRUE(std::regex_match(std::string(out),
                               std::regex("^TIMESTAMP\\[A\\] : \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}$")))
      << out;
  EXPECT_EQ(strlen(out), 41u);
}

}  // namespace
