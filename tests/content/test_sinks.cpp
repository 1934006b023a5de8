// The sink chains: cutting words, recording, replay of short pages and
// the classification at the end of a page; and the full chain over a
// trained database, also from several threads at once.
#include "content/categorizer_kvtlib/sinks.h"

#include "support/content_db_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;
namespace cdb = kvt1test::content_db;

// Both chains begin with the same cutter and differ only in its sink member, which each test fills
// before the first push.
typedef uc_simple_categorizer_sinks_t::split_cr_t<dump_simple_impl_t> word_sink_t;
typedef uc_simple_categorizer_sinks_t::split_cr_t<out_dmp_osb_t> osb_sink_t;

// A classifier stand-in for the stage: counts what reaches it.
struct counting_classifier {
  // Hashes in order of arrival with repeats kept, since the tests count how often a feature
  // arrives.
  std::vector<uint32_t> scored;
  // Both arguments are ignored, which is why a stage over this classifier can be built from two
  // null pointers.
  counting_classifier(boost::shared_ptr<content_hash_db_t>, context_t *) {}
  void score(uint32_t h, float) { scored.push_back(h); }
  category_result_list get_results() { return {{"default", {{1.0, "x"}}}}; }
  // Compares hashes, not text: the name is hashed the way the trainer hashes features, so it must
  // be spelled exactly as the window joins it, such as "a-t" for a pair.
  size_t count_of(const std::string &feature) const {
    size_t n = 0;
    for (uint32_t h : scored) n += h == cdb::feature_hash(feature);
    return n;
  }
};
// The real stage and the real window over the counting classifier, so the tests see exactly which
// features the window forms.
typedef classify_impl_t<counting_classifier, window_osb_t<counting_classifier>> counting_stage_t;

TEST(ContentSinks, PushCutsAtLineEndsAndSpaces) {
  struct row {
    std::string text;
    std::vector<std::string> pieces;
  } rows[] = {
      {"a\r\nb  c", {"a", "b", "c"}},
      {"", {}},
      {" ", {}},
      {"\n", {}},
      {" lead trail ", {"lead", "trail"}},
      {"tab\tstays", {"tab\tstays"}},
      {"\xE3\x80\x80", {"\xE3\x80\x80"}},
  };
  // Runs of separators give no empty pieces: in "a\r\nb  c" neither the CR LF pair nor the double
  // space adds one. A tab does not cut, and the three bytes of the ideographic space stay together
  // as one piece.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    word_sink_t sink;
    sink.sink.reset(new dump_simple_impl_t());
    sink.push(r.text);
    sink.flush();
    EXPECT_EQ(sink.sink->words, r.pieces);
  }
}

TEST(ContentSinks, IdeographicSpaceIsRecordedButNotFed) {
  counting_stage_t stage(nullptr, nullptr);
  // Starts away from 100, so the check below proves that push sets the value even for a piece it
  // does not feed.
  stage.window.max_count = 1;
  stage.push("\xE3\x80\x80");
  EXPECT_EQ(stage.window.max_count, 100);
  // The ring has not advanced, so the piece cannot become a neighbour of later words.
  EXPECT_EQ(stage.window.history.index, 0);
  EXPECT_TRUE(stage.bayes.scored.empty());
  ASSERT_EQ(stage.words.size(), 1u);
  EXPECT_EQ(stage.words[0].first, "\xE3\x80\x80");
  // The replay passes it over as well.
  stage.flush();
  EXPECT_TRUE(stage.bayes.scored.empty());
}

TEST(ContentSinks, ShortPagesAreReplayed) {
  struct row {
    int pieces;
    // One feed while reading plus the replay passes: up to 49 pieces get two passes (1 + 2 = 3),
    // 50 to 99 get one, and from 100 on there is none.
    size_t feeds;  // how often each piece reaches the window
  } rows[] = {{1, 3}, {30, 3}, {49, 3}, {50, 2}, {99, 2}, {100, 1}, {150, 1}, {0, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.pieces);
    counting_stage_t stage(nullptr, nullptr);
    for (int i = 0; i < r.pieces; ++i) stage.push("w" + std::to_string(i));
    auto result = stage.flush();
    // Gives 100 once anything was pushed; a stage that saw no piece keeps 1, even after flush.
    EXPECT_EQ(stage.window.max_count, 100 * (r.pieces > 0) + (r.pieces == 0));
    EXPECT_EQ(result, (category_result_list{{"default", {{1.0, "x"}}}}));
    // Counts the single-word feature only. Pairs such as "w0-w1" hash as other strings, and "w1"
    // is not found inside "w10".
    for (int i = 0; i < r.pieces; ++i) ASSERT_EQ(stage.bayes.count_of("w" + std::to_string(i)), r.feeds) << i;
    // Replay reads the recorded words without recording them again, or the list would grow with
    // each pass.
    EXPECT_EQ(stage.words.size(), size_t(r.pieces));
  }
}

TEST(ContentSinks, ReplayResetsTheRingAtWeightChanges) {
  // Built by length, because the literal "\0" would convert to an empty string. The zero byte
  // stands where a neighbour would be when the ring has just been reset.
  const std::string nul(1, '\0');
  counting_stage_t stage(nullptr, nullptr);
  stage.push("a");
  // The stage stores its current weight with each piece at push, so the weight has to change
  // before the push it is meant for.
  stage.weight = 100.0f;
  stage.push("t");
  stage.weight = 1.0f;
  stage.push("b");
  ASSERT_EQ(stage.words.size(), 3u);
  EXPECT_EQ(stage.words[1].second, 100.0f);
  stage.flush();
  // While read (ring never reset): "a-t" and "t-b"; in the replay passes
  // the ring restarts at "t" and at "b".
  EXPECT_EQ(stage.bayes.count_of("a-t"), 1u);
  // Three pieces mean two replay passes. If the ring ran on across a weight change there, this
  // pair would be counted 3 times or more.
  EXPECT_EQ(stage.bayes.count_of("t-b"), 1u);
  // Both counts come from the two replay passes; the first reading adds none, because its ring was
  // never reset.
  EXPECT_EQ(stage.bayes.count_of(nul + "-a"), 2u);
  EXPECT_EQ(stage.bayes.count_of(nul + "-t"), 4u);  // title weight: twice a pass
  EXPECT_EQ(stage.bayes.count_of(nul + "-b"), 2u);
  // The weight does not multiply feeds while reading: 1 from there, then 2 in each of 2 passes.
  EXPECT_EQ(stage.bayes.count_of("t"), 1u + 4u);
}

TEST(ContentSinks, WordSinkNeedsNoDatabase) {
  word_sink_t sink;
  sink.sink.reset(new dump_simple_impl_t());
  sink.push("one two\nthree");
  sink.flush();
  EXPECT_EQ(sink.sink->words, (std::vector<std::string>{"one", "two", "three"}));
}

// Trains a small database afresh for each test, with three categories that share no words, so the
// right answer for a page follows from its vocabulary.
class TrainedChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_content_sinks_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    const std::vector<std::vector<std::string>> words = {{"ball", "goal", "team", "score", "match", "coach"},
                                                         {"vote", "party", "law", "court", "senate", "bill"},
                                                         {"bread", "salt", "oven", "cake", "flour", "sugar"}};
    const char *cats[3] = {"sports", "politics", "food"};
    std::vector<cdb::document_t> docs;
    for (int c = 0; c < 3; ++c)
      for (int d = 0; d < 4; ++d) {
        std::vector<std::string> doc;
        // Each document takes four neighbouring words of six, starting at d and wrapping round: d
        // = 3 gives words 3, 4, 5 and 0. The four documents together cover all six words of the
        // category.
        for (int k = 0; k < 4; ++k) doc.push_back(words[size_t(c)][size_t((d + k) % 6)]);
        docs.push_back({cats[c], doc});
      }
    auto tables = cdb::train({"sports", "politics", "food"}, docs, 401);
    cdb::write_database(dir_ + "/trained", tables, cdb::layout_t::container);
    db_.reset(new content_hash_db_t(dir_ + "/trained", true));
    db_->open();
  }
  void TearDown() override { remove_tree(dir_); }

  // Builds a new chain for each call, so concurrent calls share only the database, the settings
  // and the process-wide count cache. The result is read after flush, which ends the page.
  category_result_list classify(const std::string &text) {
    osb_sink_t sink;
    sink.sink = out_dmp_osb_t::create(db_, 0, &settings_);
    // Reading does not reset the ring by itself, so this gives the first words of every page the
    // same starting state.
    sink.sink->classifier->window.history.reset();
    sink.push(text);
    sink.flush();
    return sink.sink->result;
  }

  std::string dir_;
  boost::shared_ptr<content_hash_db_t> db_;
  context_t settings_;
};

TEST_F(TrainedChainTest, PagesRankTheirCategoryFirst) {
  struct row {
    const char *text;
    const char *best;
  } rows[] = {
      {"the team scored a goal in the match", "sports"},
      {"the senate passed the bill after the court", "politics"},
      {"flour and sugar and salt in the oven", "food"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    // Empties the shared cache so that this run has to read the database; the repeat below then
    // runs on the counts it left.
    count_cache_t::shared().clear();
    auto result = classify(r.text);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].second.size(), 3u);
    EXPECT_EQ(result[0].second[0].second, r.best);
    // Strictly greater, so a tie that happens to list the right category first does not pass.
    EXPECT_GT(result[0].second[0].first, result[0].second[1].first);
    // Warm cache: the same answer.
    EXPECT_EQ(classify(r.text), result);
  }
}

TEST_F(TrainedChainTest, ConcurrentPagesAgreeWithSingleRuns) {
  const std::vector<std::string> pages = {"team goal coach match ball", "vote party law court bill",
                                          "bread salt oven cake sugar", "ball vote bread goal law"};
  std::vector<category_result_list> expected;
  for (const auto &p : pages) expected.push_back(classify(p));
  // The single runs above filled the cache; emptying it makes the threads fill it again while
  // competing with each other.
  count_cache_t::shared().clear();
  std::vector<std::thread> threads;
  // One counter per thread: separate int elements may be written concurrently without a lock, and
  // they are read only after the joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the joins.
    threads.emplace_back([&, t]() {
      for (int round = 0; round < 25; ++round) {
        // Shifts the starting page by thread, so different pages overlap in time, while threads 0
        // and 4 go through the same pages in the same order.
        size_t p = size_t(t + round) % pages.size();
        if (classify(pages[p]) != expected[p]) ++mismatches[size_t(t)];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << t;
}

}  // namespace
