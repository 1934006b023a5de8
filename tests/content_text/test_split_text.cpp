// Character-kind and symbol splitting, the word and field cutters, and
// the splitter stage's rules for numbers, widening and the word cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/categorizer_kvtlib/split_text.h"
#include "word_sink.h"

namespace {

typedef split_text_t<word_sink_t, std::vector<std::string>> splitter_t;
typedef std::vector<std::string> words_t;

TEST(SplitKind, SpaceAtEveryChangeOfKind) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Tokyo東京タワー2024年", "Tokyo 東京 タワ ー 2024 年"},
      {"abc, def", "abc , def"},
      {"café", "caf é"},
      {"x1y2", "x 1 y 2"},
      {"a  b", "a  b"},
      {"ﾃｽﾄです", "ﾃｽﾄ です"},
      {"", ""},
      {"ひらがなカタカナ漢字", "ひらがな カタカナ 漢字"},
      {"ＡＢＣ１２３", "ＡＢＣ １２３"},  // full-width letters and digits keep their kinds
      {"한국어abc", "한국어 abc"},        // hangul is of kind other
      {"ภาษาไทย123", "ภาษาไทย 123"},      // Thai is of kind other
      {"Привет,мир", "Привет,мир"},       // one run of kind other
      {"a\tb", "a \t b"},                 // a tab is of kind other, unlike the space
      {"𠀀字", "𠀀 字"},                  // supplementary ideographs are of kind other
  };
  for (auto &c : cases) EXPECT_EQ(split_kind(c.in), c.want) << c.in;
}

TEST(SplitSymbols, EveryAsciiSymbolBecomesASpace) {
  EXPECT_EQ(split_symbols("x-ray, a.b"), "x ray  a b");
  EXPECT_EQ(split_symbols("日本語!abc"), "日本語 abc");
  EXPECT_EQ(split_symbols(""), "");
  EXPECT_EQ(split_symbols("@[`{\x7F"), "     ");
  EXPECT_EQ(split_symbols("Az09"), "Az09");
  EXPECT_EQ(split_symbols(std::string("a\0b", 3)), "a b");
}

TEST(SplitWords, LowerCaseRunsByBytes) {
  struct {
    std::string in;
    words_t want;
  } cases[] = {
      {"it's 2 cafés", {"it's", "cafés"}},
      {"news2024today", {"news", "today"}},
      {"Hello", {"ello"}},
      {"", {}},
      {" my pets\n cats, dogs\n ", {"my", "pets", "cats", "dogs"}},
      {"top 10 tips", {"top", "tips"}},
  };
  for (auto &c : cases) EXPECT_EQ(split_words(c.in), c.want) << c.in;
}

TEST(SplitCsv, FieldsWithQuotes) {
  struct {
    std::string in;
    words_t want;
  } cases[] = {
      {"a,b", {"a", "b"}},         {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {",a", {"", "a"}},
      {"'x,y',z", {"'x,y'", "z"}}, {"'x,y", {"'x,y"}},       {"", {}},      {",", {""}},
      {"a''b,c", {"a''b", "c"}},
  };
  for (auto &c : cases) {
    const std::string &s = c.in;
    EXPECT_EQ(_split_csv(s.begin(), s.end(), ',', '\''), c.want) << c.in;
  }
}

struct stage_t {
  word_context_t context;
  boost::shared_ptr<splitter_t> splitter;
  explicit stage_t(std::map<std::string, std::string> settings = {}) {
    for (auto &kv : settings) context[kv.first] = kv.second;
    splitter = splitter_t::create(0, 0, &context);
  }
  words_t words() const {
    words_t out;
    for (auto &w : splitter->sink->words) out.push_back(w.first);
    return out;
  }
};

TEST(SplitTextStage, SettingsAreExactAndMissingKeysAreAdded) {
  struct {
    std::map<std::string, std::string> settings;
    bool han2zen, symbol;
  } cases[] = {
      {{}, false, false},
      {{{"han2zen", "true"}, {"split", "symbol"}}, true, true},
      {{{"han2zen", "True"}, {"split", "Symbol"}}, false, false},
      {{{"han2zen", "true "}, {"split", "kind"}}, false, false},
  };
  for (auto &c : cases) {
    stage_t s(c.settings);
    EXPECT_EQ(s.splitter->han2zen, c.han2zen);
    EXPECT_EQ(s.splitter->symbol, c.symbol);
    EXPECT_EQ(s.context.count("han2zen"), 1u);
    EXPECT_EQ(s.context.count("split"), 1u);
  }
}

TEST(SplitTextStage, WordsPushedByKindOrAtSymbols) {
  struct {
    std::map<std::string, std::string> settings;
    std::vector<std::string> runs;
    words_t want;
  } cases[] = {
      {{}, {"Price 100 200 yen"}, {"Price", "100", "yen"}},
      {{}, {"Price 100 200 yen", "12"}, {"Price", "100", "yen", "12"}},  // a word came between
      {{}, {"abc, def"}, {"abc", ",", "def"}},
      {{{"split", "symbol"}}, {"abc, def x-ray"}, {"abc", "def", "x", "ray"}},
      {{{"han2zen", "true"}}, {"abc 12"}, {"ＡＢＣ", "１２"}},
      {{{"han2zen", "true"}}, {"12 34"}, {"１２"}},  // the rule looks at the item before widening
      {{}, {"１２ ３４"}, {"１２", "３４"}},         // full-width digits are no number here
      {{}, {"7", "8", "x", "9"}, {"7", "x", "9"}},   // consecutive numbers across runs
      {{}, {"東京タワー"}, {"東京", "タワ", "ー"}},
      {{}, {"line\nbreak"}, {"line", "break"}},  // kind other holds the line feed; the sink cuts it
      {{}, {""}, {}},
  };
  for (auto &c : cases) {
    stage_t s(c.settings);
    for (auto &run : c.runs) s.splitter->split_html(run);
    EXPECT_EQ(s.words(), c.want) << testing::PrintToString(c.runs);
  }
}

TEST(SplitTextStage, NulBytesQuoteSpacesIntoOneItem) {
  stage_t s;
  s.splitter->split_html(std::string("a\0 b\0c", 6));
  const std::string nul(1, '\0');
  EXPECT_EQ(s.words(), (words_t{"a", nul, "b", nul, "c"}));  // the sink still cuts at the spaces
  EXPECT_EQ(s.splitter->word_count, 3);                      // "a", NUL-quoted " b ", "c"
}

TEST(SplitTextStage, SecondNumberOfARunIsDroppedAndLaterRunsToo) {
  stage_t s;
  s.splitter->split_html("Price 100 200");
  s.splitter->split_html("12");
  EXPECT_EQ(s.words(), (words_t{"Price", "100"}));
  EXPECT_TRUE(s.splitter->last_numeric);
}

TEST(SplitTextStage, AtMost8192ItemsAPageDroppedNumbersIncluded) {
  stage_t s;
  std::string run;
  for (int i = 0; i < 8190; ++i) run += "w ";
  run += "1 2 ";  // items 8191 and 8192; the second is dropped but counts
  run += "last";
  s.splitter->split_html(run);
  s.splitter->split_html("later run");
  auto words = s.words();
  ASSERT_EQ(words.size(), 8191u);
  EXPECT_EQ(words.back(), "1");
  EXPECT_EQ(s.splitter->word_count, 8192);
}

TEST(SplitTextStage, FlushHandsTheChainsResultOver) {
  stage_t s;
  s.splitter->split_html("alpha beta");
  EXPECT_TRUE(s.splitter->result.empty());
  s.splitter->flush();
  EXPECT_EQ(s.splitter->result, (words_t{"alpha", "beta"}));
  EXPECT_EQ(s.splitter->sink->finished, 1);
}

}  // namespace
