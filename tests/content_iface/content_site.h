/* A content configuration for tests: kvt1.conf, one uc.conf and one hash
 * database per language, trained by the test trainer on the real pages
 * under tests/content_text/pages. Each language's database knows the two
 * documents "apa" and "ch08"; their numbers tell which language's handle
 * answered (language index * 10 + 1 and + 2). Header-only; needs the
 * content library's static code. */
#ifndef KVT1_TEST_CONTENT_SITE_H
#define KVT1_TEST_CONTENT_SITE_H

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "content/preprocessor_kvtlib/config.h"
#include "content/preprocessor_kvtlib/strip_html.h"
#include "support/content_db_writer.h"

namespace content_site {

typedef std::vector<std::string> words_t;

struct language_t {
  const char *code;
  int base;  // category numbers base + 1 (apa) and base + 2 (ch08)
};
/* Languages with checked-in pages. */
inline const std::vector<language_t> &languages() {
  static const std::vector<language_t> all = {{"de", 20}, {"en", 10}, {"fr", 30}, {"ja", 40}};
  return all;
}
inline int number_of(const std::string &code, const std::string &document) {
  for (const language_t &l : languages())
    if (code == l.code) return l.base + (document == "apa" ? 1 : 2);
  return -1;
}

inline std::string pages_dir() { return std::string(KVT1_SOURCE_DIR) + "/tests/content_text/pages/"; }
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}
inline std::string page(const std::string &document, const std::string &code) {
  return read_file(pages_dir() + document + "." + code + ".html");
}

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
  std::istringstream in(text);
  boost::shared_ptr<content_hash_db_t> none;
  if (uc_simple_categorizer_impl_t::is_wakati(s["encodings"])) {
    in_html_ws_t<wakati_text_t<dump_split_cr_t, words_t>> reader(none, &s);
    reader.read(in);
    return reader.splitter->result;
  }
  in_html_ws_t<split_text_t<dump_split_cr_t, words_t>> reader(none, &s);
  reader.read(in);
  return reader.splitter->result;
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
         "\n[category]\napa=" + std::to_string(base + 1) + "\nch08=" + std::to_string(base + 2) + "\n";
}

/* Writes <dir>/kvt1.conf (DB_PATH=<dir>/db, EXTRA_DL_LANG=extra_dl_lang)
 * and every language's uc.conf.<code> and database <code>_db. */
inline void write_site(const std::string &dir, const std::string &extra_dl_lang) {
  namespace cdb = kvt1test::content_db;
  make_dirs(dir + "/db/classifier");
  for (const language_t &l : languages()) {
    std::vector<cdb::document_t> docs;
    for (const char *document : {"apa", "ch08"})
      docs.push_back({document, pipeline_words(l.code, handle_text(page(document, l.code)))});
    const std::string name = std::string(l.code) + "_db";
    cdb::write_database(dir + "/db/classifier/" + name, cdb::train({"apa", "ch08"}, docs, 200003),
                        cdb::layout_t::container);
    write(dir + "/db/classifier/uc.conf." + l.code, uc_conf(l.code, l.base, name));
  }
  write(dir + "/kvt1.conf", "DB_PATH=" + dir + "/db\nEXTRA_DL_LANG=" + extra_dl_lang + "\n");
}

}  // namespace content_site

#endif
