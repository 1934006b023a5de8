// What the daemon benchmarks share: a database directory with a large main
// image that one kvt1d built at start, and the latency figures of a run.
#ifndef KVT1_BENCH_BENCH_SUPPORT_H_
#define KVT1_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

// CPU seconds (user + system) from a /proc stat file; -1 when unknown.
inline double stat_cpu_seconds(const std::string &path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every thread of a process, by thread id.
inline std::map<int, double> thread_cpu_seconds(pid_t pid) {
  std::map<int, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const double s = stat_cpu_seconds(dir + "/" + e->d_name + "/stat");
      if (s >= 0) out[atoi(e->d_name)] = s;
    }
    closedir(d);
  }
  return out;
}

// What a daemon's threads used over a run of `seconds` that answered
// `requests`: the cores of the whole process, its CPU time per request
// (comparable when other work on the machine slows the clients), and the
// share of one core its busiest thread used (1 = that thread is the limit).
inline void report_daemon_cpu(benchmark::State &state, const std::map<int, double> &before,
                              const std::map<int, double> &after, double seconds, double requests) {
  double total = 0, busiest = 0;
  for (const auto &t : after) {
    auto b = before.find(t.first);
    const double used = t.second - (b == before.end() ? 0.0 : b->second);
    total += used;
    busiest = std::max(busiest, used);
  }
  state.counters["daemon_cores"] = total / seconds;
  state.counters["busiest_thread_cpu"] = busiest / seconds;
  if (requests > 0) state.counters["daemon_us_per_req"] = total * 1e6 / requests;
}

}  // namespace kvt1bench

#endif  // KVT1_BENCH_BENCH_SUPPORT_H_
