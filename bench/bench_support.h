// What the daemon benchmarks share: a database directory with a large main
// image that one kvt1d built at start, and the latency figures of a run.
#ifndef KVT1_BENCH_BENCH_SUPPORT_H_
#define KVT1_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/url_db_writer.h"

namespace kvt1bench {

// fcdb.now with hosts 0..hosts-1 (name(n), category(n)), a small scdb.now
// with user_host, and the images a daemon built from them at start; the
// measured daemons begin on builder.dir + "/db". ok says it all worked.
struct big_image {
  struct spec {
    int hosts;
    const char *main_version;
    const char *user_version;
    const char *user_host;
  };
  kvt1test::daemon_runner builder;
  bool ok = false;
  template <class Name, class Category>
  big_image(const spec &s, Name name, Category category) {
    urldb::UrlDbWriter w;
    w.version = s.main_version;
    for (uint32_t i = 0; i < static_cast<uint32_t>(s.hosts); ++i) w.add_domain(name(i), category(i));
    const long long set = 2021090101;
    w.add_version_sets({urldb::version_row(set, {set})});
    w.add_category_table("CATI", set, "C\t1\tOne\n");
    if (!w.write(builder.dir + "/db/fcdb.now")) return;
    // Every check asks the user database first; a small one.
    urldb::UrlDbWriter user;
    user.version = s.user_version;
    user.add_domain(s.user_host, 40);
    if (!user.write(builder.dir + "/db/scdb.now")) return;
    builder.set_conf("TRACE_LOG_LEVEL", "3");  // the save line is level 3
    builder.set_conf("IPDB_ENABLE", "0");
    builder.set_property("UPDATE_STARTING", "1");
    builder.set_property("REMOVE_STOPPING", "0");  // the images outlive the builder
    if (!builder.start(600000)) return;
    ok = builder.wait_trace("Successfully saved file.", 600000);
    builder.stop();
  }
};

// A daemon of a benchmark binary, stopped at exit if it was started.
struct started_daemon {
  kvt1test::daemon_runner runner;
  bool started = false;
  started_daemon() = default;
  started_daemon(const started_daemon &) = delete;
  started_daemon &operator=(const started_daemon &) = delete;
  ~started_daemon() {
    if (started) runner.stop();
  }
  kvt1test::daemon_runner *get() { return started ? &runner : nullptr; }
};

// A result that came back from the daemon (any code but a transport one).
inline bool answered(int rc) { return rc != KVT1_ERR_SENDFAIL && rc != KVT1_ERR_RECVFAIL && rc != KVT1_ERR_INTERNAL; }

// The latencies (ns) of every thread of a run in one sorted list.
inline std::vector<uint32_t> merged_sorted(const std::vector<std::vector<uint32_t>> &latencies) {
  std::vector<uint32_t> all;
  for (const auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return all;
}

// The p-quantile of a sorted list of ns, in µs (0 for an empty list).
inline double percentile_us(const std::vector<uint32_t> &sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))] / 1000.0;
}

// calls_per_s, p50_us and p99_us of a run of the given seconds.
inline void report_calls(benchmark::State &state, const std::vector<std::vector<uint32_t>> &latencies, double seconds) {
  const std::vector<uint32_t> all = merged_sorted(latencies);
  state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = percentile_us(all, 0.50);
  state.counters["p99_us"] = percentile_us(all, 0.99);
}

}  // namespace kvt1bench

#endif  // KVT1_BENCH_BENCH_SUPPORT_H_
