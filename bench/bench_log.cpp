// The cost of one WriteLog call with the trace file open, from one and from
// eight threads at once: the daemon's worker threads log on every request,
// so this is what a request pays for its trace lines.
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/log/trace_log.h"

namespace {

// One trace log for the whole program, writing into a scratch directory
// that is removed at exit.
struct TraceFile {
  std::string dir;
  TraceFile() {
    char tmpl[] = "/tmp/kvt1_bench_log_XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    trace_log_begin("");
    trace_log_set_max(64 * 1024);  // rotations while the bench runs, as in service
    trace_log_set_path(dir.c_str());
  }
  ~TraceFile() {
    trace_log_end();
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)system(cmd.c_str());
    }
  }
};

TraceFile g_trace_file;

void BM_WriteLog(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    WriteLog(3, "bench_write_log", "request %d answered with %s in %d us", i, "0x10013", i & 1023);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)->Threads(1)->Threads(8)->UseRealTime();

// A line below the level costs only the level test.
void BM_WriteLogFiltered(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    WriteLog(4, "bench_write_log", "request %d", i);
    ++i;
  }
}
BENCHMARK(BM_WriteLogFiltered)->Threads(8)->UseRealTime();

}  // namespace
