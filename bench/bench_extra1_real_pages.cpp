// The content check on real pages: every HTML page of Debian's
// documentation installed here (/usr/share/debian-reference and
// /usr/share/doc: the Debian Reference, FAQ and New Maintainers' Guide in
// their languages, and what other packages ship), in pages per second and
// bytes per second, through one multi-language handle and through the
// single-language handle of each page's language, on 1 to 8 threads (a
// handle per thread). Each iteration is one pass over every page; each
// thread starts its pass at its own place, so the largest pages do not
// meet on every core at once. The 1-thread rows also give each page's
// CPU time (median and 90th percentile). A strip-only row shows what the
// stripping alone costs.
//
// The databases: per language, one category per documentation family,
// trained on that family's first pages in the language.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/content_db_writer.h"
#include "support/temp_dir.h"

namespace {

namespace cdb = kvt1test::content_db;

const char *const kLanguages[] = {"de", "en", "es", "fr", "ja", "ru", "zh"};

struct page_t {
  std::string path, lang, family, bytes;
};

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void find_html(const std::string &dir, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      find_html(path, out);
    } else if (S_ISREG(st.st_mode) && ends_with(name, ".html")) {
      out->push_back(path);
    }
  }
}

// The page's language: "name.<lang>.html" or a "<package>-<lang>" directory;
// "en" when neither says.
std::string language_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string file = path.substr(slash + 1);
  const std::string stem = file.substr(0, file.size() - 5);
  const size_t dot = stem.rfind('.');
  std::string code = dot == std::string::npos ? "" : stem.substr(dot + 1);
  if (code.empty()) {
    const size_t from = path.rfind('/', slash - 1);
    const std::string dir = path.substr(from + 1, slash - from - 1);
    const size_t dash = dir.find('-');
    if (dash != std::string::npos) code = dir.substr(dash + 1);
  }
  if (code.compare(0, 2, "zh") == 0) return "zh";
  for (const char *l : kLanguages)
    if (code == l) return l;
  return "en";
}

std::string family_of(const std::string &path) {
  if (path.find("debian-reference") != std::string::npos) return "reference";
  if (path.find("debian-faq") != std::string::npos) return "faq";
  if (path.find("maint-guide") != std::string::npos) return "guide";
  return "other";
}

std::vector<std::string> stripped_words(const std::string &page) {
  char *out = nullptr;
  std::vector<std::string> words;
  if (kvt1_extra1_strip_html(nullptr, page.c_str(), 0, &out) != 0) return words;
  std::istringstream in(out);
  for (std::string w; in >> w;) words.push_back(w);
  free(out);
  return words;
}

void write(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct corpus_t {
  std::string dir;
  std::vector<page_t> pages;
  size_t bytes = 0;

  corpus_t() {
    std::vector<std::string> paths;
    find_html("/usr/share/debian-reference", &paths);
    find_html("/usr/share/doc", &paths);
    for (const std::string &p : paths) {
      page_t page{p, language_of(p), family_of(p), kvt1test::files::read_file(p)};
      // A NUL ends the text the interface sees; such a file is no page.
      if (page.bytes.empty() || page.bytes.find('\0') != std::string::npos) continue;
      bytes += page.bytes.size();
      pages.push_back(std::move(page));
    }
    if (pages.empty()) return;
    dir = kvt1test::files::make_temp_dir("kvt1_bench_real_pages_XXXXXX");
    mkdir((dir + "/classifier").c_str(), 0755);
    const std::vector<std::string> families = {"reference", "faq", "guide", "other"};
    for (const char *lang : kLanguages) {
      std::vector<cdb::document_t> docs;
      std::map<std::string, int> taken;
      for (const page_t &p : pages) {
        if (p.lang != lang || taken[p.family] >= 3) continue;
        ++taken[p.family];
        docs.push_back({p.family, stripped_words(p.bytes)});
      }
      const std::string name = std::string(lang) + "_db";
      cdb::write_database(dir + "/classifier/" + name, cdb::train(families, docs, 400009), cdb::layout_t::container);
      std::string conf =
          "[common]\nlang=" + std::string(lang) + "\ndbpath=classifier/\nname=" + name + "\n[category]\n";
      for (size_t i = 0; i < families.size(); ++i) conf += families[i] + "=" + std::to_string(i + 1) + "\n";
      write(dir + "/classifier/uc.conf." + lang, conf);
    }
    write(dir + "/kvt1.conf", "DB_PATH=" + dir + "\nEXTRA_DL_LANG=de,en,es,fr,ja,ru,zh\n");
  }
  ~corpus_t() {
    if (!dir.empty()) kvt1test::files::remove_tree(dir);
  }
};

const corpus_t &corpus() {
  static const corpus_t c;
  return c;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

enum mode_t_ { kMulti, kSingle, kStrip };

void BM_RealPages(benchmark::State &state, mode_t_ mode) {
  const corpus_t &c = corpus();
  if (c.pages.empty()) {
    state.SkipWithError("no documentation pages installed (scripts/packages.txt)");
    return;
  }
  std::map<std::string, HCTE> handles;
  bool ok = true;
  if (mode == kMulti) ok = kvt1_extra1_begin2(c.dir.c_str(), 0, nullptr, &handles[""]) == 0;
  if (mode == kSingle)
    for (const char *lang : kLanguages) ok = ok && kvt1_extra1_begin2(c.dir.c_str(), 0, lang, &handles[lang]) == 0;
  if (!ok) {
    state.SkipWithError("no handle");
    for (auto &h : handles)
      if (h.second) kvt1_extra1_end(h.second, 0);
    return;
  }
  const size_t n = c.pages.size();
  const size_t start = n * size_t(state.thread_index()) / size_t(state.threads());
  std::vector<double> per_page;
  category_result_ex1_s result;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      const page_t &p = c.pages[(start + k) % n];
      const double before = state.threads() == 1 ? thread_cpu_ms() : 0.0;
      if (mode == kStrip) {
        char *words = nullptr;
        if (kvt1_extra1_strip_html(nullptr, p.bytes.c_str(), 0, &words) != 0) ok = false;
        free(words);
      } else {
        std::memset(&result, 0, sizeof result);
        HCTE h = handles[mode == kMulti ? "" : p.lang];
        if (kvt1_extra1_check_contents(h, p.bytes.c_str(), 0, &result) != 0) ok = false;
        benchmark::DoNotOptimize(result);
      }
      if (state.threads() == 1) per_page.push_back(thread_cpu_ms() - before);
    }
    if (!ok) {
      state.SkipWithError("check failed");
      break;
    }
  }
  for (auto &h : handles) kvt1_extra1_end(h.second, 0);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
  if (!per_page.empty()) {
    std::sort(per_page.begin(), per_page.end());
    state.counters["cpu_ms_p50"] = per_page[per_page.size() / 2];
    state.counters["cpu_ms_p90"] = per_page[per_page.size() * 9 / 10];
  }
  state.counters["pages"] = benchmark::Counter(double(n), benchmark::Counter::kAvgThreads);
}

void register_all() {
  const struct {
    const char *name;
    mode_t_ mode;
  } cases[] = {{"multi", kMulti}, {"single", kSingle}, {"strip", kStrip}};
  for (const auto &c : cases)
    benchmark::RegisterBenchmark((std::string("BM_RealPages/") + c.name).c_str(), BM_RealPages, c.mode)
        ->DenseThreadRange(1, 8)
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

const int registered = (register_all(), 0);

}  // namespace
