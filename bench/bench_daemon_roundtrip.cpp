// Round trips of a bodiless request over the daemon socket (a version
// request outside any session, answered with its refusal where it was
// read) with 1, 16 and 64 client connections, each on its own thread.
// Reports total requests per second, p50/p99 latency, the daemon's CPU
// time per request, the share of one core its busiest thread used, and the
// cores the whole daemon and the clients used.
// The pipelined case keeps several requests in flight per connection, so
// the clients' own wake-ups stop being the limit and the daemon's shows.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One daemon for the whole run, stopped when the program ends.
struct bench_daemon {
  kvt1test::daemon_runner runner;
  bool started = false;
  bench_daemon() {
    runner.set_conf("TRACE_LOG_LEVEL", "2");
    runner.set_property("WORKER_THREAD_COUNT", "8");
    started = runner.start();
  }
  ~bench_daemon() {
    if (started) runner.stop();
  }
};

double own_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

kvt1test::daemon_runner *daemon_instance() {
  static bench_daemon d;
  return d.started ? &d.runner : nullptr;
}

// depth requests are sent at once on each connection, then their replies
// read; each request's latency is taken as that whole exchange.
void run_round_trips(benchmark::State &state, int connections, int depth) {
  kvt1test::daemon_runner *d = daemon_instance();
  if (!d) {
    state.SkipWithError("kvt1d did not start");
    return;
  }
  const auto duration = std::chrono::milliseconds(2000);
  std::string request;
  for (int i = 0; i < depth; ++i) request += kvt1test::packet_client::header(6, 0, 0, 0);
  for (auto _ : state) {
    std::vector<std::unique_ptr<kvt1test::packet_client>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back(new kvt1test::packet_client);
      if (!clients.back()->connect(d->socket_path)) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(connections));
    std::atomic<bool> failed{false};
    const auto daemon_cpu0 = kvt1bench::thread_cpu_seconds(d->pid());
    const double client_cpu0 = own_cpu_seconds();
    const auto start = clock_type::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        auto &c = *clients[static_cast<size_t>(i)];
        auto &lat = latencies[static_cast<size_t>(i)];
        lat.reserve(1 << 20);
        kvt1test::packet_reply r;
        while (clock_type::now() < end) {
          auto t0 = clock_type::now();
          if (!c.send_raw(request)) {
            failed = true;
            return;
          }
          for (int k = 0; k < depth; ++k) {
            if (c.read_reply(r) != kvt1test::read_status::reply) {
              failed = true;
              return;
            }
          }
          const auto ns = static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count());
          for (int k = 0; k < depth; ++k) lat.push_back(ns);
        }
      });
    }
    for (auto &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const auto daemon_cpu1 = kvt1bench::thread_cpu_seconds(d->pid());
    const double client_cpu1 = own_cpu_seconds();
    if (failed) {
      state.SkipWithError("a round trip failed");
      return;
    }
    std::vector<uint32_t> all;
    for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1000.0; };
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["requests"] = static_cast<double>(all.size());
    kvt1bench::report_daemon_cpu(state, daemon_cpu0, daemon_cpu1, seconds, static_cast<double>(all.size()));
    state.counters["client_cores"] = (client_cpu1 - client_cpu0) / seconds;
  }
}

void BM_DaemonRoundTrip(benchmark::State &state) { run_round_trips(state, static_cast<int>(state.range(0)), 1); }

void BM_DaemonPipelined(benchmark::State &state) {
  run_round_trips(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

BENCHMARK(BM_DaemonRoundTrip)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonPipelined)->Args({64, 8})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
