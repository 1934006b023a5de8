// The simple categoriser end to end over databases trained by the test
// trainer on real pages, its life cycle and errors, and the pipeline its
// settings choose.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "page_fixture.h"
#include "support/content_db_writer.h"
#include "support/content_words.h"
#include "support/temp_dir.h"

namespace {

namespace cdb = kvt1test::content_db;
typedef std::vector<std::string> words_t;

// One language's test data: the category name its training page is filed under, and the two
// settings that steer its pipeline. "ja" is a key for which is_wakati returns true; "en", "de" and
// "fr" are not.
struct language_t {
  const char *category, *encodings, *split;
};
const language_t kEnglish{"english", "en", "symbol"};
const language_t kGerman{"german", "de", "symbol"};
const language_t kFrench{"french", "fr", "symbol"};
const language_t kJapanese{"japanese", "ja", "symbol"};

// Builds a fresh context for each call, because classification writes into it: the tests read
// "window" and "no-meta-keywords" back from the same object. "input_string" carries the page text
// itself, not a file name.
context_t settings_for(const language_t &lang, const std::string &page, const std::string &html = "html") {
  context_t s;
  s["html"] = html;
  s["han2zen"] = "false";
  s["encodings"] = lang.encodings;
  s["split"] = lang.split;
  s["input_string"] = page;
  return s;
}

/* The words the content check's pipeline pushes for a page: the same
 * reader and splitter over the word sink, so training sees what
 * classification sees. */
words_t pipeline_words(const language_t &lang, const std::string &page) {
  // Uses the default html mode, as the held-out classification does. The qualified call below
  // reaches the support helper, not this wrapper.
  context_t s = settings_for(lang, page);
  return kvt1test::pipeline_words(s, page);
}

class SimpleCategorizer : public testing::Test {
 protected:
  // Trains once for the whole suite; each test then opens its own categoriser over the same files.
  // There is one document per category, so a full ranking has four entries, the size the tests
  // expect.
  static void SetUpTestSuite() {
    dir_ = new std::string(kvt1test::files::make_temp_dir("kvt1_categorizer_XXXXXX"));
    std::vector<cdb::document_t> docs;
    // Training uses the ch08 pages and the held-out test the apa pages, so no page is classified
    // by a database that has already seen it.
    const std::pair<language_t, const char *> training[] = {
        {kEnglish, "ch08.en.html"}, {kGerman, "ch08.de.html"}, {kFrench, "ch08.fr.html"}, {kJapanese, "ch08.ja.html"}};
    std::vector<std::string> categories;
    for (auto &t : training) {
      categories.push_back(t.first.category);
      docs.push_back({t.first.category, pipeline_words(t.first, read_page(t.second))});
    }
    base_ = new std::string(*dir_ + "/docs");
    cdb::write_database(*base_, cdb::train(categories, docs, 200003), cdb::layout_t::table_files);
  }
  static void TearDownTestSuite() {
    delete base_;
    // Must run before dir_ is deleted, since it reads the path from it.
    kvt1test::files::remove_tree(*dir_);
    delete dir_;
  }

  static std::unique_ptr<uc_simple_categorizer_t> open() {
    std::unique_ptr<uc_simple_categorizer_t> c(uc_simple_categorizer_t::create());
    UcDebug debug;
    c->initialize(*base_, true, debug);
    return c;
  }
  // Name of the top category: the first entry of the first ranking. Either level may be empty; ""
  // then makes the caller's comparison fail instead of indexing past the end.
  static std::string best(const category_result_list &r) {
    if (r.empty() || r[0].second.empty()) return "";
    return r[0].second[0].second;
  }

  // Static because the suite-wide set-up and tear-down are static; debug_ is new for each test, as
  // gtest builds a fixture object per test.
  static std::string *dir_;
  static std::string *base_;
  UcDebug debug_;
};
std::string *SimpleCategorizer::dir_ = nullptr;
std::string *SimpleCategorizer::base_ = nullptr;

TEST_F(SimpleCategorizer, HeldOutPagesGoToTheirKind) {
  // One categoriser serves all four pages in turn, so words left over from one page would show up
  // in the ranking of the next.
  auto c = open();
  const std::pair<language_t, const char *> held_out[] = {
      {kEnglish, "apa.en.html"}, {kGerman, "apa.de.html"}, {kFrench, "apa.fr.html"}, {kJapanese, "apa.ja.html"}};
  for (auto &h : held_out) {
    context_t s = settings_for(h.first, read_page(h.second));
    const category_result_list r = c->exec_categorizer_classify(&s, debug_);
    // ASSERT rather than EXPECT, because the lines below index r[0].
    ASSERT_EQ(r.size(), 1u) << h.second;
    EXPECT_EQ(r[0].first, "default");
    EXPECT_EQ(r[0].second.size(), 4u) << h.second;  // every category, best first
    EXPECT_EQ(best(r), h.first.category) << h.second;
    EXPECT_EQ(s["window"], "osb");
    EXPECT_EQ(s["no-meta-keywords"], "no");
    EXPECT_EQ(s.input_stream, nullptr);  // the call's streams are gone
  }
  c->finalize(debug_);
}

TEST_F(SimpleCategorizer, MetaReaderOnAPageWithoutMetaTextsGivesNoResult) {
  auto c = open();
  context_t s = settings_for(kEnglish, read_page("apa.en.html"), "metakeyword");
  // A value planted beforehand: finding "osb" afterwards proves that the call overwrites the
  // setting, even when it returns no result.
  s["window"] = "other";
  EXPECT_TRUE(c->exec_categorizer_classify(&s, debug_).empty());
  EXPECT_EQ(s["no-meta-keywords"], "yes");
  EXPECT_EQ(s["window"], "osb");

  // With meta keywords from the English training page, the head alone decides.
  context_t k = settings_for(kEnglish,
                             "<html><head><title>locale</title><meta name=\"keywords\" "
                             "content=\"the character encoding of the locale and the keyboard\">"
                             "</head></html>",
                             "metakeyword");
  // The same categoriser has just returned an empty result, so this also shows that such a call
  // does not spoil the next one.
  const category_result_list r = c->exec_categorizer_classify(&k, debug_);
  EXPECT_EQ(k["no-meta-keywords"], "no");
  EXPECT_EQ(best(r), "english");
}

TEST_F(SimpleCategorizer, EmptyPageReachesNoWordButStillRanks) {
  auto c = open();
  context_t s = settings_for(kEnglish, "");
  // Unlike the meta reader without meta texts, an empty page still yields a ranking. Only its size
  // is checked, since no word speaks for any category.
  const category_result_list r = c->exec_categorizer_classify(&s, debug_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second.size(), 4u);
}

TEST_F(SimpleCategorizer, LifeCycleErrors) {
  // Created directly because open() would already have initialised it.
  std::unique_ptr<uc_simple_categorizer_t> c(uc_simple_categorizer_t::create());
  context_t s = settings_for(kEnglish, "x ");
  try {
    // The handlers must name the exact thrown type: classify and finalize throw std::string here,
    // while the refused initialize below throws const char *, which a std::string handler would
    // not catch. FAIL() returns from the test if nothing is thrown.
    c->exec_categorizer_classify(&s, debug_);
    FAIL() << "classify before initialize";
  } catch (const std::string &e) {
    EXPECT_EQ(e, "[ERROR] 不正な呼出し：初期化処理が終了していません。 @exec_categorizer_classify");
  }
  try {
    c->finalize(debug_);
    FAIL() << "finalize before initialize";
  } catch (const std::string &e) {
    EXPECT_EQ(e, "[ERROR] finalize処理エラー：初期化処理が終了していません。 @finalize@categorizer_common");
  }
  c->initialize(*base_, true, debug_);
  c->initialize("/elsewhere", true, debug_);  // already open: nothing changes
  // The base path is still the first one, so the second initialize neither switched databases nor
  // threw.
  EXPECT_EQ(static_cast<uc_simple_categorizer_impl_t *>(c.get())->db->base(), *base_);
  c->finalize(debug_);
  try {
    c->initialize(*base_, true, debug_);
    FAIL() << "a closed database is not opened again";
  } catch (const char *e) {
    EXPECT_STREQ(e, "[ERROR] initialize処理エラー：Databaseは既にオープンされています。");
  }
}

TEST_F(SimpleCategorizer, WithoutADatabaseAPageGivesNoResult) {
  std::unique_ptr<uc_simple_categorizer_t> c(uc_simple_categorizer_t::create());
  // An empty base counts as initialised: classify returns an empty list instead of throwing as it
  // does before initialize.
  c->initialize("", true, debug_);
  context_t s = settings_for(kEnglish, read_page("apa.en.html"));
  EXPECT_TRUE(c->exec_categorizer_classify(&s, debug_).empty());
  c->finalize(debug_);
  c->initialize("", true, debug_);  // no database was kept: it may open again
}

TEST_F(SimpleCategorizer, TitleWeightReachesTheClassifierStage) {
  auto c = open();
  uc_simple_categorizer_impl_t *impl = static_cast<uc_simple_categorizer_impl_t *>(c.get());
  context_t s = settings_for(kEnglish, "");
  std::istringstream in("<title>Locale Keyboard</title>body text <title>again");
  // Builds the reader chain by hand over the open database, because exec_categorizer_classify
  // returns only the ranking and the classifier stage's words could not be inspected.
  in_html_ws_t<split_text_t<osb_split_cr_t, category_result_list>> reader(impl->db, &s);
  reader.read(in);
  const classify_osb_t &stage = *reader.splitter->sink->sink->classifier;
  // Words inside a title weigh 100 and others 1. The closing tag brings the weight back to 1 for
  // "body" and "text"; the second title is never closed, so "again" weighs 100 and the stage's
  // weight stays there at the end.
  const std::vector<std::pair<std::string, float>> want = {
      {"Locale", 100.0f}, {"Keyboard", 100.0f}, {"body", 1.0f}, {"text", 1.0f}, {"again", 100.0f}};
  EXPECT_EQ(stage.words, want);
  EXPECT_EQ(stage.weight, 100.0f);
  EXPECT_EQ(reader.splitter->result.size(), 1u);  // flushed: the ranking is there
}

// The key is matched whole, without folding case, trimming or prefix matching: "ZH", "ja " and
// "zh-cn" all miss. is_wakati is static, so this needs neither the fixture nor a database.
TEST(SimpleCategorizerChoice, MorphologicalSplitterOnlyForExactKeys) {
  struct {
    const char *encodings;
    bool wakati;
  } cases[] = {{"ja", true},     {"zh", true}, {"zh_hans", true}, {"zh_hant", true}, {"ZH", false},
               {"zh-cn", false}, {"", false},  {"en", false},     {"ja ", false}};
  for (auto &c : cases) EXPECT_EQ(uc_simple_categorizer_impl_t::is_wakati(c.encodings), c.wakati) << c.encodings;
}

}  // namespace
