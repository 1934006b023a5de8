// The full check-3 front-end as a request handler runs it: URL text in,
// CUrlComponents::set, fc_engine_check_url3 over the small and main
// databases (dbs 3), result record out. The main image holds 1,000,000
// hosts (10% with path lists), the small one 20,000; the engine is begun
// from meta.json as the daemon does. Single thread and 8 threads; the
// counter checks_per_s_per_core is the rate of one thread.
//
// BM_FrontEndOnly runs the same front-end code over matchers that answer
// at once, to show what the front-end itself costs.
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "common/handle.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "support/url_image_fixture.h"

namespace {

constexpr int kHosts = 1000000;
constexpr int kSmallHosts = 20000;
constexpr int kBases = 5000;
constexpr size_t kQueries = 1 << 14;

const char *const kTlds[] = {"com", "net", "org", "jp", "de", "co.uk"};

std::string base_domain(int j) { return "d" + std::to_string(j) + "." + kTlds[j % 6]; }
std::string host_name(int i) { return "w" + std::to_string(i) + "." + base_domain(i % kBases); }
std::string small_host(int i) { return "s" + std::to_string(i) + "." + base_domain(i % kBases); }

struct Setup {
  handle_t_ *handle = nullptr;
  std::vector<std::string> urls;
  bool ok = false;
};

bool build_images() {
  urldb::UrlDbWriter w;
  w.version = "2024010101";
  for (int i = 0; i < kHosts; i++) {
    if (i % 10 == 0) {
      const std::string p = "p" + std::to_string(i);
      urldb::CategoryRec a, b, c;
      a.category = (int16_t)(1 + i % 90);
      b.category = (int16_t)(100 + i % 50);
      c.category = 7;
      w.add_paths(host_name(i), {{p + "/", a}, {p + "/sub/", b}, {"a/", c}});
    } else {
      w.add_domain(host_name(i), (int16_t)(1 + i % 200));
    }
  }
  for (int j = 0; j < kBases; j++) w.add_domain(base_domain(j), (int16_t)(200 + j % 50));
  std::string path;
  int rc = urldb::build_image(w, "bench_check3_fcdb", &path, false);
  if (rc != 0) {
    fprintf(stderr, "main image build failed: %d\n", rc);
    return false;
  }
  urldb::UrlDbWriter s;
  s.version = "4010101005";
  for (int i = 0; i < kSmallHosts; i++) s.add_domain(small_host(i), (int16_t)(300 + i % 20));
  rc = urldb::build_image(s, "bench_check3_fcdbsmall", &path, true);
  if (rc != 0) {
    fprintf(stderr, "small image build failed: %d\n", rc);
    return false;
  }
  return true;
}

Setup *build() {
  Setup *g = new Setup();
  if (!build_images()) return g;
  g->handle = kvt1bench::begin_url_engine("bench_check3_fcdb.map", "bench_check3_fcdbsmall.map", [](handle_t_ *) {});
  if (g->handle == nullptr) return g;

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> host(0, kHosts - 1);
  std::uniform_int_distribution<int> pick(0, 99);
  for (size_t q = 0; q < kQueries; q++) {
    const int i = host(rng);
    const int kind = pick(rng);
    std::string u;
    if (kind < 25) {  // full-host hit
      u = "http://" + host_name(i) + "/index.html";
    } else if (kind < 40) {  // hit two levels below a registered host
      u = "http://img.cdn." + host_name(i) + "/a/b/c.png";
    } else if (kind < 50) {  // path hit
      const int k = i - i % 10;
      u = "http://" + host_name(k) + "/p" + std::to_string(k) + "/sub/page.html?q=1";
    } else if (kind < 60) {  // small database hit
      u = "http://www." + small_host(i % kSmallHosts) + "/";
    } else if (kind < 90) {  // miss below a known base, or no domain at all
      u = (kind % 2) ? "http://x" + std::to_string(i) + ".nowhere" + std::to_string(i % 97) + ".example/"
                     : "http://n" + std::to_string(i) + "." + base_domain(i % kBases) + "/";
    } else {  // long URL: many labels, long path
      u = "https://a.b.c.d.e.f.g." + host_name(i) + ":8443/" + std::string(200, 'x') + "?id=" + std::to_string(i);
    }
    g->urls.push_back(u);
  }
  g->ok = true;
  return g;
}

Setup &setup() {
  static Setup *s = build();
  return *s;
}

void BM_Check3FrontEnd(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no engine");
    return;
  }
  const int dbs = static_cast<int>(state.range(0));
  size_t k = (size_t)state.thread_index() * 977;
  int64_t items = 0, failures = 0;
  CUrlComponents url;
  for (auto _ : state) {
    const std::string &text = s.urls[k++ % kQueries];
    check3_result result;
    if (url.set(text, true, false, false, true) != 0) {
      ++failures;
      continue;
    }
    const int rc = fc_engine_check_url3(s.handle, url.matching_url().c_str(), 0, &result, url, dbs);
    failures += rc != 0;
    items += (int64_t)result.items.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["items_per_check"] =
      benchmark::Counter((double)items / (double)state.iterations(), benchmark::Counter::kAvgThreads);
  state.counters["failures"] = benchmark::Counter((double)failures, benchmark::Counter::kAvgThreads);
  state.counters["checks_per_s_per_core"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check3FrontEnd)->ArgName("dbs")->Arg(3)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Check3FrontEnd)->ArgName("dbs")->Arg(1)->Threads(1)->UseRealTime();

/* The same checks kBatch at a time, as a worker that has several requests
 * queued runs them: each URL parsed, then fc_engine_check_url3_many. */
void BM_Check3FrontEndMany(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no engine");
    return;
  }
  constexpr size_t kBatch = 16;
  const int dbs = static_cast<int>(state.range(0));
  size_t k = (size_t)state.thread_index() * 977;
  int64_t items = 0, failures = 0;
  CUrlComponents urls[kBatch];
  fc_engine_check3_request batch[kBatch];
  for (auto _ : state) {
    check3_result results[kBatch];
    size_t n = 0;
    for (size_t i = 0; i < kBatch; i++) {
      if (urls[n].set(s.urls[k++ % kQueries], true, false, false, true) != 0) {
        ++failures;
        continue;
      }
      batch[n] = {&urls[n], 0, &results[n], 0};
      n++;
    }
    fc_engine_check_url3_many(s.handle, batch, n, dbs);
    for (size_t i = 0; i < n; i++) {
      failures += batch[i].code != 0;
      items += (int64_t)results[i].items.size();
    }
    benchmark::DoNotOptimize(results);
  }
  const double checks = (double)state.iterations() * kBatch;
  state.counters["items_per_check"] = benchmark::Counter((double)items / checks, benchmark::Counter::kAvgThreads);
  state.counters["failures"] = benchmark::Counter((double)failures, benchmark::Counter::kAvgThreads);
  state.counters["checks_per_s_per_core"] =
      benchmark::Counter(checks, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * (int64_t)kBatch);
}
BENCHMARK(BM_Check3FrontEndMany)->ArgName("dbs")->Arg(3)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_Check3FrontEndMany)->ArgName("dbs")->Arg(3)->Threads(8)->UseRealTime();

/* The same parse and main-database match without the front-end, over the
 * engine's own matcher: what the front-end adds in place. */
void BM_ParseAndMatchOnly(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no engine");
    return;
  }
  const bool small = (state.range(0) & 0x2) != 0;
  CCsMatch *match = fc_engine_state().csmatch;
  CCsMatch *small_match = fc_engine_state().csmatch_smalldb;
  size_t k = 0;
  CUrlComponents url;
  url_match3_r_ r;
  fc_engine_detail::clear_record(&r);
  for (auto _ : state) {
    if (url.set(s.urls[k++ % kQueries], true, false, false, true) != 0) continue;
    r.count = 0;
    int rc = -1;
    /* As the front-end does: a small-database hit ends the check. */
    if (small && small_match) rc = small_match->url_match3(url.matching_url().c_str(), 0, &r, url);
    if (rc < -1 || r.count <= 0) rc = match->url_match3(url.matching_url().c_str(), 0, &r, url);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndMatchOnly)->ArgName("dbs")->Arg(3)->Arg(1)->Threads(1)->UseRealTime();

/* Parsing alone, for scale. */
void BM_ParseOnly(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no engine");
    return;
  }
  size_t k = 0;
  CUrlComponents url;
  for (auto _ : state) {
    const int rc = url.set(s.urls[k++ % kQueries], true, false, false, true);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly)->Threads(1)->UseRealTime();

/* Matchers that answer at once: two hits from the main database. */
struct Instant {
  bool has_small() const { return true; }
  int small2(const char *, int, url_match2_r_ *, CUrlComponents &) { return -1; }
  int main2(const char *, int, url_match2_r_ *, CUrlComponents &) { return -1; }
  int small3(const char *, int, url_match3_r_ *, CUrlComponents &) { return -1; }
  bool small3_misses(const char *, int, CUrlComponents &) { return false; }
  int main3(const char *, int, url_match3_r_ *r, CUrlComponents &) {
    r->count = 2;
    r->category[0] = 5;
    r->domain_length[0] = 10;
    r->category[1] = 6;
    r->domain_length[1] = 14;
    return 6;
  }
  int keyword3(const char *, int, url_match3_r_ *, CUrlComponents &, int result) { return result; }
};

void BM_FrontEndOnly(benchmark::State &state) {
  Instant m;
  CUrlComponents url;
  for (auto _ : state) {
    check3_result result;
    const int rc = fc_engine_detail::run_check_url3(m, "bench", "example.com/", 0, &result, url, 3);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrontEndOnly)->Threads(1)->UseRealTime();

}  // namespace
