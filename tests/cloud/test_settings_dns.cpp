// Cloud settings over the handle, and the DNS cache on a clock the test
// moves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/dns_cache.h"
#include "support/fake_clock.h"

namespace {

using CloudMatching::DnsCache;

// Registers a handle filled with defaults for the length of a scope. The destructor body runs
// before h is destroyed, so the settings code never keeps a pointer to a dead handle.
struct HandleGuard {
  handle_t_ h{};
  HandleGuard() {
    CloudMatching::set_default_cloud_conf(&h);
    CloudMatching::set_conf_handle(&h);
  }
  ~HandleGuard() { CloudMatching::set_conf_handle(nullptr); }
};

TEST(CloudSettings, DefaultsKeepTheAccessValueOffTheWireInTheClear) {
  // With no handle registered, the accessors must fall back to built-in defaults.
  CloudMatching::set_conf_handle(nullptr);
  EXPECT_TRUE(CloudMatching::isHybridSSLEnable());
  EXPECT_EQ("443", CloudMatching::getPort());
  EXPECT_FALSE(CloudMatching::getKeepAlive());
  EXPECT_EQ(30, CloudMatching::getMaxConnection());
  EXPECT_EQ(50000, CloudMatching::getKeepAliveTimeout());
  EXPECT_EQ(50000, CloudMatching::getServerConnectTimeout());
  EXPECT_EQ(50000, CloudMatching::getSndRcvTimeout());
  EXPECT_EQ(0, CloudMatching::getCacheMode());
  // 10 * 1024 * 1024, ten mebibytes.
  EXPECT_EQ(10485760, CloudMatching::getCacheSize());
  EXPECT_FALSE(CloudMatching::isProxyEnable());
  EXPECT_TRUE(CloudMatching::isDnsCache_enable());
  EXPECT_EQ(30, CloudMatching::getDnsCache_timeout_sec());
}

TEST(CloudSettings, AccessorsReadTheHandleAgainOnEveryCall) {
  HandleGuard g;
  struct Case {
    // Numbers are read leniently: leading blanks and a sign are accepted, reading stops at the
    // first other character, text without digits gives 0, and a value too large is held at the int
    // maximum.
    const char *text;
    int number;
  } cases[] = {{"1000", 1000}, {"  42", 42}, {"-5", -5}, {"+7x", 7}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    snprintf(g.h.HYBRID_SND_RCV_TIMEOUT, sizeof g.h.HYBRID_SND_RCV_TIMEOUT, "%s", c.text);
    snprintf(g.h.HYBRID_KEEP_ALIVE_ENABLE, sizeof g.h.HYBRID_KEEP_ALIVE_ENABLE, "%s", c.text);
    EXPECT_EQ(c.number, CloudMatching::getSndRcvTimeout());
    // The switch follows the same number, so "-5" and "+7x" turn it on while "abc" and the empty
    // text leave it off.
    EXPECT_EQ(c.number != 0, CloudMatching::getKeepAlive());
  }
  snprintf(g.h.HYBRID_SSL_ENABLE, sizeof g.h.HYBRID_SSL_ENABLE, "0");
  EXPECT_FALSE(CloudMatching::isHybridSSLEnable());
  snprintf(g.h.PROXY_PORT, sizeof g.h.PROXY_PORT, "3128");
  snprintf(g.h.PROXY_USER, sizeof g.h.PROXY_USER, "bob");
  EXPECT_FALSE(CloudMatching::isProxyEnable());  // only the host counts
  snprintf(g.h.PROXY_HOST, sizeof g.h.PROXY_HOST, "proxy.example");
  EXPECT_TRUE(CloudMatching::isProxyEnable());
  EXPECT_EQ("proxy.example", CloudMatching::getProxyHost());
  EXPECT_EQ("", CloudMatching::getProxyClientUA());
}

// A resolver that counts its calls and knows a few names.
struct CountingResolver {
  // Atomic because the last test calls one resolver from 16 threads.
  std::atomic<int> calls{0};
  DnsCache::forward_resolver_t fn() {
    // The function keeps a pointer to this object, so the resolver has to outlive the cache. The
    // tests declare it first for that reason.
    return [this](const std::string &host) {
      ++calls;
      // Matches names that begin with "host" and derives the last number from the length: "host1"
      // has 5 characters and gives 192.0.2.5.
      if (host.rfind("host", 0) == 0) return std::string("192.0.2.") + std::to_string(host.size() % 200);
      if (host == "127.0.0.1") return host;
      // An empty text means failure, which the cache reports as 0.0.0.0.
      return std::string();
    };
  }
};

TEST(CloudDnsCache, EntriesLiveThirtySecondsFailuresIncluded) {
  CountingResolver r;
  DnsCache cache(1024, 30, r.fn());
  g_fake_now = 1000000;
  EXPECT_EQ("192.0.2.5", cache.get_host_addr("host1"));
  EXPECT_EQ("0.0.0.0", cache.get_host_addr("nowhere"));
  EXPECT_EQ(2, r.calls.load());
  // Exactly 30 s old still counts as fresh, and an entry expires only once its age exceeds the
  // timeout. The failed name must be cached as well, or the count would rise to 3 here.
  g_fake_now = 1000030;
  EXPECT_EQ("192.0.2.5", cache.get_host_addr("host1"));
  EXPECT_EQ("0.0.0.0", cache.get_host_addr("nowhere"));
  EXPECT_EQ(2, r.calls.load());  // both hits at 30 s
  g_fake_now = 1000031;
  cache.get_host_addr("host1");
  cache.get_host_addr("nowhere");
  EXPECT_EQ(4, r.calls.load());  // both resolved again at 31 s
  // The clock is a global, so it is put back for the tests that follow.
  g_fake_now = 0;
}

TEST(CloudDnsCache, OverflowEmptiesTheMapFirst) {
  CountingResolver r;
  DnsCache cache(1024, 30, r.fn());
  // Fills the cache exactly to its limit with 1024 different names.
  for (int i = 0; i < 1024; ++i) cache.get_host_addr("host" + std::to_string(i));
  EXPECT_EQ(1024u, cache.host_count());
  cache.get_host_addr("host-one-more");
  // The extra name clears the whole map and is then stored alone. The repeat below is a hit, so
  // the calls stay at 1024 + 1.
  EXPECT_EQ(1u, cache.host_count());
  cache.get_host_addr("host-one-more");
  EXPECT_EQ(1025, r.calls.load());
}

TEST(CloudDnsCache, LimitZeroStoresNothingAndTimeoutZeroNeverExpires) {
  CountingResolver r;
  DnsCache none(0, 30, r.fn());
  none.get_host_addr("host1");
  none.get_host_addr("host1");
  // With no room to store anything, the same name is resolved each time.
  EXPECT_EQ(2, r.calls.load());
  CountingResolver r2;
  DnsCache forever(16, 0, r2.fn());
  g_fake_now = 1000;
  forever.get_host_addr("host1");
  // A whole day later the entry is still used, because a timeout of 0 switches expiry off.
  g_fake_now = 1000 + 86400;
  forever.get_host_addr("host1");
  EXPECT_EQ(1, r2.calls.load());
  g_fake_now = 0;
}

TEST(CloudDnsCache, ForwardAndReverseMapsStayApart) {
  CountingResolver r;
  int reverse_calls = 0;
  DnsCache cache(16, 30, r.fn(), [&reverse_calls](const std::string &) {
    ++reverse_calls;
    return std::string("named.example");
  });
  EXPECT_EQ("127.0.0.1", cache.get_host_addr("127.0.0.1"));
  // The same key is asked for in both directions. In a shared map this would return the cached
  // address instead of a name.
  EXPECT_EQ("named.example", cache.get_host_name("127.0.0.1"));
  EXPECT_EQ(1, reverse_calls);
  EXPECT_EQ(1, r.calls.load());
}

TEST(CloudDnsCache, SystemResolverTakesNumericAddressesAsThemselves) {
  EXPECT_EQ("127.0.0.1", CloudMatching::dns_resolve_system("127.0.0.1"));
  EXPECT_EQ("::1", CloudMatching::dns_resolve_system("::1"));
}

TEST(CloudDnsCache, ManyThreadsShareOneCacheSafely) {
  std::vector<DnsCache *> seen(16);
  std::vector<std::thread> threads;
  CountingResolver r;
  DnsCache shared(64, 30, r.fn());
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&seen, &shared, t] {
      // All threads may race to create the singleton, and each must get the same pointer. Each
      // writes only its own slot of seen.
      seen[t] = DnsCache::instance();
      // 7 and 100 share no factor, so each thread walks through all 100 names five times, starting
      // at a different one. That is more than the 64 places, so the map overflows while other
      // threads read it.
      for (int i = 0; i < 500; ++i) shared.get_host_addr("host" + std::to_string((i * 7 + t) % 100));
    });
  }
  for (std::thread &t : threads) t.join();
  for (DnsCache *p : seen) EXPECT_EQ(seen[0], p);
  // Only the bound can be checked, since the final content depends on how the threads interleave.
  EXPECT_LE(shared.host_count(), 64u);
}

}  // namespace
