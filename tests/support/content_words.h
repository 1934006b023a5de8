/* The words the content check's reader and splitter push for a text under
 * given settings, as training and the pipeline tests need them.
 * Header-only; needs the content text library. */
#ifndef KVT1_TEST_CONTENT_WORDS_H
#define KVT1_TEST_CONTENT_WORDS_H

#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"

namespace kvt1test {

/* The settings' "encodings" choose the splitter: MeCab's for a wakati
 * language, the plain one otherwise. */
inline std::vector<std::string> pipeline_words(context_t &s, const std::string &text) {
  typedef std::vector<std::string> words_t;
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

}  // namespace kvt1test

#endif
