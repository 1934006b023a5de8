// Pages are outside input: the charset search and the conversion on
// arbitrary bytes, under a candidate key picked by the first byte. Checks
// that nothing crashes, that an empty page stays empty and that a key
// without candidates and a page declaring nothing pass the page unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "content/preprocessor_kvtlib/html_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const keys[] = {"",        "en",      "de", "fr", "es", "ja", "zh",
                                     "zh_hans", "zh_hant", "ar", "he", "ms", "ru"};
  if (size == 0) return 0;
  const std::string key = keys[data[0] % (sizeof keys / sizeof keys[0])];
  const std::string page(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string out = html_parse_t::convert_auto(page, key);
  if (page.empty() && !out.empty()) std::abort();
  std::string lower = page;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if ((key.empty() || key == "en") && lower.find("charset") == std::string::npos && out != page) std::abort();
  return 0;
}
