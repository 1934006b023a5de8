// Character-kind and symbol splitting, the word and field cutters, and
// the splitter stage's rules for numbers, widening and the word cap.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/split_text.h"
#include "page_fixture.h"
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

// The items of a run as the cut text and the field splitter give them.
words_t items_of_cut_text(const std::string &text, bool symbol) {
  const std::string cut = symbol ? split_symbols(text) : split_kind(text);
  words_t out;
  for (auto &f : _split_csv<words_t, std::string>(cut.cbegin(), cut.cend(), ' ', 0))
    if (!f.empty()) out.push_back(f);
  return out;
}

TEST(SplitItemsInPlace, SameItemsAsTheCutText) {
  const std::string texts[] = {
      "Tokyo東京タワー2024年",
      "abc, def  x-ray\tA.B\n",
      "café ＡＢＣ１２３ ﾃｽﾄです",
      "Привет,мир 𠀀字 한국어abc",
      "   ",
      "",
      "@[`{\x7F~",
      "ひらがなカタカナ漢字 ー・々",
      std::string("a\0 b", 4),
  };
  for (const std::string &t : texts)
    for (bool symbol : {false, true}) {
      std::vector<std::pair<size_t, size_t>> items;
      const bool in_place = split_items_in_place(t, symbol, &items);
      // Only a NUL under split by kind sends a well-formed run to the cut.
      EXPECT_EQ(in_place, symbol || t.find('\0') == std::string::npos) << t;
      if (!in_place) continue;
      words_t got;
      for (auto &i : items) got.push_back(t.substr(i.first, i.second - i.first));
      EXPECT_EQ(got, items_of_cut_text(t, symbol)) << t << " symbol=" << symbol;
    }
  // Text that decoding would change is left to the cut.
  for (const std::string &bad : {std::string("ab\xC3"), std::string("\xC0\xAFx"), std::string("\xED\xA0\x80"),
                                 std::string("\xF5\x80\x80\x80"), std::string("x\x80y")}) {
    std::vector<std::pair<size_t, size_t>> items;
    EXPECT_FALSE(split_items_in_place(bad, true, &items)) << testing::PrintToString(bad);
    EXPECT_FALSE(split_items_in_place(bad, false, &items)) << testing::PrintToString(bad);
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

// Every text run of real pages and some malformed ones, through the stage:
// the words are those of the cut text's items under the stage's rules.
TEST(SplitTextStage, RunsOfRealPagesGiveTheItemsOfTheCutText) {
  std::vector<std::string> runs = {"ab\xC3 x", "\xC0\xAF 1 2", "Price 100", "200 x", std::string("a\0 b\0c 7", 9)};
  for (const char *name : {"apa.en.html", "ch08.ja.html", "apa.zh-tw.html", "checkit.ru.html", "apa.de.html"}) {
    std::istringstream page(read_page(name));
    for (std::string w; page >> w;) runs.push_back(w);
  }
  for (auto settings : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"split", "symbol"}},
                        std::map<std::string, std::string>{{"han2zen", "true"}}}) {
    stage_t s(settings);
    words_t want;
    bool last_numeric = false;
    int count = 0;
    for (const std::string &run : runs) {
      s.splitter->split_html(run);
      for (const std::string &item : items_of_cut_text(run, s.splitter->symbol)) {
        if (++count > splitter_t::max_words) break;
        const bool numeric = item.find_first_not_of("0123456789") == std::string::npos;
        if (numeric && last_numeric) continue;
        last_numeric = numeric;
        // The sink cuts at line feeds, carriage returns and spaces.
        std::string piece;
        for (char c : (s.splitter->han2zen ? half2full(item) : item) + " ") {
          if (c != '\n' && c != '\r' && c != ' ') {
            piece += c;
          } else if (!piece.empty()) {
            want.push_back(piece);
            piece.clear();
          }
        }
      }
    }
    EXPECT_EQ(s.words(), want);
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
