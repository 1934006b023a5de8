// kvt1dbmng as a process against a real kvt1d and a stand-in download
// server: argument and exit-status tables, a daemon that is not there,
// downloads and updates, old images, user-database input from standard
// input answered by the next check, and a download stopped or shut down
// half-way that leaves the installed database as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/stand_in_download_server.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::program_result;

const std::string kTool = std::string(KVT1_BINARY_DIR) + "/tools/kvt1dbmng";
const std::string kControl = std::string(KVT1_BINARY_DIR) + "/tools/kvt1tool";
const std::string kCheck = std::string(KVT1_BINARY_DIR) + "/tools/kvt1check";

std::string database(const char *version, int category) {
  urldb::UrlDbWriter w;
  w.version = version;
  w.add_domain("example.com", static_cast<int16_t>(category));
  for (int i = 0; i < 2000; ++i) w.add_domain("filler" + std::to_string(i) + ".example", 12);
  testdb::Bytes b = w.build();
  return std::string(b.begin(), b.end());
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Kvt1dbmng : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    server.ServeDatabase("/fcdb/get.cgi", "2024020101", "/files/fcdb.gz", database("2024020101", 11));
    std::ofstream(d.dir + "/db/fcdb.now", std::ios::binary) << database("2024010101", 10);
    d.program = kvt1test::support_program("kvt1d_test_host");
    d.args = {d.conf_path, d.pid_path, "download_port=" + server.port_text()};
    d.set_conf("IPDB_ENABLE", "0");
    d.set_conf("FC_DL_PATH", "/fcdb/get.cgi");
    d.set_conf("CAT_VERSIONSET", "LATEST");
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("FCDB_DELTA_UPDATE", "0");
    d.set_property("REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", "0");
    d.set_property("REMAINING_MMAP_FILE_COUNT", "1");
    ASSERT_TRUE(d.start()) << d.trace();
    ASSERT_TRUE(d.wait_trace("Successfully saved file.")) << d.trace();
    mkdir((d.dir + "/a").c_str(), 0755);
    mkdir((d.dir + "/b").c_str(), 0755);
  }
  void TearDown() override {
    if (d.running()) d.stop();
    server.Stop();
  }
  program_result run(const std::vector<std::string> &args, const std::string &input = std::string(),
                     const std::string &scratch = "/a") {
    std::vector<std::string> full{d.conf_path};
    full.insert(full.end(), args.begin(), args.end());
    return kvt1test::run_program(kTool, full, input, d.dir + scratch);
  }
  int checked_category(const std::string &url) {
    program_result r = kvt1test::run_program(kCheck, {d.conf_path, "check2"}, url + "\n", d.dir + "/b");
    size_t tab = r.out.find('\t');
    return tab == std::string::npos ? -1 : atoi(r.out.c_str() + tab + 1);
  }
  daemon_runner d;
  kvt1test::StandInDownloadServer server;
};

TEST_F(Kvt1dbmng, ArgumentsAndAnAbsentDaemon) {
  const std::string nosock = d.dir + "/nosock.conf";
  std::ofstream(nosock) << "SOCKET_NAME=" << d.dir << "/nobody.sock\n";
  const struct {
    std::vector<std::string> args;  // after the path
    bool absent;                    // against a daemon that is not there
    int status;
    const char *err_part;
  } cases[] = {
      {{}, false, 1, "Error invalid parameters.\n\nUsage: kvt1dbmng [path] [command] [option]\n"},
      {{"urldb_update", "bogus"}, false, 1, "Error invalid parameters.\n"},
      {{"urldb_clear_cachedb", "nodot"}, false, 1, "Error invalid parameters.\n"},
      {{"urldb_clear_cachedb", "a.example", "x"}, false, 1, "Error invalid parameters.\n"},
      {{"ipdb_clear_cachedb", "x"}, false, 1, "Error invalid parameters.\n"},
      {{"del_old_mmap", "now"}, false, 2, "Error invalid parameters.\n"},
      {{"frobnicate"}, false, 4, "Error unknown command ... frobnicate\n\nUsage:"},
      {{"frobnicate"}, false, 4, "Failed unknown command . argv[2]=frobnicate\n"},
      {{"urldb_update"}, true, 2, "Error Failed update DB ... "},
      {{"alldb_update"}, true, 2, "Error Failed update DB ... "},
      {{"stat_cachedb"}, true, 2, "Error Failed update DB ... "},
      {{"urldb_download"}, true, 3, "Error Failed download DB ... "},
      {{"ipdb_download2"}, true, 3, "Error Failed download DB ... "},
      {{"urldb_clear_cachedb", "all"}, true, 5, "Error Failed cachedb operation ... "},
      {{"ipdb_clear_cachedb"}, true, 5, "Error Failed cachedb operation ... "},
      {{"extra_download"}, true, 6, "Error Failed extra download DB ... "},
      {{"keyword_download"}, true, 7, "Error Failed keyword download DB ... "},
      {{"del_old_mmap"}, true, 2, "Error Failed delete old mmap files ... "},
      {{"make_usrdb"}, true, 4, "Error Failed make_usrdb DB ... "},
      {{"make_usrcategory"}, true, 4, "Error Failed make_usrcategory ... "},
  };
  for (const auto &c : cases) {
    std::vector<std::string> full{c.absent ? nosock : d.conf_path};
    full.insert(full.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    program_result r = kvt1test::run_program(kTool, full, std::string(), d.dir + "/a");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST_F(Kvt1dbmng, DownloadUpdateAndOldImages) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"urldb_download"}, 0, "Success DB download .\n", ""},
      {{"urldb_update"}, 0, "Success DB update .\n", ""},
      {{"urldb_download"}, 0, "No need to download db .\n", ""},
      // The second form tells the code and fails, without a stderr line.
      {{"urldb_download2"}, 3, "No need to download db ... 3 , KVT1_RET_DL_NONEEDED\n", ""},
      {{"del_old_mmap", "dry_run"}, 0, "dry-run-mode\n" + d.dir + "/db/fcdb.now.2024010101.001.map\nSuccess.\n", ""},
      {{"del_old_mmap"}, 0, d.dir + "/db/fcdb.now.2024010101.001.map\nSuccess.\n", ""},
      {{"del_old_mmap", "dry_run"}, 0, "Not exists deleted mmap file\n\n", ""},
      // Without hybrid mode there are no result caches.
      {{"urldb_clear_cachedb", "all"}, 5, "", "Error Failed cachedb operation ... KVT1_ERR_NOTIMPL\n"},
      // With the IP database off, requests of bit 0x20 and above are
      // answered 0 with the refusal in the reply body only.
      {{"ipdb_clear_cachedb"}, 0, "Success clear cachedb .\n", ""},
      {{"stat_cachedb"}, 0, "Success stat cachedb .\n", ""},
      // An update of the IP database that is not in use is no success.
      {{"ipdb_update"}, 2, "", "Error Failed update DB ... KVT1_ERR_INVALIDPARAMETER\n"},
      // Everything in use: the URL databases.
      {{"alldb_update"}, 0, "Success DB update .\n", ""},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : ""));
    program_result r = run(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    if (s.err.empty())
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    else
      EXPECT_TRUE(ends_with(r.err, s.err)) << r.err;
  }
  EXPECT_EQ(checked_category("http://www.example.com/"), 11);
}

TEST_F(Kvt1dbmng, UserDatabaseFromStandardInput) {
  const std::string long_url = "http://" + std::string(300, 'a') + ".example/";
  program_result r = run({"make_usrdb"},
                         "ADD\t40\t0\thttp://user.example/\n"
                         "HASH\t65535\n"
                         "\n"
                         "ADD\t41\t0\thttp://two.example/\r\n"
                         "ADD\t42\t0\t" +
                             long_url +
                             "\n"
                             "ADD\t43\t0\thttp://never.example/\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The bad hash line is skipped, the long address stops the reading.
  EXPECT_NE(r.err.find("Failed invalid format. line[2]=HASH"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed url length is invalid. line[5]=ADD"), std::string::npos) << r.err;
  r = run({"urldb_update", "usrdb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(checked_category("http://user.example/"), 40);
  EXPECT_EQ(checked_category("http://two.example/"), 41);
  EXPECT_NE(checked_category("http://never.example/"), 43);

  // An empty line ends the reading; the lines before it are committed.
  r = run({"make_usrcategory"}, "I\t40\tMine\tMy own\tnone\nI\t41\tTwo\ta\tb\n\nI\t42\tLate\ta\tb\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Failed invalid format. line[3]="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("add_usrcategory"), std::string::npos) << r.err;
  // The daemon refuses an empty id: reading stops there.
  r = run({"make_usrcategory"}, "I\t\tEmpty id\tx\ty\nI\t43\tNever\ta\tb\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Failed kvt1_dbmng_add_usrcategory ... 65597 , KVT1_ERR_USRDB_INVALIDCATEGORY"),
            std::string::npos)
      << r.err;
}

// A database file whose record list is missing or cut fails the update
// with the file's code and a log line; the image in use keeps answering.
TEST_F(Kvt1dbmng, DatabaseFileWithoutItsRecordListFailsTheUpdate) {
  const std::string good = database("2024030101", 12);
  const struct {
    const char *what;
    std::string bytes;
  } files[] = {
      {"cut to its 44-byte head", good.substr(0, 44)},
      {"bytes 44-63 zeroed", std::string(good).replace(44, 20, 20, '\0')},
      {"first record marker damaged", std::string(good).replace(46, 1, "O")},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.what);
    std::ofstream(d.dir + "/db/fcdb.now", std::ios::binary) << f.bytes;
    program_result r = run({"urldb_update", "hvdb"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ends_with(r.err, "Error Failed update DB ... KVT1_ERR_DBFILEINVALID\n")) << r.err;
    EXPECT_EQ(checked_category("http://www.example.com/"), 10);
  }
  EXPECT_TRUE(d.wait_trace("URL data file (" + d.dir + "/db/fcdb.now) has no hash_idx and hash_info record"));
}

// A link planted where a download is written is not followed: the
// download fails with a log line, the link's target keeps its bytes and a
// dangling link creates nothing; without the link the download works.
TEST_F(Kvt1dbmng, DownloadDoesNotFollowALinkAtItsFile) {
  const std::string db = d.dir + "/db";
  const std::string target = d.dir + "/precious";
  std::ofstream(target) << "precious\n";
  for (const std::string &to : {target, d.dir + "/created"}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(symlink(to.c_str(), (db + "/fcdb.new.gz").c_str()), 0);
    program_result r = run({"urldb_download"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    unlink((db + "/fcdb.new.gz").c_str());
  }
  EXPECT_EQ(kvt1test::files::read_file(target), "precious\n");
  struct stat st;
  EXPECT_NE(lstat((d.dir + "/created").c_str(), &st), 0);
  EXPECT_TRUE(d.wait_trace("Failed open file. path = " + db + "/fcdb.new.gz , errno = " + std::to_string(ELOOP)));
  program_result r = run({"urldb_download"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A download stopped half-way, by the control tool or by a shut-down,
// leaves the installed database and meta.json as they were.
TEST_F(Kvt1dbmng, StoppedDownloadsChangeNothing) {
  server.SetFault("/files/fcdb.gz", kvt1test::Fault::kSlowBody);
  const std::string db = d.dir + "/db";
  const std::string meta = kvt1test::files::read_file(db + "/meta.json");
  const std::string file = kvt1test::files::read_file(db + "/fcdb.now");
  for (const char *stop : {"dlstop", "shutdown"}) {
    SCOPED_TRACE(stop);
    if (!d.running()) {
      ASSERT_TRUE(d.start()) << d.trace();
    }
    program_result dl;
    std::thread t([&] { dl = run({"urldb_download"}); });
    EXPECT_TRUE(d.wait_trace(" , file = [")) << d.trace();
    usleep(200 * 1000);
    program_result c = kvt1test::run_program(kControl, {d.conf_path, stop}, "", d.dir + "/b");
    EXPECT_EQ(c.status, 0) << c.err;
    t.join();
    if (std::string(stop) == "dlstop") {
      EXPECT_EQ(dl.status, 0) << dl.err;
      EXPECT_EQ(dl.out, "Cancel DB download .\n");
    } else {
      EXPECT_EQ(d.wait_exit(), 0);
    }
    EXPECT_EQ(kvt1test::files::read_file(db + "/meta.json"), meta);
    EXPECT_EQ(kvt1test::files::read_file(db + "/fcdb.now"), file);
  }
  // The restarted daemon answers from the database it had.
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_EQ(checked_category("http://www.example.com/"), 10);
}

}  // namespace
