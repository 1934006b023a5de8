// Version-3 URL checks through the client library (8 threads, a session
// each) against kvt1d on a main image of 1,000,000 hosts, while the
// management side rebuilds the image (update, command 12) and switches to it
// (reload, command 13), by each FC_RELOAD_METHOD, and with no reload at all.
//
// Every answer's completion time is kept, so the run reports:
//   before_checks_per_s    throughput before the update starts;
//   update_ms, reload_ms   how long each step took;
//   *_worst10ms_ratio      the fewest answers in one 10 ms bucket of the
//                          step, over the usual answers per 10 ms (1 = no
//                          dip, 0 = a bucket without any answer);
//   reload_longest_pause_ms the longest gap between two answers (any
//                          thread) that overlaps the reload;
//   before_longest_pause_ms the same over the second before the update:
//                          what the machine's own noise gives;
//   failed_checks          answers that were errors or a wrong category.
// The management requests are sent as raw packets (what kvt1_dbmng_update
// sends) so the two steps can be timed apart.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/url_db_writer.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kHosts = 1000000;
constexpr uint32_t kSeed = 20240307;
constexpr int kClientThreads = 8;
constexpr int kWorkers = 8;
constexpr int64_t kBucketNs = 10 * 1000 * 1000;

std::string host_name(uint32_t n) {
  char buf[64];
  snprintf(buf, sizeof buf, "r%07u-%04x.reload%u.example", n, (n * 2654435761u) >> 16, n % 89);
  return buf;
}

int16_t category_of(uint32_t n) { return static_cast<int16_t>(1 + (n * 40503u) % 90); }

// The image every measured daemon begins on.
kvt1bench::big_image &database() {
  static kvt1bench::big_image db({kHosts, "2024030701", "2024030702", "user.reload.example"}, host_name, category_of);
  return db;
}

struct timeline {
  int64_t t0 = 0;  // ns of clock_type, the run's start
  int64_t update_start = 0, update_end = 0, reload_end = 0;
  std::vector<int64_t> answers;  // completion times, sorted
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// Answers per 10 ms bucket over [from, to) (at least one bucket); the
// fewest in one bucket.
long fewest_per_bucket(const std::vector<int64_t> &t, int64_t from, int64_t to) {
  const int64_t buckets = std::max<int64_t>(1, (to - from + kBucketNs - 1) / kBucketNs);
  std::vector<long> count(static_cast<size_t>(buckets), 0);
  for (auto it = std::lower_bound(t.begin(), t.end(), from); it != t.end() && *it < from + buckets * kBucketNs; ++it)
    ++count[static_cast<size_t>((*it - from) / kBucketNs)];
  return *std::min_element(count.begin(), count.end());
}

long answers_between(const std::vector<int64_t> &t, int64_t from, int64_t to) {
  return static_cast<long>(std::lower_bound(t.begin(), t.end(), to) - std::lower_bound(t.begin(), t.end(), from));
}

// The longest gap between consecutive answers that overlaps [from, to].
double longest_pause_ms(const std::vector<int64_t> &t, int64_t from, int64_t to) {
  int64_t worst = 0;
  auto it = std::lower_bound(t.begin(), t.end(), from);
  int64_t prev = it == t.begin() ? from : *(it - 1);
  for (; it != t.end(); ++it) {
    worst = std::max(worst, *it - prev);
    prev = *it;
    if (*it > to) break;
  }
  if (it == t.end()) worst = std::max(worst, to - prev);
  return static_cast<double>(worst) / 1e6;
}

// method "none": checks only, no management request.
void run(benchmark::State &state, const char *method) {
  if (!database().ok) {
    state.SkipWithError("the 1,000,000-host image was not built");
    return;
  }
  kvt1test::daemon_runner d;
  d.set_conf("TRACE_LOG_LEVEL", "1");
  d.set_conf("IPDB_ENABLE", "0");
  d.set_conf("DB_PATH", database().builder.dir + "/db");
  d.set_conf("FC_RELOAD_METHOD", strcmp(method, "none") == 0 ? "2" : method);
  d.set_property("UPDATE_STARTING", "0");
  d.set_property("REMOVE_STOPPING", "0");
  d.set_property("REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", "1");
  d.set_property("REMAINING_MMAP_FILE_COUNT", "2");
  d.set_property("WORKER_THREAD_COUNT", std::to_string(kWorkers));
  d.set_property("WORKER_THREAD_QUEUE_MAX", "100000");
  if (!d.start(120000)) {
    state.SkipWithError("kvt1d did not start");
    return;
  }

  struct request {
    std::string url;
    int category;  // 0: matches nothing
  };
  std::vector<request> requests;
  std::mt19937 rng(kSeed + 1);
  for (int i = 0; i < 4096; ++i) {
    const uint32_t n = rng() % kHosts;
    if (i % 10 == 9)
      requests.push_back({"http://miss" + std::to_string(n) + ".example/", 0});
    else
      requests.push_back({"http://www." + host_name(n) + "/index.html", category_of(n)});
  }

  for (auto _ : state) {
    std::vector<HCTE> sessions(kClientThreads, nullptr);
    for (auto &h : sessions) {
      if (kvt1_check_begin(d.conf_path.c_str(), 0, &h) != 0) {
        state.SkipWithError("check session failed");
        return;
      }
    }
    kvt1test::packet_client mng;
    kvt1test::packet_reply r;
    if (!mng.connect(d.socket_path) || !mng.send_request(10, 0, 0) ||
        mng.read_reply(r) != kvt1test::read_status::reply || r.param1 != 0) {
      state.SkipWithError("management session failed");
      return;
    }

    timeline tl;
    std::atomic<bool> stop{false};
    std::atomic<long> failed{0};
    std::vector<std::vector<int64_t>> times(kClientThreads);
    std::vector<std::thread> threads;
    tl.t0 = now_ns();
    for (int i = 0; i < kClientThreads; ++i) {
      threads.emplace_back([&, i] {
        auto &mine = times[static_cast<size_t>(i)];
        mine.reserve(1 << 22);
        category_result3_with_matching_info_s m;
        size_t k = static_cast<size_t>(i) * 509;
        while (!stop.load(std::memory_order_relaxed)) {
          const request &q = requests[k++ % requests.size()];
          memset(&m, 0, sizeof m);
          const int rc = kvt1_check_url3_with_matching_info(sessions[static_cast<size_t>(i)], q.url.c_str(), 0, &m);
          mine.push_back(now_ns());
          const int got = m.count > 0 ? m.category[0] : 0;
          if (rc != 0 || got != q.category) failed.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }

    bool mng_ok = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    tl.update_start = now_ns();
    if (strcmp(method, "none") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      tl.update_end = tl.reload_end = now_ns();
    } else {
      // Update, then reload with the update's parameters and body echoed.
      kvt1test::packet_reply up, rl;
      mng_ok = mng.send_request(12, KVT1_OPT_DBMNG_UPDATE_URLDB, 0) &&
               mng.read_reply(up, 600000) == kvt1test::read_status::reply && up.param1 == 0;
      tl.update_end = now_ns();
      mng_ok = mng_ok && mng.send_request(13, up.param1, up.param2, up.body) &&
               mng.read_reply(rl, 600000) == kvt1test::read_status::reply && rl.param1 == 0;
      tl.reload_end = now_ns();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    for (auto &t : threads) t.join();
    const int64_t end = now_ns();
    mng.send_request(11, 0, 0);
    mng.read_reply(r);
    for (auto h : sessions) kvt1_check_end(h, 0);
    if (!mng_ok) {
      state.SkipWithError(("update or reload failed: " + d.trace().substr(0, 2000)).c_str());
      return;
    }

    for (auto &v : times) tl.answers.insert(tl.answers.end(), v.begin(), v.end());
    std::sort(tl.answers.begin(), tl.answers.end());
    // The usual rate: the second before the update (the first second warms up).
    const int64_t steady_from = tl.update_start - 1000000000LL;
    const double before_per_s = static_cast<double>(answers_between(tl.answers, steady_from, tl.update_start));
    const double usual_per_bucket = before_per_s / 100.0;
    auto ratio = [&](long fewest) {
      return usual_per_bucket > 0 ? static_cast<double>(fewest) / usual_per_bucket : 0.0;
    };

    state.counters["before_checks_per_s"] = before_per_s;
    state.counters["checks_per_s"] = static_cast<double>(tl.answers.size()) / ((end - tl.t0) / 1e9);
    state.counters["failed_checks"] = static_cast<double>(failed.load());
    state.counters["before_longest_pause_ms"] = longest_pause_ms(tl.answers, steady_from, tl.update_start);
    state.counters["before_worst10ms_ratio"] =
        ratio(fewest_per_bucket(tl.answers, steady_from, tl.update_start - kBucketNs));
    if (strcmp(method, "none") == 0) {
      state.counters["run_worst10ms_ratio"] =
          ratio(fewest_per_bucket(tl.answers, tl.update_start, tl.update_end - kBucketNs));
    } else {
      state.counters["update_ms"] = (tl.update_end - tl.update_start) / 1e6;
      state.counters["update_worst10ms_ratio"] =
          ratio(fewest_per_bucket(tl.answers, tl.update_start, std::max(tl.update_start, tl.update_end - kBucketNs)));
      state.counters["update_checks_per_s"] =
          answers_between(tl.answers, tl.update_start, tl.update_end) / ((tl.update_end - tl.update_start) / 1e9);
      state.counters["reload_ms"] = (tl.reload_end - tl.update_end) / 1e6;
      state.counters["reload_worst10ms_ratio"] = ratio(fewest_per_bucket(tl.answers, tl.update_end, tl.reload_end));
      state.counters["reload_longest_pause_ms"] = longest_pause_ms(tl.answers, tl.update_end, tl.reload_end);
    }
  }
  d.stop();
}

void BM_ChecksWithoutReload(benchmark::State &state) { run(state, "none"); }
void BM_ChecksDuringReloadMethod0(benchmark::State &state) { run(state, "0"); }
void BM_ChecksDuringReloadMethod1(benchmark::State &state) { run(state, "1"); }
void BM_ChecksDuringReloadMethod2(benchmark::State &state) { run(state, "2"); }

BENCHMARK(BM_ChecksWithoutReload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksDuringReloadMethod2)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksDuringReloadMethod1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksDuringReloadMethod0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
