// The exported calls of the language detector.
#include "kvt1_language_detection.h"

#include "kvt1.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "src/langdetect.h"

namespace {

constexpr size_t kLanguageBound = 64;
const char kNull[] = "null";

// No C++ exception may cross into a C caller; a failed detection answers
// "null" and leaves the score alone.
bool detect(const char *data, uint32_t length, langdetect::Detected *out) {
  try {
    langdetect::Detector detector;
    *out = detector.detect(data, length);
    return true;
  } catch (...) {
    return false;
  }
}

void copy_name(char *dest, const std::string &name, size_t bound) {
  const size_t n = name.size() < bound - 1 ? name.size() : bound - 1;
  std::memcpy(dest, name.data(), n);
  dest[n] = '\0';
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int kvt1_language_detection(HCTE, const char *contents, int, char *language,
                                                                   double *score) {
  // The result's own strings may fail to allocate too: nothing may escape.
  try {
    langdetect::Detected result(langdetect::Detector::UNKNOWN_LANG, 0.0);
    bool ok = true;
    if (contents) {
      // Only the first MAX_READ_SIZE bytes are examined, so the NUL need not
      // be looked for further than that.
      const size_t length = strnlen(contents, langdetect::Detector::MAX_READ_SIZE);
      ok = detect(contents, static_cast<uint32_t>(length), &result);
    }
    if (language) copy_name(language, ok ? result.name() : std::string(kNull), kLanguageBound);
    if (score && ok) *score = result.score();
  } catch (...) {
    if (language) std::memcpy(language, kNull, sizeof kNull);
  }
  return 0;
}

__attribute__((visibility("default"))) void langdetect_detect_with_score(const char *data, uint32_t length, char *lang,
                                                                         double *score) {
  try {
    langdetect::Detected result(langdetect::Detector::UNKNOWN_LANG, 0.0);
    bool ok = true;
    if (data) ok = detect(data, length, &result);
    if (!ok) {
      if (lang) std::memcpy(lang, kNull, sizeof kNull);
      return;
    }
    if (score) *score = result.score();
    if (lang) copy_name(lang, result.name(), result.name().size() + 1);
  } catch (...) {
    if (lang) std::memcpy(lang, kNull, sizeof kNull);
  }
}

__attribute__((visibility("default"))) void langdetect_detect(const char *data, uint32_t length, char *lang) {
  double score = 0.0;
  langdetect_detect_with_score(data, length, lang, &score);
}

}  // extern "C"
