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
// open-addressing table that holds each key's code points and its record's
// offset; a key's probabilities are read from its record. This keeps the
// resident cost at the blob's pages plus 16 bytes a slot instead of 47
// doubles per key, and a look-up touches one slot per probe.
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
  size_t langsize() const { return langlist_.size(); }
  size_t langindex(const std::string &code) const;
  // Throws std::runtime_error "language index range over flow" past the list.
  std::string lang_fromindex(size_t index) const;

  // The record of the key of n code points (1 to 3), pointing at its entry
  // count byte, or null when the profile lacks it.
  const uint8_t *find(const uint32_t *codes, size_t n) const;
  size_t record_count() const { return records_; }
  // The record at an offset that find_all gave, at its entry count byte.
  const uint8_t *record(uint32_t offset) const { return data_ + offset; }

  // Keys of a whole text looked up together: the table slots are fetched
  // ahead of the probes, so the cache misses of a long text overlap.
  struct Key {
    uint32_t codes[3];
    uint32_t n;
  };
  // Appends the record offset of each key the profile holds, in order.
  void find_all(const Key *keys, size_t count, std::vector<uint32_t> &records) const;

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
  struct Slot {
    uint32_t codes[3];  // the key's code points, 0 past its length
    uint32_t meta;      // record offset << 2 | code point count; 0: empty
  };
  const uint8_t *find_bytes(const uint8_t *key, size_t key_len) const;
  const uint8_t *probe(const uint32_t *c, size_t n, size_t start) const;
  void find_chunk(const Key *keys, size_t count, uint32_t *starts, std::vector<uint32_t> &records) const;
  void insert(uint32_t offset, const uint32_t *codes, size_t n);

  const uint8_t *data_;
  size_t size_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t records_ = 0;
  std::vector<std::string> langlist_;
};

}  // namespace langdetect

#endif
