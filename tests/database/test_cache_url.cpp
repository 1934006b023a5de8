// URL result cache: what is kept (mode gate, merge of schemes), what a
// check finds (levels, exact host and path, schemes, longest match, the
// ten-item bound), the age shrink on a controlled clock, clearing, and
// add/find/shrink/clear from several threads at once.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/url_components.h"
#include "database/cache_container.h"
#include "database/cache_engine.h"
#include "kvt1.h"

// The cache reads the clock through time(); the tests move it by hand.
#include "support/fake_clock.h"

namespace {

std::unique_ptr<CUrlComponents> make_url(const std::string &text) {
  std::unique_ptr<CUrlComponents> u(new CUrlComponents());
  EXPECT_EQ(u->set(text, true, false, false, true), 0) << text;
  return u;
}

// An answer for the part of url's text that starts with part.
cache_parameter_t_ answer_for(const CUrlComponents &url, const std::string &part, uint32_t category, uint8_t flag = 0,
                              uint32_t scheme = CACHE_SCHEME_HTTP) {
  cache_parameter_t_ a;
  memset(&a, 0, sizeof a);
  a.category = category;
  a.category_2nd = category + 1;
  a.category_3rd = category + 2;
  a.reputation = 255;
  a.age_rating = 255;
  a.flag = flag;
  size_t at = url.get_original_url().find(part);
  EXPECT_NE(at, std::string::npos) << part;
  a.matched_index = static_cast<int32_t>(at);
  a.matched_length = part.size();
  a.scheme = scheme;
  return a;
}

class UrlCache : public ::testing::Test {
 protected:
  void SetUp() override { begin(0, 1 << 20); }
  void TearDown() override {
    cache_engine_end(handle_, 0);
    free_handle(handle_);
    g_fake_now = 0;
  }
  void begin(int mode, size_t budget) {
    if (handle_ == nullptr) handle_ = create_handle();
    snprintf(handle_->HYBRID_CACHE_MODE, sizeof handle_->HYBRID_CACHE_MODE, "%d", mode);
    snprintf(handle_->HYBRID_CACHEDB_MAX, sizeof handle_->HYBRID_CACHEDB_MAX, "%zu", budget);
    ASSERT_EQ(cache_engine_begin(handle_), 0);
    cache_ = cache_engine_container();
    ASSERT_NE(cache_, nullptr);
  }
  // Caches the part of url_text that starts with part.
  void add(const std::string &url_text, const std::string &part, uint32_t category, uint8_t flag = 0,
           uint32_t scheme = CACHE_SCHEME_HTTP) {
    auto u = make_url(url_text);
    cache_parameter_t_ a = answer_for(*u, part, category, flag, scheme);
    ASSERT_EQ(cache_engine_add(*u, a), 0);
  }
  // Longest cached answer for url_text, or -1 without one.
  int check(const std::string &url_text, cache_check3_result_item *out = nullptr) {
    auto u = make_url(url_text);
    cache_check3_result result;
    EXPECT_EQ(cache_engine_check_url3(handle_, *u, CACHE_OPT_LONGEST, &result), 0);
    EXPECT_LE(result.size(), 1u);
    if (result.empty()) return -1;
    if (out) *out = *result.begin();
    return result.begin()->category;
  }

  handle_t_ *handle_ = nullptr;
  CacheContainer *cache_ = nullptr;
};

TEST_F(UrlCache, ModeDecidesWhichAnswersAreKept) {
  struct Case {
    int mode;
    uint32_t category;
    uint8_t flag;
    bool kept;
  } cases[] = {
      {0, 0, 0x00, false}, {2, 0, 0x00, true}, {0, 7, 0x18, false}, {1, 7, 0x18, true},
      {0, 7, 0x08, true},  {0, 7, 0x10, true}, {1, 0, 0x00, false}, {3, 0, 0x18, true},
  };
  for (const Case &c : cases) {
    cache_engine_end(handle_, 0);
    begin(c.mode, 1 << 20);
    add("http://a.example/p", "a.example/p", c.category, c.flag);
    EXPECT_EQ(cache_->entry_count(), c.kept ? 1u : 0u)
        << "mode " << c.mode << " category " << c.category << " flag " << int(c.flag);
    EXPECT_EQ(cache_->current_size(), c.kept ? strlen("a.example/p") + CACHE_ENTRY_FIXED_COST : 0u);
  }
}

TEST_F(UrlCache, HostLevelsAndExactHost) {
  add("http://y.z/", "y.z", 11, 0x00);
  add("http://q.r/", "q.r", 12, CACHE_FLAG_EXACT_HOST);
  EXPECT_EQ(check("http://x.y.z/a"), 11);  // found at the second level
  EXPECT_EQ(check("http://w.x.y.z/"), 11);
  EXPECT_EQ(check("http://y.z/"), 11);
  EXPECT_EQ(check("http://z/"), -1);
  EXPECT_EQ(check("http://x.q.r/"), -1);  // exact host only
  EXPECT_EQ(check("http://q.r/any"), 12);
}

TEST_F(UrlCache, PathPrefixAndExactPath) {
  add("http://p.example/x", "p.example/x", 21, 0x00);
  add("http://e.example/x", "e.example/x", 22, CACHE_FLAG_EXACT_PATH);
  struct Case {
    const char *url;
    int category;
  } cases[] = {
      {"http://p.example/x/y", 21}, {"http://p.example/xy", 21}, {"http://p.example/x", 21},
      {"http://p.example/", -1},    {"http://p.example/y", -1},  {"http://e.example/x", 22},
      {"http://e.example/x/y", -1}, {"http://e.example/xy", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(check(c.url), c.category) << c.url;
}

TEST_F(UrlCache, SchemesMergeIntoOneEntryAndKeepTheFirstAnswer) {
  add("http://s.example/a", "s.example/a", 31, 0x00, CACHE_SCHEME_HTTP);
  EXPECT_EQ(check("https://s.example/a"), -1);
  EXPECT_EQ(check("ftp://s.example/a"), -1);
  EXPECT_EQ(check("http://s.example/a"), 31);
  const size_t size = cache_->current_size();
  add("https://s.example/a", "s.example/a", 99, 0x00, CACHE_SCHEME_HTTPS);
  EXPECT_EQ(cache_->entry_count(), 1u);
  EXPECT_EQ(cache_->current_size(), size);
  EXPECT_EQ(check("https://s.example/a"), 31);  // the first answer's category stays
  EXPECT_EQ(check("http://s.example/a"), 31);
}

TEST_F(UrlCache, LongestMatchIsTheOnlyItemAndCarriesTheMatchedTexts) {
  add("http://a.b.example/", "b.example", 41);
  add("http://a.b.example/", "a.b.example", 42);
  add("http://a.b.example/dir/", "a.b.example/dir", 43);
  add("http://a.b.example/", "example", 44);
  cache_check3_result_item item;
  ASSERT_EQ(check("http://a.b.example/dir/page?q=1", &item), 43);
  EXPECT_EQ(item.domain_length, 11);
  EXPECT_EQ(item.path_length, 4);
  EXPECT_STREQ(item.matched_domain, "a.b.example");
  EXPECT_STREQ(item.matched_path, "/dir");
  EXPECT_EQ(item.reputation, 255);
  EXPECT_EQ(item.age_rating, 255);
  EXPECT_EQ(item.category_2nd, 44);
  EXPECT_EQ(check("http://c.b.example/dir"), 41);

  // Without all of the longest-match bits the result stays empty.
  for (int option : {0, 0x100, 0x1000100, 0x2000100, 0x3000000}) {
    auto u = make_url("http://a.b.example/dir/x");
    cache_check3_result result;
    EXPECT_EQ(cache_engine_check_url3(handle_, *u, option, &result), 0);
    EXPECT_TRUE(result.empty()) << std::hex << option;
  }
}

TEST_F(UrlCache, FlagByteAndScoresComeBack) {
  auto u = make_url("http://f.example/x");
  cache_parameter_t_ a = answer_for(*u, "f.example/x", 51, 0x04);
  a.reputation = 3;
  a.age_rating = 12;
  ASSERT_EQ(cache_engine_add(*u, a), 0);
  cache_check3_result_item item;
  ASSERT_EQ(check("http://f.example/x", &item), 51);
  EXPECT_EQ(item.flag, 0x04);
  EXPECT_EQ(item.hasmoreflag, 0x04);
  EXPECT_EQ(item.reputation, 3);
  EXPECT_EQ(item.age_rating, 12);
}

TEST_F(UrlCache, AnswerOutsideTheUrlTextIsRefused) {
  auto u = make_url("http://o.example/abc");
  const int len = static_cast<int>(u->get_original_url().size());
  struct Case {
    int index;
    uint64_t length;
    int result;
  } cases[] = {
      {-1, 5, KVT1_ERR_INVALIDVALUE},
      {len, 5, KVT1_ERR_INVALIDVALUE},
      {len + 100, 5, KVT1_ERR_INVALIDVALUE},
      {7, 0, KVT1_ERR_INVALIDVALUE},   // nothing left for a domain
      {16, 4, KVT1_ERR_INVALIDVALUE},  // starts at the path: no domain
      {7, 1000, 0},                    // cut at the end of the text
  };
  for (const Case &c : cases) {
    cache_parameter_t_ a = answer_for(*u, "o.example", 5);
    a.matched_index = c.index;
    a.matched_length = c.length;
    EXPECT_EQ(cache_engine_add(*u, a), c.result) << c.index << "," << c.length;
  }
  EXPECT_EQ(cache_->entry_count(), 1u);
  EXPECT_EQ(check("http://o.example/abcd"), 5);
}

TEST_F(UrlCache, LookUpStopsAtTenItems) {
  // Twelve entries that all answer one URL: one per level of its host.
  std::string host = "l1.l2.l3.l4.l5.l6.l7.l8.l9.l10.l11.example";
  std::string url = "http://" + host + "/";
  for (size_t at = 0, n = 0; at != std::string::npos; ++n) {
    add(url, host.substr(at), static_cast<uint32_t>(100 + n));
    at = host.find('.', at);
    if (at != std::string::npos) ++at;
  }
  EXPECT_EQ(cache_->entry_count(), 12u);
  auto u = make_url(url);
  url_match3_r_ r;
  memset(&r, 0, sizeof r);
  std::string h = host, p = "/";
  ASSERT_EQ(cache_->find(r, *u, h, p), 0);
  EXPECT_EQ(r.count, CACHE_FIND_MAX_ITEMS);
  EXPECT_EQ(r.category[0], 100);  // the whole host first
}

TEST_F(UrlCache, ClearOneHostOrEverything) {
  add("http://one.example/a", "one.example/a", 61);
  add("http://one.example/b", "one.example/b", 62);
  add("http://two.example/", "two.example", 63);
  EXPECT_EQ(cache_engine_clear(handle_, 0x10, "one.example"), 0);
  EXPECT_EQ(cache_->entry_count(), 1u);
  EXPECT_EQ(cache_->current_size(), strlen("two.example") + CACHE_ENTRY_FIXED_COST);
  EXPECT_EQ(check("http://one.example/a"), -1);
  EXPECT_EQ(check("http://two.example/"), 63);
  EXPECT_EQ(cache_engine_clear(handle_, 0x10, "absent.example"), 0);
  EXPECT_EQ(cache_engine_stat(handle_, 0x20), 0);
  EXPECT_EQ(cache_engine_clear(handle_, 0x10, ""), 0);
  EXPECT_EQ(cache_->entry_count(), 0u);
  EXPECT_EQ(cache_->current_size(), 0u);
  EXPECT_EQ(cache_engine_stat(handle_, 0x20), 0);
}

TEST_F(UrlCache, ShrinkRemovesIdleHostsOldestFirst) {
  cache_engine_end(handle_, 0);
  begin(0, 1024);
  const long t0 = 1700000000;
  const std::string pad(200, 'p');  // each entry costs about 300 bytes
  g_fake_now = t0;
  add("http://a.example/" + pad, "a.example/" + pad, 1);
  g_fake_now = t0 + 3000;
  add("http://b.example/" + pad, "b.example/" + pad, 2);
  g_fake_now = t0 + 6000;
  add("http://c.example/" + pad, "c.example/" + pad, 3);
  EXPECT_EQ(cache_->host_count(), 3u);

  // At t0 + 8000 a is 8000 s idle, b 5000 s, c 2000 s. The fourth entry
  // passes the budget: the 7,200 s pass drops a, which is enough.
  g_fake_now = t0 + 8000;
  add("http://d.example/" + pad, "d.example/" + pad, 4);
  EXPECT_EQ(cache_->host_count(), 3u);
  EXPECT_EQ(check("http://a.example/" + pad), -1);
  EXPECT_EQ(check("http://b.example/" + pad), 2);

  // b was just hit, so it is fresh again; c (4000 s idle at t0 + 10000)
  // goes in the 3,600 s pass; the 7,200 s pass finds nothing.
  g_fake_now = t0 + 10000;
  add("http://e.example/" + pad, "e.example/" + pad, 5);
  EXPECT_EQ(check("http://c.example/" + pad), -1);
  EXPECT_EQ(check("http://b.example/" + pad), 2);
  EXPECT_EQ(check("http://d.example/" + pad), 4);
  EXPECT_EQ(check("http://e.example/" + pad), 5);
  EXPECT_LE(cache_->current_size(), 1024u);
}

TEST_F(UrlCache, ShrinkOfFreshEntriesEndsOverTheBudget) {
  cache_engine_end(handle_, 0);
  begin(0, 1024);
  g_fake_now = 1700000000;
  const std::string pad(300, 'q');
  for (int i = 0; i < 5; ++i)
    add("http://h" + std::to_string(i) + ".example/" + pad, "h" + std::to_string(i) + ".example/" + pad, 10 + i);
  // Nothing is older than one second, so every pass keeps everything.
  EXPECT_EQ(cache_->entry_count(), 5u);
  EXPECT_GT(cache_->current_size(), 1024u);
  // A second later everything counts as idle for the 1 s pass.
  g_fake_now = 1700000002;
  add("http://n.example/", "n.example", 20);
  EXPECT_LE(cache_->current_size(), 1024u);
  EXPECT_EQ(check("http://n.example/"), 20);
}

TEST_F(UrlCache, NoCacheMeansNothingHappens) {
  cache_engine_end(handle_, 0);
  EXPECT_EQ(cache_engine_container(), nullptr);
  auto u = make_url("http://x.example/");
  cache_parameter_t_ a = answer_for(*u, "x.example", 1);
  EXPECT_EQ(cache_engine_add(*u, a), 0);
  cache_check3_result result;
  EXPECT_EQ(cache_engine_check_url3(handle_, *u, CACHE_OPT_LONGEST, &result), 0);
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(cache_engine_clear(handle_, 0, nullptr), 0);
  EXPECT_EQ(cache_engine_stat(handle_, 0), 0);
  EXPECT_EQ(cache_engine_check_url3(handle_, *u, CACHE_OPT_LONGEST, nullptr), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(cache_engine_begin(nullptr), KVT1_ERR_BADHANDLE);
  begin(0, 1 << 20);
}

// Writers, readers, a clearer and the shrink at once on a small budget;
// the sanitizer build checks the memory, the test checks what readers see.
TEST_F(UrlCache, ConcurrentAddFindShrinkClear) {
  cache_engine_end(handle_, 0);
  begin(3, 16 * 1024);
  g_fake_now = 1700000000;
  std::atomic<bool> stop{false};
  std::atomic<long> hits{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      unsigned x = 1234u + w;
      for (int i = 0; i < 3000; ++i) {
        // The clock moves on, so the shrink finds idle entries to drop.
        if (w == 0 && i % 100 == 0) g_fake_now += 1;
        x = x * 1103515245u + 12345u;
        std::string host = "h" + std::to_string((x >> 8) % 97) + ".d" + std::to_string(w) + ".example";
        std::string path = "/p" + std::to_string((x >> 16) % 13);
        auto u = make_url("http://" + host + path + "/leaf");
        cache_parameter_t_ a = answer_for(*u, host + path, 1 + (x >> 4) % 50, (x & 1) ? 0x18 : 0);
        if (cache_engine_add(*u, a) != 0) bad++;
      }
    });
  }
  for (int rdr = 0; rdr < 3; ++rdr) {
    threads.emplace_back([&, rdr] {
      unsigned x = 99u + rdr;
      for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        std::string host = "h" + std::to_string((x >> 8) % 97) + ".d" + std::to_string(x % 4) + ".example";
        auto u = make_url("http://x." + host + "/p" + std::to_string((x >> 16) % 13) + "/leaf");
        url_match3_r_ r;
        memset(&r, 0, sizeof r);
        std::string h = "x." + host, p = "/p" + std::to_string((x >> 16) % 13) + "/leaf";
        if (cache_engine_container()->find(r, *u, h, p) != 0) bad++;
        if (r.count > CACHE_FIND_MAX_ITEMS) bad++;
        for (int i = 0; i < r.count; ++i) {
          std::string d = r.matched_domain[i];
          // Every hit is the host or one of its suffixes, and a path prefix.
          if (h.size() < d.size() || h.compare(h.size() - d.size(), d.size(), d) != 0) bad++;
          if (p.compare(0, strlen(r.matched_path[i]), r.matched_path[i]) != 0) bad++;
        }
        hits += r.count;
        cache_check3_result result;
        if (cache_engine_check_url3(handle_, *u, CACHE_OPT_LONGEST, &result) != 0) bad++;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      cache_engine_clear(handle_, 0x10, "h1.d1.example");
      cache_engine_stat(handle_, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < 7; ++i) threads[i].join();
  stop = true;
  threads[7].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(cache_->entry_count(), 0u);
  EXPECT_EQ(cache_engine_clear(handle_, 0, nullptr), 0);
  EXPECT_EQ(cache_->current_size(), 0u);
  EXPECT_EQ(cache_->entry_count(), 0u);
}

}  // namespace
