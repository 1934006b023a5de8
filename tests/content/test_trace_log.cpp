// The content trace log: switch, levels, line format, the file it opens
// and whole lines under concurrent writers.
#include "content/kvtext/trace_log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;

// Splits at newlines and drops them. Empty text gives no lines, and a last line without a newline
// still counts, so a partly written line would show up.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The trace's switch, level and path are global to the process, so each case clears the two
// variables and returns the level to 3. The switch itself stays as earlier cases left it.
class ContentTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_content_trace_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    unsetenv("UC_TRACE_LOG_FILE");
    unsetenv("UC_TRACE_LOG_LEVEL");
    trace_log_set_level(3);
  }
  void TearDown() override {
    unsetenv("UC_TRACE_LOG_FILE");
    unsetenv("UC_TRACE_LOG_LEVEL");
    // Later cases start without a usable file.
    trace_log_set_path((dir_ + "/gone/none.log").c_str());
    remove_tree(dir_);
  }
  std::string dir_;
};

// First in the binary: the switch is never cleared once set.
TEST_F(ContentTraceTest, NoFileNamedWritesNothing) {
  // The level is taken over even though no file is named.
  setenv("UC_TRACE_LOG_LEVEL", "4", 1);
  kvtext_trace_from_environment();
  EXPECT_FALSE(uc_debug_enabled_);
  EXPECT_EQ(trace_log_get_level(), 4);
  // Level 0 would pass at level 4, so it is the missing file that keeps this line out; the call
  // still returns 0.
  EXPECT_EQ(WriteLog(0, "f", "m"), 0);
  EXPECT_TRUE(kvt1test::files::list_dir(dir_).empty());
}

TEST_F(ContentTraceTest, LineFormat) {
  const std::string path = dir_ + "/trace.log";
  setenv("UC_TRACE_LOG_FILE", path.c_str(), 1);
  kvtext_trace_from_environment();
  EXPECT_TRUE(uc_debug_enabled_);
  WriteLog(3, "create", "Create handle = %s", "kvt1_extra_handle_t");
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  // regex_match needs the whole line to fit, so extra text at either end fails. The brackets are
  // escaped because the log writes them literally.
  std::regex form("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::to_string(getpid()) +
                  " 0x00000000 3 \\[ create \\] - Create handle = kvt1_extra_handle_t");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ContentTraceTest, LevelsFromTheEnvironment) {
  struct row {
    const char *level;  // null: unset
    std::vector<int> written;
  } rows[] = {
      {nullptr, {0, 1, 2, 3}},
      {"4", {0, 1, 2, 3, 4}},
      {"no number", {0}},
      {"-1", {}},
  };
  // Each row writes to its own file, so lines from earlier rows cannot be counted again.
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.level ? r.level : "unset");
    // An unset variable leaves the level as it is, so the first row depends on this 3. Text that
    // is no number acts as level 0, and -1 shuts out even level 0.
    trace_log_set_level(3);
    const std::string path = dir_ + "/levels" + std::to_string(n++) + ".log";
    setenv("UC_TRACE_LOG_FILE", path.c_str(), 1);
    if (r.level)
      setenv("UC_TRACE_LOG_LEVEL", r.level, 1);
    else
      unsetenv("UC_TRACE_LOG_LEVEL");
    kvtext_trace_from_environment();
    for (int level = 0; level <= 4; ++level) WriteLog(level, "lv", "line %d", level);
    std::vector<int> got;
    for (const auto &line : lines_of(read_file(path))) got.push_back(line[line.size() - 1] - '0');
    EXPECT_EQ(got, r.written);
  }
}

TEST_F(ContentTraceTest, CallerTextIsNeverAFormat) {
  const std::string path = dir_ + "/fmt.log";
  trace_log_set_path(path.c_str());
  // No arguments follow, so a function name used as a format would make %s and %n reach for values
  // that were not passed.
  WriteLog(3, "f%s%n", "page");
  // Here the percent signs arrive through an argument and must come out unchanged.
  WriteLog(3, "g", "%s", "text with %s %n");
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ f%s%n ] - page"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ g ] - text with %s %n"), std::string::npos) << lines[1];
}

TEST_F(ContentTraceTest, LongMessagesAreCut) {
  const std::string path = dir_ + "/long.log";
  trace_log_set_path(path.c_str());
  WriteLog(3, "f", "%s", std::string(10000, 'x').c_str());
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  // The date and process id come before this field, and the id varies in length, so the size is
  // measured from here.
  size_t text_at = lines[0].find("0x00000000");
  ASSERT_NE(text_at, std::string::npos);
  // Excludes the newline that lines_of drops. The fixed part "0x00000000 3 [ f ] - " takes 21
  // characters, which leaves 4073 of the 10000 x's.
  EXPECT_EQ(lines[0].size() - text_at, 4094u);
}

TEST_F(ContentTraceTest, UnusableFilesLoseLinesSilently) {
  // A directory that does not exist.
  trace_log_set_path((dir_ + "/no/such/dir/trace.log").c_str());
  // The caller gets 0 although the line is lost, so the return value does not tell whether
  // anything was written.
  EXPECT_EQ(WriteLog(0, "f", "lost"), 0);
  // A link planted at the trace path is not followed.
  const std::string target = dir_ + "/target";
  // The target exists beforehand, so a followed link would leave the line in it and the last check
  // would see it.
  write_file(target, "");
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link.log").c_str()), 0);
  trace_log_set_path((dir_ + "/link.log").c_str());
  EXPECT_EQ(WriteLog(0, "f", "lost"), 0);
  EXPECT_EQ(read_file(target), "");
}

TEST_F(ContentTraceTest, ANewPathMovesTheTrace) {
  const std::string first = dir_ + "/first.log", second = dir_ + "/second.log";
  setenv("UC_TRACE_LOG_FILE", first.c_str(), 1);
  kvtext_trace_from_environment();
  WriteLog(3, "f", "one");
  setenv("UC_TRACE_LOG_FILE", second.c_str(), 1);
  kvtext_trace_from_environment();
  WriteLog(3, "f", "two");
  // Still one line: the first file keeps what it had and receives nothing after the move.
  EXPECT_EQ(lines_of(read_file(first)).size(), 1u);
  auto lines = lines_of(read_file(second));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("- two"), std::string::npos);
}

TEST_F(ContentTraceTest, ConcurrentWritersAndPathChangesKeepLinesWhole) {
  const std::string a = dir_ + "/a.log", b = dir_ + "/b.log";
  trace_log_set_path(a.c_str());
  std::vector<std::thread> threads;
  // Six threads write while a seventh switches the path between the two files, so a switch can
  // fall between any two lines.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t]() {
      for (int i = 0; i < 300; ++i) WriteLog(3, "w", "thread %d line %d end", t, i);
    });
  threads.emplace_back([&]() {
    for (int i = 0; i < 100; ++i) trace_log_set_path((i % 2 ? a : b).c_str());
  });
  for (auto &th : threads) th.join();
  std::regex form(".* 0x00000000 3 \\[ w \\] - thread [0-9] line [0-9]+ end");
  size_t total = 0;
  // Which file a line lands in depends on timing, so both are read and only the sum is fixed.
  for (const auto &path : {a, b}) {
    for (const auto &line : lines_of(read_file(path))) {
      ++total;
      ASSERT_TRUE(std::regex_match(line, form)) << line;
    }
  }
  // Catches lines that were lost, and also two lines run together, which could still match the
  // form through its leading ".*" but would count once.
  EXPECT_EQ(total, 6u * 300u);
}

}  // namespace
