// Hybrid mode in process: the embedded library's version-3 checks and
// categorise against the stand-in cloud look-up service, with the answer
// table's databases built by the library's own update. The shared cases
// are those the daemon answers over its socket; the rest are the
// library's own record rules.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "embedded_answers.h"
#include "engines/download_client.h"
#include "kvt1.h"
#include "support/answer_table.h"
#include "support/hybrid_cases.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud_service.h"
#include "support/temp_dir.h"

using namespace kvt1emb;

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;
using K = answers::kind_t;

/* The library's call for a shared question: the matching-information
 * call for variant 3, the age-rating call for variant 0, categorise. */
library_call_t call_for(const answers::case_t &q) {
  if (q.kind == K::categorize) return library_call_t::categorize;
  return q.variant == 3 ? library_call_t::check_url3_with_matching_info : library_call_t::check_url3_with_age_rating;
}

/* A library in hybrid mode beside a stand-in service, its trace log at
 * level 4 in the scratch directory. */
class EmbeddedHybrid : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(make_temp_dir("kvt1_emb_hybrid_XXXXXX"));
    ASSERT_FALSE(root_->empty());
    service_ = new kvt1test::StandInCloudService();
    std::string why;
    ASSERT_TRUE(service_->Start(hybrid_cases::service_options(), &why)) << why;
    const std::string db = *root_ + "/db", logs = *root_ + "/logs", conf = *root_ + "/conf";
    ASSERT_EQ(0, mkdir(db.c_str(), 0700));
    ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    ASSERT_EQ(0, mkdir(conf.c_str(), 0700));
    std::map<std::string, std::string> keys = {
        {"DB_PATH", db},      {"FC_DL_HOST", "127.0.0.1"}, {"FC_DL_PATH", "/fcdb"},  {"FC_PROTOCOL", "0"},
        {"FC_PLACE", "test"}, {"TELEMETRY_ENABLE", "0"},   {"TRACE_LOG_PATH", logs},
    };
    for (const auto &kv : hybrid_cases::conf_keys(service_->port())) keys[kv.first] = kv.second;
    {
      std::ofstream out(conf + "/kvt1.conf");
      for (const auto &kv : keys) out << kv.first << "=" << kv.second << "\n";
    }
    std::ofstream(conf + "/properties.conf") << "";
    trace_path_ = new std::string(logs + "/trace.log");
    ASSERT_TRUE(answers::write_databases(db));
    ASSERT_EQ(0, kvt1_init(conf.c_str(), ""));
    HCTE m = nullptr;
    ASSERT_EQ(0, kvt1_dbmng_begin(conf.c_str(), 0, &m));
    ASSERT_EQ(0, kvt1_dbmng_update(m, 0));
    ASSERT_EQ(0, kvt1_dbmng_end(m, 0));
    ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h_));
  }
  static void TearDownTestSuite() {
    if (h_) EXPECT_EQ(0, kvt1_check_end(h_, 0));
    h_ = nullptr;
    kvt1_fini();
    delete service_;
    service_ = nullptr;
    remove_tree(*root_);
    delete root_;
    delete trace_path_;
  }
  void TearDown() override {
    service_->SetStandingFault(kvt1test::CloudFaultPlan{});
    const std::vector<std::string> problems = service_->Problems();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
  }
  static long lookups(const std::string &url) {
    long n = 0;
    for (const auto &r : service_->Requests()) n += r.url == url;
    return n;
  }
  static bool traced(const std::string &text) {
    return kvt1test::logs::wait_for_text(*trace_path_, text, trace_log_flush);
  }

  static std::string *root_, *trace_path_;
  static kvt1test::StandInCloudService *service_;
  static HCTE h_;
};
std::string *EmbeddedHybrid::root_ = nullptr;
std::string *EmbeddedHybrid::trace_path_ = nullptr;
kvt1test::StandInCloudService *EmbeddedHybrid::service_ = nullptr;
HCTE EmbeddedHybrid::h_ = nullptr;

// The cases the daemon answers over its socket, through the public calls.
TEST_F(EmbeddedHybrid, SharedCases) {
  hybrid_cases::run_cases(hybrid_cases::cases(), *service_, hybrid_cases::host_t::library,
                          [](const answers::case_t &q) { return ask_library(h_, call_for(q), q); });
  for (const std::string &line : hybrid_cases::trace_lines()) EXPECT_TRUE(traced(line)) << line;
  EXPECT_TRUE(traced("do_check_url3_for_hybrid"));
  EXPECT_TRUE(traced("do_categorize_hybrid"));
}

// Which calls take the hybrid flow: the age-rating call only with all of
// 0x43000000, the matching-information call with 0x3000000.
TEST_F(EmbeddedHybrid, HybridBitsPerCall) {
  struct row_t {
    const char *name;
    library_call_t call;
    int option;
    std::vector<int> categories;
    long lookups;
  };
  const std::string url = "http://per-call.example/";
  service_->SetItems(url, {hybrid_cases::whole(url, 44)});
  const std::vector<row_t> rows = {
      {"age rating, 0x3000000 without extra: local", library_call_t::check_url3_with_age_rating, 0x3000000, {}, 0},
      {"age rating, 0x43000000: hybrid", library_call_t::check_url3_with_age_rating, 0x43000000, {44}, 1},
      {"matching info, 0x3000000: hybrid (from the cache now)",
       library_call_t::check_url3_with_matching_info,
       0x3000000,
       {44},
       0},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    answers::case_t q{r.name, K::check3, url, r.option, 2, 0, 0, {0, r.categories}};
    const long before = lookups(url);
    const kvt1test::daemon_answer a = ask_library(h_, r.call, q);
    EXPECT_EQ(kvt1test::answer_mismatch(q, a), "");
    EXPECT_EQ(lookups(url) - before, r.lookups);
  }
}

// The record rules of the in-process check: each URL's turn clears the
// matched fields of the slot it writes next; cache items fill them (and
// the age rating where the record has one); slots past the answer keep
// what the caller left there.
TEST_F(EmbeddedHybrid, RecordFieldsOfTheVersion3Calls) {
  const std::string url = "http://record-fields.example/a";
  service_->SetItems(url, {hybrid_cases::whole(url, 45, 0x1104, 0x1109)});
  auto stale = [](auto &r) {
    memset(&r, 0x5a, sizeof r);
    r.size = sizeof r;
  };
  // Cloud only with extra: a cloud item, matched fields cleared.
  category_result3_with_matching_info_s m;
  stale(m);
  ASSERT_EQ(0, kvt1_check_url3_with_matching_info(h_, url.c_str(), 0x43000004, &m));
  ASSERT_EQ(m.count, 1);
  EXPECT_EQ(m.category[0], 45);
  EXPECT_EQ(m.reputation[0], 4);
  EXPECT_EQ(m.flag[0], 0x100 | 0x8 | 0x800 | 0x1000);
  EXPECT_EQ(m.hasmoreflag[0], 0);
  EXPECT_EQ(m.matched_domain_length[0], 0);
  EXPECT_STREQ(m.matched_domain[0], "");
  EXPECT_EQ(m.matched_path_length[0], 0);
  EXPECT_STREQ(m.matched_path[0], "");
  EXPECT_EQ(m.category[1], 0x5a5a5a5a) << "a slot past the answer is not the flow's";

  // Now from the result cache, through the age-rating call.
  category_result3_with_age_rating_s a;
  stale(a);
  ASSERT_EQ(0, kvt1_check_url3_with_age_rating(h_, url.c_str(), 0x43000000, &a));
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.category[0], 45);
  EXPECT_EQ(a.flag[0], 0x100 | 0x2 | 0x800 | 0x1000);
  EXPECT_EQ(a.reputation[0], 4);
  EXPECT_EQ(a.age_rating[0], 9);
  EXPECT_EQ(a.level[0], 0);
  const std::string key = url.substr(url.find("://") + 3);
  EXPECT_EQ(std::string(a.matched_domain[0], static_cast<size_t>(a.matched_domain_length[0])) +
                std::string(a.matched_path[0], static_cast<size_t>(a.matched_path_length[0])),
            key);
  EXPECT_EQ(strlen(a.matched_domain[0]), static_cast<size_t>(a.matched_domain_length[0]));
  EXPECT_EQ(lookups(url), 1);
}

// A hybrid categorise writes at most ten items and leaves slots 10 to 15
// of the record as the caller had them.
TEST_F(EmbeddedHybrid, CategoriseKeepsSlotsPastTen) {
  const std::string url = "http://eleven.example/";
  std::vector<kvt1test::CloudItem> items;
  for (int i = 0; i < 11; ++i) items.push_back(hybrid_cases::whole(url, 60 + i));
  service_->SetItems(url, items);
  categorize_result_s r;
  memset(&r, 0x5a, sizeof r);
  r.size = sizeof r;
  ASSERT_EQ(0, kvt1_categorize(h_, url.c_str(), 0x1000, 0x30000, &r));
  ASSERT_EQ(r.count, 10);
  // Written by the cloud writer from the last answer item down.
  EXPECT_EQ(r.category[0], 69);
  EXPECT_EQ(r.flag[0], 0x10108);
  for (int i = 10; i < 16; ++i) {
    EXPECT_EQ(r.category[i], 0x5a5a5a5a) << i;
    EXPECT_EQ(r.flag[i], 0x5a5a5a5a) << i;
  }
  EXPECT_TRUE(traced("Failed to insert matching results in response"));
}

// Caller threads at once on the one handle, against a slow service: each
// answer is its own URL's, local answers come beside the look-ups, and
// the connections the pool keeps stay within its maximum.
TEST_F(EmbeddedHybrid, ManyThreadsAtOnce) {
  service_->SetStandingFault(kvt1test::CloudFaultPlan{kvt1test::CloudFault::kStall, 20});
  const long connections_before = service_->ConnectionCount();
  std::atomic<int> wrong{0}, pool_full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const std::string url = "http://thread" + std::to_string(t) + "-" + std::to_string(round) + ".example/";
        service_->SetItems(url, {hybrid_cases::whole(url, 100 + t)});
        category_result3_with_matching_info_s m;
        memset(&m, 0, sizeof m);
        m.size = sizeof m;
        const int r = kvt1_check_url3_with_matching_info(h_, url.c_str(), 0x3000000, &m);
        if (r == KVT1_ERR_MAX_POOL)
          ++pool_full;
        else if (r != 0 || m.count != 1 || m.category[0] != 100 + t)
          ++wrong;
        categorize_result_s c;
        memset(&c, 0, sizeof c);
        c.size = sizeof c;
        if (kvt1_categorize(h_, "http://b.deep.example/", 0x1003, 0x30000, &c) != 0 || c.count != 1 ||
            c.category[0] != 22)
          ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(service_->ConnectionCount() - connections_before, 5);
  EXPECT_LT(pool_full.load(), 8 * 4);
}

// Ending the check handle closes the kept-alive cloud connections and
// undoes both registrations of its begin with the TLS library (the
// download client's and the cloud client's); a new begin makes them again.
TEST_F(EmbeddedHybrid, CheckEndClosesCloudConnectionsAndUnregisters) {
  auto tls_users = [] {
    std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
    return download_openssl_proc_count;
  };
  const std::string url = "http://kept-alive.example/";
  service_->SetItems(url, {hybrid_cases::whole(url, 45)});
  category_result3_with_matching_info_s m;
  memset(&m, 0, sizeof m);
  m.size = sizeof m;
  ASSERT_EQ(0, kvt1_check_url3_with_matching_info(h_, url.c_str(), 0x3000000, &m));
  ASSERT_EQ(1, m.count);
  EXPECT_EQ(45, m.category[0]);
  EXPECT_EQ(1, lookups(url));
  EXPECT_GE(service_->OpenConnectionCount(), 1) << "the look-up's connection is kept alive";

  const int registered = tls_users();
  ASSERT_EQ(0, kvt1_check_end(h_, 0));
  h_ = nullptr;
  EXPECT_TRUE(service_->WaitOpenConnections(0, 20000)) << service_->OpenConnectionCount() << " still open";
  EXPECT_EQ(registered - 2, tls_users());

  ASSERT_EQ(0, kvt1_check_begin((*root_ + "/conf").c_str(), 0, &h_));
  EXPECT_EQ(registered, tls_users());
}

}  // namespace
