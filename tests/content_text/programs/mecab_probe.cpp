// Calls the MeCab look-up in a fresh process, where it has not yet been
// attempted, and prints what it saw:
//   mecab_probe twice    -> "first=<r> second=<r> factory=<0|1>"
//   mecab_probe threads  -> "zeros=<n> ones=<n> nulls=<n>" for 8 threads
// A second argument names a content trace file, written at level 4.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "content/kvtext/dl_loader.h"
#include "content/kvtext/trace_log.h"

int main(int argc, char **argv) {
  if (argc > 2) {
    trace_log_set_path(argv[2]);
    trace_log_set_level(4);
  }
  if (argc > 1 && std::strcmp(argv[1], "threads") == 0) {
    std::atomic<int> zeros{0}, ones{0}, nulls{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        const int r = init_mecab();
        (r == 1 ? ones : zeros)++;
        if (!mecab_create_tagger) nulls++;  // read right after the call returned
      });
    go = true;
    for (auto &t : threads) t.join();
    std::printf("zeros=%d ones=%d nulls=%d\n", zeros.load(), ones.load(), nulls.load());
    return 0;
  }
  const int first = init_mecab();
  const int second = init_mecab();
  std::printf("first=%d second=%d factory=%d\n", first, second, mecab_create_tagger ? 1 : 0);
  return 0;
}
