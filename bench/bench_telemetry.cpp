// Cost of telemetry on the request path: a record push, and the check
// version 3 record writer (formatting and push) that every URL check runs
// when telemetry is on, from 1 and 8 threads. The log writes to a scratch
// directory with a 1,000 KB size limit, so rotations are part of the cost.
// Compare records_per_s of BM_Check3Record with bench_engine_check3's
// checks for the added cost per check.
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

void StartLog() {
  static bool started = false;
  if (started) return;
  started = true;
  static char dir[] = "/tmp/kvt1_bench_telemetry_XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  telemetry_log_begin("deamon");
  telemetry_log_set_enabled(TELEMETRY_MODE_ALL);
  telemetry_log_set_max(1000);
  telemetry_log_set_path(dir);
  atexit([] {
    telemetry_log_end();
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  });
}

void BM_Push(benchmark::State &state) {
  if (state.thread_index() == 0) StartLog();
  const std::string text = "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=101:102\turl=http://a.example/";
  for (auto _ : state) telemetry_log_push("kvt1_check_url3", text);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Push)->Threads(1)->Threads(8)->UseRealTime();

void BM_Check3Record(benchmark::State &state) {
  if (state.thread_index() == 0) StartLog();
  unsigned int cats[] = {101, 102, 103};
  unsigned int flags[] = {0x10104, 0x100, 0x100};
  unsigned int sec[] = {7, 8, 9};
  const std::string url = "http://www.example.com/path/to/page.html?q=" + std::to_string(state.thread_index());
  for (auto _ : state) {
    WriteTelemetryLog("kvt1_check_url3", 0x1000000, 0, cats, 3, nullptr, nullptr, sec, sec, url.c_str(), flags,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Check3Record)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
