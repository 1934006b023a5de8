/*
 * Maps traditional Chinese characters to simplified ones and judges which of the two a text is
 * written in. Both jobs decode the UTF-8 text to code points and look each one up by binary search
 * in the sorted static tables. The three-argument conversion picks by language and charset, and
 * turns to the text itself only when the charset belongs to neither family.
 */
#include "content/categorizer_kvtlib/chinese_char.h"

#include <algorithm>

#include "content/categorizer_kvtlib/char_convert.h"

#include "content/categorizer_kvtlib/chinese_char_tables.inc"

namespace {

// The simplified form of c, or -1 when c is no traditional character.
int32_t simplified_of(int32_t c) {
  const chinese_char_t::traditional *end = chinese_char_t::hantaiji + chinese_char_t::hantaiji_size;
  // Only the code takes part in compare, so the zero is a filler.
  const chinese_char_t::traditional key = {c, 0};
  auto it = std::lower_bound(chinese_char_t::hantaiji, end, key, chinese_char_t::compare<chinese_char_t::traditional>);
  return it != end && it->code == c ? it->simplified : -1;
}

bool is_simple(int32_t c) {
  const chinese_char_t::simple *end = chinese_char_t::kantaiji + chinese_char_t::kantaiji_size;
  const chinese_char_t::simple key = {c};
  auto it = std::lower_bound(chinese_char_t::kantaiji, end, key, chinese_char_t::compare<chinese_char_t::simple>);
  return it != end && it->code == c;
}

}  // namespace

bool chinese_char_t::isKantaiji_charcode(std::string charset) {
  return charset == "GB18030" || charset == "GBK" || charset == "GB2312";
}

bool chinese_char_t::isHantaiji_charcode(std::string charset) { return charset == "Big5" || charset == "Big5_HKSCS"; }

bool chinese_char_t::isKantaiji_string(std::string text) {
  const std::wstring codes = convert_utf8_ucs4(text);
  size_t simple_count = 0, traditional_count = 0;
  for (wchar_t w : codes) {
    const int32_t c = static_cast<int32_t>(w);
    // The traditional table is asked first, so a character found in both tables counts as
    // traditional. Two simplified against three traditional characters give false; a tie gives
    // true.
    if (simplified_of(c) >= 0)
      ++traditional_count;
    else if (is_simple(c))
      ++simple_count;
  }
  return simple_count >= traditional_count;
}

std::string chinese_char_t::convert_to_kantaiji(std::string text) {
  const std::wstring codes = convert_utf8_ucs4(text);
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : codes) {
    const int32_t s = simplified_of(static_cast<int32_t>(w));
    append_ucs4_utf8(out, s >= 0 ? static_cast<unsigned int>(s) : static_cast<unsigned int>(w));
  }
  return out;
}

std::string chinese_char_t::convert_to_kantaiji(std::string text, std::string charset, std::string lang) {
  if (lang == "zh") {
    if (isHantaiji_charcode(charset)) return convert_to_kantaiji(std::move(text));
    if (isKantaiji_charcode(charset)) return text;
    // The test works on its own copy, so text is still whole when it is moved into the conversion.
    if (!isKantaiji_string(text)) return convert_to_kantaiji(std::move(text));
    return text;
  }
  if (lang == "zh_hant") return convert_to_kantaiji(std::move(text));
  return text;
}
