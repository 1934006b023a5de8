/*
 * Checks the search for a key URL's place inside another URL: the matched host and path are
 * reported as an offset and a length in the URL's own text, not in a normalised form. A table pins
 * single rules, hostcmp is tried on its own, long texts show where measuring stops, and random
 * pairs check only the bounds. The scheme and user part are stepped over, so a match starts at 7
 * or later.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/url_components.h"

namespace {

TEST(MatchedSpan, Table) {
  const struct {
    const char *url, *key;
    int result, index, length;
  } cases[] = {
      {"http://SHOP.A.example/Dir//x.html", "http://a.example/dir/x.html", 0, 12, 21},
      {"http://a.example/p%2dq", "http://a.example/p-q", 0, 7, 15},
      {"http://a.example/p%7Eq", "http://a.example/p~q", 0, 7, 15},
      {"http://a.example/p_q", "http://a.example/p-q", 0, 7, 13},
      {"http://10.0.0.1:8080/x", "http://10.0.0.1/", 0, 7, 14},
      {"http://a.example", "http://a.example/", 0, 7, 9},
      {"http://b.example/", "http://c.example/", -1, -1, -1},
      {"b.example/", "http://b.example/", -1, -1, -1},
      {"http://b.example/", "b.example/", -1, -1, -1},
      {"http://a.example/x/y", "http://a.example", 0, 7, 10},
      {"http://a.example?q", "http://a.example", 0, 7, 9},
      {"http://u:p@a.example:81/x", "http://a.example/x", 0, 11, 14},
      {"http://a.example/./x", "http://a.example/x", 0, 7, 13},
      {"http://a.example/ab", "http://a.example/ac", 0, 7, 12},
      {"http://a.example/", "http://a.example/abc", 0, 7, 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key);
    // No row expects a 5, so a call that leaves an output untouched fails, also where -1 is
    // expected.
    int index = 5, length = 5;
    EXPECT_EQ(c.result, CUrlComponents::get_matched_index(c.url, c.key, &index, &length));
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(c.length, length);
  }
}

// A name that is only the start of the other is no match, whichever side is shorter.
TEST(MatchedSpan, HostComparison) {
  char s1[] = "a.example", m1[] = "a.example";
  EXPECT_EQ(0, CUrlComponents::hostcmp(s1, m1));
  char s2[] = "", m2[] = "";
  EXPECT_EQ(-1, CUrlComponents::hostcmp(s2, m2));
  char s3[] = ".", m3[] = ".x";
  EXPECT_EQ(0, CUrlComponents::hostcmp(s3, m3));
  char s4[] = ".a", m4[] = ".a";
  EXPECT_EQ(0, CUrlComponents::hostcmp(s4, m4));
  char s5[] = "a.example", m5[] = "a.exampl";
  EXPECT_EQ(-1, CUrlComponents::hostcmp(s5, m5));
  char s6[] = "ab", m6[] = "abc";
  EXPECT_EQ(-1, CUrlComponents::hostcmp(s6, m6));
}

TEST(MatchedSpan, LongTextsMeasuredOnTheirStart) {
  std::string url = "http://a.example/" + std::string(1000, 'x');
  std::string key = "http://a.example/" + std::string(1000, 'x');
  int index = 0, length = 0;
  ASSERT_EQ(0, CUrlComponents::get_matched_index(url.c_str(), key.c_str(), &index, &length));
  EXPECT_EQ(7, index);
  // The URL has 1,017 characters, but the span stops at the 255th: 7 + 248 = 255.
  EXPECT_EQ(255 - 7, length);
  // A host whose matched part lies beyond the 255th character is not found.
  std::string host = std::string(300, 'h') + ".tail.example";
  ASSERT_EQ(
      -1, CUrlComponents::get_matched_index(("http://" + host + "/").c_str(), "http://tail.example/", &index, &length));
}

// Random texts near the rules' edges: results stay inside the URL's first
// 255 characters plus the one a mismatch may count; nothing reads past.
TEST(MatchedSpan, RandomTextsStayInBounds) {
  std::mt19937 rng(99);
  const char pool[] = "//..::@@%%2d5f7e-_~?#abAB19";
  for (int iter = 0; iter < 100000; ++iter) {
    std::string url = "http://", key = "http://";
    int ul = (int)(rng() % 30), kl = (int)(rng() % 12);
    // The - 1 leaves out the pool's closing NUL, which would end the C string early while
    // url.size() went on counting.
    for (int k = 0; k < ul; ++k) url.push_back(pool[rng() % (sizeof pool - 1)]);
    for (int k = 0; k < kl; ++k) key.push_back(pool[rng() % (sizeof pool - 1)]);
    int index = 0, length = 0;
    int r = CUrlComponents::get_matched_index(url.c_str(), key.c_str(), &index, &length);
    if (r == 0) {
      ASSERT_GE(index, 7);
      ASSERT_LE(index + length, (int)url.size() + 1) << url << " " << key;
    } else {
      ASSERT_EQ(-1, index);
      ASSERT_EQ(-1, length);
    }
  }
  EXPECT_EQ(-1, CUrlComponents::get_matched_index(nullptr, "http://a/", nullptr, nullptr));
}

}  // namespace
