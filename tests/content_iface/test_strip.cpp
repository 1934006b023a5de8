// HTML stripping through the exported call: real pages against their
// checked-in word lists, the spacing of the words, small pages whose
// words are known, and the failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content_site.h"
#include "kvt1.h"

namespace {

std::string strip(const std::string &text, int *rc = nullptr) {
  char *out = reinterpret_cast<char *>(0x1);
  const int r = kvt1_extra1_strip_html(nullptr, text.c_str(), 0, &out);
  if (rc) *rc = r;
  if (r != 0) {
    EXPECT_EQ(out, nullptr);
    return "<failed>";
  }
  std::string words = out ? out : "<null>";
  std::free(out);
  return words;
}

std::string reference_path(const std::string &name) {
  return std::string(KVT1_SOURCE_DIR) + "/tests/content_iface/pages/" + name;
}

/* One word a line. With KVT1_WRITE_REFERENCE=1 the list is written
 * instead: that is how the checked-in lists were made. */
std::vector<std::string> reference(const std::string &name, const std::vector<std::string> &now) {
  const char *write = std::getenv("KVT1_WRITE_REFERENCE");
  if (write && std::string(write) == "1") {
    std::ofstream out(reference_path(name), std::ios::binary | std::ios::trunc);
    for (const auto &w : now) out << w << '\n';
    return now;
  }
  std::vector<std::string> words;
  std::ifstream in(reference_path(name), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) words.push_back(line);
  return words;
}

TEST(Strip, RealPagesGiveTheirCheckedInWords) {
  for (const auto &l : content_site::languages()) {
    for (const char *name : l.pages) {
      const std::string words = strip(content_site::page(name));
      ASSERT_FALSE(words.empty()) << name;
      // Single spaces only, none at either end.
      EXPECT_NE(words.front(), ' ') << name;
      EXPECT_NE(words.back(), ' ') << name;
      EXPECT_EQ(words.find("  "), std::string::npos) << name;
      std::vector<std::string> now;
      size_t at = 0;
      while (at <= words.size()) {
        size_t space = words.find(' ', at);
        if (space == std::string::npos) space = words.size();
        now.push_back(words.substr(at, space - at));
        at = space + 1;
      }
      const std::vector<std::string> want = reference(std::string(name) + ".strip.words", now);
      ASSERT_FALSE(want.empty()) << name;
      EXPECT_EQ(now, want) << name;
    }
  }
}

TEST(Strip, SmallPages) {
  const struct {
    const char *page, *words;
  } cases[] = {
      {"", ""},
      {"<html><head></head><body></body></html>", ""},
      {"<script>var hidden = 1;</script><style>p { x: y }</style>", ""},
      {"<p>x</p>  <b>y</b>", "x y"},
      {"a,b;c", "a b c"},
      // Numbers after the first of a run are dropped.
      {"1 2 3 x 4", "1 x 4"},
      {"<title>T</title>body", "T body"},
      {"<meta name=\"k\" content=\"meta words\">text", "meta words text"},
      {"UPPER lower", "UPPER lower"},
      // The ideographic space stays inside the word.
      {"\xe5\x85\xa8\xe8\xa7\x92\xe3\x80\x80\xe7\xa9\xba\xe7\x99\xbd",
       "\xe5\x85\xa8\xe8\xa7\x92\xe3\x80\x80\xe7\xa9\xba\xe7\x99\xbd"},
  };
  for (const auto &c : cases) EXPECT_EQ(strip(c.page), c.words) << c.page;
}

TEST(Strip, Failures) {
  char *out = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(kvt1_extra1_strip_html(nullptr, nullptr, 0, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(kvt1_extra1_strip_html(nullptr, "text", 0, nullptr), -1);
}

}  // namespace
