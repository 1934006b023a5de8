#include "code_sequence.h"

#include <algorithm>
#include <cstring>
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

namespace {

// Whether the text holds "://", where a web address's scheme ends.
bool holds_scheme_end(const char *text, size_t length) {
  const char *const end = text + length;
  for (const char *p = text; (p = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(end - p))));) {
    if (end - p >= 3 && p[1] == '/' && p[2] == '/') return true;
    if (++p == end) break;
  }
  return false;
}

// The decoder of one character at p, with `left` bytes there (at least 1):
// the bytes it takes, 0 for a character cut by the end of the text. Lead
// bytes that start no character give a question mark for one byte; the
// followers' form is not tested.
inline size_t decode_at(const unsigned char *p, size_t left, uint32_t *code) {
  const uint32_t b0 = p[0];
  size_t used;
  if (b0 <= 0x7F) {
    *code = b0;
    return 1;
  } else if (b0 >= 0xC0 && b0 <= 0xDF) {
    used = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    used = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF3) {
    used = 4;
  } else {
    *code = 0x3F;
    return 1;
  }
  if (left < used) return 0;
  switch (used) {
    case 2: *code = ((b0 & 0x1F) << 6) | (p[1] & 0x3Fu); break;
    case 3: *code = ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); break;
    default: *code = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu); break;
  }
  return used;
}

}  // namespace

uint32_t CodeSequence::readchar_(const std::string &text, size_t &cursor) {
  if (text.empty()) throw std::runtime_error("empty data");
  if (cursor >= text.size()) throw std::runtime_error("scan error");
  uint32_t code = 0;
  const size_t used =
      decode_at(reinterpret_cast<const unsigned char *>(text.data()) + cursor, text.size() - cursor, &code);
  cursor = used ? cursor + used : static_cast<size_t>(-1);
  return code;
}

void CodeSequence::rough_judge_() {
  // Counted four code points at a time.
  typedef uint32_t v4u __attribute__((vector_size(16)));
  typedef int32_t v4i __attribute__((vector_size(16)));
  const uint32_t *const c = codes_.data();
  const size_t n = codes_.size();
  v4i latin4 = {}, non_latin4 = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4u v;
    std::memcpy(&v, c + i, sizeof v);
    latin4 -= v - 0x41u <= 0x7Au - 0x41u;
    non_latin4 -= (v >= 0x300u) & (v - 0x1E00u > 0xFFu);  // not Latin Extended Additional
  }
  size_t latin = 0, non_latin = 0;
  for (size_t k = 0; k < 4; ++k) {
    latin += static_cast<uint32_t>(latin4[k]);
    non_latin += static_cast<uint32_t>(non_latin4[k]);
  }
  for (; i < n; ++i) {
    latin += c[i] - 0x41u <= 0x7Au - 0x41u;
    non_latin += (c[i] >= 0x300) & (c[i] - 0x1E00u > 0xFFu);
  }
  if (latin * 2 >= non_latin) return;
  size_t out = 0;
  for (uint32_t code : codes_) {
    if (code < 0x41 || code > 0x7A) codes_[out++] = code;
  }
  codes_.resize(out);
}

CodeSequence::CodeSequence(const char *text, size_t length) {
  if (!text) length = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  // Addresses start at "://" or hold '@': a text with neither is blanked
  // as it is, without a copy.
  std::string work;
  if (length > 0 && (std::memchr(text, '@', length) || holds_scheme_end(text, length))) {
    work.assign(text, length);
    cleanchar_(work);
    p = reinterpret_cast<const unsigned char *>(work.data());
    length = work.size();
  }
  codes_.resize(length);  // at most a code point a byte
  uint32_t *out = codes_.data();
  const unsigned char *const end = p + length;
  while (p < end) {
    if (*p < 0x80) {  // most text is ASCII
      *out++ = *p++;
      continue;
    }
    const size_t used = decode_at(p, static_cast<size_t>(end - p), out);
    if (used == 0) break;
    ++out;
    p += used;
  }
  codes_.resize(static_cast<size_t>(out - codes_.data()));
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

namespace {

// A batch entry that holds a handle already (of a key of one code point,
// from the direct table) rather than a key to look up.
constexpr uint64_t kResolved = uint64_t{1} << 63;

// Appends the handles of the keys the profile holds, in order: the slots of
// all the keys are fetched first, so their cache misses overlap.
void look_up(const NgramStorage::Index index, const uint64_t *keys, size_t count, std::vector<uint32_t> &handles) {
  size_t start[256];
  for (size_t i = 0; i < count; ++i) {
    const bool resolved = (keys[i] & kResolved) != 0;
    start[i] = resolved ? 0 : index.slot_of(keys[i]);
    index.prefetch(start[i]);
  }
  const size_t first = handles.size();
  handles.resize(first + count);
  uint32_t *const begin = handles.data() + first;
  uint32_t *out = begin;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = keys[i];
    uint64_t slot = index.slots[start[i]];
    if (key & kResolved) {
      slot = key << (3 * NgramStorage::kSymbolBits);
    } else if (((slot ^ key) & NgramStorage::kKeyMask) != 0) {
      // Not in its first slot (another key is there, or none).
      const uint32_t h = slot ? index.handle_from(key, (start[i] + 1) & index.slot_mask) : 0;
      slot = static_cast<uint64_t>(h) << (3 * NgramStorage::kSymbolBits);
    }
    const uint32_t h = static_cast<uint32_t>(slot >> (3 * NgramStorage::kSymbolBits));
    *out = h;
    out += h != 0;
  }
  handles.resize(first + static_cast<size_t>(out - begin));
}

}  // namespace

std::vector<uint32_t> CodeSequence::tongram_records() const {
  // The walk of each_ngram over symbols: a code point outside the profile's
  // alphabet makes every key that holds it absent, and the capital rule
  // comes down to "no keys where this and the previous code point are both
  // upper case" (the flag of each_ngram is set only there and cleared by
  // the next key), as the space rule is "none where both are spaces". Keys
  // are cut in batches and then looked up.
  const NgramStorage::Index index = NgramStorage::instance().index();
  constexpr unsigned kBits = NgramStorage::kSymbolBits;
  constexpr uint32_t kBoth = NgramStorage::kUpperSymbol | NgramStorage::kSpaceSymbol;
  constexpr size_t kBatch = 253;  // a batch ends at most two keys past it: room for 256
  uint64_t keys[kBatch + 3];
  std::vector<uint32_t> handles;
  // Room for the keys of a page-sized text at once (up to three a code
  // point), without growing, and no allocation large enough to be mapped anew.
  handles.reserve(std::min<size_t>(3 * codes_.size(), 16384));
  // The keys that end at the previous code point: of one (k1) and of two
  // code points (k2); 0 for none (after a space, k2 is none: a word's
  // first key is the space and its first letter).
  uint32_t prev = index.symbol(0x20);
  uint64_t k1 = prev & NgramStorage::kSymbolIndex, k2 = 0;
  uint64_t *key = keys;
  for (const uint32_t c : codes_) {
    const uint32_t symbol = index.symbol(c);
    const uint64_t s = symbol & NgramStorage::kSymbolIndex;
    const bool space = (symbol & NgramStorage::kSpaceSymbol) != 0;
    const bool keyed = s != 0 && (symbol & prev & kBoth) == 0;
    const uint64_t pair = k1 | s << kBits;
    // Written whether they count or not; the pointer moves past those that do.
    key[0] = k2 | s << (2 * kBits);
    key += keyed && k2 != 0;
    key[0] = pair;
    key += keyed && k1 != 0;
    key[0] = kResolved | index.unigram[s];
    key += keyed && !space;
    k2 = !space && k1 != 0 && s != 0 ? pair : 0;
    k1 = s;
    prev = symbol;
    if (key >= keys + kBatch) {
      look_up(index, keys, static_cast<size_t>(key - keys), handles);
      key = keys;
    }
  }
  look_up(index, keys, static_cast<size_t>(key - keys), handles);
  return handles;
}

}  // namespace langdetect
