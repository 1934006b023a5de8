// URL result cache under load: look-ups and adds from 8 threads on a cache
// filled to its budget. Hosts and paths come from a fixed seed.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/url_components.h"
#include "database/cache_container.h"

namespace {

const size_t kBudget = 4u << 20;  // 4 MiB
const int kHosts = 4000;

struct Corpus {
  std::vector<std::unique_ptr<CUrlComponents>> urls;  // one per cached entry
  std::vector<std::string> hosts, paths;              // what find is given
  std::vector<cache_parameter_t_> answers;
};

std::string host_of(unsigned i) { return "w" + std::to_string(i % 7) + ".site" + std::to_string(i) + ".example"; }

Corpus *corpus() {
  static Corpus *c = [] {
    Corpus *k = new Corpus();
    unsigned x = 20240601u;
    for (int i = 0; i < kHosts * 8; ++i) {
      x = x * 1103515245u + 12345u;
      std::string host = host_of((x >> 8) % kHosts);
      std::string path = "/dir" + std::to_string((x >> 4) % 8) + "/page" + std::to_string(i % 5);
      std::unique_ptr<CUrlComponents> u(new CUrlComponents());
      u->set("http://" + host + path + "?q=1", true, false, false, true);
      cache_parameter_t_ a;
      memset(&a, 0, sizeof a);
      a.category = 1 + (x % 90);
      a.reputation = 255;
      a.age_rating = 255;
      a.matched_index = 7;
      a.matched_length = host.size() + path.size();
      a.scheme = CACHE_SCHEME_HTTP;
      k->answers.push_back(a);
      k->urls.push_back(std::move(u));
      k->hosts.push_back("sub." + host);
      k->paths.push_back(path + "/leaf.html");
    }
    return k;
  }();
  return c;
}

// One cache for all runs, filled to just under its budget.
CacheContainer *full_cache() {
  static CacheContainer *cache = [] {
    CacheContainer *c = new CacheContainer(3, kBudget);
    Corpus *k = corpus();
    for (size_t i = 0; i < k->urls.size() && c->current_size() + 200 < kBudget; ++i) c->add(*k->urls[i], k->answers[i]);
    return c;
  }();
  return cache;
}

void BM_CacheFind(benchmark::State &state) {
  CacheContainer *cache = full_cache();
  Corpus *k = corpus();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  url_match3_r_ *r = new url_match3_r_;
  long hits = 0;
  for (auto _ : state) {
    memset(r, 0, sizeof *r);
    size_t n = i++ % k->urls.size();
    cache->find(*r, *k->urls[n], k->hosts[n], k->paths[n]);
    hits += r->count;
  }
  delete r;
  state.SetItemsProcessed(state.iterations());
  state.counters["hits_per_find"] =
      benchmark::Counter(static_cast<double>(hits) / state.iterations(), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CacheFind)->Threads(8)->UseRealTime();

// Adds of answers already held: the merge path under the write lock.
void BM_CacheAddHeld(benchmark::State &state) {
  CacheContainer *cache = full_cache();
  Corpus *k = corpus();
  size_t i = static_cast<size_t>(state.thread_index()) * 104729;
  for (auto _ : state) {
    size_t n = i++ % k->urls.size();
    cache->add(*k->urls[n], k->answers[n]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddHeld)->Threads(8)->UseRealTime();

// Find and add mixed, 9 look-ups to 1 add, as a hybrid check load does.
void BM_CacheMixed(benchmark::State &state) {
  CacheContainer *cache = full_cache();
  Corpus *k = corpus();
  size_t i = static_cast<size_t>(state.thread_index()) * 31337;
  url_match3_r_ *r = new url_match3_r_;
  for (auto _ : state) {
    size_t n = i++ % k->urls.size();
    if (i % 10 == 0) {
      cache->add(*k->urls[n], k->answers[n]);
    } else {
      memset(r, 0, sizeof *r);
      cache->find(*r, *k->urls[n], k->hosts[n], k->paths[n]);
    }
  }
  delete r;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMixed)->Threads(8)->UseRealTime();

// New answers on the full cache: every add runs the shrink, which with
// entries all younger than a second walks the whole cache at each age and
// frees nothing.
void BM_CacheAddNewOverBudget(benchmark::State &state) {
  static std::once_flag once;
  static CacheContainer *cache = nullptr;
  std::call_once(once, [] {
    cache = new CacheContainer(3, 256u << 10);
    Corpus *k = corpus();
    for (size_t i = 0; i < k->urls.size() && cache->current_size() + 200 < (256u << 10); ++i)
      cache->add(*k->urls[i], k->answers[i]);
  });
  static std::vector<std::unique_ptr<CUrlComponents>> fresh = [] {
    std::vector<std::unique_ptr<CUrlComponents>> v;
    for (int i = 0; i < 100000; ++i) {
      std::unique_ptr<CUrlComponents> u(new CUrlComponents());
      u->set("http://new" + std::to_string(i) + ".example/p", true, false, false, true);
      v.push_back(std::move(u));
    }
    return v;
  }();
  cache_parameter_t_ a;
  memset(&a, 0, sizeof a);
  a.category = 5;
  a.reputation = 255;
  a.age_rating = 255;
  a.matched_index = 7;
  a.matched_length = 100;
  a.scheme = CACHE_SCHEME_HTTP;
  size_t i = static_cast<size_t>(state.thread_index()) * 12007;
  for (auto _ : state) cache->add(*fresh[i++ % fresh.size()], a);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddNewOverBudget)->Threads(8)->UseRealTime();

}  // namespace
