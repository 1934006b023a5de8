// Round trips of a bodiless request over the daemon socket (served through
// the worker pool) with 1, 16 and 64 client connections, each on its own
// thread. Reports total requests per second, p50/p99 latency, the share of
// one core the daemon's event-loop thread used meanwhile (and its CPU time
// per request), and the cores the whole daemon and the clients used.
// The pipelined case keeps several requests in flight per connection, so
// the clients' own wake-ups stop being the limit and the daemon's shows.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// CPU seconds (user + system) from a /proc stat file; -1 when unknown.
double stat_cpu_seconds(const std::string &path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  size_t close = text.rfind(')');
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

// The event loop runs on the daemon's main thread, whose id is the pid.
double loop_cpu_seconds(pid_t pid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}
double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }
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
    const double loop_cpu0 = loop_cpu_seconds(d->pid());
    const double daemon_cpu0 = process_cpu_seconds(d->pid());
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
    const double loop_cpu1 = loop_cpu_seconds(d->pid());
    const double daemon_cpu1 = process_cpu_seconds(d->pid());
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
    if (loop_cpu0 >= 0 && loop_cpu1 >= 0) {
      // The share of a core, and the loop's CPU time per request, which
      // stays comparable when other work on the machine slows the clients.
      state.counters["loop_cpu"] = (loop_cpu1 - loop_cpu0) / seconds;
      if (!all.empty())
        state.counters["loop_us_per_req"] = (loop_cpu1 - loop_cpu0) * 1e6 / static_cast<double>(all.size());
    }
    if (daemon_cpu0 >= 0 && daemon_cpu1 >= 0) state.counters["daemon_cores"] = (daemon_cpu1 - daemon_cpu0) / seconds;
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
