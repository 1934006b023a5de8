// kvt1_check_url3_with_matching_info through the client library against
// kvt1d, beside the same check-3 request over a raw socket, with 1 and 64
// client threads, each with its own session. Reports calls per second,
// p50/p99 latency and the daemon's CPU; the difference is what the library
// adds.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
const char kUrl[] = "http://www.example.com/some/path/index.html";

using kvt1bench::answered;

struct daemon_holder : kvt1bench::started_daemon {
  daemon_holder() {
    runner.set_property("UPDATE_STARTING", "0");
    runner.set_conf("TRACE_LOG_LEVEL", "1");  // the calls, not the trace of each
    started = runner.start();
  }
};

kvt1test::daemon_runner *daemon_instance() {
  static daemon_holder d;
  return d.get();
}

template <class Call>
void run_threads(benchmark::State &state, pid_t daemon, int threads, Call &&per_thread) {
  const auto duration = std::chrono::milliseconds(2000);
  const auto cpu0 = kvt1bench::thread_cpu_seconds(daemon);
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
  std::atomic<bool> failed{false};
  const auto start = clock_type::now();
  const auto end = start + duration;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      if (!per_thread(end, latencies[static_cast<size_t>(i)])) failed = true;
    });
  for (auto &t : pool) t.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const auto cpu1 = kvt1bench::thread_cpu_seconds(daemon);
  if (failed) {
    state.SkipWithError("a call failed (does kvt1d serve check sessions in this build?)");
    return;
  }
  kvt1bench::report_calls(state, latencies, seconds);
  double calls = 0;
  for (const auto &l : latencies) calls += static_cast<double>(l.size());
  kvt1bench::report_daemon_cpu(state, cpu0, cpu1, seconds, calls);
}

uint32_t since(clock_type::time_point t0) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count());
}

void BM_ClientCheck3(benchmark::State &state) {
  kvt1test::daemon_runner *d = daemon_instance();
  if (!d) {
    state.SkipWithError("kvt1d did not start");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    run_threads(state, d->pid(), threads, [&](clock_type::time_point end, std::vector<uint32_t> &lat) {
      HCTE h = nullptr;
      if (kvt1_check_begin(d->conf_path.c_str(), 0, &h) != 0) return false;
      std::unique_ptr<category_result3_with_matching_info_s> r(new category_result3_with_matching_info_s);
      r->size = sizeof *r;
      lat.reserve(1 << 20);
      bool ok = true;
      while (ok && clock_type::now() < end) {
        auto t0 = clock_type::now();
        ok = answered(kvt1_check_url3_with_matching_info(h, kUrl, 0x1000000, r.get()));
        lat.push_back(since(t0));
      }
      kvt1_check_end(h, 0);
      return ok;
    });
  }
}

void BM_RawSocketCheck3(benchmark::State &state) {
  kvt1test::daemon_runner *d = daemon_instance();
  if (!d) {
    state.SkipWithError("kvt1d did not start");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  deamon_packet_body_check3_t_ b;
  memset(&b, 0, sizeof b);
  b.size = sizeof b;
  b.variant = 3;
  strncpy(b.url, kUrl, sizeof b.url - 1);
  const std::string request = kvt1test::packet_client::header(7, 0x1000000, 4, sizeof b) +
                              std::string(reinterpret_cast<const char *>(&b), sizeof b);
  for (auto _ : state) {
    run_threads(state, d->pid(), threads, [&](clock_type::time_point end, std::vector<uint32_t> &lat) {
      kvt1test::packet_client c;
      kvt1test::packet_reply r;
      if (!c.connect(d->socket_path) || !c.send_request(4, 0, 0) || c.read_reply(r) != kvt1test::read_status::reply ||
          r.param1 != 0)
        return false;
      lat.reserve(1 << 20);
      while (clock_type::now() < end) {
        auto t0 = clock_type::now();
        if (!c.send_raw(request) || c.read_reply(r) != kvt1test::read_status::reply) return false;
        lat.push_back(since(t0));
      }
      return true;
    });
  }
}

}  // namespace

BENCHMARK(BM_ClientCheck3)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketCheck3)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
