// Hybrid mode through a real kvt1d and the stand-in cloud look-up service:
// the answer table's databases, hybrid mode on, plain HTTP on loopback.
// Every case is asked over the daemon socket with the raw packet client;
// the service counts and records the look-ups it was asked. The cases the
// embedded library must answer alike are in support/hybrid_cases.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/daemon_runner.h"
#include "support/hybrid_cases.h"
#include "support/packet_client.h"
#include "support/stand_in_cloud_service.h"
#include "support/telemetry_files.h"
#include "support/wait.h"

namespace {

using kvt1test::CloudFault;
using kvt1test::CloudFaultPlan;
using kvt1test::daemon_answer;
using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;
using kvt1test::StandInCloudService;
using K = answers::kind_t;

bool begin_check_session(packet_client &c, const std::string &path) {
  if (!c.connect(path) || !c.send_request(4, 0, 0)) return false;
  packet_reply r;
  return c.read_reply(r) == read_status::reply && r.param1 == 0;
}

using hybrid_cases::whole;

/* A daemon in hybrid mode beside a stand-in service. */
struct hybrid_daemon {
  StandInCloudService service;
  daemon_runner d;
  packet_client client;

  bool start(const std::map<std::string, std::string> &extra, std::string *why) {
    if (!service.Start(hybrid_cases::service_options(), why)) return false;
    for (const auto &kv : hybrid_cases::conf_keys(service.port())) d.set_conf(kv.first, kv.second);
    for (const auto &kv : extra) d.set_conf(kv.first, kv.second);
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("REMOVE_STOPPING", "0");
    d.set_property("WORKER_THREAD_COUNT", "16");
    if (!answers::write_databases(d.dir + "/db")) return false;
    if (!d.start() || !d.wait_trace("Successfully saved file.")) {
      *why = d.trace();
      return false;
    }
    return begin_check_session(client, d.socket_path);
  }
  ~hybrid_daemon() {
    client.close();
    d.stop();
    service.Stop();
  }
  long requests_for(const std::string &url) const {
    long n = 0;
    for (const auto &r : service.Requests()) n += r.url == url;
    return n;
  }
};

answers::case_t check3(const char *name, const std::string &url, int option = 0x3000000) {
  answers::case_t c{name, K::check3, url, option, 2, 0, 0, {}};
  return c;
}

answers::case_t categorize(const char *name, const std::string &url, int option1 = 0x1000) {
  answers::case_t c{name, K::categorize, url, option1, 0, 0, 0x30000, {}};
  return c;
}

class Hybrid : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h_ = new hybrid_daemon();
    std::string why;
    ASSERT_TRUE(h_->start({}, &why)) << why;
  }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
  }
  void TearDown() override {
    h_->service.SetStandingFault(CloudFaultPlan{});
    EXPECT_TRUE(h_->service.Problems().empty()) << h_->service.Problems()[0];
  }
  static daemon_answer ask(const answers::case_t &c) { return kvt1test::ask_daemon(h_->client, c); }
  static hybrid_daemon *h_;
};
hybrid_daemon *Hybrid::h_ = nullptr;

// The hybrid cases both hosts share, over the socket: which source
// answers with which flag word, the result cache after the cloud, local
// and cloud only, failing look-ups, the ten-item cut, the extra form and
// hybrid categorise.
TEST_F(Hybrid, SharedCases) {
  hybrid_cases::run_cases(hybrid_cases::cases(), h_->service, hybrid_cases::host_t::daemon,
                          [](const answers::case_t &q) { return ask(q); });
  for (const std::string &line : hybrid_cases::trace_lines()) EXPECT_TRUE(h_->d.wait_trace(line)) << line;
}

// The plain version-3 request (variant 0) is hybrid with 0x3000000 alone,
// and asks its databases without the extra values: no reputation comes
// from a database, the cloud is asked in the short form.
TEST_F(Hybrid, PlainVersion3RequestIsHybrid) {
  const std::string unknown = "http://plain-form.example/";
  h_->service.SetItems(unknown, {whole(unknown, 56, 0x1105)});
  struct row_t {
    std::string url;
    std::vector<int> categories, flags;
    long lookups;
  };
  const std::vector<row_t> rows = {
      {unknown, {56}, {0x100 | 0x8}, 1},
      {unknown, {56}, {0x100 | 0x2}, 0},
      {"http://news.example/", {20}, {0x100 | 0x4}, 0},
      {"http://small.example/", {30}, {0x100 | 0x10}, 0},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.url);
    const long before = h_->requests_for(r.url);
    const daemon_answer a = ask(check3("plain", r.url));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.categories, r.categories);
    EXPECT_EQ(a.flags, r.flags);
    EXPECT_EQ(h_->requests_for(r.url) - before, r.lookups);
  }
  for (const auto &r : h_->service.Requests())
    if (r.url == unknown) EXPECT_EQ(r.command, "kvt1_check_url2");
}

// Many clients at once against a slow service: every answer is the one
// for its own URL, local answers never wait for the cloud, and the
// pool never opens more connections than its maximum.
TEST_F(Hybrid, ManyClientsAtOnceWithASlowService) {
  h_->service.SetStandingFault(CloudFaultPlan{CloudFault::kStall, 20});
  const long connections_before = h_->service.ConnectionCount();
  std::atomic<int> lost{0}, wrong{0}, pool_full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      packet_client c;
      if (!begin_check_session(c, h_->d.socket_path)) {
        ++lost;
        return;
      }
      for (int round = 0; round < 6; ++round) {
        const std::string url = "http://slow" + std::to_string(t) + "-" + std::to_string(round) + ".example/";
        h_->service.SetItems(url, {whole(url, 100 + t)});
        const daemon_answer cloud = kvt1test::ask_daemon(c, check3("slow", url));
        if (!cloud.replied)
          ++lost;
        else if (cloud.result == KVT1_ERR_MAX_POOL)
          ++pool_full;
        else if (cloud.result != 0 || cloud.categories != std::vector<int>({100 + t}))
          ++wrong;
        const daemon_answer local = kvt1test::ask_daemon(c, check3("local", "http://b.deep.example/"));
        if (!local.replied)
          ++lost;
        else if (local.result != 0 || local.categories != std::vector<int>({22}))
          ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Kept connections are reused; none beyond the maximum of 5 is made.
  EXPECT_LE(h_->service.ConnectionCount() - connections_before, 5);
  EXPECT_LT(pool_full.load(), 16 * 6);
}

// With five connections out, waiting on the service, a sixth look-up
// ends its request with the pool's code at once.
TEST(HybridPool, ExhaustedPoolEndsTheRequest) {
  hybrid_daemon h;
  std::string why;
  ASSERT_TRUE(h.start({{"HYBRID_KEEP_ALIVE_CONNECTION_MAX", "5"}}, &why)) << why;
  h.service.SetStandingFault(CloudFaultPlan{CloudFault::kStall, 2000});
  std::vector<daemon_answer> held(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    const std::string url = "http://held" + std::to_string(i) + ".example/";
    h.service.SetItems(url, {whole(url, 20)});
    threads.emplace_back([&, i, url] {
      packet_client c;
      if (begin_check_session(c, h.d.socket_path)) held[i] = kvt1test::ask_daemon(c, check3("held", url));
    });
  }
  kvt1test::eventually([&] { return h.service.RequestCount() >= 5; });
  ASSERT_EQ(h.service.RequestCount(), 5);
  const std::string sixth = "http://sixth.example/";
  h.service.SetItems(sixth, {whole(sixth, 20)});
  const daemon_answer a = kvt1test::ask_daemon(h.client, check3("sixth", sixth));
  for (auto &t : threads) t.join();
  EXPECT_EQ(a.result, KVT1_ERR_MAX_POOL);
  for (const daemon_answer &x : held) {
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.categories, std::vector<int>({20}));
  }
  EXPECT_TRUE(h.d.wait_trace("Failed to get connection. connection max = 5"));
  // A connection given back serves the next look-up.
  h.service.SetStandingFault(CloudFaultPlan{});
  EXPECT_EQ(kvt1test::ask_daemon(h.client, check3("after", sixth)).result, 0);
}

// Hybrid mode off: both hybrid requests are refused with "not
// implemented" and no cloud is asked.
TEST(HybridOff, RequestsAreRefused) {
  daemon_runner d;
  for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
  d.set_property("UPDATE_STARTING", "1");
  ASSERT_TRUE(answers::write_databases(d.dir + "/db"));
  ASSERT_TRUE(d.start()) << d.trace();
  ASSERT_TRUE(d.wait_trace("Successfully saved file."));
  packet_client c;
  ASSERT_TRUE(begin_check_session(c, d.socket_path));
  EXPECT_EQ(kvt1test::ask_daemon(c, check3("off", "http://news.example/")).result, KVT1_ERR_NOTIMPL);
  EXPECT_EQ(kvt1test::ask_daemon(c, categorize("off", "http://news.example/")).result, KVT1_ERR_NOTIMPL);
  c.close();
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
