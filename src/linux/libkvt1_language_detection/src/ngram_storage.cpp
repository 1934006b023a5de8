#include "ngram_storage.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "const.h"

namespace langdetect {
namespace {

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
  // The line mask of a record's row: the lines its languages fall on.
  const auto mask_of = [this](const uint8_t *rec) {
    unsigned mask = 0;
    for (size_t e = 0; e < rec[0]; ++e) {
      const uint8_t lang = rec[1 + e * kEntrySize];
      if (lang < langlist_.size()) mask |= 1u << (kPositionOf[lang] / kLineSize);
    }
    return mask;
  };
  // Count first so the table and the rows are sized once; a damaged tail is
  // not indexed. Offsets keep below 2^24 lines' worth of rows and below
  // kRowFlag, so a blob beyond that is not indexed further.
  const size_t limit = std::min<size_t>(size_, kRowFlag);
  size_t count = 0, lines = 0, pos = 0, klen, entries, next;
  while (pos < limit && read_record(data_, size_, pos, &klen, &entries, &next)) {
    ++count;
    if (entries >= kRowMinEntries) lines += static_cast<size_t>(__builtin_popcount(mask_of(data_ + pos + 1 + klen)));
    pos = next;
  }
  // One more line of zeros for the detector's lines a row leaves out.
  lines_ = static_cast<double *>(::operator new[]((lines + 1) * kLineSize * sizeof(double), std::align_val_t(64)));
  std::fill(lines_, lines_ + (lines + 1) * kLineSize, 0.0);
  size_t line = 0;
  unsigned bits = 4;
  while ((size_t{1} << bits) < count + count / 3) ++bits;  // at most three quarters full
  try {
    slots_.assign(size_t{1} << bits, Slot{0, 0, 0});
  } catch (...) {
    // No destructor runs for a constructor that throws: the rows go here.
    ::operator delete[](lines_, std::align_val_t(64));
    lines_ = nullptr;
    throw;
  }
  mask_ = (size_t{1} << bits) - 1;
  shift_ = 64 - bits;
  pos = 0;
  while (pos < limit && read_record(data_, size_, pos, &klen, &entries, &next)) {
    uint32_t codes[3] = {0, 0, 0};
    const size_t n = klen / 4;
    for (size_t i = 0; i < n; ++i) codes[i] = get_le32(data_ + pos + 1 + 4 * i);
    const uint64_t key = pack(codes, n);
    const uint8_t *rec = data_ + pos + 1 + klen;
    uint32_t handle = static_cast<uint32_t>(rec - data_);
    if (entries >= kRowMinEntries && line < (size_t{1} << 24) - kLines) {
      const unsigned mask = mask_of(rec);
      for (size_t e = 0; e < entries; ++e) {
        const uint8_t *entry = rec + 1 + e * kEntrySize;
        if (entry[0] >= langlist_.size()) continue;
        const size_t at = kPositionOf[entry[0]];
        const size_t before = static_cast<size_t>(__builtin_popcount(mask & ((1u << (at / kLineSize)) - 1)));
        lines_[(line + before) * kLineSize + at % kLineSize] = entry_probability(entry);
      }
      handle = kRowFlag | mask << 24 | static_cast<uint32_t>(line);
      line += static_cast<size_t>(__builtin_popcount(mask));
      ++row_count_;
    }
    pos = next;
    if (key == 0) continue;
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      Slot &slot = slots_[i];
      if (slot.key == 0) {
        slot = Slot{key, static_cast<uint32_t>(rec - data_), handle};
        ++records_;
        break;
      }
      if (slot.key == key) {  // a later record of the same key replaces the earlier
        slot.offset = static_cast<uint32_t>(rec - data_);
        slot.handle = handle;
        break;
      }
    }
  }
  zero_line_ = lines_ + lines * kLineSize;
}

NgramStorage::~NgramStorage() { ::operator delete[](lines_, std::align_val_t(64)); }

const NgramStorage::Slot *NgramStorage::probe(uint64_t key, size_t start) const {
  for (size_t i = start;; i = (i + 1) & mask_) {
    const Slot &slot = slots_[i];
    if (slot.key == key) return &slot;
    if (slot.key == 0) return nullptr;
  }
}

const uint8_t *NgramStorage::find(const uint32_t *codes, size_t n) const {
  if (n < 1 || n > 3) return nullptr;
  const uint64_t key = pack(codes, n);
  if (key == 0) return nullptr;
  const Slot *slot = probe(key, slot_of(key));
  return slot ? data_ + slot->offset : nullptr;
}

void NgramStorage::find_all(const uint64_t *keys, size_t count, std::vector<uint32_t> &handles) const {
  constexpr size_t kAhead = 16;
  const size_t first = handles.size();
  handles.resize(first + count);
  uint32_t *out = handles.data() + first;
  for (size_t i = 0; i < count && i < kAhead; ++i) __builtin_prefetch(&slots_[slot_of(keys[i])]);
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&slots_[slot_of(keys[i + kAhead])]);
    if (keys[i] == 0) continue;
    if (const Slot *slot = probe(keys[i], slot_of(keys[i]))) *out++ = slot->handle;
  }
  handles.resize(static_cast<size_t>(out - handles.data()));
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

const uint8_t *NgramStorage::find_bytes(const uint8_t *key, size_t key_len) const {
  if (key_len != 4 && key_len != 8 && key_len != 12) return nullptr;
  uint32_t codes[3] = {0, 0, 0};
  for (size_t i = 0; i < key_len / 4; ++i) codes[i] = get_le32(key + 4 * i);
  return find(codes, key_len / 4);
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
