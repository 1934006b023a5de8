// Hybrid mode through a real kvt1d and the stand-in cloud look-up service:
// the answer table's databases, hybrid mode on, plain HTTP on loopback.
// Every case is asked over the daemon socket with the raw packet client;
// the service counts and records the look-ups it was asked.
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
#include "src/linux/kvt1d/deamon_packet_bodies.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/stand_in_cloud_service.h"
#include "support/telemetry_files.h"

namespace {

using kvt1test::CloudFault;
using kvt1test::CloudFaultPlan;
using kvt1test::CloudItem;
using kvt1test::daemon_answer;
using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;
using kvt1test::StandInCloudService;
using K = answers::kind_t;

const char kAccess[] = "hybrid-test-access";

bool begin_check_session(packet_client &c, const std::string &path) {
  if (!c.connect(path) || !c.send_request(4, 0, 0)) return false;
  packet_reply r;
  return c.read_reply(r, 20000) == read_status::reply && r.param1 == 0;
}

/* An answer item for the whole host and path of url (after "://"). */
CloudItem whole(const std::string &url, int category, int reputation = 0, int age = 0, int flag = 0) {
  CloudItem it;
  it.categories = {category, 0, 0};
  const size_t start = url.find("://") + 3;
  it.matched_index = static_cast<int>(start);
  it.matched_length = static_cast<int>(url.size() - start);
  it.reputation = reputation;
  it.age_rating = age;
  it.flag = flag;
  return it;
}

/* A daemon in hybrid mode beside a stand-in service. */
struct hybrid_daemon {
  StandInCloudService service;
  daemon_runner d;
  packet_client client;

  bool start(const std::map<std::string, std::string> &extra, std::string *why) {
    StandInCloudService::Options o;
    o.host = "127.0.0.1";
    o.access = kAccess;
    if (!service.Start(o, why)) return false;
    for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
    d.set_conf("TRACE_LOG_LEVEL", "4");
    d.set_conf("HYBRID_ENABLE", "1");
    d.set_conf("HYBRID_CLOUD_HOST", "127.0.0.1");
    d.set_conf("HYBRID_CLOUD_PORT", service.port_text());
    d.set_conf("HYBRID_SSL_ENABLE", "0");
    d.set_conf("HYBRID_HV_ACCESS", kAccess);
    d.set_conf("HYBRID_USER_AGENT", "hybrid-test");
    d.set_conf("HYBRID_CACHE_MODE", "3");
    d.set_conf("HYBRID_CACHEDB_MAX", "16777216");
    d.set_conf("HYBRID_KEEP_ALIVE_ENABLE", "1");
    d.set_conf("HYBRID_KEEP_ALIVE_CONNECTION_MAX", "5");
    d.set_conf("HYBRID_KEEP_ALIVE_TIMEOUT", "60000");
    d.set_conf("HYBRID_SERVER_CONNECT_TIMEOUT", "3000");
    d.set_conf("HYBRID_SND_RCV_TIMEOUT", "5000");
    for (const auto &kv : extra) d.set_conf(kv.first, kv.second);
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("REMOVE_STOPPING", "0");
    d.set_property("WORKER_THREAD_COUNT", "16");
    if (!answers::write_databases(d.dir + "/db")) return false;
    if (!d.start(20000) || !d.wait_trace("Successfully saved file.", 120000)) {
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
  static daemon_answer ask(const answers::case_t &c) { return kvt1test::ask_daemon(h_->client, c, 20000); }
  static hybrid_daemon *h_;
};
hybrid_daemon *Hybrid::h_ = nullptr;

constexpr int kItem = 0x100, kCache = 0x2, kLocal = 0x4, kCloud = 0x8, kSmall = 0x10, kEmb = 0x200, kRep = 0x800,
              kAge = 0x1000;

// Which source answers, and with which flag word; how many look-ups the
// service saw for the request's URL; and that the same request again is
// answered as the second row says.
TEST_F(Hybrid, SourcesInOrderAndTheCacheAfterTheCloud) {
  struct row_t {
    const char *name;
    std::string url;
    std::vector<CloudItem> cloud;  // what the service knows of url
    int option;
    std::vector<int> categories, flags;
    long lookups;
    std::vector<int> again_categories, again_flags;  // asked once more
    long lookups_after_again;
  };
  const std::string only = "http://cloud-only.example/page";
  const std::string coarse = "http://x.parent.example/";
  const std::string deeper = "http://shallow.example/dir/page";
  const std::string zeroed = "http://zeroed.example/";
  const std::string rep = "http://with-rep.example/";
  const std::string news = "http://news.example/";
  const std::string cat0 = "http://zero.example/";
  const std::vector<row_t> rows = {
      {"unknown locally: the cloud, then the cache",
       only,
       {whole(only, 50)},
       0x3000000,
       {50},
       {kItem | kCloud},
       1,
       {50},
       {kItem | kCache},
       1},
      {"parent-domain match replaced by the cloud's items, each once",
       coarse,
       {whole(coarse, 51), whole(coarse, 52)},
       0x3000000,
       {51, 52},
       {kItem | kCloud, kItem | kCloud},
       1,
       {51},
       {kItem | kCache},
       1},
      {"shorter-path match replaced",
       deeper,
       {whole(deeper, 54)},
       0x3000000,
       {54},
       {kItem | kCloud},
       1,
       {54},
       {kItem | kCache},
       1},
      {"exact match of a HASLEFT entry is used",
       "http://parent.example/",
       {},
       0x3000000,
       {32},
       {kItem | kLocal},
       0,
       {32},
       {kItem | kLocal},
       0},
      {"main item without a category goes to the cloud",
       zeroed,
       {whole(zeroed, 55)},
       0x3000000,
       {55},
       {kItem | kCloud},
       1,
       {55},
       {kItem | kCache},
       1},
      {"reputation from the answer (extra form)",
       rep,
       {whole(rep, 53, 0x1105)},
       0x43000000,
       {53},
       {kItem | kCloud | kRep},
       1,
       {53},
       {kItem | kCache | kRep},
       1},
      {"an exact local answer asks nobody",
       news,
       {whole(news, 77)},
       0x3000000,
       {20},
       {kItem | kLocal},
       0,
       {20},
       {kItem | kLocal},
       0},
      {"small database first",
       "http://small.example/",
       {},
       0x3000000,
       {30},
       {kItem | kSmall},
       0,
       {30},
       {kItem | kSmall},
       0},
      {"category 0 kept under cache mode 3",
       cat0,
       {whole(cat0, 0)},
       0x3000000,
       {0},
       {kItem | kCloud},
       1,
       {0},
       {kItem | kCache},
       1},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    h_->service.SetItems(r.url, r.cloud);
    daemon_answer a = ask(check3(r.name, r.url, r.option));
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.categories, r.categories);
    EXPECT_EQ(a.flags, r.flags);
    EXPECT_EQ(h_->requests_for(r.url), r.lookups);
    a = ask(check3(r.name, r.url, r.option));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.categories, r.again_categories);
    EXPECT_EQ(a.flags, r.again_flags);
    EXPECT_EQ(h_->requests_for(r.url), r.lookups_after_again);
  }
}

// A main-database item of hybrid categorise is mapped to the version set
// once, as the local categorise answers it (14 -> 140). Runs before any
// test puts this URL in the result cache.
TEST_F(Hybrid, MainItemsOfCategoriseAreMappedOnce) {
  EXPECT_EQ(ask(categorize("mapped once", "http://mapped.example/", 0x1003)).categories, std::vector<int>({140}));
}

// Local only never asks the cloud and writes too-coarse items as they
// are; cloud only skips every database and the cache.
TEST_F(Hybrid, LocalOnlyAndCloudOnlyOptions) {
  const std::string coarse = "http://y.parent.example/";
  const std::string unknown = "http://nowhere.example/";
  const std::string news = "http://mapped.example/";
  h_->service.SetItems(coarse, {whole(coarse, 60)});
  h_->service.SetItems(unknown, {whole(unknown, 61)});
  h_->service.SetItems(news, {whole(news, 62)});
  struct row_t {
    std::string url;
    int option;
    std::vector<int> categories;
    std::vector<int> flags;
    long lookups;
  };
  const std::vector<row_t> rows = {
      {coarse, 0x43000003, {32}, {kItem | kLocal | kRep | kAge}, 0},
      {unknown, 0x43000003, {}, {}, 0},
      {news, 0x3000004, {62}, {kItem | kCloud}, 1},
      // Cloud only wins over local only.
      {unknown, 0x3000007, {61}, {kItem | kCloud}, 1},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.url + " option " + std::to_string(r.option));
    const long before = h_->requests_for(r.url);
    const daemon_answer a = ask(check3("options", r.url, r.option));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.categories, r.categories);
    EXPECT_EQ(a.flags, r.flags);
    EXPECT_EQ(h_->requests_for(r.url) - before, r.lookups);
  }
  EXPECT_TRUE(h_->d.wait_trace("Skip to hybrid access. api option = [0x43000103]", 5000));
}

// A failing look-up for the request's URL ends the request with that
// step's code; for an embedded URL it only leaves that URL unanswered.
TEST_F(Hybrid, CloudFailuresEndTheRequestWithTheirCode) {
  struct row_t {
    const char *name;
    std::vector<CloudFaultPlan> faults;
    int result;
  };
  const std::vector<row_t> rows = {
      {"server error twice (one retry)", {{CloudFault::kServerError}, {CloudFault::kServerError}}, KVT1_ERR_RECVFAIL},
      {"answer that is no JSON", {{CloudFault::kBadJson}}, KVT1_ERR_INVALIDVALUE},
      {"wrong version", {{CloudFault::kWrongVersion}}, KVT1_ERR_INVALIDVALUE},
      {"status not zero", {{CloudFault::kStatusNotZero}}, KVT1_ERR_INVALIDVALUE},
      {"early close, then a good answer on the retry", {{CloudFault::kEarlyClose}}, 0},
  };
  int i = 0;
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string url = "http://fail" + std::to_string(i++) + ".example/";
    h_->service.SetItems(url, {whole(url, 70)});
    h_->service.QueueFaults(r.faults);
    const daemon_answer a = ask(check3(r.name, url));
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(a.result, r.result);
    if (r.result == 0) EXPECT_EQ(a.categories, std::vector<int>({70}));
    // Nothing was cached by a failed look-up: asked again, the cloud answers.
    const daemon_answer b = ask(check3(r.name, url));
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.categories, std::vector<int>({70}));
  }
  // The embedded URL's look-up fails; the request's own answer stands.
  const std::string emb = "http://deep.example/?u=http://emb-fail.example/";
  h_->service.QueueFaults({{CloudFault::kBadJson}});
  const long before = h_->service.RequestCount();
  const daemon_answer a = ask(check3("embedded failure", emb, 0x3000001));
  EXPECT_EQ(h_->service.RequestCount(), before + 1);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.categories, std::vector<int>({21}));
  // An embedded URL answered by the cloud carries the embedded mark.
  const std::string emb_ok = "http://deep.example/?u=http://emb-ok.example/";
  h_->service.SetItems("http://emb-ok.example/", {whole("http://emb-ok.example/", 71)});
  const daemon_answer b = ask(check3("embedded answer", emb_ok, 0x3000001));
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.categories, std::vector<int>({21, 71}));
  EXPECT_EQ(b.flags, std::vector<int>({kItem | kLocal, kItem | kCloud | kEmb}));
}

// The ten-item cut over cloud items, and answer items the cache cannot
// key (no matched part) are neither cached nor returned.
TEST_F(Hybrid, TenItemCutAndUnkeyedItems) {
  const std::string url = "http://twelve.example/";
  std::vector<CloudItem> items;
  for (int i = 0; i < 12; ++i) items.push_back(whole(url, 80 + i));
  h_->service.SetItems(url, items);
  daemon_answer a = ask(check3("twelve", url));
  EXPECT_EQ(a.result, 0);
  ASSERT_EQ(a.categories.size(), 10u);
  EXPECT_EQ(a.categories.front(), 80);

  const std::string odd = "http://unkeyed.example/";
  CloudItem no_index = whole(odd, 90), no_length = whole(odd, 91), negative = whole(odd, -1), good = whole(odd, 92);
  no_index.matched_index = -1;
  no_length.matched_length = -1;
  h_->service.SetItems(odd, {no_index, no_length, negative, good});
  a = ask(check3("unkeyed", odd));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.categories, std::vector<int>({92}));
  EXPECT_EQ(a.levels, std::vector<int>({0}));
  EXPECT_TRUE(h_->d.wait_trace("becacuse of not found cache index. url = http://unkeyed.example/", 5000));
}

// Version 3 with the extra values: the extra request form, age ratings
// from the answer with their flag.
TEST_F(Hybrid, ExtraFormCarriesAgeRatings) {
  const std::string url = "http://extra.example/";
  h_->service.SetItems(url, {whole(url, 95, 0x1103, 0x1112)});
  const daemon_answer a = ask(check3("extra", url, 0x41000000 | 0x3000000));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.categories, std::vector<int>({95}));
  EXPECT_EQ(a.reputations, std::vector<int>({3}));
  EXPECT_EQ(a.age_ratings, std::vector<int>({0x12}));
  EXPECT_EQ(a.flags, std::vector<int>({kItem | kCloud | kRep | kAge}));
  bool extra = false;
  for (const auto &r : h_->service.Requests())
    if (r.url == url) extra = r.command == "kvt1_check_url2_extra" && r.option == 0x41000000;
  EXPECT_TRUE(extra);
}

// Hybrid categorise: URL and IP answers from the cloud, then from the
// result caches without another look-up.
TEST_F(Hybrid, CategoriseFromTheCloudThenFromTheCaches) {
  const std::string url = "http://cat-cloud.example/";
  const std::string ip = "198.51.100.7";
  // The look-up names the address as the request's URL was completed.
  const std::string ip_key = "http://198.51.100.7";
  h_->service.SetItems(url, {whole(url, 20, 0x1105)});
  CloudItem ip_item;
  ip_item.categories = {100, 0, 0};
  ip_item.flag = 0x4;
  ip_item.reputation = 0x1103;
  ip_item.age_rating = 0;
  ip_item.country_code = "de";
  ip_item.location = "berlin";
  ip_item.volume_index = 9;
  ip_item.category_group = {2, 3};
  h_->service.SetItems(ip_key, {ip_item});
  struct row_t {
    std::string url;
    std::vector<int> flags;
    std::vector<int> types;
    long lookups;
  };
  const std::vector<row_t> rows = {
      {url, {0x10108 | kRep}, {0x10000}, 1},
      {url, {0x10102 | kRep}, {0x10000}, 1},
      {ip, {0x20108 | kRep}, {0x20000}, 1},
      // The cached flag byte (0x4 in the answer) is kept beside the marks.
      {ip, {0x20102 | 0x4 | kRep}, {0x20000}, 1},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.url);
    const daemon_answer a = ask(categorize("categorise", r.url));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.flags, r.flags);
    EXPECT_EQ(a.types, r.types);
    ASSERT_EQ(a.reputations.size(), 1u);
    EXPECT_EQ(a.reputations[0], r.types[0] == 0x10000 ? 5 : 3);
    EXPECT_EQ(h_->requests_for(r.url == ip ? ip_key : r.url), r.lookups);
    if (r.types[0] == 0x20000) {
      EXPECT_EQ(a.countries, std::vector<std::string>({"de"}));
      EXPECT_EQ(a.locations, std::vector<std::string>({"berlin"}));
      EXPECT_EQ(a.group_count, 2);
    }
  }
  // Too-coarse main items of one URL: one look-up, its item once.
  const std::string coarse = "http://z.parent.example/";
  h_->service.SetItems(coarse, {whole(coarse, 20)});
  const daemon_answer a = ask(categorize("coarse", coarse, 0x1000 | 0x200));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.categories, std::vector<int>({20}));
  EXPECT_EQ(h_->requests_for(coarse), 1);
  // Local only asks nobody; a failed look-up ends the request.
  const std::string local = "http://local-only.example/";
  h_->service.SetItems(local, {whole(local, 20)});
  EXPECT_EQ(ask(categorize("local only", local, 0x1003)).categories, std::vector<int>());
  EXPECT_EQ(h_->requests_for(local), 0);
  h_->service.QueueFaults({{CloudFault::kBadJson}});
  EXPECT_EQ(ask(categorize("failure", local)).result, KVT1_ERR_INVALIDVALUE);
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
        const daemon_answer cloud = kvt1test::ask_daemon(c, check3("slow", url), 20000);
        if (!cloud.replied)
          ++lost;
        else if (cloud.result == KVT1_ERR_MAX_POOL)
          ++pool_full;
        else if (cloud.result != 0 || cloud.categories != std::vector<int>({100 + t}))
          ++wrong;
        const daemon_answer local = kvt1test::ask_daemon(c, check3("local", "http://b.deep.example/"), 20000);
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
      if (begin_check_session(c, h.d.socket_path)) held[i] = kvt1test::ask_daemon(c, check3("held", url), 20000);
    });
  }
  for (int i = 0; i < 1000 && h.service.RequestCount() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(h.service.RequestCount(), 5);
  const std::string sixth = "http://sixth.example/";
  h.service.SetItems(sixth, {whole(sixth, 20)});
  const daemon_answer a = kvt1test::ask_daemon(h.client, check3("sixth", sixth), 20000);
  for (auto &t : threads) t.join();
  EXPECT_EQ(a.result, KVT1_ERR_MAX_POOL);
  for (const daemon_answer &x : held) {
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.categories, std::vector<int>({20}));
  }
  EXPECT_TRUE(h.d.wait_trace("Failed to get connection. connection max = 5", 5000));
  // A connection given back serves the next look-up.
  h.service.SetStandingFault(CloudFaultPlan{});
  EXPECT_EQ(kvt1test::ask_daemon(h.client, check3("after", sixth), 20000).result, 0);
}

// Hybrid mode off: both hybrid requests are refused with "not
// implemented" and no cloud is asked.
TEST(HybridOff, RequestsAreRefused) {
  daemon_runner d;
  for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
  d.set_property("UPDATE_STARTING", "1");
  ASSERT_TRUE(answers::write_databases(d.dir + "/db"));
  ASSERT_TRUE(d.start(20000)) << d.trace();
  ASSERT_TRUE(d.wait_trace("Successfully saved file.", 120000));
  packet_client c;
  ASSERT_TRUE(begin_check_session(c, d.socket_path));
  EXPECT_EQ(kvt1test::ask_daemon(c, check3("off", "http://news.example/")).result, KVT1_ERR_NOTIMPL);
  EXPECT_EQ(kvt1test::ask_daemon(c, categorize("off", "http://news.example/")).result, KVT1_ERR_NOTIMPL);
  c.close();
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
