// Which language's database answers a real page: a multi-language handle
// over the databases of seven languages, each knowing one category per
// documentation family of its own language only (numbered by language, so
// the answer tells which database gave it), asked with the raw pages of
// Debian's HTML documentation in those languages. A page must be answered
// from its own language's database: any other answers it from words its
// categories were never trained on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/content_db_writer.h"
#include "support/doc_pages.h"
#include "support/temp_dir.h"

namespace {

namespace cdb = kvt1test::content_db;
namespace files = kvt1test::files;

/* The handle languages, in the order that numbers their categories. */
const char *const kLanguages[] = {"de", "en", "es", "fr", "ja", "ru", "zh"};
const char *const kFamilies[] = {"reference", "faq", "guide"};

/* The handle language of a detector code: both Chinese forms are "zh". */
std::string handle_language(const std::string &code) { return code.compare(0, 2, "zh") == 0 ? "zh" : code; }

std::string family_of(const std::string &package) {
  if (package.find("reference") != std::string::npos) return "reference";
  if (package.find("faq") != std::string::npos) return "faq";
  return "guide";
}

std::vector<std::string> stripped_words(const std::string &page) {
  char *out = nullptr;
  std::vector<std::string> words;
  if (kvt1_extra1_strip_html(nullptr, page.c_str(), 0, &out) != 0 || !out) return words;
  std::istringstream in(out);
  for (std::string w; in >> w;) words.push_back(w);
  std::free(out);
  return words;
}

struct page_t {
  std::string path, lang, family, bytes;
};

class RealPageLanguages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new std::vector<page_t>;
    for (const auto &set : kvt1test::doc_pages::sets()) {
      const std::vector<std::string> paths = kvt1test::doc_pages::pages_of(set);
      ASSERT_FALSE(paths.empty()) << "no pages in " << set.dir << ": is " << set.package << " installed?";
      for (const std::string &p : paths)
        pages_->push_back({p, handle_language(set.lang), family_of(set.package), files::read_file(p)});
    }
    dir_ = new std::string(files::make_temp_dir("kvt1_iface_langs_XXXXXX"));
    ASSERT_EQ(0, mkdir((*dir_ + "/classifier").c_str(), 0755));
    const std::vector<std::string> families(std::begin(kFamilies), std::end(kFamilies));
    for (size_t l = 0; l < sizeof kLanguages / sizeof *kLanguages; ++l) {
      // Each family's first two pages of the language train its category.
      std::vector<cdb::document_t> docs;
      std::map<std::string, int> taken;
      for (const page_t &p : *pages_) {
        if (p.lang != kLanguages[l] || taken[p.family] >= 2) continue;
        ++taken[p.family];
        docs.push_back({p.family, stripped_words(p.bytes)});
      }
      const std::string name = std::string(kLanguages[l]) + "_db";
      cdb::write_database(*dir_ + "/classifier/" + name, cdb::train(families, docs, 200003), cdb::layout_t::container);
      std::ofstream conf(*dir_ + "/classifier/uc.conf." + kLanguages[l]);
      conf << "[common]\nlang=" << kLanguages[l] << "\ndbpath=classifier/\nname=" << name << "\n[category]\n";
      for (size_t f = 0; f < families.size(); ++f) conf << families[f] << "=" << number_of(l, f) << "\n";
    }
    std::ofstream(*dir_ + "/kvt1.conf") << "DB_PATH=" << *dir_ << "\nEXTRA_DL_LANG=de,en,es,fr,ja,ru,zh\n";
  }
  static void TearDownTestSuite() {
    if (dir_) files::remove_tree(*dir_);
    delete dir_;
    delete pages_;
    dir_ = nullptr;
    pages_ = nullptr;
  }
  static int number_of(size_t language, size_t family) { return int(100 * (language + 1) + family + 1); }
  /* The language whose database gave a category; "" for none. */
  static std::string language_of(int category) {
    const size_t l = size_t(category / 100);
    return l >= 1 && l <= sizeof kLanguages / sizeof *kLanguages ? kLanguages[l - 1] : "";
  }

  static std::string *dir_;
  static std::vector<page_t> *pages_;
};
std::string *RealPageLanguages::dir_ = nullptr;
std::vector<page_t> *RealPageLanguages::pages_ = nullptr;

// Per language, the share of its pages answered from its own database,
// printed as a table; each at least 90% (a few pages are still mostly
// English where the detector reads them).
TEST_F(RealPageLanguages, MultiLanguageHandleAnswersFromThePagesOwnDatabase) {
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_extra1_begin2(dir_->c_str(), 0, nullptr, &h));
  struct tally_t {
    size_t own = 0, pages = 0;
    std::map<std::string, size_t> others;
    std::string wrong;
  };
  std::map<std::string, tally_t> tally;
  for (const page_t &p : *pages_) {
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(0, kvt1_extra1_check_contents(h, p.bytes.c_str(), 0, &r)) << p.path;
    const std::string got = r.count == 1 ? language_of(r.category[0]) : std::string();
    tally_t &t = tally[p.lang];
    ++t.pages;
    if (got == p.lang) {
      ++t.own;
      continue;
    }
    ++t.others[got.empty() ? "none" : got];
    t.wrong += " " + p.path.substr(p.path.rfind('/') + 1) + "->" + (got.empty() ? "none" : got);
  }
  EXPECT_EQ(0, kvt1_extra1_end(h, 0));
  std::printf("  lang  own/pages  answered elsewhere\n");
  for (const auto &kv : tally) {
    std::string elsewhere;
    for (const auto &o : kv.second.others) elsewhere += " " + o.first + ":" + std::to_string(o.second);
    std::printf("  %-5s %4zu/%-4zu %s\n", kv.first.c_str(), kv.second.own, kv.second.pages, elsewhere.c_str());
    EXPECT_GE(kv.second.own * 10, kv.second.pages * 9) << kv.first << ":" << kv.second.wrong;
  }
  EXPECT_EQ(sizeof kLanguages / sizeof *kLanguages, tally.size());
}

}  // namespace
