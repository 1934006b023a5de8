#include "unicode_data.h"

#include <array>

namespace langdetect {
namespace {

const UnicodeBlockRange kBlockRanges[] = {UNICODE_BLOCK_RANGES};

// The upper-case set as ranges: {first, last, step}.
struct UpperRange {
  uint32_t first, last, step;
};
constexpr UpperRange kUpperRanges[] = {
    {0x0041, 0x005A, 1}, {0x00C0, 0x00D6, 1}, {0x00D8, 0x00DE, 1}, {0x0100, 0x012E, 2}, {0x0132, 0x0136, 2},
    {0x0139, 0x0147, 2}, {0x014A, 0x0178, 2}, {0x0179, 0x017D, 2}, {0x0181, 0x0182, 1}, {0x0184, 0x0184, 1},
    {0x0186, 0x0187, 1}, {0x018A, 0x018B, 1}, {0x018E, 0x0191, 1}, {0x0193, 0x0194, 1}, {0x0196, 0x0198, 1},
    {0x019C, 0x019D, 1}, {0x019F, 0x01A0, 1}, {0x01A2, 0x01A2, 1}, {0x01A4, 0x01A4, 1}, {0x01A7, 0x01A7, 1},
    {0x01A9, 0x01A9, 1}, {0x01AC, 0x01AC, 1}, {0x01AE, 0x01AF, 1}, {0x01B1, 0x01B3, 1}, {0x01B5, 0x01B5, 1},
    {0x01B7, 0x01B8, 1}, {0x01BC, 0x01BC, 1}, {0x01C4, 0x01C4, 1}, {0x01C7, 0x01C7, 1}, {0x01CA, 0x01CA, 1},
    {0x01CD, 0x01DB, 2}, {0x01DE, 0x01EE, 2}, {0x01F1, 0x01F1, 1}, {0x01F4, 0x01F4, 1}, {0x01FA, 0x0216, 2},
    {0x0386, 0x0386, 1}, {0x0388, 0x038A, 1}, {0x038C, 0x038C, 1}, {0x038E, 0x038F, 1}, {0x0391, 0x03A1, 1},
    {0x03A3, 0x03AB, 1}, {0x03E2, 0x03EE, 2}, {0x0401, 0x040C, 1}, {0x040E, 0x042F, 1}, {0x0460, 0x0480, 2},
    {0x0490, 0x04BE, 2}, {0x04C1, 0x04C1, 1}, {0x04C3, 0x04C3, 1}, {0x04C7, 0x04C7, 1}, {0x04CB, 0x04CB, 1},
    {0x04D0, 0x04EA, 2}, {0x04EE, 0x04F4, 2}, {0x04F8, 0x04F8, 1}, {0x0531, 0x0556, 1}, {0x10A0, 0x10C5, 1},
    {0x1E00, 0x1E94, 2}, {0x1EA0, 0x1EF8, 2}, {0x1F08, 0x1F0F, 1}, {0x1F18, 0x1F1D, 1}, {0x1F28, 0x1F2F, 1},
    {0x1F38, 0x1F3F, 1}, {0x1F48, 0x1F4D, 1}, {0x1F59, 0x1F5F, 2}, {0x1F68, 0x1F6F, 1}, {0x1F88, 0x1F8F, 1},
    {0x1F98, 0x1F9F, 1}, {0x1FA8, 0x1FAF, 1}, {0x1FB8, 0x1FB9, 1}, {0x1FD8, 0x1FD9, 1}, {0x1FE8, 0x1FE9, 1},
    {0x24B6, 0x24CF, 1}, {0xFF21, 0xFF3A, 1},
};

// Every member lies below U+10000, so one bit per BMP code point answers
// the test the n-gram cutter makes for every code point.
struct UpperBits {
  std::array<uint64_t, 0x10000 / 64> bits{};
  size_t count = 0;
  UpperBits() {
    for (const UpperRange &r : kUpperRanges) {
      for (uint32_t c = r.first; c <= r.last; c += r.step) {
        bits[c >> 6] |= uint64_t{1} << (c & 63);
        ++count;
      }
    }
  }
};

const UpperBits &upper_bits() {
  static const UpperBits bits;
  return bits;
}

// Built when the library is loaded, as the other constant tables are.
const UpperBits &kLoadTimeUpper = upper_bits();

constexpr UnicodeBlock block_by_tree(uint32_t code) { UNICODE_BLOCK_TREE }

// Blocks begin and end on multiples of 16, so below U+10000 the block of
// each 16 code points is one table entry, made at compile time from the
// tree (kNoChunk where a gap or block edge would fall inside; none does).
constexpr uint8_t kNoChunk = 0xFF;
constexpr std::array<uint8_t, 0x1000> kBlockOfChunk = [] {
  std::array<uint8_t, 0x1000> chunks{};
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    const UnicodeBlock first = block_by_tree(i << 4), last = block_by_tree(i << 4 | 0xF);
    chunks[i] = first == last && first < kNoChunk ? static_cast<uint8_t>(first) : kNoChunk;
  }
  return chunks;
}();

}  // namespace

UnicodeBlock UnicodeData::unicodeblock(uint32_t code) {
  if (code < 0x10000 && kBlockOfChunk[code >> 4] != kNoChunk)
    return static_cast<UnicodeBlock>(kBlockOfChunk[code >> 4]);
  return block_by_tree(code);
}

bool UnicodeData::isupper(uint32_t code) {
  if (code < 0x80) return code - 0x41 < 26;  // most text is ASCII: A to Z
  if (code >= 0x10000) return false;
  return (upper_bits().bits[code >> 6] >> (code & 63)) & 1;
}

const UnicodeBlockRange *UnicodeData::block_ranges(size_t *count) {
  *count = sizeof kBlockRanges / sizeof kBlockRanges[0];
  return kBlockRanges;
}

size_t UnicodeData::uppercase_count() { return upper_bits().count; }

}  // namespace langdetect
