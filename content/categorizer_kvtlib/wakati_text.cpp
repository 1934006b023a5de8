/*
 * Two stateless tests for the MeCab splitter: where a long piece of text may be cut, and whether a
 * dictionary setting may go into the tagger's argument text.
 */
#include "content/categorizer_kvtlib/wakati_text.h"

bool wakati_break_character(unsigned int c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x3F) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
         (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF1F) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65) || (c >= 0xFE50 && c <= 0xFE68) || (c >= 0xFE10 && c <= 0xFE19);
}

bool wakati_dictionary_ok(const std::string &mecab_dic) {
  // An empty setting passes; the caller then adds no -d option.
  if (!mecab_dic.empty() && mecab_dic[0] == '-') return false;
  for (char ch : mecab_dic)
    if (ch == ' ' || (ch >= '\t' && ch <= '\r') || ch == '\0') return false;
  return true;
}
