// Trimming, percent-encoding, file tests and copy, traced allocation.
#include "common/tools.h"

#include "common/log/trace_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using kvt1test::files::list_dir;
using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;

namespace {

class ToolsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_tools_XXXXXX");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    trace_log_end();
    trace_log_set_path("");
    remove_tree(dir_);
  }
  // The trace lines written while `body` runs, at level 4.
  template <class F>
  std::string traced(F body) {
    std::string log_dir = dir_ + "/log";
    mkdir(log_dir.c_str(), 0700);
    std::string text = kvt1test::logs::traced_in(log_dir, body);
    remove_tree(log_dir);
    return text;
  }
  std::string dir_;
};

TEST(ToolsTrim, BlanksAndIdeographicSpaces) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"   ", ""},
      {"", ""},
      {"\t\r\n x \x01", "x"},
      {"\xE3\x80\x80"
       "a\xE3\x80\x80"
       "b\xE3\x80\x80",
       "a\xE3\x80\x80"
       "b"},                       // U+3000 at the ends only
      {"\xA0x\xA0", "\xA0x\xA0"},  // 0xA0 is not a blank
      {"\xE3\x80"
       "A",
       "\xE3\x80"
       "A"},  // E3 80 without 80
      {" \xE3\x80 ", "\xE3\x80"},
      {"x\xE3\x80\x80\xE3\x80\x80", "x"},
      {"\xE3\x80\x80 \xE3\x80\x80", ""},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    std::vector<char> text(buf.begin(), buf.end());
    text.push_back('\0');
    EXPECT_EQ(tools_trim(text.data()), text.data());
    EXPECT_EQ(std::string(text.data()), c.out) << "input [" << c.in << "]";
  }
}

TEST(ToolsPercentEncode, EncodesAllButTheUnreservedSet) {
  char out[256];
  EXPECT_EQ(tools_url_prcnt_enc("a b/c", out, sizeof out), 9);
  EXPECT_STREQ(out, "a%20b%2Fc");
  EXPECT_EQ(tools_url_prcnt_enc("~*'()!-._", out, sizeof out), 9);
  EXPECT_STREQ(out, "~*'()!-._");
  EXPECT_EQ(tools_url_prcnt_enc("AZaz09", out, sizeof out), 6);
  EXPECT_STREQ(out, "AZaz09");
  EXPECT_EQ(tools_url_prcnt_enc("\xC3\xA9\x7F\x01%+", out, sizeof out), 18);
  EXPECT_STREQ(out, "%C3%A9%7F%01%25%2B");
  EXPECT_EQ(tools_url_prcnt_enc("", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// For every size up to the full one: nothing is written past the size, and
// a text that does not fit leaves out empty with -1.
TEST(ToolsPercentEncode, NeverWritesBeyondTheSizeGiven) {
  const char *src = "a b/\xE3\x81\x82z";
  const std::string full = "a%20b%2F%E3%81%82z";
  for (size_t size = 0; size <= full.size() + 2; ++size) {
    std::vector<char> buf(size + 16, '#');
    long r = tools_url_prcnt_enc(src, buf.data(), size);
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "size " << size << " byte " << i;
    if (size > full.size()) {
      EXPECT_EQ(r, static_cast<long>(full.size()));
      EXPECT_EQ(std::string(buf.data()), full);
    } else {
      EXPECT_EQ(r, -1) << size;
      if (size > 0) {
        EXPECT_EQ(buf[0], '\0');
      }
    }
  }
}

TEST(ToolsPaths, ExtractFilePath) {
  EXPECT_STREQ(tools_extract_file_path("/etc/kvt1/kvt1.conf"), "/etc/kvt1");
  EXPECT_STREQ(tools_extract_file_path("conf/kvt1.conf"), "conf");
  EXPECT_STREQ(tools_extract_file_path("kvt1.conf"), ".");
  EXPECT_STREQ(tools_extract_file_path("/kvt1.conf"), "");
  EXPECT_STREQ(tools_extract_file_path("/etc/kvt1/"), "/etc/kvt1");
  // Only the first 1,023 characters of the path are looked at.
  std::string head = "/" + std::string(600, 'a');
  EXPECT_EQ(tools_extract_file_path((head + "/" + std::string(2000, 'b') + "/f").c_str()), head);
}

TEST_F(ToolsFiles, ExistenceAndSize) {
  const std::string f = dir_ + "/file", empty = dir_ + "/empty", missing = dir_ + "/missing";
  write_file(f, std::string(1234, 'x'));
  write_file(empty, "");
  EXPECT_EQ(tools_file_exists(f.c_str()), 1);
  EXPECT_EQ(tools_file_exists(dir_.c_str()), 0);
  EXPECT_EQ(tools_file_exists(missing.c_str()), 0);
  EXPECT_EQ(tools_get_file_size(f.c_str()), 1234);
  EXPECT_EQ(tools_get_file_size(empty.c_str()), 0);
  EXPECT_EQ(tools_get_file_size(missing.c_str()), 0);
  EXPECT_EQ(tools_dir_exists(dir_.c_str()), 1);
  std::string log = traced([&] {
    EXPECT_EQ(tools_dir_exists(f.c_str()), 0);
    EXPECT_EQ(tools_dir_exists(missing.c_str()), 0);
  });
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_NE(
      log.find("[ tools_dir_exists ] - Not a directory. file=" + f + ", stat.st_mode=" + std::to_string(st.st_mode)),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed stat api. file=" + missing + ",errno=2,strerror="), std::string::npos) << log;
}

TEST_F(ToolsFiles, MallocAndFreeTraceTheSameAddress) {
  std::string log = traced([] {
    void *p = MY_MALLOC(64);
    ASSERT_NE(p, nullptr);
    MY_FREE(p);
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex("4 \\[ my_malloc \\] - === MALLOC MEMORY === \\.\\.\\. (\\[0x[0-9a-f]+\\]) "
                                           ": test_tools\\.cpp:\\d+")))
      << log;
  EXPECT_NE(log.find("4 [ my_free ] - === FREE MEMORY === ... " + m[1].str() + " : test_tools.cpp:"), std::string::npos)
      << log;
}

TEST_F(ToolsFiles, CopyFile) {
  const std::string src = dir_ + "/src", dst = dir_ + "/dst";
  std::string data;
  for (int i = 0; i < 3 * 4096 + 17; ++i) data.push_back(static_cast<char>(i * 7));
  write_file(src, data);
  write_file(dst, "old content that is longer than nothing");
  chmod(dst.c_str(), 0640);
  std::string log = traced([&] { EXPECT_EQ(tools_copy_file(src.c_str(), dst.c_str()), 0); });
  EXPECT_EQ(read_file(dst), data);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // a replaced file keeps its mode
  EXPECT_NE(log.find("[ tools_copy_file ] - Try to copy file. " + src + " => " + dst), std::string::npos);
  EXPECT_NE(log.find("[ tools_copy_file ] - Complete to copy file."), std::string::npos);
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"dst", "src"}));

  // A missing source fails and leaves the destination alone.
  const std::string missing = dir_ + "/missing";
  log = traced([&] { EXPECT_EQ(tools_copy_file(missing.c_str(), dst.c_str()), -1); });
  EXPECT_EQ(read_file(dst), data);
  EXPECT_NE(log.find("2 [ tools_copy_file ] - Failed to copy file (src=" + missing + ").  errno = [2]"),
            std::string::npos)
      << log;

  // A destination directory that does not exist.
  const std::string nowhere = dir_ + "/no/dst";
  log = traced([&] { EXPECT_EQ(tools_copy_file(src.c_str(), nowhere.c_str()), -1); });
  EXPECT_NE(log.find("Failed to copy file (dst=" + nowhere + ")"), std::string::npos) << log;
}

// A write that fails part-way (file size limit) is a failure, and the old
// destination stays whole under its name with no temporary left behind.
TEST_F(ToolsFiles, FailedWriteLeavesTheOldDestination) {
  const std::string src = dir_ + "/big", dst = dir_ + "/dst";
  write_file(src, std::string(64 * 1024, 'b'));
  write_file(dst, "previous");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = tools_copy_file(src.c_str(), dst.c_str());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(read_file(dst), "previous");
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"big", "dst"}));
}

}  // namespace
