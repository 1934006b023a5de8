// Database download against the stand-in download server: fresh install,
// delta chains made by the real xdelta3 encoder, fall-back to the full
// file, and the failure points (server gone mid-body, wrong digest,
// corrupt or truncated delta, failing delta program, full disk, process
// killed between steps). After every failure the current file is intact,
// no partial file carries the result's name, and the next download works.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/tools.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/download_client.h"
#include "kvt1.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"

using kvt1test::Fault;
using kvt1test::StandInDownloadServer;
using kvt1test::e2e::exists;
using kvt1test::e2e::names_in;
using kvt1test::e2e::read_file;

namespace {

const char kInfo[] = "/fcdb/get.cgi";
const char kSmallInfo[] = "/small/get.cgi";
const char kIpInfo[] = "/ipdb/get.cgi";

// A database file body: the version, then bytes from a fixed seed.
std::string make_db(const std::string &version, unsigned seed, size_t size = 160 * 1024) {
  std::string s = version;
  s.resize(size);
  unsigned x = seed * 2654435761u + 12345u;
  for (size_t i = version.size(); i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// The next version of a database: a new version text, a few changed
// regions and some bytes appended, so the delta stays small.
std::string next_db(const std::string &prev, const std::string &version, unsigned seed) {
  std::string s = prev;
  s.replace(0, version.size(), version);
  unsigned x = seed;
  for (int k = 0; k < 8; ++k) {
    x = x * 1103515245u + 12345u;
    size_t at = 10 + (x >> 8) % (s.size() - 200);
    for (size_t i = 0; i < 100; ++i) s[at + i] = static_cast<char>(x + i);
  }
  s += make_db("", seed, 2048);
  return s;
}

int g_cancel_after = -1;  // cancel at this callback call (-1: never)
int g_calls = 0;
int counting_callback(unsigned long, unsigned long) {
  ++g_calls;
  return g_cancel_after >= 0 && g_calls >= g_cancel_after ? 1 : 0;
}

// Where killing_callback kills: in the g_kill_file-th file transfer of a
// download (from 1), at the first block by which g_kill_bytes of that file
// have come. Every such point is met in every run, however the transfer
// happens to be cut into blocks (that varies with the load).
int g_kill_file = -1;
unsigned long g_kill_bytes = 0;
// The transfers seen so far, with the bytes each brought.
std::vector<unsigned long> g_transfers;
unsigned long g_last_expected = 0;
int killing_callback(unsigned long received, unsigned long expected) {
  // A new file: another length, or a count that starts again.
  if (g_transfers.empty() || expected != g_last_expected || received <= g_transfers.back()) g_transfers.push_back(0);
  g_transfers.back() = received;
  g_last_expected = expected;
  if (static_cast<int>(g_transfers.size()) == g_kill_file && received >= g_kill_bytes) raise(SIGKILL);
  return 0;
}

class DbDownload : public kvt1test::StandInServerTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvt1_dbdl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    handle_ = create_handle();
    ASSERT_NE(handle_, nullptr);
    snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", dir_.c_str());
    conf_ = kvt1test::NewStandInEngineConf();
    ASSERT_NE(conf_, nullptr);
    snprintf(conf_->FC_DL_PATH, sizeof(conf_->FC_DL_PATH), "%s", kInfo);
    snprintf(conf_->FC_DL_PATH_IPDB, sizeof(conf_->FC_DL_PATH_IPDB), "%s", kIpInfo);
    snprintf(conf_->FC_PLACE, sizeof(conf_->FC_PLACE), "test");
    handle_->fc_conf = conf_;
    snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "1");
    ResetServer();
    g_calls = 0;
    g_cancel_after = -1;
  }

  void TearDown() override {
    free_handle(handle_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void put(const std::string &name, const std::string &bytes) {
    ASSERT_TRUE(kvt1test::WriteFileBytes(path(name), bytes));
  }

  // The server offers target (version target_version) in full and as the
  // chain of deltas from chain[0] (the local file) to chain.back().
  void serve(const std::string &target_version, const std::vector<std::string> &chain, const char *info = kInfo,
             const char *stem = "fcdb") {
    server_->ServeDatabase(info, target_version, std::string("/files/") + stem + ".gz", chain.back());
    if (chain.size() >= 2) {
      std::string err;
      ASSERT_TRUE(server_->ServeDeltaList(info, target_version, chain, std::string("/delta/") + stem + "_", &err))
          << err;
    }
  }
  std::string delta_url(int i, const char *stem = "fcdb") const {
    return server_->BaseUrl() + "/delta/" + stem + "_" + std::to_string(i);
  }

  // Requests seen by the server, as "reqid" (60/61) or the file path.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto &r : server_->Requests()) {
      std::string id = r.QueryValue("reqid");
      out.push_back(id.empty() ? r.path : id);
    }
    return out;
  }

  // Runs a download in a child process (for a full disk or a kill) and
  // answers its result, or -SIGNAL when it was killed.
  int in_child(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
      int r = body();
      _exit(r == 0 ? 0 : (r == KVT1_RET_DL_CANCEL ? 2 : 1));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  std::string dir_;
  handle_t_ *handle_ = nullptr;
  fc_engine_conf_t_ *conf_ = nullptr;
};

TEST_F(DbDownload, FreshInstallIsAFullDownload) {
  const std::string v1 = make_db("2024010101", 1);
  serve("2024010101", {v1});
  EXPECT_EQ(fc_engine_download(handle_, 0, counting_callback, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v1);
  EXPECT_FALSE(exists(path("fcdb.now")));
  EXPECT_FALSE(exists(path("fcdb.new.gz")));
  EXPECT_EQ(seen(), (std::vector<std::string>{"60", "/files/fcdb.gz"}));
  EXPECT_GT(g_calls, 0);
  // The request carries the query keys in order.
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].QueryKeys(),
            (std::vector<std::string>{"reqid", "kvtver", "signature", "ipaddr", "category_versionset"}));
}

TEST_F(DbDownload, SameVersionIsNotNeededAndWritesNothing) {
  const std::string v1 = make_db("2024010101", 1);
  put("fcdb.now", v1);
  serve("2024010101", {v1});
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(seen(), (std::vector<std::string>{"60"}));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fcdb.now"}));
}

TEST_F(DbDownload, DeltaChainOfThreeSteps) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  const std::string v3 = next_db(v2, "2024010103", 3);
  const std::string v4 = next_db(v3, "2024010104", 4);
  put("fcdb.now", v1);
  serve("2024010104", {v1, v2, v3, v4});
  EXPECT_EQ(fc_engine_download(handle_, 0, counting_callback, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v4);
  EXPECT_EQ(read_file(path("fcdb.now")), v1);
  EXPECT_EQ(seen(), (std::vector<std::string>{"60", "61", "/delta/fcdb_0", "/delta/fcdb_1", "/delta/fcdb_2"}));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fcdb.now", "fcdb.new"}));
  auto reqs = server_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].QueryValue("dbversion"), "2024010101");
}

TEST_F(DbDownload, DeltaListDigestInUpperCaseMatches) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  put("fcdb.now", v1);
  serve("2024010102", {v1, v2});
  std::string md5 = kvt1test::Md5Hex(v2);
  for (auto &c : md5) c = static_cast<char>(toupper(c));
  server_->SetInfoAnswer(kInfo, 0, {"2024010102 " + md5, delta_url(0)}, 61);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v2);
  EXPECT_EQ(seen(), (std::vector<std::string>{"60", "61", "/delta/fcdb_0"}));
}

// Every way the chain can break ends in the full file, with the current
// file untouched and nothing of the chain left over.
TEST_F(DbDownload, BrokenChainFallsBackToTheFullFile) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  const std::string v3 = next_db(v2, "2024010103", 3);
  // Like v1 but not v1: a delta made against it copies from the source,
  // so applied to v1 it fails the decoder's checksum.
  const std::string other = next_db(v1, "2024010101", 77);

  // A delta of the right step, made by the real encoder, for tampering.
  auto real_delta = [&](const std::string &from, const std::string &to) {
    std::string a = path("enc_a"), b = path("enc_b"), d = path("enc_d"), bytes;
    EXPECT_TRUE(kvt1test::WriteFileBytes(a, from) && kvt1test::WriteFileBytes(b, to));
    std::string err;
    EXPECT_TRUE(kvt1test::MakeXdelta(a, b, d, &err)) << err;
    EXPECT_TRUE(kvt1test::ReadFileBytes(d, &bytes));
    unlink(a.c_str());
    unlink(b.c_str());
    unlink(d.c_str());
    return bytes;
  };

  struct Case {
    const char *name;
    std::function<void()> breakit;
    std::vector<std::string> requests;  // what the client asked for, in order
  };
  const std::vector<std::string> full_after_second = {"60", "61", "/delta/fcdb_0", "/delta/fcdb_1", "/files/fcdb.gz"};
  const std::vector<Case> cases = {
      {"wrong digest",
       [&] {
         server_->SetInfoAnswer(kInfo, 0, {"2024010103 " + kvt1test::Md5Hex(v2), delta_url(0), delta_url(1)}, 61);
       },
       full_after_second},
      {"digest line too short",
       [&] {
         server_->SetInfoAnswer(kInfo, 0, {"2024010103 0123", delta_url(0), delta_url(1)}, 61);
       },
       {"60", "61", "/files/fcdb.gz"}},
      {"server gone in the middle of a delta", [&] { server_->SetFault("/delta/fcdb_1", Fault::kShortBody); },
       full_after_second},
      {"delta is not a zlib stream", [&] { server_->SetFile("/delta/fcdb_1", "this is not zlib at all"); },
       full_after_second},
      {"truncated delta",
       [&] {
         std::string d = real_delta(v2, v3);
         server_->SetFile("/delta/fcdb_1", kvt1test::ZlibCompress(d.substr(0, d.size() / 2)));
       },
       full_after_second},
      {"delta is no VCDIFF", [&] { server_->SetFile("/delta/fcdb_1", kvt1test::ZlibCompress(make_db("x", 5, 999))); },
       full_after_second},
      {"delta for another source",
       [&] { server_->SetFile("/delta/fcdb_0", kvt1test::ZlibCompress(real_delta(other, v2))); },
       {"60", "61", "/delta/fcdb_0", "/files/fcdb.gz"}},
      {"delta file missing on the server",
       [&] {
         server_->SetRoute("/delta/fcdb_1", {404, 0, "", Fault::kNone});
       },
       full_after_second},
      {"deltas expired", [&] { server_->SetInfoAnswer(kInfo, 3, {}, 61); }, {"60", "61", "/files/fcdb.gz"}},
      {"list of one line",
       [&] { server_->SetInfoAnswer(kInfo, 0, {"2024010103 " + kvt1test::Md5Hex(v3)}, 61); },
       {"60", "61", "/files/fcdb.gz"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
    put("fcdb.now", v1);
    serve("2024010103", {v1, v2, v3});
    c.breakit();
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
    EXPECT_EQ(read_file(path("fcdb.new")), v3);
    EXPECT_EQ(read_file(path("fcdb.now")), v1);
    EXPECT_EQ(seen(), c.requests);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fcdb.now", "fcdb.new"}));
  }
}

TEST_F(DbDownload, FailuresAreReportedAsTheyAre) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  struct Case {
    const char *name;
    std::function<void()> setup;
    int result;
  };
  // The full-file cases get there through an expired delta list.
  auto no_deltas = [&] { server_->SetInfoAnswer(kInfo, 3, {}, 61); };
  const std::vector<Case> cases = {
      {"full file cut off",
       [&] {
         no_deltas();
         server_->SetFault("/files/fcdb.gz", Fault::kShortBody);
       },
       KVT1_ERR_DL_READFAIL},
      {"full file closed after headers",
       [&] {
         no_deltas();
         server_->SetFault("/files/fcdb.gz", Fault::kCloseAfterHeaders);
       },
       KVT1_ERR_DL_BADRESPONSE},
      {"full file empty",
       [&] {
         no_deltas();
         server_->SetFault("/files/fcdb.gz", Fault::kEmptyBody);
       },
       KVT1_ERR_DL_READFAIL},
      {"full file not zlib",
       [&] {
         no_deltas();
         server_->SetFile("/files/fcdb.gz", "plain bytes");
       },
       KVT1_ERR_DL_WRITEFAIL},
      {"full file expired",
       [&] {
         no_deltas();
         server_->SetFile("/files/fcdb.gz", "", 3);
       },
       KVT1_ERR_INTERNAL},
      {"information server error", [&] { server_->SetInfoAnswer(kInfo, 101, {}, 60); }, KVT1_ERR_DL_SERVERERROR},
      {"information expired", [&] { server_->SetInfoAnswer(kInfo, 3, {}, 60); }, KVT1_ERR_INTERNAL},
      {"information of one line", [&] { server_->SetInfoAnswer(kInfo, 0, {"2024010102"}, 60); },
       KVT1_ERR_DL_SERVERERROR},
      {"information HTTP 500",
       [&] {
         server_->SetRoute(kInfo, {500, 0, "", Fault::kNone}, 60);
       },
       KVT1_ERR_DL_BADSTATUS},
      {"information without result line", [&] { server_->SetFault(kInfo, Fault::kWrongResultLine, 60); },
       KVT1_ERR_DL_BADRESPONSE},
      {"delta list server error", [&] { server_->SetInfoAnswer(kInfo, 100, {}, 61); }, KVT1_ERR_DL_SERVERERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRoutes();
    for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
    put("fcdb.now", v1);
    serve("2024010102", {v1, v2});
    c.setup();
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), c.result);
    EXPECT_EQ(read_file(path("fcdb.now")), v1);
    EXPECT_FALSE(exists(path("fcdb.new")));
    // The next download, with the server mended, works.
    server_->ClearRoutes();
    serve("2024010102", {v1, v2});
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
    EXPECT_EQ(read_file(path("fcdb.new")), v2);
  }
}

TEST_F(DbDownload, NoServerIsAConnectFailure) {
  snprintf(conf_->FC_DL_HOST, sizeof(conf_->FC_DL_HOST), "127.0.0.1");
  dl_client_settings_t_ saved = download_get_client_settings(), s = saved;
  // A port nothing listens on: bind one and close it.
  s.http_port = "1";
  download_set_client_settings(s);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), KVT1_ERR_DL_CONNECTFAIL);
  download_set_client_settings(saved);
  snprintf(conf_->FC_PROTOCOL, sizeof(conf_->FC_PROTOCOL), "abc");
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), KVT1_ERR_INTERNAL);
  EXPECT_TRUE(server_->Requests().empty());
  handle_->fc_conf = nullptr;
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr), KVT1_ERR_INTERNAL);
  handle_->fc_conf = conf_;
}

TEST_F(DbDownload, CancelIsACancelAndLeavesNoResult) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  put("fcdb.now", v1);
  serve("2024010102", {v1, v2});
  g_cancel_after = 1;  // the first delta block: the download ends there
  EXPECT_EQ(fc_engine_download(handle_, 0, counting_callback, FC_DB_KIND_MAIN), KVT1_RET_DL_CANCEL);
  EXPECT_EQ(read_file(path("fcdb.now")), v1);
  EXPECT_FALSE(exists(path("fcdb.new")));
  // Nothing more is started after a cancel: no full file.
  EXPECT_EQ(seen(), (std::vector<std::string>{"60", "61", "/delta/fcdb_0"}));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fcdb.now"}));
  server_->ClearRequests();
  g_cancel_after = -1;
  EXPECT_EQ(fc_engine_download(handle_, 0, counting_callback, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v2);
}

TEST_F(DbDownload, DeltaUpdateSwitchedOffGivesAFullDownload) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  put("fcdb.now", v1);
  serve("2024010102", {v1, v2});
  snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "0");
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v2);
  EXPECT_EQ(seen(), (std::vector<std::string>{"60", "/files/fcdb.gz"}));
}

TEST_F(DbDownload, IpDatabaseByDeltaChain) {
  const std::string v1 = make_db("2024010100", 11);
  const std::string v2 = next_db(v1, "2024010200", 12);
  const std::string v3 = next_db(v2, "2024010300", 13);
  put("ipdb.now", v1);
  serve("2024010300", {v1, v2, v3}, kIpInfo, "ipdb");
  EXPECT_EQ(fc_engine_download(handle_, 0x1000, nullptr, FC_DB_KIND_IP), 0);
  EXPECT_EQ(read_file(path("ipdb.new")), v3);
  EXPECT_EQ(read_file(path("ipdb.now")), v1);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"ipdb.now", "ipdb.new"}));
  conf_->FC_DL_PATH_IPDB[0] = '\0';
  EXPECT_EQ(fc_engine_download(handle_, 0x1000, nullptr, FC_DB_KIND_IP), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_download(handle_, 0x1000, nullptr, 7), KVT1_ERR_INVALIDPARAMETER);
}

// FC_PROTOCOL "1": the information requests and every file over TLS,
// with the server's certificate checked against the test CA.
TEST_F(DbDownload, OverTls) {
  setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
  download_initialize();
  StandInDownloadServer tls;
  StandInDownloadServer::Options o;
  o.tls = true;
  o.cert_file = kvt1test::SharedTestCerts().good.cert;
  o.key_file = kvt1test::SharedTestCerts().good.key;
  ASSERT_TRUE(tls.Start(o));
  dl_client_settings_t_ saved = download_get_client_settings(), s = saved;
  s.https_port = tls.port_text();
  s.tls_io_limit_ms = 20000;  // bounds a failing run; generous for a loaded machine
  s.tls_wait_ms = 10000;
  download_set_client_settings(s);
  snprintf(conf_->FC_PROTOCOL, sizeof(conf_->FC_PROTOCOL), "1");

  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  const std::string v3 = next_db(v2, "2024010103", 3);
  tls.ServeDatabase(kInfo, "2024010101", "/files/fcdb1.gz", v1);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v1);
  ASSERT_EQ(rename(path("fcdb.new").c_str(), path("fcdb.now").c_str()), 0);
  std::string err;
  tls.ServeDatabase(kInfo, "2024010103", "/files/fcdb3.gz", v3);
  ASSERT_TRUE(tls.ServeDeltaList(kInfo, "2024010103", {v1, v2, v3}, "/delta/fcdb_", &err)) << err;
  tls.ClearRequests();
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
  EXPECT_EQ(read_file(path("fcdb.new")), v3);
  std::vector<std::string> paths;
  for (const auto &r : tls.Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{kInfo, kInfo, "/delta/fcdb_0", "/delta/fcdb_1"}));
  EXPECT_TRUE(server_->Requests().empty());

  download_set_client_settings(saved);
  tls.Stop();
  download_finalize();
}

// The small database: always whole, its version compared from the 4th
// character of the server's line; and the URL form's combined results.
TEST_F(DbDownload, UrlFormCombinesMainAndSmall) {
  snprintf(conf_->FC_DL_PATH_SMALLDB, sizeof(conf_->FC_DL_PATH_SMALLDB), "%s", kSmallInfo);
  const std::string m1 = make_db("2024010101", 1), m2 = next_db(m1, "2024010102", 2);
  const std::string s1 = make_db("4010101001", 3, 4096), s2 = make_db("4010102001", 4, 4096);
  enum { OK, SAME, FAIL };
  struct Case {
    int main, small;
    int result;
    bool main_new, small_new;
  };
  const std::vector<Case> cases = {
      {OK, OK, 0, true, true},
      {OK, SAME, 0, true, false},
      {OK, FAIL, KVT1_ERR_DL_SMALLDBFAIL, true, false},
      {SAME, OK, KVT1_RET_DL_NONEEDED_LARGEDB, false, true},
      {SAME, SAME, KVT1_RET_DL_NONEEDED, false, false},
      {SAME, FAIL, KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE, false, false},
      {FAIL, OK, KVT1_ERR_DL_READFAIL, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "main " << c.main << " small " << c.small);
    ResetServer();
    for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
    put("fcdb.now", m1);
    put("fcdbsmall.now", s1);
    if (c.main == SAME) {
      serve("2024010101", {m1});
    } else {
      serve("2024010102", {m1, m2});
      if (c.main == FAIL) {
        server_->SetFault("/files/fcdb.gz", Fault::kShortBody);
        server_->SetInfoAnswer(kInfo, 3, {}, 61);
      }
    }
    // The server names the small file by its full 13-character version.
    server_->ServeDatabase(kSmallInfo, c.small == SAME ? "2024010101001" : "2024010102001", "/files/small.gz", s2);
    if (c.small == FAIL) server_->SetFault("/files/small.gz", Fault::kShortBody);
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr), c.result);
    EXPECT_EQ(exists(path("fcdb.new")), c.main_new);
    EXPECT_EQ(exists(path("fcdbsmall.new")), c.small_new);
    if (c.small_new) {
      EXPECT_EQ(read_file(path("fcdbsmall.new")), s2);
    }
    EXPECT_EQ(read_file(path("fcdbsmall.now")), s1);
    bool small_asked = false;
    for (const auto &r : server_->Requests()) small_asked |= r.path == kSmallInfo;
    EXPECT_EQ(small_asked, c.main != FAIL);
  }
  // Without a small database path only the main one is asked for.
  conf_->FC_DL_PATH_SMALLDB[0] = '\0';
  server_->ClearRequests();
  for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
  put("fcdb.now", m1);
  server_->ClearRoutes();
  serve("2024010101", {m1});
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr), KVT1_RET_DL_NONEEDED);
  for (const auto &r : server_->Requests()) EXPECT_NE(r.path, kSmallInfo);
}

// A full disk (a file size limit in a child process, which xdelta3
// inherits): every write step fails, the current file stays, nothing is
// left under the result's name, and the next download works.
TEST_F(DbDownload, FullDiskLosesNothing) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  for (rlim_t limit : {rlim_t(4096), rlim_t(100 * 1024), rlim_t(v1.size() + 1024)}) {
    SCOPED_TRACE(limit);
    server_->ClearRoutes();
    for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
    put("fcdb.now", v1);
    serve("2024010102", {v1, v2});
    int r = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      return fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN);
    });
    EXPECT_EQ(r, 1) << "a failure, neither success nor cancel";
    EXPECT_EQ(read_file(path("fcdb.now")), v1);
    EXPECT_FALSE(exists(path("fcdb.new")));
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
    EXPECT_EQ(read_file(path("fcdb.new")), v2);
  }
}

// A disk that is really full (a small tmpfs, in a mount namespace of a
// run of this binary of its own, where this runs as root): the failed
// inflate says why with its errno, the current file stays; the leftovers of
// a killed download on that disk (an inflate temporary of a dead process,
// the received file) are removed before the next download, which then fits.
TEST_F(DbDownload, FullDiskSaysWhyAndLeftoversMakeRoom) {
  static const char kCannotMount[] = "cannot mount a tmpfs here";
  if (!getenv("KVT1_TEST_FULL_DISK")) {
    if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    // The mount goes with the namespace when that run ends, whatever happens.
    const std::string cmd = "KVT1_TEST_FULL_DISK=1 /usr/bin/unshare --mount --propagation private /proc/" +
                            std::to_string(getpid()) +
                            "/exe --gtest_filter=DbDownload.FullDiskSaysWhyAndLeftoversMakeRoom 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    if (out.find(kCannotMount) != std::string::npos) GTEST_SKIP() << kCannotMount;
    // unshare itself refused (a chroot's root is no mount point to make
    // private, say): no namespace of its own, so no disk of its own either.
    if (out.rfind("unshare: ", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    return;
  }
  const std::string small = dir_ + "/small", log_dir = dir_ + "/log";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(log_dir.c_str(), 0700), 0);
  if (mount("kvt1test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << kCannotMount << ": " << strerror(errno);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "0");
  snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", small.c_str());
  const std::string db = small + "/";
  const std::string v1 = make_db("2024010101", 1, 4096);
  ASSERT_TRUE(kvt1test::WriteFileBytes(db + "fcdb.now", v1));
  // 1 MiB that zlib makes tiny: received whole, inflated far past the disk.
  server_->ServeDatabase(kInfo, "2024010102", "/files/fcdb2.gz", "2024010102" + std::string(1 << 20, 'a'));
  int r = 0;
  const std::string trace =
      kvt1test::logs::traced_in(log_dir, [&] { r = fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN); });
  EXPECT_TRUE(r == KVT1_ERR_INTERNAL || r == KVT1_ERR_DL_WRITEFAIL) << r;
  const std::string why = ",errno=" + std::to_string(ENOSPC) + ",strerror=" + strerror(ENOSPC);
  EXPECT_NE(trace.find("Cannot write expansion data ("), std::string::npos) << trace;
  EXPECT_NE(trace.find(why), std::string::npos) << trace;
  EXPECT_TRUE(read_file(db + "fcdb.now") == v1);
  EXPECT_FALSE(exists(db + "fcdb.new"));
  EXPECT_TRUE(exists(db + "fcdb.new.gz")) << "the received file stays until the next download";

  // Most of the rest is taken by what a killed download left.
  const std::string part = "fcdb.new.part." + std::to_string(dead) + ".1";
  ASSERT_TRUE(kvt1test::WriteFileBytes(db + part, make_db("", 9, 150 * 1024)));
  const std::string v3 = make_db("2024010103", 3, 80 * 1024);  // does not shrink
  server_->ServeDatabase(kInfo, "2024010103", "/files/fcdb3.gz", v3);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
  EXPECT_TRUE(read_file(db + "fcdb.new") == v3);
  EXPECT_EQ(names_in(small), (std::set<std::string>{"fcdb.now", "fcdb.new"}));
  umount2(small.c_str(), MNT_DETACH);
}

// The process killed after each delta file and at points through the
// full download: the current file is whole, a .new present is the whole
// target (never an intermediate or partial file), and the next download
// gives the target.
TEST_F(DbDownload, KilledBetweenStepsLosesNothing) {
  const std::string v1 = make_db("2024010101", 1);
  const std::string v2 = next_db(v1, "2024010102", 2);
  const std::string v3 = next_db(v2, "2024010103", 3);
  const std::string v4 = next_db(v3, "2024010104", 4);
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "chain broken, full download" : "delta chain");
    auto prepare = [&] {
      server_->ClearRoutes();
      for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
      put("fcdb.now", v1);
      serve("2024010104", {v1, v2, v3, v4});
      if (broken) server_->SetFile("/delta/fcdb_2", kvt1test::ZlibCompress("broken"));
    };
    prepare();
    g_transfers.clear();
    g_kill_file = -1;
    ASSERT_EQ(fc_engine_download(handle_, 0, killing_callback, FC_DB_KIND_MAIN), 0);
    const std::vector<unsigned long> transfers = g_transfers;
    ASSERT_EQ(transfers.size(), broken ? 4u : 3u) << "the three deltas, then the full file when one is broken";
    // Each file at its first block, a third and two thirds through, and at its last.
    std::vector<std::pair<int, unsigned long>> points;
    for (size_t f = 0; f < transfers.size(); ++f)
      for (unsigned long at : {1ul, transfers[f] / 3, transfers[f] * 2 / 3, transfers[f]})
        if (at > 0 && (points.empty() || points.back() != std::make_pair(int(f + 1), at)))
          points.emplace_back(int(f + 1), at);
    for (const auto &point : points) {
      SCOPED_TRACE("file " + std::to_string(point.first) + " at " + std::to_string(point.second));
      prepare();
      int r = in_child([&] {
        g_transfers.clear();
        g_kill_file = point.first;
        g_kill_bytes = point.second;
        return fc_engine_download(handle_, 0, killing_callback, FC_DB_KIND_MAIN);
      });
      EXPECT_EQ(r, -SIGKILL);
      EXPECT_EQ(read_file(path("fcdb.now")), v1);
      if (exists(path("fcdb.new"))) {
        EXPECT_EQ(read_file(path("fcdb.new")), v4);
      }
      g_kill_file = -1;
      EXPECT_EQ(fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN), 0);
      EXPECT_EQ(read_file(path("fcdb.new")), v4);
      for (const char *left : {"fcdb.tmp", "fcdb.delta", "fcdb.patched", "fcdb.delta.gz", "fcdb.new.gz"}) {
        EXPECT_FALSE(exists(path(left))) << left;
      }
    }
  }
}

}  // namespace
