// The key-value configuration reader: line rules, slots, over-long keys and
// values, percent-encoded values, secret values, path helpers, numbers.
#include "common/kv_config.h"

#include "common/log/trace_log.h"
#include "kvt1.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;

namespace {

// A reader in the shape of the engines' ones: fixed slots in a record.
struct Conf {
  char host[512];
  char place[128];
  char level[128];
  char password[64];
  char set[16];
};

class KvConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_kvconf_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/kvt1.conf";
    memset(&c_, 0, sizeof c_);
    snprintf(c_.level, sizeof c_.level, "3");  // a default the file may override
  }
  void TearDown() override {
    trace_log_end();
    trace_log_set_path("");
    remove_tree(dir_);
  }
  int read(const std::string &text, const kv_config_options_t *options = nullptr) {
    write_file(path_, text);
    const kv_config_key_t keys[] = {
        {"FC_DL_HOST", c_.host, sizeof c_.host, 0},
        {"FC_PLACE", c_.place, sizeof c_.place, KV_CONFIG_PERCENT_ENCODE},
        {"TRACE_LOG_LEVEL", c_.level, sizeof c_.level, 0},
        {"PROXY_PASSWORD", c_.password, sizeof c_.password, KV_CONFIG_SECRET},
        {"CAT_VERSIONSET", c_.set, sizeof c_.set, 0},
    };
    kv_config_options_t o = kv_config_default_options("test_reader");
    return kv_config_read(path_.c_str(), keys, sizeof keys / sizeof keys[0], options ? options : &o);
  }
  std::string fresh_log_dir() {
    std::string log_dir = dir_ + "/log";
    remove_tree(log_dir);
    mkdir(log_dir.c_str(), 0700);
    return log_dir;
  }
  // Trace lines written while reading `text`.
  std::string traced_read(const std::string &text, int *result, const kv_config_options_t *options = nullptr) {
    std::string log_dir = fresh_log_dir();
    return kvt1test::logs::traced_in(log_dir, [&] { *result = read(text, options); });
  }
  std::string dir_, path_;
  Conf c_;
};

TEST_F(KvConfig, LineRules) {
  int r = read(
      "# FC_DL_HOST=commented.example\n"
      "FC_DL_HOST\n"                              // no '=': ignored
      "  FC_DL_HOST  =  \t dl.example:8080 \r\n"  // blanks and CR LF
      " #CAT_VERSIONSET=1\n"                      // key "#CAT_VERSIONSET": unknown
      "UNKNOWN_KEY=whatever\n"
      "fc_dl_host=lower.example\n"  // case matters
      "TRACE_LOG_LEVEL=4\n"
      "TRACE_LOG_LEVEL=5=x\n"  // later line wins; value keeps its '='
      "CAT_VERSIONSET=\xE3\x80\x80"
      "2021090101\xE3\x80\x80\n"  // ideographic spaces trimmed
      "PROXY_PASSWORD=");         // last line without LF
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(c_.host, "dl.example:8080");
  EXPECT_STREQ(c_.level, "5=x");
  EXPECT_STREQ(c_.set, "2021090101");
  EXPECT_STREQ(c_.password, "");
  EXPECT_STREQ(c_.place, "");
}

TEST_F(KvConfig, SlotLimits) {
  // 15 characters fit a 16-byte slot; 16 do not.
  EXPECT_EQ(read("CAT_VERSIONSET=" + std::string(15, '1') + "\n"), 0);
  EXPECT_EQ(std::string(c_.set), std::string(15, '1'));
  memset(&c_, 0, sizeof c_);
  EXPECT_EQ(read("CAT_VERSIONSET=" + std::string(16, '1') + "\nFC_DL_HOST=after\n"), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_STREQ(c_.host, "");  // the read stopped there
  // Blanks around an over-long value do not count; the trimmed length does.
  EXPECT_EQ(read("CAT_VERSIONSET=   " + std::string(15, '2') + "   \n"), 0);
  // An unknown key may carry a long value.
  EXPECT_EQ(read("OTHER=" + std::string(5000, 'v') + "\n"), 0);
}

TEST_F(KvConfig, KeyLength) {
  // A key of 128 bytes is taken (and, unknown, ignored); 129 bytes fail,
  // blanks included, before the key is trimmed.
  EXPECT_EQ(read(std::string(128, 'K') + "=v\n"), 0);
  EXPECT_EQ(read(std::string(129, 'K') + "=v\n"), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(read(std::string(119, ' ') + "FC_DL_HOST=v\n"), KVT1_ERR_BUFFEROVERFLOW);
  // A '=' far into a long line without another one makes an over-long key.
  EXPECT_EQ(read("# comment=" + std::string(300, 'c') + "\n" + std::string(200, 'x') + "=y\n"),
            KVT1_ERR_BUFFEROVERFLOW);
}

// The tail of a line longer than 8,191 characters is not a line of its own.
TEST_F(KvConfig, OverLongLineTailIsNotALine) {
  std::string comment = "# " + std::string(8189, 'c');  // 8,191 characters
  EXPECT_EQ(read(comment + "FC_DL_HOST=evil.example\nTRACE_LOG_LEVEL=2\n"), 0);
  EXPECT_STREQ(c_.host, "");
  EXPECT_STREQ(c_.level, "2");
  // A NUL byte before the cut does not end the line early.
  memset(&c_, 0, sizeof c_);
  std::string nul_line = "#x" + std::string(1, '\0') + std::string(8188, 'c');  // 8,191 bytes
  EXPECT_EQ(read(nul_line + "FC_DL_HOST=evil.example\nTRACE_LOG_LEVEL=3\n"), 0);
  EXPECT_STREQ(c_.host, "");
  EXPECT_STREQ(c_.level, "3");
}

TEST_F(KvConfig, PercentEncodedValueKeepsItsBlanks) {
  EXPECT_EQ(read("FC_PLACE= my place \n"), 0);
  EXPECT_STREQ(c_.place, "%20my%20place%20");
  // 42 blanks encode to 126 characters and fit; 43 give 129 and do not.
  EXPECT_EQ(read("FC_PLACE=" + std::string(42, ' ') + "\n"), 0);
  EXPECT_EQ(strlen(c_.place), 126u);
  EXPECT_EQ(read("FC_PLACE=" + std::string(43, ' ') + "\n"), KVT1_ERR_BUFFEROVERFLOW);
  // An encoding longer than a line buffer is an overflow too.
  EXPECT_EQ(read("FC_PLACE=" + std::string(5000, '/') + "\n"), KVT1_ERR_BUFFEROVERFLOW);
}

TEST_F(KvConfig, MissingFile) {
  const kv_config_key_t keys[] = {{"FC_DL_HOST", c_.host, sizeof c_.host, 0}};
  kv_config_options_t o = kv_config_default_options("test_reader");
  EXPECT_EQ(kv_config_read((dir_ + "/absent.conf").c_str(), keys, 1, &o), KVT1_ERR_FILEOPENFAIL);
  FILE *fp = reinterpret_cast<FILE *>(1);
  EXPECT_EQ(kv_config_open((dir_ + "/absent.conf").c_str(), &o, &fp), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(fp, nullptr);
}

TEST_F(KvConfig, LogLinesFollowTheOptions) {
  int r = 0;
  std::string log = traced_read("FC_DL_HOST=dl.example\nPROXY_PASSWORD=s3cret-value\n", &r);
  EXPECT_EQ(r, 0);
  EXPECT_NE(log.find("3 [ test_reader ] - Start reading config file. file = [" + path_ + "]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("4 [ test_reader ] - FC_DL_HOST = [dl.example]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-value"), std::string::npos) << log;  // secret values are never logged

  log = traced_read("CAT_VERSIONSET=" + std::string(20, '9') + "\n", &r);
  EXPECT_EQ(r, KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_NE(log.find("4 [ test_reader ] - Invalid length CAT_VERSIONSET = 20"), std::string::npos) << log;

  kv_config_options_t daemon = kv_config_default_options("read_deamon_property_file");
  daemon.kind = "property";
  daemon.value_overflow_level = 1;
  log = traced_read("CAT_VERSIONSET=" + std::string(20, '9') + "\n", &r, &daemon);
  EXPECT_NE(log.find("3 [ read_deamon_property_file ] - Start reading property file. file = ["), std::string::npos)
      << log;
  EXPECT_NE(log.find("1 [ read_deamon_property_file ] - Invalid length CAT_VERSIONSET = 20"), std::string::npos) << log;

  std::string key(130, 'K');
  log = traced_read("# first\nFC_DL_HOST=a\n" + key + "=v\n", &r);
  EXPECT_NE(log.find("1 [ test_reader ] - Invalid length. line 3, key " + std::string(16, 'K') + "... = 130\n"),
            std::string::npos)
      << log;

  kv_config_options_t quiet = kv_config_default_options("engine");
  quiet.key_overflow_level = KV_CONFIG_NO_LOG;
  log = traced_read(key + "=v\n", &r, &quiet);
  EXPECT_EQ(r, KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(log.find("Invalid length"), std::string::npos) << log;

  std::string missing = dir_ + "/none.conf";
  std::string log_dir = fresh_log_dir();
  trace_log_begin("");
  trace_log_set_path(log_dir.c_str());
  kv_config_options_t o = kv_config_default_options("test_reader");
  EXPECT_EQ(kv_config_read(missing.c_str(), nullptr, 0, &o), KVT1_ERR_FILEOPENFAIL);
  trace_log_end();
  log = read_file(log_dir + "/trace.log");
  EXPECT_NE(log.find("1 [ test_reader ] - Fail open file . file = " + missing + " , errno = 2, strerror = "),
            std::string::npos)
      << log;
}

// A mistyped key that runs long shares its line with the value: the value
// of a secret's line must never reach the trace, nor more of the key than
// its first characters.
TEST_F(KvConfig, OverLongKeyLineLeavesItsSecretOutOfTheTrace) {
  struct Case {
    std::string line;
    std::string shown;  // the key's part the trace may hold
  } cases[] = {
      {"KWDB_PASSWORD" + std::string(200, ' ') + "=hunter2-kwdb\n", "KWDB_PASSWORD   "},
      {"EXTRA_DL_KEY_" + std::string(140, 'x') + "=hunter2-extra\n", "EXTRA_DL_KEY_xxx"},
      {"PROXY_PASSWORD" + std::string(120, '_') + "hunter2-inkey=hunter2-proxy\n", "PROXY_PASSWORD__"},
      {"\tPROXY_PASSWORD" + std::string(130, '\t') + "=hunter2-tabs", "\tPROXY_PASSWORD\t"},
  };
  for (const Case &c : cases) {
    int r = 0;
    std::string log = traced_read("FC_DL_HOST=dl.example\n" + c.line, &r);
    EXPECT_EQ(r, KVT1_ERR_BUFFEROVERFLOW);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("1 [ test_reader ] - Invalid length. line 2, key " + c.shown + "... = "), std::string::npos)
        << log;
  }
}

TEST_F(KvConfig, ConfigurationPaths) {
  char out[KV_CONFIG_PATH_MAX];
  write_file(path_, "");
  EXPECT_EQ(kv_config_conf_file_path(dir_.c_str(), "kvt1.conf", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), path_);
  EXPECT_EQ(kv_config_conf_file_path(path_.c_str(), "kvt1.conf", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), path_);
  EXPECT_EQ(kv_config_sibling_file_path(dir_.c_str(), "properties.conf", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir_ + "/properties.conf");
  EXPECT_EQ(kv_config_sibling_file_path(path_.c_str(), "properties.conf", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir_ + "/properties.conf");
  EXPECT_EQ(kv_config_conf_dir(path_.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir_);
  char small[8];
  EXPECT_EQ(kv_config_conf_file_path(dir_.c_str(), "kvt1.conf", small, sizeof small), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_STREQ(small, "");
}

TEST(KvConfigValues, NumbersRangesAndSwitches) {
  struct Case {
    const char *text;
    long number;
  } numbers[] = {{"", 0}, {"abc", 0}, {"5abc", 5}, {"-1", -1}, {" 42", 42}, {"0x10", 0}, {"007", 7}};
  for (const Case &c : numbers) EXPECT_EQ(kv_config_number(c.text), c.number) << c.text;
  EXPECT_EQ(kv_config_number(nullptr), 0);
  EXPECT_EQ(kv_config_in_range("-1", 0, 1), 0);
  EXPECT_EQ(kv_config_in_range("-1", -1, 5), 1);
  EXPECT_EQ(kv_config_in_range("65536", 0, 65536), 1);
  EXPECT_EQ(kv_config_in_range("65537", 0, 65536), 0);
  EXPECT_EQ(kv_config_in_range("", 0, 1), 1);  // empty reads as 0
  EXPECT_EQ(kv_config_in_range("99999999999999999999", 0, 1000000), 0);
  EXPECT_EQ(kv_config_is_on("1"), 1);
  for (const char *off : {"0", "", "01", "1 ", "true", "2"}) EXPECT_EQ(kv_config_is_on(off), 0) << off;
  EXPECT_EQ(kv_config_is_on(nullptr), 0);
}

}  // namespace
