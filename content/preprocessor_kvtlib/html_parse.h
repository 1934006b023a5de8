/* A page's bytes to UTF-8 before any stage reads it: the charset a meta
 * tag declares near the start, then the per-language candidates. */
#ifndef KVT1_CONTENT_HTML_PARSE_H
#define KVT1_CONTENT_HTML_PARSE_H

#include <string>

#include "content/preprocessor_kvtlib/iconv_convert.h"

class html_parse_t {
 public:
  /* The page in UTF-8; the page as it came when no candidate converts it
   * (both mapped to simplified characters under "zh" and "zh_hant").
   * encodings is the candidate-table key (the settings' "encodings"). */
  static std::string convert_auto(std::string contents, std::string encodings);
  /* The same with the winner among the candidates chosen by judge
   * (utils::iconv_t::convert_judged); *score is the winner's. */
  static std::string convert_judged(std::string contents, std::string encodings, const utils::iconv_t::judge_t &judge,
                                    double *score, bool simplify = true);
};

#endif
