// The embedded library's handles, configuration readers, reader gate and
// reloads, and its per-process telemetry files, through the public calls
// over real images.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "database/image_format.h"
#include "embedded_fixture.h"
#include "engines/download_client.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_conf.h"
#include "src/linux/libkvt1_embedded_client/mt_reload_manager.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "support/wait.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_transport.h"

using namespace kvt1emb;

namespace {

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmbeddedImages);

// Asks with option 0 and returns the call's own code. The category is written only on success,
// with -1 for an answer without items, so after a refused call the caller's variable keeps its
// former value. A null category means that only the code matters.
int check3(HCTE h, const char *url, int *category) {
  category_result3_with_age_rating_s r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  int rc = kvt1_check_url3_with_age_rating(h, url, 0, &r);
  if (rc == 0 && category) *category = r.count > 0 ? r.category[0] : -1;
  return rc;
}

// Returns the entries without "." and "..", as a set, so that a test can compare a whole directory
// whatever order readdir gives. A directory that cannot be opened gives the same empty set as an
// empty one.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

}  // namespace

/* ---- handles ---- */

TEST(Handles, LifeCycleTable) {
  const std::string conf = make_conf("life", "");
  HCTE a = nullptr, b = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &a));
  ASSERT_NE(nullptr, a);
  // Shared by the steps below: "and gets the answer" reads what the check just before it stored
  // here.
  int cat = 0;
  struct step_t {
    const char *what;
    std::function<int()> call;
    int expect;
  };
  // The same bytes at another address. It has to be taken while the handle is live, and its
  // refusal shows that a handle is known by its address and not by what it holds.
  char forged[sizeof(handle_t_)];
  memcpy(forged, a, sizeof forged);
  // The rows depend on their order. The begin above and the one in the first row make two holders,
  // so the first end leaves one and the second releases the handle. From there on, a and b serve
  // only as stale values that must be refused.
  const std::vector<step_t> steps = {
      {"second begin gives the same handle", [&] { return kvt1_check_begin(conf.c_str(), 0, &b); }, 0},
      {"it is the same handle", [&] { return a == b ? 0 : -1; }, 0},
      {"a forged copy of the handle is refused", [&] { return check3(forged, "http://example.com/", &cat); },
       KVT1_ERR_BADHANDLE},
      {"a null handle is refused", [&] { return check3(nullptr, "http://example.com/", &cat); }, KVT1_ERR_BADHANDLE},
      {"first end keeps the handle for the other holder", [&] { return kvt1_check_end(a, 0); }, 0},
      {"the other holder still checks", [&] { return check3(b, "http://example.com/", &cat); }, 0},
      {"and gets the answer", [&] { return cat; }, 10},
      {"the last end releases it", [&] { return kvt1_check_end(b, 0); }, 0},
      {"a call after the last end is refused", [&] { return check3(a, "http://example.com/", &cat); },
       KVT1_ERR_BADHANDLE},
      {"so is the version call",
       [&] {
         // No buffer and a zero length are given as well, yet the code expected is the one for the
         // handle.
         int n = 0;
         return kvt1_check_dbversion(a, nullptr, &n);
       },
       KVT1_ERR_BADHANDLE},
      {"and a third end", [&] { return kvt1_check_end(a, 0); }, KVT1_ERR_BADHANDLE},
      {"a database-management call with a check handle's value", [&] { return kvt1_dbmng_update(a, 0x20); },
       KVT1_ERR_BADHANDLE},
      {"a database-management end with a forged pointer", [&] { return kvt1_dbmng_end(forged, 0); },
       KVT1_ERR_BADHANDLE},
  };
  for (const step_t &s : steps) EXPECT_EQ(s.expect, s.call()) << s.what;
}

// The codes tell two kinds of failure apart: -1 for settings that are refused, such as a DB_PATH
// that does not exist, and KVT1_ERR_FILEOPENFAIL for a file that cannot be opened. Whichever it
// is, the caller's handle must still be null afterwards.
TEST(Handles, BeginFailuresRegisterNothing) {
  struct case_t {
    const char *what;
    std::string conf;
    int expect;
  };
  // This directory exists, so DB_PATH itself is accepted and the begin gets as far as looking for
  // meta.json.
  const std::string no_meta_dir = urldb::scratch_dir() + "/nometa";
  mkdir(no_meta_dir.c_str(), 0700);
  const std::vector<case_t> cases = {
      {"both databases off", make_conf("off", "URLDB_ENABLE=0\nIPDB_ENABLE=0\n"), -1},
      {"DB_PATH missing", make_conf("nodb", "DB_PATH=/nonexistent/dir\n"), -1},
      {"no meta.json", make_conf("nometa_conf", "DB_PATH=" + no_meta_dir + "\n"), KVT1_ERR_FILEOPENFAIL},
      {"no configuration file", urldb::scratch_dir() + "/missing/kvt1.conf", KVT1_ERR_FILEOPENFAIL},
      {"bad property", make_conf("badprop", "", "TELEMETRY_INTERVAL=0\n"), -1},
  };
  for (const case_t &c : cases) {
    HCTE h = nullptr;
    EXPECT_EQ(c.expect, kvt1_check_begin(c.conf.c_str(), 0, &h)) << c.what;
    EXPECT_EQ(nullptr, h) << c.what;
    EXPECT_EQ(KVT1_ERR_BADHANDLE, check3(h, "http://example.com/", nullptr)) << c.what;
  }
  // The configuration is good here; only the null place for the handle is wrong.
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, kvt1_check_begin(make_conf("np", "").c_str(), 0, nullptr));
}

// A begin first removes what ended downloads and updates left in the
// database directory: an image of the engines' naming that meta.json names
// none of and that sorts after the one it names, a meta.json temporary, a
// received download file and the inflate temporary of a dead process. The
// named image and meta.json stay.
TEST(Handles, BeginRemovesWhatEndedWorkLeft) {
  const std::string db = urldb::scratch_dir() + "/leftovers";
  ASSERT_EQ(0, mkdir(db.c_str(), 0700));
  // Gives the process id of a process that has really ended. The child leaves by _exit so that it
  // runs none of the exit handlers copied from the test, and waitpid reaps it, since an unreaped
  // child would still hold its id.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string head(32, '\0');  // an image head, not READY: listed, never attached
  // The marker sits at offset 11 of the 32-byte head, so it must fit in the 21 bytes that follow.
  memcpy(&head[11], kShmFormatMarker, sizeof kShmFormatMarker);
  const std::string named = "fcdb.now.2024010101.001.map";
  // Both images get the same head, so only their names and meta.json tell them apart: 001 is named
  // and stays, 002 sorts after it and goes.
  for (const std::string &n : {named, std::string("fcdb.now.2024010101.002.map")}) std::ofstream(db + "/" + n) << head;
  for (const std::string &n :
       {std::string("meta.json.Xy12Zw"), std::string("fcdb.new.gz"), "fcdb.new.part." + std::to_string(dead) + ".1"})
    std::ofstream(db + "/" + n) << "x";
  std::ofstream(db + "/meta.json") << "{\"fcdb\":\"" << named << "\"}";
  const std::string conf = make_conf("leftovers_conf", "DB_PATH=" + db + "\n");
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  // Comparing the whole set catches a leftover that stayed as well as a named file that was
  // removed.
  EXPECT_EQ(names_in(db), (std::set<std::string>{named, "meta.json"}));
  EXPECT_EQ(0, kvt1_check_end(h, 0));
}

// One check on m is asked three times and fails for three reasons: no image attached, another
// handle being the check handle, and m itself ended.
TEST(Handles, DatabaseManagementHandleServesChecksOnlyWhileNoCheckHandle) {
  const std::string conf = make_conf("dbmng", "");
  HCTE m = nullptr, c = nullptr;
  ASSERT_EQ(0, kvt1_dbmng_begin(conf.c_str(), 0, &m));
  /* Accepted by check calls, but no image is attached for it. */
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, check3(m, "http://example.com/", nullptr));
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &c));
  EXPECT_NE(m, c);
  EXPECT_EQ(KVT1_ERR_BADHANDLE, check3(m, "http://example.com/", nullptr)) << "one check handle at a time";
  // The check handle ends first, so the last refusal below can only come from the end of m and not
  // from a check handle still being there.
  EXPECT_EQ(0, kvt1_check_end(c, 0));
  EXPECT_EQ(0, kvt1_dbmng_end(m, 0));
  EXPECT_EQ(KVT1_ERR_BADHANDLE, check3(m, "http://example.com/", nullptr)) << "not after its end";
}

TEST(Handles, InitFiniOrderAndNotImplemented) {
  const std::string conf = make_conf("init", "TRACE_LOG_LEVEL=2\n");
  EXPECT_EQ(0, kvt1_init(conf.c_str(), "emb_"));
  EXPECT_EQ(0, kvt1_init(conf.c_str(), "emb_")) << "already initialised";
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  // The trace log is closed while h is still live; the check and the end that follow must work
  // without it. The second fini, after that end, must succeed as well.
  EXPECT_EQ(0, kvt1_fini()) << "fini before the end of the handle";
  EXPECT_EQ(0, check3(h, "http://example.com/", nullptr)) << "the handle outlives the trace log";
  EXPECT_EQ(0, kvt1_check_end(h, 0));
  EXPECT_EQ(0, kvt1_fini());
  // The arguments are deliberately meaningless, among them a handle of value 1 that points at
  // nothing, so these calls must answer without looking at them.
  const std::vector<std::function<int()>> not_impl = {
      [] { return kvt1_dbmng_open_usrdb(nullptr, 0); },
      [] { return kvt1_dbmng_close_usrdb(reinterpret_cast<HCTE>(1), 7); },
      [] { return kvt1_dbmng_add_usrdb(nullptr, 1, 2, nullptr, 3); },
      [] { return kvt1_dbmng_open_usrcategory(nullptr, 0); },
      [] { return kvt1_dbmng_close_usrcategory(nullptr, 0); },
      [] { return kvt1_dbmng_add_usrcategory(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr); },
      [] { return kvt1_dbmng_clear_cachedb(nullptr, 0, nullptr); },
      [] { return kvt1_dbmng_stat_cachedb(nullptr, 0); },
      [] { return kvt1_dbmng_extra_download(nullptr, 0); },
      [] { return kvt1_dbmng_keyword_download(nullptr, 0); },
      [] { return kvt1_dbmng_del_old_mmap(nullptr, 0, nullptr); },
      [] { return kvt1_dbmng_free_del_old_mmap(nullptr, nullptr); },
  };
  for (size_t i = 0; i < not_impl.size(); ++i) EXPECT_EQ(KVT1_ERR_NOTIMPL, not_impl[i]()) << i;
}

/* ---- configuration readers ---- */

TEST(LibraryConf, ReaderCases) {
  struct case_t {
    const char *what;
    std::string extra;
    int expect;
    // Looks at the handle after the read; null in the rows where the read is expected to fail.
    // Settings are kept as text, hence the string comparisons.
    std::function<bool(const handle_t_ &)> then;
  };
  const std::vector<case_t> cases = {
      {"a daemon key is ignored", "SOCKET_NAME=/tmp/x\n", 0, [](const handle_t_ &h) { return h.SOCKET_NAME[0] == 0; }},
      {"switch-off code", "X_LIBRARY_INVALID_TELEMETRY=aaQm7vKe3wbb\nTELEMETRY_ENABLE=1\n", 0,
       [](const handle_t_ &h) { return strcmp(h.TELEMETRY_ENABLE, "0") == 0; }},
      {"DB_PATH is checked first", "DB_PATH=/nonexistent\nHYBRID_CACHE_MODE=9\n", -1, nullptr},
      {"a later bad value", "HYBRID_CACHE_MODE=9\n", -1, nullptr},
      {"over-long value", "PROXY_PORT=" + std::string(80, '1') + "\n", KVT1_ERR_BUFFEROVERFLOW, nullptr},
      {"cloud defaults keep TLS", "", 0,
       [](const handle_t_ &h) {
         return strcmp(h.HYBRID_SSL_ENABLE, "1") == 0 && strcmp(h.HYBRID_CLOUD_PORT, "443") == 0;
       }},
  };
  for (const case_t &c : cases) {
    // A fresh handle for each row, so that no setting read for one row is still there for the
    // next.
    handle_t_ *h = create_handle();
    const std::string dir = make_conf("rc", c.extra);
    snprintf(h->conf_path, sizeof h->conf_path, "%s", dir.c_str());
    EXPECT_EQ(c.expect, read_library_conf_file(h)) << c.what;
    if (c.then) EXPECT_TRUE(c.then(*h)) << c.what;
    free_handle(h);
  }
}

// The property reader comes first and succeeds although TRACE_LOG_MAX=500 is unacceptable, because
// that value is judged only by read_trace_log_conf further down.
TEST(LibraryConf, PropertiesAndTraceSettings) {
  handle_t_ *h = create_handle();
  const std::string dir = make_conf("props", "TRACE_LOG_MAX=500\n");
  // The path names the file here, not its directory as in the test above. The default telemetry
  // directory is still expected relative to the directory: for /d/kvt1.conf it is /d/../var/.
  snprintf(h->conf_path, sizeof h->conf_path, "%s/kvt1.conf", dir.c_str());
  library_property_t_ p;
  ASSERT_EQ(0, read_library_property_file(h, &p)) << "an empty file gives the defaults";
  EXPECT_STREQ("1000", p.TELEMETRY_LOG_MAX);
  EXPECT_STREQ("480", p.TELEMETRY_INTERVAL);
  EXPECT_STREQ("1", p.FCDB_DELTA_UPDATE);
  EXPECT_EQ(dir + "/../var/", std::string(p.TELEMETRY_LOG_PATH));
  EXPECT_EQ(-1, read_trace_log_conf(h));
  EXPECT_STREQ("1000", h->TRACE_LOG_MAX) << "a failing value is put back to its default";
  free_handle(h);
}

/* ---- the reader gate ---- */

TEST(ReloadGate, ReaderArrivingDuringReloadWaitsForItsEnd) {
  mt_reload_manager gate;
  std::atomic<int> phase{0};
  // This thread is the reader inside. It enters before the reload thread exists, so ReloadBegin
  // cannot return until the Release below.
  gate.AddRef();
  std::thread reload([&] {
    gate.ReloadBegin();
    phase = 1;
    gate.ReloadEnd();
  });
  /* The reload waits for the reader inside. */
  while (gate.state() != mt_reload_manager::kReloading) std::this_thread::yield();
  // The state already says reloading while phase is still 0: the reload has announced itself but
  // waits inside ReloadBegin.
  EXPECT_EQ(0, phase.load());
  // Started only once the reload is announced. Whether its AddRef runs before or after the reload
  // ends, it may return only when phase is 1.
  std::thread late([&] {
    gate.AddRef();
    EXPECT_EQ(1, phase.load()) << "a reader that came during the reload enters after it";
    gate.Release();
  });
  // This must come before the joins: the reload waits for this reader and the late reader waits
  // for the reload, so joining first would hang.
  gate.Release();
  reload.join();
  late.join();
  EXPECT_EQ(0, gate.readers());
}

/* Many threads check on one handle while reloads switch between two
 * versions of the main image, by each reload method. Every answer is one
 * of the two versions; the reloads finish while the readers keep coming. */
TEST(ReloadGate, ChecksDuringReloadsByEachMethod) {
  for (const char *method : {"1", "2"}) {
    SCOPED_TRACE(std::string("FC_RELOAD_METHOD=") + method);
    // Each method starts from version A, whatever was named before.
    write_meta(db_dir(), kMainA);
    const std::string conf = make_conf(std::string("m") + method, std::string("FC_RELOAD_METHOD=") + method + "\n");
    HCTE h = nullptr;
    ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
    std::atomic<bool> stop{false};
    std::atomic<long> checks{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        while (!stop.load()) {
          // Neither a category nor the -1 of an empty answer, so a value that was never written
          // shows up as wrong.
          int cat = -2;
          // Odd threads ask for the URL whose answer differs between the versions, 10 or 20; even
          // threads ask for one that is 12 in both. A mix of two images or a missing one would
          // show as some other value.
          int rc = check3(h, t % 2 ? "http://www.example.com/" : "http://paths.example/deep/x", &cat);
          if (rc != 0 || (t % 2 ? (cat != 10 && cat != 20) : cat != 12)) {
            ++wrong;
            ADD_FAILURE() << "check " << rc << " " << cat;
          }
          // One thread also reads the category list and the version, so that these calls meet the
          // reloads too.
          if (t == 0) {
            // n goes in as the room in ids and comes back as the number of entries.
            int ids[64], n = 64;
            rc = kvt1_get_info_list(h, 0, ids, &n);
            if (rc != 0 || n < 4) {
              ++wrong;
              ADD_FAILURE() << "list " << rc << " " << n;
            }
            char v[256];
            int len = sizeof v;
            if ((rc = kvt1_check_dbversion(h, v, &len)) != 0) {
              ++wrong;
              ADD_FAILURE() << "version " << rc;
            }
          }
          ++checks;
        }
      });
    }
    for (int i = 0; i < 6; ++i) {
      // meta.json has to change before the reload, which takes the image named there. Even rounds
      // switch to B and odd ones to A, so the sixth ends on A.
      write_meta(db_dir(), i % 2 == 0 ? kMainB : kMainA);
      ASSERT_EQ(0, kvt1_check_reload(h, 0));
      int cat = 0;
      // Once the reload has returned, this thread must get the new version exactly; either answer
      // will do only for the readers running beside it.
      ASSERT_EQ(0, check3(h, "http://www.example.com/", &cat));
      EXPECT_EQ(i % 2 == 0 ? 20 : 10, cat) << "reload " << i;
    }
    // The readers use h, so they are stopped and joined before it ends.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(0, kvt1_check_end(h, 0));
  }
  write_meta(db_dir(), kMainA);
}

TEST(ReloadGate, FailedReloadKeepsTheCurrentImageAnswering) {
  write_meta(db_dir(), kMainA);
  for (const char *method : {"1", "2"}) {
    SCOPED_TRACE(std::string("FC_RELOAD_METHOD=") + method);
    const std::string conf = make_conf(std::string("f") + method, std::string("FC_RELOAD_METHOD=") + method + "\n");
    HCTE h = nullptr;
    ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
    write_meta(db_dir(), "fcdb.now.2024010109001.map");  // names no file
    EXPECT_NE(0, kvt1_check_reload(h, 0));
    // Only the file is put back and no reload follows, so the 10 below comes from the image that
    // was attached before the failure. The next begin needs the good name as well.
    write_meta(db_dir(), kMainA);
    int cat = 0;
    EXPECT_EQ(0, check3(h, "http://www.example.com/", &cat));
    EXPECT_EQ(10, cat);
    EXPECT_EQ(0, kvt1_check_end(h, 0));
  }
}

/* ---- telemetry ---- */

namespace {

/* A configuration with telemetry into dir (made here) and a telemetry
 * service where nothing listens: every upload fails at once. */
std::string telemetry_conf(const std::string &name, const std::string &dir) {
  mkdir(dir.c_str(), 0700);
  // These settings belong to the process, not to a handle. They are read, changed in two fields
  // and set back whole, so the rest keep their values; the change stays in force for later tests.
  // It must be made before the begin whose uploads it should affect.
  dl_client_settings_t_ s = telemetry_transport_get_client_settings();
  s.https_port = "1";
  s.socket_timeout_ms = 500;
  telemetry_transport_set_client_settings(s);
  return make_conf(name, "TELEMETRY_ENABLE=1\n", "TELEMETRY_HOST=127.0.0.1\nTELEMETRY_LOG_PATH=" + dir + "\n");
}

}  // namespace

TEST(LibraryTelemetry, PerProcessFilesAndABoundedEndWithTheServiceDown) {
  const std::string dir = urldb::scratch_dir() + "/telemetry";
  const std::string conf = telemetry_conf("tel", dir);
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  const std::string pid = std::to_string(getpid());
  // With no service to take them, these five records can only wait in the files.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, check3(h, "http://www.example.com/", nullptr));
  telemetry_log_flush();
  // The writer may open the file before it writes the gathered records:
  // wait for the records themselves.
  struct stat st;
  const std::string current = dir + "/telemetry.log." + pid;
  kvt1test::eventually([&] { return stat(current.c_str(), &st) == 0 && st.st_size > 0; });
  EXPECT_TRUE(names_in(dir).count("telemetry.log." + pid)) << "the current log carries the process id";
  ASSERT_EQ(0, kvt1_check_end(h, 0));
  const std::set<std::string> left = names_in(dir);
  EXPECT_FALSE(left.count("telemetry.log." + pid)) << "the current log is removed at the end";
  ASSERT_TRUE(left.count("telemetry.log.tmp." + pid)) << "unsent records are kept";
  std::ifstream in(dir + "/telemetry.log.tmp." + pid);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record carries the name kvt1_check_url3 although check3 goes through the age-rating call.
  EXPECT_NE(std::string::npos, all.find("kvt1_check_url3"));
}

/* The handle ends right after its last calls: their records, still on the
 * way to the file, are kept in the upload copy, none lost with the current
 * log. */
TEST(LibraryTelemetry, RecordsOfTheLastCallsBeforeTheEndAreKept) {
  const std::string dir = urldb::scratch_dir() + "/telemetry_end";
  const std::string conf = telemetry_conf("telend", dir);
  const std::string pid = std::to_string(getpid());
  const std::string copy = dir + "/telemetry.log.tmp." + pid;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The process id is the same in each round, and so is the file name. Without this, the second
    // round could find 400 records instead of 200.
    unlink(copy.c_str());
    HCTE h = nullptr;
    ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
    const int checks = 200;
    for (int i = 0; i < checks; ++i) ASSERT_EQ(0, check3(h, "http://www.example.com/", nullptr));
    // No flush comes before this end, unlike in the test above: the end itself must bring the
    // waiting records into the copy.
    ASSERT_EQ(0, kvt1_check_end(h, 0));
    std::ifstream in(copy);
    int records = 0;
    // The tabs on both sides match the whole name field, so a longer call name is not counted, and
    // a line counts once at most.
    for (std::string line; std::getline(in, line);)
      records += line.find("\tname=kvt1_check_url3\t") != std::string::npos;
    // Equality catches a record written twice as well as one lost; a copy that is missing counts
    // as 0.
    EXPECT_EQ(checks, records);
  }
}
