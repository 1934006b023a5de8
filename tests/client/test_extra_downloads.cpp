// Extra-data and keyword-database downloads through the client library
// against a real kvt1d and the stand-in download server, with archives made
// by the real tar and keyword files by the real `openssl enc`: the files
// installed, the keyword database answering after the update, and a
// failing server or a bad file leaving what was installed as it was while
// the request reports the failure.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/stand_in_download_server.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"
#include "support/wait.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::Fault;
using kvt1test::Route;
namespace files = kvt1test::files;

const char kPhrase[] = "Kw-Test-0042";
// URL category 100 of example.com gets IAB 3.12 and these ratings.
// The keyword database the daemon begins on (it does not begin without one).
const char kKeywordJsonInitial[] = R"({"version": "2024052000",
  "100": {"default_category": "2", "content_rating": "1", "non_standard": "0", "illegal_content": "0",
          "brand_safe": "5", "sub_categories": []}})";
const char kKeywordJson[] = R"({"version": "2024052001",
  "100": {"default_category": "3.12", "content_rating": "2", "non_standard": "1", "illegal_content": "0",
          "brand_safe": "7", "sub_categories": []}})";
const char kKeywordJsonNext[] = R"({"version": "2024052002",
  "100": {"default_category": "4", "content_rating": "3", "non_standard": "0", "illegal_content": "1",
          "brand_safe": "6", "sub_categories": []}})";

int sh(const std::string &cmd) { return system(cmd.c_str()); }

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every regular file below dir (relative name -> bytes; images, which no
// step here rewrites, by their size only).
std::map<std::string, std::string> tree(const std::string &dir, const std::string &prefix = "") {
  std::map<std::string, std::string> out;
  for (const std::string &n : files::list_dir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto &kv : tree(p, prefix + n + "/")) out.insert(kv);
    } else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".map") == 0) {
      out[prefix + n] = "image of " + std::to_string(st.st_size) + " bytes";
    } else {
      out[prefix + n] = files::read_file(p);
    }
  }
  return out;
}

// Names whose bytes differ, or that are in one tree only.
std::vector<std::string> changed(const std::map<std::string, std::string> &now,
                                 const std::map<std::string, std::string> &before) {
  std::vector<std::string> out;
  for (const auto &kv : now) {
    auto it = before.find(kv.first);
    if (it == before.end())
      out.push_back("new " + kv.first);
    else if (it->second != kv.second)
      out.push_back("changed " + kv.first);
  }
  for (const auto &kv : before)
    if (!now.count(kv.first)) out.push_back("gone " + kv.first);
  return out;
}

struct extra_daemon {
  daemon_runner d;
  kvt1test::StandInDownloadServer server;
  std::string work;  // archives are made here
  std::string db;

  bool start() {
    work = files::make_temp_dir("kvt1_extra_work_XXXXXX");
    db = d.dir + "/db";
    if (work.empty() || !server.Start()) return false;
    urldb::UrlDbWriter w;
    w.version = "2024010101";
    w.add_domain("example.com", 100);
    if (!w.write(db + "/fcdb.now")) return false;
    urldb::UrlDbWriter user;
    user.version = "2024010102";
    user.add_domain("user.example", 40);
    if (!user.write(db + "/scdb.now")) return false;
    files::write_file(db + "/keyworddb", keyword_file(kKeywordJsonInitial));
    d.program = kvt1test::support_program("kvt1d_test_host");
    d.args = {d.conf_path, d.pid_path, "download_port=" + server.port_text()};
    d.set_conf("IPDB_ENABLE", "0");
    d.set_conf("CAT_VERSIONSET", "LATEST");
    d.set_conf("X_KEYWORDDB_ENABLE", "1");
    d.set_conf("KWDB_PASSWORD", kPhrase);
    d.set_conf("KYWD_DL_PATH", "/kwdb");
    d.set_conf("EXTRA_DL_PATH", "/extra/");
    d.set_conf("EXTRA_DL_LANG", "ja,en");
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("FCDB_DELTA_UPDATE", "0");
    return d.start() && d.wait_trace("Successfully saved file.");
  }
  ~extra_daemon() {
    d.stop();
    server.Stop();
    if (!work.empty()) files::remove_tree(work);
  }

  // A gzip tar of the members (relative name -> bytes), in name order.
  std::string archive(const std::map<std::string, std::string> &members) {
    const std::string src = work + "/src";
    sh("rm -rf '" + src + "' && mkdir -p '" + src + "'");
    std::string list;
    for (const auto &m : members) {
      const std::string p = src + "/" + m.first;
      sh("mkdir -p \"$(dirname '" + p + "')\"");
      files::write_file(p, m.second);
      list += " '" + m.first + "'";
    }
    const std::string out = work + "/out.tgz";
    EXPECT_EQ(sh("/usr/bin/tar -czf '" + out + "' -C '" + src + "'" + list), 0);
    return files::read_file(out);
  }

  // The keyword file as the publisher makes it (salted, MD5 key derivation).
  std::string keyword_file(const std::string &json, const std::string &phrase = kPhrase) {
    files::write_file(work + "/kw.json", json);
    files::write_file(work + "/kw.pass", phrase + "\n");
    EXPECT_EQ(sh("openssl enc -aes-256-cbc -md md5 -salt -pass file:'" + work + "/kw.pass' -in '" + work +
                 "/kw.json' -out '" + work + "/kw.enc' 2>/dev/null"),
              0);
    return files::read_file(work + "/kw.enc");
  }

  void serve_keyword(const std::string &version, const std::string &archive_bytes) {
    server.SetInfoAnswer("/kwdb/get.cgi", 0, {version, server.BaseUrl() + "/files/kw.tgz"}, 80);
    server.SetFile("/files/kw.tgz", archive_bytes);
  }
  void serve_extra(const std::string &lang, const std::string &version, const std::string &archive_bytes) {
    const std::string file = "/files/extra_" + lang + ".tgz";
    server.SetInfoAnswer("/extra/" + lang + "/get.cgi", 0, {version, server.BaseUrl() + file}, 70);
    server.SetFile(file, archive_bytes);
  }
  std::map<std::string, std::string> extra_files(const std::string &lang, const std::string &tag) {
    return {{"uc.conf." + lang, "conf " + tag + "\n"},
            {lang + "_db/urldb.r.cat", "cat " + tag + "\n"},
            {lang + "_db/urldb.r.db", std::string(5000, tag[0])}};
  }
};

// What the keyword database adds to example.com's answer: IAB tier 1, two
// ratings and the keyword flag; zeros without a keyword database.
struct keyword_answer {
  int rc, t1, content_rating, brand_safe, keyword_flag;
  bool operator==(const keyword_answer &o) const {
    return rc == o.rc && t1 == o.t1 && content_rating == o.content_rating && brand_safe == o.brand_safe &&
           keyword_flag == o.keyword_flag;
  }
};
std::ostream &operator<<(std::ostream &os, const keyword_answer &a) {
  return os << "{rc " << a.rc << ", t1 " << a.t1 << ", rating " << a.content_rating << ", brand " << a.brand_safe
            << ", flag " << a.keyword_flag << "}";
}

keyword_answer ask(const daemon_runner &d) {
  HCTE h = nullptr;
  if (kvt1_check_begin(d.conf_path.c_str(), 0, &h) != 0) return {-1, 0, 0, 0, 0};
  category_result3_with_iab_rev2_s r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  keyword_answer a{kvt1_check_url3_with_iab_rev2(h, "http://www.example.com/", 0x30000000, &r), 0, 0, 0, 0};
  if (a.rc == 0 && r.count > 0)
    a = {0, r.iab_t1_category[0], r.zol_content_rating[0], r.zol_brand_safe[0], r.flag[0] & 0x1};
  kvt1_check_end(h, 0);
  return a;
}

std::string version_text(const daemon_runner &d) {
  HCTE h = nullptr;
  if (kvt1_check_begin(d.conf_path.c_str(), 0, &h) != 0) return "no session";
  char text[256] = {0};
  int size = sizeof text;
  std::string v = kvt1_check_dbversion(h, text, &size) == 0 ? text : "failed";
  kvt1_check_end(h, 0);
  return v;
}

struct dbmng_session {
  HCTE h = nullptr;
  explicit dbmng_session(const daemon_runner &d) { EXPECT_EQ(kvt1_dbmng_begin(d.conf_path.c_str(), 0, &h), 0); }
  ~dbmng_session() {
    if (h) kvt1_dbmng_end(h, 0);
  }
};

const keyword_answer kInitialKeyword{0, 2, 1, 5, 1};
const keyword_answer kFirstKeyword{0, 3, 2, 7, 1};
const keyword_answer kNextKeyword{0, 4, 3, 6, 1};

TEST(ExtraDownloads, KeywordDatabaseInstalledAndAnsweringAfterTheUpdate) {
  extra_daemon x;
  ASSERT_TRUE(x.start()) << x.d.trace();
  EXPECT_EQ(ask(x.d), kInitialKeyword);
  x.serve_keyword("2024052001", x.archive({{"keyworddb", x.keyword_file(kKeywordJson)}}));
  dbmng_session m(x.d);
  ASSERT_EQ(kvt1_dbmng_keyword_download(m.h, 0), 0) << x.d.trace();
  EXPECT_EQ(files::read_file(x.db + "/keyworddb.info"), "2024052001\n");
  EXPECT_FALSE(exists(x.db + "/keyworddb.new.tgz"));
  // Downloaded, not yet read: the answer is unchanged until the update.
  EXPECT_EQ(ask(x.d), kInitialKeyword);
  ASSERT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), 0) << x.d.trace();
  EXPECT_EQ(ask(x.d), kFirstKeyword);
  EXPECT_NE(version_text(x.d).find("KW:2024052001"), std::string::npos) << version_text(x.d);
  // The same version again: nothing to fetch, nothing changes.
  x.server.ClearRequests();
  EXPECT_EQ(kvt1_dbmng_keyword_download(m.h, 0), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(x.server.Requests().size(), 1u);
  EXPECT_EQ(ask(x.d), kFirstKeyword);
}

TEST(ExtraDownloads, ExtraDataInstalledPerLanguageAndNotFetchedTwice) {
  extra_daemon x;
  ASSERT_TRUE(x.start()) << x.d.trace();
  x.serve_extra("ja", "2024060101", x.archive(x.extra_files("ja", "j1")));
  x.serve_extra("en", "2024060102", x.archive(x.extra_files("en", "e1")));
  dbmng_session m(x.d);
  ASSERT_EQ(kvt1_dbmng_extra_download(m.h, 0), 0) << x.d.trace();
  std::map<std::string, std::string> want;
  for (auto &kv : x.extra_files("ja", "j1")) want[kv.first] = kv.second;
  for (auto &kv : x.extra_files("en", "e1")) want[kv.first] = kv.second;
  want["uc.info.ja"] = "2024060101\n";
  want["uc.info.en"] = "2024060102\n";
  EXPECT_EQ(tree(x.db + "/classifier"), want);
  EXPECT_EQ(kvt1_dbmng_extra_download(m.h, 0), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(tree(x.db + "/classifier"), want);
  // One language newer: only it is replaced.
  x.serve_extra("en", "2024060201", x.archive(x.extra_files("en", "e2")));
  ASSERT_EQ(kvt1_dbmng_extra_download(m.h, 0), 0) << x.d.trace();
  for (auto &kv : x.extra_files("en", "e2")) want[kv.first] = kv.second;
  want["uc.info.en"] = "2024060201\n";
  EXPECT_EQ(tree(x.db + "/classifier"), want);
}

// Each way the server or the file can fail, for both downloads: the request
// reports a failure, the installed files stay byte for byte, and the
// keyword database that answered before still answers.
TEST(ExtraDownloads, FailingServerLeavesTheInstalledFilesAndReportsFailure) {
  extra_daemon x;
  ASSERT_TRUE(x.start()) << x.d.trace();
  const std::string good_kw = x.archive({{"keyworddb", x.keyword_file(kKeywordJson)}});
  x.serve_keyword("2024052001", good_kw);
  x.serve_extra("ja", "2024060101", x.archive(x.extra_files("ja", "j1")));
  x.serve_extra("en", "2024060102", x.archive(x.extra_files("en", "e1")));
  {
    dbmng_session m(x.d);
    ASSERT_EQ(kvt1_dbmng_keyword_download(m.h, 0), 0) << x.d.trace();
    ASSERT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), 0) << x.d.trace();
    ASSERT_EQ(kvt1_dbmng_extra_download(m.h, 0), 0) << x.d.trace();
  }
  ASSERT_EQ(ask(x.d), kFirstKeyword);
  const auto installed = tree(x.db);

  const std::string next_kw = x.archive({{"keyworddb", x.keyword_file(kKeywordJsonNext)}});
  const std::string next_ja = x.archive(x.extra_files("ja", "j2"));
  const std::string not_gzip = std::string(3000, '\x5a');
  struct failure {
    const char *name;
    bool bad_info;  // the information answer is replaced by `info`
    Route info;
    std::string archive;  // the file the info names
    Fault file_fault;
    int file_status;
  };
  const failure cases[] = {
      {"information 404", true, Route{404, 0, "", Fault::kNone}, next_kw, Fault::kNone, 200},
      {"information result code 101", true, Route{200, 101, "", Fault::kNone}, next_kw, Fault::kNone, 200},
      {"information cut", true, Route{200, 0, "", Fault::kShortBody}, next_kw, Fault::kNone, 200},
      {"archive 404", false, Route{}, next_kw, Fault::kNone, 404},
      {"archive cut", false, Route{}, next_kw, Fault::kShortBody, 200},
      {"archive closed after the headers", false, Route{}, next_kw, Fault::kCloseAfterHeaders, 200},
      {"archive not gzip", false, Route{}, not_gzip, Fault::kNone, 200},
  };
  for (const bool keyword : {true, false}) {
    for (const failure &c : cases) {
      SCOPED_TRACE(std::string(keyword ? "keyword: " : "extra: ") + c.name);
      const std::string info_path = keyword ? "/kwdb/get.cgi" : "/extra/ja/get.cgi";
      const std::string file_path = keyword ? "/files/kw.tgz" : "/files/extra_ja.tgz";
      const std::string body = keyword ? c.archive : (c.archive == next_kw ? next_ja : c.archive);
      if (keyword)
        x.serve_keyword("2024052002", body);
      else
        x.serve_extra("ja", "2024060201", body);
      if (c.bad_info) {
        Route r = c.info;
        if (r.fault == Fault::kShortBody) r.body = "2024052002\r\n" + x.server.BaseUrl() + file_path + "\r\n";
        x.server.SetRoute(info_path, r, keyword ? 80 : 70);
      }
      Route f{c.file_status, 0, body, c.file_fault};
      x.server.SetRoute(file_path, f);
      {
        dbmng_session m(x.d);
        const int rc = keyword ? kvt1_dbmng_keyword_download(m.h, 0) : kvt1_dbmng_extra_download(m.h, 0);
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, KVT1_RET_DL_NONEEDED);
        // The keyword update that follows still answers from what was there.
        if (keyword) EXPECT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), 0) << x.d.trace();
      }
      // A transfer cut short may leave its pending archive behind; it is
      // never unpacked (the completion acts only on a download that
      // succeeded) and the next download writes it anew.
      std::vector<std::string> diff = changed(tree(x.db), installed);
      diff.erase(std::remove(diff.begin(), diff.end(), keyword ? "new keyworddb.new.tgz" : "new classifier/new_ja.tgz"),
                 diff.end());
      EXPECT_EQ(diff, std::vector<std::string>{});
      EXPECT_EQ(ask(x.d), kFirstKeyword);
    }
  }

  // A keyword file that does not decrypt with the deployment's pass phrase
  // is downloaded and unpacked (nothing checks it before it is read), but
  // the update reading it fails: the request reports the failure and the
  // keyword database in service stays.
  x.serve_keyword("2024052003", x.archive({{"keyworddb", x.keyword_file(kKeywordJsonNext, "other-phrase")}}));
  dbmng_session m(x.d);
  ASSERT_EQ(kvt1_dbmng_keyword_download(m.h, 0), 0) << x.d.trace();
  EXPECT_EQ(files::read_file(x.db + "/keyworddb.info"), "2024052003\n");
  EXPECT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), KVT1_ERR_DBFILEINVALID);
  EXPECT_EQ(ask(x.d), kFirstKeyword);
  EXPECT_NE(version_text(x.d).find("KW:2024052001"), std::string::npos) << version_text(x.d);
  // A good file after it is taken as usual.
  x.serve_keyword("2024052004", next_kw);
  ASSERT_EQ(kvt1_dbmng_keyword_download(m.h, 0), 0) << x.d.trace();
  ASSERT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), 0) << x.d.trace();
  EXPECT_EQ(ask(x.d), kNextKeyword);
}

// The update step answers a failed keyword read with 0 and the failure in
// its body (the user's and URL's steps had succeeded); the reload that the
// client sends next fails with it, so the call fails as a whole.
TEST(ExtraDownloads, FailedKeywordUpdateFailsTheReloadNotTheUpdateStep) {
  extra_daemon x;
  ASSERT_TRUE(x.start()) << x.d.trace();
  files::write_file(x.db + "/keyworddb", "not a keyword database, not even encrypted");
  kvt1test::packet_client c;
  kvt1test::packet_reply r;
  ASSERT_TRUE(c.connect(x.d.socket_path));
  ASSERT_TRUE(c.send_request(10, 0, 0));
  ASSERT_EQ(c.read_reply(r), kvt1test::read_status::reply);
  ASSERT_TRUE(c.send_request(12, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB, 0));
  kvt1test::packet_reply up;
  ASSERT_EQ(c.read_reply(up), kvt1test::read_status::reply);
  EXPECT_EQ(up.param1, 0);
  EXPECT_EQ(up.param2, 0);
  ASSERT_EQ(up.body.size(), 32u);
  int32_t fields[8];
  memcpy(fields, up.body.data(), sizeof fields);
  EXPECT_EQ(fields[2], KVT1_OPT_DBMNG_UPDATE_KEYWORDDB);
  const int keyword_result = fields[6];
  EXPECT_EQ(keyword_result, KVT1_ERR_DBFILEINVALID);
  ASSERT_TRUE(c.send_request(13, up.param1, up.param2, up.body));
  kvt1test::packet_reply rl;
  ASSERT_EQ(c.read_reply(rl), kvt1test::read_status::reply);
  EXPECT_EQ(rl.param1, keyword_result);
  c.close();

  dbmng_session m(x.d);
  EXPECT_EQ(kvt1_dbmng_update(m.h, KVT1_OPT_DBMNG_UPDATE_KEYWORDDB), keyword_result);
  EXPECT_EQ(ask(x.d), kInitialKeyword);
}

// The download-stop tool command ends a slow extra-data download early; the
// job still answers, and the next download runs to its end.
TEST(ExtraDownloads, StopCommandEndsASlowExtraDownload) {
  extra_daemon x;
  ASSERT_TRUE(x.start()) << x.d.trace();
  x.serve_extra("en", "2024060102", x.archive(x.extra_files("en", "e1")));
  // The archive of random bytes does not shrink: 400 pieces, 50 ms apart.
  sh("head -c 25600 /dev/urandom > '" + x.work + "/rand'");
  x.serve_extra("ja", "2024060101", x.archive({{"uc.conf.ja", files::read_file(x.work + "/rand")}}));
  x.server.SetFault("/files/extra_ja.tgz", Fault::kSlowBody);

  std::atomic<int> rc{-1};
  std::thread download([&] {
    dbmng_session m(x.d);
    rc = kvt1_dbmng_extra_download(m.h, 0);
  });
  // Once the archive is on its way, stop it from a check session.
  ASSERT_TRUE(kvt1test::eventually([&] {
    for (const auto &q : x.server.Requests())
      if (q.path == "/files/extra_ja.tgz") return true;
    return false;
  }));
  kvt1test::packet_client c;
  kvt1test::packet_reply r;
  ASSERT_TRUE(c.connect(x.d.socket_path));
  ASSERT_TRUE(c.send_request(4, 0, 0));
  ASSERT_EQ(c.read_reply(r), kvt1test::read_status::reply);
  ASSERT_TRUE(c.send_request(19, 3, 0));
  ASSERT_EQ(c.read_reply(r), kvt1test::read_status::reply);
  download.join();
  EXPECT_EQ(rc.load(), KVT1_RET_DL_CANCEL);
  EXPECT_FALSE(exists(x.db + "/classifier/uc.conf.ja"));
  EXPECT_FALSE(exists(x.db + "/classifier/uc.info.ja"));

  x.server.SetFault("/files/extra_ja.tgz", Fault::kNone);
  dbmng_session m(x.d);
  EXPECT_EQ(kvt1_dbmng_extra_download(m.h, 0), 0) << x.d.trace();
  EXPECT_EQ(files::read_file(x.db + "/classifier/uc.conf.ja"), files::read_file(x.work + "/rand"));
}

}  // namespace
