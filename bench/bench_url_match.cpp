// URL matching speed on an attached image of 1,000,000 hosts (10% with
// path lists): check-3 matching alone (URLs parsed beforehand), on 1, 2, 4
// and 8 threads sharing one matcher, plus check-2 matching on one thread.
// The query mix: full-host hits, hits a few levels below the registered
// domain, path hits, misses and long URLs.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/url_match_result.h"
#include "support/url_image_fixture.h"

namespace {

constexpr int kHosts = 1000000;
/* A second image small enough to stay in the caches: the matcher's own
 * cost without the memory latency of a large image. */
constexpr int kSmallHosts = 2000;
constexpr int kBases = 5000;
constexpr size_t kQueries = 1 << 14;

const char *const kTlds[] = {"com", "net", "org", "jp", "de", "co.uk"};

std::string base_domain(int j) { return "d" + std::to_string(j) + "." + kTlds[j % 6]; }

std::string host_name(int i, int bases) { return "w" + std::to_string(i) + "." + base_domain(i % bases); }

struct Setup {
  std::unique_ptr<CCsMatch> matcher;
  std::vector<std::string> urls;
  /* The matching forms of the queries, back to back, as a request
   * handler has them after parsing: check-3 (lower-cased) and check-2. */
  std::vector<char> text3, text2;
  std::vector<size_t> off3, off2;
  /* The matchers read the parsed URL only for fixed answers, which are
   * off here; one parsed URL stands for all. */
  CUrlComponents any;
  int hosts = 0, bases = 0;
  bool ok = false;
};

Setup *build(int hosts, int bases, const char *name) {
  Setup *g_setup = new Setup();
  g_setup->hosts = hosts;
  g_setup->bases = bases;
  urldb::UrlDbWriter w;
  for (int i = 0; i < hosts; i++) {
    if (i % 10 == 0) {
      const std::string p = "p" + std::to_string(i);
      urldb::CategoryRec a, b, c;
      a.category = (int16_t)(1 + i % 90);
      b.category = (int16_t)(100 + i % 50);
      c.category = 7;
      w.add_paths(host_name(i, bases), {{p + "/", a}, {p + "/sub/", b}, {"a/", c}});
    } else {
      w.add_domain(host_name(i, bases), (int16_t)(1 + i % 200));
    }
  }
  for (int j = 0; j < bases; j++) w.add_domain(base_domain(j), (int16_t)(200 + j % 50));

  std::string image;
  const int rc = urldb::build_image(w, name, &image);
  if (rc != 0) {
    fprintf(stderr, "image build failed: %d\n", rc);
    return g_setup;
  }
  int attach = -1;
  urldb::MatcherOptions o;
  g_setup->matcher = urldb::attach_matcher(image, o, &attach);
  if (!g_setup->matcher || attach != 0) {
    fprintf(stderr, "attach failed: %d\n", attach);
    return g_setup;
  }

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> host(0, hosts - 1);
  std::uniform_int_distribution<int> pick(0, 99);
  for (size_t q = 0; q < kQueries; q++) {
    const int i = host(rng);
    const int kind = pick(rng);
    std::string u;
    if (kind < 30) {  // full-host hit
      u = "http://" + host_name(i, bases) + "/index.html";
    } else if (kind < 50) {  // hit two levels below a registered host
      u = "http://img.cdn." + host_name(i, bases) + "/a/b/c.png";
    } else if (kind < 60) {  // path hit
      const int k = i - i % 10;
      u = "http://" + host_name(k, bases) + "/p" + std::to_string(k) + "/sub/page.html?q=1";
    } else if (kind < 90) {  // miss below a known base, or no domain at all
      u = (kind % 2) ? "http://x" + std::to_string(i) + ".nowhere" + std::to_string(i % 97) + ".example/"
                     : "http://n" + std::to_string(i) + "." + base_domain(i % bases) + "/";
    } else {  // long URL: many labels, long path
      u = "https://a.b.c.d.e.f.g." + host_name(i, bases) + ":8443/" + std::string(200, 'x') +
          "?id=" + std::to_string(i);
    }
    g_setup->urls.push_back(u);
    CUrlComponents c;
    c.set(u, true, false, false, true);
    g_setup->off3.push_back(g_setup->text3.size());
    g_setup->text3.insert(g_setup->text3.end(), c.matching_url().begin(), c.matching_url().end());
    g_setup->text3.push_back('\0');
    c.set(u, true, false, false, false);
    g_setup->off2.push_back(g_setup->text2.size());
    g_setup->text2.insert(g_setup->text2.end(), c.matching_url().begin(), c.matching_url().end());
    g_setup->text2.push_back('\0');
  }
  g_setup->any.set("http://any.example/", true, false, false, true);
  g_setup->ok = true;
  return g_setup;
}

Setup &setup() {
  static Setup *large = build(kHosts, kBases, "bench_url_match");
  return *large;
}

Setup &small_setup() {
  static Setup *small = build(kSmallHosts, 50, "bench_url_match_small");
  return *small;
}

template <Setup &(*Image)()>
void BM_UrlMatch3(benchmark::State &state) {
  Setup &s = Image();
  if (!s.ok) {
    state.SkipWithError("no image");
    return;
  }
  size_t k = (size_t)state.thread_index() * 977;
  int64_t hits = 0;
  url_match3_r_ r;
  for (auto _ : state) {
    const size_t q = k++ % kQueries;
    r.count = 0;
    const int rc = s.matcher->url_match3(&s.text3[s.off3[q]], 0x41000000, &r, s.any);
    hits += rc > 0;
    benchmark::DoNotOptimize(rc);
  }
  state.counters["hit_ratio"] =
      benchmark::Counter((double)hits / (double)state.iterations(), benchmark::Counter::kAvgThreads);
  state.counters["urls_per_s_per_thread"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_UrlMatch3, setup)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_UrlMatch3, small_setup)->Threads(1)->Threads(8)->UseRealTime();

// The same queries eight at a time through url_match3_many, whose image
// reads of the eight overlap.
void BM_UrlMatch3Many(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no image");
    return;
  }
  constexpr size_t kN = 8;
  size_t k = (size_t)state.thread_index() * 977;
  url_match3_r_ r[kN];
  const char *texts[kN];
  CUrlComponents *urls[kN];
  int results[kN];
  int64_t hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kN; i++) {
      texts[i] = &s.text3[s.off3[k++ % kQueries]];
      urls[i] = &s.any;
    }
    s.matcher->url_match3_many(kN, texts, 0x41000000, r, urls, results);
    for (size_t i = 0; i < kN; i++) hits += results[i] > 0;
  }
  state.counters["hit_ratio"] =
      benchmark::Counter((double)hits / (double)(state.iterations() * kN), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * (int64_t)kN);
}
BENCHMARK(BM_UrlMatch3Many)->Threads(1)->Threads(8)->UseRealTime();

// One URL over and over: every line it touches stays cached, so this is
// the matcher's own work per URL (a hit on two levels of five).
template <Setup &(*Image)()>
void BM_UrlMatch3_Cached(benchmark::State &state) {
  Setup &s = Image();
  if (!s.ok) {
    state.SkipWithError("no image");
    return;
  }
  const std::string url = "http://img.cdn." + host_name(4242 % s.hosts, s.bases) + "/a/b/c.png";
  url_match3_r_ r;
  for (auto _ : state) {
    r.count = 0;
    const int rc = s.matcher->url_match3(url.c_str(), 0x41000000, &r, s.any);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_UrlMatch3_Cached, setup)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_UrlMatch3_Cached, small_setup)->Threads(1)->UseRealTime();

void BM_UrlMatch2(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no image");
    return;
  }
  size_t k = (size_t)state.thread_index() * 977;
  url_match2_r_ r;
  for (auto _ : state) {
    const size_t q = k++ % kQueries;
    r.count = 0;  // the matcher adds to what the record holds
    const int rc = s.matcher->url_match2(&s.text2[s.off2[q]], 0, &r, s.any);
    benchmark::DoNotOptimize(rc);
  }
  state.counters["urls_per_s_per_thread"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlMatch2)->Threads(1)->Threads(8)->UseRealTime();

// URL parsing and matching together, for scale.
void BM_ParseAndMatch3(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no image");
    return;
  }
  size_t k = (size_t)state.thread_index() * 977;
  url_match3_r_ r;
  CUrlComponents u;
  for (auto _ : state) {
    const size_t q = k++ % kQueries;
    u.set(s.urls[q], true, false, false, true);
    r.count = 0;
    const int rc = s.matcher->url_match3(u.matching_url().c_str(), 0x41000000, &r, u);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndMatch3)->Threads(1)->UseRealTime();

}  // namespace
