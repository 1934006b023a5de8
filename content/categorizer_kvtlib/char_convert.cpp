/*
 * Converts text between UTF-8 bytes and code points, folds it to full-width capitals and
 * full-width katakana, lowers ASCII letters and tests UTF-8 strictly. The folding decodes with the
 * lenient decoder, maps one code point at a time and encodes each result again; pure ASCII input
 * skips the decoding and writes its bytes directly. The strict test is separate from this path and
 * relies on the sequence check in the header. No state is kept between calls.
 */
#include "content/categorizer_kvtlib/char_convert.h"

#include <cstdint>
#include <cstring>

namespace {

/* Full-width counterparts of U+FF61 .. U+FF9F, in that order. The last two
 * are the spacing sound marks, not the combining ones, so that each
 * half-width code point maps to exactly one full-width code point. */
const wchar_t kHalfKatakana[63] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5,
    0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,
    0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC,
    0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
    0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C,
};

}  // namespace

std::wstring convert_utf8_ucs4(const std::string &text) {
  std::wstring out;
  out.reserve(text.size());
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t i = 0;
  const size_t size = text.size();
  // Takes the low six bits of byte i + k and tests neither its range nor its top bits, so each
  // branch must compare n with its length first.
  auto low = [&](size_t k) { return static_cast<unsigned int>(p[i + k] & 0x3F); };
  while (i < size) {
    const unsigned int b0 = p[i];
    const size_t n = size - i;
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      i += 1;
    } else if (b0 < 0xE0) {
      // 0x80..0xBF in lead position count as a two-byte lead as well.
      if (n < 2) break;
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9. C3 41 decodes too, to 0xC1, and the 'A' is consumed
      // with it.
      out.push_back(static_cast<wchar_t>(((b0 & 0x1F) << 6) | low(1)));
      i += 2;
    } else if (b0 < 0xF0) {
      if (n < 3) {
        // Only the lead is skipped, so the bytes after it are read again as leads: E3 41 at the
        // end of the text still yields 'A'.
        i += 1;
        continue;
      }
      out.push_back(static_cast<wchar_t>(((b0 & 0x0F) << 12) | (low(1) << 6) | low(2)));
      i += 3;
    } else if (b0 < 0xF8) {
      if (n < 4) {
        i += 1;
        continue;
      }
      // F0 9F 98 80 gives 0x1F600, which needs a wchar_t wider than 16 bits, as on Linux.
      out.push_back(static_cast<wchar_t>(((b0 & 0x07) << 18) | (low(1) << 12) | (low(2) << 6) | low(3)));
      i += 4;
    } else if (b0 < 0xFC) {
      if (n < 5) {
        i += 1;
        continue;
      }
      out.push_back(
          static_cast<wchar_t>(((b0 & 0x03) << 24) | (low(1) << 18) | (low(2) << 12) | (low(3) << 6) | low(4)));
      i += 5;
    } else if (b0 < 0xFE) {
      if (n < 6) {
        i += 1;
        continue;
      }
      out.push_back(static_cast<wchar_t>(((b0 & 0x01) << 30) | (low(1) << 24) | (low(2) << 18) | (low(3) << 12) |
                                         (low(4) << 6) | low(5)));
      i += 6;
    } else {
      i += 1;  // 0xFE, 0xFF: no form
    }
  }
  return out;
}

void append_ucs4_utf8(std::string &out, unsigned int cp) {
  // The number of continuation bytes; lead holds the marker bits of the first byte.
  int extra;
  unsigned int lead;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  } else if (cp < 0x800) {
    extra = 1, lead = 0xC0;
  } else if (cp < 0x10000) {
    extra = 2, lead = 0xE0;
  } else if (cp < 0x200000) {
    extra = 3, lead = 0xF0;
  } else if (cp < 0x4000000) {
    extra = 4, lead = 0xF8;
  } else if (cp < 0x80000000u) {
    extra = 5, lead = 0xFC;
  } else {
    return;
  }
  // The range tests above keep the shifted value clear of the marker bits. For 0x3042, extra is 2
  // and the bytes are E3 81 82.
  out.push_back(static_cast<char>(lead | (cp >> (6 * extra))));
  for (int k = extra - 1; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
}

void half2full(const std::string &text, std::string &out) {
  // Cleared before text is read, so the two arguments must be different strings.
  out.clear();
  bool ascii = true;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    // ASCII decodes to itself: the same two passes over the bytes. The
    // full-width forms U+FF01 to U+FF5E are three bytes EF BC/BD xx.
    out.resize(text.size() * 3);
    char *o = &out[0];
    for (char ch : text) {
      unsigned int c = static_cast<unsigned char>(ch);
      // Capitals come first, then the shift: 'a' becomes 0x41, then 0xFF21, written as EF BC A1.
      if (c >= 0x61 && c <= 0x7A) c -= 0x20;
      if (c >= 0x21 && c <= 0x7E) {
        const unsigned int w = c + 65248;
        *o++ = static_cast<char>(0xE0 | (w >> 12));
        *o++ = static_cast<char>(0x80 | ((w >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (w & 0x3F));
      } else {
        *o++ = static_cast<char>(c);
      }
    }
    // Spaces and control characters took one byte instead of three, so the unused tail is cut off.
    out.resize(static_cast<size_t>(o - out.data()));
    return;
  }
  std::wstring cps = convert_utf8_ucs4(text);
  // Text that is not empty can still decode to nothing, for example a lone C3.
  if (cps.empty()) return;
  out.reserve(text.size() * 3);
  for (wchar_t w : cps) {
    unsigned int c = static_cast<unsigned int>(w);
    // Full-width small letters are folded here as well: 0xFF41 becomes 0xFF21, which neither range
    // below touches. Half-width 0xFF71 takes table entry 16, 0x30A2.
    if ((c >= 0x61 && c <= 0x7A) || (c >= 0xFF41 && c <= 0xFF5A)) c -= 0x20;
    if (c >= 0x21 && c <= 0x7E)
      c += 65248;
    else if (c >= 0xFF61 && c <= 0xFF9F)
      c = static_cast<unsigned int>(kHalfKatakana[c - 0xFF61]);
    append_ucs4_utf8(out, c);
  }
}

std::string half2full(std::string text) {
  std::string out;
  half2full(text, out);
  return out;
}

std::string tolower(std::string text) {
  for (char &ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

bool utf8_well_formed(const char *text, size_t size) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + size;
  while (p < end) {
    // Most of a page is ASCII: eight bytes at a time while no high bit is set.
    while (end - p >= 8) {
      uint64_t block;
      // Copied because p may be unaligned; the mask is the same for each byte, so byte order does
      // not matter.
      std::memcpy(&block, p, sizeof block);
      if (block & 0x8080808080808080ull) break;
      p += 8;
    }
    // The block loop can stop exactly at the end, where *p must not be read.
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    unsigned cp;
    const size_t len = utf8_sequence(p, size_t(end - p), &cp);
    if (len == 0) return false;
    p += len;
  }
  return true;
}
