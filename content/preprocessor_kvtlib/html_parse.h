/* A page's bytes to UTF-8 before any stage reads it: the charset a meta
 * tag declares near the start, then the per-language candidates. */
#ifndef KVT1_CONTENT_HTML_PARSE_H
#define KVT1_CONTENT_HTML_PARSE_H

#include <string>

class html_parse_t {
 public:
  /* The page in UTF-8; the page as it came when no candidate converts it
   * (both mapped to simplified characters under "zh" and "zh_hant").
   * encodings is the candidate-table key (the settings' "encodings"). */
  static std::string convert_auto(std::string contents, std::string encodings);
};

#endif
