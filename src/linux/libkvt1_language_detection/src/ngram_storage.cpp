#include "ngram_storage.h"

#include <algorithm>
#include <stdexcept>

#include "const.h"

namespace langdetect {
namespace {

// Hash of a key of n code points (unused ones 0).
inline size_t hash_codes(const uint32_t *c, size_t n) {
  uint64_t h = (static_cast<uint64_t>(c[0]) << 32 | c[1]) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<uint64_t>(c[2]) << 2 | n) * 0xFF51AFD7ED558CCDull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

inline uint32_t get_le32(const uint8_t *in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

bool NgramStorage::read_record(const uint8_t *data, size_t size, size_t pos, size_t *key_len, size_t *entries,
                               size_t *next) {
  if (pos >= size) return false;
  const size_t klen = data[pos];
  if (klen != 4 && klen != 8 && klen != 12) return false;
  if (size - pos - 1 < klen + 1) return false;
  const size_t count = data[pos + 1 + klen];
  if (count == 0 || (size - pos - 2 - klen) / kEntrySize < count) return false;
  *key_len = klen;
  *entries = count;
  *next = pos + 2 + klen + count * kEntrySize;
  return true;
}

NgramStorage::NgramStorage() : data_(profile_data()), size_(profile_size()) {
  for (size_t i = 0; i < kLanguageCount; ++i) langlist_.emplace_back(kLanguageCodes[i]);
  // Count first so the table is sized once; a damaged tail is not indexed.
  size_t count = 0, pos = 0, klen, entries, next;
  while (read_record(data_, size_, pos, &klen, &entries, &next)) {
    ++count;
    pos = next;
  }
  size_t slots = 16;
  while (slots < count * 2) slots <<= 1;
  slots_.assign(slots, Slot{{0, 0, 0}, 0});
  mask_ = slots - 1;
  pos = 0;
  // Offsets are kept in 30 bits; a blob beyond that is not indexed further.
  while (pos < (size_t{1} << 30) && read_record(data_, size_, pos, &klen, &entries, &next)) {
    uint32_t codes[3] = {0, 0, 0};
    for (size_t i = 0; i < klen / 4; ++i) codes[i] = get_le32(data_ + pos + 1 + 4 * i);
    insert(static_cast<uint32_t>(pos), codes, klen / 4);
    pos = next;
  }
}

void NgramStorage::insert(uint32_t offset, const uint32_t *codes, size_t n) {
  const uint32_t meta = offset << 2 | static_cast<uint32_t>(n);
  for (size_t i = hash_codes(codes, n) & mask_;; i = (i + 1) & mask_) {
    Slot &slot = slots_[i];
    if (slot.meta == 0) {
      slot = Slot{{codes[0], codes[1], codes[2]}, meta};
      ++records_;
      return;
    }
    if ((slot.meta & 3) == n && slot.codes[0] == codes[0] && slot.codes[1] == codes[1] && slot.codes[2] == codes[2]) {
      slot.meta = meta;  // a later record of the same key replaces the earlier
      return;
    }
  }
}

const uint8_t *NgramStorage::find_bytes(const uint8_t *key, size_t key_len) const {
  if (key_len != 4 && key_len != 8 && key_len != 12) return nullptr;
  uint32_t codes[3] = {0, 0, 0};
  for (size_t i = 0; i < key_len / 4; ++i) codes[i] = get_le32(key + 4 * i);
  return find(codes, key_len / 4);
}

const uint8_t *NgramStorage::probe(const uint32_t *c, size_t n, size_t start) const {
  for (size_t i = start;; i = (i + 1) & mask_) {
    const Slot &slot = slots_[i];
    if (slot.meta == 0) return nullptr;
    if ((slot.meta & 3) == n && slot.codes[0] == c[0] && slot.codes[1] == c[1] && slot.codes[2] == c[2]) {
      return data_ + (slot.meta >> 2) + 1 + 4 * n;
    }
  }
}

const uint8_t *NgramStorage::find(const uint32_t *codes, size_t n) const {
  if (n < 1 || n > 3) return nullptr;
  const uint32_t c[3] = {codes[0], n > 1 ? codes[1] : 0, n > 2 ? codes[2] : 0};
  return probe(c, n, hash_codes(c, n) & mask_);
}

void NgramStorage::find_all(const Key *keys, size_t count, std::vector<uint32_t> &records) const {
  constexpr size_t kChunk = 256;
  uint32_t starts[kChunk];
  for (size_t base = 0; base < count; base += kChunk) {
    find_chunk(keys + base, std::min(kChunk, count - base), starts, records);
  }
}

void NgramStorage::find_chunk(const Key *keys, size_t count, uint32_t *starts, std::vector<uint32_t> &records) const {
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    const Key &k = keys[i];
    starts[i] = static_cast<uint32_t>(hash_codes(k.codes, k.n) & mask_);
    if (i < kAhead) __builtin_prefetch(&slots_[starts[i]]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&slots_[starts[i + kAhead]]);
    const Key &k = keys[i];
    if (k.n < 1 || k.n > 3) continue;
    if (const uint8_t *rec = probe(k.codes, k.n, starts[i])) records.push_back(static_cast<uint32_t>(rec - data_));
  }
}

const NgramStorage &NgramStorage::instance() {
  static const NgramStorage storage;
  return storage;
}

NgramStorage::ProbList NgramStorage::get(const std::string &key) const {
  const uint8_t *rec = find_bytes(reinterpret_cast<const uint8_t *>(key.data()), key.size());
  if (!rec) throw std::out_of_range("ngram not in profile");
  ProbList probs(langsize(), 0.0);
  const size_t count = rec[0];
  for (size_t e = 0; e < count; ++e) {
    const uint8_t *entry = rec + 1 + e * kEntrySize;
    if (entry[0] < probs.size()) probs[entry[0]] = entry_probability(entry);
  }
  return probs;
}

bool NgramStorage::has(const std::string &key) const {
  return find_bytes(reinterpret_cast<const uint8_t *>(key.data()), key.size()) != nullptr;
}

size_t NgramStorage::langindex(const std::string &code) const {
  for (size_t i = 0; i < langlist_.size(); ++i) {
    if (langlist_[i] == code) return i;
  }
  return langlist_.size();
}

std::string NgramStorage::lang_fromindex(size_t index) const {
  if (index >= langlist_.size()) throw std::runtime_error("language index range over flow");
  return langlist_[index];
}

}  // namespace langdetect
