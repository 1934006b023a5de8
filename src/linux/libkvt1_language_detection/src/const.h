// The detector's built-in data: the language list and the profile blob.
#ifndef KVT1_LANGDETECT_CONST_H
#define KVT1_LANGDETECT_CONST_H

#include <cstddef>
#include <cstdint>

namespace langdetect {

// The language codes in index order; the blob's language indexes refer to it.
constexpr size_t kLanguages = 47;
extern const char *const kLanguageCodes[kLanguages];
extern const size_t kLanguageCount;

// The profile blob, records back to back (see ngram_storage.h).
const uint8_t *profile_data();
size_t profile_size();

}  // namespace langdetect

#endif
