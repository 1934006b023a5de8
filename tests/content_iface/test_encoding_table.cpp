// Real pages re-encoded without their charset declaration, read by the
// single-language handle of the page's language and by a multi-language
// handle, against uchardet on the same bytes: wherever uchardet's answer
// reads the page right, the handles' reading must give the same words.
// The table of who read what is printed (KVT1_ENCODING_TABLE=1 prints it
// on success too).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/chinese_char.h"
#include "content/preprocessor_kvtlib/config.h"
#include "content/preprocessor_kvtlib/extra_handle.h"
#include "content/preprocessor_kvtlib/strip_html.h"
#include "support/content_pages.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/text_diff.h"

namespace {

namespace pages = kvt1test::pages;
namespace files = kvt1test::files;
using kvt1test::program_result;

const char kUchardet[] = "/usr/bin/uchardet";
const char kIconv[] = "/usr/bin/iconv";
const char *const kMultiLanguages[] = {"de", "en", "es", "fr", "ja", "ru", "zh"};

// A single-language handle set up as its begin would, without a database:
// what the conversion reads of it is its language and its settings.
std::unique_ptr<kvt1_extra_handle_impl_t> language_handle(const std::string &lang) {
  std::unique_ptr<kvt1_extra_handle_impl_t> h(new kvt1_extra_handle_impl_t());
  h->lang = lang;
  std::map<std::string, std::string> values = config_t::make_config_value(nullptr, "", lang);
  h->settings.insert(values.begin(), values.end());
  return h;
}

std::string words_of(const std::string &utf8) {
  std::string words;
  extra1_strip_utf8(utf8, words);
  return words;
}

/* Under "zh" the handles map traditional characters to simplified ones
 * where the text calls for it; both readings are compared with every
 * traditional character mapped. */
std::string as_handle_reads(const std::string &words, const std::string &lang) {
  return lang == "zh" ? chinese_char_t::convert_to_kantaiji(words) : words;
}

class EncodingTable : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = files::make_temp_dir("kvt1_encoding_table_XXXXXX");
    ASSERT_EQ(::access(kUchardet, X_OK), 0) << "uchardet is in scripts/packages.txt";
    for (const char *lang : kMultiLanguages) multi_.handles[lang] = language_handle(lang).release();
  }
  void TearDown() override {
    for (auto &h : multi_.handles) delete h.second;
    multi_.handles.clear();
    files::remove_tree(dir_);
  }
  program_result run(const char *program, const std::vector<std::string> &args, const std::string &input) {
    return kvt1test::run_program(program, args, input, dir_);
  }
  std::string dir_;
  kvt1_extra_handle_m_impl_t multi_;
};

// uchardet's names are iconv's, but for a few.
std::string iconv_name(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
  if (answer == "IBM866") return "CP866";
  return answer;
}

TEST_F(EncodingTable, HandlesReadWhatUchardetReads) {
  const struct {
    const char *page, *lang, *encoding;
    size_t cut;  // bytes dropped from the end of the encoded page (0: none)
  } cases[] = {
      {"apa.ja", "ja", "EUC-JP", 0},           {"ch08.ja", "ja", "EUC-JP", 0},
      {"apa.ja", "ja", "SHIFT_JIS", 0},        {"ch08.ja", "ja", "SHIFT_JIS", 0},
      {"apa.ja", "ja", "ISO-2022-JP", 0},      {"ch08.ja", "ja", "ISO-2022-JP", 0},
      {"apa.zh-cn", "zh", "GB18030", 0},       {"apa.zh-cn", "zh", "GB2312", 0},
      {"apa.zh-tw", "zh", "BIG5", 0},          {"upload.ru", "ru", "WINDOWS-1251", 0},
      {"checkit.ru", "ru", "WINDOWS-1251", 0}, {"upload.ru", "ru", "KOI8-R", 0},
      {"checkit.ru", "ru", "KOI8-R", 0},       {"apa.de", "de", "ISO-8859-1", 0},
      {"ch08.de", "de", "ISO-8859-1", 0},      {"apa.de", "de", "ISO-8859-2", 0},
      {"apa.fr", "fr", "ISO-8859-1", 0},       {"ch08.fr", "fr", "ISO-8859-1", 0},
      {"apa.es", "es", "ISO-8859-1", 0},
  };
  std::string table = "page        encoding       uchardet       single multi\n";
  bool any_failed = false;
  struct tally_t {
    int rows = 0, uchardet = 0, single = 0, multi = 0;
  };
  std::map<std::string, tally_t> per_encoding;
  for (const auto &c : cases) {
    const std::string label = std::string(c.page) + " " + c.encoding;
    const std::string original = pages::undeclared(pages::read(std::string(c.page) + ".html"));
    ASSERT_FALSE(original.empty()) << label;
    const program_result encoded = run(kIconv, {"-c", "-f", "UTF-8", "-t", c.encoding}, original);
    ASSERT_FALSE(encoded.out.empty()) << label << encoded.err;
    const std::string bytes = encoded.out.substr(0, encoded.out.size() - c.cut);
    // The page as it survived the encoding: what a right reading gives.
    const std::string truth =
        as_handle_reads(words_of(run(kIconv, {"-f", c.encoding, "-t", "UTF-8"}, bytes).out), c.lang);
    const std::string answer = iconv_name(run(kUchardet, {}, bytes).out);
    const std::string oracle = as_handle_reads(words_of(run(kIconv, {"-f", answer, "-t", "UTF-8"}, bytes).out), c.lang);

    std::string single_text;
    language_handle(c.lang)->convert_page(bytes, &single_text);
    const std::string single = as_handle_reads(words_of(single_text), c.lang);
    const std::string multi = as_handle_reads(words_of(multi_.convert_page(bytes)), c.lang);

    const bool oracle_right = !truth.empty() && oracle == truth;
    tally_t &t = per_encoding[c.encoding];
    ++t.rows;
    t.uchardet += oracle_right;
    t.single += single == truth;
    t.multi += multi == truth;
    char line[160];
    std::snprintf(line, sizeof line, "%-11s %-14s %-14s %-6s %s\n", c.page, c.encoding,
                  (answer + (oracle_right ? "" : "(wrong)")).c_str(), single == truth ? "right" : "WRONG",
                  multi == truth ? "right" : "WRONG");
    table += line;
    if (!oracle_right) continue;  // only where uchardet reads the page right is it the oracle
    EXPECT_TRUE(kvt1test::same_text(single, oracle))
        << label << ": the single-language handle reads other words than uchardet";
    EXPECT_TRUE(kvt1test::same_text(multi, oracle))
        << label << ": the multi-language handle reads other words than uchardet";
    any_failed = any_failed || single != oracle || multi != oracle;
  }
  table += "per encoding: rows uchardet single multi\n";
  for (const auto &e : per_encoding) {
    char line[120];
    std::snprintf(line, sizeof line, "  %-14s %d %d %d %d\n", e.first.c_str(), e.second.rows, e.second.uchardet,
                  e.second.single, e.second.multi);
    table += line;
  }
  const char *print = std::getenv("KVT1_ENCODING_TABLE");
  if (any_failed || (print && std::string(print) == "1")) std::fputs(table.c_str(), stdout);
}

// A page cut inside a stateful encoding's escape sequence still reads as
// that encoding up to the cut, not as Latin letters of another candidate.
TEST_F(EncodingTable, PageCutInsideAnEscapeSequence) {
  const std::string original = pages::undeclared(pages::read("apa.ja.html"));
  const std::string whole = run(kIconv, {"-c", "-f", "UTF-8", "-t", "ISO-2022-JP"}, original).out;
  ASSERT_FALSE(whole.empty());
  // Cut after the first byte of the last escape into a double-byte set.
  const size_t escape = whole.rfind("\x1B$B");
  ASSERT_NE(escape, std::string::npos);
  const std::string bytes = whole.substr(0, escape + 2);
  const std::string truth = words_of(run(kIconv, {"-f", "ISO-2022-JP", "-t", "UTF-8"}, bytes).out);
  ASSERT_FALSE(truth.empty());
  std::string single_text;
  language_handle("ja")->convert_page(bytes, &single_text);
  EXPECT_EQ(words_of(single_text), truth);
  EXPECT_EQ(words_of(multi_.convert_page(bytes)), truth);
}

}  // namespace
