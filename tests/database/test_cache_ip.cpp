// IP result cache: keys and their text forms, first answer kept, costs,
// the shrink on a controlled clock, clearing, what a hit reports, and
// add/find/shrink/clear from several threads at once.
#include <stdio.h>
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
#include "database/cache_container_ipdb.h"
#include "database/cache_engine.h"
#include "kvt1.h"

#include "support/fake_clock.h"

namespace {

// Exercises the IP result cache through its engine calls: a URL whose host is an address is the
// key, and a filled-in answer is the value. The fixture writes a byte budget into the handle,
// begins the engine and keeps a pointer to its container, whose entry count and size show what was
// stored or dropped. A test that wants a smaller budget must end the engine before it begins it
// again. Ageing depends on g_fake_now, which tests set before adding or checking.
std::unique_ptr<CUrlComponents> make_url(const std::string &text) {
  std::unique_ptr<CUrlComponents> u(new CUrlComponents());
  EXPECT_EQ(u->set(text, true, false, false, true), 0) << text;
  return u;
}

// The three categories follow each other, so answer(40) carries 40, 41 and 42. The zeroed rest
// matters too: a hit must report the unused third group as 0.
cache_parameter_ipdb_t answer(uint32_t category, const char *cc = "JP", const char *loc = "Tokyo") {
  cache_parameter_ipdb_t a;
  memset(&a, 0, sizeof a);
  a.category = category;
  a.category_2nd = category + 1;
  a.category_3rd = category + 2;
  a.reputation = 255;
  a.age_rating = 255;
  snprintf(a.country_code, sizeof a.country_code, "%s", cc);
  snprintf(a.location_string, sizeof a.location_string, "%s", loc);
  a.category_group_count = 2;
  a.category_group[0] = 3;
  a.category_group[1] = 9;
  a.volume_index = 7;
  return a;
}

// Starts with a budget of 1 MiB, far above what the tests that keep it add, so no shrink disturbs
// them. The clock is put back in TearDown because it outlives the fixture.
class IpCache : public ::testing::Test {
 protected:
  void SetUp() override { begin(1 << 20); }
  void TearDown() override {
    cache_engine_ipdb_end(handle_, 0);
    free_handle(handle_);
    g_fake_now = 0;
  }
  void begin(size_t budget) {
    // The handle is created once and reused when a test restarts the engine; TearDown frees it
    // once.
    if (handle_ == nullptr) handle_ = create_handle();
    snprintf(handle_->HYBRID_CACHEDB_MAX, sizeof handle_->HYBRID_CACHEDB_MAX, "%zu", budget);
    ASSERT_EQ(cache_engine_ipdb_begin(handle_), 0);
    // Fetched anew after each begin, so that cache_ follows the engine now running.
    cache_ = cache_engine_ipdb_container();
    ASSERT_NE(cache_, nullptr);
  }
  void add(const std::string &url, const cache_parameter_ipdb_t &a) {
    auto u = make_url(url);
    cache_parameter_ipdb_t copy = a;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(cache_engine_ipdb_add(*u, copy), 0);
  }
  // The cached answers for url (at most one).
  cache_categorize_result_ip check(const std::string &url, int expected = 0) {
    auto u = make_url(url);
    cache_categorize_result_ip result;
    // A miss also returns 0. Only an empty result tells it from a hit, so callers look at the size
    // as well.
    EXPECT_EQ(cache_engine_ipdb_check_categorize(handle_, *u, 0, &result), expected) << url;
    return result;
  }

  handle_t_ *handle_ = nullptr;
  CacheContainer_ipdb *cache_ = nullptr;
};

TEST(IpKeys, OrderAndTextForms) {
  const unsigned char a[4] = {9, 0, 0, 1}, b[4] = {10, 0, 0, 1}, c[4] = {192, 0, 2, 1};
  EXPECT_TRUE(Ipv4(a) < Ipv4(b));
  EXPECT_FALSE(Ipv4(b) < Ipv4(a));
  // As a signed byte 192 would be -64 and sort before 10.
  EXPECT_TRUE(Ipv4(b) < Ipv4(c));  // bytes compare unsigned
  EXPECT_EQ(Ipv4(c).get_ip_str(), "192.0.2.1");
  const unsigned short g[8] = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, h[8] = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xffff};
  // Groups are printed in hex without leading zeros, and a run of zero groups is not shortened to
  // a double colon.
  EXPECT_EQ(Ipv6(g).get_ip_str(), "2001:db8:0:0:0:0:0:1");
  EXPECT_TRUE(Ipv6(g) < Ipv6(h));
  // A key is not less than itself, as an ordered container requires to recognise equal keys.
  EXPECT_FALSE(Ipv6(g) < Ipv6(g));
}

TEST_F(IpCache, HitReportsTheCachedAnswer) {
  cache_parameter_ipdb_t a = answer(40);
  a.flag = 0x24;
  a.reputation = 5;
  add("http://192.0.2.1/", a);
  cache_categorize_result_ip r = check("http://192.0.2.1/");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].category, 40);
  EXPECT_EQ(r[0].category_2nd, 41);
  EXPECT_EQ(r[0].category_3rd, 42);
  EXPECT_EQ(r[0].flag, 0x24);
  EXPECT_EQ(r[0].reputation, 5);
  EXPECT_EQ(r[0].age_rating, 255);  // none given
  EXPECT_EQ(r[0].country_code, "JP");
  EXPECT_EQ(r[0].location_string, "Tokyo");
  EXPECT_EQ(r[0].category_group_count, 2);
  EXPECT_EQ(r[0].category_group[0], 3);
  EXPECT_EQ(r[0].category_group[1], 9);
  EXPECT_EQ(r[0].category_group[2], 0);
  EXPECT_EQ(r[0].volume_index, 7);
  EXPECT_TRUE(check("http://192.0.2.2/").empty());
}

TEST_F(IpCache, FirstAnswerKeptAndFamiliesApart) {
  add("http://192.0.2.1/", answer(1));
  // The path plays no part in the key, so this is the same address again and its answer is
  // dropped, although the add still returns 0.
  add("http://192.0.2.1/other", answer(2, "US", "Somewhere else"));
  add("http://[2001:db8::1]/", answer(3));
  EXPECT_EQ(cache_->entry_count(), 2u);
  EXPECT_EQ(check("http://192.0.2.1/")[0].category, 1);
  // The long spelling finds the entry added under the short one, as the key is the address and not
  // its text.
  EXPECT_EQ(check("http://[2001:db8:0:0:0:0:0:1]/")[0].category, 3);
  EXPECT_EQ(cache_engine_ipdb_stat(handle_, 0x20), 0);
  // Two entries with the texts JP and Tokyo, 2 + 5 characters each. Had the second answer replaced
  // the first, its 2 + 14 characters would show here.
  EXPECT_EQ(cache_->current_size(), 2u * (2 + 5 + CACHE_IPDB_ENTRY_FIXED_COST));
}

TEST_F(IpCache, CostCountsTheTexts) {
  add("http://192.0.2.9/", answer(1, "JP", "Tokyo"));
  // 2 + 5 characters of text plus the fixed cost of 146.
  EXPECT_EQ(cache_->current_size(), 153u);
}

TEST_F(IpCache, OverlongFieldsAreCut) {
  cache_parameter_ipdb_t a = answer(1);
  // With no terminator in either field, the cache has to stop copying at its own bound.
  memset(a.country_code, 'C', sizeof a.country_code);  // no terminator
  memset(a.location_string, 'L', sizeof a.location_string);
  a.category_group_count = 1000;
  for (auto &g : a.category_group) g = 4;
  add("http://192.0.2.3/", a);
  cache_categorize_result_ip r = check("http://192.0.2.3/");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].country_code.size(), 255u);
  EXPECT_EQ(r[0].location_string.size(), 255u);
  EXPECT_EQ(r[0].category_group_count, CACHE_IPDB_MAX_GROUPS);
}

TEST_F(IpCache, NameIsNoAddress) {
  // Adding a host name succeeds without storing anything, while checking one reports an error.
  add("http://host.example/", answer(1));
  EXPECT_EQ(cache_->entry_count(), 0u);
  EXPECT_TRUE(check("http://host.example/", KVT1_ERR_INTERNAL).empty());
}

TEST_F(IpCache, ClearEmptiesAndNextAddDoesNotShrink) {
  cache_engine_ipdb_end(handle_, 0);
  // An entry costs 153, so six take 918 and the seventh makes 1071, the first total over 1024.
  begin(1024);
  g_fake_now = 1700000000;
  for (int i = 0; i < 7; ++i) add("http://192.0.2." + std::to_string(i) + "/", answer(i));
  EXPECT_EQ(cache_->entry_count(), 7u);  // all younger than a second: the shrink gives up
  EXPECT_GT(cache_->current_size(), 0u);
  ASSERT_EQ(cache_engine_ipdb_clear(handle_, 0x10000), 0);
  EXPECT_EQ(cache_->current_size(), 0u);
  // The size restarts from 0 after the clear, so this entry brings it to 153, well inside the
  // budget.
  add("http://192.0.2.50/", answer(50));
  EXPECT_EQ(cache_->entry_count(), 1u);
}

TEST_F(IpCache, ShrinkEndsOverBudgetWhileEverythingIsFresh) {
  cache_engine_ipdb_end(handle_, 0);
  begin(1024);
  g_fake_now = 1700000000;
  for (int i = 0; i < 8; ++i) add("http://198.51.100." + std::to_string(i) + "/", answer(i));
  EXPECT_EQ(cache_->entry_count(), 8u);
  // Eight entries make 1224. Going over the budget is no error: the add succeeds and the entries
  // stay.
  EXPECT_GT(cache_->current_size(), 1024u);
  // Two hours later the first pass drops everything old.
  g_fake_now = 1700000000 + 7300;
  // The shrink runs as part of an add, so moving the clock alone drops nothing. The eight old
  // entries are 7300 s idle by now, and the new one is fresh.
  add("http://198.51.100.200/", answer(9));
  EXPECT_EQ(cache_->entry_count(), 1u);
  EXPECT_EQ(check("http://198.51.100.200/").size(), 1u);
}

TEST_F(IpCache, HitsKeepAnEntryFromTheShrink) {
  cache_engine_ipdb_end(handle_, 0);
  begin(1024);
  g_fake_now = 1700000000;
  // Six entries make 918, so nothing shrinks until the seventh is added below.
  for (int i = 0; i < 6; ++i) add("http://203.0.113." + std::to_string(i) + "/", answer(i));
  g_fake_now = 1700000000 + 5000;
  EXPECT_EQ(check("http://203.0.113.3/").size(), 1u);  // hit: fresh again
  g_fake_now = 1700000000 + 8000;
  // This add passes the budget. The entry hit at 5000 s is 3000 s idle and stays; the other five
  // are 8000 s idle and go, which leaves it and the new one.
  add("http://203.0.113.100/", answer(100));
  EXPECT_EQ(cache_->entry_count(), 2u);
  EXPECT_EQ(check("http://203.0.113.3/").size(), 1u);
  EXPECT_TRUE(check("http://203.0.113.4/").empty());
}

TEST_F(IpCache, ConcurrentAddFindShrinkClear) {
  cache_engine_ipdb_end(handle_, 0);
  // Room for 53 entries of 153, while the writers draw from up to 1600 addresses, so adds keep
  // running into the shrink.
  begin(8 * 1024);
  g_fake_now = 1700000000;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Each thread has its own generator with a fixed seed, so it shares no state and draws the
      // same sequence on each run.
      unsigned x = 77u + w;
      for (int i = 0; i < 3000; ++i) {
        // The clock moves on, so the shrink finds idle entries to drop.
        if (w == 0 && i % 100 == 0) g_fake_now += 1;
        x = x * 1103515245u + 12345u;
        std::string url = (x & 1)
                              ? "http://10." + std::to_string(w) + ".0." + std::to_string((x >> 8) % 200) + "/"
                              : "http://[2001:db8::" + std::to_string(w) + ":" + std::to_string((x >> 8) % 200) + "]/";
        auto u = make_url(url);
        // Categories run from 1 to 30, and the readers below rely on that range.
        cache_parameter_ipdb_t a = answer(1 + (x >> 3) % 30);
        if (cache_engine_ipdb_add(*u, a) != 0) bad++;
      }
    });
  }
  for (int rdr = 0; rdr < 3; ++rdr) {
    threads.emplace_back([&, rdr] {
      unsigned x = 5u + rdr;
      for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        auto u = make_url("http://10." + std::to_string(x % 4) + ".0." + std::to_string((x >> 8) % 200) + "/");
        cache_categorize_result_ip result;
        if (cache_engine_ipdb_check_categorize(handle_, *u, 0, &result) != 0) bad++;
        for (const auto &item : result) {
          // Whichever writer's answer is found, it must carry JP and a category from 1 to 30;
          // other values mean the entry was damaged or half written.
          if (item.country_code != "JP" || item.category < 1 || item.category > 30) bad++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      cache_engine_ipdb_clear(handle_, 0);
      cache_engine_ipdb_stat(handle_, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  // Threads 0 to 6 are the four writers and three readers, which end by themselves. Thread 7 is
  // the clearer, which loops until stop is set, so joining it earlier would hang.
  for (int i = 0; i < 7; ++i) threads[i].join();
  stop = true;
  threads[7].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache_engine_ipdb_clear(handle_, 0), 0);
  // With all threads joined, a size other than 0 would mean that the adds, shrinks and clears had
  // not kept the total in step with the entries.
  EXPECT_EQ(cache_->current_size(), 0u);
}

}  // namespace
