// The language profile: the language list and, per n-gram key, the
// probability of the key in each language.
//
// Blob format, records back to back with no header, gaps or terminator:
//   key length (1 byte: 4, 8 or 12), key (1 to 3 code points, 32-bit
//   little-endian each), entry count (1 byte), then per entry the language
//   index (1 byte, rising within a record) and the probability (8-byte
//   little-endian IEEE double).
//
// The store keeps the blob where the library holds it (get() and find()
// read the records themselves) and builds what the detector reads:
// - a symbol per code point: its index in the profile's alphabet (the code
//   points its keys are made of; 0 for one in no key) and whether it is upper
//   case or the space, so the n-gram walk packs a key of up to three code
//   points into 39 bits and knows at once that a key with a code point
//   outside the alphabet is not held;
// - an open-addressing table of 8-byte slots, the packed key and its handle,
//   and for the keys of one code point a table by alphabet index;
// - for every record a row of its probabilities, one double per score
//   position: the one 64-byte line that holds them all, or all six lines
//   when they fall on more than one. The detector's update is one pass
//   over the row, whatever the record names.
#ifndef KVT1_LANGDETECT_NGRAM_STORAGE_H
#define KVT1_LANGDETECT_NGRAM_STORAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "const.h"

namespace langdetect {

class NgramStorage {
 public:
  using ProbList = std::vector<double>;

  static const NgramStorage &instance();

  // The key's probability per language index (0 for languages its record
  // does not name); throws std::out_of_range for a key not in the profile.
  ProbList get(const std::string &key) const;
  bool has(const std::string &key) const;
  size_t langsize() const { return langlist_.size(); }
  size_t langindex(const std::string &code) const;
  // Throws std::runtime_error "language index range over flow" past the list.
  std::string lang_fromindex(size_t index) const;

  // The record of the key of n code points (1 to 3), pointing at its entry
  // count byte, or null when the profile lacks it.
  const uint8_t *find(const uint32_t *codes, size_t n) const;
  // Records indexed; every record of the blob unless it breaks the limits
  // below (tests compare it with the blob's count).
  size_t record_count() const { return records_; }

  // Symbols: bits 0 to 12 the alphabet index (1 up; 0 for a code point in no
  // key), bit 15 set for an upper-case code point, bit 14 for the space.
  static constexpr unsigned kSymbolBits = 13;
  static constexpr uint32_t kSymbolIndex = (1u << kSymbolBits) - 1;
  static constexpr uint16_t kUpperSymbol = 0x8000;
  static constexpr uint16_t kSpaceSymbol = 0x4000;
  static constexpr uint32_t kCodeLimit = 0x110000;
  uint16_t symbol(uint32_t code) const { return index().symbol(code); }
  // A key of alphabet indexes a, b, c (c and b 0 for shorter keys), first
  // lowest: a | b << 13 | c << 26. Keys that hold a 0 below a used place
  // are never held.
  static constexpr uint64_t kKeyMask = (uint64_t{1} << (3 * kSymbolBits)) - 1;

  // What the detector draws from: a key's handle names its row, the line
  // mask (bits 19 to 24: which of the six lines of scores the row holds)
  // and the row's first line (bits 0 to 18). The detector keeps its scores
  // in the order of kLanguageAt (languages of one script side by side,
  // padded to 48), eight to a cache line; a row holds the probabilities in
  // that order: the one line that holds them all, or all six lines
  // (kFullRow) when they fall on more than one. 0 is no handle.
  static constexpr size_t kRowSize = 48;  // scores: 47 languages, padded
  static constexpr size_t kLineSize = 8;  // doubles in a 64-byte line
  static constexpr size_t kLines = kRowSize / kLineSize;
  static constexpr unsigned kLineBits = 19;
  static constexpr unsigned kFullRow = (1u << kLines) - 1;
  const double *row_lines(uint32_t handle) const { return lines_ + (handle & ((1u << kLineBits) - 1)) * kLineSize; }
  static unsigned row_mask(uint32_t handle) { return handle >> kLineBits; }
  // The probability a handle's row holds for a language index (for checks:
  // the detector reads rows whole).
  double row_probability(uint32_t handle, size_t lang) const {
    const size_t at = kPositionOf[lang];
    const unsigned mask = row_mask(handle);
    if (mask == kFullRow) return row_lines(handle)[at];
    return mask == 1u << (at / kLineSize) ? row_lines(handle)[at % kLineSize] : 0.0;
  }
  // The lines of a row, by line mask.
  static constexpr std::array<uint8_t, 64> kLineCount = [] {
    std::array<uint8_t, 64> count{};
    for (unsigned m = 0; m < 64; ++m) {
      for (unsigned b = m; b; b &= b - 1) ++count[m];
    }
    return count;
  }();
  // A line of zeros, for the lines a row leaves out.
  const double *zero_line() const { return lines_; }
  // The language index at each score position (kLanguages at the padding):
  // Latin-script languages on the first lines (with Chinese, Japanese and
  // Korean, whose technical text has Latin letters too), Cyrillic, Greek,
  // Hebrew and the Indic scripts on the last, so a row of a Latin n-gram
  // fills four lines and a row of another script's n-gram one or two.
  static constexpr std::array<uint8_t, kRowSize> kLanguageAt = {
      38, 0,  36, 16, 30, 44, 40, 41,  // en de fr es it pt nl ca
      22, 34, 10, 3,  18, 28, 7,  23,  // sv da no fi et hu pl cs
      39, 5,  9,  12, 42, 46, 37, 17,  // hr lv lt ro sq tr id tl
      8,  14, 32, 33, 13, 26, 2,  19,  // vi zh-cn zh-tw ja ko ar fa ur
      11, 4,  29, 27, 24, 45, 21, 25,  // ru uk bg mk el he hi bn
      6,  1,  15, 31, 35, 20, 43, 47,  // ta te ml gu pa th si, padding
  };
  // The score position of each language index.
  static constexpr std::array<uint8_t, kLanguages> kPositionOf = [] {
    std::array<uint8_t, kLanguages> at{};
    for (size_t p = 0; p < kRowSize; ++p) {
      if (kLanguageAt[p] < kLanguages) at[kLanguageAt[p]] = static_cast<uint8_t>(p);
    }
    return at;
  }();

  // The handle of a packed key (not 0), or 0 when the profile lacks it.
  uint32_t handle(uint64_t key) const { return index().handle(key); }

  // What the n-gram walk reads, as a value a loop keeps in registers (it
  // could not keep the store's members there across its own stores).
  struct Index {
    const uint16_t *page_of;
    const uint16_t *pages;
    const uint64_t *slots;
    const uint32_t *unigram;  // the handle of each key of one code point, by alphabet index
    size_t slot_mask;
    unsigned slot_shift;

    uint16_t symbol(uint32_t code) const {
      if (code >= kCodeLimit) return 0;
      return pages[static_cast<size_t>(page_of[code >> 8]) << 8 | (code & 0xFF)];
    }
    size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> slot_shift); }
    // The handle of the key from the slot where its probe starts.
    uint32_t handle_from(uint64_t key, size_t i) const {
      uint64_t slot = slots[i];
      while (((slot ^ key) & kKeyMask) != 0 && slot != 0) {
        i = (i + 1) & slot_mask;
        slot = slots[i];
      }
      return (slot & kKeyMask) == key ? static_cast<uint32_t>(slot >> (3 * kSymbolBits)) : 0;
    }
    uint32_t handle(uint64_t key) const { return handle_from(key, slot_of(key)); }
    // Starts fetching a slot (inlined early: GCC deletes the calls of a
    // function that only prefetches).
    __attribute__((always_inline)) void prefetch(size_t i) const { __builtin_prefetch(&slots[i]); }
  };
  Index index() const {
    return Index{symbol_page_of_.data(), symbol_pages_.data(), slots_, unigram_.data(), slot_mask_, slot_shift_};
  }

  // Reads one record at data[pos]; false when the bytes left do not hold a
  // whole record of the format.
  static bool read_record(const uint8_t *data, size_t size, size_t pos, size_t *key_len, size_t *entries, size_t *next);
  static double entry_probability(const uint8_t *entry) {
    double p;
    std::memcpy(&p, entry + 1, sizeof p);
    return p;
  }
  static constexpr size_t kEntrySize = 9;

  NgramStorage(const NgramStorage &) = delete;
  NgramStorage &operator=(const NgramStorage &) = delete;

 private:
  NgramStorage();
  ~NgramStorage();
  // The packed key of n code points, or 0 when one is outside the alphabet.
  uint64_t key_of(const uint32_t *codes, size_t n) const;
  const uint8_t *find_bytes(const uint8_t *key, size_t key_len) const;

  const uint8_t *data_;
  size_t size_;
  // Symbols in pages of 256 code points; page 0 holds only zeros and stands
  // for every page without a symbol.
  std::vector<uint16_t> symbol_page_of_;  // kCodeLimit / 256 entries
  std::vector<uint16_t> symbol_pages_;
  class Table {
   public:
    explicit Table(size_t bytes);
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    void *data() const { return data_; }

   private:
    void *data_;
    size_t size_;
  };
  std::unique_ptr<Table> slots_table_, lines_table_;
  uint64_t *slots_ = nullptr;  // key | handle << 39; 0: empty
  size_t slot_mask_ = 0;
  unsigned slot_shift_ = 64;  // 64 - log2(slots): slot_of takes the hash's top bits
  size_t records_ = 0;
  double *lines_ = nullptr;  // line 0 is the zero line
  // The blob offset of the record of each row, at the row's first line.
  std::vector<uint32_t> record_at_line_;
  std::vector<uint32_t> unigram_;
  std::vector<std::string> langlist_;
};

}  // namespace langdetect

#endif
