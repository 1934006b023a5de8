// The URL database engine without images: its kvt1.conf reader, the
// version-query convention, the getters and keyword steps with nothing
// enabled, and the meta.json helper.
#include <gtest/gtest.h>
#include <picojson.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "engines/cts_engine.h"
#include "engines/engine_host.h"
#include "engines/meta_json.h"
#include "kvt1.h"

namespace {

// mkdtemp overwrites the six X characters in place, so the template has to be a writable array and
// not a pointer to a literal. Answers empty text when no directory could be made, which
// EngineConf::SetUp checks for.
std::string make_temp_dir() {
  char tmpl[] = "/tmp/kvt1_engine_conf_XXXXXX";
  char *d = mkdtemp(tmpl);
  return d ? d : "";
}

// The path goes to the shell in single quotes, which is enough for the names make_temp_dir builds,
// as they hold no quote.
void remove_tree(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  // The result is tested only to use it up; a directory that can't be removed doesn't fail the
  // test.
  if (system(cmd.c_str()) != 0) {
  }
}

// Binary mode keeps CR LF and exact byte counts as the cases give them, and truncation lets table
// rows reuse one path. The stream closes on return, so the text is on disk before the code under
// test opens the file.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that can't be opened reads as empty text, the same as an empty file, so callers compare
// against content they expect.
std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the trace lines written while it lives.
class LogCapture {
 public:
  // dir_ is made in the initializer list because the body already passes it on. The log goes to a
  // directory of its own, so it never adds a file to the directory a test is counting or reading.
  LogCapture() : dir_(make_temp_dir()) {
    trace_log_begin("");
    trace_log_set_level(4);
    trace_log_set_path(dir_.c_str());
  }
  // Ends the log while its directory still exists, also when the test never asked for the text,
  // and only then removes the directory.
  ~LogCapture() {
    finish();
    remove_tree(dir_);
  }
  // Ends the log and answers everything it holds.
  const std::string &text() {
    // Asking for the text closes the capture: lines traced afterwards are not in it, so call this
    // after the last step to be observed. The reference is valid only while this object lives.
    finish();
    return text_;
  }

 private:
  void finish() {
    // Both text() and the destructor come here; the flag keeps the second call from ending the log
    // again and from replacing the text already handed out by reference.
    if (done_) return;
    done_ = true;
    // The log is ended before the file is read, so that the text is taken from a finished trace.
    trace_log_end();
    text_ = read_text(dir_ + "/trace.log");
  }
  std::string dir_;
  bool done_ = false;
  std::string text_;
};

// The smallest host that reports itself as embedded. The engine's conf reader behaves differently
// for this kind, and the remaining operations just answer 0.
class EmbeddedHost : public engine_host {
 public:
  engine_host_kind_t kind() const override { return ENGINE_HOST_EMBEDDED; }
  int worker_threads_pause() override { return 0; }
  int worker_threads_resume() override { return 0; }
  int download_callback(unsigned long, unsigned long) override { return 0; }
};

// Holds the three keys the reader insists on: the table below drops each in turn and gets
// KVT1_ERR_INVALIDVALUE. The last value of a repeated key wins, so a case can override one of them
// by appending a line.
const char kMinimal[] = "FC_DL_HOST=dl.example.test\nFC_DL_PATH=/db/fcdb\nFC_PLACE=tokyo\n";

// Gives each test a fresh handle and one temporary directory that serves both as the place of
// kvt1.conf and as DB_PATH. Nothing is read until a test calls read(), so handles start without a
// configuration record.
class EngineConf : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // An assertion that fails in SetUp keeps the test body from running, so no test works with an
    // empty directory name or a null handle.
    ASSERT_FALSE(dir_.empty());
    handle_ = create_handle();
    ASSERT_NE(handle_, nullptr);
    // conf_path names the directory here, and the reader finds kvt1.conf inside it;
    // PathNamingTheFileItself covers the other form.
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s", dir_.c_str());
    snprintf(handle_->DB_PATH, sizeof handle_->DB_PATH, "%s", dir_.c_str());
  }
  void TearDown() override {
    // A host set by a test is a local of the test body and is already destroyed by now, so the
    // engine's pointer to it is cleared before the handle is freed.
    engine_host_set(nullptr);
    free_handle(handle_);
    remove_tree(dir_);
  }
  // Writes kvt1.conf and reads it into the handle's slot.
  int read(const std::string &text) {
    write_text(dir_ + "/kvt1.conf", text);
    // The record lands in the handle's own fc_conf slot, where the later engine steps look for it;
    // the cast only fits the slot to the void ** parameter.
    return fc_engine_read_conf_file(handle_, reinterpret_cast<void **>(&handle_->fc_conf));
  }
  std::string dir_;
  handle_t_ *handle_ = nullptr;
};

// One row of the table. check runs only when the read answers 0, and a null check means the return
// code is all that matters.
struct ConfCase {
  const char *name;
  std::string text;
  int expected;
  std::function<void(const fc_engine_conf_t_ &)> check;
};

// Adds no blanks and no quoting, so the length of value is exactly the length the reader has to
// store.
std::string line(const std::string &key, const std::string &value) { return key + "=" + value + "\n"; }

// Most limits come as a pair of rows, one at the last length that fits and one a byte longer: 15
// and 16, 63 and 64, 127 and 128, 511 and 512, which leaves room for the terminator. FC_PLACE is
// measured after encoding, where a blank becomes the three bytes %20: 42 blanks make 126 bytes and
// fit, 43 make 129 and overflow although the raw text is short.
TEST_F(EngineConf, TableOfValues) {
  const std::vector<ConfCase> cases = {
      {"minimal file gets the defaults", kMinimal, 0,
       [](const fc_engine_conf_t_ &c) {
         // The record carries its own size, which has to match the structure this test was built
         // with.
         EXPECT_EQ(c.size, sizeof(fc_engine_conf_t_));
         EXPECT_STREQ(c.FC_DL_HOST, "dl.example.test");
         EXPECT_STREQ(c.FC_DL_PATH, "/db/fcdb");
         EXPECT_STREQ(c.FC_PLACE, "tokyo");
         // From here on the keys are absent from the file: four switches get a default digit,
         // while the optional texts after them stay empty.
         EXPECT_STREQ(c.X_FC_UNSUPPORTED_URL_CHECK_ENABLE, "1");
         EXPECT_STREQ(c.X_KEYWORDDB_ENABLE, "0");
         EXPECT_STREQ(c.FC_RELOAD_METHOD, "1");
         EXPECT_STREQ(c.X_IPDB_PRIVATE_IP_CHECK_ENABLE, "1");
         EXPECT_STREQ(c.FC_PROTOCOL, "");
         EXPECT_STREQ(c.FC_DL_PATH_SMALLDB, "");
         EXPECT_STREQ(c.CAT_VERSIONSET, "");
       }},
      {"no FC_PLACE", "FC_DL_HOST=h\nFC_DL_PATH=/p\n", KVT1_ERR_INVALIDVALUE, nullptr},
      {"no FC_DL_HOST", "FC_DL_PATH=/p\nFC_PLACE=x\n", KVT1_ERR_INVALIDVALUE, nullptr},
      {"no FC_DL_PATH", "FC_DL_HOST=h\nFC_PLACE=x\n", KVT1_ERR_INVALIDVALUE, nullptr},
      {"empty FC_DL_HOST", std::string(kMinimal) + "FC_DL_HOST=\n", KVT1_ERR_INVALIDVALUE, nullptr},
      {"FC_PROTOCOL abc reads as 0", std::string(kMinimal) + line("FC_PROTOCOL", "abc"), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_PROTOCOL, "abc"); }},
      {"FC_PROTOCOL 1", std::string(kMinimal) + line("FC_PROTOCOL", "1"), 0, nullptr},
      {"FC_PROTOCOL 2", std::string(kMinimal) + line("FC_PROTOCOL", "2"), KVT1_ERR_INVALIDVALUE, nullptr},
      {"FC_PROTOCOL -1", std::string(kMinimal) + line("FC_PROTOCOL", "-1"), KVT1_ERR_INVALIDVALUE, nullptr},
      {"FC_RELOAD_METHOD 7 becomes 1", std::string(kMinimal) + line("FC_RELOAD_METHOD", "7"), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_RELOAD_METHOD, "1"); }},
      {"FC_RELOAD_METHOD 2 stays", std::string(kMinimal) + line("FC_RELOAD_METHOD", "2"), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_RELOAD_METHOD, "2"); }},
      {"FC_RELOAD_METHOD 0 stays", std::string(kMinimal) + line("FC_RELOAD_METHOD", "0"), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_RELOAD_METHOD, "0"); }},
      {"empty FC_RELOAD_METHOD becomes 1", std::string(kMinimal) + line("FC_RELOAD_METHOD", ""), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_RELOAD_METHOD, "1"); }},
      {"FC_RELOAD_METHOD -1 becomes 1", std::string(kMinimal) + line("FC_RELOAD_METHOD", "-1"), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_RELOAD_METHOD, "1"); }},
      {"place keeps its blanks, encoded", "FC_DL_HOST=h\nFC_DL_PATH=/p\nFC_PLACE= tokyo \n", 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_STREQ(c.FC_PLACE, "%20tokyo%20"); }},
      {"place encoding of 126 bytes fits", "FC_DL_HOST=h\nFC_DL_PATH=/p\nFC_PLACE=" + std::string(42, ' ') + "\n", 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_EQ(strlen(c.FC_PLACE), 126u); }},
      {"place encoding of 129 bytes overflows", "FC_DL_HOST=h\nFC_DL_PATH=/p\nFC_PLACE=" + std::string(43, ' ') + "\n",
       KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"place of 127 bytes fits", "FC_DL_HOST=h\nFC_DL_PATH=/p\nFC_PLACE=" + std::string(127, 'p') + "\n", 0, nullptr},
      {"place of 128 bytes overflows", "FC_DL_HOST=h\nFC_DL_PATH=/p\nFC_PLACE=" + std::string(128, 'p') + "\n",
       KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"CAT_VERSIONSET of 15 fits", std::string(kMinimal) + line("CAT_VERSIONSET", std::string(15, '1')), 0,
       [](const fc_engine_conf_t_ &c) { EXPECT_EQ(strlen(c.CAT_VERSIONSET), 15u); }},
      {"CAT_VERSIONSET of 16 overflows", std::string(kMinimal) + line("CAT_VERSIONSET", std::string(16, '1')),
       KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"switch of 63 fits", std::string(kMinimal) + line("X_KEYWORDDB_ENABLE", std::string(63, '1')), 0, nullptr},
      {"switch of 64 overflows", std::string(kMinimal) + line("X_KEYWORDDB_ENABLE", std::string(64, '1')),
       KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"host of 511 fits", std::string(kMinimal) + line("FC_DL_HOST", std::string(511, 'h')), 0, nullptr},
      {"host of 512 overflows", std::string(kMinimal) + line("FC_DL_HOST", std::string(512, 'h')),
       KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"key of 129 bytes overflows", std::string(kMinimal) + line(std::string(129, 'K'), "v"), KVT1_ERR_BUFFEROVERFLOW,
       nullptr},
      {"key of 128 bytes is only unknown", std::string(kMinimal) + line(std::string(128, 'K'), "v"), 0, nullptr},
      {"bare key, comment, blanks, CR LF, repeated key",
       "FC_DL_HOST\n#FC_DL_PATH=/commented\n  FC_DL_HOST  =  first  \r\nFC_DL_PATH=/p\r\nFC_PLACE=x\n"
       "FC_DL_HOST = second\nunknown=1\n",
       0,
       [](const fc_engine_conf_t_ &c) {
         // The blanks around key and value are dropped and the later line replaces "first".
         // FC_PLACE differs: the row " tokyo " above keeps its blanks and encodes them.
         EXPECT_STREQ(c.FC_DL_HOST, "second");
         EXPECT_STREQ(c.FC_DL_PATH, "/p");
       }},
      {"keys are case-sensitive", "fc_dl_host=h\nFC_DL_PATH=/p\nFC_PLACE=x\n", KVT1_ERR_INVALIDVALUE, nullptr},
      {"source settings are read by the daemon",
       std::string(kMinimal) + line("X_SOURCE_IP_V4", "192.0.2.1") + line("X_SOURCE_PORT_RANGE", "40000-41000"), 0,
       [](const fc_engine_conf_t_ &c) {
         // No host is set in this test, so the engine reads the source settings itself; with an
         // embedded host the same keys are skipped.
         EXPECT_STREQ(c.X_SOURCE_IP_V4, "192.0.2.1");
         EXPECT_STREQ(c.X_SOURCE_PORT_RANGE, "40000-41000");
       }},
      {"source range of 64 overflows in the daemon",
       std::string(kMinimal) + line("X_SOURCE_PORT_RANGE", std::string(64, '1')), KVT1_ERR_BUFFEROVERFLOW, nullptr},
  };
  for (const ConfCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row starts from a new handle, so a record left by an earlier row can't pass for the
    // result of this one.
    free_handle(handle_);
    handle_ = create_handle();
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s", dir_.c_str());
    int r = read(tc.text);
    EXPECT_EQ(r, tc.expected);
    if (r == 0) {
      // Must be an assertion that stops the test, since the check below dereferences the record.
      ASSERT_NE(handle_->fc_conf, nullptr);
      if (tc.check) tc.check(*handle_->fc_conf);
    } else {
      EXPECT_EQ(handle_->fc_conf, nullptr) << "no record is handed out on a failure";
    }
  }
}

// Two different failures go into one capture: a required key that is missing is reported with its
// empty value, a value that is too long with its length, here 16. text() comes after both reads
// because it ends the log.
TEST_F(EngineConf, FailureLinesName) {
  LogCapture log;
  EXPECT_EQ(read("FC_DL_HOST=h\nFC_DL_PATH=/p\n"), KVT1_ERR_INVALIDVALUE);
  EXPECT_EQ(read(std::string(kMinimal) + line("CAT_VERSIONSET", std::string(16, '1'))), KVT1_ERR_BUFFEROVERFLOW);
  const std::string &t = log.text();
  EXPECT_NE(t.find("[ fc_engine_check_conf ] - Invalid value FC_PLACE = []"), std::string::npos) << t;
  EXPECT_NE(t.find("Invalid length CAT_VERSIONSET = 16"), std::string::npos) << t;
}

TEST_F(EngineConf, MissingFileGivesOpenFailureAndNullRecord) {
  handle_->fc_conf = reinterpret_cast<fc_engine_conf_t_ *>(0x1);  // must be overwritten
  // A made-up non-null pointer shows that the function itself writes null on failure. The result
  // goes to a local here, apart from the handle's slot.
  void *out = reinterpret_cast<void *>(0x1);
  // The parent directory "none" does not exist, so neither reading of conf_path, as a directory or
  // as a file, finds anything to open.
  snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s/none/kvt1.conf", dir_.c_str());
  EXPECT_EQ(fc_engine_read_conf_file(handle_, &out), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(out, nullptr);
  // Takes the made-up pointer out again before TearDown passes the handle to free_handle.
  handle_->fc_conf = nullptr;
}

// conf_path may also name the file directly, and then the file need not be called kvt1.conf.
TEST_F(EngineConf, PathNamingTheFileItself) {
  const std::string file = dir_ + "/other.conf";
  write_text(file, kMinimal);
  snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s", file.c_str());
  EXPECT_EQ(fc_engine_read_conf_file(handle_, reinterpret_cast<void **>(&handle_->fc_conf)), 0);
  ASSERT_NE(handle_->fc_conf, nullptr);
  EXPECT_STREQ(handle_->fc_conf->FC_DL_HOST, "dl.example.test");
}

TEST_F(EngineConf, EmbeddedHostLeavesSourceSettingsToItsOwnReader) {
  EmbeddedHost host;
  // Has to come before the read, because the kind of host decides which keys are read.
  engine_host_set(&host);
  // Too long for the slot, yet not a failure: the key is not read at all.
  EXPECT_EQ(read(std::string(kMinimal) + line("X_SOURCE_IP_V4", std::string(600, '1'))), 0);
  ASSERT_NE(handle_->fc_conf, nullptr);
  EXPECT_STREQ(handle_->fc_conf->X_SOURCE_IP_V4, "");
}

// The second check guards the first: finding FC_PLACE in the trace proves that values were logged
// at all, so the missing phrase isn't just the result of an empty log.
TEST_F(EngineConf, PassPhraseIsNeverLogged) {
  LogCapture log;
  EXPECT_EQ(read(std::string(kMinimal) + line("KWDB_PASSWORD", "Secret12Word")), 0);
  const std::string &t = log.text();
  EXPECT_EQ(t.find("Secret12Word"), std::string::npos);
  EXPECT_NE(t.find("FC_PLACE = [tokyo]"), std::string::npos) << t;
}

TEST_F(EngineConf, SmallPathEnablesTheSmallDatabase) {
  EXPECT_EQ(read(std::string(kMinimal) + line("FC_DL_PATH_SMALLDB", "/db/small")), 0);
  // The switch sits in the engine's shared state and not in the handle, and reading the file is
  // enough to set it; no engine init is needed.
  EXPECT_TRUE(fc_engine_state().enable_smalldb);
}

// ---- Engine operations without images ----

class EngineNoImage : public EngineConf {
 protected:
  // The base comes first because it makes the handle and the directory; the two matchers are then
  // created with no image attached.
  void SetUp() override {
    EngineConf::SetUp();
    ASSERT_EQ(fc_engine_init(0), 0);
    ASSERT_EQ(fc_engine_init_ipdb(0), 0);
  }
  // Undoes SetUp in the opposite order, so the engine is shut down while the handle still exists.
  void TearDown() override {
    fc_engine_uninit(0);
    fc_engine_uninit_ipdb(0);
    EngineConf::TearDown();
  }
};

// A switch counts as on only when its text is exactly "1". "1 " and "11" would pass a prefix or
// numeric test, and here they mean off.
TEST_F(EngineNoImage, EnableSwitchesAreExactlyOne) {
  struct {
    const char *url, *ip;
    bool want_url, want_ip;
  } cases[] = {{"1", "1", true, true}, {"0", "1", false, true}, {"1 ", "", false, false}, {"11", "0", false, false}};
  for (auto &c : cases) {
    snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "%s", c.url);
    snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "%s", c.ip);
    EXPECT_EQ(fc_engine_set_enabled_db(handle_, 0), 0);
    EXPECT_EQ(fc_engine_state().enable_urldb, c.want_url) << c.url;
    EXPECT_EQ(fc_engine_state().enable_ipdb, c.want_ip) << c.ip;
  }
}

// read() is never called, so the handle has no configuration record, and each of these steps
// refuses with the same code whatever its other arguments are. The last call passes a null meta
// and still gets KVT1_ERR_INTERNAL.
TEST_F(EngineNoImage, WithoutConfigurationEveryStepIsInternal) {
  picojson::value meta(picojson::object{});
  EXPECT_EQ(fc_engine_end(handle_, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_end_ipdb(handle_, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_keyworddb_update(handle_, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_keyworddb_reload(handle_, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_begin(handle_, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_begin_ipdb(handle_, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_reload(handle_, 0, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), KVT1_ERR_INTERNAL);
}

TEST_F(EngineNoImage, VersionQueriesBeforeAttach) {
  char buf[32];
  int len = sizeof buf;
  EXPECT_EQ(fc_engine_dbversion(handle_, buf, &len), KVT1_ERR_DBNOTREADY);
  EXPECT_EQ(fc_engine_smalldbversion(handle_, buf, &len), KVT1_ERR_DBNOTREADY);
  EXPECT_EQ(fc_engine_ipdbversion(handle_, buf, &len), KVT1_ERR_DBNOTREADY);
  // The ready check comes before the size query: even a null buffer, which asks only for the
  // length, is refused until a database is attached.
  EXPECT_EQ(fc_engine_dbversion(handle_, nullptr, &len), KVT1_ERR_DBNOTREADY);

  // No keyword database: the empty text, with no ready check.
  len = 0;
  // With a null buffer the call answers the length needed, counting the terminator: empty text
  // needs 1.
  EXPECT_EQ(fc_engine_keyword_dbversion(handle_, nullptr, &len), 0);
  EXPECT_EQ(len, 1);
  len = 0;
  strcpy(buf, "untouched");
  // A buffer with length 0 is one byte short for the terminator, which is an error and leaves the
  // buffer as it was.
  EXPECT_EQ(fc_engine_keyword_dbversion(handle_, buf, &len), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_STREQ(buf, "untouched");
  len = 1;
  // A length of exactly 1 is enough for the empty text.
  EXPECT_EQ(fc_engine_keyword_dbversion(handle_, buf, &len), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(len, 1);
}

// Every output starts with a recognizable value. With both switches off the getters report success
// without writing, so a caller can't take a 0 as proof that its output was filled.
TEST_F(EngineNoImage, GettersWithNothingEnabledLeaveTheirOutput) {
  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "0");
  snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "0");
  fc_engine_set_enabled_db(handle_, 0);
  std::vector<int> ids = {42};
  CategoryInfo info;
  info.name = "kept";
  MapInfo map;
  map.key = 7;
  long version = 99;
  int count = 5;
  void *block = reinterpret_cast<void *>(0x1);
  unsigned long block_len = 3;
  EXPECT_EQ(fc_engine_get_categories(handle_, 0, ids), 0);
  EXPECT_EQ(fc_engine_get_iab_categories(handle_, 0, 1, ids), 0);
  EXPECT_EQ(fc_engine_get_category(handle_, 0, 1, info), 0);
  EXPECT_EQ(fc_engine_get_category_map(handle_, 0, 1, map), 0);
  EXPECT_EQ(fc_engine_get_category_group_version(handle_, 0, version), 0);
  EXPECT_EQ(fc_engine_get_category_group_count(handle_, 0, nullptr, count), 0);
  EXPECT_EQ(fc_engine_cat_versionset_list(handle_, 0, &block, &block_len), 0);
  EXPECT_EQ(ids, std::vector<int>{42});
  EXPECT_EQ(info.name, "kept");
  EXPECT_EQ(map.key, 7);
  EXPECT_EQ(version, 99);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(block, reinterpret_cast<void *>(0x1));
  EXPECT_EQ(block_len, 3u);
  EXPECT_EQ(fc_engine_cat_versionset(), "");
  // The text is well formed and therefore accepted, but with neither matcher enabled there is
  // nowhere to keep it, and the set in force stays empty.
  EXPECT_EQ(fc_engine_reserve_cat_versionset("2024010101"), 0);
  EXPECT_EQ(fc_engine_cat_versionset(), "");
  // Null is refused even with nothing enabled.
  EXPECT_EQ(fc_engine_reserve_cat_versionset(nullptr), KVT1_ERR_INVALIDPARAMETER);
}

// With only the IP switch on, the set is stored in and read from the IP matcher. Once the URL
// switch is on as well, the main matcher takes over for both the write and the read.
TEST_F(EngineNoImage, ReservedVersionSetIsTheMainMatchersOrElseTheIpMatchers) {
  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "0");
  snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "1");
  fc_engine_set_enabled_db(handle_, 0);
  EXPECT_EQ(fc_engine_reserve_cat_versionset("2023010101"), 0);
  EXPECT_EQ(fc_engine_cat_versionset(), "2023010101");
  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "1");
  fc_engine_set_enabled_db(handle_, 0);
  EXPECT_EQ(fc_engine_reserve_cat_versionset("LATEST"), 0);
  EXPECT_EQ(fc_engine_cat_versionset(), "LATEST");
}

// The set text ends up in every information request of the download
// client, so a text that is not a set (a CR LF above all) must never
// become the set in force, for either matcher.
TEST_F(EngineNoImage, ReservedVersionSetAcceptsOnlyLatestOrTenDigits) {
  // Several rejected rows are exactly ten characters long, such as "+202401010" and "20240a0101",
  // so a length check alone would let them through; each character has to be a digit.
  struct Case {
    const char *what;
    const char *set;
    bool accepted;
  } cases[] = {
      {"latest", "LATEST", true},
      {"ten digits", "2024010203", true},
      {"all zeros", "0000000000", true},
      {"lower case latest", "latest", false},
      {"mixed case latest", "Latest", false},
      {"latest with CR LF header", "LATEST\r\nX-Injected: 1", false},
      {"digits with CR LF header", "2024010101\r\nHost: evil", false},
      {"digits then LF", "2024010101\n", false},
      {"bare CR LF", "\r\n", false},
      {"nine digits", "202401010", false},
      {"eleven digits", "20240101011", false},
      {"leading space", " 2024010101", false},
      {"trailing space", "2024010101 ", false},
      {"inner space", "20240101 01", false},
      {"letter among digits", "20240a0101", false},
      {"sign", "+202401010", false},
      {"negative", "-202401010", false},
      {"ampersand for a query", "2024010101&a", false},
      {"latest with suffix", "LATEST2", false},
      {"empty", "", false},
  };
  // With "1" the main matcher holds the set, with "0" the IP matcher does, so the whole table runs
  // against both.
  for (const char *urldb : {"1", "0"}) {
    SCOPED_TRACE(std::string("URLDB_ENABLE=") + urldb);
    snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "%s", urldb);
    snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "1");
    fc_engine_set_enabled_db(handle_, 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Puts a known valid set in force before each row, so a rejected row can be seen to leave it
      // unchanged. It runs before the capture starts, which keeps it out of the examined trace.
      ASSERT_EQ(fc_engine_reserve_cat_versionset("2021090101"), 0);
      LogCapture log;
      EXPECT_EQ(fc_engine_reserve_cat_versionset(c.set), c.accepted ? 0 : KVT1_ERR_INVALIDPARAMETER);
      // An accepted text becomes the set as it stands; after a refusal the one reserved above must
      // still be in force.
      EXPECT_EQ(fc_engine_cat_versionset(), c.accepted ? c.set : "2021090101");
      const std::string &t = log.text();
      if (!c.accepted) {
        EXPECT_NE(t.find("Invalid category versionset"), std::string::npos) << t;
        // The rejected text is not copied into the trace either.
        EXPECT_EQ(t.find("Injected"), std::string::npos) << t;
        EXPECT_EQ(t.find("evil"), std::string::npos) << t;
      }
    }
    EXPECT_EQ(fc_engine_reserve_cat_versionset(nullptr), KVT1_ERR_INVALIDPARAMETER);
    EXPECT_EQ(fc_engine_cat_versionset(), "2021090101");
  }
}

TEST_F(EngineNoImage, KeywordUpdateSelection) {
  // Two switches take part: this one goes into the configuration record, while the handle's field
  // of the same name is set separately below. The record must also exist, or each step would stop
  // with KVT1_ERR_INTERNAL.
  ASSERT_EQ(read(std::string(kMinimal) + line("X_KEYWORDDB_ENABLE", "1")), 0);
  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "1");
  fc_engine_set_enabled_db(handle_, 0);
  snprintf(handle_->X_KEYWORDDB_ENABLE, sizeof handle_->X_KEYWORDDB_ENABLE, "1");
  {
    LogCapture log;
    // No keyword bit: nothing is read, yet the success line is written.
    EXPECT_EQ(fc_engine_keyworddb_update(handle_, 0x1), 0);
    const std::string &t = log.text();
    EXPECT_EQ(t.find("Try update KeywordDB."), std::string::npos);
    EXPECT_NE(t.find("Succeeded update KeywordDB."), std::string::npos) << t;
  }
  // Begin hands the engine's switch to the matcher; with no meta.json yet
  // the members are added as null and the empty path fails to attach.
  picojson::value meta(picojson::object{});
  // The empty object has no image names, so begin fails with an attach error and not a
  // configuration error, and urldb_ready stays 0.
  EXPECT_EQ(fc_engine_begin(handle_, &meta), KVT1_ERR_SHMASSIGNFAIL);
  EXPECT_EQ(handle_->urldb_ready, 0u);
  EXPECT_TRUE(meta.get<picojson::object>().at("fcdb").is<picojson::null>());
  EXPECT_TRUE(meta.get<picojson::object>().at("fcdbsmall").is<picojson::null>());
  // Selected, and there is no keyworddb file in DB_PATH.
  EXPECT_EQ(fc_engine_keyworddb_update(handle_, 0x4), KVT1_ERR_DBFILEOPENFAIL);
  // A mask of 0 selects the keyword database just as 0x4 does, and so runs into the same missing
  // file.
  EXPECT_EQ(fc_engine_keyworddb_update(handle_, 0), KVT1_ERR_DBFILEOPENFAIL);
  // The daemon's own switch at exactly "0" turns the step off.
  snprintf(handle_->X_KEYWORDDB_ENABLE, sizeof handle_->X_KEYWORDDB_ENABLE, "0");
  EXPECT_EQ(fc_engine_keyworddb_update(handle_, 0x4), 0);
  // The failed update is what a reload reports, until it is cleared.
  EXPECT_EQ(fc_engine_keyworddb_reload(handle_, 0), KVT1_ERR_INTERNAL);
  // Clearing drops the remembered failure, and the same reload that just failed then answers 0.
  EXPECT_EQ(fc_engine_keyworddb_clear_temporary(handle_, 0), 0);
  EXPECT_EQ(fc_engine_keyworddb_reload(handle_, 0), 0);
}

// A second init must not replace the matchers, since pointers to them may be held elsewhere. After
// the uninit here TearDown calls it once more, so it also has to cope with matchers that are
// already gone.
TEST_F(EngineNoImage, InitTwiceKeepsTheObjects) {
  CCsMatch *before = fc_engine_state().csmatch;
  CCsMatchIPDB *ip_before = fc_engine_state().csmatch_ipdb;
  EXPECT_EQ(fc_engine_init(0), 0);
  EXPECT_EQ(fc_engine_init_ipdb(0), 0);
  EXPECT_EQ(fc_engine_state().csmatch, before);
  EXPECT_EQ(fc_engine_state().csmatch_ipdb, ip_before);
  EXPECT_EQ(fc_engine_uninit(0), 0);
  EXPECT_EQ(fc_engine_state().csmatch, nullptr);
  EXPECT_EQ(fc_engine_state().csmatch_smalldb, nullptr);
}

// ---- meta.json ----

class MetaJson : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { remove_tree(dir_); }
  // The name has to match the one meta_json_read and meta_json_save add to the directory they are
  // given.
  std::string file() const { return dir_ + "/meta.json"; }
  std::string dir_;
};

// A missing file is a success with an empty object, and only the flag tells it from a file that
// holds "{}". The value starts as picojson's null, so the read has to turn it into an object.
TEST_F(MetaJson, MissingFileIsAnEmptyState) {
  picojson::value meta;
  bool missing = false;
  EXPECT_EQ(meta_json_read(dir_.c_str(), &meta, &missing), 0);
  EXPECT_TRUE(missing);
  ASSERT_TRUE(meta.is<picojson::object>());
  EXPECT_TRUE(meta.get<picojson::object>().empty());
}

TEST_F(MetaJson, UnparsableFilesAreErrorsAndLeaveTheObject) {
  // The cases cover bad syntax, a wrong shape and limits. The "too large" row is well-formed JSON:
  // its wrapper adds 8 bytes to META_JSON_MAX_SIZE characters, so size alone is the reason to
  // refuse it.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty", ""},
      {"blank", "  \n"},
      {"truncated", "{\"fcdb\":\"fcdb.now.2024010101001.m"},
      {"not an object", "[\"fcdb\"]"},
      {"member of wrong type", "{\"fcdb\":12}"},
      {"trailing bytes", "{\"fcdb\":null}x"},
      {"too deep", std::string(200000, '[')},
      {"too large", "{\"x\":\"" + std::string(META_JSON_MAX_SIZE, 'a') + "\"}"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    write_text(file(), c.second);
    // Filled beforehand to show that a failed read leaves the caller's object whole, with no
    // partly parsed members in it.
    picojson::value meta(picojson::object{{"fcdb", picojson::value("kept")}});
    EXPECT_EQ(meta_json_read(dir_.c_str(), &meta, nullptr), KVT1_ERR_DBFILEINVALID);
    ASSERT_TRUE(meta.is<picojson::object>());
    EXPECT_EQ(meta.get<picojson::object>().at("fcdb").get<std::string>(), "kept");
    EXPECT_EQ(read_text(file()), c.second) << "the file is never rewritten by a read";
  }
}

TEST_F(MetaJson, UnreadableFileIsNotTakenForMissing) {
  ASSERT_EQ(mkdir(file().c_str(), 0755), 0);  // exists, but no file to read
  picojson::value meta;
  // Had this been taken for a missing file, the caller would get 0 and an empty state, and could
  // go on to save over names that are still in use.
  EXPECT_EQ(meta_json_read(dir_.c_str(), &meta, nullptr), KVT1_ERR_FILEOPENFAIL);
}

TEST_F(MetaJson, SaveIsCompactInKeyOrderAndReadsBack) {
  // picojson's object is a std::map, so members come out sorted by key: scdb is put in first here
  // and is written last.
  picojson::object o;
  o["scdb"] = picojson::value("scdb.now.0000000001001.map");
  o["fcdb"] = picojson::value("fcdb.now.2024010101001.map");
  // A default value is null and is written as null; the member is not left out.
  o["fcdbsmall"] = picojson::value();
  picojson::value meta(o);
  LogCapture log;
  ASSERT_EQ(meta_json_save(dir_.c_str(), &meta), 0);
  EXPECT_EQ(read_text(file()),
            "{\"fcdb\":\"fcdb.now.2024010101001.map\",\"fcdbsmall\":null,\"scdb\":\"scdb.now.0000000001001.map\"}");
  picojson::value back;
  EXPECT_EQ(meta_json_read(dir_.c_str(), &back, nullptr), 0);
  EXPECT_EQ(back.serialize(), meta.serialize());
  EXPECT_NE(log.text().find("Successfully saved file. file=" + file()), std::string::npos);
  // Nothing but meta.json is left behind.
  EXPECT_EQ(system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(MetaJson, FailedSaveLeavesThePreviousFileWhole) {
  const std::string previous = "{\"fcdb\":\"fcdb.now.2024010101001.map\"}";
  write_text(file(), previous);
  // The 64 KiB name makes the text far larger than the 4096 bytes allowed below, so the write is
  // cut off after it has begun.
  picojson::value meta(picojson::object{{"fcdb", picojson::value(std::string(64 * 1024, 'n'))}});
  // A file size limit stands in for a full disk: the write fails part-way.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
  // error that the save can handle.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary user can raise the soft
  // one again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = meta_json_save(dir_.c_str(), &meta);
  // The limit and the handler are restored before anything is checked, since they apply to the
  // whole process and would also hit the test's own output.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, KVT1_ERR_FILECREATEFAIL);
  // The old content is intact although the write had started, so the new text can't have been
  // written straight into meta.json.
  EXPECT_EQ(read_text(file()), previous);
  EXPECT_EQ(system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0) << "temporary file removed";

  EXPECT_EQ(meta_json_save((dir_ + "/no/such/dir").c_str(), &meta), KVT1_ERR_FILECREATEFAIL);
  // A root that is not an object is refused as a bad parameter, and the existing file stays as it
  // was.
  picojson::value not_object(picojson::array{});
  EXPECT_EQ(meta_json_save(dir_.c_str(), &not_object), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(read_text(file()), previous);
}

TEST_F(MetaJson, ImagePathOfAMember) {
  // The bad values are a name with a slash, the parent directory, a number, and a text with a NUL
  // inside. The last needs its explicit length of 3, or the string would end after "a" and be a
  // plain name.
  picojson::value meta(picojson::object{{"fcdb", picojson::value("fcdb.now.2024010101001.map")},
                                        {"fcdbsmall", picojson::value("")},
                                        {"ipdb", picojson::value()},
                                        {"bad1", picojson::value("../escape.map")},
                                        {"bad2", picojson::value("..")},
                                        {"bad3", picojson::value(1.0)},
                                        {"bad4", picojson::value(std::string("a\0b", 3))}});
  // Starts non-empty, so that a call that forgot to set the path would show.
  std::string path = "x";
  EXPECT_EQ(meta_json_image_path("/db", &meta, "fcdb", &path), 0);
  EXPECT_EQ(path, "/db/fcdb.now.2024010101001.map");
  // An empty name and a null both mean that there is no image: the call succeeds with an empty
  // path, not with "/db/".
  EXPECT_EQ(meta_json_image_path("/db", &meta, "fcdbsmall", &path), 0);
  EXPECT_EQ(path, "");
  EXPECT_EQ(meta_json_image_path("/db", &meta, "ipdb", &path), 0);
  EXPECT_EQ(path, "");
  // An absent member reads as null and is added.
  EXPECT_EQ(meta_json_image_path("/db", &meta, "scdb", &path), 0);
  EXPECT_EQ(path, "");
  EXPECT_TRUE(meta.get<picojson::object>().at("scdb").is<picojson::null>());
  for (const char *bad : {"bad1", "bad2", "bad3", "bad4"}) {
    // These names would lead out of the database directory or are no usable text, so they are
    // refused and no path is given.
    EXPECT_EQ(meta_json_image_path("/db", &meta, bad, &path), KVT1_ERR_INVALIDPARAMETER) << bad;
    EXPECT_EQ(path, "");
  }
  // An array has no members to look up, and a null meta has nothing at all; both get the same code
  // as a bad name.
  picojson::value array(picojson::array{});
  EXPECT_EQ(meta_json_image_path("/db", &array, "fcdb", &path), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(meta_json_image_path("/db", nullptr, "fcdb", &path), KVT1_ERR_INVALIDPARAMETER);
}

}  // namespace
