// Cloud look-ups per second against the stand-in service on loopback,
// with keep-alive on and off, from 1 and 32 threads; and the pool's own
// share (a kept connection taken and given back, no I/O).
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/connection_pool.h"
#include "support/cloud_exchange.h"
#include "support/stand_in_cloud_service.h"

namespace {

template <size_t N>
void Set(char (&slot)[N], const std::string &v) {
  snprintf(slot, N, "%s", v.c_str());
}

handle_t_ g_handle{};
kvt1test::StandInCloudService *g_service = nullptr;
std::vector<std::string> g_lines;

void EnsureService() {
  static std::once_flag once;
  std::call_once(once, [] {
    CloudMatching::init_connection();
    g_service = new kvt1test::StandInCloudService();
    kvt1test::StandInCloudService::Options o;
    o.record = false;
    o.access = "bench";
    if (!g_service->Start(o)) abort();
    kvt1test::CloudItem item;
    item.categories = {1, 2, 3};
    g_service->SetItems("http://bench.example/", {item});
    CloudMatching::set_default_cloud_conf(&g_handle);
    Set(g_handle.HYBRID_CLOUD_HOST, "127.0.0.1");
    Set(g_handle.HYBRID_CLOUD_PORT, g_service->port_text());
    Set(g_handle.HYBRID_SSL_ENABLE, "0");
    Set(g_handle.HYBRID_HV_ACCESS, "bench");
    Set(g_handle.HYBRID_KEEP_ALIVE_CONNECTION_MAX, "64");
    CloudMatching::set_conf_handle(&g_handle);
    g_lines = kvt1test::CloudRequestLines(g_handle, "kvt1_check_url2", "3.0-001", "http://bench.example/");
  });
}

void RunLookups(benchmark::State &state, bool keep_alive) {
  if (state.thread_index() == 0) {
    EnsureService();
    Set(g_handle.HYBRID_KEEP_ALIVE_ENABLE, keep_alive ? "1" : "0");
  }
  std::string body;
  for (auto _ : state) {
    int r = kvt1test::CloudExchange(g_lines, &body);
    if (r != 0) {
      state.SkipWithError("look-up failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupKeepAlive(benchmark::State &state) { RunLookups(state, true); }
void BM_LookupNewConnection(benchmark::State &state) { RunLookups(state, false); }

void BM_PoolTakeAndGiveBack(benchmark::State &state) {
  if (state.thread_index() == 0) {
    EnsureService();
    Set(g_handle.HYBRID_KEEP_ALIVE_ENABLE, "1");
  }
  std::string body;
  // One real exchange first, so a kept, exactly framed connection waits.
  if (kvt1test::CloudExchange(g_lines, &body) != 0) {
    state.SkipWithError("look-up failed");
    return;
  }
  CloudMatching::CConnectionPool *pool = CloudMatching::CConnectionPool::instance();
  for (auto _ : state) {
    CloudMatching::CConnection *c = nullptr;
    if (pool->get_connection(&c) != 0) {
      state.SkipWithError("no connection");
      break;
    }
    c->complete(true);
    pool->release_connection(c);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LookupKeepAlive)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_LookupNewConnection)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_PoolTakeAndGiveBack)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
