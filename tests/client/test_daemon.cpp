// The client library against a real kvt1d on the sample database: the
// daemon's answers reach the caller as the engines give them.
#include <algorithm>
#include <string>
#include <vector>

#include <string.h>
#include "client_fixture.h"
#include "sample_answers.h"
#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/stand_in_download_server.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::run_program;
using kvt1test::sample_answers;
using kvt1test::support_program;

// A request the daemon of this build does not serve yet.
#define SKIP_IF_NOTIMPL(rc) \
  if ((rc) == KVT1_ERR_NOTIMPL) GTEST_SKIP() << "kvt1d answers this request with KVT1_ERR_NOTIMPL"

// One daemon for the binary, on the sample database installed the way
// the sample run installs it.
class RealDaemon : public ::testing::Test {
 protected:
  // Runs once before the first test, and its order matters: the sample file must exist before the
  // server can offer it, the server must be started before its port can be passed to the install
  // step, and the install and settings come before the daemon starts. A failed ASSERT returns from
  // here at once, leaving the later steps undone.
  static void SetUpTestSuite() {
    d = new daemon_runner();
    std::string db = d->dir + "/fcdb.sample";
    auto w = run_program(support_program("kvt1_sample_check"), {"write-db", db}, "", d->dir);
    ASSERT_EQ(w.status, 0) << w.err;
    server = new kvt1test::StandInDownloadServer();
    ASSERT_TRUE(server->Start());
    server->ServeDatabase("/fcdb/get.cgi", "2024010101", "/files/fcdb.gz", kvt1test::files::read_file(db));
    auto i =
        run_program(support_program("kvt1_sample_check"), {"install", server->port_text(), d->dir + "/db"}, "", d->dir);
    ASSERT_EQ(i.status, 0) << i.out << i.err;
    d->set_conf("IPDB_ENABLE", "0");
    d->set_conf("FC_DL_PATH", "/fcdb/get.cgi");
    d->set_conf("FC_PLACE", "sample");
    d->set_conf("CAT_VERSIONSET", "LATEST");
    d->set_property("UPDATE_STARTING", "0");
    ASSERT_TRUE(d->start()) << d->trace();
  }
  // The null checks cover a setup that returned early, for instance when write-db failed before
  // the server was created.
  static void TearDownTestSuite() {
    if (d) d->stop();
    delete d;
    d = nullptr;
    if (server) server->Stop();
    delete server;
    server = nullptr;
  }
  // Each test opens its own session on the shared daemon, so session state does not carry over
  // through the handle.
  void SetUp() override {
    int rc = kvt1_check_begin(d->conf_path.c_str(), 0, &handle);
    if (rc == KVT1_ERR_NOTIMPL)
      GTEST_SKIP() << "kvt1d answers check sessions with KVT1_ERR_NOTIMPL (no session "
                      "handlers in this build yet)";
    ASSERT_EQ(rc, 0) << kvt1_error_string(rc);
  }
  // GoogleTest calls this even when SetUp skipped or failed, so the handle may still be null.
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(kvt1_check_end(handle, 0), 0);
    }
  }
  static daemon_runner *d;
  static kvt1test::StandInDownloadServer *server;
  HCTE handle = nullptr;
};
daemon_runner *RealDaemon::d = nullptr;
kvt1test::StandInDownloadServer *RealDaemon::server = nullptr;

// Works for any result type with count and category members. The count is clamped to 0 through 10,
// so -1 gives an empty vector and 12 reads ten entries. Sorting makes the comparison independent
// of the order in the reply.
template <class R>
std::vector<int> sorted_categories(const R &r) {
  std::vector<int> v(r.category, r.category + std::max(0, std::min(r.count, 10)));
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RealDaemon, EveryCheckCallGivesTheSampleAnswers) {
  for (const auto &a : sample_answers()) {
    SCOPED_TRACE(a.url);
    category_result3_with_matching_info_s m;
    int rc = kvt1_check_url3_with_matching_info(handle, a.url, 0x1000000, &m);
    // The skip returns from the whole test, not just from this pass of the loop.
    SKIP_IF_NOTIMPL(rc);
    ASSERT_EQ(rc, 0) << kvt1_error_string(rc) << "\n" << d->trace();
    EXPECT_EQ(sorted_categories(m), a.categories);
    category_result3_with_age_rating_s age;
    ASSERT_EQ(kvt1_check_url3_with_age_rating(handle, a.url, 0x41000000, &age), 0);
    EXPECT_EQ(sorted_categories(age), a.categories);
    category_result2_s r2;
    ASSERT_EQ(kvt1_check_url2(handle, a.url, 0x100, &r2), 0);
    std::vector<int> got2 = sorted_categories(r2);
    // Zero entries are dropped before comparing: a sorted {0, 0, 10} becomes {10}.
    got2.erase(std::remove(got2.begin(), got2.end(), 0), got2.end());
    EXPECT_EQ(got2, a.categories);
    category_result3_with_iab_rev2_s iab2;
    // Only the return code is checked here, and an unimplemented request is accepted without
    // skipping the checks below.
    rc = kvt1_check_url3_with_iab_rev2(handle, a.url, 0x31000000, &iab2);
    EXPECT_TRUE(rc == 0 || rc == KVT1_ERR_NOTIMPL) << kvt1_error_string(rc);
    categorize_result_s cat;
    memset(&cat, 0, sizeof cat);
    // Set after the memset, which would otherwise clear it.
    cat.size = sizeof cat;
    ASSERT_EQ(kvt1_categorize(handle, a.url, 0, 0x30000, &cat), 0);
    std::vector<int> gotc;
    // Keeps nonzero categories of type 0x10000 from at most ten entries; entries of other types
    // are passed over.
    for (int i = 0; i < cat.count && i < 10; ++i)
      if (cat.type[i] == 0x10000 && cat.category[i] != 0) gotc.push_back(cat.category[i]);
    std::sort(gotc.begin(), gotc.end());
    EXPECT_EQ(gotc, a.categories);
  }
}

TEST_F(RealDaemon, VersionNamesTheSampleDatabase) {
  char text[256];
  int size = sizeof text;
  int rc = kvt1_check_dbversion(handle, text, &size);
  SKIP_IF_NOTIMPL(rc);
  ASSERT_EQ(rc, 0) << kvt1_error_string(rc);
  // This is the version given to ServeDatabase in SetUpTestSuite, accepted anywhere in the text.
  EXPECT_NE(std::string(text).find("2024010101"), std::string::npos) << text;
}

TEST_F(RealDaemon, AnUnparsableUrlIsRefusedAndTheSessionGoesOn) {
  category_result3_with_matching_info_s m;
  int rc = kvt1_check_url3_with_matching_info(handle, "http://", 0, &m);
  SKIP_IF_NOTIMPL(rc);
  EXPECT_NE(rc, KVT1_ERR_RECVFAIL);
  EXPECT_NE(rc, KVT1_ERR_SENDFAIL);
  // Reuses the same handle, so a session broken by the previous request would fail here.
  EXPECT_EQ(kvt1_check_url3_with_matching_info(handle, sample_answers()[0].url, 0, &m), 0);
}

}  // namespace
