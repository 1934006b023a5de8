// The matchers split URLs in place with their own fast code; it must give
// exactly what the shared helpers give (SplitURL, SetDomain, SetPath's
// input, get_domain_fromlist_by_level, Enc8bit) for every kind of URL text,
// since hashes and answers depend on it.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/cs_match.h"
#include "database/cs_match_walk.h"
#include "kvt1.h"

namespace {

// Each URL in a fixed table is split twice, once through the matcher's shared helpers and once
// through the cs_walk functions, and the results are compared. The helper side is gathered first
// into one plain record, so the comparison needs no knowledge of how either side works. The walk
// side runs in order on one PreparedUrl: prepare_url fills it, then prepare_levels and code_path
// read it. A URL that is refused is compared by its result code alone.
struct Reference {
  int rc = 0;
  std::string host, path_text;
  bool has_path = false;
  burldata_ burl;
  std::vector<std::string> labels;
  std::vector<std::string> level_texts;  // longest first, empty ones left out
};

Reference reference(CCsMatch &m, const std::string &url) {
  Reference r;
  unsigned char buf[256] = {};
  // At most 254 bytes are copied into the zeroed 256, so the text stays terminated; the URL with
  // 300 path letters is cut here.
  const size_t n = strnlen(url.c_str(), 254);
  memcpy(buf, url.data(), n);
  unsigned char *host = nullptr, *path = nullptr, sep[2] = {0, 0};
  if (m.SplitURL(buf, &host, &path, sep) != 0) {
    r.rc = URL_MATCH_INVALID_URL;
    return r;
  }
  r.host = (const char *)host;
  if (path != nullptr) {
    r.has_path = true;
    // A separator other than '/' is put back in front, so a path begun by '?' or '#' stays
    // distinct from one begun by '/'.
    r.path_text = (sep[0] != '/' ? std::string(1, (char)sep[0]) : std::string()) + (const char *)path;
  }
  // Zeroed first, so that a field SetDomain leaves alone has a known value in the comparison.
  memset(&r.burl, 0, sizeof(r.burl));
  if (m.SetDomain(&r.burl, buf, host, r.labels, false) != 0) {
    r.rc = URL_MATCH_UNSUPPORTED_SCHEME;
    return r;
  }
  for (int level = (int)r.labels.size(); level >= 1; level--) {
    unsigned char text[256] = {};
    // Skips rather than stops: with 27 labels, levels 27 to 21 are passed over and the texts start
    // at level 20. An empty level likewise leaves no gap in the list.
    if (level > 20 || m.get_domain_fromlist_by_level(text, r.labels, level) == 0) continue;
    r.level_texts.push_back((const char *)text);
  }
  return r;
}

TEST(MatchSplit, FastSplitEqualsSharedHelpers) {
  std::string many;
  for (int i = 0; i < 25; i++) many += "L" + std::to_string(i) + ".";
  const std::vector<std::string> urls = {
      "http://www.Example.COM/a/b/c.html",
      "https://a.b.c.example.co.uk:8443/x?y=1#z",
      "ftp://files.example.org",
      "http://example.com?q=1",
      "http://example.com#frag",
      "http://example.com/",
      "http://example.com:/p",
      "http://example.com:abc/p",
      "http://example.com:99999/p",
      "http://example.com:-1/p",
      "http://example.com:80:81/p",
      "http://a..b.example/",
      "http://.example.com/",
      "http://example.com./",
      "http://./",
      "http://:8080/",
      "http://" + many + "example.com/p",
      "http://" + many + "." + "x/",
      "http://[2001:db8::1]/p",
      "http://[2001:db8::1]:8080/p",
      "http://[2001:db8::1]:/p",
      "http://[::1]",
      "http://[broken:8080/p",
      "http://192.168.0.1:81/a",
      "httpx://scheme.prefix/",
      "https://UPPER.Case.Host/Path/With/Case",
      "gopher://example.com/",
      "http:/missing.example/",
      "http://",
      "no scheme at all",
      "",
      "a:b://c.example/d",
      "http://host/path://again/x",
      "http://h/" + std::string(300, 'p'),
      "http://" + std::string(260, 'h') + ".example/",
      "http://e.com/%41%7e/~x/?#[]@!$&'()*+,;=",
      std::string("http://e.com/\x01\x7f\xc3\xa9/x"),
      // Hosts around the sixteen bytes the split reads a step.
      "http://abcdefghijklmnop/x",
      "http://abcdefghijklmn.p?x",
      "http://abcdefghijklmno.p/x",
      "http://abcdefghijklmnopqrstuvwxyz0123.com#f",
      "http://abcdefghijklmnop",
      "http://a.b:8.0/p",
  };
  CCsMatch m;
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    Reference ref = reference(m, url);
    cs_walk::PreparedUrl p;
    // The walk gets the whole URL, not the cut copy, so it must apply the same length limit
    // itself.
    const int rc = cs_walk::prepare_url(m, "test", url.c_str(), p, false);
    ASSERT_EQ(ref.rc, rc);
    if (rc != 0) continue;
    EXPECT_EQ(ref.host, std::string((const char *)p.host));
    EXPECT_EQ(ref.has_path, p.has_path);
    EXPECT_EQ(ref.path_text, std::string(p.path_text, p.path_len));
    EXPECT_EQ(ref.burl.scheme, p.burl.scheme);
    EXPECT_EQ(ref.burl.port, p.burl.port);
    EXPECT_EQ(0, memcmp(ref.burl.domain_len, p.burl.domain_len, 4));
    // Fatal on a mismatch, because the loop below indexes the reference labels by the walk's
    // count.
    ASSERT_EQ((int)ref.labels.size(), p.label_count);
    for (int i = 0; i < p.label_count; i++)
      EXPECT_EQ(ref.labels[(size_t)i], std::string((const char *)p.host + p.label_off[i], p.label_len[i]));

    cs_walk::Level levels[cs_walk::kMaxLevels];
    const int count = cs_walk::prepare_levels(m, "test", p, levels, false);
    ASSERT_EQ((int)ref.level_texts.size(), count);
    for (int k = 0; k < count; k++) {
      EXPECT_EQ(ref.level_texts[(size_t)k], std::string((const char *)levels[k].text, levels[k].text_len));
      EXPECT_EQ(levels[k].text_len, strlen((const char *)levels[k].text));
      // Blocking alternates by position among the kept levels, starting with the longest: 0 and 2
      // block, 1 and 3 do not.
      EXPECT_EQ(k % 2 == 0, levels[k].blocking);
    }

    unsigned char coded[260] = {};
    m.Enc8bit(coded, (const unsigned char *)ref.path_text.data(), ref.path_text.size());
    cs_walk::code_path(m, p);
    // One byte past the path is compared too, so the coded text must also end alike.
    EXPECT_EQ(0, memcmp(coded, p.coded_path, p.path_len + 1));
  }
}

}  // namespace
