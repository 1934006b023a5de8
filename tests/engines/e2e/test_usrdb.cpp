// The user database end to end: entries are added and committed through
// the editing operations, scdb.now is written by the real builder, the
// image is built by the real URL image builder, attached through the
// engine and queried through its check calls. Images are at least 128 MiB,
// so the image cases share one database directory and build few images.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <picojson.h>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "common/url_components.h"
#include "database/cs_makedb.h"
#include "database/cs_match.h"
#include "database/db_format.h"
#include "engines/cts_engine_check.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "support/db_writer.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

std::string make_temp_dir(const char *tag) {
  std::string tmpl = std::string("/tmp/test_usrdb_") + tag + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char *d = mkdtemp(buf.data());
  return d ? d : "";
}

void remove_tree(const std::string &dir) {
  if (dir.empty()) return;
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> images_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("scdb.now.", 0) == 0) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Names of the records of a database file, as the image builder walks them.
std::vector<std::string> record_names(const std::string &path, int *status = nullptr) {
  std::string bytes = read_text(path);
  DbFileWalker w(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  DbFileHead_ head;
  std::vector<std::string> names;
  if (w.ReadHead(&head) != 0) {
    if (status) *status = -1;
    return names;
  }
  w.Start(kDbWalkRead, "test_usrdb");
  DbRecord_ r;
  while (w.Next(&r)) names.push_back(r.table ? r.name : "EN00");
  if (status) *status = w.status();
  return names;
}

std::string current_version() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
  return buf;
}

// One handle with its own configuration and database directories and the
// engine objects; the engine state is per process, so each fixture starts
// it afresh.
class UsrdbEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_dir = make_temp_dir("conf");
    db_dir = make_temp_dir("db");
    ASSERT_FALSE(conf_dir.empty());
    ASSERT_FALSE(db_dir.empty());
    write_text(conf_dir + "/kvt1.conf", "X_SC_UNSUPPORTED_URL_CHECK_ENABLE=0\n");
    handle = create_handle();
    ASSERT_NE(handle, nullptr);
    snprintf(handle->conf_path, sizeof handle->conf_path, "%s", conf_dir.c_str());
    snprintf(handle->DB_PATH, sizeof handle->DB_PATH, "%s", db_dir.c_str());
    snprintf(handle->URLDB_ENABLE, sizeof handle->URLDB_ENABLE, "1");
    ASSERT_EQ(sc_engine_init(0), 0);
    ASSERT_EQ(sc_engine_set_enabled_db(handle, 0), 0);
    void *conf = nullptr;
    ASSERT_EQ(sc_engine_read_conf_file(handle, &conf), 0);
    handle->sc_conf = static_cast<sc_engine_conf_t_ *>(conf);
    saved_max = g_deamon_property.USRDB_MAX_COUNT;
  }
  void TearDown() override {
    if (handle && handle->sc_conf && handle->usrdb_ready) sc_engine_end(handle, 0);
    sc_engine_uninit(0);
    free_handle(handle);
    snprintf(g_deamon_property.USRDB_MAX_COUNT, sizeof g_deamon_property.USRDB_MAX_COUNT, "%s", saved_max.c_str());
    remove_tree(conf_dir);
    remove_tree(db_dir);
  }
  void set_max(const char *v) {
    snprintf(g_deamon_property.USRDB_MAX_COUNT, sizeof g_deamon_property.USRDB_MAX_COUNT, "%s", v);
  }
  std::string db(const char *name) const { return db_dir + "/" + name; }

  int add(int category, const char *url, int group = 0) {
    std::string u = url;
    return sc_engine_make_add(handle, 0, category, group, &u[0]);
  }
  int add_hash(int category, int domain_length, const char *url) {
    std::string u = url;
    return sc_engine_make_hash(handle, 0, category, domain_length, &u[0]);
  }

  std::string conf_dir, db_dir, saved_max;
  handle_t_ *handle = nullptr;
};

TEST_F(UsrdbEngine, ReadsItsConfiguration) {
  struct Case {
    const char *text;
    int result;
    const char *unsupported;
    const char *mmap;
  } cases[] = {
      {"", 0, "0", ""},
      {"X_SC_UNSUPPORTED_URL_CHECK_ENABLE = 1\nSC_MMAP_ENABLED=1\n", 0, "1", "1"},
      {"# X_SC_UNSUPPORTED_URL_CHECK_ENABLE=1\nSC_MMAP_ENABLED=0\nSC_MMAP_ENABLED=1\n", 0, "0", "1"},
      {"SC_MMAP_ENABLED=123456789012345678901234567890123456789012345678901234567890123\n", 0, "0",
       "123456789012345678901234567890123456789012345678901234567890123"},
      {"SC_MMAP_ENABLED=1234567890123456789012345678901234567890123456789012345678901234\n", KVT1_ERR_BUFFEROVERFLOW,
       nullptr, nullptr},
  };
  for (const Case &c : cases) {
    write_text(conf_dir + "/kvt1.conf", c.text);
    void *out = nullptr;
    ASSERT_EQ(sc_engine_read_conf_file(handle, &out), c.result) << c.text;
    if (c.result != 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    sc_engine_conf_t_ *conf = static_cast<sc_engine_conf_t_ *>(out);
    EXPECT_EQ(conf->size, 324u);
    EXPECT_STREQ(conf->X_SC_UNSUPPORTED_URL_CHECK_ENABLE, c.unsupported) << c.text;
    EXPECT_STREQ(conf->SC_MMAP_ENABLED, c.mmap) << c.text;
    MY_FREE(out);
  }
  // The configuration path may name the file itself.
  write_text(conf_dir + "/kvt1.conf", "SC_MMAP_ENABLED=1\n");
  snprintf(handle->conf_path, sizeof handle->conf_path, "%s/kvt1.conf", conf_dir.c_str());
  void *out = nullptr;
  EXPECT_EQ(sc_engine_read_conf_file(handle, &out), 0);
  MY_FREE(out);
  snprintf(handle->conf_path, sizeof handle->conf_path, "%s/missing.conf", conf_dir.c_str());
  out = reinterpret_cast<void *>(1);
  EXPECT_EQ(sc_engine_read_conf_file(handle, &out), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(out, nullptr);
}

TEST_F(UsrdbEngine, ImageOperationsNeedTheConfiguration) {
  sc_engine_conf_t_ *conf = handle->sc_conf;
  handle->sc_conf = nullptr;
  picojson::value meta(picojson::object{});
  EXPECT_EQ(sc_engine_begin(handle, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(sc_engine_reload(handle, 0, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(sc_engine_end(handle, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(sc_engine_update(handle, 0, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(sc_engine_clear(handle, 0, &meta), KVT1_ERR_INTERNAL);
  handle->sc_conf = conf;
  // Without an image the checks are not ready, and the version is not either.
  CUrlComponents url;
  ASSERT_EQ(url.set("http://example.com/", true, false, false, true), 0);
  check3_result r3;
  EXPECT_EQ(sc_engine_check_url3(handle, url.matching_url().c_str(), 0, &r3, url), KVT1_ERR_DBNOTREADY);
  char buf[32];
  int len = sizeof buf;
  EXPECT_EQ(sc_engine_dbversion(handle, buf, &len), KVT1_ERR_DBNOTREADY);
}

// The download makes a user database of the placeholders when there is
// none, and leaves an existing one alone.
TEST_F(UsrdbEngine, DownloadMakesAnEmptyUserDatabaseOnce) {
  ASSERT_EQ(sc_engine_download(handle, 0, nullptr), 0);
  ASSERT_TRUE(exists(db("scdb.now")));
  EXPECT_FALSE(exists(db("scdb.new")));
  std::string now = read_text(db("scdb.now"));
  ASSERT_GE(now.size(), 10u);
  EXPECT_EQ(now.substr(0, 10), current_version());
  EXPECT_EQ(read_text(db("scdb.info")), now.substr(0, 10) + "\n");
  int status = -1;
  EXPECT_EQ(record_names(db("scdb.now"), &status),
            (std::vector<std::string>{"hash_idx", "hash_info", "category_info", "path_info"}));
  EXPECT_EQ(status, 0);

  write_text(db("scdb.now"), "2000010100 keep me");
  ASSERT_EQ(sc_engine_download(handle, 0, nullptr), 0);
  EXPECT_EQ(read_text(db("scdb.now")), "2000010100 keep me");
  EXPECT_EQ(sc_engine_download_complete(handle, 0), 0);
  EXPECT_EQ(sc_engine_cancel_download(), 0);
}

TEST_F(UsrdbEngine, EditingChecksItsInput) {
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  struct Case {
    int category, group;
    const char *url;
    int result;
  } cases[] = {
      {0, 0, "http://a.example/", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {32768, 0, "http://a.example/", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {-5, 0, "http://a.example/", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {10, -1, "http://a.example/", KVT1_ERR_USRDB_INVALIDGROUP},
      {10, 32768, "http://a.example/", KVT1_ERR_USRDB_INVALIDGROUP},
      {10, 0, "a.example/", KVT1_ERR_USRDB_INVALIDURL},
      {10, 0, "gopher://a.example/", KVT1_ERR_USRDB_INVALIDURL},
      {32767, 32767, "http://a.example/", 0},
      {1, 0, "http://b.example/x", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(add(c.category, c.url, c.group), c.result) << c.category << " " << c.url;
  EXPECT_EQ(add_hash(65533, 9, "http://12345/"), KVT1_ERR_USRDB_INVALIDCATEGORY);
  EXPECT_EQ(add_hash(1, 9, "http://12345/"), KVT1_ERR_USRDB_INVALIDCATEGORY);
  EXPECT_EQ(add_hash(65535, 9, "http://12345/"), 0);
  EXPECT_EQ(add_hash(65534, 9, "http://12346/"), 0);
  EXPECT_EQ(add_hash(65535, 9, "http://nonumber/"), KVT1_ERR_USRDB_INVALIDURL);
  EXPECT_EQ(sc_engine_state().csmakedb->count_url_data(), 4);

  // User categories.
  struct CatCase {
    const char *type, *id, *name, *desc, *extra;
    int result;
  } cats[] = {
      {"0", "", "n", "d", "e", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {"0", "12a", "n", "d", "e", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {"0", "0", "n", "d", "e", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {"0", "32768", "n", "d", "e", KVT1_ERR_USRDB_INVALIDCATEGORY},
      {"01", "5", "n", "d", "e", KVT1_ERR_INVALIDPARAMETER},
      {"0", "32767", "n", "d", "e", 0},
  };
  for (const CatCase &c : cats)
    EXPECT_EQ(sc_engine_make_add_usrcategory(handle, 0, c.type, c.id, c.name, c.desc, c.extra), c.result) << c.id;
  std::string name254(254, 'n'), name255(255, 'n'), text1023(1023, 'd'), text1024(1024, 'd');
  EXPECT_EQ(sc_engine_make_add_usrcategory(handle, 0, "", "7", name254.c_str(), text1023.c_str(), text1023.c_str()), 0);
  EXPECT_EQ(sc_engine_make_add_usrcategory(handle, 0, "", "7", name255.c_str(), "", ""), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(sc_engine_make_add_usrcategory(handle, 0, "", "7", "", text1024.c_str(), ""), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(sc_engine_make_add_usrcategory(handle, 0, "", "7", "", "", text1024.c_str()), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(sc_engine_state().csmakedb->pending_user_category_rows(), 2u);
}

// USRDB_MAX_COUNT bounds the user entries of one pass with its own code;
// an entry that is pending already is no new entry.
TEST_F(UsrdbEngine, EntryLimit) {
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  set_max("2");
  EXPECT_EQ(add(10, "http://one.example/"), 0);
  EXPECT_EQ(add(11, "http://two.example/"), 0);
  EXPECT_EQ(add(12, "http://three.example/"), KVT1_ERR_USRDB_MAXCOUNT);
  EXPECT_EQ(add_hash(65535, 5, "http://777/"), KVT1_ERR_USRDB_MAXCOUNT);
  EXPECT_EQ(add(10, "http://one.example/"), 0);
  EXPECT_EQ(sc_engine_state().csmakedb->count_url_data(), 2);
  set_max("0");
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  EXPECT_EQ(add(10, "http://one.example/"), KVT1_ERR_USRDB_MAXCOUNT);
  EXPECT_EQ(sc_engine_state().csmakedb->count_url_data(), 0);
}

// Rejections are reported in the trace log at level 1, repeats at level 4.
TEST_F(UsrdbEngine, EditingWritesItsLogLines) {
  trace_log_begin("");
  trace_log_set_level(4);
  trace_log_set_path(db_dir.c_str());
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  set_max("1");
  EXPECT_EQ(add(10, "http://one.example/"), 0);
  EXPECT_EQ(add(10, "http://one.example/"), 0);
  EXPECT_EQ(add(11, "http://two.example/"), KVT1_ERR_USRDB_MAXCOUNT);
  EXPECT_EQ(add(0, "http://two.example/"), KVT1_ERR_USRDB_INVALIDCATEGORY);
  trace_log_end();
  std::string log = read_text(db_dir + "/trace.log");
  EXPECT_NE(log.find(" 4 [ add_url_data ] - URL Already Registered !"), std::string::npos);
  EXPECT_NE(log.find(" 1 [ sc_engine_make_add ] - Over max usrdb count."), std::string::npos);
  EXPECT_NE(log.find(" 1 [ sc_engine_make_add ] - Invalid category_id."), std::string::npos);
}

// A commit replaces scdb.now through scdb.new; a failed one leaves the
// previous file and the pending entries in place.
TEST_F(UsrdbEngine, CommitReplacesTheFileOrChangesNothing) {
  // Nothing opened since start: the builder holds no entry, nothing is written.
  EXPECT_EQ(sc_engine_make_commit(handle, 0), 1);
  EXPECT_FALSE(exists(db("scdb.now")));

  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  ASSERT_EQ(sc_engine_make_commit(handle, 0), 0);
  std::string placeholders_only = read_text(db("scdb.now"));
  EXPECT_EQ(placeholders_only.substr(14, 4), std::string("\x01\x00\x00\x00", 4)) << "one hash";

  ASSERT_EQ(add(10, "http://one.example/"), 0);
  // scdb.new cannot be created: the commit fails, scdb.now stays.
  ASSERT_EQ(mkdir(db("scdb.new").c_str(), 0755), 0);
  EXPECT_EQ(sc_engine_make_commit(handle, 0), KVT1_ERR_USRDB_OPENFAIL);
  EXPECT_EQ(read_text(db("scdb.now")), placeholders_only);
  EXPECT_EQ(sc_engine_state().csmakedb->count_url_data(), 1) << "pending entries kept";
  ASSERT_EQ(rmdir(db("scdb.new").c_str()), 0);
  // The close can be repeated.
  ASSERT_EQ(sc_engine_make_commit(handle, 0), 0);
  EXPECT_NE(read_text(db("scdb.now")), placeholders_only);
  EXPECT_EQ(sc_engine_state().csmakedb->count_url_data(), 0) << "reset after the commit";
  EXPECT_FALSE(exists(db("scdb.new")));
}

// The category commit keeps every record but the category tables and the
// version set, adds the pending rows, and refuses a cut or broken file.
TEST_F(UsrdbEngine, CategoryCommit) {
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  ASSERT_EQ(add(10, "http://one.example/"), 0);
  ASSERT_EQ(sc_engine_make_commit(handle, 0), 0);
  std::string base = read_text(db("scdb.now"));
  const std::string version = base.substr(0, 10);

  // Extra records: kept (CTGM, an unknown table, an EN00) and dropped (CATI, version set).
  std::string extra;
  auto append = [&](const testdb::DbRecordSpec &r) {
    testdb::Bytes h = testdb::encode_record_header(r);
    extra.append(h.begin(), h.end());
    extra.append(r.body.begin(), r.body.end());
  };
  append(testdb::category_table_record("CTGM", 2020010101, testdb::Bytes(8, 0)));
  append(testdb::category_table_record("cati", 2020010101, testdb::to_bytes("0\t5\told\t\t\n")));
  append(testdb::version_set_record({VersionSetEntry_{2021090101, 2020010101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  append(testdb::ex_record("other_table", testdb::to_bytes("abc")));
  append(testdb::en_record(testdb::to_bytes("skipped")));
  write_text(db("scdb.now"), base + extra);

  ASSERT_EQ(sc_engine_make_clear_usrcategory(handle, 0), 0);
  ASSERT_EQ(sc_engine_make_add_usrcategory(handle, 0, "0", "30001", "Mine", "My own", "none"), 0);
  ASSERT_EQ(sc_engine_make_commit_usrcategory(handle, 0), 0);
  int status = -1;
  EXPECT_EQ(record_names(db("scdb.now"), &status),
            (std::vector<std::string>{"hash_idx", "hash_info", "category_info", "path_info", "CTGM2020010101",
                                      "other_table", "EN00", "CAT_VERSIONSET", "CATI" + version}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(db("scdb.now")).substr(0, 10 + 34), base.substr(0, 10 + 34)) << "head copied";
  EXPECT_EQ(read_text(db("scdb.info")), version + "\n");
  EXPECT_EQ(sc_engine_state().csmakedb->pending_user_category_rows(), 1u) << "rows kept";

  // Without pending rows the tables go and nothing replaces them.
  ASSERT_EQ(sc_engine_make_clear_usrcategory(handle, 0), 0);
  ASSERT_EQ(sc_engine_make_commit_usrcategory(handle, 0), 0);
  EXPECT_EQ(record_names(db("scdb.now")),
            (std::vector<std::string>{"hash_idx", "hash_info", "category_info", "path_info", "CTGM2020010101",
                                      "other_table", "EN00"}));

  // A record that runs past the end of the file: nothing changes.
  std::string good = read_text(db("scdb.now"));
  testdb::DbRecordSpec cut = testdb::ex_record("cut_table", testdb::to_bytes("0123456789"));
  cut.body_size2 = 1000;
  testdb::Bytes ch = testdb::encode_record_header(cut);
  std::string broken = good + std::string(ch.begin(), ch.end()) + "0123456789";
  write_text(db("scdb.now"), broken);
  EXPECT_EQ(sc_engine_make_commit_usrcategory(handle, 0), KVT1_ERR_DBFILEINVALID);
  EXPECT_EQ(read_text(db("scdb.now")), broken);
  EXPECT_FALSE(exists(db("scdb.new")));
  // A head length beyond the file, and a file shorter than its head.
  std::string bad_head = good.substr(0, 10) + std::string("\xff\xff\x00\x00", 4) + good.substr(14);
  write_text(db("scdb.now"), bad_head);
  EXPECT_EQ(sc_engine_make_commit_usrcategory(handle, 0), KVT1_ERR_DBFILEINVALID);
  write_text(db("scdb.now"), "2026");
  EXPECT_EQ(sc_engine_make_commit_usrcategory(handle, 0), KVT1_ERR_DBFILEINVALID);
  EXPECT_FALSE(exists(db("scdb.new")));

  // A scdb.new left behind blocks the commit; a missing scdb.now fails it.
  write_text(db("scdb.now"), good);
  write_text(db("scdb.new"), "left over");
  EXPECT_EQ(sc_engine_make_commit_usrcategory(handle, 0), KVT1_ERR_USRDB_OPENFAIL);
  EXPECT_EQ(read_text(db("scdb.new")), "left over");
  unlink(db("scdb.new").c_str());
  unlink(db("scdb.now").c_str());
  EXPECT_EQ(sc_engine_make_commit_usrcategory(handle, 0), KVT1_ERR_USRDB_OPENFAIL);
}

std::string matching(const char *text, CUrlComponents &url, bool lowercase = true) {
  EXPECT_EQ(url.set(text, true, false, false, lowercase), 0) << text;
  return url.matching_url();
}

int check3(handle_t_ *h, const char *text, check3_result *r, int option = 0) {
  CUrlComponents url;
  std::string m = matching(text, url);
  return sc_engine_check_url3(h, m.c_str(), option, r, url);
}

// Entries added, committed, imaged, attached and answered; then a second
// pass, a forced rebuild, a reuse, a reload, and the images removed.
TEST_F(UsrdbEngine, EntriesReachQueriesThroughTheImage) {
  picojson::value meta(picojson::object{});
  // No image named yet: begin fails and adds the member as null.
  EXPECT_EQ(sc_engine_begin(handle, &meta), KVT1_ERR_SHMASSIGNFAIL);
  EXPECT_EQ(handle->usrdb_ready, 0u);
  ASSERT_TRUE(meta.get<picojson::object>().count("scdb"));
  EXPECT_TRUE(meta.get("scdb").is<picojson::null>());

  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  ASSERT_EQ(add(7001, "http://WWW.Example.COM./"), 0);  // spelled as no check spells it
  ASSERT_EQ(add(7002, "http://www.example.com/shop/"), 0);
  ASSERT_EQ(add(7003, "http://example.com/"), 0);
  ASSERT_EQ(add(7004, "http://[::1]:8080/"), 0);
  const std::string blocked = "blocked.example";
  char hash_url[64];
  snprintf(hash_url, sizeof hash_url, "http://%llu/", (unsigned long long)urldb::host_hash(blocked));
  ASSERT_EQ(add_hash(65535, (int)blocked.size(), hash_url), 0);
  ASSERT_EQ(sc_engine_make_commit(handle, 0), 0);
  ASSERT_EQ(sc_engine_make_clear_usrcategory(handle, 0), 0);
  ASSERT_EQ(sc_engine_make_add_usrcategory(handle, 0, "0", "7001", "Own shop", "Operator's own", "none"), 0);
  ASSERT_EQ(sc_engine_make_commit_usrcategory(handle, 0), 0);
  const std::string version = read_text(db("scdb.now")).substr(0, 10);

  ASSERT_EQ(sc_engine_update(handle, 0, &meta), 0);
  const std::string first = "scdb.now." + version + ".001.map";
  EXPECT_EQ(meta.get("scdb").to_str(), first);
  EXPECT_TRUE(exists(db(first.c_str())));
  EXPECT_FALSE(exists(db((first + ".temp").c_str())));
  EXPECT_EQ(read_text(db("scdb.info")), version + "\n");
  ASSERT_EQ(sc_engine_begin(handle, &meta), 0);
  EXPECT_EQ(handle->usrdb_ready, 1u);
  char buf[32];
  int len = sizeof buf;
  ASSERT_EQ(sc_engine_dbversion(handle, buf, &len), 0);
  EXPECT_EQ(std::string(buf), version);

  // Check-3, cascade: the full host first, the shorter domain after it.
  check3_result r3;
  ASSERT_EQ(check3(handle, "http://www.example.com/shop/item", &r3), 0);
  ASSERT_EQ(r3.items.size(), 3u);
  std::vector<int> cats;
  for (auto it = r3.items.rbegin(); it != r3.items.rend(); ++it) cats.push_back(it->category);
  EXPECT_EQ(cats, (std::vector<int>{7002, 7001, 7003})) << "longest first";
  EXPECT_EQ(r3.items.rbegin()->path_length, 5);
  // Longest and simple modes.
  check3_result longest, simple;
  ASSERT_EQ(check3(handle, "http://www.example.com/shop/item", &longest, FC_ENGINE_OPT_LONGEST_MATCHING), 0);
  ASSERT_EQ(longest.items.size(), 1u);
  EXPECT_EQ(longest.items.begin()->category, 7002);
  ASSERT_EQ(check3(handle, "http://www.example.com/shop/item", &simple, FC_ENGINE_OPT_SIMPLE_MATCHING), 0);
  ASSERT_EQ(simple.items.size(), 1u);
  EXPECT_EQ(simple.items.begin()->category, 7001) << "longest domain, smallest id";
  // The address entry is found in its canonical form.
  check3_result v6;
  ASSERT_EQ(check3(handle, "http://[0:0::1]:8080/", &v6), 0);
  ASSERT_EQ(v6.items.size(), 1u);
  EXPECT_EQ(v6.items.begin()->category, 7004);
  // Nothing for another host.
  check3_result none;
  ASSERT_EQ(check3(handle, "http://other.example/", &none), 0);
  EXPECT_TRUE(none.items.empty());

  // Check-2 (URLs not lower-cased) and categorisation.
  {
    CUrlComponents url;
    std::string m = matching("http://WWW.EXAMPLE.COM/", url, false);
    check2_result r2;
    ASSERT_EQ(sc_engine_check_url2(handle, m.c_str(), 0, &r2, url), 0);
    ASSERT_FALSE(r2.items.empty());
    EXPECT_EQ(r2.items.rbegin()->category, 7001);
    EXPECT_EQ(r2.items.rbegin()->reputation, 255);
    EXPECT_EQ(r2.items.rbegin()->age_rating, 255);
  }
  {
    CUrlComponents url;
    matching("http://www.example.com/", url);
    check_categorize_url_result rc;
    ASSERT_EQ(sc_engine_check_categorize_url(handle, url, 0, 0, &rc), 0);
    ASSERT_FALSE(rc.items.empty());
    EXPECT_EQ(rc.items.rbegin()->category, 7001);
    EXPECT_EQ(rc.items.rbegin()->age_rating, 255);
  }
  // A refusing entry for the full host refuses the URL in every check.
  {
    CUrlComponents url;
    std::string m = matching("http://blocked.example/page", url);
    check3_result b3;
    check2_result b2;
    check_categorize_url_result bc;
    EXPECT_EQ(sc_engine_check_url3(handle, m.c_str(), 0, &b3, url), KVT1_ERR_CATEGORISE_BLOCKED_CSL);
    EXPECT_EQ(sc_engine_check_url2(handle, m.c_str(), 0, &b2, url), KVT1_ERR_CATEGORISE_BLOCKED_CSL);
    EXPECT_EQ(sc_engine_check_categorize_url(handle, url, 0, 0, &bc), KVT1_ERR_CATEGORISE_BLOCKED_CSL);
    EXPECT_TRUE(b3.items.empty());
    EXPECT_TRUE(b2.items.empty());
    EXPECT_TRUE(bc.items.empty());
  }
  // Category information of the user database's own table.
  CategoryInfo info;
  ASSERT_EQ(sc_engine_get_category(handle, 0, 7001, info), 0);
  EXPECT_EQ(info.name, "Own shop");
  std::vector<int> ids;
  ASSERT_EQ(sc_engine_get_categories(handle, 0, ids), 0);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 7001), ids.end());

  // The user database answers ahead of the main database: a main image
  // with another category for the same host.
  {
    const urldb::SharedImage &img = urldb::shared_url_image("main", [](urldb::UrlDbWriter &w) {
      w.version = "2024010101";
      w.add_domain("www.example.com", 10);
    });
    ASSERT_EQ(img.build_result, 0);
    std::unique_ptr<CCsMatch> main = urldb::attach_matcher(img.image_path);
    CUrlComponents url;
    std::string m = matching("http://www.example.com/", url);
    url_match3_r_ r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(main->url_match3(m.c_str(), 0, &r, url), 10);
    check3_result user;
    ASSERT_EQ(sc_engine_check_url3(handle, m.c_str(), 0, &user, url), 0);
    EXPECT_EQ(user.items.rbegin()->category, 7001);
  }

  // A second pass in the same hour: same version. An update without bit
  // 0x2 reuses the image of the version; a forced one builds the next.
  ASSERT_EQ(sc_engine_make_clear(handle, 0), 0);
  ASSERT_EQ(add(7005, "http://www.example.com/"), 0);
  ASSERT_EQ(add(7006, "http://new.example/"), 0);
  ASSERT_EQ(sc_engine_make_commit(handle, 0), 0);
  ASSERT_EQ(read_text(db("scdb.now")).substr(0, 10), version);
  picojson::value before = meta;
  ASSERT_EQ(sc_engine_update(handle, 0x1, &meta), 0);
  EXPECT_EQ(meta.serialize(), before.serialize()) << "existing image reused";
  EXPECT_EQ(images_in(db_dir), (std::vector<std::string>{first}));
  // Reloading the image already attached does nothing.
  ASSERT_EQ(sc_engine_reload(handle, 0, &meta), 0);
  EXPECT_EQ(handle->usrdb_ready, 1u);

  ASSERT_EQ(sc_engine_update(handle, 0x2, &meta), 0);
  const std::string second = "scdb.now." + version + ".002.map";
  EXPECT_EQ(meta.get("scdb").to_str(), second);
  ASSERT_EQ(sc_engine_reload(handle, 0, &meta), 0);
  EXPECT_EQ(handle->usrdb_ready, 1u);
  check3_result after;
  ASSERT_EQ(check3(handle, "http://new.example/", &after), 0);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items.begin()->category, 7006);
  check3_result replaced;
  ASSERT_EQ(check3(handle, "http://www.example.com/shop/item", &replaced), 0);
  ASSERT_EQ(replaced.items.size(), 1u) << "the pass replaced every entry";
  EXPECT_EQ(replaced.items.begin()->category, 7005);

  // After sequence 999 of a version the next image starts the next version.
  write_text(db(("scdb.now." + version + ".999.map").c_str()), "");
  meta.get<picojson::object>()["scdb"] = picojson::value("scdb.now." + version + ".999.map");
  ASSERT_EQ(sc_engine_update(handle, 0, &meta), 0);
  char next[64];
  snprintf(next, sizeof next, "scdb.now.%lld.001.map", atoll(version.c_str()) + 1);
  EXPECT_EQ(meta.get("scdb").to_str(), std::string(next));
  EXPECT_TRUE(exists(db(next)));

  // A reload whose image cannot be attached keeps the image in use
  // attached and answering: a missing file, an image cut short, a file
  // that is no image, no name at all, a name outside the directory.
  {
    const std::string whole = read_text(db(second.c_str()));
    ASSERT_GT(whole.size(), 8192u);
    write_text(db("scdb.now.1999010101.001.map"), whole.substr(0, whole.size() / 2));
    write_text(db("scdb.now.1999010101.002.map"), std::string(8192, 'x'));
    struct Case {
      const char *what;
      picojson::value scdb;
      bool any_error;  // only "not 0" is asserted
    } cases[] = {
        {"missing file", picojson::value("scdb.now.missing.001.map"), false},
        {"cut short", picojson::value("scdb.now.1999010101.001.map"), false},
        {"not an image", picojson::value("scdb.now.1999010101.002.map"), false},
        {"null member", picojson::value(), false},
        {"outside the directory", picojson::value("../scdb.now.x.001.map"), true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      meta.get<picojson::object>()["scdb"] = c.scdb;
      const int rc = sc_engine_reload(handle, 0, &meta);
      if (c.any_error)
        EXPECT_NE(rc, 0);
      else
        EXPECT_EQ(rc, KVT1_ERR_SHMASSIGNFAIL);
      EXPECT_EQ(handle->usrdb_ready, 1u);
      std::string attached = second;
      EXPECT_TRUE(sc_engine_state().csmatch->alreadyAttach(attached));
      check3_result kept;
      ASSERT_EQ(check3(handle, "http://new.example/", &kept), 0);
      ASSERT_EQ(kept.items.size(), 1u);
      EXPECT_EQ(kept.items.begin()->category, 7006);
      len = sizeof buf;
      ASSERT_EQ(sc_engine_dbversion(handle, buf, &len), 0);
      EXPECT_EQ(std::string(buf), version);
    }
    // The next good image still replaces it.
    meta.get<picojson::object>()["scdb"] = picojson::value(std::string(next));
    ASSERT_EQ(sc_engine_reload(handle, 0, &meta), 0);
    EXPECT_EQ(handle->usrdb_ready, 1u);
    std::string now_attached = next;
    EXPECT_TRUE(sc_engine_state().csmatch->alreadyAttach(now_attached));
    check3_result swapped;
    ASSERT_EQ(check3(handle, "http://new.example/", &swapped), 0);
    ASSERT_EQ(swapped.items.size(), 1u);
    EXPECT_EQ(swapped.items.begin()->category, 7006);
  }

  ASSERT_EQ(sc_engine_end(handle, 0), 0);
  EXPECT_EQ(handle->usrdb_ready, 0u);
  ASSERT_EQ(sc_engine_clear(handle, 0, &meta), 0);
  EXPECT_TRUE(images_in(db_dir).empty());
  EXPECT_TRUE(exists(db("scdb.now")));
}

// With the URL databases switched off the update builds nothing.
TEST_F(UsrdbEngine, UpdateBuildsNothingWhileUrlDatabasesAreOff) {
  ASSERT_EQ(sc_engine_download(handle, 0, nullptr), 0);
  snprintf(handle->URLDB_ENABLE, sizeof handle->URLDB_ENABLE, "0");
  ASSERT_EQ(sc_engine_set_enabled_db(handle, 0), 0);
  picojson::value meta(picojson::object{});
  EXPECT_EQ(sc_engine_update(handle, 0, &meta), 0);
  EXPECT_TRUE(images_in(db_dir).empty());
  EXPECT_FALSE(meta.get<picojson::object>().count("scdb"));
  // A version that would lead the image name out of the directory.
  write_text(db("scdb.now"), "../../x/aa" + std::string(40, '\0'));
  snprintf(handle->URLDB_ENABLE, sizeof handle->URLDB_ENABLE, "1");
  ASSERT_EQ(sc_engine_set_enabled_db(handle, 0), 0);
  EXPECT_EQ(sc_engine_update(handle, 0, &meta), KVT1_ERR_DBFILEINVALID);
  EXPECT_FALSE(meta.get<picojson::object>().count("scdb"));
  picojson::value not_object(1.0);
  EXPECT_EQ(sc_engine_update(handle, 0, &not_object), KVT1_ERR_INVALIDPARAMETER);
}

}  // namespace
