/*
 * Supplies the language codes and exposes the linked-in profile blob as a start pointer and a byte
 * count.
 */
#include "const.h"

// Start and end of the profile blob, placed by profile_blob.S.
extern "C" const uint8_t kvt1_langdetect_profile_begin[];
extern "C" const uint8_t kvt1_langdetect_profile_end[];

namespace langdetect {

// The order is part of the data format: blob entries name a language by its index here (0 is "de",
// 14 is "zh-cn"), so moving a code relabels its entries.
const char *const kLanguageCodes[kLanguages] = {
    "de",    "te", "fa", "fi", "uk", "lv", "ta", "pl", "vi", "lt", "no", "ru", "ro", "ko", "zh-cn", "ml",
    "es",    "tl", "et", "ur", "th", "hi", "sv", "cs", "el", "bn", "ar", "mk", "hu", "bg", "it",    "gu",
    "zh-tw", "ja", "da", "pa", "fr", "id", "en", "hr", "nl", "ca", "sq", "si", "pt", "he", "tr"};
const size_t kLanguageCount = sizeof kLanguageCodes / sizeof kLanguageCodes[0];

const uint8_t *profile_data() { return kvt1_langdetect_profile_begin; }
size_t profile_size() { return static_cast<size_t>(kvt1_langdetect_profile_end - kvt1_langdetect_profile_begin); }

}  // namespace langdetect
