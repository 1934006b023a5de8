// The content text pipeline on real Debian Reference pages: tokenizing and
// splitting alone (MB/s), and the whole content check through the simple
// categoriser (pages/s), English by character kind and Japanese with
// MeCab, on 1 and 8 threads. The database is trained at start-up by the
// test trainer on other pages of the same documents.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "support/content_db_writer.h"
#include "support/content_pages.h"
#include "support/content_words.h"
#include "support/temp_dir.h"

namespace {

namespace cdb = kvt1test::content_db;
typedef std::vector<std::string> words_t;

/* A 30 KB page: the start of a chapter. */
std::string page_30k(const std::string &name) { return kvt1test::pages::read(name).substr(0, 30 * 1024); }

context_t settings(const std::string &encodings, const std::string &page) {
  context_t s;
  s["html"] = "html";
  s["han2zen"] = encodings == "en" ? "true" : "false";
  s["encodings"] = encodings;
  s["split"] = encodings == "en" ? "kind" : "symbol";
  s["input_string"] = page;
  return s;
}

words_t words_of(const std::string &encodings, const std::string &page) {
  context_t s = settings(encodings, page);
  return kvt1test::pipeline_words(s, page);
}

/* The trained database, made once for the process. */
struct database_t {
  std::string dir, base;
  database_t() {
    dir = kvt1test::files::make_temp_dir("kvt1_bench_text_XXXXXX");
    base = dir + "/docs";
    const std::pair<const char *, const char *> training[] = {
        {"en", "apa.en.html"}, {"de", "apa.de.html"}, {"fr", "apa.fr.html"}, {"ja", "apa.ja.html"}};
    std::vector<std::string> categories;
    std::vector<cdb::document_t> docs;
    for (auto &t : training) {
      categories.push_back(t.first);
      docs.push_back({t.first, words_of(t.first, kvt1test::pages::read(t.second))});
    }
    cdb::write_database(base, cdb::train(categories, docs, 200003), cdb::layout_t::table_files);
  }
  ~database_t() { kvt1test::files::remove_tree(dir); }
};
database_t &database() {
  static database_t db;
  return db;
}

void BM_TokenizeAndSplit(benchmark::State &state, const char *encodings, const char *page_name) {
  const std::string page = page_30k(page_name);
  size_t words = 0;
  for (auto _ : state) {
    words += words_of(encodings, page).size();
  }
  benchmark::DoNotOptimize(words);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
  state.SetItemsProcessed(state.iterations());  // pages
}

void BM_ContentCheck(benchmark::State &state, const char *encodings, const char *page_name) {
  const std::string page = page_30k(page_name);
  std::unique_ptr<uc_simple_categorizer_t> categorizer(uc_simple_categorizer_t::create());
  UcDebug debug;
  categorizer->initialize(database().base, true, debug);
  std::string best;
  for (auto _ : state) {
    context_t s = settings(encodings, page);
    const category_result_list r = categorizer->exec_categorizer_classify(&s, debug);
    if (!r.empty() && !r[0].second.empty()) best = r[0].second[0].second;
  }
  if (best != encodings) state.SkipWithError(("classified as " + best).c_str());
  categorizer->finalize(debug);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
  state.SetItemsProcessed(state.iterations());  // pages
}

BENCHMARK_CAPTURE(BM_TokenizeAndSplit, english, "en", "ch08.en.html")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TokenizeAndSplit, japanese_mecab, "ja", "ch08.ja.html")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ContentCheck, english, "en", "ch08.en.html")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ContentCheck, german, "de", "ch08.de.html")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ContentCheck, japanese_mecab, "ja", "ch08.ja.html")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
