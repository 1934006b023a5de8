// Cloud look-ups end to end against the stand-in service: the three
// commands, every fault answer, keep-alive reuse and reconnects, the pool
// maximum under many threads, proxies and tunnels, certificate checks and
// what reaches the trace log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/api_30.h"
#include "cloud/cloud_settings.h"
#include "cloud/connection_pool.h"
#include "common/http_helpers.h"
#include "kvt1.h"
#include "support/cloud_exchange.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud_service.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"

namespace {

using CloudMatching::CConnection;
using CloudMatching::CConnectionPool;
using kvt1test::CloudExchange;
using kvt1test::CloudFault;
using kvt1test::CloudFaultPlan;
using kvt1test::CloudItem;
using kvt1test::CloudRequestLines;
using kvt1test::StandInCloudService;

constexpr char kAccess[] = "ACCESS-VALUE-7f3e";
constexpr char kProxyPassword[] = "proxy-pw-91c2";

// N is deduced from the array itself, so the bound passed to snprintf is the real size of the
// slot. A longer value is cut to N - 1 characters and still terminated, and the "%s" keeps a
// percent sign in a value from being read as a format.
template <size_t N>
void Set(char (&slot)[N], const std::string &v) {
  snprintf(slot, N, "%s", v.c_str());
}

class CloudLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SSL_CERT_FILE is where OpenSSL looks for its default CA file. It is set before
    // init_connection() so that the test CA is already in place when the connection code starts
    // up.
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    CloudMatching::init_connection();
  }
  static void TearDownTestSuite() { CloudMatching::fini_connection(); }

  void SetUp() override {
    // A value from the environment or from an earlier test would otherwise decide whether
    // certificates are checked.
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
    // The defaults go in first because the lines below override only some of the fields.
    CloudMatching::set_default_cloud_conf(&h_);
    Set(h_.HYBRID_CLOUD_HOST, "localhost");
    Set(h_.HYBRID_HV_ACCESS, kAccess);
    Set(h_.HYBRID_USER_AGENT, "test-agent");
    Set(h_.HYBRID_KEEP_ALIVE_ENABLE, "1");
    Set(h_.HYBRID_KEEP_ALIVE_CONNECTION_MAX, "5");
    Set(h_.HYBRID_SERVER_CONNECT_TIMEOUT, "2000");
    // One second. The stall of 2500 in the fault table is chosen to outlast this.
    Set(h_.HYBRID_SND_RCV_TIMEOUT, "1000");
    // The handle is registered by address, so a later Set() on h_ takes effect on the next call
    // without registering it again.
    CloudMatching::set_conf_handle(&h_);
  }
  void TearDown() override {
    // Pooled connections go first, while the service is still up. The handle is unregistered last
    // but before h_ is destroyed with the fixture, so no accessor is left with a dangling pointer.
    CConnectionPool::instance()->release_connections();
    service_.Stop();
    CloudMatching::set_conf_handle(nullptr);
  }

  // Starts the service (TLS with the given certificate, or plain) and
  // points the settings at it.
  void StartService(bool tls, const kvt1test::CertPair *cert = nullptr, bool absolute = false) {
    StandInCloudService::Options o;
    o.tls = tls;
    // Without a certificate argument the shared good pair is used. The reference only has to last
    // until the paths are copied into the options.
    const kvt1test::CertPair &pair = cert ? *cert : kvt1test::SharedTestCerts().good;
    o.cert_file = pair.cert;
    o.key_file = pair.key;
    o.host = "localhost";
    o.access = kAccess;
    o.absolute_form = absolute;
    std::string error;
    // A fatal assertion leaves only this helper, not the calling test, and the settings below then
    // stay as they were.
    ASSERT_TRUE(service_.Start(o, &error)) << error;
    Set(h_.HYBRID_SSL_ENABLE, tls ? "1" : "0");
    // The port is read after Start() has succeeded and then copied into the settings, so the
    // client follows the service to a new port on each start.
    Set(h_.HYBRID_CLOUD_PORT, service_.port_text());
    // The listed URL has two items, so answers about it carry two entries per list. The address
    // has one item, and a key not set here gives an empty result.
    service_.SetItems("http://listed.example/", {Item(101, 102, 103), Item(7, 0, 0)});
    service_.SetItems("198.51.100.7", {Item(55, 0, 0)});
  }

  static CloudItem Item(int a, int b, int c) {
    CloudItem i;
    i.categories = {a, b, c};
    i.flag = 8;
    i.matched_index = 7;
    // Derived from a so that items can be told apart: 101 gives 1, 7 gives 7 and 55 gives 15. Most
    // other fields are the same in every item.
    i.matched_length = a % 20;
    i.reputation = 3;
    i.age_rating = 18;
    i.country_code = "JP";
    i.location = "Tokyo";
    i.volume_index = 2;
    i.category_group = {a, b};
    return i;
  }

  // The result tells only whether the HTTP exchange worked. A body that arrived whole can still
  // fail to parse, so callers check the two separately.
  int Lookup(std::string *body, const std::string &url = "http://listed.example/") {
    return CloudExchange(CloudRequestLines(h_, "kvt1_check_url2_extra", "3.0-002", url), body);
  }

  void ExpectNoProblems() {
    // Problems are failures the service noted about the requests it received. They are reported
    // one by one without stopping, so a single run shows them all.
    for (const std::string &p : service_.Problems()) ADD_FAILURE() << p;
  }

  handle_t_ h_{};
  StandInCloudService service_;
};

TEST_F(CloudLookup, EachCommandIsCheckedByTheServiceAndParsed) {
  // Both passes expect exactly four requests over one connection, so each pass ends by releasing
  // the pool and stopping the service.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    StartService(tls);
    API_30 api(h_);
    std::string body;
    ASSERT_EQ(
        0, CloudExchange(CloudRequestLines(h_, "kvt1_check_url2", "3.0-001", "http://listed.example/", "256"), &body));
    API_30::response_body_t url;
    ASSERT_EQ(0, api.parse_response(body, url));
    ASSERT_EQ(2u, url.categories.size());
    EXPECT_EQ((API_30::triple_t{101, 102, 103}), url.categories[0]);
    EXPECT_EQ((std::vector<int>{7, 7}), url.matched_index);
    // One entry per item, in the order they were set: 101 % 20 is 1 and 7 % 20 is 7.
    EXPECT_EQ((std::vector<int>{1, 7}), url.matched_length);
    EXPECT_EQ(2, url.count);

    // The quote and the backslash each reach the service as ';', which seen[1].url confirms. The
    // resulting URL is not listed, so parsing succeeds with no categories.
    ASSERT_EQ(0, Lookup(&body, "http://listed.example/\"quoted\\"));
    API_30::response_body_t extra;
    ASSERT_EQ(0, api.parse_response_extra(body, extra));
    EXPECT_TRUE(extra.categories.empty());
    ASSERT_EQ(0, Lookup(&body));
    // Start from an empty structure so that nothing from the previous parse can satisfy or spoil
    // the checks below.
    extra = API_30::response_body_t();
    ASSERT_EQ(0, api.parse_response_extra(body, extra));
    EXPECT_EQ((std::vector<int>{18, 18}), extra.age_ratings);
    EXPECT_EQ((std::vector<int>{3, 3}), extra.reputations);

    ASSERT_EQ(0, CloudExchange(CloudRequestLines(h_, "kvt1_categorize_ip", "4.0-001", "198.51.100.7"), &body));
    API_30::response_ip_body_t ip;
    ASSERT_EQ(0, api.parse_response_ip(body, ip));
    EXPECT_EQ((std::vector<std::string>{"JP"}), ip.country_codes);
    // The group is {a, b} of the single item, which Item(55, 0, 0) makes {55, 0}.
    EXPECT_EQ((std::vector<std::vector<int>>{{55, 0}}), ip.category_groups);

    ExpectNoProblems();
    std::vector<kvt1test::CloudRequest> seen = service_.Requests();
    // In order: the URL command, the quoted URL, the listed URL and the address.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(256, seen[0].option);
    EXPECT_EQ("http://listed.example/;quoted;", seen[1].url);
    EXPECT_EQ(1, service_.ConnectionCount());  // all four over one kept connection
    CConnectionPool::instance()->release_connections();
    service_.Stop();
  }
}

TEST_F(CloudLookup, FaultAnswersGiveTheirCodesAndOnlyExactFramingIsKept) {
  StartService(false);
  struct Case {
    const char *name;
    // Faults for the look-up under test. An early close on a reused connection is retried, so one
    // queued close still ends in an answer and two are needed to see the failure.
    std::vector<CloudFaultPlan> plans;
    // In this table -3 goes with an unwanted HTTP status, -4 with a length that cannot be relied
    // on or is not met, -2 with a repeated early close and -1 with a time-out. A 204 counts as a
    // good exchange and fails only at the parser.
    int exchange;  // CloudExchange result
    int parse;     // parse_response_extra result when the exchange gave 0
    bool kept;     // the next look-up goes over the same connection
  } cases[] = {
      {"none", {{CloudFault::kNone}}, 0, 0, true},
      {"204", {{CloudFault::kNoContent}}, 0, 1, true},
      {"301", {{CloudFault::kMoved}}, -3, 0, false},
      {"500", {{CloudFault::kServerError}}, -3, 0, false},
      {"bad JSON", {{CloudFault::kBadJson}}, 0, 1, true},
      {"wrong version", {{CloudFault::kWrongVersion}}, 0, 2, true},
      {"status 1", {{CloudFault::kStatusNotZero, 0, "1"}}, 0, 1, true},
      {"status 503", {{CloudFault::kStatusNotZero, 0, "503"}}, 0, 503, true},
      {"status not a number", {{CloudFault::kStatusNotZero, 0, "busy"}}, 0, 3, true},
      {"no Content-Length", {{CloudFault::kNoContentLength}}, 0, 1, false},
      {"hex Content-Length", {{CloudFault::kOddContentLength}}, -4, 0, false},
      {"bytes after the body", {{CloudFault::kExtraBytes}}, 0, 0, false},
      {"chunked", {{CloudFault::kChunked}}, 0, 1, false},
      {"Connection: close", {{CloudFault::kCloseAfter}}, 0, 0, false},
      {"short body", {{CloudFault::kShortBody}}, -4, 0, false},
      {"early close twice", {{CloudFault::kEarlyClose}, {CloudFault::kEarlyClose}}, -2, 0, false},
      {"early close once, then answered", {{CloudFault::kEarlyClose}}, 0, 0, true},
      {"stalled past the receive time-out", {{CloudFault::kStall, 2500}}, -1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty pool, so a connection left by the row before cannot affect the
    // counts.
    CConnectionPool::instance()->release_connections();
    std::string body;
    ASSERT_EQ(0, Lookup(&body));  // a kept connection to start from
    // Queued only after the first look-up, which would otherwise use up the fault itself.
    service_.QueueFaults(c.plans);
    int before = service_.ConnectionCount();
    EXPECT_EQ(c.exchange, Lookup(&body));
    // When the exchange failed there is no answer to judge, and the parse column is just a filler
    // 0.
    if (c.exchange == 0) {
      API_30::response_body_t r;
      EXPECT_EQ(c.parse, API_30(h_).parse_response_extra(body, r));
    }
    // Taken after the faulty look-up, so a connection opened by its retry is already included.
    // That is why "early close once" counts as kept.
    int after_fault = service_.ConnectionCount();
    // The look-up after a fault must succeed whatever the fault was. With "bytes after the body",
    // for example, a kept connection would deliver the surplus bytes at the start of this answer.
    ASSERT_EQ(0, Lookup(&body));
    API_30::response_body_t r;
    EXPECT_EQ(0, API_30(h_).parse_response_extra(body, r)) << body;  // never the previous answer's bytes
    // An unchanged count means the look-up reused a connection, and a higher one means it had to
    // open its own.
    EXPECT_EQ(c.kept, service_.ConnectionCount() == after_fault);
    // Starts at -1 so that a count that was never written cannot pass as 0. The check covers the
    // failing rows too: an error path must also give its connection back.
    int in_use = -1;
    CConnectionPool::instance()->counts(&in_use, nullptr);
    EXPECT_EQ(0, in_use);
    (void)before;
  }
  ExpectNoProblems();
}

TEST_F(CloudLookup, KeepAliveOffOpensAConnectionPerLookup) {
  StartService(true);
  Set(h_.HYBRID_KEEP_ALIVE_ENABLE, "0");
  // Lower than the eight threads below, so the test would see refusals if the maximum were applied
  // with keep-alive off.
  Set(h_.HYBRID_KEEP_ALIVE_CONNECTION_MAX, "5");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread has its own body and only reads h_. Results are gathered in an atomic and
    // checked on the main thread after the joins.
    threads.emplace_back([this, &ok] {
      std::string body;
      if (Lookup(&body) == 0) ++ok;
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(8, ok.load());  // the maximum does not apply
  EXPECT_EQ(8, service_.ConnectionCount());
  int in_use = -1, idle = -1;
  CConnectionPool::instance()->counts(&in_use, &idle);
  EXPECT_EQ(0, in_use);
  // With keep-alive off, a finished connection is closed on release and does not wait in the pool.
  EXPECT_EQ(0, idle);
}

TEST_F(CloudLookup, IdleConnectionIsRenewedAfterKeepAliveTimeoutOrServiceClose) {
  StartService(true);
  // In milliseconds, so the limit is the 50 seconds used below.
  Set(h_.HYBRID_KEEP_ALIVE_TIMEOUT, "50000");
  std::string body;
  ASSERT_EQ(0, Lookup(&body));
  ASSERT_EQ(0, Lookup(&body));
  EXPECT_EQ(1, service_.ConnectionCount());

  // Last used 50 s ago: still handed out as it is; 51 s ago: reconnected.
  for (int age : {50, 51}) {
    // Borrows the pooled connection just to backdate it. complete(true) is needed before the
    // release, because the pool destroys a connection that was not completed.
    CConnection *c = nullptr;
    ASSERT_EQ(0, CConnectionPool::instance()->get_connection(&c));
    c->set_last_used(static_cast<int64_t>(time(nullptr)) - age);
    c->complete(true);
    CConnectionPool::instance()->release_connection(c);
    ASSERT_EQ(0, Lookup(&body));
  }
  // The first connection served until its age reached 51 s, and the renewal then added exactly
  // one.
  EXPECT_EQ(2, service_.ConnectionCount());

  service_.DropConnections();
  // The client may not notice the close at once, so look-ups repeat until a third connection shows
  // up, at most 200 times. Each of them must succeed, which means the renewal stays hidden from
  // the caller.
  for (int i = 0; i < 200 && service_.ConnectionCount() == 2; ++i) {
    ASSERT_EQ(0, Lookup(&body));
    if (service_.ConnectionCount() == 3) break;
  }
  EXPECT_EQ(3, service_.ConnectionCount());
  ExpectNoProblems();
}

TEST_F(CloudLookup, PoolHandsOutLastReturnedFirst) {
  StartService(false);
  CConnectionPool *pool = CConnectionPool::instance();
  CConnection *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, pool->get_connection(&a));
  ASSERT_EQ(0, pool->get_connection(&b));
  std::string body;
  // Both connections need a completed exchange before they are released, or the pool would destroy
  // them and there would be no order to observe.
  for (CConnection *c : {a, b}) {
    ASSERT_EQ(0, c->send_request(CloudRequestLines(h_, "kvt1_check_url2", "3.0-001", "http://x.example/")));
    // Both answers are read into the same string, so it is emptied in between.
    body.clear();
    ASSERT_EQ(0, c->recv_response(body));
    c->complete(true);
  }
  pool->release_connection(a);
  pool->release_connection(b);
  CConnection *first = nullptr, *second = nullptr;
  ASSERT_EQ(0, pool->get_connection(&first));
  ASSERT_EQ(0, pool->get_connection(&second));
  // b was released last and comes out first. Comparing the pointers also proves that these are the
  // pooled connections and not new ones.
  EXPECT_EQ(b, first);
  EXPECT_EQ(a, second);
  // Handing a connection out clears its completed mark, so a borrower that gives up halfway cannot
  // put a half-used connection back.
  EXPECT_FALSE(first->is_completed());
  pool->release_connection(first);  // not completed: destroyed
  pool->release_connection(second);
  int in_use = -1, idle = -1;
  pool->counts(&in_use, &idle);
  EXPECT_EQ(0, in_use);
  EXPECT_EQ(0, idle);
}

TEST_F(CloudLookup, PoolMaximumIsRefusedAtOnceFromManyThreads) {
  StartService(false);
  CConnectionPool *pool = CConnectionPool::instance();
  constexpr int kThreads = 16;
  std::vector<CConnection *> got(kThreads, nullptr);
  // -99 is neither success nor the refusal code, so a slot that no thread filled breaks the sums
  // below.
  std::vector<int> result(kThreads, -99);
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of got and result, and the vectors keep their size, so these writes need no lock.
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        // Start gate: the last thread to arrive brings ready to 16 and wakes the rest. The lock is
        // dropped before get_connection(), so the calls really compete.
        cv.wait(lock, [&] { return ready >= kThreads; });
      }
      result[t] = pool->get_connection(&got[t]);
    });
  }
  for (std::thread &t : threads) t.join();
  int ok = 0, refused = 0;
  for (int r : result) {
    if (r == 0) ++ok;
    if (r == KVT1_ERR_MAX_POOL) ++refused;
  }
  EXPECT_EQ(5, ok);
  // With the maximum of 5 from SetUp, 11 of the 16 threads are refused. A thread that waited for a
  // free place or got some other error would upset one of the two counts.
  EXPECT_EQ(kThreads - 5, refused);
  int in_use = -1;
  pool->counts(&in_use, nullptr);
  EXPECT_EQ(5, in_use);
  CConnection *one_more = nullptr;
  EXPECT_EQ(KVT1_ERR_MAX_POOL, pool->get_connection(&one_more));
  // Gives back exactly one connection to show that a single free place is enough. The slot is
  // cleared so that the clean-up loop does not release the same pointer again.
  for (int t = 0; t < kThreads; ++t) {
    if (got[t] != nullptr) {
      pool->release_connection(got[t]);
      got[t] = nullptr;
      break;
    }
  }
  ASSERT_EQ(0, pool->get_connection(&one_more));
  pool->release_connection(one_more);
  for (CConnection *c : got) {
    if (c) pool->release_connection(c);
  }
  pool->counts(&in_use, nullptr);
  EXPECT_EQ(0, in_use);

  // Failed connects give their code and use up nothing.
  Set(h_.HYBRID_CLOUD_PORT, std::to_string(kvt1test::FreeLoopbackPort()));
  // Eight attempts are more than the maximum of 5. If a failed connect kept its place, the sixth
  // would report KVT1_ERR_MAX_POOL instead.
  for (int i = 0; i < 8; ++i) {
    CConnection *c = nullptr;
    EXPECT_EQ(KVT1_ERR_CONNECTFAIL, pool->get_connection(&c));
    EXPECT_EQ(nullptr, c);
  }
  pool->counts(&in_use, nullptr);
  EXPECT_EQ(0, in_use);
}

TEST_F(CloudLookup, ConnectFailuresGiveTheirCodes) {
  CConnection *c = nullptr;
  // No service is started here: the failure has to come from resolving the name, and it has a
  // different code from a refused connect.
  Set(h_.HYBRID_CLOUD_HOST, "name that does not resolve");
  EXPECT_EQ(-1, CConnectionPool::instance()->get_connection(&c));
  CConnection unconnected;
  // A connection that was never opened must report a send failure by its code.
  EXPECT_EQ(KVT1_ERR_SENDFAIL, unconnected.send_request({"POST / HTTP/1.1\r\n"}));
  EXPECT_TRUE(unconnected.is_keepalive_limit() == false);
}

TEST_F(CloudLookup, CertificatesThatDoNotFitAreRefused) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  struct Case {
    const char *name;
    const kvt1test::CertPair *cert;
    // Null and "" are different cases: one removes the variable and the other sets it to an empty
    // text. As the rows show, "0" lifts the check while "00" and the empty text leave it on.
    const char *verify_switch;  // null: unset
    int want;
  } cases[] = {
      {"good", &certs.good, nullptr, 0},
      {"wrong host", &certs.wrong_host, nullptr, KVT1_ERR_CONNECTFAIL},
      {"expired", &certs.expired, nullptr, KVT1_ERR_CONNECTFAIL},
      {"unknown CA", &certs.unknown_ca, nullptr, KVT1_ERR_CONNECTFAIL},
      {"wrong host, switch 00", &certs.wrong_host, "00", KVT1_ERR_CONNECTFAIL},
      {"wrong host, switch empty", &certs.wrong_host, "", KVT1_ERR_CONNECTFAIL},
      {"wrong host, switch 0", &certs.wrong_host, "0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.verify_switch) {
      setenv("KVT1_TLS_VERIFYCERT_ENABLE", c.verify_switch, 1);
    } else {
      unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
    }
    // Every row gets a service with its own certificate, reached as "localhost". The pool is
    // emptied after each row so that the next one has to do a new handshake.
    StartService(true, c.cert);
    std::string body;
    EXPECT_EQ(c.want, Lookup(&body));
    CConnectionPool::instance()->release_connections();
    service_.Stop();
  }
  unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
}

TEST_F(CloudLookup, AbsoluteFormToAProxyCarriesTheProxyCredential) {
  StartService(false, nullptr, true);  // the service stands in for the proxy
  Set(h_.PROXY_HOST, "127.0.0.1");
  // Cloud port and proxy port are the same here, because one service plays both parts.
  Set(h_.PROXY_PORT, service_.port_text());
  Set(h_.PROXY_USER, "bob");
  Set(h_.PROXY_PASSWORD, kProxyPassword);
  std::string body;
  ASSERT_EQ(0, Lookup(&body));
  ExpectNoProblems();
  std::vector<kvt1test::CloudRequest> seen = service_.Requests();
  ASSERT_EQ(1u, seen.size());
  // Expected is the Base64 form of user, colon and password, built with the same helper that
  // test_http_helpers.cpp checks against OpenSSL.
  EXPECT_EQ("Basic " + get_basic_auth("bob", kProxyPassword), seen[0].Header("Proxy-Authorization"));
}

TEST_F(CloudLookup, ThroughTinyproxyPlainAndTunnelled) {
  kvt1test::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  // One proxy serves both passes, while the service is restarted on each and its new port goes
  // into the settings.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tunnel" : "plain");
    StartService(tls);
    Set(h_.PROXY_HOST, "127.0.0.1");
    Set(h_.PROXY_PORT, proxy.port_text());
    std::string body;
    ASSERT_EQ(0, Lookup(&body)) << proxy.ReadLog();
    API_30::response_body_t r;
    EXPECT_EQ(0, API_30(h_).parse_response_extra(body, r));
    EXPECT_EQ(2u, r.categories.size());
    std::vector<kvt1test::CloudRequest> seen = service_.Requests();
    ASSERT_EQ(1u, seen.size());
    // The service must see the short request form both ways, whether the proxy forwarded the
    // request itself or only carried the tunnel.
    EXPECT_EQ("POST / HTTP/1.1", seen[0].request_line);
    EXPECT_EQ(kAccess, seen[0].Header("HV-Access"));
    CConnectionPool::instance()->release_connections();
    service_.Stop();
  }
}

TEST_F(CloudLookup, ProxyRefusingTheTunnelFailsTheConnect) {
  kvt1test::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("alice", "right", &error)) << error;
  // TLS makes the client ask the proxy for a tunnel, which is the step where the wrong password is
  // turned down.
  StartService(true);
  Set(h_.PROXY_HOST, "127.0.0.1");
  Set(h_.PROXY_PORT, proxy.port_text());
  Set(h_.PROXY_USER, "alice");
  Set(h_.PROXY_PASSWORD, "wrong");
  std::string body;
  EXPECT_EQ(KVT1_ERR_CONNECTFAIL, Lookup(&body));
  // Only the password changes. Success now shows that the credential caused the failure above, and
  // that a failed connect does not block the next one.
  Set(h_.PROXY_PASSWORD, "right");
  EXPECT_EQ(0, Lookup(&body)) << proxy.ReadLog();
}

TEST_F(CloudLookup, SecretsNeverReachTheTraceLog) {
  std::string dir = kvt1test::files::make_temp_dir("kvt1_cloudtrace_XXXXXX");
  ASSERT_FALSE(dir.empty());
  // All traffic has to happen inside the callback, since the text returned is what was traced
  // while it ran.
  std::string log = kvt1test::logs::traced_in(dir, [this] {
    StartService(false, nullptr, true);
    Set(h_.PROXY_HOST, "127.0.0.1");
    Set(h_.PROXY_PORT, service_.port_text());
    Set(h_.PROXY_USER, "bob");
    Set(h_.PROXY_PASSWORD, kProxyPassword);
    std::string body;
    EXPECT_EQ(0, Lookup(&body));
    // One fault for each of the two look-ups that follow. Their results are ignored: they run so
    // that the error paths write to the log as well.
    service_.QueueFaults({{CloudFault::kServerError}, {CloudFault::kShortBody}});
    Lookup(&body);
    Lookup(&body);
  });
  // Removed before the checks, so a failed assertion does not leave the directory behind.
  kvt1test::files::remove_tree(dir);
  // The two searches for expected text come first. Without them an empty log would pass all the
  // checks for absent secrets.
  ASSERT_NE(std::string::npos, log.find("Succeeded to connect server.")) << log.substr(0, 2000);
  EXPECT_NE(std::string::npos, log.find("Send HTTP requests = [HV-Access:]"));
  EXPECT_EQ(std::string::npos, log.find(kAccess));
  EXPECT_EQ(std::string::npos, log.find(kProxyPassword));
  // The encoded form needs its own search, because it does not contain the password as readable
  // text.
  EXPECT_EQ(std::string::npos, log.find(get_basic_auth("bob", kProxyPassword)));
}

}  // namespace
