// The URL database engine over real images: begin from meta.json, the
// reload methods (detach-and-attach, and standby / swap / release) with
// worker threads checking all the while, and failed reloads that must
// leave the current images answering.
#include <gtest/gtest.h>
#include <picojson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/cs_match_ipdb.h"
#include "database/cs_setshm_ipdb.h"
#include "engines/cts_engine.h"
#include "engines/engine_host.h"
#include "engines/meta_json.h"
#include "kvt1.h"
#include "support/ip_db_writer.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

// Image file names as the image update names them. Main images A and B
// share a version (a rebuild), so both small images fit either of them;
// the mismatched small image belongs to another main version.
const char kMainA[] = "fcdb.now.2024010101001.map";
const char kMainB[] = "fcdb.now.2024010101002.map";
const char kMainCut[] = "fcdb.now.2024010101003.map";  // a truncated copy of A
const char kMainMissing[] = "fcdb.now.2024010101099.map";
const char kSmallA[] = "fcdbsmall.now.2024010101005001.map";
const char kSmallB[] = "fcdbsmall.now.2024010101006002.map";
const char kSmallOther[] = "fcdbsmall.now.2024020101005003.map";
const char kIpA[] = "ipdb.now.2024010100001.map";
const char kIpB[] = "ipdb.now.2024010100002.map";
const char kIpMissing[] = "ipdb.now.2024010100099.map";
const char kIpCut[] = "ipdb.now.2024010100003.map";  // head and 8 bytes of a real image

const char kMainVersion[] = "2024010101";
const char kReloadUrl[] = "http://reload.example/";
const char kSmallUrl[] = "http://small.example/";
const int kCatA = 10, kCatB = 20, kSmallCatA = 30, kSmallCatB = 40;
const testdb::Ipv4 kProbe = {192, 0, 2, 1};
const long long kSet = 2021090101;  // the one category version set of every image

// Cuts the last four characters, so "fcdb.now.2024010101001.map" gives the database name
// "fcdb.now.2024010101001" that the builders write to. A name shorter than four characters comes
// back whole, because the subtraction wraps to a huge count that substr clamps.
std::string strip_map(const std::string &name) { return name.substr(0, name.size() - 4); }

// Makes the truncated images. A source shorter than the asked size gives a shorter copy, because
// gcount() decides how much is written, and an older target file is replaced.
void copy_prefix(const std::string &from, const std::string &to, size_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> buf(bytes);
  in.read(buf.data(), static_cast<std::streamsize>(bytes));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(buf.data(), in.gcount());
}

// Builds a main image whose category for reload.example tells A (10) from B (20). The version text
// is the same in both, so a reload has to be recognised by that category and not by the reported
// version.
int build_main(const char *name, int cat) {
  urldb::UrlDbWriter w;
  w.version = kMainVersion;
  w.add_domain("reload.example", static_cast<int16_t>(cat));
  // Category 5 is the same in every image built here, so a worker can expect one exact answer for
  // stable.example whichever main image is attached at the moment.
  w.add_domain("stable.example", 5);
  w.add_version_sets({urldb::version_row(kSet, {kSet})});
  w.add_category_table("CATI", kSet, "CATI\t96\tUrl name\n");
  std::string path;
  return urldb::build_image(w, strip_map(name), &path, false);
}

// The version text has to fit the main version, apart from the file name. For main 2024010101 the
// fitting text is 4010101005: the main version's last seven digits 4010101, then 005. The
// mismatched image carries 4020101005, whose first seven digits differ, and the engine refuses it
// beside main A.
int build_small(const char *name, const char *version, int cat) {
  urldb::UrlDbWriter w;
  w.version = version;
  w.add_domain("small.example", static_cast<int16_t>(cat));
  std::string path;
  return urldb::build_image(w, strip_map(name), &path, true);
}

// Puts one address into an IP image, with category 100 or 200 telling A from B. Returns -1 when
// the database file cannot be written, else the image builder's result, and ensure_image asserts
// that this is 0.
int build_ip(const char *name, uint16_t cat) {
  testdb::IpDbWriter w;
  testdb::Ipv4SingleRow row;
  row.address = kProbe;
  row.answer.category = cat;
  row.answer.country = "jp";
  w.v4_single.push_back(row);
  w.version_sets.push_back(urldb::version_row(kSet, {kSet}));
  // Uses the same category id 96 as the main database but another name, so the getter test can
  // tell from "Ip name" or "Url name" which database answered.
  const std::string cati = "CATI\t96\tIp name\n";
  w.category_tables.push_back(testdb::category_table_record("CATI", kSet, testdb::Bytes(cati.begin(), cati.end())));
  std::string db = urldb::scratch_dir() + "/" + strip_map(name);
  if (!w.write(db, "2024010100")) return -1;
  std::string image = urldb::scratch_dir() + "/" + name;
  CCsSetshmIPDB builder;
  return builder.CreateNewShm(db, image);
}

// Images are at least 128 MiB and each test runs in a process of its
// own, so an image is built the first time a test names it, and at most
// once per process.
void ensure_image(const char *name) {
  // The lock has to be recursive: building the cut IP image calls ensure_image again for image A
  // while this lock is held, and a plain mutex would block the thread on itself.
  static std::recursive_mutex m;
  static std::set<std::string> built;
  // meta_of passes null for a member that is to be JSON null, and there is no file to build for
  // it.
  if (name == nullptr) return;
  std::lock_guard<std::recursive_mutex> l(m);
  if (built.count(name)) return;
  const std::string dir = urldb::scratch_dir();
  int r = 0;
  if (strcmp(name, kMainA) == 0) {
    r = build_main(kMainA, kCatA);
  } else if (strcmp(name, kMainB) == 0) {
    r = build_main(kMainB, kCatB);
  } else if (strcmp(name, kSmallA) == 0) {
    r = build_small(kSmallA, "4010101005", kSmallCatA);
  } else if (strcmp(name, kSmallB) == 0) {
    r = build_small(kSmallB, "4010101006", kSmallCatB);
  } else if (strcmp(name, kSmallOther) == 0) {
    r = build_small(kSmallOther, "4020101005", kSmallCatA);
  } else if (strcmp(name, kIpA) == 0) {
    r = build_ip(kIpA, 100);
  } else if (strcmp(name, kIpB) == 0) {
    r = build_ip(kIpB, 200);
  } else if (strcmp(name, kIpCut) == 0) {
    // The cut copy needs a real image to copy from. If image A was built earlier in this process,
    // the inner call returns at once and the existing file is used.
    ensure_image(kIpA);
    copy_prefix(dir + "/" + kIpA, dir + "/" + kIpCut, 40);
  } else if (strcmp(name, kMainCut) == 0) {
    // The head and the start of a real image, cut short.
    urldb::UrlDbWriter w;
    // Uses a source image of its own, so main A need not be built first. The copy keeps 64 KiB of
    // an image of at least 128 MiB, and the source is then deleted to give the disk space back.
    w.version = kMainVersion;
    w.add_domain("cut.example", 1);
    std::string path;
    r = urldb::build_image(w, "cut-source", &path, false);
    copy_prefix(path, dir + "/" + kMainCut, 64 * 1024);
    unlink(path.c_str());
  } else {
    // Names such as kMainMissing end here. No file is made and the name is not recorded, so the
    // engine later meets a file that does not exist.
    return;  // names no image on purpose
  }
  // A failed build leaves this function before the name is recorded, so the next call tries again.
  // The assertion ends just this function: the caller goes on, with the test already marked as
  // failed.
  ASSERT_EQ(r, 0) << name;
  built.insert(name);
}

// The worker pool as the daemon runs it: a request enters and leaves;
// pause waits for the running requests and holds new ones back.
class TestHost : public engine_host {
 public:
  engine_host_kind_t kind() const override { return ENGINE_HOST_DAEMON; }
  // Returns once no request is inside. A thread must not call this between its own enter() and
  // leave(), since active_ would then stay above 0 and the wait would not end.
  int worker_threads_pause() override {
    std::unique_lock<std::mutex> l(m_);
    // The flag is set before the wait so that no new request gets in meanwhile. Waiting first
    // would let a steady stream of workers keep active_ above 0 for as long as they liked.
    paused_ = true;
    cv_.wait(l, [&] { return active_ == 0; });
    ++pauses_;
    return 0;
  }
  int worker_threads_resume() override {
    std::lock_guard<std::mutex> l(m_);
    // A resume without a pause is refused with -1 and changes nothing.
    if (!paused_) return -1;
    paused_ = false;
    // Several workers may be waiting in enter(), and each of them has to be woken.
    cv_.notify_all();
    return 0;
  }
  int download_callback(unsigned long, unsigned long) override { return 0; }

  // The test of paused_ and the count happen under one lock, so a pause either sees this request
  // in active_ and waits for it, or has set paused_ first and holds it back.
  void enter() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !paused_; });
    ++active_;
  }
  void leave() {
    std::lock_guard<std::mutex> l(m_);
    --active_;
    // The pausing thread and the held-back workers wait on the same condition variable. Waking
    // just one could pick a worker whose condition is still false and leave the pause asleep with
    // active_ already at 0.
    cv_.notify_all();
  }
  int pauses() {
    std::lock_guard<std::mutex> l(m_);
    return pauses_;
  }

 private:
  // Guards the three fields below it. The condition variable is signalled when active_ falls or
  // paused_ is cleared, the two changes that a waiter looks for.
  std::mutex m_;
  std::condition_variable cv_;
  bool paused_ = false;
  int active_ = 0;
  int pauses_ = 0;
};

int match3(CCsMatch *m, const char *u) {
  CUrlComponents url;
  url.set(u, false, false, false, true);
  url_match3_r_ r;
  memset(&r, 0, sizeof r);
  return m->url_match3(u, 0, &r, url);
}

// The category of the probe address, or the matcher's failure.
int ip_category(CCsMatchIPDB *m) {
  ip_match_r_ r;
  memset(&r, 0, sizeof r);
  int rc = m->check_categorize_ipv4(kProbe.data(), nullptr, &r);
  // A failure comes back with its sign turned, so a return code of 100 would read as -100 and
  // could not be taken for category 100.
  return rc == 0 ? r.category[0] : -rc;
}

// A meta.json object; the images it names are built first.
picojson::value meta_of(std::initializer_list<std::pair<const char *, const char *>> members) {
  // A null name becomes a JSON null member, while a member that is not listed is absent from the
  // object. The tests use both forms, since the engine has to cope with either.
  picojson::object o;
  for (auto &m : members) {
    ensure_image(m.second);
    o[m.first] = m.second ? picojson::value(m.second) : picojson::value();
  }
  return picojson::value(o);
}

class EngineImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fc_engine_init(0), 0);
    ASSERT_EQ(fc_engine_init_ipdb(0), 0);
    dir_ = urldb::scratch_dir();
    handle_ = create_handle();
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s/kvt1.conf", dir_.c_str());
    snprintf(handle_->DB_PATH, sizeof handle_->DB_PATH, "%s", dir_.c_str());
    snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "1");
    snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "1");
    // The enable texts have to be filled in before this call, which makes them take effect. A test
    // that changes them later calls it again for the same reason.
    ASSERT_EQ(fc_engine_set_enabled_db(handle_, 0), 0);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the next step reads it through conf_path.
    std::ofstream(dir_ + "/kvt1.conf") << "FC_DL_HOST=dl.example.test\nFC_DL_PATH=/fcdb\nFC_PLACE=test\n"
                                          "FC_DL_PATH_SMALLDB=/fcdbsmall\nCAT_VERSIONSET=LATEST\n";
    ASSERT_EQ(fc_engine_read_conf_file(handle_, reinterpret_cast<void **>(&handle_->fc_conf)), 0);
    // From here on engine_host_while_paused() works on host_, so a paused reload waits for the
    // workers that went through host_.enter().
    engine_host_set(&host_);
  }
  void TearDown() override {
    // gtest runs TearDown even after a SetUp that stopped at an assertion, and fc_conf is filled
    // by its last assertion. A test may also have ended the engine itself, so ending twice has to
    // be accepted.
    if (handle_->fc_conf) {
      fc_engine_end(handle_, 0);
      fc_engine_end_ipdb(handle_, 0);
    }
    fc_engine_uninit(0);
    fc_engine_uninit_ipdb(0);
    // host_ is a member of the fixture and dies with it, so the engine must let go of the pointer
    // first.
    engine_host_set(nullptr);
    free_handle(handle_);
  }

  // Writes straight into the loaded configuration, so the next reload uses the method without
  // reading the file again. daemon_reload looks at the same field to choose its sequence.
  void set_method(const char *m) {
    snprintf(handle_->fc_conf->FC_RELOAD_METHOD, sizeof handle_->fc_conf->FC_RELOAD_METHOD, "%s", m);
  }
  // Begins with the A images.
  void begin_a() {
    picojson::value meta = meta_of({{"fcdb", kMainA}, {"fcdbsmall", kSmallA}, {"ipdb", kIpA}});
    ASSERT_EQ(fc_engine_begin(handle_, &meta), 0);
    ASSERT_EQ(fc_engine_begin_ipdb(handle_, &meta), 0);
  }
  // The daemon's reload request: methods 0 and 1 with the pool paused;
  // method 2 standby with queries running, swap paused, release running.
  // Answers the URL result; *ip_result the IP one.
  int daemon_reload(picojson::value *meta, int *ip_result = nullptr) {
    int url = 0, ip = 0;
    if (strcmp(handle_->fc_conf->FC_RELOAD_METHOD, "2") != 0) {
      // The callback's own result is a plain 0. The two reload results leave through the captured
      // variables, so an error from one database does not hide the other's.
      engine_host_while_paused([&] {
        url = fc_engine_reload(handle_, 0, meta);
        ip = fc_engine_reload_ipdb(handle_, 0, meta);
        return 0;
      });
    } else {
      url = fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_STANDBY, meta);
      ip = fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_STANDBY, meta);
      engine_host_while_paused([&] {
        int s1 = fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_SWAP, meta);
        int s2 = fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_SWAP, meta);
        // The swap runs even when the standby failed, and the standby's error is the one kept.
        // With url already nonzero, s1 is dropped; with url 0, a failing swap becomes the answer.
        if (url == 0) url = s1;
        if (ip == 0) ip = s2;
        return 0;
      });
      // Release needs no names, hence the null meta, and runs after the pool has resumed. It is
      // expected to answer 0 after a failed standby too, since the failing reloads pass through
      // here.
      EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), 0);
      EXPECT_EQ(fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), 0);
    }
    if (ip_result) *ip_result = ip;
    return url;
  }
  // Asks the engine state for the matcher at each call instead of keeping a pointer, so the tests
  // do not depend on a reload leaving the matcher objects in place.
  CCsMatch *main() { return fc_engine_state().csmatch; }
  CCsMatch *small() { return fc_engine_state().csmatch_smalldb; }
  CCsMatchIPDB *ip() { return fc_engine_state().csmatch_ipdb; }
  // The address of the attached image, or null when there is none. Tests compare it before and
  // after a reload to see whether the image was left alone.
  const void *main_map() { return main()->GetShmPtr().pShmHead; }
  const void *small_map() { return small()->GetShmPtr().pShmHead; }

  // Turns either outcome into text, so one comparison covers both: the version on success, or
  // "error " and the code. len goes in as the buffer's capacity.
  std::string version(int (*query)(handle_t_ *, char *, int *)) {
    char buf[64];
    int len = sizeof buf;
    int r = query(handle_, buf, &len);
    return r == 0 ? std::string(buf) : "error " + std::to_string(r);
  }

  std::string dir_;
  handle_t_ *handle_ = nullptr;
  TestHost host_;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// needs to know the file exists must look for its content.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the trace lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kvt1_engine_log_XXXXXX";
    // mkdtemp fills in the template's six X characters in place, giving each capture a directory
    // of its own, so lines from an earlier capture cannot satisfy a later search.
    dir_ = mkdtemp(tmpl);
    trace_log_begin("");
    trace_log_set_level(4);
    trace_log_set_path(dir_.c_str());
  }
  ~LogCapture() {
    // Ends the trace if the test has not done so, because the log must be closed before its
    // directory is removed.
    text();
    std::string cmd = "rm -rf '" + dir_ + "'";
    // A directory that cannot be removed is left behind without failing the test.
    if (system(cmd.c_str()) != 0) {
    }
  }
  // The first call ends the trace and reads the file; later calls return the same text. Do all the
  // logging work before the first call, as nothing logged after it shows up here.
  const std::string &text() {
    if (!done_) {
      done_ = true;
      trace_log_end();
      text_ = read_file(dir_ + "/trace.log");
    }
    return text_;
  }

 private:
  std::string dir_, text_;
  bool done_ = false;
};

/* ---- Begin ---- */

TEST_F(EngineImages, BeginAttachesWhatMetaJsonNames) {
  begin_a();
  EXPECT_EQ(handle_->urldb_ready, 1u);
  EXPECT_EQ(handle_->ipdb_ready, 1u);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatA);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatA);
  EXPECT_EQ(ip_category(ip()), 100);
  EXPECT_EQ(version(fc_engine_dbversion), kMainVersion);
  EXPECT_EQ(version(fc_engine_smalldbversion), "4010101005");
  EXPECT_EQ(version(fc_engine_ipdbversion), "2024010100");

  // Version query convention on a real text.
  int len = 0;
  // A null buffer asks for the size: 11 is the ten characters of 2024010101 plus the NUL.
  EXPECT_EQ(fc_engine_dbversion(handle_, nullptr, &len), 0);
  EXPECT_EQ(len, 11);
  char buf[16] = "untouched";
  len = 10;  // exactly the text's length: no room for the NUL
  EXPECT_EQ(fc_engine_dbversion(handle_, buf, &len), KVT1_ERR_BUFFEROVERFLOW);
  // On overflow the buffer must stay as it was, with no shortened version in it.
  EXPECT_STREQ(buf, "untouched");
  len = 11;
  EXPECT_EQ(fc_engine_dbversion(handle_, buf, &len), 0);
  EXPECT_STREQ(buf, kMainVersion);

  // Getters follow the URL databases while they are enabled, and the
  // version set the matchers started with.
  EXPECT_EQ(fc_engine_cat_versionset(), "LATEST");

  EXPECT_EQ(fc_engine_end(handle_, 0), 0);
  EXPECT_EQ(handle_->urldb_ready, 0u);
  EXPECT_EQ(version(fc_engine_dbversion), "error " + std::to_string(KVT1_ERR_DBNOTREADY));
  // The matcher object outlives the end of the engine and just has no image, which is why
  // main_map() can still be called.
  EXPECT_EQ(main_map(), nullptr);
  EXPECT_EQ(small_map(), nullptr);
  EXPECT_EQ(fc_engine_end_ipdb(handle_, 0), 0);
  EXPECT_EQ(handle_->ipdb_ready, 0u);
}

TEST_F(EngineImages, BeginWithMissingMetaJson) {
  const std::string db = dir_ + "/nometa";
  ASSERT_EQ(system(("mkdir -p '" + db + "'").c_str()), 0);
  picojson::value meta;
  bool missing = false;
  // A missing file is not an error for the reader: it answers 0 and reports the absence through
  // the flag. It is begin that then fails, for want of an image.
  ASSERT_EQ(meta_json_read(db.c_str(), &meta, &missing), 0);
  EXPECT_TRUE(missing);
  EXPECT_EQ(fc_engine_begin(handle_, &meta), KVT1_ERR_SHMASSIGNFAIL);
  EXPECT_EQ(fc_engine_begin_ipdb(handle_, &meta), KVT1_ERR_SHMASSIGNFAIL);
  EXPECT_EQ(handle_->urldb_ready, 0u);
  EXPECT_EQ(handle_->ipdb_ready, 0u);
  EXPECT_EQ(match3(main(), kReloadUrl), URL_MATCH_NO_IMAGE);
  // The members were added as null, and saved so.
  ASSERT_EQ(meta_json_save(db.c_str(), &meta), 0);
  // The expected text has the members sorted by name, the order a picojson object keeps, so it
  // does not matter which of the two begins added its member first.
  EXPECT_EQ(read_file(db + "/meta.json"), "{\"fcdb\":null,\"fcdbsmall\":null,\"ipdb\":null}");
}

TEST_F(EngineImages, BeginWithEmptyOrCorruptMetaJsonStopsAndKeepsTheFile) {
  const std::string db = dir_ + "/badmeta";
  ASSERT_EQ(system(("mkdir -p '" + db + "'").c_str()), 0);
  // The three texts are an empty file, a name cut off inside its string, and valid JSON whose
  // member is an array instead of a name. Each has to be refused with the file left byte for byte
  // as it was.
  for (const std::string &text :
       {std::string(), std::string("{\"fcdb\":\"fcdb.now.20240101010"), std::string("{\"fcdb\":[1]}")}) {
    SCOPED_TRACE(text);
    std::ofstream(db + "/meta.json", std::ios::trunc) << text;
    picojson::value meta;
    EXPECT_EQ(meta_json_read(db.c_str(), &meta, nullptr), KVT1_ERR_DBFILEINVALID);
    EXPECT_EQ(read_file(db + "/meta.json"), text);
  }
  // Handed to the engine anyway, a bad object attaches nothing; the bad
  // member is logged once, by the reader that found it.
  picojson::value bad = meta_of({{"fcdb", "../fcdb.now.2024010101001.map"}});
  {
    LogCapture log;
    EXPECT_EQ(fc_engine_begin(handle_, &bad), KVT1_ERR_INVALIDPARAMETER);
    const std::string &t = log.text();
    const size_t first = t.find("Invalid meta.json member fcdb");
    ASSERT_NE(first, std::string::npos);
    // Searches on from the first hit with a shorter text that leaves out the member's name, so a
    // second complaint about any member would be found, not just a repeat about fcdb.
    EXPECT_EQ(t.find("Invalid meta.json", first + 1), std::string::npos) << t;
  }
  picojson::value array(picojson::array{});
  EXPECT_EQ(fc_engine_begin(handle_, &array), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(fc_engine_begin_ipdb(handle_, &array), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(handle_->urldb_ready, 0u);
  EXPECT_EQ(main_map(), nullptr);
}

TEST_F(EngineImages, BeginWithASmallImageOfAnotherVersionDropsOnlyTheSmall) {
  LogCapture log;
  picojson::value meta = meta_of({{"fcdb", kMainA}, {"fcdbsmall", kSmallOther}});
  EXPECT_EQ(fc_engine_begin(handle_, &meta), 0);
  EXPECT_EQ(handle_->urldb_ready, 1u);
  EXPECT_EQ(small_map(), nullptr);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatA);
  // With no small image the query still succeeds and gives an empty text, unlike the not-ready
  // error that follows the end of the engine.
  EXPECT_EQ(version(fc_engine_smalldbversion), "");
  EXPECT_NE(log.text().find("Failed smalldb url_dbattach(). ret = "), std::string::npos);
}

TEST_F(EngineImages, GettersAnswerFromTheMainDatabaseElseTheIpDatabase) {
  begin_a();
  CategoryInfo info;
  EXPECT_EQ(fc_engine_get_category(handle_, 0, 96, info), 0);
  EXPECT_EQ(info.name, "Url name");
  void *rows = nullptr;
  unsigned long rows_len = 0;
  ASSERT_EQ(fc_engine_cat_versionset_list(handle_, 0, &rows, &rows_len), 0);
  // The length is in bytes, so one row is exactly one VersionSetEntry_. The rows belong to the
  // caller, who frees them with free().
  ASSERT_EQ(rows_len, sizeof(VersionSetEntry_));
  EXPECT_EQ(static_cast<VersionSetEntry_ *>(rows)->version, kSet);
  free(rows);

  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "0");
  fc_engine_set_enabled_db(handle_, 0);
  // Clears the earlier answer. Without this, a getter that wrote nothing would leave "Url name"
  // behind and blur the failure.
  info = CategoryInfo();
  EXPECT_EQ(fc_engine_get_category(handle_, 0, 96, info), 0);
  EXPECT_EQ(info.name, "Ip name");
  std::vector<int> ids;
  EXPECT_EQ(fc_engine_get_categories(handle_, 0, ids), 0);
  EXPECT_EQ(ids, std::vector<int>{96});

  snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "0");
  fc_engine_set_enabled_db(handle_, 0);
  info.name = "kept";
  // With both databases off the getter answers 0 and leaves info alone, so the preset name has to
  // survive.
  EXPECT_EQ(fc_engine_get_category(handle_, 0, 96, info), 0);
  EXPECT_EQ(info.name, "kept");
  // Puts both switches back on, so that TearDown ends the databases in the state they were begun
  // in.
  snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "1");
  snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "1");
  fc_engine_set_enabled_db(handle_, 0);
}

// The set text changes while workers read it through the getters and
// the download client's accessor.
TEST_F(EngineImages, ReservedVersionSetChangesWhileWorkersRead) {
  begin_a();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 3; ++n)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string set = fc_engine_cat_versionset();
        // Either of the two texts is right at any moment; a mixture of them or a half-written one
        // counts as wrong. The two getter calls that follow are not checked: they just read the
        // set while it changes.
        if (set != "LATEST" && set != "2021090101") wrong.fetch_add(1);
        long v = 0;
        fc_engine_get_category_group_version(handle_, 0, v);
        MapInfo m;
        fc_engine_get_category_group_map(handle_, 0, nullptr, 96, m);
      }
    });
  // Even rounds set the number and odd ones LATEST, so the last round, 1999, leaves LATEST in
  // place.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(fc_engine_reserve_cat_versionset(i % 2 ? "LATEST" : "2021090101"), 0);
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

/* ---- Detach-and-attach reload ---- */

TEST_F(EngineImages, ReloadWithTheSameNamesChangesNothing) {
  begin_a();
  const void *m = main_map(), *s = small_map();
  for (const char *method : {"1", "2"}) {
    set_method(method);
    // A fresh capture for each method, so the second one has to log the line itself.
    LogCapture log;
    picojson::value meta = meta_of({{"fcdb", kMainA}, {"fcdbsmall", kSmallA}, {"ipdb", kIpA}});
    int ip_r = -1;
    EXPECT_EQ(daemon_reload(&meta, &ip_r), 0);
    EXPECT_EQ(ip_r, 0);
    EXPECT_EQ(main_map(), m);
    EXPECT_EQ(small_map(), s);
    EXPECT_NE(log.text().find("Not attached due to same file name."), std::string::npos);
  }
}

TEST_F(EngineImages, ReloadNewMainSameSmallReattachesBoth) {
  begin_a();
  set_method("1");
  LogCapture log;
  picojson::value meta = meta_of({{"fcdb", kMainB}, {"fcdbsmall", kSmallA}, {"ipdb", kIpB}});
  int ip_r = -1;
  EXPECT_EQ(daemon_reload(&meta, &ip_r), 0);
  EXPECT_EQ(ip_r, 0);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatB);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatA);
  EXPECT_EQ(ip_category(ip()), 200);
  EXPECT_EQ(handle_->urldb_ready, 1u);
  EXPECT_EQ(handle_->ipdb_ready, 1u);
  const std::string &t = log.text();
  EXPECT_NE(t.find("Try detach hvdb."), std::string::npos);
  // The small image's name has not changed, yet it is attached again along with the new main
  // image.
  EXPECT_NE(t.find("Try attach smalldb."), std::string::npos);
  EXPECT_NE(t.find("TIMESTAMP[A]"), std::string::npos);
  EXPECT_NE(t.find("TIMESTAMP[C]"), std::string::npos);
}

TEST_F(EngineImages, ReloadSameMainNewSmallTouchesOnlyTheSmall) {
  begin_a();
  set_method("0");
  const void *m = main_map();
  picojson::value meta = meta_of({{"fcdb", kMainA}, {"fcdbsmall", kSmallB}, {"ipdb", kIpA}});
  EXPECT_EQ(daemon_reload(&meta), 0);
  // The same address shows that the main image was not detached, though the small one beside it
  // was replaced.
  EXPECT_EQ(main_map(), m);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatB);
  EXPECT_EQ(handle_->urldb_ready, 1u);
}

TEST_F(EngineImages, ReloadWithoutSmallMemberDropsTheSmall) {
  begin_a();
  set_method("1");
  LogCapture log;
  picojson::value meta = meta_of({{"fcdb", kMainA}, {"ipdb", kIpA}});
  // Losing the small image does not fail the reload: the answer is 0 and the main database stays
  // ready. A missing main member, by contrast, is an error.
  EXPECT_EQ(daemon_reload(&meta), 0);
  EXPECT_EQ(small_map(), nullptr);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatA);
  EXPECT_EQ(handle_->urldb_ready, 1u);
  EXPECT_NE(log.text().find("Failed smalldb url_dbattach(). ret = "), std::string::npos);
}

// A reload whose new main image cannot be attached (no member, a missing
// file, a truncated file) keeps the current images attached and ready.
TEST_F(EngineImages, FailedReloadKeepsTheCurrentImagesAnswering) {
  begin_a();
  // Methods 0 and 1 report the failed attach itself, while the staged method reports
  // KVT1_ERR_INTERNAL. A null name goes into the meta object as JSON null.
  struct {
    const char *method;
    const char *fcdb;
    const char *ipdb;
    int want_url, want_ip;
  } cases[] = {
      {"1", nullptr, nullptr, KVT1_ERR_SHMASSIGNFAIL, KVT1_ERR_SHMASSIGNFAIL},
      {"1", kMainMissing, kIpMissing, KVT1_ERR_SHMASSIGNFAIL, KVT1_ERR_SHMASSIGNFAIL},
      {"0", kMainCut, kIpCut, KVT1_ERR_SHMASSIGNFAIL, KVT1_ERR_SHMASSIGNFAIL},
      {"2", kMainCut, kIpCut, KVT1_ERR_INTERNAL, KVT1_ERR_INTERNAL},
      {"2", kMainMissing, nullptr, KVT1_ERR_INTERNAL, KVT1_ERR_INTERNAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string("method ") + c.method + " fcdb " + (c.fcdb ? c.fcdb : "(none)"));
    set_method(c.method);
    picojson::value meta = meta_of({{"fcdb", c.fcdb}, {"fcdbsmall", kSmallB}, {"ipdb", c.ipdb}});
    int ip_r = 0;
    EXPECT_EQ(daemon_reload(&meta, &ip_r), c.want_url);
    EXPECT_EQ(ip_r, c.want_ip);
    EXPECT_EQ(handle_->urldb_ready, 1u);
    EXPECT_EQ(handle_->ipdb_ready, 1u);
    EXPECT_EQ(match3(main(), kReloadUrl), kCatA);
    // The meta object names small B, which could be attached, so 30 and not 40 shows that a failed
    // main image holds back the small one too.
    EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatA);
    EXPECT_EQ(ip_category(ip()), 100);
    EXPECT_EQ(version(fc_engine_dbversion), kMainVersion);
  }
  // A later good reload still goes through.
  set_method("1");
  picojson::value meta = meta_of({{"fcdb", kMainB}, {"fcdbsmall", kSmallB}, {"ipdb", kIpB}});
  EXPECT_EQ(daemon_reload(&meta), 0);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatB);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatB);
}

/* ---- Staged reload ---- */

TEST_F(EngineImages, StagedReloadSwitchesAtTheSwap) {
  begin_a();
  set_method("2");
  LogCapture log;
  picojson::value meta = meta_of({{"fcdb", kMainB}, {"fcdbsmall", kSmallB}, {"ipdb", kIpB}});
  // No stage named: nothing happens.
  EXPECT_EQ(fc_engine_reload(handle_, 0, &meta), 0);
  // In method 2 the stage comes from the option bits, so option 0 does no work even though the
  // meta object names new images.
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, 0, &meta), 0);

  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_STANDBY, &meta), 0);
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_STANDBY, &meta), 0);
  // Standby has attached the B images beside the current ones, but queries still go to A until the
  // swap.
  EXPECT_EQ(match3(main(), kReloadUrl), kCatA);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatA);
  EXPECT_EQ(ip_category(ip()), 100);

  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_SWAP, &meta), 0);
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_SWAP, &meta), 0);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatB);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatB);
  EXPECT_EQ(ip_category(ip()), 200);
  EXPECT_EQ(handle_->urldb_ready, 1u);
  EXPECT_EQ(handle_->ipdb_ready, 1u);

  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), 0);
  EXPECT_EQ(fc_engine_reload_ipdb(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), 0);
  // Release lets go of the old images, so the new ones must still answer after it.
  EXPECT_EQ(match3(main(), kReloadUrl), kCatB);
  EXPECT_EQ(ip_category(ip()), 200);

  // Log readers match the stage lines as they are, misspellings included.
  for (const char *line : {"Enabled KVT1_OPT_DBMNG_RELOAD_STANDBY", "Succeeded attach standby FCDB shared memory.",
                           "Succeeded attach stahdby IPDB shared memory.", "Enabled KVT1_OPT_DBMNG_RELOAD_SWAP",
                           "Enabled KVT1_OPT_DBMNG_RELOAD_RELEASE", "Succeeded detache old FCDB shared memory.",
                           "Succeeded detache old IPDB shared memory."}) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line;
  }
}

// The small image's standby fails while queries run: the small matcher
// keeps answering until the swap, and is dropped there.
TEST_F(EngineImages, StagedReloadDropsAFailedSmallOnlyAtTheSwap) {
  begin_a();
  set_method("2");
  picojson::value meta = meta_of({{"fcdb", kMainB}, {"fcdbsmall", kSmallOther}, {"ipdb", kIpA}});
  // The small image is of another version, yet the stage answers 0, because the main image alone
  // decides the result.
  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_STANDBY, &meta), 0);
  EXPECT_EQ(match3(small(), kSmallUrl), kSmallCatA);
  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_SWAP, &meta), 0);
  EXPECT_EQ(small_map(), nullptr);
  EXPECT_EQ(match3(main(), kReloadUrl), kCatB);
  EXPECT_EQ(fc_engine_reload(handle_, KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr), 0);
}

/* ---- Reloads while workers check ---- */

TEST_F(EngineImages, ReloadByEveryMethodWhileWorkersCheck) {
  begin_a();
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::atomic<int> wrong{0};
  std::mutex wrong_mutex;
  std::string first_wrong;
  // fetch_add returns 0 to exactly one thread, so just the first wrong answer is kept. The main
  // thread reads the text after the joins, when no worker can still write it.
  auto note = [&](const std::string &what) {
    if (wrong.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> l(wrong_mutex);
      first_wrong = what;
    }
  };
  auto worker = [&] {
    while (!stop.load()) {
      // The whole pass lies between enter() and leave(), so a paused switch cannot fall between
      // two of its checks. The standby and release stages can, and the answers must hold through
      // them.
      host_.enter();
      int c = match3(main(), kReloadUrl);
      if (c != kCatA && c != kCatB) note("main " + std::to_string(c));
      if (match3(main(), "http://stable.example/") != 5) note("stable");
      int s = match3(small(), kSmallUrl);
      if (s != kSmallCatA && s != kSmallCatB) note("small " + std::to_string(s));
      int i = ip_category(ip());
      if (i != 100 && i != 200) note("ip " + std::to_string(i));
      if (handle_->urldb_ready != 1 || handle_->ipdb_ready != 1) note("not ready");
      char buf[32];
      int len = sizeof buf;
      if (fc_engine_dbversion(handle_, buf, &len) != 0 || strcmp(buf, kMainVersion) != 0) note("version");
      std::vector<int> ids;
      fc_engine_get_categories(handle_, 0, ids);
      host_.leave();
      checks.fetch_add(1);
    }
  };
  std::vector<std::thread> workers;
  for (int n = 0; n < 4; ++n) workers.emplace_back(worker);

  const char *mains[] = {kMainA, kMainB};
  const char *smalls[] = {kSmallA, kSmallB};
  const char *ips[] = {kIpA, kIpB};
  const int cats[] = {kCatA, kCatB};
  // Index of the images now attached, 0 for A and 1 for B. It moves on after a good reload and
  // stays put after the failing one.
  int current = 0;
  for (int round = 0; round < 3; ++round) {
    for (const char *method : {"0", "1", "2"}) {
      SCOPED_TRACE(std::string("round ") + std::to_string(round) + " method " + method);
      set_method(method);
      const long before = checks.load();
      // A failing reload first: the current images must keep answering.
      picojson::value bad = meta_of({{"fcdb", kMainCut}, {"fcdbsmall", smalls[1 - current]}, {"ipdb", kIpCut}});
      EXPECT_NE(daemon_reload(&bad), 0);
      // The main thread checks without enter(), which is fine because it is the thread that does
      // the reloads, so no switch can happen during its check.
      EXPECT_EQ(match3(main(), kReloadUrl), cats[current]);
      // The images alternate at each step, and with three methods per round the direction turns
      // over: method 0 goes from A to B in round 0 and from B to A in round 1.
      const int next = 1 - current;
      picojson::value meta = meta_of({{"fcdb", mains[next]}, {"fcdbsmall", smalls[next]}, {"ipdb", ips[next]}});
      int ip_r = -1;
      EXPECT_EQ(daemon_reload(&meta, &ip_r), 0);
      EXPECT_EQ(ip_r, 0);
      current = next;
      EXPECT_EQ(match3(main(), kReloadUrl), cats[current]);
      EXPECT_EQ(ip_category(ip()), current ? 200 : 100);
      // Let the workers run on the new images before the next switch.
      while (checks.load() < before + 20) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto &t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "first wrong answer: " << first_wrong;
  // Shows that the reloads did go through the pool's pause, without which the checks above would
  // prove little about switching.
  EXPECT_GT(host_.pauses(), 0);
}

}  // namespace
