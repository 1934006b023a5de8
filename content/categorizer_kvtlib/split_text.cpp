/*
 * Cuts page text into words, either at changes of character kind or at ASCII symbols.
 * split_items_in_place is tried first on a run and yields byte offsets; when it returns false, the
 * caller builds a cut text with split_kind or split_symbols and splits that at spaces. Both routes
 * must give the same items, so they share kind_of and is_symbol. split_words stands apart and
 * works on raw bytes. No function keeps state between calls.
 */
#include "content/categorizer_kvtlib/split_text.h"

namespace {

// KIND_NONE is no character's kind: it marks the start of the text or the place after a space,
// where no cut is due.
enum kind_t { KIND_NONE, KIND_IDEOGRAPH, KIND_KATAKANA, KIND_HIRAGANA, KIND_LETTER, KIND_DIGIT, KIND_OTHER };

kind_t kind_of(unsigned int c) {
  if ((c >= 0x4E00 && c <= 0x9FBD) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF))
    return KIND_IDEOGRAPH;
  // U+30FC, the long vowel mark, lies outside the first range and counts as KIND_OTHER, so コーヒー
  // becomes four items, while its half-width form U+FF70 is katakana.
  if ((c >= 0x30A1 && c <= 0x30F6) || (c >= 0xFF66 && c <= 0xFF9F)) return KIND_KATAKANA;
  if (c >= 0x3041 && c <= 0x3093) return KIND_HIRAGANA;
  if ((c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0xFF21 && c <= 0xFF3A) ||
      (c >= 0xFF41 && c <= 0xFF5A))
    return KIND_LETTER;
  if ((c >= 0x30 && c <= 0x39) || (c >= 0xFF10 && c <= 0xFF19)) return KIND_DIGIT;
  return KIND_OTHER;
}

bool is_symbol(unsigned int c) {
  return c <= 0x2F || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F);
}

}  // namespace

namespace {

bool all_ascii(const std::string &text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Must agree with kind_of for every code below 0x80, or split_kind would cut ASCII text
// differently from mixed text and from split_items_in_place.
kind_t ascii_kind(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return KIND_LETTER;
  if (c >= '0' && c <= '9') return KIND_DIGIT;
  return KIND_OTHER;
}

}  // namespace

std::string split_kind(const std::string &text) {
  if (all_ascii(text)) {
    // ASCII decodes to itself: the same walk over the bytes.
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    kind_t previous = KIND_NONE;
    for (char ch : text) {
      if (ch == ' ') {
        out.push_back(' ');
        // The text's own space already separates, so "ab 12" keeps one space while "ab12" gains
        // one.
        previous = KIND_NONE;
        continue;
      }
      const kind_t kind = ascii_kind(static_cast<unsigned char>(ch));
      if (previous != KIND_NONE && previous != kind) out.push_back(' ');
      out.push_back(ch);
      previous = kind;
    }
    return out;
  }
  const std::wstring cps = convert_utf8_ucs4(text);
  std::string out;
  if (cps.empty()) return out;
  out.reserve(text.size() + text.size() / 4);
  kind_t previous = KIND_NONE;
  for (wchar_t w : cps) {
    const unsigned int c = static_cast<unsigned int>(w);
    if (c == 0x20) {
      out.push_back(' ');
      previous = KIND_NONE;
      continue;
    }
    const kind_t kind = kind_of(c);
    if (previous != KIND_NONE && previous != kind) out.push_back(' ');
    append_ucs4_utf8(out, c);
    previous = kind;
  }
  return out;
}

std::string split_symbols(std::string text) {
  if (all_ascii(text)) {
    for (char &ch : text)
      if (is_symbol(static_cast<unsigned char>(ch))) ch = ' ';
    return text;
  }
  const std::wstring cps = convert_utf8_ucs4(text);
  std::string out;
  if (cps.empty()) return out;
  out.reserve(text.size());
  for (wchar_t w : cps) {
    const unsigned int c = static_cast<unsigned int>(w);
    if (is_symbol(c))
      out.push_back(' ');
    else
      append_ucs4_utf8(out, c);
  }
  return out;
}

std::vector<std::string> split_words(std::string text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    // Upper-case letters separate too: "it's OKay" gives "it's" and "ay".
    if ((b >= 'a' && b <= 'z') || b == '\'' || b >= 0x80) {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool split_items_in_place(const std::string &text, bool symbol, std::vector<std::pair<size_t, size_t>> *items) {
  items->clear();
  const unsigned char *const p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  // Well-formed UTF-8 decodes and encodes to the same bytes, and only
  // ASCII code points are symbols or spaces. Under split by kind a NUL
  // quotes spaces into items: such a run is left to the cut as well.
  size_t start = 0;
  kind_t previous = KIND_NONE;
  for (size_t i = 0; i < n;) {
    unsigned int c = p[i];
    size_t len = 1;
    if (c >= 0x80) {
      // Items found before the failure stay in the list, so the caller must not use them after
      // false.
      len = utf8_sequence(p + i, n - i, &c);
      if (len == 0) return false;
    }
    if (symbol) {
      if (c < 0x80 && is_symbol(c)) {
        if (i > start) items->emplace_back(start, i);
        start = i + 1;
      }
    } else if (c == 0x20) {
      if (i > start) items->emplace_back(start, i);
      start = i + 1;
      previous = KIND_NONE;
    } else {
      // Needed only here: with symbol set, a NUL is itself a symbol and becomes a separator, so it
      // cannot quote.
      if (c == 0) return false;
      // The cut text holds a space at each change of kind.
      const kind_t kind = kind_of(c);
      // For example, "ab12 c" gives (0,2), (2,4) and (5,6).
      if (previous != KIND_NONE && previous != kind) {
        items->emplace_back(start, i);
        start = i;
      }
      previous = kind;
    }
    i += len;
  }
  if (n > start) items->emplace_back(start, n);
  return true;
}
