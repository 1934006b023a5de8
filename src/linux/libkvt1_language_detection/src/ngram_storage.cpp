#include "ngram_storage.h"

#include <stdexcept>

#include "const.h"

namespace langdetect {
namespace {

// Hash of a key's bytes (a multiple of 4, at most 12).
inline size_t hash_key(const uint8_t *key, size_t len) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w;
    std::memcpy(&w, key + i, 4);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return static_cast<size_t>(h);
}

inline void put_le32(uint8_t *out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool NgramStorage::read_record(const uint8_t *data, size_t size, size_t pos, size_t *key_len,
                               size_t *entries, size_t *next) {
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
  slots_.assign(slots, 0);
  mask_ = slots - 1;
  pos = 0;
  while (read_record(data_, size_, pos, &klen, &entries, &next)) {
    insert(static_cast<uint32_t>(pos), data_ + pos + 1, klen);
    pos = next;
  }
}

void NgramStorage::insert(uint32_t offset, const uint8_t *key, size_t key_len) {
  for (size_t i = hash_key(key, key_len) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == 0) {
      slots_[i] = offset + 1;
      ++records_;
      return;
    }
    const uint8_t *rec = data_ + slots_[i] - 1;
    if (rec[0] == key_len && std::memcmp(rec + 1, key, key_len) == 0) {
      slots_[i] = offset + 1;  // a later record of the same key replaces the earlier
      return;
    }
  }
}

const uint8_t *NgramStorage::find_bytes(const uint8_t *key, size_t key_len) const {
  if (records_ == 0 || (key_len != 4 && key_len != 8 && key_len != 12)) return nullptr;
  for (size_t i = hash_key(key, key_len) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == 0) return nullptr;
    const uint8_t *rec = data_ + slots_[i] - 1;
    if (rec[0] == key_len && std::memcmp(rec + 1, key, key_len) == 0) return rec + 1 + key_len;
  }
}

const uint8_t *NgramStorage::find(const uint32_t *codes, size_t n) const {
  if (n < 1 || n > 3) return nullptr;
  uint8_t key[12];
  for (size_t i = 0; i < n; ++i) put_le32(key + 4 * i, codes[i]);
  return find_bytes(key, 4 * n);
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

size_t NgramStorage::langsize() const { return langlist_.size(); }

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
