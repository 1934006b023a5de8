/* Character and width conversions of the text pipeline: the lenient
 * UTF-8 decoder and its encoder, full-width normalisation and ASCII
 * lower-casing. How malformed text reaches the classifier depends on the
 * exact rules here, so they are kept as they are, faults included. */
#ifndef KVT1_CONTENT_CHAR_CONVERT_H
#define KVT1_CONTENT_CHAR_CONVERT_H

#include <cstddef>
#include <string>

/* Never rejects input: continuation bytes are not validated, over-long
 * forms decode, a cut form of three to six bytes drops its lead byte only. */
std::wstring convert_utf8_ucs4(const std::string &text);
/* Up to six bytes (31-bit values); 0x80000000 and above append nothing. */
void append_ucs4_utf8(std::string &out, unsigned int code_point);
/* Latin letters to full-width capitals, digits and ASCII punctuation to
 * their full-width forms, half-width katakana to full-width katakana. */
std::string half2full(std::string text);
/* The same into out, whose room is kept for the next text. */
void half2full(const std::string &text, std::string &out);
/* A to Z lowered byte by byte; every other byte unchanged. */
std::string tolower(std::string text);
/* Whether text is well-formed UTF-8: no over-long forms, no surrogates,
 * nothing above U+10FFFF. Such text decodes and encodes to the same bytes. */
bool utf8_well_formed(const char *text, size_t size);

/* The length of the well-formed UTF-8 sequence at p (lead byte at or above
 * 0x80, left bytes from p on) and its code point; 0 when it is not
 * well-formed. Inline: both page scans call it for every such sequence. */
inline size_t utf8_sequence(const unsigned char *p, size_t left, unsigned int *cp) {
  const unsigned int c = p[0];
  size_t len;
  unsigned int v, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[k] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

#endif
