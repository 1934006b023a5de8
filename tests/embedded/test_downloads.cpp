// Downloads, updates and reloads in process through the library's public
// calls against the stand-in download server: a fresh install by the full
// file, the next version by a real xdelta3 delta, the switch by each reload
// method while other threads keep checking, a failing server that leaves
// the installed database answering, and a second download refused while
// one runs.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <picojson.h>

#include "embedded_fixture.h"
#include "engines/download_client.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "support/engine_fixture.h"
#include "support/stand_in_download_server.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"
#include "support/wait.h"

using kvt1test::Fault;
using kvt1test::StandInDownloadServer;
using kvt1test::files::list_dir;
using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;

namespace {

const char kInfo[] = "/fcdb/get.cgi";
const char kFile[] = "/files/fcdb.gz";
const char kDelta[] = "/delta/fcdb_";
const char kV1[] = "2024010101";
const char kV2[] = "2024010102";
const char kUrl[] = "http://www.example.com/";

/* A main database file: example.com in the given category, and enough
 * other hosts that a delta between two versions is much smaller than the
 * file. */
std::string database(const char *version, int16_t example_category) {
  urldb::UrlDbWriter w;
  w.version = version;
  w.add_domain("example.com", example_category);
  for (int i = 0; i < 2000; ++i) w.add_domain("h" + std::to_string(i) + ".example.net", 11);
  kvt1emb::add_tables(w);
  testdb::Bytes b = w.build();
  return std::string(b.begin(), b.end());
}

const std::string &db_v1() {
  static const std::string b = database(kV1, 10);
  return b;
}
const std::string &db_v2() {
  static const std::string b = database(kV2, 20);
  return b;
}

/* An empty user database file as an installation brings it: the library
 * downloads none, and its update builds the user image from it. Made once
 * by the user-database engine, before any handle is begun. */
const std::string &empty_user_db() {
  static const std::string bytes = [] {
    const std::string dir = make_temp_dir("kvt1_embdl_sc_XXXXXX");
    const int r = kvt1test::with_user_db_engine(dir, [](handle_t_ *h) { return sc_engine_download(h, 0, nullptr); });
    const std::string out = r == 0 ? read_file(dir + "/scdb.now") : std::string();
    remove_tree(dir);
    return out;
  }();
  return bytes;
}

/* The category of the first item, or the negated result code. */
int category_of(HCTE h, const char *url = kUrl) {
  category_result3_with_age_rating_s r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  const int rc = kvt1_check_url3_with_age_rating(h, url, 0, &r);
  if (rc != 0) return -rc;
  return r.count > 0 ? r.category[0] : 0;
}

std::string meta_member(const std::string &db, const char *name) {
  picojson::value v;
  const std::string err = picojson::parse(v, read_file(db + "/meta.json"));
  if (!err.empty() || !v.is<picojson::object>()) return "unparsed";
  const auto &o = v.get<picojson::object>();
  auto it = o.find(name);
  return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
}

/* Threads checking on a handle until stopped (at the latest when the
 * object goes), counting answers that are not one of the allowed
 * categories. */
class CheckingThreads {
 public:
  CheckingThreads(HCTE h, std::vector<int> allowed) : allowed_(std::move(allowed)) {
    for (int t = 0; t < 3; ++t)
      threads_.emplace_back([this, h] {
        while (!stop_.load()) {
          const int c = category_of(h);
          if (std::find(allowed_.begin(), allowed_.end(), c) == allowed_.end()) ++wrong_;
          ++answers_;
        }
      });
  }
  ~CheckingThreads() { stop(); }
  void stop() {
    stop_ = true;
    for (auto &t : threads_) t.join();
    threads_.clear();
  }
  long wrong() const { return wrong_.load(); }
  long answers() const { return answers_.load(); }

 private:
  const std::vector<int> allowed_;
  std::atomic<bool> stop_{false};
  std::atomic<long> wrong_{0}, answers_{0};
  std::vector<std::thread> threads_;
};

class Downloads : public kvt1test::StandInServerTest {
 protected:
  static void SetUpTestSuite() {
    StandInDownloadServer::Options o;
    /* A slow answer is a few hundred milliseconds long. */
    o.slow_delay_ms = 40;
    o.slow_piece = 8;
    StartServer(o, 5000, download_get_client_settings());
  }

  void SetUp() override {
    ResetServer();
    root_ = make_temp_dir("kvt1_embdl_XXXXXX");
    ASSERT_FALSE(root_.empty());
    db_ = root_ + "/db";
    conf_ = root_ + "/conf";
    ASSERT_EQ(0, mkdir(db_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(conf_.c_str(), 0700));
    /* No image yet: the check handle begins without one. */
    std::ofstream(db_ + "/meta.json") << "{}";
    ASSERT_FALSE(empty_user_db().empty());
    kvt1test::files::write_file(db_ + "/scdb.now", empty_user_db());
  }

  void TearDown() override {
    if (mng_) EXPECT_EQ(0, kvt1_dbmng_end(mng_, 0));
    if (check_) EXPECT_EQ(0, kvt1_check_end(check_, 0));
    remove_tree(root_);
  }

  /* hybrid: keys of hybrid mode, its service at a port nobody serves. */
  void begin(const char *method, const char *hybrid = "HYBRID_ENABLE=0\n") {
    std::ofstream(conf_ + "/kvt1.conf") << "DB_PATH=" << db_ << "\nFC_DL_HOST=127.0.0.1\nFC_DL_PATH=" << kInfo
                                        << "\nFC_PROTOCOL=0\nFC_PLACE=test\nCAT_VERSIONSET=LATEST\n"
                                           "TELEMETRY_ENABLE=0\n"
                                        << hybrid << "IPDB_ENABLE=0\nFC_RELOAD_METHOD=" << method << "\n";
    std::ofstream(conf_ + "/properties.conf") << "FCDB_DELTA_UPDATE=1\n";
    ASSERT_EQ(0, kvt1_check_begin(conf_.c_str(), 0, &check_));
    ASSERT_EQ(0, kvt1_dbmng_begin(conf_.c_str(), 0, &mng_));
  }

  /* The full file of version, and no delta list. */
  void serve_full(const char *version, const std::string &bytes) {
    server_->ServeDatabase(kInfo, version, kFile, bytes);
    server_->SetInfoAnswer(kInfo, 3, {}, 61);
  }
  /* version in full and as a delta from the installed v1. */
  void serve_delta_from_v1() {
    server_->ServeDatabase(kInfo, kV2, kFile, db_v2());
    std::string err;
    ASSERT_TRUE(server_->ServeDeltaList(kInfo, kV2, {db_v1(), db_v2()}, kDelta, &err)) << err;
  }

  /* Download, build and switch; each step must succeed. */
  void install(const char *what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(0, kvt1_dbmng_download(mng_, 0));
    ASSERT_EQ(0, kvt1_dbmng_update(mng_, KVT1_OPT_DBMNG_UPDATE_URLDB));
    ASSERT_EQ(0, kvt1_check_reload(check_, 0));
  }

  /* Files the server was asked for, in order (information requests by
   * their reqid). */
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto &r : server_->Requests()) {
      const std::string id = r.QueryValue("reqid");
      out.push_back(id.empty() ? r.path : id);
    }
    return out;
  }

  std::string root_, db_, conf_;
  HCTE check_ = nullptr;
  HCTE mng_ = nullptr;
};

/* A fresh install by the full file, then the next version by a delta,
 * each switched in by the reload method under test while three threads
 * keep checking on the same handle: every answer is the old or the new
 * category, never an error, and after each reload only the new one. */
class DownloadsByReloadMethod : public Downloads, public ::testing::WithParamInterface<const char *> {};

TEST_P(DownloadsByReloadMethod, FullThenDeltaWhileChecksGoOn) {
  begin(GetParam());
  EXPECT_EQ(-KVT1_ERR_DBNOTREADY, category_of(check_)) << "no image before the first download";

  serve_full(kV1, db_v1());
  ASSERT_NO_FATAL_FAILURE(install("full download"));
  EXPECT_EQ((std::vector<std::string>{"60", kFile}), seen());
  EXPECT_EQ(db_v1(), read_file(db_ + "/fcdb.now"));
  const std::string first_image = meta_member(db_, "fcdb");
  EXPECT_NE(std::string::npos, first_image.find(kV1)) << first_image;
  EXPECT_EQ(10, category_of(check_));

  server_->ClearRoutes();
  server_->ClearRequests();
  ASSERT_NO_FATAL_FAILURE(serve_delta_from_v1());
  {
    CheckingThreads readers(check_, {10, 20});
    ASSERT_EQ(0, kvt1_dbmng_download(mng_, 0));
    EXPECT_EQ(10, category_of(check_)) << "downloaded, not yet built";
    ASSERT_EQ(0, kvt1_dbmng_update(mng_, KVT1_OPT_DBMNG_UPDATE_URLDB));
    EXPECT_EQ(10, category_of(check_)) << "built, not yet switched";
    ASSERT_EQ(0, kvt1_check_reload(check_, 0));
    EXPECT_EQ(20, category_of(check_));
    readers.stop();
    EXPECT_EQ(0, readers.wrong());
    EXPECT_GT(readers.answers(), 0);
  }

  EXPECT_EQ((std::vector<std::string>{"60", "61", std::string(kDelta) + "0"}), seen()) << "by the delta alone";
  EXPECT_EQ(db_v2(), read_file(db_ + "/fcdb.now"));
  const std::string second_image = meta_member(db_, "fcdb");
  EXPECT_NE(std::string::npos, second_image.find(kV2)) << second_image;
  char version[256] = {0};
  int size = sizeof version;
  ASSERT_EQ(0, kvt1_check_dbversion(check_, version, &size));
  EXPECT_EQ(std::string("FC:") + kV2, std::string(version).substr(0, 13));

  /* Nothing newer: not needed, and nothing changes. */
  EXPECT_EQ(KVT1_RET_DL_NONEEDED, kvt1_dbmng_download(mng_, 0));
  EXPECT_EQ(second_image, meta_member(db_, "fcdb"));
  EXPECT_EQ(20, category_of(check_));
}

INSTANTIATE_TEST_SUITE_P(Method, DownloadsByReloadMethod, ::testing::Values("0", "1", "2"));

/* The users of the TLS library the download and cloud clients count. */
int tls_users() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  return download_openssl_proc_count;
}

/* The end of a hybrid check handle takes back only its own registrations
 * with the TLS library: the management handle begun beside it still
 * downloads and installs, and its end takes back the last one. */
TEST_F(Downloads, ManagementHandleDownloadsAfterAHybridCheckHandleEnded) {
  const int base = tls_users();
  begin("0", "HYBRID_ENABLE=1\nHYBRID_CLOUD_HOST=127.0.0.1\nHYBRID_CLOUD_PORT=9\nHYBRID_SSL_ENABLE=0\n");
  EXPECT_EQ(base + 3, tls_users()) << "check handle: download and cloud client; management handle: download client";
  ASSERT_EQ(0, kvt1_check_end(check_, 0));
  check_ = nullptr;
  EXPECT_EQ(base + 1, tls_users());

  serve_full(kV1, db_v1());
  ASSERT_EQ(0, kvt1_dbmng_download(mng_, 0));
  ASSERT_EQ(0, kvt1_dbmng_update(mng_, KVT1_OPT_DBMNG_UPDATE_URLDB));
  EXPECT_EQ(db_v1(), read_file(db_ + "/fcdb.now"));
  EXPECT_NE(std::string::npos, meta_member(db_, "fcdb").find(kV1));
  ASSERT_EQ(0, kvt1_dbmng_end(mng_, 0));
  mng_ = nullptr;
  EXPECT_EQ(base, tls_users());
}

/* With version 1 installed, each way the server can fail on the way to
 * version 2 fails the download and leaves the database file, meta.json and
 * the directory as they were, with the handle answering from version 1
 * throughout, also after a following update and reload. Once the server is mended the
 * next download installs version 2. */
TEST_F(Downloads, FailingServerLeavesTheInstalledDatabaseAnswering) {
  begin("2");
  serve_full(kV1, db_v1());
  ASSERT_NO_FATAL_FAILURE(install("version 1"));
  ASSERT_EQ(10, category_of(check_));

  auto wrong_digest = [] {
    server_->SetInfoAnswer(kInfo, 0,
                           {std::string(kV2) + " " + kvt1test::Md5Hex(db_v1()), server_->BaseUrl() + kDelta + "0"}, 61);
  };
  auto file_missing = [] { server_->SetRoute(kFile, {404, 0, "", Fault::kNone}); };
  struct Case {
    const char *name;
    std::function<void()> breakit;
  };
  const std::vector<Case> cases = {
      {"information answer 404",
       [] {
         server_->SetRoute(kInfo, {404, 0, "", Fault::kNone}, 60);
       }},
      {"full file 404",
       [&] {
         server_->SetInfoAnswer(kInfo, 3, {}, 61);
         file_missing();
       }},
      {"full file cut off",
       [] {
         server_->SetInfoAnswer(kInfo, 3, {}, 61);
         server_->SetFault(kFile, Fault::kShortBody);
       }},
      {"delta and full file cut off",
       [] {
         server_->SetFault(std::string(kDelta) + "0", Fault::kShortBody);
         server_->SetFault(kFile, Fault::kShortBody);
       }},
      {"delta of a wrong digest, full file 404",
       [&] {
         wrong_digest();
         file_missing();
       }},
      {"delta of a wrong digest, full file cut off",
       [&] {
         wrong_digest();
         server_->SetFault(kFile, Fault::kShortBody);
       }},
  };
  /* A failed transfer may leave what it received for the next download to
   * overwrite; no other file may appear or go. */
  auto installed_files = [&] {
    std::vector<std::string> out;
    for (const std::string &n : list_dir(db_))
      if (n != "fcdb.new.gz" && n != "fcdb.delta.gz") out.push_back(n);
    return out;
  };
  const std::vector<std::string> files_before = installed_files();
  const std::string meta_before = read_file(db_ + "/meta.json");
  CheckingThreads readers(check_, {10});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRoutes();
    ASSERT_NO_FATAL_FAILURE(serve_delta_from_v1());
    c.breakit();
    const int r = kvt1_dbmng_download(mng_, 0);
    EXPECT_NE(0, r);
    EXPECT_NE(KVT1_RET_DL_NONEEDED, r);
    EXPECT_NE(KVT1_RET_DL_NONEEDED_LARGEDB, r);
    EXPECT_EQ(db_v1(), read_file(db_ + "/fcdb.now"));
    EXPECT_EQ(files_before, installed_files()) << "what was received may stay; nothing else changes";
    EXPECT_EQ(meta_before, read_file(db_ + "/meta.json"));
    EXPECT_EQ(10, category_of(check_));
  }
  readers.stop();
  EXPECT_EQ(0, readers.wrong()) << "checks during the failing downloads";
  EXPECT_GT(readers.answers(), 0);
  /* An update and a reload after the failures keep version 1. */
  EXPECT_EQ(0, kvt1_dbmng_update(mng_, KVT1_OPT_DBMNG_UPDATE_URLDB));
  EXPECT_EQ(0, kvt1_check_reload(check_, 0));
  EXPECT_EQ(10, category_of(check_));

  server_->ClearRoutes();
  ASSERT_NO_FATAL_FAILURE(serve_delta_from_v1());
  ASSERT_NO_FATAL_FAILURE(install("mended server"));
  EXPECT_EQ(db_v2(), read_file(db_ + "/fcdb.now"));
  EXPECT_EQ(20, category_of(check_));
}

/* A delta of a wrong digest is no failure: the full file follows. */
TEST_F(Downloads, WrongDeltaDigestFallsBackToTheFullFile) {
  begin("1");
  serve_full(kV1, db_v1());
  ASSERT_NO_FATAL_FAILURE(install("version 1"));
  server_->ClearRoutes();
  ASSERT_NO_FATAL_FAILURE(serve_delta_from_v1());
  server_->SetInfoAnswer(kInfo, 0,
                         {std::string(kV2) + " " + kvt1test::Md5Hex(db_v1()), server_->BaseUrl() + kDelta + "0"}, 61);
  server_->ClearRequests();
  ASSERT_NO_FATAL_FAILURE(install("version 2"));
  EXPECT_EQ((std::vector<std::string>{"60", "61", std::string(kDelta) + "0", kFile}), seen());
  EXPECT_EQ(db_v2(), read_file(db_ + "/fcdb.now"));
  EXPECT_EQ(20, category_of(check_));
}

/* A download asked for while another runs on the same handle is refused
 * at once, touching nothing; the running one completes. */
TEST_F(Downloads, SecondDownloadWhileOneRunsIsRefused) {
  begin("2");
  serve_full(kV1, db_v1());
  /* The information answer trickles in, so the first download is still
   * running when the second is asked for. */
  server_->SetFault(kInfo, Fault::kSlowBody, 60);
  std::atomic<int> first{-1};
  std::thread running([&] { first = kvt1_dbmng_download(mng_, 0); });
  kvt1test::eventually([&] { return !server_->Requests().empty(); });
  ASSERT_FALSE(server_->Requests().empty()) << "the first download never reached the server";
  EXPECT_EQ(KVT1_ERR_LOCKFAIL, kvt1_dbmng_download(mng_, 0));
  EXPECT_EQ(KVT1_ERR_LOCKFAIL, kvt1_dbmng_download(mng_, KVT1_OPT_DBMNG_DOWNLOAD_IPDB));
  running.join();
  EXPECT_EQ(0, first.load());
  EXPECT_EQ((std::vector<std::string>{"60", kFile}), seen()) << "the refused downloads asked for nothing";
  EXPECT_EQ(db_v1(), read_file(db_ + "/fcdb.now"));
  /* Refusals leave nothing behind: the next download runs. */
  server_->ClearRoutes();
  ASSERT_NO_FATAL_FAILURE(serve_delta_from_v1());
  EXPECT_EQ(0, kvt1_dbmng_download(mng_, 0));
  EXPECT_EQ(db_v2(), read_file(db_ + "/fcdb.now"));
}

}  // namespace
