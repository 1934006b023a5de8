/*
 * Folds code points onto a smaller set of forms, so that variant letters, punctuation and whole
 * scripts share one representative. normalize() rewrites a text in place: it joins Vietnamese
 * letter and mark pairs, then folds each result through a per-chunk shortcut table or, where that
 * cannot answer, the block switch of normalize_code(). Both tables are filled once in the
 * constructor and only read afterwards. instance() must first run after the static vectors here
 * are initialised, since the constructor reads them.
 */
#include "normalizer.h"

#include "unicode_data.h"

namespace langdetect {

const std::vector<uint32_t> Normalizer::LATIN1_EXCLUDED = {0x00A0, 0x00AB, 0x00B0, 0x00BB};

// The position of a letter here is its column in VI_REPLACE_CHARS. The largest value must stay
// last, because normalize() takes back() as the upper bound of its quick test.
const std::vector<uint32_t> Normalizer::VI_SEARCH_CHARS = {
    0x0041, 0x0045, 0x0049, 0x004F, 0x0055, 0x0059, 0x0061, 0x0065, 0x0069, 0x006F, 0x0075, 0x0079,
    0x00C2, 0x00CA, 0x00D4, 0x00E2, 0x00EA, 0x00F4, 0x0102, 0x0103, 0x01A0, 0x01A1, 0x01AF, 0x01B0};

// The position of a mark is its row in VI_REPLACE_CHARS; the lowest must stay first and the
// highest last, as normalize() uses them as range limits.
const std::vector<uint32_t> Normalizer::VI_REPLACE_CLASS = {0x0300, 0x0301, 0x0303, 0x0309, 0x0323};

const std::vector<std::vector<uint32_t>> Normalizer::VI_REPLACE_CHARS = {
#include "vi_compose.inc"
};

// Entry i is the representative of the class at index i of CJK_NORM_SOURCES, so both lists must
// keep the same order.
const std::vector<uint32_t> Normalizer::CJK_NORM_TGTS = {
    0x4F7C, 0x88CF, 0x7027, 0x4E80, 0x67D8, 0x5742, 0x4E3C, 0x5F66, 0x5861, 0x5039, 0x6762, 0x4E21, 0x4F0E, 0x5553,
    0x51B4, 0x4E2B, 0x4E82, 0x514C, 0x4E9F, 0x51BD, 0x4E15, 0x5F57, 0x5191, 0x5713, 0x4E69, 0x5155, 0x502A, 0x4EDE,
    0x4F8F, 0x5733, 0x50ED, 0x4EB3, 0x5DBD, 0x53A5, 0x4F47, 0x4E9E, 0x5480, 0x4E1F, 0x5283, 0x5009, 0x543E, 0x5016,
    0x4E26, 0x5F6B, 0x540B, 0x4F83, 0x4ED5, 0x55AB, 0x50AD, 0x6D6C, 0x5919, 0x4F50, 0x5E96, 0x5E9A, 0x5F01, 0x5023,
    0x60B6, 0x4FB6, 0x4E1E, 0x4E99, 0x50C5, 0x4EA8, 0x5147, 0x6D3C, 0x4F84, 0x4FE9, 0x576F, 0x4E13, 0x51DB, 0x4FA5,
    0x4E22, 0x534E, 0x4E34, 0x4E1B, 0x5239, 0x51C4, 0x6DC0, 0x5631, 0x4E71, 0x601C, 0x4E07, 0x693F, 0x53F6, 0x5C61,
    0x4E10, 0x62FC, 0x4ED7, 0x4E53, 0x5288, 0x722C, 0x5228, 0x67D2, 0x4F5B, 0x4E48, 0x5162, 0x4FD8, 0x4E8E, 0x4E58,
    0x634F, 0x54A7, 0x5080, 0x4E30, 0x4E56, 0x51B2, 0x574F, 0x52FA, 0x4E59, 0x4E01, 0x4E09, 0x4E4D, 0x4E5E, 0x4E08,
    0x63D6, 0x602F, 0x634C, 0x4E18, 0x4E39, 0x5764, 0x4EA5, 0x4E14, 0x4E4E, 0x4FAE, 0x4E11, 0x4E4B, 0x55C5, 0x4E19};

const std::vector<std::vector<uint32_t>> Normalizer::CJK_NORM_SOURCES = {
#include "cjk_classes.inc"
};

Normalizer::Normalizer() : cjk_map_(kCjkLast - kCjkFirst + 1, 0), chunk_(0x10000 / 16, kSame) {
  for (size_t i = 0; i < CJK_NORM_TGTS.size() && i < CJK_NORM_SOURCES.size(); ++i) {
    for (uint32_t member : CJK_NORM_SOURCES[i]) {
      // Members outside the block have no slot and are dropped; if two classes name one ideograph,
      // the later class wins.
      if (member >= kCjkFirst && member <= kCjkLast) cjk_map_[member - kCjkFirst] = CJK_NORM_TGTS[i];
    }
  }
  // Runs after cjk_map_ is filled, because normalize_code() reads it for the ideographs.
  for (uint32_t chunk = 0; chunk < chunk_.size(); ++chunk) {
    bool same = true, one = true;
    const uint32_t first = normalize_code(chunk << 4);
    for (uint32_t code = chunk << 4; code < (chunk + 1) << 4; ++code) {
      const uint32_t n = normalize_code(code);
      same = same && n == code;
      one = one && n == first;
    }
    // Hiragana chunk 0x304 (U+3040 to U+304F) stores 0x3042, while chunk 0x004 is mixed: '@'
    // becomes a space but 'A' stays. The two marker values cannot double as a stored result.
    chunk_[chunk] = same ? kSame : one && first != kSame && first < kMixed ? static_cast<uint16_t>(first) : kMixed;
  }
}

const Normalizer &Normalizer::instance() {
  static const Normalizer normalizer;
  return normalizer;
}

uint32_t Normalizer::normalize_code(uint32_t code) const {
  if (code < 0x80) {  // Basic Latin without the block search: letters stay, the rest is a space
    // Setting bit 0x20 folds upper case onto lower for the test only: 'A' 0x41 gives 0x61 and
    // passes, '[' 0x5B gives 0x7B and fails.
    const uint32_t lower = code | 0x20;
    return lower >= 0x61 && lower <= 0x7A ? code : 0x20;
  }
  switch (UnicodeData::unicodeblock(code)) {
    case UNICODE_BLOCK_BASIC_LATIN:
      if ((code >= 0x41 && code <= 0x5A) || (code >= 0x61 && code <= 0x7A)) return code;
      return 0x20;
    case UNICODE_BLOCK_LATIN_1_SUPPLEMENT:
      for (uint32_t excluded : LATIN1_EXCLUDED) {
        if (code == excluded) return 0x20;
      }
      return code;
    case UNICODE_BLOCK_LATIN_EXTENDED_B:
      // Romanian s and t with comma below become the cedilla forms.
      if (code == 0x0219) return 0x015F;
      if (code == 0x021B) return 0x0163;
      return code;
    case UNICODE_BLOCK_ARABIC: return code == 0x06CC ? 0x064A : code;
    case UNICODE_BLOCK_LATIN_EXTENDED_ADDITIONAL: return code == 0x1EA0 ? 0x1EC3 : code;
    case UNICODE_BLOCK_GENERAL_PUNCTUATION: return 0x20;
    case UNICODE_BLOCK_HIRAGANA: return 0x3042;
    case UNICODE_BLOCK_KATAKANA: return 0x30A2;
    case UNICODE_BLOCK_BOPOMOFO:
    case UNICODE_BLOCK_BOPOMOFO_EXTENDED: return 0x3105;
    case UNICODE_BLOCK_CJK_UNIFIED_IDEOGRAPHS: {
      uint32_t rep = cjk_map_[code - kCjkFirst];
      return rep ? rep : code;
    }
    case UNICODE_BLOCK_HANGUL_SYLLABLES: return 0xAC00;
    default: return code;
  }
}

uint32_t Normalizer::normalize_bmp(uint32_t code) const {
  const uint16_t chunk = chunk_[code >> 4];
  if (chunk == kSame) return code;
  return chunk != kMixed ? chunk : normalize_code(code);
}

void Normalizer::normalize(std::vector<uint32_t> &codes) const {
  size_t out = 0;
  const size_t n = codes.size();
  uint32_t *const c = codes.data();
  // The tables' bounds in locals: the loop's stores could otherwise alias them.
  const uint32_t last_base = VI_SEARCH_CHARS.back();
  const uint32_t first_mark = VI_REPLACE_CLASS.front(), last_mark = VI_REPLACE_CLASS.back();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t code = c[i];
    // Every base letter lies at or below the last one and every mark in the
    // marks' range; most code points are not looked for at all.
    if (code <= last_base && i + 1 < n && c[i + 1] >= first_mark && c[i + 1] <= last_mark) {
      // For U+0061 U+0301 this finds column 6 and row 1. A mark within the range but not listed,
      // such as U+0302, leaves row at the end, and both code points are then handled singly.
      size_t col = 0;
      while (col < VI_SEARCH_CHARS.size() && VI_SEARCH_CHARS[col] != code) ++col;
      size_t row = 0;
      while (row < VI_REPLACE_CLASS.size() && VI_REPLACE_CLASS[row] != c[i + 1]) ++row;
      if (col < VI_SEARCH_CHARS.size() && row < VI_REPLACE_CLASS.size()) {
        c[out++] = normalize_code(VI_REPLACE_CHARS[row][col]);
        // Skips the mark just consumed; a second mark after it is not composed.
        ++i;
        continue;
      }
    }
    // The second pass (every code point by normalize_code) done on the way:
    // the composition only ever looks at code points not yet written. Basic
    // Latin inline: letters stay, the rest is a space.
    if (code < 0x80) {
      // The subtraction is unsigned, so values below 0x61 wrap to huge numbers and fail the one
      // comparison.
      c[out++] = (code | 0x20) - 0x61 < 26 ? code : 0x20;
    } else {
      c[out++] = code < 0x10000 ? normalize_bmp(code) : normalize_code(code);
    }
  }
  // Each composed pair shortened the text by one; out never passes i, so no unread code point was
  // overwritten.
  codes.resize(out);
}

}  // namespace langdetect
