// Content classification speed: features scored per second and pages
// (8 KB of words) classified per second against a 20-category database,
// count cache cold and warm, on 1 and 8 threads. Data from a fixed seed.
#include "content/categorizer_kvtlib/sinks.h"

#include "support/content_db_writer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace cdb = kvt1test::content_db;

constexpr int kCategories = 20;
constexpr size_t kPageBytes = 8192;

struct corpus_t {
  std::string base;
  std::vector<std::string> vocabulary;
  std::vector<std::string> pages;  // each about kPageBytes of words
};

const corpus_t &corpus() {
  static corpus_t c = [] {
    corpus_t out;
    char tmpl[] = "/tmp/kvt1_bench_content_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    out.base = std::string(tmpl) + "/bench";
    std::mt19937 rng(20250103);
    const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      int len = 3 + int(rng() % 7);
      for (int k = 0; k < len; ++k) w.push_back(letters[rng() % 26]);
      out.vocabulary.push_back(w);
    }
    // Each category favours its own slice of the vocabulary.
    auto word_of = [&](int category) -> const std::string & {
      if (rng() % 3 == 0) return out.vocabulary[rng() % out.vocabulary.size()];
      size_t slice = out.vocabulary.size() / kCategories;
      return out.vocabulary[size_t(category) * slice + rng() % slice];
    };
    std::vector<std::string> names;
    for (int i = 0; i < kCategories; ++i) names.push_back("cat" + std::to_string(i));
    std::vector<cdb::document_t> docs;
    for (int c = 0; c < kCategories; ++c)
      for (int d = 0; d < 40; ++d) {
        cdb::document_t doc{names[size_t(c)], {}};
        for (int k = 0; k < 150; ++k) doc.words.push_back(word_of(c));
        docs.push_back(doc);
      }
    cdb::write_database(out.base, cdb::train(names, docs, 1u << 16), cdb::layout_t::container);
    for (int p = 0; p < 64; ++p) {
      std::string page;
      int c = p % kCategories;
      while (page.size() < kPageBytes) page += word_of(c) + " ";
      out.pages.push_back(page);
    }
    return out;
  }();
  return c;
}

boost::shared_ptr<content_hash_db_t> open_db() {
  boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(corpus().base, true));
  db->open();
  return db;
}

typedef uc_simple_categorizer_sinks_t::split_cr_t<out_dmp_osb_t> osb_sink_t;

category_result_list classify(const boost::shared_ptr<content_hash_db_t> &db, const std::string &page) {
  context_t settings;
  osb_sink_t sink;
  sink.sink = out_dmp_osb_t::create(db, 0, &settings);
  sink.sink->classifier->window.history.reset();
  sink.push(page);
  sink.flush();
  return sink.sink->result;
}

// Warm: one database and a few pages whose features all fit the cache
// (40,000 entries; a page has about 6,000 features, mostly distinct).
constexpr size_t kWarmPages = 4;
void BM_ContentPageWarm(benchmark::State &state) {
  const corpus_t &c = corpus();
  static boost::shared_ptr<content_hash_db_t> db = open_db();
  for (size_t p = 0; p < kWarmPages; ++p) classify(db, c.pages[p]);  // fill the cache
  size_t i = size_t(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(classify(db, c.pages[i++ % kWarmPages]));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("pages");
}
BENCHMARK(BM_ContentPageWarm)->Threads(1)->Threads(8)->UseRealTime();

// Cold: a database object of its own per page (the cache is keyed by
// database), so every feature is probed in all 20 tables.
void BM_ContentPageCold(benchmark::State &state) {
  const corpus_t &c = corpus();
  size_t i = size_t(state.thread_index()) * 7;
  for (auto _ : state) {
    auto db = open_db();
    benchmark::DoNotOptimize(classify(db, c.pages[i++ % c.pages.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("pages");
}
BENCHMARK(BM_ContentPageCold)->Threads(1)->Threads(8)->UseRealTime();

// Features: the classifier's scoring of feature hashes alone.
void features(benchmark::State &state, bool warm) {
  const corpus_t &c = corpus();
  std::vector<uint32_t> hashes;
  for (const auto &w : c.vocabulary) hashes.push_back(kvtext_feature_hash(w));
  static boost::shared_ptr<content_hash_db_t> warm_db = open_db();
  context_t settings;
  int64_t scored = 0;
  for (auto _ : state) {
    boost::shared_ptr<content_hash_db_t> db = warm ? warm_db : open_db();
    classify_bayes16_t bayes(db, &settings);
    for (uint32_t h : hashes) bayes.score(h, 1.0f);
    scored += int64_t(hashes.size());
    benchmark::DoNotOptimize(bayes.probability(0));
  }
  state.SetItemsProcessed(scored);
  state.SetLabel("features");
}
void BM_ContentFeaturesWarm(benchmark::State &state) { features(state, true); }
void BM_ContentFeaturesCold(benchmark::State &state) { features(state, false); }
BENCHMARK(BM_ContentFeaturesWarm)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ContentFeaturesCold)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
