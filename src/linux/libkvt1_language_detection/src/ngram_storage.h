// The language profile: the language list and, per n-gram key, the
// probability of the key in each language.
//
// Blob format, records back to back with no header, gaps or terminator:
//   key length (1 byte: 4, 8 or 12), key (1 to 3 code points, 32-bit
//   little-endian each), entry count (1 byte), then per entry the language
//   index (1 byte, rising within a record) and the probability (8-byte
//   little-endian IEEE double).
//
// The store keeps the blob where the library holds it and indexes it with an
// open-addressing table of 16-byte slots: the key's code points packed into
// 64 bits, its record's offset and its handle. Records that name many
// languages (the common n-grams, drawn most often) also get a dense row of
// their probabilities, one double per language index, padded to a cache
// line, so that the detector's update is one pass over the row; the rest are
// read from their records. This keeps the resident cost at the blob's pages,
// 16 bytes a slot and the rows, instead of 47 doubles for every key.
#ifndef KVT1_LANGDETECT_NGRAM_STORAGE_H
#define KVT1_LANGDETECT_NGRAM_STORAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  size_t record_count() const { return records_; }

  // What the detector draws from: a key's handle is either a dense row
  // (kRowFlag set) or the offset of its record. The detector keeps its
  // scores in the order of kLanguageAt (languages of one script side by side,
  // padded to 48), eight to a cache line; a row holds the probabilities in
  // that order, but only the lines that hold one that is not 0 (the handle's
  // line mask, bits 24 to 29), one after the other from its first line (bits
  // 0 to 23).
  static constexpr uint32_t kRowFlag = 1u << 31;
  static constexpr size_t kRowSize = 48;  // scores: 47 languages, padded
  static constexpr size_t kLineSize = 8;  // doubles in a 64-byte line
  static constexpr size_t kLines = kRowSize / kLineSize;
  // Records that name this many languages or more get a dense row.
  static constexpr size_t kRowMinEntries = 4;
  const double *row_lines(uint32_t handle) const { return lines_ + (handle & 0xFFFFFF) * kLineSize; }
  static unsigned row_mask(uint32_t handle) { return (handle >> 24) & 0x3F; }
  // The record of a handle without kRowFlag, at its entry count byte.
  const uint8_t *record(uint32_t handle) const { return data_ + handle; }
  size_t row_count() const { return row_count_; }
  const double *zero_line() const { return zero_line_; }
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

  // Keys of a whole text looked up together: the table slots are fetched
  // ahead of the probes, so the cache misses of a long text overlap. A key
  // is packed as pack() packs it.
  static uint64_t pack(const uint32_t *codes, size_t n) {
    uint64_t key = 0;
    for (size_t i = 0; i < n; ++i) {
      if (codes[i] == 0 || codes[i] > kMaxCode) return 0;
      key |= static_cast<uint64_t>(codes[i]) << (21 * i);
    }
    return key;
  }
  // Code points of prepared text lie in 1..kMaxCode (the decoder's largest
  // is kMaxCode; the normaliser makes NUL a space), so its keys pack without
  // these checks: c0 | c1 << 21 | c2 << 42.
  static constexpr uint32_t kMaxCode = 0x1FFFFF;
  // Appends the handle of each key the profile holds, in order; a key of 0
  // is never held.
  void find_all(const uint64_t *keys, size_t count, std::vector<uint32_t> &handles) const;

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
  struct Slot {
    uint64_t key;     // code points, 21 bits each, first lowest; 0: empty
    uint32_t offset;  // the record's offset in the blob
    uint32_t handle;  // what find_all gives for the key
  };
  const Slot *probe(uint64_t key, size_t start) const;
  const uint8_t *find_bytes(const uint8_t *key, size_t key_len) const;
  size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  const uint8_t *data_;
  size_t size_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slots): slot_of takes the hash's top bits
  size_t records_ = 0;
  double *lines_ = nullptr;
  const double *zero_line_ = nullptr;
  size_t row_count_ = 0;
  std::vector<std::string> langlist_;
};

}  // namespace langdetect

#endif
