// Image build time and image size for a URL database of 1,000,000 hosts,
// 10% of them with path lists. The database file is generated once with
// a fixed seed; each iteration builds a fresh image from it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "database/cs_setshm.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

// Times CCsSetshm turning a generated URL database file into an image file, and reports both file
// sizes as counters. The benchmark first gets the database path, which is made on the first call
// and kept in a static, so generation falls outside the timed loop. Each pass then builds the
// image, measures it and deletes it. An empty path or a nonzero build result ends the run with an
// error.
constexpr int kHosts = 1000000;

std::string random_label(std::mt19937_64 &rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are included: for 4 and 14, rng() % 11 gives 0 to 10, so lengths run from 4 to 14.
  int len = min_len + static_cast<int>(rng() % static_cast<uint64_t>(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < len; i++) s += kChars[rng() % 36];
  return s;
}

const std::string &database_file() {
  static std::string path;
  if (!path.empty()) return path;
  static const char *tlds[] = {"com", "net", "org", "jp", "de", "co.uk", "info", "io"};
  std::mt19937_64 rng(20240101);
  urldb::UrlDbWriter w;
  w.version = "2024010101";
  for (int i = 0; i < kHosts; i++) {
    std::string host = random_label(rng, 4, 14) + std::to_string(i) + "." + tlds[rng() % 8];
    if (rng() % 3 == 0) host = "www." + host;
    if (i % 10 == 0) {
      std::vector<urldb::PathEntry> paths;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; k++) {
        urldb::PathEntry e;
        // The second label may have length 0, which leaves a path ending in a slash.
        e.path = random_label(rng, 2, 10) + "/" + random_label(rng, 0, 12);
        e.rec.category = static_cast<int16_t>(1 + rng() % 500);
        paths.push_back(e);
      }
      w.add_paths(host, paths);
    } else {
      w.add_domain(host, static_cast<int16_t>(1 + rng() % 500));
    }
  }
  path = urldb::scratch_dir() + "/bench_fcdb.now";
  // A failed write leaves the static path empty, so the caller sees the failure and a later call
  // generates the file again.
  if (!w.write(path)) path.clear();
  return path;
}

void BM_UrlImageBuild(benchmark::State &state) {
  std::string db = database_file();
  if (db.empty()) {
    state.SkipWithError("cannot write the database file");
    return;
  }
  std::string image = urldb::scratch_dir() + "/bench_fcdb.map";
  double image_bytes = 0;
  for (auto _ : state) {
    CCsSetshm builder;
    int rc = builder.CreateNewShm(db, image);
    if (rc != 0) {
      state.SkipWithError("build failed");
      break;
    }
    // Measuring and deleting the image stay out of the timing; the builder's destructor runs after
    // ResumeTiming, so its cost is counted.
    state.PauseTiming();
    struct stat st;
    if (stat(image.c_str(), &st) == 0) image_bytes = static_cast<double>(st.st_size);
    unlink(image.c_str());
    state.ResumeTiming();
  }
  struct stat dbst;
  state.counters["hosts"] = kHosts;
  state.counters["image_MiB"] = image_bytes / (1024.0 * 1024.0);
  state.counters["db_MiB"] = stat(db.c_str(), &dbst) == 0 ? dbst.st_size / (1024.0 * 1024.0) : 0;
}

BENCHMARK(BM_UrlImageBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
