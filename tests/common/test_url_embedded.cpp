/*
 * Checks how CUrlComponents finds URLs carried inside another URL: in query parameters, in the
 * path and in cache-page queries. A URL goes to set() with extraction on, and get_embedded_url()
 * then lists the object itself first and its direct finds after it. Deeper finds are reached by
 * asking a listed object for its own list, which is how depth() and count() walk the tree. The
 * last test builds texts with thousands of carriers and holds that walk to a fixed depth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url_components.h"

namespace {

// The matching URLs of the embedded URLs of one URL set with extraction.
std::vector<std::string> embedded(const std::string &url) {
  CUrlComponents u;
  EXPECT_EQ(0, u.set(url, true, true, false, true)) << url;
  std::vector<CUrlComponents *> list;
  EXPECT_EQ(0, u.get_embedded_url(list));
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(&u, list.empty() ? nullptr : list[0]);
  std::vector<std::string> out;
  // Index 0 is u itself, so the finds start at 1. Their matching URLs are copied out as strings
  // because u is gone once the function returns.
  for (size_t k = 1; k < list.size(); ++k) out.push_back(list[k]->matching_url());
  return out;
}

using V = std::vector<std::string>;

// Results are compared in order: the u= find comes before the url= one even where url= stands
// first in the query. Names count as spelled, so Url= finds nothing. In a cache query a
// 12-character id and its ':' are skipped and the value ends at '+', while
// "cache:abc:b.example/x", with an id of 3 characters, yields nothing.
TEST(UrlEmbedded, Table) {
  const struct {
    const char *url;
    V found;
  } cases[] = {
      {"http://a.example/?url=http%3A%2F%2Fb.example%2Fx&q=1", V{"http://b.example/x"}},
      {"http://a.example/?url=http://b.example/&u=http://c.example/", V{"http://c.example/", "http://b.example/"}},
      {"http://a.example/?URL=http://b.example/", V{"http://b.example/"}},
      {"http://a.example/?URL=http://b.example/&url=http://c.example/", V{"http://b.example/", "http://c.example/"}},
      {"http://a.example/?a&url=http://b.example/", V{}},
      {"http://a.example/?q=1&&url=http://b.example/", V{}},
      {"http://a.example/?u=http://b.example/&url=http://b.example/", V{"http://b.example/", "http://b.example/"}},
      {"http://a.example/?url=b.example", V{}},
      {"http://a.example/?Url=http://b.example/", V{}},
      {"http://a.example/?u=http://B.example/X&u=https://c.example", V{"http://b.example/x", "https://c.example/"}},
      {"http://a.example/?q=cache:abcdefghijkl:b.example/x+more+words", V{"http://b.example/x"}},
      {"http://a.example/?q=cache%3Aabcdefghijkl%3Ab.example/x+more+words", V{"http://b.example/x"}},
      {"http://a.example/?q=cache:abc:b.example/x", V{}},
      {"http://a.example/?q=cache:https://b.example/y+w", V{"https://b.example/y"}},
      {"http://a.example/?q=cache:b.example/x", V{"http://b.example/x"}},
      {"http://a.example/go/http://b.example/p?x=1", V{"http://b.example/p"}},
      {"http://a.example/go/https%3A%2F%2Fb.example%2Fp", V{"https://b.example/p"}},
      {"http://a.example/x?u=http://b.example/#f", V{"http://b.example/"}},
      {"http://a.example/r?u=http://c.example/&x=1#u=http://d.example/", V{"http://c.example/"}},
      {"http://a.example/?url=http%3A%2F%2Fb.example%00x", V{"http://b.example/"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.found, embedded(c.url));
  }
}

TEST(UrlEmbedded, OneLevelPerList) {
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://a.example/?url=http%3A%2F%2Fb.example%2F%3Fu%3Dhttp%3A%2F%2Fc.example%2F", true, true,
                     false, false));
  std::vector<CUrlComponents *> list;
  u.get_embedded_url(list);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("http://b.example/?u=http://c.example/", list[1]->matching_url());
  EXPECT_EQ("http://b.example/?u=http://c.example/", list[1]->get_original_url());
  std::vector<CUrlComponents *> inner;
  list[1]->get_embedded_url(inner);
  ASSERT_EQ(2u, inner.size());
  EXPECT_EQ("http://c.example/", inner[1]->matching_url());
}

TEST(UrlEmbedded, NothingWithoutExtraction) {
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://a.example/go/http://b.example/?url=http://c.example/", true, false, false, true));
  std::vector<CUrlComponents *> list;
  u.get_embedded_url(list);
  EXPECT_EQ(1u, list.size());
  // The passes can also be run on a set object.
  EXPECT_EQ(0, u.check_embedded());
  list.clear();
  u.get_embedded_url(list);
  // The object itself, the URL in its path and the one in url=.
  EXPECT_EQ(3u, list.size());
}

TEST(UrlEmbedded, MakeUrl) {
  EXPECT_EQ("http://x/", CUrlComponents::make_url("http://x/"));
  EXPECT_EQ("ftp://x/", CUrlComponents::make_url("ftp://x/"));
  EXPECT_EQ("http://b.example/x", CUrlComponents::make_url("abcdefghijkl:b.example/x"));
  EXPECT_EQ("http://abc:b.example/x", CUrlComponents::make_url("abc:b.example/x"));
  EXPECT_EQ("http://", CUrlComponents::make_url(""));
  std::string v = "cache%3Axx";
  CUrlComponents u;
  EXPECT_EQ(0, u.check_embedded_google_cache(v));
  EXPECT_EQ("cache:xx", v);  // decoded in place
}

// Depth of the objects below u.
int depth(CUrlComponents *u) {
  std::vector<CUrlComponents *> list;
  u->get_embedded_url(list);
  int d = 0;
  // Starting at 1 is what ends the recursion: list[0] is u, and asking it again would go on
  // forever. An object without finds has depth 0.
  for (size_t k = 1; k < list.size(); ++k) d = std::max(d, 1 + depth(list[k]));
  return d;
}

size_t count(CUrlComponents *u) {
  std::vector<CUrlComponents *> list;
  u->get_embedded_url(list);
  size_t n = 1;
  for (size_t k = 1; k < list.size(); ++k) n += count(list[k]);
  return n;
}

// Carriers nested in carriers: each value both sets as a URL and passes the
// cache-page test, so every level could double the work. The search stops
// at a fixed depth, and the outer list is still complete.
TEST(UrlEmbedded, NestingStaysBounded) {
  std::string url = "http://a.example/x";
  for (int k = 0; k < 3000; ++k) url += "?u=cache://hhhhhhhhhh:80/x";
  CUrlComponents u;
  ASSERT_EQ(0, u.set(url, true, true, false, true));
  std::vector<CUrlComponents *> list;
  u.get_embedded_url(list);
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("cache", list[1]->scheme());
  EXPECT_EQ("http", list[2]->scheme());
  EXPECT_EQ(CUrlComponents::kMaxEmbeddedDepth, depth(&u));
  // At most two finds per object on three levels below u: 15 objects, whatever the length of the
  // text.
  EXPECT_LE(count(&u), 1u + 2 + 4 + 8);

  // Paths nested in paths.
  std::string p = "http://a.example/";
  for (int k = 0; k < 20000; ++k) p += "http://b.example/";
  ASSERT_EQ(0, u.set(p, true, true, false, true));
  EXPECT_EQ(CUrlComponents::kMaxEmbeddedDepth, depth(&u));

  // Many carriers side by side are all found.
  std::string wide = "http://a.example/?";
  for (int k = 0; k < 2000; ++k) wide += "u=http://h" + std::to_string(k) + ".example/&";
  ASSERT_EQ(0, u.set(wide, true, true, false, true));
  list.clear();
  u.get_embedded_url(list);
  // u and its 2000 finds; the '&' at the end of the text adds none.
  EXPECT_EQ(2001u, list.size());
}

}  // namespace
