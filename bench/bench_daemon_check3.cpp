// Version-3 URL checks over the daemon socket against a main image of
// 1,000,000 hosts, closed loop, with 1, 16, 64 and 256 client connections
// (one thread each) and 5 or 32 worker threads. Reports checks per second,
// p50/p99/p99.9 latency, the daemon's CPU time per check, the share of one
// core its busiest thread used, and the cores the whole daemon used.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/url_db_writer.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kHosts = 1000000;
constexpr uint32_t kSeed = 20240101;

std::string host_name(uint32_t n) {
  char buf[64];
  snprintf(buf, sizeof buf, "h%07u-%04x.bench%u.example", n, (n * 2654435761u) >> 16, n % 97);
  return buf;
}

// The database directory the daemons of every worker count share.
kvt1bench::big_image &database() {
  static kvt1bench::big_image db = [] {
    std::mt19937 rng(kSeed);
    return kvt1bench::big_image({kHosts, "2024010101", "2024010102", "user.bench.example"}, host_name,
                                [&](uint32_t) { return static_cast<int16_t>(1 + rng() % 90); });
  }();
  return db;
}

struct bench_daemon {
  kvt1test::daemon_runner runner;
  bool started = false;
  explicit bench_daemon(int workers) {
    runner.set_conf("TRACE_LOG_LEVEL", "1");
    runner.set_conf("IPDB_ENABLE", "0");
    runner.set_conf("DB_PATH", database().builder.dir + "/db");
    runner.set_property("UPDATE_STARTING", "0");
    runner.set_property("REMOVE_STOPPING", "0");
    runner.set_property("WORKER_THREAD_COUNT", std::to_string(workers));
    runner.set_property("WORKER_THREAD_QUEUE_MAX", "100000");
    // KVT1_BENCH_TELEMETRY=0 / KVT1_BENCH_SERVICE_LOG=0 measure the checks
    // without the telemetry record or the service-log line.
    const char *t = getenv("KVT1_BENCH_TELEMETRY");
    if (t && strcmp(t, "0") == 0) runner.set_conf("TELEMETRY_ENABLE", "0");
    const char *s = getenv("KVT1_BENCH_SERVICE_LOG");
    if (s && strcmp(s, "0") == 0) runner.set_conf("SERVICE_LOG_PATH", "");
    started = runner.start(60000);
  }
  ~bench_daemon() {
    if (started) runner.stop();
  }
};

kvt1test::daemon_runner *daemon_for(int workers) {
  static std::map<int, std::unique_ptr<bench_daemon>> daemons;
  if (!database().ok) return nullptr;
  auto &d = daemons[workers];
  if (!d) d.reset(new bench_daemon(workers));
  return d->started ? &d->runner : nullptr;
}

std::string check3_request(const std::string &url) {
  deamon_packet_body_check3_t_ b;
  memset(&b, 0, sizeof b);
  b.size = sizeof b;
  strncpy(b.url, url.c_str(), sizeof b.url - 1);
  return kvt1test::packet_client::header(7, 0, 2, sizeof b) + std::string(reinterpret_cast<const char *>(&b), sizeof b);
}

void BM_DaemonCheck3(benchmark::State &state) {
  const int connections = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  kvt1test::daemon_runner *d = daemon_for(workers);
  if (!d) {
    state.SkipWithError("kvt1d did not start on the 1,000,000-host image");
    return;
  }
  // The requests every client cycles through: hosts of the image, and one
  // in ten that matches nothing.
  std::vector<std::string> requests;
  std::mt19937 rng(kSeed + 1);
  for (int i = 0; i < 4096; ++i) {
    const uint32_t n = rng() % kHosts;
    requests.push_back(check3_request(i % 10 == 9 ? "http://miss" + std::to_string(n) + ".example/"
                                                  : "http://www." + host_name(n) + "/index.html"));
  }
  const auto duration = std::chrono::milliseconds(3000);
  for (auto _ : state) {
    std::vector<std::unique_ptr<kvt1test::packet_client>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back(new kvt1test::packet_client);
      kvt1test::packet_reply r;
      if (!clients.back()->connect(d->socket_path) || !clients.back()->send_request(4, 0, 0) ||
          clients.back()->read_reply(r) != kvt1test::read_status::reply) {
        state.SkipWithError("check session failed");
        return;
      }
    }
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(connections));
    std::atomic<bool> failed{false};
    std::atomic<long> wrong{0};
    std::atomic<int> first_failure{0};
    const pid_t pid = d->pid();
    const auto cpu0 = kvt1bench::thread_cpu_seconds(pid);
    const auto start = clock_type::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        auto &c = *clients[static_cast<size_t>(i)];
        auto &lat = latencies[static_cast<size_t>(i)];
        lat.reserve(1 << 20);
        kvt1test::packet_reply r;
        size_t k = static_cast<size_t>(i) * 131;
        while (clock_type::now() < end) {
          const std::string &req = requests[k++ % requests.size()];
          auto t0 = clock_type::now();
          if (!c.send_raw(req) || c.read_reply(r) != kvt1test::read_status::reply) {
            failed = true;
            return;
          }
          lat.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count()));
          if (r.param1 != 0 && wrong++ == 0) first_failure = r.param1;
        }
      });
    }
    for (auto &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const auto cpu1 = kvt1bench::thread_cpu_seconds(pid);
    if (failed) {
      state.SkipWithError("a check failed");
      return;
    }
    const std::vector<uint32_t> all = kvt1bench::merged_sorted(latencies);
    state.counters["checks_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = kvt1bench::percentile_us(all, 0.50);
    state.counters["p99_us"] = kvt1bench::percentile_us(all, 0.99);
    state.counters["p999_us"] = kvt1bench::percentile_us(all, 0.999);
    kvt1bench::report_daemon_cpu(state, cpu0, cpu1, seconds, static_cast<double>(all.size()));
    state.counters["failing_results"] = static_cast<double>(wrong.load());
    if (wrong.load() != 0) state.counters["first_failure"] = first_failure.load();
  }
}

BENCHMARK(BM_DaemonCheck3)
    ->ArgsProduct({{1, 16, 64, 256}, {5, 32}})
    ->ArgNames({"connections", "workers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
