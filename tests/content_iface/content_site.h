/* A content configuration for tests: kvt1.conf, one uc.conf and one hash
 * database per language, trained by the test trainer on the real pages
 * under tests/content_text/pages. Each language's database knows two
 * categories, one page each; their numbers tell which language's handle
 * answered. Header-only; needs the content library's static code. */
#ifndef KVT1_TEST_CONTENT_SITE_H
#define KVT1_TEST_CONTENT_SITE_H

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "content/preprocessor_kvtlib/config.h"
#include "content/preprocessor_kvtlib/strip_html.h"
#include "support/content_db_writer.h"
#include "support/content_pages.h"
#include "support/content_words.h"

namespace content_site {

typedef std::vector<std::string> words_t;

struct language_t {
  const char *code;
  int base;              // category numbers: base + 1 and base + 2
  const char *pages[2];  // the pages of the two categories, as in tests/content_text/pages
};
/* Languages with checked-in pages; the Chinese pages are one text in its
 * simplified and its traditional form, so they tell only that the "zh"
 * handle answered. */
inline const std::vector<language_t> &languages() {
  static const std::vector<language_t> all = {{"de", 20, {"apa.de", "ch08.de"}},
                                              {"en", 10, {"apa.en", "ch08.en"}},
                                              {"fr", 30, {"apa.fr", "ch08.fr"}},
                                              {"ja", 40, {"apa.ja", "ch08.ja"}},
                                              {"zh", 50, {"apa.zh-cn", "apa.zh-tw"}}};
  return all;
}
inline const language_t &language(const std::string &code) {
  for (const language_t &l : languages())
    if (code == l.code) return l;
  throw std::runtime_error("no test language " + code);
}
/* The category number of page i (0 or 1) of a language. */
inline int number_of(const std::string &code, int i) { return language(code).base + 1 + i; }

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}
/* A checked-in page by its name without ".html". */
inline std::string page(const std::string &name) { return kvt1test::pages::read(name + ".html"); }
/* Page i of a language. */
inline std::string page(const std::string &code, int i) { return page(language(code).pages[i]); }

/* The words of a page that hold a byte above ASCII: the Japanese text of
 * the Japanese pages, whose commands and names would make their language
 * detected as English. */
inline std::string non_ascii_words(const std::string &raw) {
  std::string p = raw, words, out;
  extra1_strip_html(p, words);
  std::istringstream in(words);
  std::string w;
  while (in >> w) {
    bool high = false;
    for (unsigned char c : w) high = high || c >= 0x80;
    if (!high) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

/* What the handle's categoriser reads for a page: its stripped words,
 * repeated to at least 8,192 bytes. */
inline std::string handle_text(const std::string &raw) {
  std::string p = raw, words;
  extra1_strip_html(p, words);
  while (!words.empty() && words.size() < 8192) words = words + " " + words;
  return words;
}

/* The words the categoriser's pipeline pushes for that text under the
 * language's default settings. */
inline words_t pipeline_words(const std::string &code, const std::string &text) {
  context_t s;
  std::map<std::string, std::string> values = config_t::make_config_value(nullptr, "", code);
  s.insert(values.begin(), values.end());
  return kvt1test::pipeline_words(s, text);
}

inline void make_dirs(const std::string &path) {
  std::string at;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    at += part + "/";
    ::mkdir(at.c_str(), 0755);
  }
}

inline void write(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string uc_conf(const std::string &code, int base, const std::string &name) {
  return "[common]\nlang=" + code + "\ndbpath=classifier/\nname=" + name +
         "\n[category]\none=" + std::to_string(base + 1) + "\ntwo=" + std::to_string(base + 2) + "\n";
}

/* Writes <dir>/kvt1.conf (DB_PATH=<dir>/db, EXTRA_DL_LANG=extra_dl_lang)
 * and every language's uc.conf.<code> and database <code>_db. */
inline void write_site(const std::string &dir, const std::string &extra_dl_lang) {
  namespace cdb = kvt1test::content_db;
  make_dirs(dir + "/db/classifier");
  for (const language_t &l : languages()) {
    std::vector<cdb::document_t> docs;
    docs.push_back({"one", pipeline_words(l.code, handle_text(page(l.pages[0])))});
    docs.push_back({"two", pipeline_words(l.code, handle_text(page(l.pages[1])))});
    const std::string name = std::string(l.code) + "_db";
    cdb::write_database(dir + "/db/classifier/" + name, cdb::train({"one", "two"}, docs, 200003),
                        cdb::layout_t::container);
    write(dir + "/db/classifier/uc.conf." + l.code, uc_conf(l.code, l.base, name));
  }
  write(dir + "/kvt1.conf", "DB_PATH=" + dir + "/db\nEXTRA_DL_LANG=" + extra_dl_lang + "\n");
}

}  // namespace content_site

#endif
