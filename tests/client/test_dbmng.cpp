// Database management through the client library against a real kvt1d:
// a download from the stand-in server, update and reload by each reload
// method while checks go on, old images with a dry run, and user database
// edits answered by the next check.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/stand_in_download_server.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::support_program;

const char kOld[] = "2024010101";
const char kNew[] = "2024020101";

std::string database(const char *version, int category) {
  urldb::UrlDbWriter w;
  w.version = version;
  w.add_domain("example.com", static_cast<int16_t>(category));
  testdb::Bytes b = w.build();
  return std::string(b.begin(), b.end());
}

// A daemon on the old database whose download server offers the new one.
struct managed_daemon {
  daemon_runner d;
  kvt1test::StandInDownloadServer server;
  bool start(const std::string &method, bool remove_old = false) {
    if (!server.Start()) return false;
    server.ServeDatabase("/fcdb/get.cgi", kNew, "/files/fcdb.gz", database(kNew, 11));
    std::ofstream(d.dir + "/db/fcdb.now", std::ios::binary) << database(kOld, 10);
    d.program = support_program("kvt1d_test_host");
    d.args = {d.conf_path, d.pid_path, "download_port=" + server.port_text()};
    d.set_conf("IPDB_ENABLE", "0");
    d.set_conf("FC_DL_PATH", "/fcdb/get.cgi");
    d.set_conf("FC_RELOAD_METHOD", method);
    d.set_conf("CAT_VERSIONSET", "LATEST");
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", remove_old ? "1" : "0");
    d.set_property("REMAINING_MMAP_FILE_COUNT", "1");
    d.set_property("FCDB_DELTA_UPDATE", "0");
    return d.start() && d.wait_trace("Successfully saved file.");
  }
  ~managed_daemon() {
    d.stop();
    server.Stop();
  }
};

std::string version_text(HCTE h) {
  char text[256] = {0};
  int size = sizeof text;
  return kvt1_check_dbversion(h, text, &size) == 0 ? std::string(text) : std::string("failed");
}

int category_of(HCTE h, const char *url) {
  category_result3_with_matching_info_s m;
  int rc = kvt1_check_url3_with_matching_info(h, url, 0, &m);
  if (rc != 0) return -rc;
  return m.count > 0 ? m.category[0] : 0;
}

std::vector<std::string> images(const std::string &db) {
  std::vector<std::string> out;
  std::string listing = kvt1test::files::read_file(db + "/meta.json");
  for (const char *name : {"fcdb.now.2024010101.001.map", "fcdb.now.2024020101.001.map"}) {
    struct stat st;
    if (stat((db + "/" + name).c_str(), &st) == 0) out.push_back(name);
  }
  return out;
}

// The checks of the trace between each pause of the queries and its
// resume: none, or the pause let a query run during the switch.
int checks_while_paused(const std::string &trace, int *pauses) {
  const std::string paused = "Queries paused: none runs until the workers resume", resumed = "Queries resume",
                    check = "url-src        = ";
  int during = 0;
  *pauses = 0;
  for (size_t at = trace.find(paused); at != std::string::npos; at = trace.find(paused, at + 1)) {
    ++*pauses;
    const size_t end = trace.find(resumed, at + paused.size());
    for (size_t c = trace.find(check, at); c != std::string::npos && c < end; c = trace.find(check, c + 1)) ++during;
  }
  return during;
}

// Each reload method switches to the downloaded database while other
// clients keep checking: every answer is the old or the new one, never a
// failure, once the update returned only the new one, and no check ran
// while the queries were paused for the switch.
TEST(Dbmng, DownloadUpdateAndReloadByEachMethodUnderCheckLoad) {
  for (const char *method : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("FC_RELOAD_METHOD ") + method);
    managed_daemon m;
    m.d.set_conf("TRACE_LOG_MAX", "1000000");  // the pauses and the checks in one file
    ASSERT_TRUE(m.start(method)) << m.d.trace();
    HCTE check = nullptr;
    ASSERT_EQ(kvt1_check_begin(m.d.conf_path.c_str(), 0, &check), 0);
    EXPECT_EQ(version_text(check).substr(0, 13), std::string("FC:") + kOld);

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, wrong{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t)
      checkers.emplace_back([&] {
        HCTE h = nullptr;
        if (kvt1_check_begin(m.d.conf_path.c_str(), 0, &h) != 0) {
          ++wrong;
          return;
        }
        while (!stop) {
          int c = category_of(h, "http://www.example.com/");
          if (c != 10 && c != 11) ++wrong;
          ++answers;
        }
        kvt1_check_end(h, 0);
      });

    HCTE mng = nullptr;
    ASSERT_EQ(kvt1_dbmng_begin(m.d.conf_path.c_str(), 0, &mng), 0);
    EXPECT_EQ(kvt1_dbmng_download(mng, 0), 0) << m.d.trace();
    // Downloaded, not yet in service.
    EXPECT_EQ(category_of(check, "http://www.example.com/"), 10);
    EXPECT_EQ(kvt1_dbmng_update(mng, KVT1_OPT_DBMNG_UPDATE_URLDB), 0) << m.d.trace();
    EXPECT_EQ(category_of(check, "http://www.example.com/"), 11);
    EXPECT_EQ(version_text(check).substr(0, 13), std::string("FC:") + kNew);
    // The server has nothing newer now.
    EXPECT_EQ(kvt1_dbmng_download(mng, 0), KVT1_RET_DL_NONEEDED);
    EXPECT_EQ(kvt1_dbmng_end(mng, 0), 0);

    stop = true;
    for (auto &t : checkers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(kvt1_check_end(check, 0), 0);
    // The switch's pause and resume reach the trace after the replies.
    ASSERT_TRUE(m.d.wait_trace("Queries resume"));
    int pauses = 0;
    EXPECT_EQ(checks_while_paused(m.d.trace(), &pauses), 0);
    EXPECT_GT(pauses, 0);
  }
}

TEST(Dbmng, OldImagesDryRunListsWhatTheRealRunDeletes) {
  managed_daemon m;
  ASSERT_TRUE(m.start("1"));
  const std::string db = m.d.dir + "/db";
  // Things that look like old images but are no build's: a link to a file
  // elsewhere, a directory, and a name not of the image form.
  const std::string outside = m.d.dir + "/precious";
  std::ofstream(outside) << "keep me";
  ASSERT_EQ(symlink(outside.c_str(), (db + "/fcdb.now.2000010101.001.map").c_str()), 0);
  ASSERT_EQ(mkdir((db + "/fcdb.now.2000010102.001.map").c_str(), 0755), 0);
  std::ofstream(db + "/fcdb.now.notes.map") << "x";
  std::ofstream(db + "/fcdb.now.2000010103.001.map.bak") << "x";

  HCTE mng = nullptr;
  ASSERT_EQ(kvt1_dbmng_begin(m.d.conf_path.c_str(), 0, &mng), 0);
  list_result_s *l = nullptr;
  // Only the current image: nothing to delete.
  EXPECT_EQ(kvt1_dbmng_del_old_mmap(mng, 1, &l), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(l, nullptr);

  ASSERT_EQ(kvt1_dbmng_download(mng, 0), 0);
  ASSERT_EQ(kvt1_dbmng_update(mng, KVT1_OPT_DBMNG_UPDATE_URLDB), 0);
  ASSERT_EQ(images(db), (std::vector<std::string>{"fcdb.now.2024010101.001.map", "fcdb.now.2024020101.001.map"}));

  const std::vector<std::string> want = {db + "/fcdb.now.2024010101.001.map"};
  auto rows = [](list_result_s *list) {
    std::vector<std::string> v;
    for (int i = 0; list && i < list->list_count; ++i) v.push_back(list->items[i]->columns[0]);
    return v;
  };
  ASSERT_EQ(kvt1_dbmng_del_old_mmap(mng, 1, &l), 0);
  EXPECT_EQ(rows(l), want);
  EXPECT_EQ(kvt1_dbmng_free_del_old_mmap(mng, l), 0);
  l = nullptr;
  EXPECT_EQ(images(db).size(), 2u) << "a dry run deletes nothing";

  ASSERT_EQ(kvt1_dbmng_del_old_mmap(mng, 0, &l), 0);
  EXPECT_EQ(rows(l), want);
  EXPECT_EQ(kvt1_dbmng_free_del_old_mmap(mng, l), 0);
  l = nullptr;
  EXPECT_EQ(images(db), (std::vector<std::string>{"fcdb.now.2024020101.001.map"}));
  EXPECT_EQ(kvt1_dbmng_del_old_mmap(mng, 0, &l), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(kvt1_dbmng_end(mng, 0), 0);

  EXPECT_EQ(kvt1test::files::read_file(outside), "keep me");
  struct stat st;
  EXPECT_EQ(lstat((db + "/fcdb.now.2000010101.001.map").c_str(), &st), 0);
  EXPECT_EQ(stat((db + "/fcdb.now.2000010102.001.map").c_str(), &st), 0);
  EXPECT_EQ(stat((db + "/fcdb.now.notes.map").c_str(), &st), 0);

  // The new database still answers.
  HCTE check = nullptr;
  ASSERT_EQ(kvt1_check_begin(m.d.conf_path.c_str(), 0, &check), 0);
  EXPECT_EQ(category_of(check, "http://www.example.com/"), 11);
  EXPECT_EQ(kvt1_check_end(check, 0), 0);
}

TEST(Dbmng, UserDatabaseEditsAreAnsweredAfterTheUpdate) {
  managed_daemon m;
  ASSERT_TRUE(m.start("2"));
  HCTE mng = nullptr;
  ASSERT_EQ(kvt1_dbmng_begin(m.d.conf_path.c_str(), 0, &mng), 0);
  ASSERT_EQ(kvt1_dbmng_open_usrdb(mng, 0), 0);
  struct {
    const char *url;
    int category, group, kind, result;
  } adds[] = {
      {"http://user.example/", 40, 0, 0, 0},
      {"http://other.example/path", 41, 1, 0, 0},
      {"http://", 40, 0, 0, KVT1_ERR_INVALIDURL},
      {"http://kind.example/", 40, 0, 2, KVT1_ERR_INVALIDPARAMETER},
      {"http://bad-category.example/", 0, 0, 0, KVT1_ERR_USRDB_INVALIDCATEGORY},
  };
  for (const auto &a : adds) {
    SCOPED_TRACE(a.url);
    std::vector<char> url(a.url, a.url + strlen(a.url) + 1);
    EXPECT_EQ(kvt1_dbmng_add_usrdb(mng, a.category, a.group, url.data(), a.kind), a.result);
  }
  ASSERT_EQ(kvt1_dbmng_close_usrdb(mng, 0), 0) << m.d.trace();
  ASSERT_EQ(kvt1_dbmng_update(mng, KVT1_OPT_DBMNG_UPDATE_USRDB), 0) << m.d.trace();
  EXPECT_EQ(kvt1_dbmng_end(mng, 0), 0);

  HCTE check = nullptr;
  ASSERT_EQ(kvt1_check_begin(m.d.conf_path.c_str(), 0, &check), 0);
  EXPECT_EQ(category_of(check, "http://user.example/"), 40);
  EXPECT_EQ(category_of(check, "http://other.example/path"), 41);
  EXPECT_EQ(category_of(check, "http://www.example.com/"), 10);
  EXPECT_NE(version_text(check).find(",SC:"), std::string::npos);
  EXPECT_EQ(kvt1_check_end(check, 0), 0);
}

// Killed at any point of an update, the daemon comes back on one whole
// database: the old version answering the old category, or the new one
// answering the new.
TEST(Dbmng, KilledDuringAnUpdateRestartsOnOneWholeDatabase) {
  for (int delay_ms : {0, 2, 10, 40}) {
    SCOPED_TRACE(delay_ms);
    managed_daemon m;
    ASSERT_TRUE(m.start("1"));
    HCTE mng = nullptr;
    ASSERT_EQ(kvt1_dbmng_begin(m.d.conf_path.c_str(), 0, &mng), 0);
    ASSERT_EQ(kvt1_dbmng_download(mng, 0), 0);
    std::thread update([&] { kvt1_dbmng_update(mng, KVT1_OPT_DBMNG_UPDATE_URLDB); });
    usleep(delay_ms * 1000);
    EXPECT_EQ(m.d.stop(9), -1);  // killed, not exited
    update.join();
    kvt1_dbmng_end(mng, 0);

    ASSERT_TRUE(m.d.start()) << m.d.trace();
    HCTE check = nullptr;
    ASSERT_EQ(kvt1_check_begin(m.d.conf_path.c_str(), 0, &check), 0);
    const std::string v = version_text(check).substr(0, 13);
    const int c = category_of(check, "http://www.example.com/");
    EXPECT_TRUE((v == std::string("FC:") + kOld && c == 10) || (v == std::string("FC:") + kNew && c == 11))
        << v << " " << c;
    EXPECT_EQ(kvt1_check_end(check, 0), 0);
  }
}

}  // namespace
