// Unicode block of a code point and the upper-case set of the detector.
#ifndef KVT1_LANGDETECT_UNICODE_DATA_H
#define KVT1_LANGDETECT_UNICODE_DATA_H

#include <cstddef>
#include <cstdint>

#include "unicode_blocks.inc"

namespace langdetect {

// The blocks of the Unicode 6.1 block list, in code-point order from 0.
enum UnicodeBlock : uint32_t { UNICODE_BLOCK_ENUMERATORS };

struct UnicodeBlockRange {
  uint32_t first;
  uint32_t last;
  const char *name;
};

class UnicodeData {
 public:
  // First block whose last code point is at least code; 219 from U+100000 up.
  static UnicodeBlock unicodeblock(uint32_t code);
  static bool isupper(uint32_t code);

  // The block list the look-up is generated from, for checks.
  static const UnicodeBlockRange *block_ranges(size_t *count);
  // Members of the upper-case set, rising (for checks).
  static size_t uppercase_count();
};

}  // namespace langdetect

#endif
