// Language detection: detections per second for texts of 100 B to 100 KB in
// four scripts from one and eight threads, the first call's build time and
// the resident memory the profile adds. Texts are held-out declaration
// paragraphs of the test data, repeated to the size.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/language_detection/heldout.h"
#include "kvt1_language_detection.h"

namespace {

const char *const kScripts[] = {"fr", "ru", "zh-cn", "th"};  // Latin, Cyrillic, CJK, Thai
const size_t kSizes[] = {100, 1024, 12 * 1024, 100 * 1024};

std::string text_of(const std::string &lang, size_t size) {
  static const auto langs = langdetect_heldout::load(langdetect_heldout::default_path());
  std::string base;
  for (const auto &l : langs) {
    if (l.first == lang) base = l.second;
  }
  if (base.empty()) return std::string();
  std::string out;
  while (out.size() < size) out += base + " ";
  size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

void BM_Detect(benchmark::State &state) {
  const std::string lang = kScripts[state.range(0)];
  const std::string text = text_of(lang, kSizes[state.range(1)]);
  if (text.empty()) {
    state.SkipWithError("no held-out text");
    return;
  }
  char got[64];
  double score = 0;
  kvt1_language_detection(nullptr, text.c_str(), 0, got, &score);  // the profile is built once, not here
  for (auto _ : state) {
    kvt1_language_detection(nullptr, text.c_str(), 0, got, &score);
    benchmark::DoNotOptimize(score);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(lang + (lang == got ? "" : " (detected " + std::string(got) + ")"));
}
BENCHMARK(BM_Detect)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3}})
    ->ArgNames({"script", "size"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// In a fresh child: load the library, make the first call (which builds the
// profile index and the normaliser), and report its time and the resident
// memory added by loading and by the first call.
void BM_FirstCall(benchmark::State &state) {
  const std::string text = text_of("fr", 1024);
  double micros = 0, load_kib = 0, first_kib = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      double out[3] = {-1, -1, -1};
      const long before = resident_kib();
      void *lib = dlopen(KVT1_BINARY_DIR "/src/linux/libkvt1_language_detection/libkvt1_language_detection.so",
                         RTLD_NOW | RTLD_LOCAL);
      if (lib) {
        const long loaded = resident_kib();
        auto fn =
            reinterpret_cast<int (*)(HCTE, const char *, int, char *, double *)>(dlsym(lib, "kvt1_language_detection"));
        char got[64];
        double score;
        const auto t0 = std::chrono::steady_clock::now();
        fn(nullptr, text.c_str(), 0, got, &score);
        out[0] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        out[1] = static_cast<double>(loaded - before);
        out[2] = static_cast<double>(resident_kib() - loaded);
      }
      ssize_t w = write(fds[1], out, sizeof out);
      (void)w;
      _exit(0);
    }
    close(fds[1]);
    double in[3] = {-1, -1, -1};
    ssize_t r = read(fds[0], in, sizeof in);
    (void)r;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (in[0] < 0) {
      state.SkipWithError("library did not load");
      return;
    }
    micros += in[0];
    load_kib += in[1];
    first_kib += in[2];
    state.SetIterationTime(in[0] / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_call_us"] = micros / n;
  state.counters["rss_load_KiB"] = load_kib / n;
  state.counters["rss_first_call_KiB"] = first_kib / n;
}
BENCHMARK(BM_FirstCall)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
