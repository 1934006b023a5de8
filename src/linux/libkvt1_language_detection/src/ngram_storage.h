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
// open-addressing table of record offsets; a key's probabilities are read
// from its record. This keeps the resident cost at the blob's pages plus a
// few bytes per key instead of 47 doubles per key.
#ifndef KVT1_LANGDETECT_NGRAM_STORAGE_H
#define KVT1_LANGDETECT_NGRAM_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace langdetect {

class NgramStorage {
 public:
  using ProbList = std::vector<double>;

  static const NgramStorage &instance();

  // The key's probability per language index (0 for languages its record
  // does not name); throws std::out_of_range for a key not in the profile.
  ProbList get(const std::string &key) const;
  bool has(const std::string &key) const;
  size_t langsize() const;
  size_t langindex(const std::string &code) const;
  // Throws std::runtime_error "language index range over flow" past the list.
  std::string lang_fromindex(size_t index) const;

  // The record of the key of n code points (1 to 3), pointing at its entry
  // count byte, or null when the profile lacks it.
  const uint8_t *find(const uint32_t *codes, size_t n) const;
  size_t record_count() const { return records_; }

  // Reads one record at data[pos]; false when the bytes left do not hold a
  // whole record of the format.
  static bool read_record(const uint8_t *data, size_t size, size_t pos, size_t *key_len,
                          size_t *entries, size_t *next);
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
  const uint8_t *find_bytes(const uint8_t *key, size_t key_len) const;
  void insert(uint32_t offset, const uint8_t *key, size_t key_len);

  const uint8_t *data_;
  size_t size_;
  std::vector<uint32_t> slots_;  // offset of a record + 1; 0 is an empty slot
  size_t mask_ = 0;
  size_t records_ = 0;
  std::vector<std::string> langlist_;
};

}  // namespace langdetect

#endif
