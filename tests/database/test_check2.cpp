// Check-2 matching over a real image: item texts and flags, longest and
// cascade selection, the unmatched-domain item, HAS_LEFT resets and the
// unmatched-path pass of HAS_RIGHT items.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/url_match_result.h"
#include "kvt1.h"
#include "support/url_image_fixture.h"

using urldb::CategoryRec;
using urldb::UrlDbWriter;

namespace {

const uint8_t kRight = KVT1_CHECK2_FLAG_HASRIGHT;
const uint8_t kLeft = KVT1_CHECK2_FLAG_HASLEFT;
const uint8_t kMore = KVT1_CHECK2_FLAG_HASMORE;
const uint8_t kGeneric = KVT1_CHECK2_FLAG_GENERIC;

CategoryRec rec(int16_t category, uint8_t flag = 0, int16_t c2 = 0, uint8_t reputation = 0) {
  CategoryRec r;
  r.category = category;
  r.flag = flag;
  r.category2 = c2;
  r.reputation = reputation;
  return r;
}

void add_domain(UrlDbWriter &w, const std::string &domain, const CategoryRec &r, uint8_t scheme = urldb::kHttp) {
  urldb::HostEntry h;
  h.domain = domain;
  h.scheme = scheme;
  h.rec = r;
  w.add_host(h);
}

void fill(UrlDbWriter &w) {
  w.add_domain("b.example", 10);
  w.add_paths("a.b.example", {{"a/", rec(20, 0x03, 7, 9)}});
  w.add_paths("pathonly.example", {{"x", rec(5)}}, urldb::kHttps);
  w.add_domain("long-domain.example", 15);
  w.add_domain("x.long-domain.example", 16);
  w.add_paths("pl.example", {{"a", rec(30)}, {"ab", rec(31)}});
  w.add_paths("pp.example", {{"", rec(81)}}, urldb::kHttp, 8080);
  w.add_domain("s.example", 82, urldb::kHttps);
  add_domain(w, "left.example", rec(60, kLeft | kMore));
  add_domain(w, "leftright.example", rec(61, kLeft | kRight | kMore));
  w.add_paths("hr.example", {{"a/", rec(40, kRight)}, {"a/b/", rec(41)}});
  add_domain(w, "hr2.example", rec(50, kRight));
  w.add_paths("hr2.example", {{"x/y/", rec(51)}});
  w.add_paths("blk.example", {{"no", rec(-1)}});
  std::vector<urldb::PathEntry> many;
  for (int i = 0; i < 12; i++)
    many.push_back({std::string("abcdefghijkl").substr(0, (size_t)i), rec((int16_t)(112 - i))});
  w.add_paths("many.example", many);
}

struct M2 {
  int rc;
  url_match2_r_ r;
};

M2 match2(CCsMatch &m, const std::string &u, int option = 0) {
  CUrlComponents url;
  url.set(u, false, false, false, false);
  M2 out;
  memset(&out.r, 0, sizeof(out.r));
  out.rc = m.url_match2(u.c_str(), option, &out.r, url);
  return out;
}

class Check2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const urldb::SharedImage &img = urldb::shared_url_image("check2", fill);
    ASSERT_EQ(img.build_result, 0);
    int rc = -1;
    main_ = urldb::attach_matcher(img.image_path, {}, &rc).release();
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    delete main_;
    main_ = nullptr;
  }
  static CCsMatch *main_;
};
CCsMatch *Check2::main_ = nullptr;

}  // namespace

TEST_F(Check2, LongestMatchingItems) {
  struct Case {
    const char *url;
    int rc;
    int category;
    const char *turl;
    uint8_t flag;
    int domain_length;
    int path_length;
  } cases[] = {
      {"http://a.b.example/a/b", 20, 20, "http://a.b.example/a/", 0x03, 18, 3},
      {"http://x.y.b.example/", 10, 10, "http://b.example", 0, 16, 0},
      {"http://x.long-domain.example/", 16, 16, "http://x.long-domain.example", 0, 28, 0},
      // equal domains: the longer path remains; the result is the category
      // of the longest domain, ties to the smaller id
      {"http://pl.example/abc", 30, 31, "http://pl.example/ab", 0, 17, 3},
      // explicit non-default port in the text; the default port never
      {"http://pp.example:8080/", 81, 81, "http://pp.example:8080/", 0, 22, 1},
      {"https://s.example/", 82, 82, "https://s.example", 0, 17, 0},
      {"https://s.example:443/", 82, 82, "https://s.example", 0, 17, 0},
      // no entry, but a path list on the host's domain: the unmatched-domain item
      {"http://pathonly.example/y", 0, 0, "http://pathonly.example", 0x37, 23, 0},
      {"http://PathOnly.example:81/y", 0, 0, "http://PathOnly.example:81", 0x37, 26, 0},
      {"http://nothing.example/", -1, 0, "", 0, 0, 0},
      {"http://blk.example/no", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0, "", 0, 0, 0},
      {"http:/b.example", URL_MATCH_INVALID_URL, 0, "", 0, 0, 0},
      {"news://b.example/", URL_MATCH_UNSUPPORTED_SCHEME, 0, "", 0, 0, 0},
  };
  for (const Case &c : cases) {
    M2 m = match2(*main_, c.url);
    EXPECT_EQ(m.rc, c.rc) << c.url;
    if (c.turl[0] == '\0') {
      EXPECT_EQ(m.r.count, 0) << c.url;
      continue;
    }
    ASSERT_EQ(m.r.count, 1) << c.url;
    EXPECT_EQ(m.r.category[0], c.category) << c.url;
    EXPECT_STREQ(m.r.turl[0], c.turl) << c.url;
    EXPECT_EQ(m.r.flag[0], c.flag) << c.url;
    EXPECT_EQ(m.r.domain_length[0], c.domain_length) << c.url;
    EXPECT_EQ(m.r.path_length[0], c.path_length) << c.url;
    EXPECT_EQ(m.r.level[0], 0) << c.url;
  }
  M2 m = match2(*main_, "http://a.b.example/a/b");
  EXPECT_EQ(m.r.category_2nd[0], 7);
  EXPECT_EQ(m.r.reputation[0], 9);
}

TEST_F(Check2, CascadeKeepsEveryItem) {
  M2 m = match2(*main_, "http://a.b.example/a/b", URL_MATCH_OPT_CASCADE);
  EXPECT_EQ(m.rc, 20);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_STREQ(m.r.turl[0], "http://a.b.example/a/");
  EXPECT_STREQ(m.r.turl[1], "http://b.example");

  // More than ten hits: the record holds ten, the result follows all.
  m = match2(*main_, "http://many.example/abcdefghijklm", URL_MATCH_OPT_CASCADE);
  EXPECT_EQ(m.r.count, 10);
  EXPECT_EQ(m.rc, 101);
  EXPECT_STREQ(m.r.turl[0], "http://many.example/");
  EXPECT_STREQ(m.r.turl[9], "http://many.example/abcdefghi");
}

TEST_F(Check2, SmallAndUserDatabasesGiveNoUnmatchedDomainItem) {
  const std::string path = urldb::shared_url_image("check2", fill).image_path;
  auto small = urldb::attach_matcher(path);
  ASSERT_TRUE(small);
  small->SetSmallDB(true);
  urldb::MatcherOptions uo;
  uo.user = true;
  auto user = urldb::attach_matcher(path, uo);
  ASSERT_TRUE(user);
  for (CCsMatch *m : {small.get(), user.get()}) {
    M2 r = match2(*m, "http://pathonly.example/y");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.r.count, 0);
  }
}

TEST_F(Check2, ClearHasLeft) {
  const int opt = URL_MATCH_OPT_CLEAR_HAS_LEFT;
  struct Case {
    const char *url;
    int option;
    const char *turl;
    uint8_t flag;
  } cases[] = {
      // a "www." host: the text takes the URL's host; HAS_LEFT and HAS_MORE go
      {"http://www.left.example/p", opt, "http://www.left.example", 0},
      // the same host as matched: nothing changes
      {"http://left.example/p", opt, "http://left.example", kLeft | kMore},
      // another host: rewritten, HAS_LEFT cleared
      {"http://sub.left.example/", opt, "http://sub.left.example", 0},
      // HAS_RIGHT keeps HAS_MORE, unless 0x400 clears HAS_RIGHT too
      {"http://sub.leftright.example/", opt, "http://sub.leftright.example", kRight | kMore},
      {"http://sub.leftright.example/", opt | 0x400, "http://sub.leftright.example", 0},
      // without the option nothing is reset
      {"http://www.left.example/p", 0, "http://left.example", kLeft | kMore},
  };
  for (const Case &c : cases) {
    M2 m = match2(*main_, c.url, c.option);
    ASSERT_EQ(m.r.count, 1) << c.url;
    EXPECT_STREQ(m.r.turl[0], c.turl) << c.url << " " << c.option;
    EXPECT_EQ(m.r.flag[0], c.flag) << c.url << " " << c.option;
  }
}

TEST_F(Check2, UnmatchedPathOfHasRightItems) {
  // The path leaves the other category's entry at its fourth character:
  // the in path up to there becomes a GENERIC item without HAS_RIGHT,
  // which wins the longest choice.
  M2 m = match2(*main_, "http://hr.example/a/c");
  EXPECT_EQ(m.rc, 40);
  ASSERT_EQ(m.r.count, 1);
  EXPECT_EQ(m.r.category[0], 40);
  EXPECT_STREQ(m.r.turl[0], "http://hr.example/a/c");
  EXPECT_EQ(m.r.flag[0], kGeneric);
  EXPECT_EQ(m.r.path_length[0], 4);

  m = match2(*main_, "http://hr.example/a/c", URL_MATCH_OPT_CASCADE);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_STREQ(m.r.turl[0], "http://hr.example/a/");
  EXPECT_EQ(m.r.flag[0], kRight);
  EXPECT_STREQ(m.r.turl[1], "http://hr.example/a/c");
  EXPECT_EQ(m.r.flag[1], kGeneric);

  // Covered by the other entry: nothing added.
  m = match2(*main_, "http://hr.example/a/b/x", URL_MATCH_OPT_CASCADE);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_STREQ(m.r.turl[1], "http://hr.example/a/b/");
  // The out path would only repeat the item's own path: nothing added.
  m = match2(*main_, "http://hr.example/a/", URL_MATCH_OPT_CASCADE);
  ASSERT_EQ(m.r.count, 1);
  EXPECT_EQ(m.r.flag[0], kRight);

  // A domain-wide HAS_RIGHT item whose path lies above another entry:
  // the added item keeps HAS_RIGHT, and in cascade matching it is not
  // itself passed to the pass.
  m = match2(*main_, "http://hr2.example/x", URL_MATCH_OPT_CASCADE);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_STREQ(m.r.turl[0], "http://hr2.example");
  EXPECT_STREQ(m.r.turl[1], "http://hr2.example/x");
  EXPECT_EQ(m.r.flag[1], kRight | kGeneric);
  EXPECT_EQ(m.r.category[1], 50);
}

TEST(Check2Records, LongestChoiceAndExtraction) {
  CCsMatch m;
  url_match2_r_ r;
  memset(&r, 0, sizeof(r));
  auto add = [&](int cat, int dl, int pl, uint8_t flag) {
    const int i = r.count++;
    r.category[i] = cat;
    r.domain_length[i] = dl;
    r.path_length[i] = pl;
    r.flag[i] = flag;
    snprintf(r.turl[i], sizeof(r.turl[i]), "item%d", cat);
  };
  add(1, 15, 9, 0);
  add(2, 20, 0, 0);
  add(3, 20, 0, 0);
  EXPECT_EQ(m.get_longest_result_index(&r), 2);  // equal in both: the later item
  url_match2_r_ x = r;
  m.url_match_turl_extract_longest_result(&x);
  EXPECT_EQ(x.count, 1);
  EXPECT_EQ(x.category[0], 2);  // the later one only with GENERIC
  EXPECT_STREQ(x.turl[0], "item2");
  r.flag[2] = kGeneric;
  x = r;
  m.url_match_turl_extract_longest_result(&x);
  EXPECT_EQ(x.category[0], 3);
  EXPECT_EQ(x.flag[0], kGeneric);
  add(4, 20, 4, 0);
  EXPECT_EQ(m.get_longest_result_index(&r), 3);  // equal domain, longer path

  url_match2_r_ empty;
  memset(&empty, 0, sizeof(empty));
  m.url_match_turl_extract_longest_result(&empty);
  EXPECT_EQ(empty.count, 0);

  char scheme[256], domain[256], path[256];
  m.split_matched_url("https://a.example:8080/x/y", scheme, domain, path);
  EXPECT_STREQ(scheme, "https://");
  EXPECT_STREQ(domain, "a.example:8080");
  EXPECT_STREQ(path, "/x/y");
  m.split_matched_url("http://a.example", scheme, domain, path);
  EXPECT_STREQ(domain, "a.example");
  EXPECT_STREQ(path, "");
  m.split_matched_url("a.example/x", scheme, domain, path);
  EXPECT_STREQ(scheme, "");
  EXPECT_STREQ(domain, "");
}
