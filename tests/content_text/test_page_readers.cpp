// The page text reader and the title and meta reader over the
// character-kind splitter: which text of a page becomes words, with which
// weight, and the "no meta" mark.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "content/categorizer_kvtlib/in_html_meta.h"
#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/split_text.h"
#include "word_sink.h"

namespace {

typedef split_text_t<word_sink_t, std::vector<std::string>> splitter_t;
typedef std::vector<std::string> words_t;
typedef std::vector<std::pair<std::string, float>> weighted_t;

// Reads a whole page in the constructor. The reader is gone afterwards, but the shared pointer
// keeps its splitter and sink for the checks, and the context lives as long as this object.
struct ws_run_t {
  word_context_t context;
  boost::shared_ptr<splitter_t> splitter;
  explicit ws_run_t(const std::string &page, std::map<std::string, std::string> settings = {}) {
    for (auto &kv : settings) context[kv.first] = kv.second;
    std::istringstream in(page);
    in_html_ws_t<splitter_t> reader(0, &context);
    reader.read(in);
    splitter = reader.splitter;
  }
  words_t words() const { return splitter->result; }
  // The words as the sink got them, each with the weight in force at that moment.
  weighted_t weighted() const { return splitter->sink->words; }
};

TEST(PageTextReader, VisibleTextOnly) {
  // Skipping is a flag and not a depth: in the nested case the style end tag already clears it, so
  // "y" is read although the script is still open. Words from a meta content come out in lower
  // case, while body text keeps its case. Meta tags are read even while text is being skipped.
  struct {
    const char *what;
    std::string page;
    words_t want;
  } cases[] = {
      {"script between body text", "<p>before</p><script>var x = 1;</script><p>after</p>", {"before", "after"}},
      {"style dropped", "<style>p { color: red }</style>text ", {"text"}},
      {"script ended by a style end tag", "<script>a b</style>seen ", {"seen"}},
      {"first end tag ends skipping", "<script><style>x</style>y</script>z ", {"y", "z"}},
      {"comments and CDATA ignored", "<!-- hidden -->shown <![CDATA[also hidden]]>", {"shown"}},
      {"prefix match: stylesheet element", "<stylesheet>hidden</stylesheet>", {}},
      {"unclosed script hides the rest", "a <script>b c d", {"a"}},
      {"meta content whatever its name", "<meta name=\"robots\" content=\"Follow Me\">", {"follow", "me"}},
      {"meta without name", "<meta content=\"Plain\">", {"plain"}},
      {"meta without content", "<meta name=\"x\">body ", {"body"}},
      {"meta inside a skipped script", "<script><meta content=\"inside\"></script>", {"inside"}},
      {"single-quoted content takes the next double-quoted value", "<meta content='skip' name=\"Taken\">", {"taken"}},
      {"content as the tail of a longer name", "<meta data-content=\"x\" content=\"y\">", {}},
      {"text keeps its case", "Hello World", {"Hello", "World"}},
      {"entities reach the splitter as written", "a&amp;b ", {"a", "&", "amp", ";", "b"}},
      {"last word of the page", "<p>end of page", {"end", "of", "page"}},
      {"empty page", "", {}},
  };
  for (auto &c : cases) EXPECT_EQ(ws_run_t(c.page).words(), c.want) << c.what;
}

// Tag events handed to the reader as they are: the tag tests read the
// start of the tag lowered and trimmed, however it reaches them.
TEST(PageTextReader, TagTestsReadTheTrimmedLoweredStart) {
  // Each tag is followed by the text "after", so the words show whether skipping is on, and the
  // weights show whether the tag was taken for a title start or end. Tags broken off too early,
  // such as "<met", must change nothing.
  struct {
    std::string tag;
    bool skip;
    std::vector<float> weights;  // set after the first 1.0
    words_t words;
  } cases[] = {
      {" \n<SCRIPT type=x>", true, {}, {}},
      {"\t</Script>", false, {}, {"after"}},
      {"<TITLE>", false, {100.0f}, {"after"}},
      {"  </title  ", false, {1.0f}, {"after"}},
      {"<META CONTENT=\"Big Word\">", false, {}, {"big", "word", "after"}},
      {"<met", false, {}, {"after"}},
      {"<titl ", false, {}, {"after"}},
      {"<", false, {}, {"after"}},
      {"", false, {}, {"after"}},
  };
  for (auto &c : cases) {
    word_context_t context;
    in_html_ws_t<splitter_t> reader(0, &context);
    std::istringstream empty("");
    // Reading an empty page first brings the reader to its working state, with the opening weight
    // of 1.0 already recorded.
    reader.read(empty);
    // Drops that opening weight, so only a weight set by the tag under test is compared.
    reader.splitter->sink->weights_set.clear();
    reader.isskip = false;
    // Goes past the tokenizer, which would have lowered the tag and would never deliver the
    // leading blanks.
    reader.on_html_event(c.tag, HTML_EVENT_TAG);
    EXPECT_EQ(reader.isskip, c.skip) << c.tag;
    reader.on_html_event("after", HTML_EVENT_TEXT);
    words_t words;
    for (auto &w : reader.splitter->sink->words) words.push_back(w.first);
    EXPECT_EQ(reader.splitter->sink->weights_set, c.weights) << c.tag;
    EXPECT_EQ(words, c.words) << c.tag;
  }
}

TEST(PageTextReader, TitleWordsWeightedAndHistoryResetAtBothEnds) {
  ws_run_t run("<html><head><TITLE>My Pets</TITLE></head><body>cats here</body>");
  // The weight is that of the moment a word is pushed, so both title words carry 100 and the body
  // words are back at 1.
  EXPECT_EQ(run.weighted(), (weighted_t{{"My", 100.0f}, {"Pets", 100.0f}, {"cats", 1.0f}, {"here", 1.0f}}));
  // Before the first word, at the title start and at its end.
  EXPECT_EQ(run.splitter->sink->weights_set, (std::vector<float>{1.0f, 100.0f, 1.0f}));
}

// Only a title end tag brings the weight back. The paragraph end tag in between does not, so "b"
// and "c" keep 100.
TEST(PageTextReader, UnclosedTitleWeightsTheRestOfThePage) {
  ws_run_t run("<title>a</p>b c");
  EXPECT_EQ(run.weighted(), (weighted_t{{"a", 100.0f}, {"b", 100.0f}, {"c", 100.0f}}));
}

TEST(PageTextReader, TitleInsideAScriptStillSetsTheWeight) {
  // The tokenizer reports the quoted title as a tag like any other. It sets the weight while text
  // is skipped; the script end tag then turns skipping off but leaves the weight, so "x" and "y"
  // get 100.
  ws_run_t run("<script>document.write('<title>')</script>x y");
  EXPECT_EQ(run.weighted(), (weighted_t{{"x", 100.0f}, {"y", 100.0f}}));
}

TEST(PageTextReader, SettingsReachTheSplitter) {
  // With the symbol setting the hyphen separates words and is itself dropped.
  EXPECT_EQ(ws_run_t("<p>x-ray abc</p>", {{"split", "symbol"}}).words(), (words_t{"x", "ray", "abc"}));
  // Widening also turns letters into capitals: "ab" becomes the full-width "ＡＢ". Digits are
  // widened too.
  EXPECT_EQ(ws_run_t("<p>ab 12</p>", {{"han2zen", "true"}}).words(), (words_t{"ＡＢ", "１２"}));
}

// The first place where the name occurs decides. If it is not preceded by a blank or tab, the
// answer is empty and a later, proper attribute is not tried. Otherwise the value is the next
// double-quoted text, even if that belongs to another attribute. An empty answer can therefore
// mean a missing attribute, an unclosed quote or a value that really is empty.
TEST(ParseAttribute, FirstOccurrenceOnly) {
  struct {
    std::string text, name, want;
  } cases[] = {
      {"<meta name=\"k\" content=\"v\">", "content", "v"},
      {"<meta content=\"v\" name=\"k\">", "name", "k"},
      {"content=\"v\"", "content", ""},                            // at the very start
      {"<meta data-content=\"x\" content=\"y\">", "content", ""},  // preceded by a hyphen
      {"<meta\tcontent=\"tab\">", "content", "tab"},
      {"<meta content=unquoted name=\"n\">", "content", "n"},  // the next double-quoted text
      {"<meta content=\"open>", "content", ""},
      {"<meta content=>", "content", ""},
      {"<meta name=\"\">", "name", ""},
  };
  for (auto &c : cases) EXPECT_EQ(html_parse_attribute(c.text, c.name), c.want) << c.text;
}

// Like ws_run_t, but for the title and meta reader. The stream is a member so that its position
// and state can still be checked after the reader has finished.
struct meta_run_t {
  word_context_t context;
  boost::shared_ptr<splitter_t> splitter;
  std::istringstream in;
  explicit meta_run_t(const std::string &page, std::map<std::string, std::string> settings = {}) : in(page) {
    for (auto &kv : settings) context[kv.first] = kv.second;
    in_html_meta_t<splitter_t> reader(0, &context);
    reader.read(in);
    splitter = reader.splitter;
  }
  // Reads the sink and not the splitter's result: a page without meta text is expected to push
  // nothing.
  words_t pushed() const {
    words_t out;
    for (auto &w : splitter->sink->words) out.push_back(w.first);
    return out;
  }
};

TEST(TitleMetaReader, TitleKeywordsAndDescription) {
  // Words come out as title, keywords, description, in lower case and with repeats kept: "pets"
  // appears twice in the first case. The title alone does not count: without text from keywords or
  // description its words are held back too. A later keywords tag replaces the earlier one, so an
  // empty second one brings back the "no meta" mark.
  struct {
    const char *what;
    std::string page;
    words_t want;
    // Whether the page is expected to be marked as having neither keywords nor description text.
    bool no_meta;
  } cases[] = {
      {"the full head",
       "<html><head><title>My Pets</title><meta name=\"Keywords\" content=\"Cats, Dogs\">"
       "<meta name=\"description\" content=\"All about pets\"></head></html>",
       {"my", "pets", "cats", "dogs", "all", "about", "pets"},
       false},
      {"title only", "<title>Just a title</title>", {}, true},
      {"nothing", "<p>body text</p>", {}, true},
      {"keywords only", "<meta name=\"keywords\" content=\"solo\">", {"solo"}, false},
      {"attribute order", "<meta content=\"swapped\" name=\"description\">", {"swapped"}, false},
      {"unquoted name", "<meta name=keywords content=\"lost\">", {}, true},
      {"single-quoted values", "<meta name='keywords' content='lost'>", {}, true},
      {"longer attribute name", "<meta itemname=\"keywords\" content=\"lost\">", {}, true},
      {"later keywords win, even empty",
       "<meta name=\"keywords\" content=\"first\"><meta name=\"keywords\" content=\"\">",
       {},
       true},
      {"digits and capitals never reach the sink",
       "<meta name=\"keywords\" content=\"top 10 tips it's\">",
       {"top", "tips", "it's"},
       false},
      {"title without end tag",
       "<title>a <b>b</b> c<meta name=\"keywords\" content=\"k\">",
       {"a", "b", "c", "k"},
       false},
      {"body text is not read", "<meta name=\"keywords\" content=\"k\"><p>body</p>", {"k"}, false},
  };
  for (auto &c : cases) {
    meta_run_t run(c.page);
    EXPECT_EQ(run.pushed(), c.want) << c.what;
    EXPECT_EQ(run.context["no-meta-keywords"], c.no_meta ? "yes" : "") << c.what;
    // The sink is finished exactly once when words were pushed, and not at all for a page marked
    // "no meta".
    EXPECT_EQ(run.splitter->sink->finished, c.no_meta ? 0 : 1) << c.what;
    // The stream stands at its start with its state cleared.
    EXPECT_TRUE(run.in.good()) << c.what;
    // Another reader can then take the same page from this stream. The check on good() comes
    // first, since tellg gives -1 on a failed stream.
    EXPECT_EQ(run.in.tellg(), 0) << c.what;
  }
}

TEST(TitleMetaReader, WidensWordsWithHan2zenAndUsesWeightOne) {
  meta_run_t run("<meta name=\"keywords\" content=\"abc\">", {{"han2zen", "true"}});
  EXPECT_EQ(run.splitter->sink->words, (weighted_t{{"ＡＢＣ", 1.0f}}));
  // The weight of 1.0 is there without any weight having been set, unlike in the page text reader,
  // which sets 1.0 before its first word.
  EXPECT_TRUE(run.splitter->sink->weights_set.empty());
}

}  // namespace
