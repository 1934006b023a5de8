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
#include "support/temp_dir.h"

namespace {

struct PageSet {
  const char *lang;
  const char *package;
  const char *dir;
  const char *suffix;
};

const PageSet kPageSets[] = {
    {"zh-cn", "debian-reference-zh-cn", "/usr/share/debian-reference", ".zh-cn.html"},
    {"zh-cn", "debian-faq-zh-cn", "/usr/share/doc/debian/FAQ/zh-cn", ".zh-cn.html"},
    {"zh-cn", "maint-guide-zh-cn", "/usr/share/doc/maint-guide-zh-cn/html", ".zh-cn.html"},
    {"zh-tw", "debian-reference-zh-tw", "/usr/share/debian-reference", ".zh-tw.html"},
    {"zh-tw", "maint-guide-zh-tw", "/usr/share/doc/maint-guide-zh-tw/html", ".zh-tw.html"},
    {"ja", "debian-reference-ja", "/usr/share/debian-reference", ".ja.html"},
    {"ja", "debian-faq-ja", "/usr/share/doc/debian/FAQ/ja", ".ja.html"},
    {"ja", "maint-guide-ja", "/usr/share/doc/maint-guide-ja/html", ".ja.html"},
    {"en", "debian-reference-en", "/usr/share/debian-reference", ".en.html"},
    {"en", "debian-faq", "/usr/share/doc/debian/FAQ", ".en.html"},
    {"en", "maint-guide", "/usr/share/doc/maint-guide/html", ".en.html"},
    {"de", "debian-reference-de", "/usr/share/debian-reference", ".de.html"},
    {"de", "debian-faq-de", "/usr/share/doc/debian/FAQ/de", ".de.html"},
    {"de", "maint-guide-de", "/usr/share/doc/maint-guide-de/html", ".de.html"},
    {"fr", "debian-reference-fr", "/usr/share/debian-reference", ".fr.html"},
    {"fr", "debian-faq-fr", "/usr/share/doc/debian/FAQ/fr", ".fr.html"},
    {"fr", "maint-guide-fr", "/usr/share/doc/maint-guide-fr/html", ".fr.html"},
    {"es", "debian-reference-es", "/usr/share/debian-reference", ".es.html"},
    {"es", "maint-guide-es", "/usr/share/doc/maint-guide-es/html", ".es.html"},
    {"ru", "debian-faq-ru", "/usr/share/doc/debian/FAQ/ru", ".ru.html"},
    {"ru", "maint-guide-ru", "/usr/share/doc/maint-guide-ru/html", ".ru.html"},
};

std::vector<std::string> pages_of(const PageSet &set) {
  std::vector<std::string> out;
  const std::string suffix = set.suffix;
  for (const std::string &name : kvt1test::files::list_dir(set.dir)) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(std::string(set.dir) + "/" + name);
    }
  }
  return out;
}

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
  for (const PageSet &set : kPageSets) {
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
