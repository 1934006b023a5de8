// Real pages of the Debian Reference through the page text reader and the
// character-kind splitter, with each language's default settings, against
// word lists taken once and checked in (pages/*.words; see page_fixture.h
// for how they are made).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/in_html_meta.h"
#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/split_text.h"
#include "page_fixture.h"
#include "word_sink.h"

namespace {

typedef split_text_t<word_sink_t, std::vector<std::string>> splitter_t;
typedef std::vector<std::string> words_t;

words_t page_words(const std::string &page, const std::string &han2zen, const std::string &split) {
  word_context_t context;
  context["han2zen"] = han2zen;
  context["split"] = split;
  std::istringstream in(read_page(page));
  in_html_ws_t<splitter_t> reader(0, &context);
  reader.read(in);
  return reader.splitter->result;
}

bool has(const words_t &words, const std::string &word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(RealPages, VisibleTextGivesTheReferenceWords) {
  struct {
    std::string page, han2zen, split, reference, present, absent;
  } cases[] = {
      // English: widened by kind; German and French: split at symbols.
      {"apa.en.html", "true", "kind", "apa.en.words", "ＤＥＢＩＡＮ", "debian"},
      {"ch08.en.html", "true", "kind", "ch08.en.words", "ＬＯＣＡＬＥ", "class"},
      {"apa.de.html", "false", "symbol", "apa.de.words", "Debian", "navheader"},
      {"apa.fr.html", "false", "symbol", "apa.fr.words", "Debian", "stylesheet"},
  };
  for (auto &c : cases) {
    const words_t words = page_words(c.page, c.han2zen, c.split);
    EXPECT_GT(words.size(), 100u) << c.page;
    EXPECT_EQ(words, reference_words(c.reference, words)) << c.page;
    EXPECT_TRUE(has(words, c.present)) << c.page;
    EXPECT_FALSE(has(words, c.absent)) << c.page;  // markup never becomes words
  }
}

TEST(RealPages, DocumentsWithoutMetaKeywordsAreMarked) {
  for (const char *page : {"apa.en.html", "apa.ja.html", "ch08.en.html"}) {
    word_context_t context;
    std::istringstream in(read_page(page));
    in_html_meta_t<splitter_t> reader(0, &context);
    reader.read(in);
    EXPECT_EQ(context["no-meta-keywords"], "yes") << page;
    EXPECT_TRUE(reader.splitter->sink->words.empty()) << page;
  }
}

}  // namespace
