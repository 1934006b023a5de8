// Turns the bytes of a text into the n-gram keys the profile knows: blanks
// web and e-mail addresses, decodes UTF-8, drops Latin letters from text in
// another script, normalises, and cuts words into 1- to 3-grams.
#ifndef KVT1_LANGDETECT_CODE_SEQUENCE_H
#define KVT1_LANGDETECT_CODE_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unicode_data.h"

namespace langdetect {

class CodeSequence {
 public:
  CodeSequence(const char *text, size_t length);

  // The keys (1 to 3 code points, 32-bit little-endian each) in text order,
  // with repetitions, of the n-grams the profile holds.
  std::vector<std::string> tongram() const;
  // The same walk as profile record offsets (see NgramStorage::record).
  std::vector<uint32_t> tongram_records() const;

  // The n-gram walk itself, unfiltered: fn(codes, n) for every n-gram that
  // the walk offers to the profile, longest first at each position. The
  // profile generator counts these.
  template <class Fn>
  void each_ngram(Fn &&fn) const;

  const std::vector<uint32_t> &codes() const { return codes_; }

 private:
  friend struct CodeSequenceProbe;
  static void cleanchar_(std::string &text);
  static uint32_t readchar_(const std::string &text, size_t &cursor);
  void rough_judge_();

  std::vector<uint32_t> codes_;
};

template <class Fn>
void CodeSequence::each_ngram(Fn &&fn) const {
  uint32_t gram[4] = {0x20, 0, 0, 0};
  size_t len = 1;
  bool capital = false;
  for (uint32_t c : codes_) {
    const uint32_t last = gram[len - 1];
    if (last == 0x20) {
      gram[0] = 0x20;
      len = 1;
      capital = false;
      if (c != 0x20) gram[len++] = c;
    } else {
      gram[len++] = c;
      if (len == 4) {
        gram[0] = gram[1];
        gram[1] = gram[2];
        gram[2] = gram[3];
        len = 3;
      }
    }
    if (UnicodeData::isupper(c)) {
      if (UnicodeData::isupper(last)) capital = true;
      if (capital) continue;
    }
    for (size_t n = len; n >= 1; --n) {
      const uint32_t *suffix = gram + (len - n);
      if (n == 1 && suffix[0] == 0x20) continue;
      fn(suffix, n);
    }
    capital = false;
  }
}

}  // namespace langdetect

#endif
