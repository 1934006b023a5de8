// Real pages: Debian's HTML documentation (scripts/packages.txt installs
// it; none of it trains the profile) stripped by the content library, as a
// multi-language content handle strips a page before it asks the detector.
// The CJK pages are the hard case: ideographs mixed with Latin program names,
// options and markup remnants.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kvt1.h"
#include "kvt1_language_detection.h"
#include "support/doc_pages.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::doc_pages::page_set_t;
using kvt1test::doc_pages::pages_of;

// Code points of the part of a text that the detector examines, counted as
// its Latin-letter rule counts them: U+0041..U+007A against code points of
// U+0300 and above outside Latin Extended Additional.
struct ScriptCount {
  size_t latin = 0, other = 0;
};
ScriptCount count_scripts(const std::string &text) {
  ScriptCount c;
  const size_t end = text.size() < 12288 ? text.size() : 12288;
  for (size_t i = 0; i < end;) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > end) break;
    uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp >= 0x41 && cp <= 0x7A) {
      ++c.latin;
    } else if (cp >= 0x300 && !(cp >= 0x1E00 && cp <= 0x1EFF)) {
      ++c.other;
    }
    i += len;
  }
  return c;
}

// The page's words as the content library strips them.
std::string stripped(const std::string &page) {
  char *out = nullptr;
  if (kvt1_extra1_strip_html(nullptr, page.c_str(), 0, &out) != 0 || !out) return std::string();
  std::string words = out;
  std::free(out);
  return words;
}

// Every page of a language written in another script whose examined text
// holds more of that script than Latin letters is detected right; of all
// pages of a language, at least 90% (a few pages are still mostly English
// in their first 12,288 bytes, where the detector looks).
TEST(RealPages, DebianDocumentationIsDetectedAsItsLanguage) {
  struct Tally {
    size_t right = 0, pages = 0;
    std::string wrong;
  };
  std::map<std::string, Tally> tally;
  for (const page_set_t &set : kvt1test::doc_pages::sets()) {
    const std::vector<std::string> pages = pages_of(set);
    ASSERT_FALSE(pages.empty()) << "no pages in " << set.dir << ": is " << set.package << " installed?";
    for (const std::string &path : pages) {
      const std::string words = stripped(kvt1test::files::read_file(path));
      ASSERT_FALSE(words.empty()) << path;
      char got[64] = {};
      double score = 0;
      ASSERT_EQ(kvt1_language_detection(nullptr, words.c_str(), 0, got, &score), 0);
      Tally &t = tally[set.lang];
      ++t.pages;
      const std::string name = path.substr(path.rfind('/') + 1);
      if (set.lang == std::string(got)) {
        ++t.right;
        continue;
      }
      const ScriptCount scripts = count_scripts(words);
      char note[96];
      std::snprintf(note, sizeof note, "->%s (Latin %zu, other %zu)", got, scripts.latin, scripts.other);
      t.wrong += " " + name + note;
      EXPECT_LE(scripts.other, scripts.latin)
          << name << " detected as " << got << ", though its examined text holds " << scripts.other
          << " code points of its script and " << scripts.latin << " Latin letters";
    }
  }
  for (const auto &kv : tally) {
    std::printf("  %-6s %3zu/%-3zu%s\n", kv.first.c_str(), kv.second.right, kv.second.pages, kv.second.wrong.c_str());
    EXPECT_GE(kv.second.right * 10, kv.second.pages * 9) << kv.first << ":" << kv.second.wrong;
  }
}

}  // namespace
