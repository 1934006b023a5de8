/* Feeds arbitrary bytes to the language detector: the text preparation on
 * the whole input, and each export on the input as an exact-size buffer (so
 * a read past the length shows) and as a NUL-terminated text. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "code_sequence.h"
#include "kvt1_language_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  {
    langdetect::CodeSequence seq(text, size);
    (void)seq.tongram();
  }
  char lang[64];
  double score = 0;
  langdetect_detect_with_score(text, static_cast<uint32_t>(size), lang, &score);
  if (strlen(lang) > 7 || score < 0 || score > 1.0 + 1e-9) __builtin_trap();
  const std::string terminated(text, size);
  memset(lang, 'x', sizeof lang);
  kvt1_language_detection(nullptr, terminated.c_str(), 0, lang, &score);
  const size_t n = strlen(lang);
  for (size_t i = n + 1; i < sizeof lang; ++i) {
    if (lang[i] != 'x') __builtin_trap();
  }
  return 0;
}
