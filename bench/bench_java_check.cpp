// The Java binding's calls through JNI beside the same calls of the C client
// library, against one kvt1d on the answer table's databases. The Java side
// runs in a JVM child (bench/java/Kvt1Bench.java) that warms up before it
// counts; the C side runs here with the same loop. Reports calls per second
// and p50/p99 latency; the ratio of the two is what JNI adds per call.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
const char kUrl[] = "http://a.b.deep.example/";
constexpr int kWarmMs = 1500;
constexpr int kRunMs = 3000;

struct daemon_holder : kvt1bench::started_daemon {
  daemon_holder() {
    for (const auto &kv : answers::conf_keys()) runner.set_conf(kv.first, kv.second);
    runner.set_conf("TRACE_LOG_LEVEL", "1");
    runner.set_property("UPDATE_STARTING", "1");
    started = answers::write_databases(runner.dir + "/db") && runner.start(20000) && serving();
  }
  // The images are built after the socket opens; a hit says they are in
  // service (the trace is kept quiet, so no line says so).
  bool serving() {
    const auto until = clock_type::now() + std::chrono::seconds(120);
    while (clock_type::now() < until) {
      HCTE h = nullptr;
      if (kvt1_check_begin(runner.conf_path.c_str(), 0, &h) == 0) {
        category_result2_s r;
        int rc = kvt1_check_url2(h, kUrl, 0, &r);
        kvt1_check_end(h, 0);
        if (rc == 0 && r.count > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

kvt1test::daemon_runner *daemon_instance() {
  static daemon_holder d;
  return d.get();
}

using kvt1bench::answered;

enum call_t { kUrl2 = 0, kIab3 = 1, kCategorize = 2 };
const char *const kCallNames[] = {"url2", "iab3", "categorize"};

int call_once(HCTE h, int call, category_result2_s *r2, iab_category_result3_s *iab, categorize_result_s *cat) {
  switch (call) {
    case kUrl2: return kvt1_check_url2(h, kUrl, 0, r2);
    case kIab3: iab->size = sizeof *iab; return kvt1_check_iab3(h, kUrl, KVT1_OPT_IAB, iab);
    default: cat->size = sizeof *cat; return kvt1_categorize(h, kUrl, 0, 0x30000, cat);
  }
}

// The daemon of a case, its label set, or null with the case skipped.
kvt1test::daemon_runner *case_daemon(benchmark::State &state) {
  kvt1test::daemon_runner *d = daemon_instance();
  if (!d)
    state.SkipWithError("kvt1d did not start");
  else
    state.SetLabel(kCallNames[state.range(0)]);
  return d;
}

void BM_CClient(benchmark::State &state) {
  kvt1test::daemon_runner *d = case_daemon(state);
  if (!d) return;
  const int call = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
    std::atomic<bool> failed{false};
    const auto warm_until = clock_type::now() + std::chrono::milliseconds(kWarmMs);
    const auto run_until = warm_until + std::chrono::milliseconds(kRunMs);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        HCTE h = nullptr;
        if (kvt1_check_begin(d->conf_path.c_str(), 0, &h) != 0) {
          failed = true;
          return;
        }
        std::unique_ptr<category_result2_s> r2(new category_result2_s);
        std::unique_ptr<iab_category_result3_s> iab(new iab_category_result3_s);
        std::unique_ptr<categorize_result_s> cat(new categorize_result_s);
        auto &lat = latencies[static_cast<size_t>(i)];
        lat.reserve(1 << 20);
        while (clock_type::now() < warm_until)
          if (!answered(call_once(h, call, r2.get(), iab.get(), cat.get()))) failed = true;
        while (!failed) {
          auto t0 = clock_type::now();
          if (t0 >= run_until) break;
          if (!answered(call_once(h, call, r2.get(), iab.get(), cat.get()))) failed = true;
          lat.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count()));
        }
        kvt1_check_end(h, 0);
      });
    for (auto &t : pool) t.join();
    if (failed) {
      state.SkipWithError("a call failed");
      return;
    }
    kvt1bench::report_calls(state, latencies, kRunMs / 1000.0);
  }
}

// Reads "key=value" out of the Java program's line.
double field(const std::string &line, const std::string &key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : atof(line.c_str() + at + key.size() + 1);
}

void BM_JavaBinding(benchmark::State &state) {
  kvt1test::daemon_runner *d = case_daemon(state);
  if (!d) return;
  const int call = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const std::string scratch = kvt1test::files::make_temp_dir("kvt1_jbench_XXXXXX");
    auto r = kvt1test::run_program(
        KVT1_JAVA,
        {"-Djava.library.path=" KVT1_JNI_DIR, "-cp", KVT1_JAR ":" KVT1_BENCH_JAR, "Kvt1Bench", d->conf_path,
         kCallNames[call], kUrl, std::to_string(threads), std::to_string(kWarmMs), std::to_string(kRunMs)},
        "", scratch);
    kvt1test::files::remove_tree(scratch);
    if (r.status != 0 || field(r.out, "failed") != 0) {
      state.SkipWithError(("the Java program failed: " + r.out + r.err).c_str());
      return;
    }
    state.counters["calls_per_s"] = field(r.out, "calls_per_s");
    state.counters["p50_us"] = field(r.out, "p50_us");
    state.counters["p99_us"] = field(r.out, "p99_us");
  }
}

// C and Java alternate per case, so both sides of a pair see the same load.
const bool registered = [] {
  const int cases[][2] = {{kUrl2, 1}, {kIab3, 1}, {kCategorize, 1}, {kUrl2, 8}};
  for (const auto &c : cases) {
    const std::string suffix = std::string("/") + kCallNames[c[0]] + "/threads:" + std::to_string(c[1]);
    for (int side = 0; side < 2; ++side)
      benchmark::RegisterBenchmark(((side == 0 ? "BM_CClient" : "BM_JavaBinding") + suffix).c_str(),
                                   side == 0 ? BM_CClient : BM_JavaBinding)
          ->Args({c[0], c[1]})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
