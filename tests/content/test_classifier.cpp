// The Bayesian classifier, its feature window and the count cache, over
// databases made by the test writer. Expected probabilities were worked
// out from the scoring rules apart from this code.
#include "content/categorizer_kvtlib/bayes.h"

#include "support/content_db_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;
namespace cdb = kvt1test::content_db;

typedef classify_bayes_t<16> bayes_t;

// Per category: its document count and the counts of named features.
struct category_spec {
  std::string name;
  uint32_t documents;
  std::map<std::string, unsigned> counts;
  uint32_t slots;
  std::vector<std::pair<uint32_t, uint16_t>> taken;  // slots held by other keys
  category_spec(std::string n, uint32_t d, std::map<std::string, unsigned> c, uint32_t s = 101,
                std::vector<std::pair<uint32_t, uint16_t>> t = {})
      : name(std::move(n)), documents(d), counts(std::move(c)), slots(s), taken(std::move(t)) {}
};

class ClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_content_bayes_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    count_cache_t::shared().clear();
  }
  void TearDown() override { remove_tree(dir_); }

  boost::shared_ptr<content_hash_db_t> make_db(const std::vector<category_spec> &cats) {
    std::string base = dir_ + "/db" + std::to_string(n_++);
    std::vector<std::pair<std::string, cdb::table_t>> tables;
    for (const auto &c : cats) {
      cdb::table_t t(c.slots);
      t.documents = c.documents;
      for (const auto &o : c.taken) t.put_slot(o.first, o.second, 1);
      for (const auto &f : c.counts) EXPECT_TRUE(t.add(cdb::feature_hash(f.first), f.second));
      tables.emplace_back(c.name, t);
    }
    cdb::write_database(base, tables, cdb::layout_t::container);
    boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(base, true));
    db->open();
    return db;
  }

  // The probabilities of the "default" set by category name.
  static std::map<std::string, double> by_name(const category_result_list &r) {
    std::map<std::string, double> out;
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return out;
    EXPECT_EQ(r[0].first, "default");
    double sum = 0;
    for (const auto &p : r[0].second) {
      EXPECT_TRUE(std::isfinite(p.first));
      out[p.second] = p.first;
      sum += p.first;
    }
    if (!r[0].second.empty()) {
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    return out;
  }

  std::string dir_;
  int n_ = 0;
  context_t settings_;
};

TEST_F(ClassifierTest, ScoresMatchHandComputedValues) {
  struct feature {
    std::string text;
    float weight;
  };
  struct row {
    const char *name;
    std::vector<category_spec> cats;
    std::vector<feature> features;
    std::vector<double> expected;  // in category order
  } rows[] = {
      {"two categories, two features",
       {{"A", 1, {{"f1", 4}}}, {"B", 3, {{"f1", 1}, {"f2", 2}}}},
       {{"f1", 1}, {"f2", 24}},
       {0.49768945083581906, 0.5023105491641809}},
      {"three categories, three features",
       {{"A", 0, {{"f1", 3}, {"f3", 2}}}, {"B", 1, {{"f2", 5}, {"f3", 2}}}, {"C", 2, {{"f1", 1}}}},
       {{"f1", 1}, {"f2", 14}, {"f3", 4}},
       {0.3383401109805128, 0.337089753136325, 0.3245701358831622}},
      {"counts above 32767, second look-up from the cache",
       {{"A", 0, {{"f1", 40000}}}, {"B", 0, {{"f1", 1}}}},
       {{"f1", 1}, {"f1", 1}},
       {0.5156238281835909, 0.48437617181640913}},
      {"a feature in no table changes nothing", {{"A", 4, {}}, {"B", 0, {}}}, {{"f9", 24}}, {0.5, 0.5}},
      {"one category stays at 1", {{"A", 7, {{"f1", 9}}}}, {{"f1", 24}}, {1.0}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    auto db = make_db(r.cats);
    bayes_t bayes(db, &settings_);
    for (const auto &f : r.features) bayes.process_word(f.text, int(cdb::feature_hash(f.text)), f.weight);
    auto got = by_name(bayes.get_results());
    for (size_t i = 0; i < r.cats.size(); ++i) EXPECT_NEAR(got[r.cats[i].name], r.expected[i], 1e-12);
  }
}

TEST_F(ClassifierTest, ProbesUsedUpCountMinusOneWithoutDividingByZero) {
  const uint32_t h = cdb::feature_hash("f1");
  // Three slots whose home slot for f1 holds another key: the look-up gives -1.
  std::vector<std::pair<uint32_t, uint16_t>> home_taken = {{h % 3, uint16_t(h / 3 + 1)}};
  struct row {
    const char *name;
    uint32_t docs_a, docs_b;
    std::vector<double> expected;
  } rows[] = {
      // Equal document counts: T = -1, so D = 0; the feature is passed over.
      {"T of -1", 0, 0, {0.5, 0.5}},
      // Otherwise the -1 weighs as a negative count.
      {"T of -2/3", 2, 0, {0.48435971133565603, 0.515640288664344}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    category_spec a{"A", r.docs_a, {}, 3, home_taken};
    category_spec b{"B", r.docs_b, {}};
    auto db = make_db({a, b});
    ASSERT_EQ(db->ready(db->category(0), false)->lookup(h), -1);
    bayes_t bayes(db, &settings_);
    bayes.process_word("f1", int(h), 1.0f);
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(std::isfinite(bayes.probability(i)));
    auto got = by_name(bayes.get_results());
    EXPECT_NEAR(got["A"], r.expected[0], 1e-12);
    EXPECT_NEAR(got["B"], r.expected[1], 1e-12);
  }
}

TEST_F(ClassifierTest, RankingBestFirstAndTiesLaterCategoryFirst) {
  auto db = make_db({{"arts", 1, {{"paint", 9}}}, {"cars", 1, {{"wheel", 9}}}, {"food", 1, {{"bread", 9}}}});
  bayes_t bayes(db, &settings_);
  bayes.process_word("wheel", int(cdb::feature_hash("wheel")), 24);
  auto r = bayes.get_results();
  ASSERT_EQ(r[0].second.size(), 3u);
  EXPECT_EQ(r[0].second[0].second, "cars");
  // arts and food are equal: the later category comes first.
  EXPECT_EQ(r[0].second[1].second, "food");
  EXPECT_EQ(r[0].second[2].second, "arts");
  EXPECT_DOUBLE_EQ(r[0].second[1].first, r[0].second[2].first);

  bayes_t untouched(db, &settings_);
  auto equal = untouched.get_results();
  ASSERT_EQ(equal[0].second.size(), 3u);
  EXPECT_EQ(equal[0].second[0].second, "food");
  EXPECT_EQ(equal[0].second[2].second, "arts");

  auto empty_db = make_db({});
  bayes_t none(empty_db, &settings_);
  none.process_word("x", 1, 1);
  auto r0 = none.get_results();
  ASSERT_EQ(r0.size(), 1u);
  EXPECT_EQ(r0[0].first, "default");
  EXPECT_TRUE(r0[0].second.empty());
}

TEST_F(ClassifierTest, MissingTableCountsAsOneDocumentWithNoCounts) {
  auto db = make_db({{"A", 1, {{"f1", 4}}}, {"B", 3, {{"f1", 1}, {"f2", 2}}}});
  // A third category in the list with no table anywhere.
  std::string base = db->base();
  {
    std::ofstream cat(base + ".cat", std::ios::app);
    cat << "C\n";
  }
  boost::shared_ptr<content_hash_db_t> with_c(new content_hash_db_t(base, true));
  with_c->open();
  ASSERT_EQ(with_c->category_count(), 3u);
  bayes_t bayes(with_c, &settings_);
  bayes.process_word("f1", int(cdb::feature_hash("f1")), 1);
  auto got = by_name(bayes.get_results());
  EXPECT_EQ(got.size(), 3u);
  EXPECT_LT(got["C"], got["A"]);
}

TEST_F(ClassifierTest, CacheKeepsTwoDatabasesApart) {
  // Same feature, same category count, opposite counts; with few
  // categories the counts live in the thread's front tables alone, with
  // many in the shared cache as well.
  for (size_t extra : {size_t(0), count_cache_t::shared_from}) {
    std::vector<category_spec> one = {{"A", 0, {{"f1", 50}}}, {"B", 0, {}}};
    std::vector<category_spec> two = {{"A", 0, {}}, {"B", 0, {{"f1", 50}}}};
    for (size_t i = 0; i < extra; ++i) {
      one.push_back({"X" + std::to_string(i), 0, {}});
      two.push_back({"X" + std::to_string(i), 0, {}});
    }
    auto first = make_db(one);
    auto second = make_db(two);
    const int h = int(cdb::feature_hash("f1"));
    auto run = [&](boost::shared_ptr<content_hash_db_t> db) {
      bayes_t b(db, &settings_);
      b.process_word("f1", h, 1);
      return by_name(b.get_results());
    };
    count_cache_t::shared().clear();
    auto second_cold = run(second);
    count_cache_t::shared().clear();
    auto first_result = run(first);
    auto second_warm = run(second);  // the caches now hold f1 of the first database
    EXPECT_GT(first_result["A"], first_result["B"]) << extra;
    EXPECT_GT(second_warm["B"], second_warm["A"]) << extra;
    EXPECT_DOUBLE_EQ(second_warm["B"], second_cold["B"]) << extra;
    EXPECT_EQ(count_cache_t::shared().size(), one.size() >= count_cache_t::shared_from ? 2u : 0u) << extra;
  }
}

// The scoring steps one by one over the tables' own look-ups, for every
// feature: the classifier's shortcuts (features in no table passed over,
// the presence bits, the caches) must give the same probabilities bit for
// bit.
class reference_scores_t {
 public:
  explicit reference_scores_t(content_hash_db_t &db) {
    double total = 0;
    for (size_t i = 0; i < db.category_count(); ++i) {
      const content_hash_db_t::table_t *t = db.ready(db.category(i), false);
      tables.push_back(t && t->usable() ? t : nullptr);
      documents.push_back(tables.back() ? double(t->documents()) + 1.0 : 1.0);
      total += documents.back();
    }
    for (double d : documents) cpcorr.push_back((total / double(documents.size())) / d);
    P.assign(documents.size(), 1.0);
  }
  void score(uint32_t h, float w) {
    const size_t n = P.size();
    const double F = 2.2250738585072014e-307, dn = double(n);
    std::vector<double> U(n), next(n);
    double T = 0;
    for (size_t i = 0; i < n; ++i) {
      U[i] = double(tables[i] ? tables[i]->lookup(h) : 0) * cpcorr[i] * double(w);
      T += U[i];
    }
    const double D = (T + 1) * dn * 16;
    if (D == 0 || !std::isfinite(D)) return;
    double S = 0;
    for (size_t i = 0; i < n; ++i) {
      next[i] = P[i] * (1 + (dn * U[i] - T) * (1 / D));
      S += next[i];
    }
    if (!std::isfinite(S)) return;
    double S2 = 0;
    for (size_t i = 0; i < n; ++i) {
      next[i] = std::max(next[i] * (S > 0 ? dn / S : 1.0), F);
      S2 += next[i];
    }
    if (!std::isfinite(S2)) return;
    for (size_t i = 0; i < n; ++i) P[i] = std::max(next[i] * (dn / S2), F);
  }
  std::vector<const content_hash_db_t::table_t *> tables;
  std::vector<double> documents, cpcorr, P;
};

TEST_F(ClassifierTest, ShortcutsScoreAsEveryStepWould) {
  // Features in one table, in several, at probe places behind a taken home
  // slot, absent behind a taken home slot (0 or -1 from the look-up), and
  // absent altogether (most of them); tables of two slot counts and one of
  // three slots whose probes are all used up. With three categories the
  // sum of the probabilities is often not 3 exactly, and a feature in no
  // table then moves them by a last bit: that case must be met.
  std::vector<std::string> present, absent;
  for (int i = 0; i < 40; ++i) present.push_back("p" + std::to_string(i));
  for (int i = 0; i < 400; ++i) absent.push_back("a" + std::to_string(i));
  auto taken_home = [&](const std::vector<std::string> &names, uint32_t slots) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const auto &name : names) {
      auto home = cdb::table_t::probe(cdb::feature_hash(name), slots, -1);
      out.emplace_back(home.first, uint16_t(home.second + 1));
    }
    return out;
  };
  std::vector<std::string> held(present.begin(), present.begin() + 5);
  held.insert(held.end(), absent.begin(), absent.begin() + 8);
  const std::vector<std::vector<uint32_t>> layouts = {{211, 211, 307}, {211, 307, 211, 3}};
  for (const auto &slots : layouts) {
    SCOPED_TRACE(slots.size());
    std::vector<category_spec> cats;
    for (size_t c = 0; c < slots.size(); ++c) {
      std::map<std::string, unsigned> counts;
      std::vector<std::pair<uint32_t, uint16_t>> taken = {{0, 1}, {1, 1}, {2, 1}};
      if (slots[c] > 3) {
        for (size_t i = 0; i < present.size(); ++i)
          if ((i + c) % 3 != 0) counts[present[i]] = unsigned(1 + (i * 7 + c * 3) % 9);
        // Home slots held by other keys: those features sit further along
        // their probe sequence, and some absent ones probe on.
        taken = taken_home(held, slots[c]);
      }
      cats.push_back({"c" + std::to_string(c), uint32_t(5 + 3 * c), counts, slots[c], taken});
    }
    auto db = make_db(cats);
    bayes_t bayes(db, &settings_);
    reference_scores_t ref(*db);
    static const float weights[] = {1, 24, 14, 7, 4};
    uint32_t x = 12345;
    int moved_by_absent = 0;
    for (int k = 0; k < 6000; ++k) {
      x = x * 1103515245u + 12345u;
      const bool hit = (x >> 16) % 8 == 0;
      const std::string &name = hit ? present[(x >> 8) % present.size()] : absent[(x >> 4) % absent.size()];
      const float w = weights[(x >> 20) % 5];
      const uint32_t h = cdb::feature_hash(name);
      bool in_no_table = true;
      for (auto *t : ref.tables) in_no_table = in_no_table && (!t || t->lookup(h) == 0);
      const std::vector<double> before = ref.P;
      bayes.score(h, w);
      ref.score(h, w);
      if (in_no_table && before != ref.P) ++moved_by_absent;
      for (size_t i = 0; i < ref.P.size(); ++i) ASSERT_EQ(bayes.probability(i), ref.P[i]) << "feature " << k;
    }
    if (slots.size() == 3) EXPECT_GT(moved_by_absent, 0);
  }
}

// More features than any one level of the cache holds, two databases
// with the same hashes and different counts, several threads at once:
// every answer must be the counts of that database's own tables.
TEST_F(ClassifierTest, CacheAnswersAreTheTablesOwnCounts) {
  const uint32_t features = 100000;
  std::vector<uint32_t> hashes;
  for (uint32_t i = 0; i < features; ++i) hashes.push_back(i * 2654435761u + 17);
  auto build = [&](unsigned salt) {
    std::string base = dir_ + "/many" + std::to_string(salt);
    std::vector<std::pair<std::string, cdb::table_t>> tables;
    for (unsigned c = 0; c < 3; ++c) {
      cdb::table_t t(300007);
      for (uint32_t i = 0; i < features; ++i)
        if ((i + c + salt) % 4) EXPECT_TRUE(t.add(hashes[i], 1 + (i * (c + 3) + salt) % 900));
      tables.emplace_back("c" + std::to_string(c), t);
    }
    cdb::write_database(base, tables, cdb::layout_t::container);
    boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(base, true));
    db->open();
    return db;
  };
  boost::shared_ptr<content_hash_db_t> dbs[2] = {build(0), build(1)};
  std::vector<std::vector<int32_t>> truth[2];
  for (int d = 0; d < 2; ++d)
    for (uint32_t h : hashes) {
      std::vector<int32_t> row;
      for (size_t c = 0; c < 3; ++c) row.push_back(dbs[d]->ready(dbs[d]->category(c), false)->lookup(h));
      truth[d].push_back(row);
    }
  ASSERT_NE(truth[0][1], truth[1][1]);
  struct tally {
    size_t hits = 0, wrong = 0;
  };
  auto run = [&](unsigned start, uint32_t span, tally *out) {
    count_cache_t &cache = count_cache_t::shared();
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t k = 0; k < 2 * span; ++k) {
        uint32_t i = (start + k / 2) % features;
        int d = int((k + start) % 2);
        const std::vector<int32_t> &want = truth[d][i];
        const int32_t *got = cache.find(dbs[d]->id(), hashes[i], 3);
        if (got) {
          ++out->hits;
          if (!std::equal(want.begin(), want.end(), got)) ++out->wrong;
        } else {
          cache.put(dbs[d]->id(), hashes[i], feature_counts_t(want));
        }
      }
  };
  tally tallies[4];
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(run, t * 7919, features, &tallies[t]);
  for (auto &t : threads) t.join();
  // Over all features the shared cache thrashes (hits depend on how the
  // threads interleave); what must hold is that no answer is wrong.
  for (const tally &t : tallies) EXPECT_EQ(t.wrong, 0u);
  // A span that fits the cache is found again on the second pass.
  tally small;
  run(104729, 1000, &small);
  EXPECT_GT(small.hits, 0u);
  EXPECT_EQ(small.wrong, 0u);
  EXPECT_LE(count_cache_t::shared().size(), size_t(count_cache_t::capacity));
  // After clear, on a thread whose front tables hold the old entries,
  // every entry is put anew and then found again on the second pass.
  tally before_clear;
  run(0, 10000, &before_clear);
  count_cache_t::shared().clear();
  tally after_clear;
  run(0, 10000, &after_clear);
  EXPECT_EQ(count_cache_t::shared().size(), 20000u);
  EXPECT_GT(after_clear.hits, 0u);
  EXPECT_EQ(after_clear.wrong, 0u);
}

// Records what the window hands to its classifier.
struct recording_classifier {
  std::vector<std::pair<uint32_t, float>> scored;
  void score(uint32_t h, float w) { scored.emplace_back(h, w); }
};

std::vector<std::pair<uint32_t, float>> expected_features(const std::vector<std::string> &texts, int repeat) {
  static const float fw[5] = {1, 24, 14, 7, 4};
  std::vector<std::pair<uint32_t, float>> out;
  for (size_t k = 0; k < texts.size(); ++k)
    for (int i = 0; i < repeat; ++i) out.emplace_back(cdb::feature_hash(texts[k]), fw[k]);
  return out;
}

TEST(ContentWindow, FeaturesOfTheRing) {
  const std::string nul(1, '\0');
  struct row {
    const char *name;
    bool reset;
    float x;
    std::vector<std::string> features;
    int repeat;
  } rows[] = {
      {"ring never reset", false, 1.0f, {"cat", "-cat", "--cat", "---cat", "----cat"}, 1},
      {"after a reset", true, 1.0f, {"cat", nul + "-cat", nul + "--cat", nul + "---cat", nul + "----cat"}, 1},
      {"title weight 100 counts as 2",
       true,
       100.0f,
       {"cat", nul + "-cat", nul + "--cat", nul + "---cat", nul + "----cat"},
       2},
      {"weight 0 scores nothing", false, 0.0f, {}, 0},
      {"weight below 1 scores nothing", false, 0.5f, {}, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    recording_classifier c;
    window_osb_t<recording_classifier> w(&c);
    w.max_count = 100;
    w.x = r.x;
    if (r.reset) w.history.reset();
    w.history.push("cat");
    w.process(w.history);
    EXPECT_EQ(c.scored, expected_features(r.features, r.repeat));
  }
}

// The five hashes of a word against the feature texts hashed one by one:
// empty words (a ring never reset), NUL words (after a reset), bytes from
// 0x80 on, and long words.
TEST(ContentWindow, FeatureHashesOfEveryShapeOfWord) {
  const std::string words[] = {"",
                               std::string(1, '\0'),
                               "a",
                               "cat",
                               "ＤＥＢＩＡＮ",
                               "\xFF\x80\x7F",
                               std::string(63, 'x'),
                               std::string(64, 'y') + "\xE3\x80\x80",
                               std::string(16000, '\xC3')};
  const size_t n = sizeof words / sizeof words[0];
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) {
      // Word 0 and word 4 from the table, the others spread over it.
      const std::string *ring[5] = {&words[a], &words[(a + 3) % n], &words[(b + 5) % n], &words[(a + b) % n],
                                    &words[b]};
      history_iterator<5, std::string> history;
      for (int k = 4; k >= 0; --k) history.push(*ring[k]);
      uint32_t got[5];
      window_osb_t<recording_classifier>::feature_hashes(history, got);
      EXPECT_EQ(got[0], cdb::feature_hash(*ring[0])) << a << " " << b;
      for (int k = 1; k < 5; ++k)
        EXPECT_EQ(got[k], cdb::feature_hash(*ring[k] + std::string(size_t(k), '-') + *ring[0]))
            << a << " " << b << " " << k;
    }
}

TEST(ContentWindow, BigramsReachBackFourWords) {
  recording_classifier c;
  window_osb_t<recording_classifier> w(&c);
  w.max_count = 100;
  w.history.reset();
  for (const char *word : {"a", "b", "c", "d", "e"}) {
    w.history.push(word);
    c.scored.clear();
    w.process(w.history);
  }
  EXPECT_EQ(c.scored, expected_features({"e", "d-e", "c--e", "b---e", "a----e"}, 1));
}

TEST(ContentWindow, OccurrenceCapStopsThe101stOccurrence) {
  recording_classifier c;
  window_osb_t<recording_classifier> w(&c);
  const uint32_t h = cdb::feature_hash("cat");
  auto scored_cat = [&]() {
    size_t n = 0;
    for (const auto &s : c.scored) n += s.first == h;
    return n;
  };
  for (int i = 0; i < 101; ++i) {
    w.max_count = 100;
    w.history.push("cat");
    w.process(w.history);
  }
  EXPECT_EQ(scored_cat(), 100u);
  // The window's first cap of 1, before a sink sets 100, lets one occurrence through.
  recording_classifier c2;
  window_osb_t<recording_classifier> fresh(&c2);
  for (int i = 0; i < 2; ++i) {
    fresh.history.push("dog");
    fresh.process(fresh.history);
  }
  size_t dogs = 0;
  for (const auto &s : c2.scored) dogs += s.first == cdb::feature_hash("dog");
  EXPECT_EQ(dogs, 1u);
}

TEST(ContentCountCache, LeastRecentlyUsedGoesFirst) {
  lru_cache<int, std::vector<short>> cache(2);
  cache.put(1, {1});
  cache.put(2, {2});
  EXPECT_EQ(cache.get(1), std::vector<short>{1});  // 1 is now the most recent
  cache.put(3, {3});
  EXPECT_FALSE(cache.exists(2));
  EXPECT_TRUE(cache.exists(1));
  EXPECT_TRUE(cache.exists(3));
  cache.put(1, {9});
  EXPECT_EQ(cache.get(1), std::vector<short>{9});
  EXPECT_EQ(cache.size(), 2u);
  try {
    cache.get(2);
    FAIL() << "no exception";
  } catch (const std::range_error &e) {
    EXPECT_STREQ(e.what(), "There is no such key in cache");
  }
}

}  // namespace
