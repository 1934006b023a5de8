// The embedded library's public version-3 check in process, on one check
// handle, over a main image of 1,000,000 hosts (10% with path lists) and a
// small image of 20,000, begun from meta.json by kvt1_check_begin:
//   BM_EmbeddedCheck3   kvt1_check_url3_with_age_rating from 1 to 15 threads;
//   BM_EngineFrontEnd   the engine front-end alone (parse, user database,
//                       fc_engine_check_url3) on the same handle: the
//                       figure the public call is measured against;
//   BM_PublicOverFrontEnd  both in alternating batches on one thread, with
//                       their ratio (public_over_front_end), which a busy
//                       machine shifts far less than the two figures;
//   BM_ReloadStall      reloads by method 2 while four threads keep
//                       checking; max_stall_us is the longest single call
//                       seen by any of them during the reloads, beside
//                       max_call_no_reload_us, the longest call of the same
//                       threads over half a second without reloads.
// KVT1_BENCH_TELEMETRY=1 turns the telemetry records on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <picojson.h>

#include "common/handle.h"
#include "common/url_components.h"
#include "engines/cts_engine_check.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "support/url_image_fixture.h"
#include "support/user_db_engine.h"

namespace {

constexpr int kHosts = 1000000;
constexpr int kSmallHosts = 20000;
constexpr int kBases = 5000;
constexpr size_t kQueries = 1 << 14;
const char *const kTlds[] = {"com", "net", "org", "jp", "de", "co.uk"};
const char kMainA[] = "fcdb.now.2024010101001.map";
const char kMainB[] = "fcdb.now.2024010101002.map";
const char kSmall[] = "fcdbsmall.now.2024010101005001.map";

std::string base_domain(int j) { return "d" + std::to_string(j) + "." + kTlds[j % 6]; }
std::string host_name(int i) { return "w" + std::to_string(i) + "." + base_domain(i % kBases); }
std::string small_host(int i) { return "s" + std::to_string(i) + "." + base_domain(i % kBases); }

struct Setup {
  HCTE handle = nullptr;
  std::vector<std::string> urls;
  std::string user_image;
  bool ok = false;
};

bool build_images(Setup *g) {
  const std::string dir = urldb::scratch_dir();
  urldb::UrlDbWriter w;
  w.version = "2024010101";
  for (int i = 0; i < kHosts; i++) {
    if (i % 10 == 0) {
      const std::string p = "p" + std::to_string(i);
      urldb::CategoryRec a, b, c;
      a.category = (int16_t)(1 + i % 90);
      b.category = (int16_t)(100 + i % 50);
      c.category = 7;
      w.add_paths(host_name(i), {{p + "/", a}, {p + "/sub/", b}, {"a/", c}});
    } else {
      w.add_domain(host_name(i), (int16_t)(1 + i % 200));
    }
  }
  for (int j = 0; j < kBases; j++) w.add_domain(base_domain(j), (int16_t)(200 + j % 50));
  std::string path;
  if (urldb::build_image(w, std::string(kMainA).substr(0, strlen(kMainA) - 4), &path, false) != 0) return false;
  /* The second image of the reloads: the same bytes under the next name. */
  std::error_code ec;
  std::filesystem::copy_file(dir + "/" + kMainA, dir + "/" + kMainB, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return false;
  urldb::UrlDbWriter s;
  s.version = "4010101005";
  for (int i = 0; i < kSmallHosts; i++) s.add_domain(small_host(i), (int16_t)(300 + i % 20));
  if (urldb::build_image(s, std::string(kSmall).substr(0, strlen(kSmall) - 4), &path, true) != 0) return false;

  /* An empty user database, made and built by its engine. */
  return kvt1test::with_user_db_engine(dir, [&](handle_t_ *h) {
           int r = sc_engine_download(h, 0, nullptr);
           picojson::value meta{picojson::object()};
           if (r == 0) r = sc_engine_update(h, 0, &meta);
           if (r == 0) g->user_image = meta_json_member(&meta, SC_ENGINE_META_MEMBER, nullptr);
           return r;
         }) == 0;
}

void write_meta(const Setup &g, const char *main) {
  std::ofstream(urldb::scratch_dir() + "/meta.json")
      << "{\"fcdb\":\"" << main << "\",\"fcdbsmall\":\"" << kSmall << "\",\"scdb\":\"" << g.user_image << "\"}";
}

Setup *build() {
  Setup *g = new Setup();
  if (!build_images(g)) {
    fprintf(stderr, "images not built\n");
    return g;
  }
  /* The images' writes go to disk now, not beside the first figures. */
  sync();
  const std::string dir = urldb::scratch_dir();
  const std::string conf = dir + "/conf";
  mkdir(conf.c_str(), 0700);
  /* KVT1_BENCH_TELEMETRY=1 measures the checks with their telemetry
   * records, written to a directory of the scratch area. */
  const char *t = getenv("KVT1_BENCH_TELEMETRY");
  const bool telemetry = t != nullptr && strcmp(t, "1") == 0;
  std::ofstream(conf + "/kvt1.conf") << "DB_PATH=" << dir
                                     << "\nFC_DL_HOST=127.0.0.1\nFC_DL_PATH=/fcdb\nFC_PROTOCOL=0\nFC_PLACE=bench\n"
                                        "FC_DL_PATH_SMALLDB=/fcdbsmall\nCAT_VERSIONSET=LATEST\nTELEMETRY_ENABLE="
                                     << (telemetry ? 1 : 0) << "\nHYBRID_ENABLE=0\nIPDB_ENABLE=0\nFC_RELOAD_METHOD=2\n";
  {
    std::ofstream props(conf + "/properties.conf");
    if (telemetry) {
      const std::string tel = dir + "/telemetry";
      mkdir(tel.c_str(), 0700);
      props << "TELEMETRY_HOST=127.0.0.1\nTELEMETRY_LOG_PATH=" << tel << "\n";
    }
  }
  write_meta(*g, kMainA);
  const int rc = kvt1_check_begin(conf.c_str(), 0, &g->handle);
  if (rc != 0) {
    fprintf(stderr, "kvt1_check_begin: %s\n", kvt1_error_string(rc));
    return g;
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> host(0, kHosts - 1);
  std::uniform_int_distribution<int> pick(0, 99);
  for (size_t q = 0; q < kQueries; q++) {
    const int i = host(rng);
    const int kind = pick(rng);
    std::string u;
    if (kind < 25) {
      u = "http://" + host_name(i) + "/index.html";
    } else if (kind < 40) {
      u = "http://img.cdn." + host_name(i) + "/a/b/c.png";
    } else if (kind < 50) {
      const int k = i - i % 10;
      u = "http://" + host_name(k) + "/p" + std::to_string(k) + "/sub/page.html?q=1";
    } else if (kind < 60) {
      u = "http://www." + small_host(i % kSmallHosts) + "/";
    } else if (kind < 90) {
      u = (kind % 2) ? "http://x" + std::to_string(i) + ".nowhere" + std::to_string(i % 97) + ".example/"
                     : "http://n" + std::to_string(i) + "." + base_domain(i % kBases) + "/";
    } else {
      u = "https://a.b.c.d.e.f.g." + host_name(i) + ":8443/" + std::string(200, 'x') + "?id=" + std::to_string(i);
    }
    g->urls.push_back(u);
  }
  /* Every query once before any figure: the first benchmark would
   * otherwise pay the first touch of the image's pages alone. */
  for (const std::string &u : g->urls) {
    category_result3_with_age_rating_s r;
    r.size = sizeof r;
    kvt1_check_url3_with_age_rating(g->handle, u.c_str(), 0, &r);
  }
  g->ok = true;
  return g;
}

Setup &setup() {
  static Setup *s = build();
  return *s;
}

int public_check(const Setup &s, const std::string &url, category_result3_with_age_rating_s *r) {
  r->size = sizeof *r;
  r->count = 0;
  return kvt1_check_url3_with_age_rating(s.handle, url.c_str(), 0, r);
}

void BM_EmbeddedCheck3(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no library handle");
    return;
  }
  size_t k = (size_t)state.thread_index() * 977;
  int64_t failures = 0;
  category_result3_with_age_rating_s r;
  for (auto _ : state) {
    failures += public_check(s, s.urls[k++ % kQueries], &r) != 0;
    benchmark::DoNotOptimize(r.count);
  }
  state.counters["failures"] = benchmark::Counter((double)failures, benchmark::Counter::kAvgThreads);
  state.counters["checks_per_s_per_core"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbeddedCheck3)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(15)->UseRealTime();

/* What the public call runs through, without its frame and gate: the
 * parse, the user database and the URL engine's front-end. 0 on success. */
int front_end_check(handle_t_ *h, CUrlComponents &url, const std::string &text, check3_result *main) {
  if (url.set(text, true, false, false, true) != 0) return -1;
  check3_result user;
  int failures = sc_engine_check_url3(h, url.matching_url().c_str(), 0, &user, url) != 0;
  failures += fc_engine_check_url3(h, url.matching_url().c_str(), 0, main, url, 3) != 0;
  return failures;
}

void BM_EngineFrontEnd(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no library handle");
    return;
  }
  handle_t_ *h = static_cast<handle_t_ *>(s.handle);
  size_t k = 0;
  int64_t failures = 0;
  CUrlComponents url;
  for (auto _ : state) {
    check3_result main;
    failures += front_end_check(h, url, s.urls[k++ % kQueries], &main) != 0;
    benchmark::DoNotOptimize(main);
  }
  state.counters["failures"] = benchmark::Counter((double)failures);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFrontEnd)->Threads(1)->UseRealTime();

/* The two above on one thread in alternating batches of the same URLs, so
 * that both see the same machine: public_over_front_end is the public
 * call's time per check over the front-end's. The batch that goes first
 * alternates too, since the second one finds the URLs' pages warm. */
void BM_PublicOverFrontEnd(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no library handle");
    return;
  }
  constexpr size_t kBatch = 256;
  using clock = std::chrono::steady_clock;
  handle_t_ *h = static_cast<handle_t_ *>(s.handle);
  CUrlComponents url;
  category_result3_with_age_rating_s r;
  int64_t public_ns = 0, front_ns = 0, failures = 0;
  size_t k = 0;
  bool public_first = true;
  auto run_public = [&](size_t from) {
    const auto a = clock::now();
    for (size_t i = 0; i < kBatch; ++i) failures += public_check(s, s.urls[(from + i) % kQueries], &r) != 0;
    benchmark::DoNotOptimize(r.count);
    public_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - a).count();
  };
  auto run_front = [&](size_t from) {
    const auto a = clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      check3_result main;
      failures += front_end_check(h, url, s.urls[(from + i) % kQueries], &main) != 0;
      benchmark::DoNotOptimize(main);
    }
    front_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - a).count();
  };
  for (auto _ : state) {
    if (public_first) {
      run_public(k);
      run_front(k);
    } else {
      run_front(k);
      run_public(k);
    }
    public_first = !public_first;
    k += kBatch;
  }
  const double checks = (double)state.iterations() * kBatch;
  state.counters["public_ns"] = benchmark::Counter((double)public_ns / checks);
  state.counters["front_end_ns"] = benchmark::Counter((double)front_ns / checks);
  state.counters["public_over_front_end"] = benchmark::Counter(front_ns ? (double)public_ns / (double)front_ns : 0);
  state.counters["failures"] = benchmark::Counter((double)failures);
}
BENCHMARK(BM_PublicOverFrontEnd)->Threads(1)->UseRealTime();

/* Four threads checking on the handle, each keeping the longest single
 * call it saw. */
class CheckingThreads {
 public:
  explicit CheckingThreads(const Setup &s) {
    for (int t = 0; t < 4; ++t) {
      readers_.emplace_back([this, &s, t] {
        size_t k = (size_t)t * 977;
        category_result3_with_age_rating_s r;
        while (!stop_.load()) {
          const auto a = std::chrono::steady_clock::now();
          failures_ += public_check(s, s.urls[k++ % kQueries], &r) != 0;
          const int64_t ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - a).count();
          int64_t seen = max_ns_.load();
          while (ns > seen && !max_ns_.compare_exchange_weak(seen, ns)) {
          }
        }
      });
    }
  }
  /* Stops the threads; the longest call in microseconds. */
  double stop() {
    stop_ = true;
    for (auto &t : readers_) t.join();
    readers_.clear();
    return (double)max_ns_.load() / 1000.0;
  }
  int64_t failures() const { return failures_.load(); }
  ~CheckingThreads() {
    if (!readers_.empty()) stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_ns_{0}, failures_{0};
  std::vector<std::thread> readers_;
};

void BM_ReloadStall(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("no library handle");
    return;
  }
  /* The longest call without reloads, over about as long as the reloads
   * take: what scheduling alone costs on this machine. */
  double quiet_us;
  {
    CheckingThreads quiet(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    quiet_us = quiet.stop();
  }
  CheckingThreads busy(s);
  int i = 0;
  int64_t reload_failures = 0;
  for (auto _ : state) {
    write_meta(s, (i++ % 2) ? kMainA : kMainB);
    reload_failures += kvt1_check_reload(s.handle, 0) != 0;
  }
  const double stall_us = busy.stop();
  write_meta(s, kMainA);
  if (i % 2) kvt1_check_reload(s.handle, 0);
  state.counters["max_stall_us"] = benchmark::Counter(stall_us);
  state.counters["max_call_no_reload_us"] = benchmark::Counter(quiet_us);
  state.counters["check_failures"] = benchmark::Counter((double)busy.failures());
  state.counters["reload_failures"] = benchmark::Counter((double)reload_failures);
}
BENCHMARK(BM_ReloadStall)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
