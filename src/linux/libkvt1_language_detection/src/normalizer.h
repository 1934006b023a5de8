// Maps code points onto the forms the language profile was recorded in.
#ifndef KVT1_LANGDETECT_NORMALIZER_H
#define KVT1_LANGDETECT_NORMALIZER_H

#include <cstdint>
#include <vector>

namespace langdetect {

class Normalizer {
 public:
  static const Normalizer &instance();

  uint32_t normalize_code(uint32_t code) const;
  // Composes Vietnamese base letter + mark pairs, then normalises every code.
  void normalize(std::vector<uint32_t> &codes) const;

  Normalizer(const Normalizer &) = delete;
  Normalizer &operator=(const Normalizer &) = delete;

  static const std::vector<uint32_t> LATIN1_EXCLUDED;
  static const std::vector<uint32_t> VI_SEARCH_CHARS;
  static const std::vector<uint32_t> VI_REPLACE_CLASS;
  static const std::vector<std::vector<uint32_t>> VI_REPLACE_CHARS;
  static const std::vector<uint32_t> CJK_NORM_TGTS;
  static const std::vector<std::vector<uint32_t>> CJK_NORM_SOURCES;

  static constexpr uint32_t kCjkFirst = 0x4E00;
  static constexpr uint32_t kCjkLast = 0x9FFF;

 private:
  Normalizer();
  // The normalised form of a code point below U+10000 without the block
  // search where its 16-code-point chunk allows.
  uint32_t normalize_bmp(uint32_t code) const;

  // Representative of every ideograph of the CJK block, or 0 for one that
  // belongs to no class: a direct index instead of an ordered map, as the
  // block is small and the look-up runs once per ideograph of a text.
  std::vector<uint32_t> cjk_map_;
  // Per chunk of 16 code points below U+10000, what normalize_code makes of
  // them: kSame when each stays itself, kMixed when they differ, else the
  // one code point they all become. Made from normalize_code.
  static constexpr uint16_t kSame = 0, kMixed = 0xFFFF;
  std::vector<uint16_t> chunk_;
};

}  // namespace langdetect

#endif
