// Cost of telemetry on the request path: a record push, and the check
// version 3 record writer (formatting and push) that every URL check runs
// when telemetry is on, from 1 and 8 threads. The log writes to a scratch
// directory with a 1,000 KB size limit, so rotations are part of the cost.
//
// BM_Check3RecordShare puts the record next to the check it describes: the
// same engine, databases and URL mix as bench_engine_check3's
// BM_Check3FrontEnd (dbs 3), each block of URLs checked once without and
// once with the record, and reports the record's added share of a check's
// time on the calling thread: added_pct by its CPU time, wall_added_pct by
// the wall clock (which also counts waiting). The log's writer thread works
// on another core; BM_Push's real time shows the pace it sustains.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "common/handle.h"
#include "common/url_components.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "support/url_image_fixture.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

int64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void StartLog() {
  static bool started = false;
  if (started) return;
  started = true;
  // KVT1_BENCH_TELEMETRY_DIR: where the log's directory is made (default
  // /tmp), e.g. a tmpfs to take the disk's pace out of the figures.
  const char *base = getenv("KVT1_BENCH_TELEMETRY_DIR");
  static char dir[4096];
  snprintf(dir, sizeof dir, "%s/kvt1_bench_telemetry_XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
  if (mkdtemp(dir) == nullptr) abort();
  telemetry_log_begin("deamon");
  telemetry_log_set_enabled(TELEMETRY_MODE_ALL);
  telemetry_log_set_max(1000);
  telemetry_log_set_path(dir);
  atexit([] {
    telemetry_log_end();
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  });
}

void BM_Push(benchmark::State &state) {
  if (state.thread_index() == 0) StartLog();
  const std::string text = "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=101:102\turl=http://a.example/";
  for (auto _ : state) telemetry_log_push("kvt1_check_url3", text);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Push)->Threads(1)->Threads(8)->UseRealTime();

// A check version 3 record of three items with their secondary and
// security categories.
void write_check3(const std::string &url) {
  static const int cats[] = {101, 102, 103};
  static const int flags[] = {0x10104, 0x100, 0x100};
  static const int sec[] = {7, 8, 9};
  telemetry_record::check3("kvt1_check_url3", 0x1000000, 0)
      .items(3)
      .categories(cats)
      .secondary(sec)
      .security(sec)
      .flags(flags)
      .url(url.c_str())
      .write();
}

void BM_Check3Record(benchmark::State &state) {
  if (state.thread_index() == 0) StartLog();
  const std::string url = "http://www.example.com/path/to/page.html?q=" + std::to_string(state.thread_index());
  for (auto _ : state) write_check3(url);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Check3Record)->Threads(1)->Threads(8)->UseRealTime();

// Where a record's work is done: each iteration writes a batch of check
// version 3 records on this thread and waits until the log's writer has
// put them in the file. caller_ns is this thread's CPU time per record,
// writer_ns the rest of the process's (the writer thread's), so
// 1e9 / writer_ns is the pace one writer sustains, whatever else the
// machine runs.
void BM_RecordWork(benchmark::State &state) {
  StartLog();
  const std::string url = "http://www.example.com/path/to/page.html?q=1";
  constexpr int kBatch = 1000;
  int64_t caller = 0, process = 0;
  for (auto _ : state) {
    const int64_t p0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kBatch; ++i) write_check3(url);
    telemetry_log_sync();
    caller += clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
    process += clock_ns(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }
  const double records = static_cast<double>(state.iterations()) * kBatch;
  state.counters["caller_ns"] = static_cast<double>(caller) / records;
  state.counters["writer_ns"] = static_cast<double>(process - caller) / records;
}
BENCHMARK(BM_RecordWork)->UseRealTime();

// The check side, as bench_engine_check3 sets it up: 1,000,000 main hosts
// (10% with path lists), 20,000 small-database hosts, the same URL mix.
constexpr int kHosts = 1000000;
constexpr int kSmallHosts = 20000;
constexpr int kBases = 5000;
constexpr size_t kQueries = 1 << 14;
constexpr size_t kItemsMax = 32;

const char *const kTlds[] = {"com", "net", "org", "jp", "de", "co.uk"};

std::string base_domain(int j) { return "d" + std::to_string(j) + "." + kTlds[j % 6]; }
std::string host_name(int i) { return "w" + std::to_string(i) + "." + base_domain(i % kBases); }
std::string small_host(int i) { return "s" + std::to_string(i) + "." + base_domain(i % kBases); }

struct CheckSetup {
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
  if (urldb::build_image(w, "bench_telemetry_fcdb", &path, false) != 0) return false;
  urldb::UrlDbWriter s;
  s.version = "4010101005";
  for (int i = 0; i < kSmallHosts; i++) s.add_domain(small_host(i), (int16_t)(300 + i % 20));
  return urldb::build_image(s, "bench_telemetry_fcdbsmall", &path, true) == 0;
}

CheckSetup *build_check() {
  CheckSetup *g = new CheckSetup();
  if (!build_images()) return g;
  handle_t_ *h =
      kvt1bench::begin_url_engine("bench_telemetry_fcdb.map", "bench_telemetry_fcdbsmall.map", [](handle_t_ *) {});
  if (h == nullptr) return g;
  g->handle = h;

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> host(0, kHosts - 1);
  std::uniform_int_distribution<int> pick(0, 99);
  for (size_t q = 0; q < kQueries; q++) {
    const int i = host(rng);
    const int kind = pick(rng);
    std::string u;
    if (kind < 25) {
      u = "http://" + host_name(i) + "/index.html";
    } else if (kind < 40) {
      u = "http://img.cdn." + host_name(i) + "/a/b/c.png";
    } else if (kind < 50) {
      const int k = i - i % 10;
      u = "http://" + host_name(k) + "/p" + std::to_string(k) + "/sub/page.html?q=1";
    } else if (kind < 60) {
      u = "http://www." + small_host(i % kSmallHosts) + "/";
    } else if (kind < 90) {
      u = (kind % 2) ? "http://x" + std::to_string(i) + ".nowhere" + std::to_string(i % 97) + ".example/"
                     : "http://n" + std::to_string(i) + "." + base_domain(i % kBases) + "/";
    } else {
      u = "https://a.b.c.d.e.f.g." + host_name(i) + ":8443/" + std::string(200, 'x') + "?id=" + std::to_string(i);
    }
    g->urls.push_back(u);
  }
  g->ok = true;
  return g;
}

CheckSetup &check_setup() {
  static CheckSetup *s = build_check();
  return *s;
}

// The record of one check as a request handler writes it from the result.
void record_of(const check3_result &result, int rc, const std::string &url) {
  int cats[kItemsMax], t1[kItemsMax], t2[kItemsMax], second[kItemsMax], third[kItemsMax], flags[kItemsMax];
  int n = 0;
  for (const check3_result_item &item : result.items) {
    if (n == static_cast<int>(kItemsMax)) break;
    cats[n] = item.category;
    t1[n] = item.iab_t1_category;
    t2[n] = item.iab_t2_category;
    second[n] = item.category_2nd;
    third[n] = item.category_3rd;
    flags[n] = static_cast<int>(item.flag);
    ++n;
  }
  telemetry_record::check3("kvt1_check_url3", 0, rc)
      .items(n)
      .categories(cats)
      .iab_t1(t1)
      .iab_t2(t2)
      .secondary(second)
      .security(third)
      .flags(flags)
      .url(url.c_str())
      .write();
}

void BM_Check3RecordShare(benchmark::State &state) {
  CheckSetup &s = check_setup();
  if (!s.ok) {
    state.SkipWithError("no engine");
    return;
  }
  if (state.thread_index() == 0) StartLog();
  constexpr size_t kBlock = 64;
  CUrlComponents url;
  size_t k = static_cast<size_t>(state.thread_index()) * 977;
  int64_t plain_ns = 0, recorded_ns = 0, plain_wall_ns = 0, recorded_wall_ns = 0, checks = 0, failures = 0;
  // The record's own time, by the time-stamp counter around each record.
  uint64_t record_ticks = 0;
  const int64_t wall_start = clock_ns(CLOCK_MONOTONIC);
  const uint64_t tick_start = __rdtsc();
  auto run_block = [&](size_t first, bool record) {
    const int64_t wall = clock_ns(CLOCK_MONOTONIC);
    const int64_t start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (size_t j = 0; j < kBlock; ++j) {
      const std::string &text = s.urls[(first + j) % kQueries];
      check3_result result;
      if (url.set(text, true, false, false, true) != 0) {
        ++failures;
        continue;
      }
      const int rc = fc_engine_check_url3(s.handle, url.matching_url().c_str(), 0, &result, url, 3);
      failures += rc < 0;
      if (record) {
        const uint64_t t0 = __rdtsc();
        record_of(result, rc, text);
        record_ticks += __rdtsc() - t0;
      }
      benchmark::DoNotOptimize(result);
    }
    (record ? recorded_wall_ns : plain_wall_ns) += clock_ns(CLOCK_MONOTONIC) - wall;
    return clock_ns(CLOCK_THREAD_CPUTIME_ID) - start;
  };
  bool record_first = false;
  for (auto _ : state) {
    // Both orders in turn, so neither pass gets the other's warm caches
    // more often.
    if (record_first) {
      recorded_ns += run_block(k, true);
      plain_ns += run_block(k, false);
    } else {
      plain_ns += run_block(k, false);
      recorded_ns += run_block(k, true);
    }
    record_first = !record_first;
    k += kBlock;
    checks += kBlock;
  }
  const double ns_per_tick =
      static_cast<double>(clock_ns(CLOCK_MONOTONIC) - wall_start) / static_cast<double>(__rdtsc() - tick_start);
  const double check = static_cast<double>(plain_ns) / static_cast<double>(checks);
  const double with = static_cast<double>(recorded_ns) / static_cast<double>(checks);
  using benchmark::Counter;
  state.counters["check_ns"] = Counter(check, Counter::kAvgThreads);
  state.counters["check_and_record_ns"] = Counter(with, Counter::kAvgThreads);
  state.counters["added_ns"] = Counter(with - check, Counter::kAvgThreads);
  state.counters["record_ns"] =
      Counter(static_cast<double>(record_ticks) * ns_per_tick / static_cast<double>(checks), Counter::kAvgThreads);
  state.counters["added_pct"] = Counter(check > 0 ? 100.0 * (with - check) / check : 0.0, Counter::kAvgThreads);
  // Wall time also counts what a record waits (for a lock or the writer),
  // which the thread's CPU time leaves out.
  const double wall_check = static_cast<double>(plain_wall_ns) / static_cast<double>(checks);
  const double wall_with = static_cast<double>(recorded_wall_ns) / static_cast<double>(checks);
  state.counters["wall_added_ns"] = Counter(wall_with - wall_check, Counter::kAvgThreads);
  state.counters["wall_added_pct"] =
      Counter(wall_check > 0 ? 100.0 * (wall_with - wall_check) / wall_check : 0.0, Counter::kAvgThreads);
  state.counters["failures"] = Counter(static_cast<double>(failures), Counter::kAvgThreads);
}
BENCHMARK(BM_Check3RecordShare)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
