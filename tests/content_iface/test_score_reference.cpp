// Every score the content check computes for the real pages, against a
// reference taken once and checked in (pages/scores.ref): the categoriser's
// full ranking with each score's exact bits, for whole pages, short pages
// that the classifier replays and the title-weighted text; and the answer
// of single- and multi-language handles for raw pages in UTF-8 and, without
// a declared charset, in each language's own encoding. A change that only
// makes the check faster must leave every line as it is. With
// KVT1_WRITE_REFERENCE=1 in the environment the file is written instead.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content_site.h"
#include "kvt1.h"
#include "support/content_pages.h"
#include "support/temp_dir.h"

namespace {

namespace site = content_site;
namespace files = kvt1test::files;

const char *const kPages[] = {"apa.de",  "ch08.de", "apa.en",  "ch08.en",   "apa.fr",
                              "ch08.fr", "apa.ja",  "ch08.ja", "apa.zh-cn", "apa.zh-tw"};

std::string reference_path() { return std::string(KVT1_SOURCE_DIR) + "/tests/content_iface/pages/scores.ref"; }

std::string hex(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// The first n words of a text.
std::string first_words(const std::string &text, size_t n) {
  std::istringstream in(text);
  std::string out, w;
  for (size_t i = 0; i < n && in >> w; ++i) out += (out.empty() ? "" : " ") + w;
  return out;
}

class ScoreReference : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(files::make_temp_dir("kvt1_scores_XXXXXX"));
    site::write_site(*dir_, "de,en,fr,ja,zh");
  }
  static void TearDownTestSuite() {
    files::remove_tree(*dir_);
    delete dir_;
  }

  // The categoriser's ranking of a text under a language's default settings.
  static void rank(const std::string &code, const std::string &label, const std::string &text, const char *html,
                   std::vector<std::string> *lines) {
    std::unique_ptr<uc_simple_categorizer_t> c(uc_simple_categorizer_t::create());
    UcDebug debug;
    c->initialize(*dir_ + "/db/classifier/" + code + "_db", true, debug);
    context_t s;
    std::map<std::string, std::string> values = config_t::make_config_value(nullptr, "", code);
    s.insert(values.begin(), values.end());
    if (html) s["html"] = html;
    s["input_string"] = text;
    const category_result_list r = c->exec_categorizer_classify(&s, debug);
    std::string line = "rank " + code + " " + label + ":";
    for (const auto &set : r)
      for (const auto &entry : set.second) line += " " + entry.second + "=" + hex(entry.first);
    lines->push_back(line);
    c->finalize(debug);
  }

  // A handle's answer for a raw page.
  static void answer(HCTE h, const std::string &label, const std::string &page, std::vector<std::string> *lines) {
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    const int rc = kvt1_extra1_check_contents(h, page.c_str(), 0, &r);
    std::string line = "check " + label + ": rc=" + std::to_string(rc) + " count=" + std::to_string(r.count);
    if (rc == 0 && r.count == 1)
      line += " category=" + std::to_string(r.category[0]) + " score=" + std::to_string(r.score[0]);
    lines->push_back(line);
  }

  static std::string *dir_;
};
std::string *ScoreReference::dir_ = nullptr;

TEST_F(ScoreReference, EveryPageScoresAsItDid) {
  std::vector<std::string> lines;
  for (const auto &l : site::languages()) {
    for (const char *name : kPages) {
      const std::string text = site::handle_text(site::page(name));
      rank(l.code, name, text, nullptr, &lines);
      // 1-49 and 50-99 words: the classifier replays the page.
      rank(l.code, std::string(name) + "/30", first_words(text, 30), nullptr, &lines);
      rank(l.code, std::string(name) + "/70", first_words(text, 70), nullptr, &lines);
      // The raw page: its title is weighted, its meta texts read.
      rank(l.code, std::string(name) + "/raw", site::page(name), nullptr, &lines);
      rank(l.code, std::string(name) + "/meta", site::page(name), "metakeyword", &lines);
    }
  }
  struct {
    const char *lang;  // null: a multi-language handle
    const char *label;
    const char *page, *encoding;  // encoding null: the page as it is
  } checks[] = {
      {"en", "en apa.en", "apa.en", nullptr},
      {"en", "en ch08.en", "ch08.en", nullptr},
      {"de", "de ch08.de", "ch08.de", nullptr},
      {"fr", "fr apa.fr", "apa.fr", nullptr},
      {"ja", "ja ch08.ja", "ch08.ja", nullptr},
      {"ja", "ja ch08.ja euc-jp", "ch08.ja", "EUC-JP"},
      {"ja", "ja apa.ja shift_jis", "apa.ja", "SHIFT_JIS"},
      {"zh", "zh apa.zh-cn gb2312", "apa.zh-cn", "GB2312"},
      {"zh", "zh apa.zh-tw big5", "apa.zh-tw", "BIG5"},
      {"de", "de apa.de latin1", "apa.de", "ISO-8859-1"},
      {nullptr, "multi apa.en", "apa.en", nullptr},
      {nullptr, "multi ch08.fr", "ch08.fr", nullptr},
      {nullptr, "multi ch08.ja", "ch08.ja", nullptr},
      {nullptr, "multi apa.de latin1", "apa.de", "ISO-8859-1"},
      {nullptr, "multi ch08.fr latin1", "ch08.fr", "ISO-8859-1"},
      {nullptr, "multi ch08.ja euc-jp", "ch08.ja", "EUC-JP"},
      {nullptr, "multi apa.ja shift_jis", "apa.ja", "SHIFT_JIS"},
      {nullptr, "multi apa.zh-cn gb2312", "apa.zh-cn", "GB2312"},
      {nullptr, "multi apa.zh-tw big5", "apa.zh-tw", "BIG5"},
  };
  for (const auto &c : checks) {
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, c.lang, &h), 0) << c.label;
    std::string page = site::page(c.page);
    if (c.encoding) page = kvt1test::pages::encode(kvt1test::pages::undeclared(page), c.encoding);
    ASSERT_FALSE(page.empty()) << c.label;
    // Twice: a second page on the same handle meets what the first left.
    answer(h, c.label, page, &lines);
    answer(h, std::string(c.label) + " again", page, &lines);
    EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  }

  const char *write = std::getenv("KVT1_WRITE_REFERENCE");
  if (write && std::string(write) == "1") {
    std::ofstream out(reference_path(), std::ios::binary | std::ios::trunc);
    for (const auto &line : lines) out << line << '\n';
    return;
  }
  std::vector<std::string> want;
  std::ifstream in(reference_path(), std::ios::binary);
  for (std::string line; std::getline(in, line);) want.push_back(line);
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
}

}  // namespace
