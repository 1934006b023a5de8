// Installation, image update and image files, and a whole update from
// download to reload against the stand-in download server. Images are at
// least 128 MiB, so each case builds only the few it needs and removes
// them again.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <picojson.h>

#include "common/handle.h"
#include "common/tools.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/image_format.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/download_client.h"
#include "engines/meta_json.h"
#include "kvt1.h"
#include "support/engine_fixture.h"
#include "support/ip_db_writer.h"
#include "support/log_capture.h"
#include "support/stand_in_download_server.h"
#include "support/url_db_writer.h"

using kvt1test::Fault;
using kvt1test::StandInDownloadServer;
using kvt1test::e2e::exists;
using kvt1test::e2e::names_in;
using kvt1test::e2e::read_file;

namespace {

const char kInfo[] = "/fcdb/get.cgi";
const char kIpInfo[] = "/ipdb/get.cgi";
const char kSmallInfo[] = "/small/get.cgi";

// A URL database whose hosts answer the given categories.
std::string url_db(const std::string &version, const std::vector<std::pair<std::string, int>> &hosts) {
  urldb::UrlDbWriter w;
  w.version = version;
  for (const auto &h : hosts) w.add_domain(h.first, static_cast<int16_t>(h.second));
  testdb::Bytes b = w.build();
  return std::string(b.begin(), b.end());
}

std::string ip_db(const std::string &version, uint16_t category) {
  testdb::IpDbWriter w;
  testdb::Ipv4SingleRow row;
  row.address = {10, 1, 2, 3};
  row.answer.category = category;
  w.v4_single.push_back(row);
  testdb::Bytes b = testdb::build_db_file(w.file_spec(version));
  return std::string(b.begin(), b.end());
}

int first_byte(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  int c = fgetc(f);
  fclose(f);
  return c;
}

std::string member(const picojson::value &meta, const char *name) {
  if (!meta.is<picojson::object>()) return "<not an object>";
  const auto &o = meta.get<picojson::object>();
  auto it = o.find(name);
  if (it == o.end()) return "<absent>";
  if (it->second.is<picojson::null>()) return "<null>";
  return it->second.is<std::string>() ? it->second.get<std::string>() : "<not a text>";
}

picojson::value empty_meta() { return picojson::value(picojson::object()); }

int match(const std::string &url) {
  CUrlComponents u;
  u.set(url, false, false, false, true);
  url_match3_r_ r;
  memset(&r, 0, sizeof(r));
  return fc_engine_state().csmatch->url_match3(url.c_str(), 0, &r, u);
}

std::string dbversion(handle_t_ *h, bool ip = false) {
  char buf[64];
  int len = sizeof(buf);
  int r = ip ? fc_engine_ipdbversion(h, buf, &len) : fc_engine_dbversion(h, buf, &len);
  if (r != 0) return "<error " + std::to_string(r) + ">";
  return buf;
}

class DbUpdate : public kvt1test::StandInServerTest {
 protected:
  static void SetUpTestSuite() {
    StandInServerTest::SetUpTestSuite();
    fc_engine_init(0);
    fc_engine_init_ipdb(0);
  }
  static void TearDownTestSuite() {
    fc_engine_uninit(0);
    fc_engine_uninit_ipdb(0);
    StandInServerTest::TearDownTestSuite();
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kvt1_dbup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    handle_ = create_handle();
    ASSERT_NE(handle_, nullptr);
    snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", dir_.c_str());
    snprintf(handle_->URLDB_ENABLE, sizeof(handle_->URLDB_ENABLE), "1");
    snprintf(handle_->IPDB_ENABLE, sizeof(handle_->IPDB_ENABLE), "1");
    snprintf(handle_->IGNORE_PROTOCOL_PORT_MATCHING, sizeof(handle_->IGNORE_PROTOCOL_PORT_MATCHING), "0");
    conf_ = kvt1test::NewStandInEngineConf();
    ASSERT_NE(conf_, nullptr);
    snprintf(conf_->FC_DL_PATH, sizeof(conf_->FC_DL_PATH), "%s", kInfo);
    snprintf(conf_->FC_DL_PATH_IPDB, sizeof(conf_->FC_DL_PATH_IPDB), "%s", kIpInfo);
    snprintf(conf_->FC_PLACE, sizeof(conf_->FC_PLACE), "test");
    snprintf(conf_->FC_RELOAD_METHOD, sizeof(conf_->FC_RELOAD_METHOD), "1");
    snprintf(conf_->X_FC_UNSUPPORTED_URL_CHECK_ENABLE, sizeof(conf_->X_FC_UNSUPPORTED_URL_CHECK_ENABLE), "0");
    snprintf(conf_->X_KEYWORDDB_ENABLE, sizeof(conf_->X_KEYWORDDB_ENABLE), "0");
    snprintf(conf_->X_IPDB_PRIVATE_IP_CHECK_ENABLE, sizeof(conf_->X_IPDB_PRIVATE_IP_CHECK_ENABLE), "0");
    snprintf(conf_->CAT_VERSIONSET, sizeof(conf_->CAT_VERSIONSET), "LATEST");
    handle_->fc_conf = conf_;
    fc_engine_set_enabled_db(handle_, 0);
    fc_engine_state().enable_smalldb = false;
    snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "1");
    ResetServer();
  }

  void TearDown() override {
    fc_engine_end(handle_, 0);
    fc_engine_end_ipdb(handle_, 0);
    free_handle(handle_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void put(const std::string &name, const std::string &bytes) {
    ASSERT_TRUE(kvt1test::WriteFileBytes(path(name), bytes));
  }
  std::vector<std::string> images(const char *prefix) {
    std::string d = dir_, p = prefix;
    std::vector<std::string> names;
    tools_dbmng_mmap_files(d, p, names);
    return names;
  }
  void remove_images() {
    for (const auto &n : names_in(dir_)) {
      if (n.find(".map") != std::string::npos) unlink(path(n).c_str());
    }
  }
  // The update as the host runs it: the engine step, then meta.json saved.
  int update_and_save(picojson::value *meta) {
    int r = fc_engine_update(handle_, 0, meta);
    if (meta_json_save(dir_.c_str(), meta) != 0) return -1;
    return r;
  }
  template <class Kind>
  int update_and_save(picojson::value *meta, const Kind &k) {
    int r = k.kind == FC_DB_KIND_IP ? fc_engine_update_ipdb(handle_, 0x1000, meta)
                                    : fc_engine_update(handle_, k.kind == FC_DB_KIND_SMALL ? 0x8 : 0x1, meta);
    if (meta_json_save(dir_.c_str(), meta) != 0) return -1;
    return r;
  }
  int in_child(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
  }
  // Every image under a final name is whole and READY.
  void expect_only_ready_images() {
    for (const auto &n : names_in(dir_)) {
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".map") == 0) {
        EXPECT_EQ(first_byte(path(n)), 1) << n;
      }
    }
  }

  std::string dir_;
  handle_t_ *handle_ = nullptr;
  fc_engine_conf_t_ *conf_ = nullptr;
};

/* ---- Installation ---- */

TEST_F(DbUpdate, InstallRenamesAndWritesTheVersionFile) {
  const std::string a = url_db("2024010101", {{"a.example", 10}});
  const std::string b = url_db("2024010102", {{"a.example", 11}});
  put("fcdb.now", a);
  put("fcdb.new", b);
  put("fcdbsmall.now", "4010101001small");
  EXPECT_EQ(fc_engine_download_complete(handle_, 0), 0);  // no fcdbsmall.new: only a warning
  EXPECT_EQ(read_file(path("fcdb.now")), b);
  EXPECT_FALSE(exists(path("fcdb.new")));
  EXPECT_EQ(read_file(path("fcdb.info")), "2024010102\n");
  EXPECT_EQ(read_file(path("fcdbsmall.now")), "4010101001small");
  EXPECT_FALSE(exists(path("fcdb.info.tmp")));

  // Small only, nothing to install: an error, the current file stays.
  EXPECT_EQ(fc_engine_download_complete(handle_, 0x8), KVT1_ERR_DL_WRITEFAIL);
  EXPECT_EQ(read_file(path("fcdbsmall.now")), "4010101001small");
  put("fcdbsmall.new", "4010102001small2");
  EXPECT_EQ(fc_engine_download_complete(handle_, 0x8), 0);
  EXPECT_EQ(read_file(path("fcdbsmall.now")), "4010102001small2");
  EXPECT_EQ(read_file(path("fcdb.info")), "2024010102\n");

  // IP database.
  put("ipdb.new", ip_db("2024010100", 5));
  EXPECT_EQ(fc_engine_ipdb_download_complete(handle_, 0), 0);
  EXPECT_EQ(read_file(path("ipdb.info")), "2024010100\n");
  EXPECT_EQ(fc_engine_ipdb_download_complete(handle_, 0), KVT1_ERR_DL_WRITEFAIL);
  EXPECT_EQ(read_file(path("ipdb.info")), "2024010100\n");

  handle_->fc_conf = nullptr;
  EXPECT_EQ(fc_engine_download_complete(handle_, 0), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_ipdb_download_complete(handle_, 0), KVT1_ERR_INTERNAL);
  handle_->fc_conf = conf_;
}

// A failed install leaves the current file and the version file as they
// were: the next download still compares against the installed version.
TEST_F(DbUpdate, FailedInstallKeepsTheCurrentFileAndVersion) {
  const std::string a = url_db("2024010101", {{"a.example", 10}});
  for (const char *stem : {"fcdb", "ipdb"}) {
    SCOPED_TRACE(stem);
    std::string now = std::string(stem) + ".now", info = std::string(stem) + ".info";
    put(now, a);
    put(info, "2024010101\n");
    // A .new that cannot be renamed onto the file (a directory).
    ASSERT_EQ(mkdir(path(std::string(stem) + ".new").c_str(), 0700), 0);
    int r = std::string(stem) == "fcdb" ? fc_engine_download_complete(handle_, 0x1)
                                        : fc_engine_ipdb_download_complete(handle_, 0);
    EXPECT_EQ(r, KVT1_ERR_DL_WRITEFAIL);
    EXPECT_EQ(read_file(path(now)), a);
    EXPECT_EQ(read_file(path(info)), "2024010101\n");
    rmdir(path(std::string(stem) + ".new").c_str());
  }
  // The version file cannot be written (a directory in its place): the
  // install itself happened, the result says what failed.
  put("fcdb.new", url_db("2024010102", {{"a.example", 10}}));
  unlink(path("fcdb.info").c_str());
  ASSERT_EQ(mkdir(path("fcdb.info").c_str(), 0700), 0);
  EXPECT_EQ(fc_engine_download_complete(handle_, 0x1), KVT1_ERR_DL_WRITEFAIL);
  EXPECT_EQ(read_file(path("fcdb.now")).substr(0, 10), "2024010102");
  rmdir(path("fcdb.info").c_str());
}

// A file whose data could not be flushed to the disk is not installed:
// the step fails and the current file and version file stay. A dangling
// link stands for a file that cannot be opened; strace, where installed,
// makes fsync itself fail in a child run of this binary.
TEST_F(DbUpdate, UnflushedFileIsNotInstalled) {
  const std::string a = url_db("2024010101", {{"a.example", 10}});
  for (const char *stem : {"fcdb", "ipdb"}) {
    SCOPED_TRACE(stem);
    const std::string now = path(std::string(stem) + ".now"), fresh = path(std::string(stem) + ".new");
    put(std::string(stem) + ".now", a);
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), fresh.c_str()), 0);
    int r = std::string(stem) == "fcdb" ? fc_engine_download_complete(handle_, 0x1)
                                        : fc_engine_ipdb_download_complete(handle_, 0);
    EXPECT_EQ(r, KVT1_ERR_DL_WRITEFAIL);
    EXPECT_EQ(read_file(now), a);
    unlink(fresh.c_str());
  }
}

TEST_F(DbUpdate, FailedFsyncKeepsTheCurrentFile) {
  if (const char *child = getenv("KVT1_TEST_FSYNC_CHILD")) {
    // Under strace: every fsync fails with EIO.
    snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", child);
    EXPECT_EQ(fc_engine_download_complete(handle_, 0x1), KVT1_ERR_DL_WRITEFAIL);
    return;
  }
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string a = url_db("2024010101", {{"a.example", 10}});
  const std::string b = url_db("2024010102", {{"a.example", 11}});
  put("fcdb.now", a);
  put("fcdb.info", "2024010101\n");
  put("fcdb.new", b);
  // LeakSanitizer cannot run under a tracer; the parent still checks.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KVT1_TEST_FSYNC_CHILD='" + dir_ +
                          "' /usr/bin/strace -f -o /dev/null -e trace=fsync -e inject=fsync:error=EIO "
                          "/proc/" +
                          std::to_string(getpid()) +
                          "/exe --gtest_filter=DbUpdate.FailedFsyncKeepsTheCurrentFile "
                          ">/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(path("fcdb.now")), a);
  EXPECT_EQ(read_file(path("fcdb.new")), b);
  EXPECT_EQ(read_file(path("fcdb.info")), "2024010101\n");
  // Without the fault the same file goes in.
  EXPECT_EQ(fc_engine_download_complete(handle_, 0x1), 0);
  EXPECT_EQ(read_file(path("fcdb.now")), b);
}

// The directory cannot be synced after a rename into it (its fsync fails,
// or it cannot be opened for it): the install, the image's rename and the
// meta.json save each fail with a line that names the directory and the
// errno, never report success. strace makes the fault, for syscalls on
// the directory alone, in a child run of this binary.
TEST_F(DbUpdate, FailedDirectorySyncFailsTheStep) {
  struct Case {
    const char *step, *syscall, *error;
    int err;
  };
  const Case cases[] = {
      {"install", "fsync", "EIO", EIO}, {"install", "openat", "EACCES", EACCES}, {"image", "fsync", "EIO", EIO},
      {"meta", "fsync", "EIO", EIO},    {"meta", "openat", "EACCES", EACCES},
  };
  const std::string a = url_db("2024010101", {{"a.example", 10}});
  const std::string b = url_db("2024010102", {{"a.example", 11}});
  if (const char *step = getenv("KVT1_TEST_DIRSYNC_STEP")) {
    // The child: the faulty directory is the parent's.
    const std::string db = getenv("KVT1_TEST_DIRSYNC_DIR");
    const int err = atoi(getenv("KVT1_TEST_DIRSYNC_ERRNO"));
    snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", db.c_str());
    int r = -1;
    picojson::value meta = empty_meta();
    const std::string trace = kvt1test::logs::traced_in(dir_, [&] {
      if (strcmp(step, "install") == 0) {
        r = fc_engine_download_complete(handle_, 0x1);
      } else if (strcmp(step, "image") == 0) {
        r = fc_engine_update(handle_, 0x1, &meta);
      } else {
        meta.get<picojson::object>()["fcdb"] = picojson::value("fcdb.now.2024010101.001.map");
        r = meta_json_save(db.c_str(), &meta);
      }
    });
    const int want = strcmp(step, "install") == 0 ? KVT1_ERR_DL_WRITEFAIL
                     : strcmp(step, "image") == 0 ? KVT1_ERR_SHMCREATEFAIL
                                                  : KVT1_ERR_FILECREATEFAIL;
    EXPECT_EQ(r, want);
    if (strcmp(step, "image") == 0) EXPECT_NE(member(meta, "fcdb").rfind("fcdb.now.", 0), 0u) << "named anyway";
    const std::string line = "Failed to sync directory. dir=" + db + ",errno=" + std::to_string(err) + ",";
    EXPECT_NE(trace.find(line), std::string::npos) << trace;
    return;
  }
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.syscall + " " + c.error);
    for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
    put("fcdb.now", a);
    put("fcdb.new", b);
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KVT1_TEST_DIRSYNC_STEP=" + std::string(c.step) +
                            " KVT1_TEST_DIRSYNC_DIR='" + dir_ + "' KVT1_TEST_DIRSYNC_ERRNO=" + std::to_string(c.err) +
                            " /usr/bin/strace -f -o /dev/null -P '" + dir_ + "' -e trace=" + c.syscall +
                            " -e inject=" + c.syscall + ":error=" + c.error + " /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=DbUpdate.FailedDirectorySyncFailsTheStep >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    if (strcmp(c.step, "image") == 0) EXPECT_TRUE(images("fcdb.now.").empty()) << "an image left under its name";
    for (const auto &n : names_in(dir_)) EXPECT_NE(n.rfind("meta.json.", 0), 0u) << n;
  }
}

// What killed inflates and image builds leave is removed at the next
// update; what may still be written, and what is not a plain file of
// those forms, stays.
TEST_F(DbUpdate, StaleTemporariesAreRemovedAtTheNextUpdate) {
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string dead_pid = std::to_string(dead), me = std::to_string(getpid());
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  put("outside/victim.map.temp.1", "keep");
  struct Entry {
    std::string name;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"fcdb.new.part." + dead_pid + ".0", true},
      {"ipdb.delta.part." + dead_pid + ".17", true},
      {"fcdb.new.part." + me + ".3", false},  // this process may be writing it
      {"fcdb.now.2024010101.001.map.temp.Ab12Cd", true},
      {"ipdb.now.2024010100.004.map.temp", true},
      {"fcdb.new.part.x.1", false},
      {"fcdb.new.part." + dead_pid, false},
      {"fcdb.now.2024010101.001.map", false},
      {"fcdb.now", false},
      {"notes.temp", false},
  };
  for (const Entry &e : entries) {
    if (!exists(path(e.name))) put(e.name, "x");
  }
  ASSERT_EQ(symlink((outside + "/victim.map.temp.1").c_str(), path("link.map.temp.1").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir.map.temp.1").c_str(), 0700), 0);
  picojson::value meta = empty_meta();
  ASSERT_EQ(fc_engine_update(handle_, 0x1, &meta), 0);
  for (const Entry &e : entries) EXPECT_EQ(exists(path(e.name)), !e.removed) << e.name;
  EXPECT_TRUE(exists(path("link.map.temp.1")));
  EXPECT_EQ(read_file(outside + "/victim.map.temp.1"), "keep");
  EXPECT_TRUE(exists(path("dir.map.temp.1")));
  remove_images();
}

/* ---- Leftovers of ended work ---- */

// The 32-byte head of an image that is still being built: an image file
// to the listings, never attached, never taken for an old format.
std::string building_image_head() {
  std::string h(32, '\0');
  memcpy(&h[11], kShmFormatMarker, sizeof kShmFormatMarker);
  return h;
}

// A child process that holds something while the parent looks: it
// signals once it holds it and ends when the parent says so.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<void()> &hold) {
    if (pipe(ready_) != 0 || pipe(done_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(done_[1]);
      hold();
      char c = 1;
      if (write(ready_[1], &c, 1) != 1) _exit(2);
      while (read(done_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready_[1]);
    close(done_[0]);
  }
  // True once the child holds it.
  bool holding() {
    char c;
    return pid_ > 0 && read(ready_[0], &c, 1) == 1;
  }
  // Lets the child end and waits for it; its exit status.
  int end() {
    close(done_[1]);
    close(ready_[0]);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~HoldingChild() {
    if (pid_ > 0) end();
  }

 private:
  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Each way in (an engine begin, a download, an update) first removes what
// ended work left: the images meta.json names none of and that sort after
// the one it names (or all of a kind it names none of), meta.json
// temporaries, image build temporaries, download leftovers and the inflate
// temporaries of dead processes. Everything else stays: the named image,
// older images (the deletion of old images decides on those), downloaded
// .new files, names not of these forms, links (and what they point at)
// and directories.
TEST_F(DbUpdate, LeftoversGoAtBeginDownloadAndUpdate) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string dead_pid = std::to_string(dead), me = std::to_string(getpid());
  const std::string outside = dir_ + "/outside";
  struct Entry {
    std::string name;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"fcdb.now.2024010102.002.map", false},  // named
      {"fcdb.now.2024010102.003.map", true},
      {"fcdb.now.2024010102.1000.map", true},
      {"fcdb.now.2024010103.001.map", true},
      {"fcdb.now.2024010102.001.map", false},  // older than the named one
      {"fcdb.now.2024010101.007.map", false},
      {"fcdb.now.notes.map", false},
      {"fcdb.now.2024010102.004.map.bak", false},
      {"ipdb.now.2024010100.001.map", false},  // named
      {"ipdb.now.2024010100.002.map", true},
      {"fcdbsmall.now.2024010102001.001.map", true},  // the member is ""
      {"scdb.now.2024010101.001.map", true},          // no member
      {"meta.json.Ab12Cd", true},
      {"meta.json.tmp", false},
      {"meta.json.Ab12C", false},
      {"fcdb.new.gz", true},
      {"fcdb.delta.gz", true},
      {"ipdb.delta", true},
      {"fcdbsmall.tmp", true},
      {"fcdb.patched", true},
      {"fcdb.now.2024010102.005.map.temp", true},
      {"fcdb.new.part." + dead_pid + ".1", true},
      {"fcdb.new.part." + me + ".1", false},  // this process may be writing it
      {"fcdb.new", false},
      {"ipdb.new", false},
      {"fcdb.now", false},
      {"fcdb.info", false},
  };
  const char kMeta[] =
      "{\"fcdb\":\"fcdb.now.2024010102.002.map\",\"fcdbsmall\":\"\",\"ipdb\":\"ipdb.now.2024010100.001.map\"}";
  struct Way {
    const char *name;
    std::function<int()> run;
  };
  picojson::value empty = empty_meta();
  const std::vector<Way> ways = {
      {"engine begin", [&] { return fc_engine_begin(handle_, &empty); }},
      {"IP engine begin", [&] { return fc_engine_begin_ipdb(handle_, &empty); }},
      {"download", [&] { return fc_engine_download(handle_, 0, nullptr, FC_DB_KIND_MAIN); }},
      {"update", [&] { return fc_engine_update_ipdb(handle_, 0, &empty); }},  // no ipdb.now: fails at once
  };
  for (const Way &w : ways) {
    SCOPED_TRACE(w.name);
    kvt1test::e2e::sh("rm -rf '" + dir_ + "'/*");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    put("outside/victim", "keep");
    for (const Entry &e : entries) put(e.name, e.name.find(".map") != std::string::npos ? building_image_head() : "x");
    put("meta.json", kMeta);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), path("ipdb.delta.gz").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), path("fcdb.now.2024010102.009.map").c_str()), 0);
    ASSERT_EQ(mkdir(path("fcdbsmall.new.gz").c_str(), 0700), 0);
    w.run();
    for (const Entry &e : entries) EXPECT_EQ(exists(path(e.name)), !e.removed) << e.name;
    EXPECT_TRUE(exists(path("ipdb.delta.gz")));
    EXPECT_TRUE(exists(path("fcdb.now.2024010102.009.map")));
    EXPECT_EQ(read_file(outside + "/victim"), "keep");
    EXPECT_TRUE(exists(path("fcdbsmall.new.gz")));
    EXPECT_EQ(read_file(path("meta.json")), kMeta);
    fc_engine_end(handle_, 0);
    fc_engine_end_ipdb(handle_, 0);
  }

  // A meta.json that cannot be read names nothing for sure: every image stays.
  kvt1test::e2e::sh("rm -rf '" + dir_ + "'/*");
  put("meta.json", "{not json");
  put("fcdb.now.2024010102.003.map", building_image_head());
  put("meta.json.Ab12Cd", "x");
  EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), 1);
  EXPECT_TRUE(exists(path("fcdb.now.2024010102.003.map")));
  EXPECT_FALSE(exists(path("meta.json.Ab12Cd")));
}

// An image meta.json names none of stays while any process maps it (this
// one or another), and goes with the next clean-up once none does.
TEST_F(DbUpdate, AnUnnamedImageStaysWhileAProcessMapsIt) {
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  picojson::value meta = empty_meta();
  ASSERT_EQ(fc_engine_update(handle_, 0x1, &meta), 0);
  const std::string image = member(meta, "fcdb");
  put("meta.json", "{}");  // names nothing, as after a kill before its first save

  ASSERT_EQ(fc_engine_begin(handle_, &meta), 0);
  EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), 0);
  EXPECT_TRUE(exists(path(image))) << "mapped by this process";
  {
    HoldingChild other([&] {
      fc_engine_end(handle_, 0);
      if (fc_engine_begin(handle_, &meta) != 0) _exit(3);
    });
    ASSERT_TRUE(other.holding());
    fc_engine_end(handle_, 0);
    EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), 0);
    EXPECT_TRUE(exists(path(image))) << "mapped by another process";
    EXPECT_EQ(other.end(), 0);
  }
  EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), 1);
  EXPECT_FALSE(exists(path(image)));
}

// While any process has a download or an update under way (a
// db_dir_work_t_), no clean-up touches the directory: what that work makes
// looks like leftovers until it ends.
TEST_F(DbUpdate, NoCleanUpWhileWorkIsUnderWay) {
  const std::vector<std::string> made = {"fcdb.new.gz", "meta.json.Ab12Cd", "fcdb.now.2024010101.001.map.temp",
                                         "fcdb.now.2024010101.001.map"};
  {
    // Held until the child ends (its own clean-up would come first).
    HoldingChild worker([&] { new db_dir_work_t_(dir_.c_str(), nullptr, false); });
    ASSERT_TRUE(worker.holding());
    for (const std::string &n : made) put(n, n.find(".map") != std::string::npos ? building_image_head() : "x");
    EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), -1);
    picojson::value meta = empty_meta();
    fc_engine_begin(handle_, &meta);
    fc_engine_end(handle_, 0);
    // Work of this process goes on beside it.
    EXPECT_EQ(fc_engine_update_ipdb(handle_, 0, &meta), KVT1_ERR_DBFILEOPENFAIL);
    for (const std::string &n : made) EXPECT_TRUE(exists(path(n))) << n;
    EXPECT_EQ(worker.end(), 0);
  }
  EXPECT_EQ(db_dir_remove_leftovers(dir_.c_str(), nullptr), static_cast<int>(made.size()));
}

// A kill at the rename of meta.json, after the image's: the image nothing
// names and the meta.json temporary are gone after the next update, which
// builds and names its own image; the named one stays. strace kills the
// child at that very rename (counted in a first run without the fault).
TEST_F(DbUpdate, KillBeforeMetaRenameLeavesNothingAfterTheNextUpdate) {
  if (const char *db = getenv("KVT1_TEST_KILLED_UPDATE_DIR")) {
    // The child works in the parent's directory and may be killed before
    // its tear-down: its own scratch directory goes now.
    rmdir(dir_.c_str());
    snprintf(handle_->DB_PATH, sizeof(handle_->DB_PATH), "%s", db);
    picojson::value m;
    ASSERT_EQ(meta_json_read(db, &m), 0);
    const std::string saved_dir = dir_;
    dir_ = db;
    EXPECT_EQ(update_and_save(&m), 0);
    dir_ = saved_dir;
    return;
  }
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  picojson::value meta = empty_meta();
  ASSERT_EQ(update_and_save(&meta), 0);
  const std::string named = member(meta, "fcdb");
  const std::string saved = read_file(path("meta.json"));
  const std::string scratch = kvt1test::files::make_temp_dir("kvt1_strace_XXXXXX");
  auto child = [&](const std::string &strace_args) {
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KVT1_TEST_KILLED_UPDATE_DIR='" + dir_ +
                            "' /usr/bin/strace -f " + strace_args + " /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=DbUpdate.KillBeforeMetaRenameLeavesNothingAfterTheNextUpdate "
                            ">/dev/null 2>&1";
    return system(cmd.c_str());
  };
  // Which rename call is the one onto meta.json.
  const std::string log = scratch + "/renames";
  ASSERT_EQ(child("-o '" + log + "' -e trace=rename"), 0);
  int ordinal = 0, nth = 0;
  for (const std::string &line : kvt1test::logs::lines_of(read_file(log))) {
    if (line.find("rename(") == std::string::npos) continue;
    ++nth;
    if (line.find(", \"" + path("meta.json") + "\"") != std::string::npos) {
      ordinal = nth;
      break;
    }
  }
  ASSERT_GT(ordinal, 1) << read_file(log);
  for (const auto &n : names_in(dir_))
    if (n.rfind("fcdb.now.", 0) == 0 && n != named) unlink(path(n).c_str());
  put("meta.json", saved);

  EXPECT_NE(child("-o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=" + std::to_string(ordinal)), 0);
  kvt1test::files::remove_tree(scratch);
  EXPECT_EQ(read_file(path("meta.json")), saved);
  const std::vector<std::string> left = images("fcdb.now.");
  ASSERT_EQ(left.size(), 2u) << "the killed update's image";
  bool temporary = false;
  for (const auto &n : names_in(dir_)) temporary |= n.rfind("meta.json.", 0) == 0;
  EXPECT_TRUE(temporary) << "killed before its rename";

  picojson::value m;
  ASSERT_EQ(meta_json_read(dir_.c_str(), &m), 0);
  ASSERT_EQ(update_and_save(&m), 0);
  EXPECT_EQ(images("fcdb.now."), (std::vector<std::string>{named, member(m, "fcdb")}));
  for (const auto &n : names_in(dir_)) EXPECT_NE(n.rfind("meta.json.", 0), 0u) << n;
}

/* ---- Image files ---- */

TEST_F(DbUpdate, ImageNamesKeepGrowingPast999) {
  for (const char *n :
       {"ipdb.now.2024010101.009.map", "ipdb.now.2024010101.010.map", "ipdb.now.2024010101.011.map.temp",
        "ipdb.now.2023123101.500.map", "fcdb.now.2024010101.900.map", "ipdbx", "ipdb.now.x.map"}) {
    put(n, "");
  }
  std::string d = dir_, p = "ipdb.now.2024010101.", latest = "unchanged";
  EXPECT_EQ(tools_dbmng_get_latest_mmap_file(d, p, latest), 0);
  EXPECT_EQ(latest, "ipdb.now.2024010101.010.map");
  std::string none = "fcdbsmall.now.", kept = "unchanged";
  tools_dbmng_get_latest_mmap_file(d, none, kept);
  EXPECT_EQ(kept, "unchanged");
  EXPECT_EQ(fc_update::choose_image_name(dir_, p, true), "ipdb.now.2024010101.011.map");
  EXPECT_EQ(fc_update::choose_image_name(dir_, p, false), "ipdb.now.2024010101.010.map");
  EXPECT_EQ(fc_update::choose_image_name(dir_, "ipdb.now.2024020202.", true), "ipdb.now.2024020202.001.map");
  // meta.json may name an image whose file is gone: its number is not reused.
  EXPECT_EQ(fc_update::choose_image_name(dir_, p, true, "ipdb.now.2024010101.041.map"), "ipdb.now.2024010101.042.map");

  put("ipdb.now.2024010101.999.map", "");
  EXPECT_EQ(fc_update::choose_image_name(dir_, p, true), "ipdb.now.2024010101.1000.map");
  put("ipdb.now.2024010101.1000.map", "");
  EXPECT_EQ(fc_update::choose_image_name(dir_, p, true), "ipdb.now.2024010101.1001.map");
  put("ipdb.now.2024010101.1001.map", "");
  latest.clear();
  tools_dbmng_get_latest_mmap_file(d, p, latest);
  EXPECT_EQ(latest, "ipdb.now.2024010101.1001.map");
  // Oldest first: by version, then by the number's value.
  std::string all = "ipdb.now.";
  std::vector<std::string> names;
  tools_dbmng_mmap_files(d, all, names);
  EXPECT_EQ(names, (std::vector<std::string>{"ipdb.now.2023123101.500.map", "ipdb.now.2024010101.009.map",
                                             "ipdb.now.2024010101.010.map", "ipdb.now.2024010101.999.map",
                                             "ipdb.now.2024010101.1000.map", "ipdb.now.2024010101.1001.map",
                                             "ipdb.now.x.map"}));
  std::string missing = dir_ + "/nope";
  names.clear();
  EXPECT_EQ(tools_dbmng_mmap_files(missing, all, names), 0);
  EXPECT_TRUE(names.empty());
}

/* ---- Image update ---- */

TEST_F(DbUpdate, UpdateBuildsNewImagesAndNamesThem) {
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  picojson::value meta = empty_meta();
  EXPECT_EQ(fc_engine_update(handle_, 0, &meta), 0);
  EXPECT_EQ(member(meta, "fcdb"), "fcdb.now.2024010101.001.map");
  EXPECT_EQ(first_byte(path("fcdb.now.2024010101.001.map")), 1);
  EXPECT_EQ(read_file(path("fcdb.info")), "2024010101\n");
  EXPECT_EQ(fc_engine_update(handle_, 0x1, &meta), 0);
  EXPECT_EQ(member(meta, "fcdb"), "fcdb.now.2024010101.002.map");
  EXPECT_EQ(images("fcdb.now."),
            (std::vector<std::string>{"fcdb.now.2024010101.001.map", "fcdb.now.2024010101.002.map"}));
  unlink(path("fcdb.now.2024010101.001.map").c_str());

  // Past 999 the next image still gets a new name that lists last.
  put("fcdb.now.2024010101.999.map", "");
  meta.get<picojson::object>()["fcdb"] = picojson::value("fcdb.now.2024010101.999.map");
  EXPECT_EQ(fc_engine_update(handle_, 0x1, &meta), 0);
  EXPECT_EQ(member(meta, "fcdb"), "fcdb.now.2024010101.1000.map");
  EXPECT_EQ(images("fcdb.now.").back(), "fcdb.now.2024010101.1000.map");
  unlink(path("fcdb.now.2024010101.999.map").c_str());
  unlink(path("fcdb.now.2024010101.002.map").c_str());

  // The small database: option 0x8 reuses the main image of the version,
  // builds the small one named by the full 13-character version.
  fc_engine_state().enable_smalldb = true;
  put("fcdbsmall.now", url_db("4010101005", {{"s.example", 20}}));
  EXPECT_EQ(fc_engine_update(handle_, 0x8, &meta), 0);
  EXPECT_EQ(member(meta, "fcdb"), "fcdb.now.2024010101.1000.map");
  EXPECT_EQ(member(meta, "fcdbsmall"), "fcdbsmall.now.2024010101005.001.map");
  EXPECT_EQ(images("fcdb.now.").size(), 1u);
  unlink(path("fcdbsmall.now.2024010101005.001.map").c_str());

  // A small file of another main version is deleted and not named.
  put("fcdbsmall.now", url_db("4010102005", {{"s.example", 20}}));
  EXPECT_EQ(fc_engine_update(handle_, 0x8, &meta), 0);
  EXPECT_EQ(member(meta, "fcdbsmall"), "");
  EXPECT_FALSE(exists(path("fcdbsmall.now")));
  // No small file at all: named empty, success.
  EXPECT_EQ(fc_engine_update(handle_, 0x8, &meta), 0);
  EXPECT_EQ(member(meta, "fcdbsmall"), "");

  // Clearing removes every image, meta is left alone.
  put("fcdbsmall.now.2024010101005.002.map", "");
  EXPECT_EQ(fc_engine_clear(handle_, 0, &meta), 0);
  EXPECT_TRUE(images("fcdb.now.").empty());
  EXPECT_TRUE(images("fcdbsmall.now.").empty());
  EXPECT_EQ(member(meta, "fcdb"), "fcdb.now.2024010101.1000.map");
  fc_engine_state().enable_smalldb = false;

  picojson::value not_object(std::string("x"));
  EXPECT_EQ(fc_engine_update(handle_, 0, &not_object), KVT1_ERR_INVALIDPARAMETER);
  handle_->fc_conf = nullptr;
  EXPECT_EQ(fc_engine_update(handle_, 0, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_update_ipdb(handle_, 0, &meta), KVT1_ERR_INTERNAL);
  EXPECT_EQ(fc_engine_clear(handle_, 0, &meta), KVT1_ERR_INTERNAL);
  handle_->fc_conf = conf_;
}

// Every failing build leaves the image in use, its meta.json member and
// the version file as they were, and leaves no file under a final name.
TEST_F(DbUpdate, FailedBuildsLoseNothing) {
  const std::string good = url_db("2024010101", {{"a.example", 10}});
  put("fcdb.now", good);
  put("ipdb.now", ip_db("2024010100", 7));
  picojson::value meta = empty_meta();
  ASSERT_EQ(fc_engine_update(handle_, 0, &meta), 0);
  ASSERT_EQ(fc_engine_update_ipdb(handle_, 0, &meta), 0);
  const std::string main_image = member(meta, "fcdb"), ip_image = member(meta, "ipdb");
  ASSERT_EQ(ip_image, "ipdb.now.2024010100.001.map");
  const std::string main_bytes = read_file(path(main_image));

  const std::string ip_good = ip_db("2024010100", 7);
  struct Case {
    std::string name;
    bool ip;
    std::function<void()> breakit;
    int result;
    bool small = false;  // the small database alone (option 0x8)
  };
  std::vector<Case> cases = {
      {"main file missing", false, [&] { unlink(path("fcdb.now").c_str()); }, KVT1_ERR_DBFILEOPENFAIL},
      {"main file of 5 bytes", false, [&] { put("fcdb.now", "20240"); }, KVT1_ERR_DBFILEINVALID},
      {"main version unfit for a file name", false, [&] { put("fcdb.now", "../../x/yz" + good.substr(10)); },
       KVT1_ERR_DBFILEINVALID},
      {"main records cut off", false, [&] { put("fcdb.now", good.substr(0, good.size() - 7)); },
       KVT1_ERR_DBFILEINVALID},
      {"ip records cut off", true, [&] { put("ipdb.now", ip_good.substr(0, ip_good.size() - 3)); },
       KVT1_ERR_DBFILEINVALID},
      {"ip file missing", true, [&] { unlink(path("ipdb.now").c_str()); }, KVT1_ERR_DBFILEOPENFAIL},
  };
  // A record list missing, or cut where its first record begins, in the
  // main and in the small file.
  const std::string small_good = url_db("4010101005", {{"s.example", 20}});
  const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> cuts = {
      {"cut to its 44-byte head", [](std::string b) { return b.substr(0, 44); }},
      {"bytes 44-63 zeroed", [](std::string b) { return b.replace(44, 20, 20, '\0'); }},
      {"first record marker damaged", [](std::string b) { return b.replace(46, 1, "O"); }},
  };
  for (const auto &cut : cuts) {
    auto change = cut.second;
    cases.push_back(
        {"main " + cut.first, false, [&, change] { put("fcdb.now", change(good)); }, KVT1_ERR_DBFILEINVALID});
    cases.push_back({"small " + cut.first, false, [&, change] { put("fcdbsmall.now", change(small_good)); },
                     KVT1_ERR_DBFILEINVALID, true});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put("fcdb.now", good);
    put("ipdb.now", ip_good);
    fc_engine_state().enable_smalldb = c.small;
    c.breakit();
    const std::set<std::string> before = names_in(dir_);
    picojson::value copy = meta;
    int r = c.ip ? fc_engine_update_ipdb(handle_, 0, &copy) : fc_engine_update(handle_, c.small ? 0x8 : 0, &copy);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(member(copy, "fcdb"), main_image);
    EXPECT_EQ(member(copy, "ipdb"), ip_image);
    EXPECT_EQ(names_in(dir_), before);
    expect_only_ready_images();
    fc_engine_state().enable_smalldb = false;
    unlink(path("fcdbsmall.now").c_str());
  }
  EXPECT_EQ(read_file(path(main_image)), main_bytes);

  // A full disk while the image is written (a file size limit in a child).
  put("fcdb.now", good);
  put("ipdb.now", ip_good);
  for (bool ip : {false, true}) {
    SCOPED_TRACE(ip ? "ip" : "main");
    const std::set<std::string> before = names_in(dir_);
    int r = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      // IP images are small: a limit below one page and a bit.
      rlim_t limit = ip ? 4096 : rlim_t(64) << 20;
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      picojson::value copy = meta;
      int u = ip ? fc_engine_update_ipdb(handle_, 0, &copy) : fc_engine_update(handle_, 0, &copy);
      return u == KVT1_ERR_SHMCREATEFAIL ? 0 : 1;
    });
    EXPECT_EQ(r, 0) << "KVT1_ERR_SHMCREATEFAIL expected";
    EXPECT_EQ(names_in(dir_), before);
  }
  // And the next update works.
  picojson::value next = meta;
  EXPECT_EQ(fc_engine_update(handle_, 0, &next), 0);
  EXPECT_EQ(member(next, "fcdb"), "fcdb.now.2024010101.002.map");
}

// The process killed at some moment of an update and the saving of
// meta.json: meta.json stays readable and names a READY image, no image
// under a final name is partial, and the next update works and removes
// the images the killed one left unnamed.
TEST_F(DbUpdate, KilledUpdateLosesNothing) {
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  picojson::value meta = empty_meta();
  ASSERT_EQ(update_and_save(&meta), 0);
  for (int delay_ms : {5, 60, 250}) {
    SCOPED_TRACE(delay_ms);
    pid_t pid = fork();
    if (pid == 0) {
      picojson::value m;
      meta_json_read(dir_.c_str(), &m);
      for (int i = 0; i < 3; ++i) update_and_save(&m);
      _exit(0);
    }
    usleep(delay_ms * 1000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    picojson::value m;
    ASSERT_EQ(meta_json_read(dir_.c_str(), &m), 0);
    const std::string named = member(m, "fcdb");
    EXPECT_EQ(first_byte(path(named)), 1) << named;
    expect_only_ready_images();
    ASSERT_EQ(update_and_save(&m), 0);
    const std::string now_named = member(m, "fcdb");
    EXPECT_EQ(images("fcdb.now.").back(), now_named);
    // What the killed run built but never got named is gone; the image
    // named before stays.
    for (const std::string &n : images("fcdb.now.")) {
      EXPECT_TRUE(n == now_named || !tools_dbmng_name_less(named, n)) << n << " is named nowhere";
    }
    EXPECT_TRUE(exists(path(named))) << named;
    // Keep the directory small: only the named image stays.
    for (const auto &n : names_in(dir_)) {
      if (n.rfind("fcdb.now.", 0) == 0 && n != now_named) unlink(path(n).c_str());
    }
  }
}

/* ---- Faults between the install and the saving of meta.json ---- */

// One database kind as the host drives it: download, install, image update.
struct KindSteps {
  const char *name;
  int kind;
  const char *info;
  const char *stem;
  const char *member;
  std::string v1, v2;        // file bytes, versions below
  std::string version2;      // what the v2 image records
  std::string line1, line2;  // the server's version lines
};

std::vector<KindSteps> kinds() {
  return {
      {"main", FC_DB_KIND_MAIN, kInfo, "fcdb", "fcdb", url_db("2024010101", {{"a.example", 10}}),
       url_db("2024010102", {{"a.example", 11}}), "2024010102", "2024010101", "2024010102"},
      {"small", FC_DB_KIND_SMALL, kSmallInfo, "fcdbsmall", "fcdbsmall", url_db("4010101001", {{"s.example", 20}}),
       url_db("4010101002", {{"s.example", 21}}), "4010101002", "2024010101001", "2024010101002"},
      {"ip", FC_DB_KIND_IP, kIpInfo, "ipdb", "ipdb", ip_db("2024010100", 31), ip_db("2024010200", 32), "2024010200",
       "2024010100", "2024010200"},
  };
}

class UnfinishedUpdate : public DbUpdate {
 protected:
  void SetUp() override {
    DbUpdate::SetUp();
    snprintf(conf_->FC_DL_PATH_SMALLDB, sizeof(conf_->FC_DL_PATH_SMALLDB), "%s", kSmallInfo);
    fc_engine_state().enable_smalldb = true;
    // Full downloads: the deltas are the download's own tests.
    snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof(g_deamon_property.FCDB_DELTA_UPDATE), "0");
  }
  void TearDown() override {
    fc_engine_state().enable_smalldb = false;
    DbUpdate::TearDown();
  }
  int download(const KindSteps &k) {
    return fc_engine_download(handle_, k.kind == FC_DB_KIND_IP ? 0x1000 : 0, nullptr, k.kind);
  }
  int complete(const KindSteps &k) {
    if (k.kind == FC_DB_KIND_IP) return fc_engine_ipdb_download_complete(handle_, 0);
    return fc_engine_download_complete(handle_, k.kind == FC_DB_KIND_SMALL ? 0x8 : 0x1);
  }
  int update(const KindSteps &k, picojson::value *meta) {
    if (k.kind == FC_DB_KIND_IP) return fc_engine_update_ipdb(handle_, 0x1000, meta);
    return fc_engine_update(handle_, k.kind == FC_DB_KIND_SMALL ? 0x8 : 0x1, meta);
  }
  picojson::value saved_meta() {
    picojson::value m;
    EXPECT_EQ(meta_json_read(dir_.c_str(), &m), 0);
    return m;
  }
  std::string named_version(const KindSteps &k) {
    picojson::value m = saved_meta();
    std::string v;
    if (!fc_update::read_image_version(path(member(m, k.member)), &v)) return "<no image>";
    return v;
  }
};

// Whatever fault comes after fcdb.now (fcdbsmall.now, ipdb.now) is at the
// new version and before meta.json names its image, the next download
// answers with the installed file again instead of "not needed", says
// why, and the usual install and image update that follow finish the job.
TEST_F(UnfinishedUpdate, NextDownloadFinishesTheImageUpdate) {
  enum Fault { kKilled, kFullDisk, kMetaSaveFails };
  const std::vector<std::pair<Fault, const char *>> faults = {
      {kKilled, "killed before the image update"},
      {kFullDisk, "image build on a full disk"},
      {kMetaSaveFails, "meta.json save fails"},
  };
  const std::string main_db = url_db("2024010101", {{"a.example", 10}});
  for (const KindSteps &k : kinds()) {
    for (const auto &f : faults) {
      SCOPED_TRACE(std::string(k.name) + ": " + f.second);
      for (const auto &n : names_in(dir_)) unlink(path(n).c_str());
      ResetServer();
      put("fcdb.now", main_db);
      put(std::string(k.stem) + ".now", k.v1);
      picojson::value meta = empty_meta();
      ASSERT_EQ(update(k, &meta), 0);
      ASSERT_EQ(meta_json_save(dir_.c_str(), &meta), 0);
      const std::string old_image = member(meta, k.member);

      server_->ServeDatabase(k.info, k.line2, std::string("/files/") + k.stem + ".gz", k.v2);
      ASSERT_EQ(download(k), 0);
      ASSERT_EQ(complete(k), 0);
      const std::set<std::string> before_fault = names_in(dir_);
      if (f.first == kFullDisk) {
        EXPECT_EQ(in_child([&] {
                    signal(SIGXFSZ, SIG_IGN);
                    rlim_t limit = k.kind == FC_DB_KIND_IP ? 4096 : rlim_t(64) << 20;
                    struct rlimit rl = {limit, limit};
                    setrlimit(RLIMIT_FSIZE, &rl);
                    picojson::value m = saved_meta();
                    return update(k, &m) == KVT1_ERR_SHMCREATEFAIL ? 0 : 1;
                  }),
                  0);
      } else if (f.first == kMetaSaveFails) {
        EXPECT_EQ(in_child([&] {
                    picojson::value m = saved_meta();
                    if (update(k, &m) != 0) return 1;
                    signal(SIGXFSZ, SIG_IGN);
                    struct rlimit rl = {1, 1};
                    setrlimit(RLIMIT_FSIZE, &rl);
                    return meta_json_save(dir_.c_str(), &m) == KVT1_ERR_FILECREATEFAIL ? 0 : 1;
                  }),
                  0);
        // The image nothing names is gone at once.
        EXPECT_EQ(names_in(dir_), before_fault);
      }
      EXPECT_EQ(member(saved_meta(), k.member), old_image);

      // The next download: same version on the server, but not "not needed".
      std::string log_dir = dir_ + "/log";
      ASSERT_EQ(mkdir(log_dir.c_str(), 0700), 0);
      int r = -1;
      const std::string trace = kvt1test::logs::traced_in(log_dir, [&] { r = download(k); });
      kvt1test::e2e::sh("rm -rf '" + log_dir + "'");
      EXPECT_EQ(r, 0);
      EXPECT_NE(trace.find("The image in use is older than its database file"), std::string::npos) << trace;
      EXPECT_EQ(read_file(path(std::string(k.stem) + ".new")), k.v2);
      EXPECT_EQ(complete(k), 0);
      EXPECT_FALSE(exists(path(std::string(k.stem) + ".new")));
      EXPECT_EQ(read_file(path(std::string(k.stem) + ".now")), k.v2);
      picojson::value m = saved_meta();
      ASSERT_EQ(update_and_save(&m, k), 0);
      EXPECT_EQ(named_version(k), k.version2);
      expect_only_ready_images();
      // Done: now it is "not needed" again.
      EXPECT_EQ(download(k), KVT1_RET_DL_NONEEDED);
      EXPECT_FALSE(exists(path(std::string(k.stem) + ".new")));
    }
  }
}

// An update that does not ask for the main image still rebuilds it when
// the image meta.json names is older than fcdb.now, even when an image of
// the new version was left unnamed (a kill between its rename and the
// saving of meta.json).
TEST_F(UnfinishedUpdate, UpdateFinishesAnOlderMainImage) {
  put("fcdb.now", url_db("2024010101", {{"a.example", 10}}));
  picojson::value meta = empty_meta();
  ASSERT_EQ(fc_engine_update(handle_, 0x1, &meta), 0);
  const std::string old_image = member(meta, "fcdb");
  put("fcdb.now", url_db("2024010102", {{"a.example", 11}}));
  picojson::value lost = meta;
  ASSERT_EQ(fc_engine_update(handle_, 0x1, &lost), 0);  // built, never saved
  put("fcdbsmall.now", url_db("4010102001", {{"s.example", 20}}));
  ASSERT_EQ(fc_engine_update(handle_, 0x8, &meta), 0);
  std::string v;
  ASSERT_TRUE(fc_update::read_image_version(path(member(meta, "fcdb")), &v));
  EXPECT_EQ(v, "2024010102");
  EXPECT_NE(member(meta, "fcdb"), old_image);
  EXPECT_EQ(member(meta, "fcdbsmall"), "fcdbsmall.now.2024010102001.001.map");
}

/* ---- From download to reload ---- */

// Fresh install, an update by a chain of three deltas, a full download
// when the chain is broken, and a failed download in between: the engine
// answers from the newest image each time and never loses the current one.
TEST_F(DbUpdate, FromDownloadToReload) {
  const std::string v1 = url_db("2024010101", {{"a.example", 10}, {"b.example", 11}});
  const std::string v2 = url_db("2024010102", {{"a.example", 10}, {"b.example", 12}});
  const std::string v3 = url_db("2024010103", {{"a.example", 13}, {"b.example", 12}});
  const std::string v4 = url_db("2024010104", {{"a.example", 13}, {"b.example", 12}, {"c.example", 14}});
  const std::string v5 = url_db("2024010105", {{"a.example", 15}});

  auto run_update = [&](int expect_download) {
    EXPECT_EQ(fc_engine_download(handle_, 0, nullptr), expect_download);
    if (expect_download != 0) return;
    EXPECT_EQ(fc_engine_download_complete(handle_, 0), 0);
    picojson::value meta;
    ASSERT_EQ(meta_json_read(dir_.c_str(), &meta), 0);
    ASSERT_EQ(update_and_save(&meta), 0);
    ASSERT_EQ(meta_json_read(dir_.c_str(), &meta), 0);
    if (handle_->urldb_ready) {
      EXPECT_EQ(fc_engine_reload(handle_, 0, &meta), 0);
    } else {
      EXPECT_EQ(fc_engine_begin(handle_, &meta), 0);
    }
  };

  // Fresh install.
  server_->ServeDatabase(kInfo, "2024010101", "/files/fcdb1.gz", v1);
  run_update(0);
  EXPECT_EQ(dbversion(handle_), "2024010101");
  EXPECT_EQ(match("http://b.example/"), 11);

  // Three deltas made by the real encoder.
  std::string err;
  server_->ServeDatabase(kInfo, "2024010104", "/files/fcdb4.gz", v4);
  ASSERT_TRUE(server_->ServeDeltaList(kInfo, "2024010104", {v1, v2, v3, v4}, "/delta/fcdb_", &err)) << err;
  server_->ClearRequests();
  run_update(0);
  EXPECT_EQ(dbversion(handle_), "2024010104");
  EXPECT_EQ(match("http://a.example/"), 13);
  EXPECT_EQ(match("http://c.example/"), 14);
  bool full = false;
  for (const auto &r : server_->Requests()) full |= r.path == "/files/fcdb4.gz";
  EXPECT_FALSE(full) << "the chain should have done";
  EXPECT_EQ(read_file(path("fcdb.info")), "2024010104\n");

  // A download that fails (server gone mid-body, no usable deltas):
  // nothing changes, the engine keeps answering.
  server_->ServeDatabase(kInfo, "2024010105", "/files/fcdb5.gz", v5);
  server_->SetInfoAnswer(kInfo, 3, {}, 61);
  server_->SetFault("/files/fcdb5.gz", Fault::kShortBody);
  run_update(KVT1_ERR_DL_READFAIL);
  EXPECT_EQ(read_file(path("fcdb.now")), v4);
  EXPECT_EQ(dbversion(handle_), "2024010104");
  EXPECT_EQ(match("http://c.example/"), 14);

  // A broken chain (a delta for another source): the full file.
  server_->SetFault("/files/fcdb5.gz", Fault::kNone);
  ASSERT_TRUE(server_->ServeDeltaList(kInfo, "2024010105", {v1, v5}, "/delta/fcdb5_", &err)) << err;
  run_update(0);
  EXPECT_EQ(dbversion(handle_), "2024010105");
  EXPECT_EQ(match("http://a.example/"), 15);
  EXPECT_EQ(match("http://c.example/"), -1);
  EXPECT_EQ(fc_engine_download(handle_, 0, nullptr), KVT1_RET_DL_NONEEDED);
  remove_images();
}

TEST_F(DbUpdate, IpDatabaseFromDownloadToReload) {
  const std::string v1 = ip_db("2024010100", 31);
  const std::string v2 = ip_db("2024010200", 32);
  const std::string v3 = ip_db("2024010300", 33);
  server_->ServeDatabase(kIpInfo, "2024010100", "/files/ipdb1.gz", v1);
  EXPECT_EQ(fc_engine_download(handle_, 0x1000, nullptr, FC_DB_KIND_IP), 0);
  EXPECT_EQ(fc_engine_ipdb_download_complete(handle_, 0), 0);
  picojson::value meta = empty_meta();
  ASSERT_EQ(fc_engine_update_ipdb(handle_, 0x1000, &meta), 0);
  ASSERT_EQ(fc_engine_begin_ipdb(handle_, &meta), 0);
  EXPECT_EQ(dbversion(handle_, true), "2024010100");

  std::string err;
  server_->ServeDatabase(kIpInfo, "2024010300", "/files/ipdb3.gz", v3);
  ASSERT_TRUE(server_->ServeDeltaList(kIpInfo, "2024010300", {v1, v2, v3}, "/delta/ipdb_", &err)) << err;
  EXPECT_EQ(fc_engine_download(handle_, 0x1000, nullptr, FC_DB_KIND_IP), 0);
  EXPECT_EQ(fc_engine_ipdb_download_complete(handle_, 0), 0);
  ASSERT_EQ(fc_engine_update_ipdb(handle_, 0x1000, &meta), 0);
  EXPECT_EQ(member(meta, "ipdb"), "ipdb.now.2024010300.001.map");
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, 0, &meta), 0);
  EXPECT_EQ(dbversion(handle_, true), "2024010300");
  EXPECT_EQ(read_file(path("ipdb.info")), "2024010300\n");
  remove_images();
}

}  // namespace
