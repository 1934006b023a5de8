#include "code_sequence.h"

#include <algorithm>
#include <stdexcept>

#include "ngram_storage.h"
#include "normalizer.h"

namespace langdetect {
namespace {

inline bool is_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
inline bool is_url_char(unsigned char b) {
  switch (b) {
    case '-':
    case '_':
    case '.':
    case '?':
    case '&':
    case '~':
    case ';':
    case '+':
    case '=':
    case '/':
    case '#': return true;
    default: return is_alnum(b);
  }
}
inline bool is_address_char(unsigned char b) { return b == '-' || b == '_' || b == '.' || is_alnum(b); }

constexpr size_t kMaxUrlLength = 2076;
constexpr size_t kMaxLocalPart = 63;
constexpr size_t kMaxDomainPart = 509;

// Start of a web address whose "://" is at p, or npos for an unknown scheme.
size_t scheme_start(const std::string &text, size_t p) {
  if (text.compare(p - 3, 3, "ftp") == 0) return p - 3;
  if (p == 3) return std::string::npos;
  if (text.compare(p - 4, 4, "http") == 0 || text.compare(p - 4, 4, "file") == 0) return p - 4;
  if (p == 4) return std::string::npos;
  if (text.compare(p - 5, 5, "https") == 0) return p - 5;
  return std::string::npos;
}

void blank_web_addresses(std::string &text) {
  size_t search = 0;
  for (;;) {
    const size_t p = text.find("://", search);
    if (p == std::string::npos) return;
    search = p + 3;
    if (p < 3) continue;
    const size_t start = scheme_start(text, p);
    if (start == std::string::npos) continue;
    size_t end = p + 3;
    while (end < text.size() && is_url_char(static_cast<unsigned char>(text[end]))) ++end;
    if (end == text.size() || end - start > kMaxUrlLength) continue;
    text.replace(start, end - start, 1, ' ');
    search = start + 1;
  }
}

void blank_mail_addresses(std::string &text) {
  size_t search = 0;
  for (;;) {
    const size_t p = text.find('@', search);
    if (p == std::string::npos) return;
    if (p == 0) {
      search = 1;
      continue;
    }
    size_t local = p;
    while (local > 0 && is_address_char(static_cast<unsigned char>(text[local - 1]))) --local;
    size_t end = p + 1;
    while (end < text.size() && is_address_char(static_cast<unsigned char>(text[end]))) ++end;
    search = p + 1;
    if (p - local > kMaxLocalPart || end == text.size() || end - (p + 1) > kMaxDomainPart) continue;
    // The byte before the local part goes with it; at the text's start there is none.
    const size_t from = local > 0 ? local - 1 : 0;
    text.replace(from, end - from, 1, ' ');
    search = from + 1;
  }
}

}  // namespace

void CodeSequence::cleanchar_(std::string &text) {
  blank_web_addresses(text);
  blank_mail_addresses(text);
}

uint32_t CodeSequence::readchar_(const std::string &text, size_t &cursor) {
  if (text.empty()) throw std::runtime_error("empty data");
  if (cursor >= text.size()) throw std::runtime_error("scan error");
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[cursor + i])); };
  const uint32_t b0 = byte(0);
  size_t used;
  if (b0 <= 0x7F) {
    used = 1;
  } else if (b0 >= 0xC0 && b0 <= 0xDF) {
    used = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    used = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF3) {
    used = 4;
  } else {
    cursor += 1;
    return 0x3F;
  }
  if (text.size() - cursor < used) {
    cursor = static_cast<size_t>(-1);
    return 0;
  }
  uint32_t code;
  switch (used) {
    case 1: code = b0; break;
    case 2: code = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: code = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default: code = ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F); break;
  }
  cursor += used;
  return code;
}

void CodeSequence::rough_judge_() {
  size_t latin = 0, non_latin = 0;
  for (uint32_t c : codes_) {
    if (c >= 0x41 && c <= 0x7A) {
      ++latin;
    } else if (c >= 0x300 && (c < 0x1E00 || c > 0x1EFF)) {  // not Latin Extended Additional
      ++non_latin;
    }
  }
  if (latin * 2 >= non_latin) return;
  size_t out = 0;
  for (uint32_t c : codes_) {
    if (c < 0x41 || c > 0x7A) codes_[out++] = c;
  }
  codes_.resize(out);
}

CodeSequence::CodeSequence(const char *text, size_t length) {
  std::string work(text ? text : "", text ? length : 0);
  cleanchar_(work);
  if (!work.empty()) {
    codes_.reserve(work.size());
    size_t cursor = 0;
    do {
      const unsigned char b = static_cast<unsigned char>(work[cursor]);
      if (b < 0x80) {  // readchar_ of a one-byte character, without the call
        codes_.push_back(b);
        ++cursor;
        continue;
      }
      const uint32_t code = readchar_(work, cursor);
      if (cursor == static_cast<size_t>(-1)) break;
      codes_.push_back(code);
    } while (cursor < work.size());
  }
  rough_judge_();
  Normalizer::instance().normalize(codes_);
}

std::vector<std::string> CodeSequence::tongram() const {
  const NgramStorage &storage = NgramStorage::instance();
  std::vector<std::string> keys;
  each_ngram([&](const uint32_t *codes, size_t n) {
    if (!storage.find(codes, n)) return;
    std::string key(4 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
      for (size_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<char>((codes[i] >> (8 * b)) & 0xFF);
    }
    keys.push_back(std::move(key));
  });
  return keys;
}

std::vector<uint32_t> CodeSequence::tongram_records() const {
  // Keys go to the store in small batches, so a long text makes no large
  // temporary (which would cost fresh pages on every call).
  const NgramStorage &storage = NgramStorage::instance();
  constexpr size_t kBatch = 512;
  uint64_t keys[kBatch];
  size_t pending = 0;
  std::vector<uint32_t> handles;
  // Room for the keys of a page-sized text at once (up to three a code
  // point), without growing, and no allocation large enough to be mapped anew.
  handles.reserve(std::min<size_t>(3 * codes_.size() + kBatch, 16384));
  each_ngram([&](const uint32_t *codes, size_t n) {
    uint64_t key = codes[0];
    if (n > 1) key |= static_cast<uint64_t>(codes[1]) << 21;
    if (n > 2) key |= static_cast<uint64_t>(codes[2]) << 42;
    keys[pending++] = key;
    if (pending == kBatch) {
      storage.find_all(keys, pending, handles);
      pending = 0;
    }
  });
  storage.find_all(keys, pending, handles);
  return handles;
}

}  // namespace langdetect
