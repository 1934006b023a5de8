/*
 * Cuts one attribute value out of a tag by plain string searches, without parsing the tag; a
 * missing attribute and an empty value both give an empty string.
 */
#include "content/categorizer_kvtlib/in_html_ws.h"

std::string html_parse_attribute(const std::string &text, const std::string &name) {
  const size_t at = text.find(name + "=");
  // Position 0 is refused first because the next line reads the byte before the match.
  if (at == std::string::npos || at == 0) return std::string();
  const char before = text[at - 1];
  if (before != '\t' && before != '\n' && before != '\r' && before != ' ') return std::string();
  const size_t open = text.find('"', at + name.size() + 1);
  if (open == std::string::npos) return std::string();
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return std::string();
  return text.substr(open + 1, close - open - 1);
}
