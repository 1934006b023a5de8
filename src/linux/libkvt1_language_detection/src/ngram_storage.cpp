#include "ngram_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "const.h"
#include "unicode_data.h"

namespace langdetect {
namespace {

inline uint32_t get_le32(const uint8_t *in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

// The big tables are mapped: their pages come zeroed and aligned, so the
// rows start on cache lines and the lines a row leaves out cost no writes.
NgramStorage::Table::Table(size_t bytes) : size_(bytes ? bytes : 1) {
  void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
}

NgramStorage::Table::~Table() { munmap(data_, size_); }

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
  // The line mask of a record's row: the one line its languages fall on,
  // or all six when they fall on more than one.
  const auto mask_of = [this](const uint8_t *rec) {
    unsigned mask = 0;
    for (size_t e = 0; e < rec[0]; ++e) {
      const uint8_t lang = rec[1 + e * kEntrySize];
      if (lang < langlist_.size()) mask |= 1u << (kPositionOf[lang] / kLineSize);
    }
    return kLineCount[mask] > 1 ? kFullRow : mask;
  };
  const auto codes_of = [this](size_t pos, size_t klen, uint32_t *codes) {
    for (size_t i = 0; i < klen / 4; ++i) codes[i] = get_le32(data_ + pos + 1 + 4 * i);
    return klen / 4;
  };
  // Count first so the table and the rows are sized once, and collect the
  // alphabet; a damaged tail is not indexed, nor is a blob beyond 32-bit
  // offsets.
  const size_t limit = std::min<size_t>(size_, UINT32_MAX);
  std::vector<uint64_t> used(kCodeLimit / 64, 0);
  size_t count = 0, lines = 1, pos = 0, klen, entries, next;
  while (pos < limit && read_record(data_, size_, pos, &klen, &entries, &next)) {
    uint32_t codes[3];
    for (size_t i = 0, n = codes_of(pos, klen, codes); i < n; ++i) {
      if (codes[i] != 0 && codes[i] < kCodeLimit) used[codes[i] >> 6] |= uint64_t{1} << (codes[i] & 63);
    }
    ++count;
    lines += kLineCount[mask_of(data_ + pos + 1 + klen)];
    pos = next;
  }
  // Alphabet indexes in code-point order; a page gets room only if one of
  // its code points is in the alphabet or upper case. Code points past the
  // last index stay outside, so their keys are not indexed.
  symbol_page_of_.assign(kCodeLimit >> 8, 0);
  symbol_pages_.assign(256, 0);
  uint32_t next_index = 1;
  for (uint32_t page = 0; page < (kCodeLimit >> 8); ++page) {
    const uint32_t first = page << 8;
    bool any = page == 0 || used[first >> 6] | used[(first >> 6) + 1] | used[(first >> 6) + 2] | used[(first >> 6) + 3];
    for (uint32_t c = first; !any && c < first + 256 && c < 0x10000; ++c) any = UnicodeData::isupper(c);
    if (!any || symbol_pages_.size() >> 8 > UINT16_MAX) continue;
    symbol_page_of_[page] = static_cast<uint16_t>(symbol_pages_.size() >> 8);
    for (uint32_t c = first; c < first + 256; ++c) {
      uint16_t symbol = UnicodeData::isupper(c) ? kUpperSymbol : c == 0x20 ? kSpaceSymbol : 0;
      if (((used[c >> 6] >> (c & 63)) & 1) && next_index <= kSymbolIndex) symbol |= static_cast<uint16_t>(next_index++);
      symbol_pages_.push_back(symbol);
    }
  }
  lines = std::min<size_t>(lines, size_t{1} << kLineBits);
  lines_table_.reset(new Table(lines * kLineSize * sizeof(double)));
  lines_ = static_cast<double *>(lines_table_->data());
  record_at_line_.assign(lines, 0);
  unigram_.assign(kSymbolIndex + 1, 0);
  unsigned bits = 4;
  while ((size_t{1} << bits) < 2 * count) ++bits;  // at most half full
  slots_table_.reset(new Table((size_t{1} << bits) * sizeof(uint64_t)));
  slots_ = static_cast<uint64_t *>(slots_table_->data());
  slot_mask_ = (size_t{1} << bits) - 1;
  slot_shift_ = 64 - bits;
  // The rows in blob order; the slots afterwards, in the order of their
  // first slot (a stable sort, so a later record of a key still comes
  // later), so the table is written from one end to the other rather than
  // at random.
  struct Entry {
    uint64_t slot;  // key | handle << 39
    size_t home;
  };
  std::vector<Entry> entry_of;
  entry_of.reserve(count);
  size_t line = 1;
  pos = 0;
  while (pos < limit && read_record(data_, size_, pos, &klen, &entries, &next)) {
    uint32_t codes[3];
    const uint64_t key = key_of(codes, codes_of(pos, klen, codes));
    const uint8_t *rec = data_ + pos + 1 + klen;
    const unsigned mask = mask_of(rec);
    pos = next;
    if (key == 0 || mask == 0 || line + kLineCount[mask] > lines) continue;
    double *row = lines_ + line * kLineSize;
    for (size_t e = 0; e < entries; ++e) {
      const uint8_t *entry = rec + 1 + e * kEntrySize;
      if (entry[0] >= langlist_.size()) continue;
      const size_t at = kPositionOf[entry[0]];
      row[mask == kFullRow ? at : at % kLineSize] = entry_probability(entry);
    }
    record_at_line_[line] = static_cast<uint32_t>(rec - data_);
    const uint64_t handle = line | mask << kLineBits;
    line += kLineCount[mask];
    if (key <= kSymbolIndex) unigram_[key] = static_cast<uint32_t>(handle);
    entry_of.push_back(Entry{key | handle << (3 * kSymbolBits), index().slot_of(key)});
  }
  constexpr unsigned kSortBits = 12;
  const unsigned drop = bits > kSortBits ? bits - kSortBits : 0;
  std::vector<uint32_t> start((size_t{1} << kSortBits) + 1, 0);
  for (const Entry &e : entry_of) ++start[(e.home >> drop) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<Entry> sorted(entry_of.size());
  for (const Entry &e : entry_of) sorted[start[e.home >> drop]++] = e;
  for (const Entry &e : sorted) {
    const uint64_t key = e.slot & kKeyMask;
    for (size_t i = e.home;; i = (i + 1) & slot_mask_) {
      uint64_t &slot = slots_[i];
      if (slot == 0) {
        slot = e.slot;
        ++records_;
        break;
      }
      if ((slot & kKeyMask) == key) {  // a later record of the same key replaces the earlier
        slot = e.slot;
        break;
      }
    }
  }
}

NgramStorage::~NgramStorage() = default;

uint64_t NgramStorage::key_of(const uint32_t *codes, size_t n) const {
  uint64_t key = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t index = codes[i] == 0 ? 0 : symbol(codes[i]) & kSymbolIndex;
    if (index == 0) return 0;
    key |= index << (kSymbolBits * i);
  }
  return key;
}

const uint8_t *NgramStorage::find(const uint32_t *codes, size_t n) const {
  if (n < 1 || n > 3) return nullptr;
  const uint64_t key = key_of(codes, n);
  const uint32_t h = key ? handle(key) : 0;
  return h ? data_ + record_at_line_[h & ((1u << kLineBits) - 1)] : nullptr;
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
