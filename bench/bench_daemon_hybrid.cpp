// Hybrid version-3 checks through kvt1d, 64 client connections, closed
// loop: nine in ten URLs answered by the local databases or the URL result
// cache, one in ten by the stand-in cloud service with 5 ms added to each
// answer. Beside it the same local URLs with hybrid mode on but the
// local-only option. Reports checks per second and p50/p99 of all checks
// and of the locally answered ones: cloud waits must not hold those up.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/deamon_packet_bodies.h"
#include "support/answer_table.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/stand_in_cloud_service.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kConnections = 64;

std::string check3_request(const std::string &url, int option) {
  deamon_packet_body_check3_t_ b;
  memset(&b, 0, sizeof b);
  b.size = sizeof b;
  strncpy(b.url, url.c_str(), sizeof b.url - 1);
  return kvt1test::packet_client::header(7, option, 2, sizeof b) +
         std::string(reinterpret_cast<const char *>(&b), sizeof b);
}

kvt1test::CloudItem whole(const std::string &url, int category) {
  kvt1test::CloudItem it;
  it.categories = {category, 0, 0};
  const size_t start = url.find("://") + 3;
  it.matched_index = static_cast<int>(start);
  it.matched_length = static_cast<int>(url.size() - start);
  return it;
}

struct bench_setup {
  kvt1test::StandInCloudService service;
  kvt1test::daemon_runner d;
  bool ok = false;
  bench_setup() {
    kvt1test::StandInCloudService::Options o;
    o.record = false;
    if (!service.Start(o)) return;
    kvt1test::CloudFaultPlan slow;
    slow.fault = kvt1test::CloudFault::kStall;
    slow.stall_ms = 5;
    service.SetStandingFault(slow);
    for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
    d.set_conf("TRACE_LOG_LEVEL", "3");
    d.set_conf("HYBRID_ENABLE", "1");
    d.set_conf("HYBRID_CLOUD_HOST", "127.0.0.1");
    d.set_conf("HYBRID_CLOUD_PORT", service.port_text());
    d.set_conf("HYBRID_SSL_ENABLE", "0");
    d.set_conf("HYBRID_CACHE_MODE", "3");
    d.set_conf("HYBRID_CACHEDB_MAX", "268435456");
    d.set_conf("HYBRID_KEEP_ALIVE_ENABLE", "1");
    d.set_conf("HYBRID_KEEP_ALIVE_CONNECTION_MAX", "64");
    d.set_conf("HYBRID_KEEP_ALIVE_TIMEOUT", "60000");
    d.set_property("UPDATE_STARTING", "1");
    d.set_property("REMOVE_STOPPING", "1");
    d.set_property("WORKER_THREAD_COUNT", "32");
    d.set_property("WORKER_THREAD_QUEUE_MAX", "100000");
    if (!answers::write_databases(d.dir + "/db")) return;
    if (!d.start(60000) || !d.wait_trace("Successfully saved file.", 120000)) return;
    d.set_conf("TRACE_LOG_LEVEL", "1");
    ok = true;
  }
  ~bench_setup() {
    if (ok) d.stop();
    service.Stop();
  }
};

bench_setup &setup() {
  static bench_setup s;
  return s;
}

const char *const kLocal[] = {"http://news.example/",   "http://deep.example/",   "http://small.example/",
                              "http://b.deep.example/", "http://parent.example/", "http://both.example/"};

uint32_t percentile(std::vector<uint32_t> &v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

/* mixed: 10% new cloud URLs, else local URLs and cached ones; otherwise
 * the local URLs with the local-only option. */
void run(benchmark::State &state, bool mixed) {
  bench_setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("kvt1d or the stand-in service did not start");
    return;
  }
  // Cached URLs: asked once so that the cloud's answers are in the cache.
  std::vector<std::string> cached;
  for (int i = 0; i < 64; ++i) {
    cached.push_back("http://cached" + std::to_string(i) + ".example/");
    s.service.SetItems(cached.back(), {whole(cached.back(), 20)});
  }
  std::atomic<long> serial{0};
  const auto duration = std::chrono::milliseconds(3000);
  for (auto _ : state) {
    std::vector<std::unique_ptr<kvt1test::packet_client>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back(new kvt1test::packet_client);
      kvt1test::packet_reply r;
      if (!clients.back()->connect(s.d.socket_path) || !clients.back()->send_request(4, 0, 0) ||
          clients.back()->read_reply(r) != kvt1test::read_status::reply) {
        state.SkipWithError("check session failed");
        return;
      }
    }
    {
      kvt1test::packet_reply r;
      for (const std::string &u : cached) {
        clients[0]->send_raw(check3_request(u, 0x3000000));
        clients[0]->read_reply(r, 10000);
      }
    }
    std::vector<std::vector<uint32_t>> all(kConnections), local(kConnections);
    std::atomic<bool> failed{false};
    std::atomic<long> wrong{0};
    const auto start = clock_type::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        auto &c = *clients[static_cast<size_t>(i)];
        kvt1test::packet_reply r;
        size_t k = static_cast<size_t>(i) * 7;
        while (clock_type::now() < end) {
          ++k;
          std::string req;
          bool is_local = true;
          if (!mixed) {
            req = check3_request(kLocal[k % 6], 0x3000003);
          } else if (k % 10 == 0) {
            is_local = false;
            req = check3_request("http://new" + std::to_string(serial++) + ".example/", 0x3000000);
          } else if (k % 2) {
            req = check3_request(kLocal[k % 6], 0x3000000);
          } else {
            req = check3_request(cached[k % cached.size()], 0x3000000);
          }
          const auto t0 = clock_type::now();
          if (!c.send_raw(req) || c.read_reply(r, 20000) != kvt1test::read_status::reply) {
            failed = true;
            return;
          }
          const uint32_t ns = static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count());
          all[static_cast<size_t>(i)].push_back(ns);
          if (is_local) local[static_cast<size_t>(i)].push_back(ns);
          if (r.param1 != 0) ++wrong;
        }
      });
    }
    for (auto &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (failed) {
      state.SkipWithError("a check got no reply");
      return;
    }
    std::vector<uint32_t> a, l;
    for (auto &v : all) a.insert(a.end(), v.begin(), v.end());
    for (auto &v : local) l.insert(l.end(), v.begin(), v.end());
    state.counters["checks_per_s"] = static_cast<double>(a.size()) / seconds;
    state.counters["local_checks_per_s"] = static_cast<double>(l.size()) / seconds;
    state.counters["p50_us"] = percentile(a, 0.50) / 1000.0;
    state.counters["p99_us"] = percentile(a, 0.99) / 1000.0;
    state.counters["local_p50_us"] = percentile(l, 0.50) / 1000.0;
    state.counters["local_p99_us"] = percentile(l, 0.99) / 1000.0;
    state.counters["failed_results"] = static_cast<double>(wrong.load());
  }
}

void BM_HybridLocalOnly(benchmark::State &state) { run(state, false); }
void BM_HybridMixed(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_HybridLocalOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridMixed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
