// Check-3 URL matching over real images built by the real builder: domain
// levels, paths, ports and schemes, refusing entries, TLD conversion, the
// fixed answers, the small-database version rule, version-set choice, and
// corrupt image data.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/url_match_result.h"
#include "kvt1.h"
#include "support/url_image_fixture.h"

using urldb::CategoryRec;
using urldb::PathEntry;
using urldb::UrlDbWriter;

namespace {

// Builds a category record with the unnamed fields at 0, so most entries below give only their
// category. A negative category makes the entry a refusing one: -1 is answered with
// KVT1_ERR_CATEGORISE_BLOCKED_CSL and -2 with KVT1_ERR_CATEGORISE_BLOCKED_NPI.
CategoryRec rec(int16_t category, int16_t c2 = 0, int16_t c3 = 0, uint8_t reputation = 0, uint8_t age = 0) {
  CategoryRec r;
  r.category = category;
  r.category2 = c2;
  r.category3 = c3;
  r.reputation = reputation;
  r.age_rating = age;
  return r;
}

// Takes the long way through a HostEntry because the add_domain calls here pass just a category
// number. Hosts that need 2nd and 3rd categories, a reputation or an age rating are added through
// this.
void add_host(UrlDbWriter &w, const std::string &domain, const CategoryRec &r, uint8_t scheme = urldb::kHttp) {
  urldb::HostEntry h;
  h.domain = domain;
  h.scheme = scheme;
  h.rec = r;
  w.add_host(h);
}

// Both ends are included and "example" is one more label, so labels(6, 24) gives "l6.l7. ...
// .l24.example" with 19 + 1 = 20 labels. An empty range, from greater than to, gives just
// "example".
std::string labels(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "l" + std::to_string(i) + ".";
  return s + "example";
}

// The main image: version 2024010101, first conversion table.
void fill_main(UrlDbWriter &w) {
  w.version = "2024010101";
  w.add_domain("b.example", 10);
  w.add_paths("a.b.example", {{"a/", rec(20)}});
  w.add_domain("onlytld", 3);
  // The same domain is added twice with the larger category first, and tie2.example is added in
  // the opposite order. Both must answer 12, so neither the first nor the last record wins by its
  // position.
  add_host(w, "tie.example", rec(30, 301, 302));
  add_host(w, "tie.example", rec(12, 121, 122));
  w.add_domain("tie2.example", 12);
  w.add_domain("tie2.example", 30);
  w.add_paths("p.example", {{"abc", rec(40)}});
  w.add_paths("r.example", {{"abc", rec(-1)}});
  w.add_paths("rs.example", {{"abc/", rec(-2)}});
  // These refusing domains differ in the level at which the walk reaches them. For w.blk2.example
  // the walk takes the full host as level 1 and blk2.example as level 2, which does not refuse.
  // For a.b.zz the levels are a.b.zz, b.zz and zz, so zz is level 3 and refuses, while for b.zz it
  // is level 2 and does not.
  w.add_domain("blk2.example", -1);
  w.add_domain("q1.blk2.example", 45);
  w.add_domain("f.blk.example", -1);
  w.add_domain("zz", -2);
  w.add_domain("h.c.zz", 51);
  w.add_paths("q.example", {{"?x", rec(60)}, {"#f", rec(61)}});
  w.add_paths("e.example", {{"", rec(70)}, {"a", rec(71)}});
  w.add_domain("s.example", 80, urldb::kHttps);
  w.add_paths("pp.example", {{"", rec(81)}}, urldb::kHttp, 8080);
  w.add_domain("ftp.example", 82, urldb::kFtp);
  w.add_domain(labels(6, 24), 83);  // the 20 rightmost labels of a 25-label host
  w.add_domain(labels(5, 24), 84);  // 21 labels: never looked up
  // Twelve entries, from the empty path to "abcdefghijk", each a prefix of the next, with
  // categories falling from 112 to 101. A long enough path hits them all, and the smallest
  // category sits on the last entry, beyond the ten items a result keeps.
  std::vector<PathEntry> many;
  for (int i = 0; i < 12; i++)
    many.push_back({std::string("abcdefghijkl").substr(0, (size_t)i), rec((int16_t)(112 - i))});
  w.add_paths("many.example", many);
  w.add_paths("long.example", {{std::string(234, 'a'), rec(90)}, {std::string(235, 'a'), rec(91)}});
  add_host(w, "rep.example", rec(92, 5, 6, 77, 18));
  w.add_domain("target.example", 95);
  // Each row names the hash that is looked up instead, then the aliases that lead to it.
  // nothing.example has no record of its own, so alias-none.example is converted and still misses.
  w.set_tld_conv({{urldb::host_hash("target.example"), {urldb::host_hash("alias.example")}, 0},
                  {urldb::host_hash("nothing.example"), {urldb::host_hash("alias-none.example")}, 0}});
}

// The second image: a small-database version of the main one, both
// conversion tables (only the second is consulted), two version sets.
void fill_second(UrlDbWriter &w) {
  w.version = "4010101001";
  w.add_domain("target2.example", 96);
  // The last number is the domain length expected of the converted record. "target2.example" has
  // 15 characters, so 15 fits and alias2.example answers, while 99 does not fit and badlen.example
  // has to miss.
  w.set_tld_conv2({{urldb::host_hash("target2.example"), {urldb::host_hash("alias2.example")}, 15},
                   {urldb::host_hash("target2.example"), {urldb::host_hash("badlen.example")}, 99}});
  w.set_tld_conv({{urldb::host_hash("target2.example"), {urldb::host_hash("alias1.example")}, 0}});
  w.add_version_sets({urldb::version_row(2021090101, {2021090101}), urldb::version_row(2023010101, {2023010101})});
  // Both tables describe category 96 under different names, so the name that comes back tells
  // which version set the matcher chose.
  w.add_category_table("CATI", 2021090101, "CATI\t96\tOld name\n");
  w.add_category_table("CATI", 2023010101, "CATI\t96\tNew name\n");
}

const urldb::SharedImage &main_image() { return urldb::shared_url_image("main", fill_main); }

const urldb::SharedImage &second_image() { return urldb::shared_url_image("second", fill_second); }

struct M3 {
  int rc;
  url_match3_r_ r;
};

// Parses the URL and matches it in one step, which keeps the text and its parsed form in
// agreement.
M3 match3(CCsMatch &m, const std::string &u, int option = 0) {
  CUrlComponents url;
  url.set(u, false, false, false, true);
  M3 out;
  // The whole struct is cleared, unused slots and padding included. ManyThreadsSeeTheSameAnswers
  // compares results with memcmp and would report false differences if stray bytes were left in
  // it.
  memset(&out.r, 0, sizeof(out.r));
  out.rc = m.url_match3(u.c_str(), option, &out.r, url);
  return out;
}

// Shares one matcher, attached once to the main image with default options, among the tests of the
// suite. Tests that need other options attach a matcher of their own, so the shared one keeps its
// settings whatever order the tests run in.
class UrlMatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(main_image().build_result, 0);
    int rc = -1;
    // Ownership passes from the smart pointer to the static raw pointer here, and
    // TearDownTestSuite deletes it.
    matcher_ = urldb::attach_matcher(main_image().image_path, {}, &rc).release();
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    delete matcher_;
    matcher_ = nullptr;
  }
  static CCsMatch *matcher_;
};
CCsMatch *UrlMatch::matcher_ = nullptr;

}  // namespace

TEST_F(UrlMatch, ResultsByUrl) {
  struct Case {
    const char *url;
    int rc;
    int count;
  } cases[] = {
      // domain levels
      {"http://b.example/", 10, 1},
      {"http://x.y.b.example/q", 10, 1},
      {"http://a.b.example/a/b", 20, 2},
      {"http://A.B.Example/A/b", 20, 2},  // levels and paths are compared in lower case
      {"http://a.b.example/x", 10, 1},
      {"http://x.y.onlytld/", 3, 1},  // the last label alone
      {"http://unknown.example/", -1, 0},
      // ties on the domain length: the smaller category, whatever the order
      {"http://tie.example/", 12, 2},
      {"http://tie2.example/", 12, 2},
      // plain prefix paths
      {"http://p.example/abc", 40, 1},
      {"http://p.example/abcdef", 40, 1},
      {"http://p.example/abc/x", 40, 1},
      {"http://p.example/ab", -1, 0},
      {"http://p.example", -1, 0},
      // refusing path entry: only on a path boundary
      {"http://r.example/abc", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      {"http://r.example/abc/", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      {"http://r.example/abc?", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      {"http://r.example/abc#", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      // one character past the entry may be '/', '?' or '#'; further, only '/'
      {"http://r.example/abc?x", -1, 0},
      {"http://r.example/abc#x", -1, 0},
      {"http://r.example/abc/x", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      {"http://r.example/abcdef", -1, 0},
      {"http://r.example/abcd?x", -1, 0},
      {"http://rs.example/abc/anything", KVT1_ERR_CATEGORISE_BLOCKED_NPI, 0},
      // refusing domains: levels 1, 3, 5... of the walk refuse, 2, 4... do not
      {"http://q1.blk2.example/", 45, 1},
      {"http://w.blk2.example/", -1, 0},
      {"http://f.blk.example/", KVT1_ERR_CATEGORISE_BLOCKED_CSL, 0},
      {"http://a.b.zz/", KVT1_ERR_CATEGORISE_BLOCKED_NPI, 0},
      {"http://h.c.zz/", KVT1_ERR_CATEGORISE_BLOCKED_NPI, 1},  // the item before stays
      {"http://b.zz/", -1, 0},
      // query or fragment right after the host is the matched path
      {"http://q.example?x=1", 60, 1},
      {"http://q.example#f", 61, 1},
      {"http://q.example/x", -1, 0},
      // an empty path matches only entries of length 0
      {"http://e.example/", 70, 1},
      {"http://e.example", 70, 1},
      {"http://e.example/a", 70, 2},
      // schemes and ports
      {"https://s.example/", 80, 1},
      {"https://s.example:443/", 80, 1},
      {"https://s.example:8443/", -1, 0},
      {"http://s.example/", -1, 0},
      {"http://pp.example:8080/", 81, 1},
      {"http://pp.example/", -1, 0},
      {"https://pp.example:8080/", -1, 0},
      {"ftp://ftp.example/", 82, 1},
      {"ftp://ftp.example:2121/", -1, 0},
      {"http://ftp.example/", -1, 0},
      // a 25-label host is walked from its 20 rightmost labels
      {"http://l1.l2.l3.l4.l5.l6.l7.l8.l9.l10.l11.l12.l13.l14.l15.l16.l17.l18.l19.l20.l21.l22.l23.l24.example/", 83, 1},
      // conversion table 1: the target's record answers, collision check skipped
      {"http://alias.example/", 95, 1},
      {"http://alias-none.example/", -1, 0},
      // URL errors
      {"http:/b.example/", URL_MATCH_INVALID_URL, 0},
      {"http://", URL_MATCH_INVALID_URL, 0},
      {"b.example", URL_MATCH_INVALID_URL, 0},
      {"gopher://b.example/", URL_MATCH_UNSUPPORTED_SCHEME, 0},
      {"HTTP://b.example/", URL_MATCH_UNSUPPORTED_SCHEME, 0},
  };
  for (const Case &c : cases) {
    M3 m = match3(*matcher_, c.url);
    EXPECT_EQ(m.rc, c.rc) << c.url;
    EXPECT_EQ(m.r.count, c.count) << c.url;
  }
}

TEST_F(UrlMatch, ItemFields) {
  // Longest domain first, level numbering the hits, lengths of the level
  // text and of the path entry.
  M3 m = match3(*matcher_, "http://a.b.example/a/b");
  ASSERT_EQ(m.r.count, 2);
  EXPECT_EQ(m.r.category[0], 20);
  // "a.b.example" has 11 characters and the entry "a/" has 2. The second item comes from
  // "b.example" with 9 characters and no path, hence the 0.
  EXPECT_EQ(m.r.domain_length[0], 11);
  EXPECT_EQ(m.r.path_length[0], 2);
  EXPECT_EQ(m.r.level[0], 0);
  EXPECT_EQ(m.r.category[1], 10);
  EXPECT_EQ(m.r.domain_length[1], 9);
  EXPECT_EQ(m.r.path_length[1], 0);
  EXPECT_EQ(m.r.level[1], 1);

  // Reputation and age rating always; 2nd and 3rd categories only with
  // option 0x1000000.
  m = match3(*matcher_, "http://rep.example/");
  ASSERT_EQ(m.r.count, 1);
  EXPECT_EQ(m.r.reputation[0], 77);
  EXPECT_EQ(m.r.age_rating[0], 18);
  EXPECT_EQ(m.r.category_2nd[0], 0);
  EXPECT_EQ(m.r.flag[0], 0);
  m = match3(*matcher_, "http://rep.example/", URL_MATCH_OPT_CATEGORY_23);
  EXPECT_EQ(m.r.category_2nd[0], 5);
  EXPECT_EQ(m.r.category_3rd[0], 6);

  // With 0x1000000 and 0x400, slot 0 carries the returned match's 2nd
  // and 3rd categories.
  m = match3(*matcher_, "http://tie.example/", URL_MATCH_OPT_CATEGORY_23);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_EQ(m.r.category[0], 30);
  EXPECT_EQ(m.r.category_2nd[0], 301);
  // Slot 0 still shows category 30, from the first record hit, but the value returned is 12. With
  // 0x400 added, its 2nd and 3rd categories change from 301 and 302 to the 121 and 122 of the
  // record that won, so they belong to the return value and not to category[0].
  m = match3(*matcher_, "http://tie.example/", URL_MATCH_OPT_CATEGORY_23 | 0x400);
  EXPECT_EQ(m.rc, 12);
  EXPECT_EQ(m.r.category[0], 30);
  EXPECT_EQ(m.r.category_2nd[0], 121);
  EXPECT_EQ(m.r.category_3rd[0], 122);

  // The conversion keeps the domain length of the level text.
  m = match3(*matcher_, "http://alias.example/");
  // "alias.example" has 13 characters and "target.example" has 14, so 13 proves that the length is
  // that of the host as asked.
  EXPECT_EQ(m.r.domain_length[0], 13);

  // A 300-character URL is matched on its first 254 characters.
  m = match3(*matcher_, "http://long.example/" + std::string(280, 'a'));
  EXPECT_EQ(m.rc, 90);
  ASSERT_EQ(m.r.count, 1);
  EXPECT_EQ(m.r.path_length[0], 234);

  // The 25-label host hits with its 20-label level text.
  const std::string host20 = labels(6, 24);
  m = match3(*matcher_, "http://l1.l2.l3.l4.l5." + host20 + "/");
  EXPECT_EQ(m.r.domain_length[0], (int)host20.size());
}

// All twelve entries match, but the items stop at ten. Slot 9 holds the tenth entry, 112 - 9 =
// 103. The last two, 102 and 101, get no slot and still compete for the return value.
TEST_F(UrlMatch, MoreThanTenHits) {
  M3 m = match3(*matcher_, "http://many.example/abcdefghijklmnop");
  EXPECT_EQ(m.r.count, 10);
  EXPECT_EQ(m.r.level[9], 9);
  EXPECT_EQ(m.r.category[9], 103);
  EXPECT_EQ(m.rc, 101);  // the best over all twelve hits
}

TEST_F(UrlMatch, AllPathsOption) {
  // Every entry counts; a later hit on the same level replaces the item.
  M3 m = match3(*matcher_, "http://p.example/zzz", URL_MATCH_OPT_ALL_PATHS);
  EXPECT_EQ(m.rc, 40);
  // The entries "" with 70 and "a" with 71 both count although the path is empty. They share a
  // level, so the second overwrites slot 0 and the count stays 1, while the return value remains
  // the smaller category, 70.
  m = match3(*matcher_, "http://e.example/", URL_MATCH_OPT_ALL_PATHS);
  EXPECT_EQ(m.rc, 70);
  ASSERT_EQ(m.r.count, 1);
  EXPECT_EQ(m.r.category[0], 71);
  EXPECT_EQ(m.r.level[0], 0);
  m = match3(*matcher_, "http://a.b.example/zzz", URL_MATCH_OPT_ALL_PATHS);
  ASSERT_EQ(m.r.count, 2);
  EXPECT_EQ(m.r.level[1], 1);
}

// The same hosts miss in ResultsByUrl when the scheme or port differs from the record's. The
// option is given when the matcher is attached, so this test needs its own.
TEST_F(UrlMatch, IgnoreProtocolPort) {
  urldb::MatcherOptions o;
  o.ignore_protocol_port = true;
  auto m = urldb::attach_matcher(main_image().image_path, o);
  ASSERT_TRUE(m);
  EXPECT_EQ(match3(*m, "https://s.example:8443/").rc, 80);
  EXPECT_EQ(match3(*m, "http://s.example/").rc, 80);
  EXPECT_EQ(match3(*m, "http://pp.example/").rc, 81);
  EXPECT_EQ(match3(*m, "ftp://ftp.example:2121/").rc, 82);
}

TEST_F(UrlMatch, FixedAnswers) {
  urldb::MatcherOptions o;
  o.unsupported_url_check = true;
  auto m = urldb::attach_matcher(main_image().image_path, o);
  ASSERT_TRUE(m);
  struct Case {
    const char *url;
    int rc;
  } cases[] = {
      {"http://intranet/", URL_MATCH_CATEGORY_UNSUPPORTED},
      {"http://4.3.2.1.in-addr.arpa/", URL_MATCH_CATEGORY_UNSUPPORTED},
      {"http://1.0.0.0.ip6.arpa/", URL_MATCH_CATEGORY_UNSUPPORTED},
      {"http://in-addr.arpa.example/", -1},
      {"http://192.168.1.1/", URL_MATCH_CATEGORY_PRIVATE_IP},
      {"http://10.0.0.1/x", URL_MATCH_CATEGORY_PRIVATE_IP},
      {"http://[fe80::1]/", URL_MATCH_CATEGORY_PRIVATE_IP},
      {"http://8.8.8.8/", -1},
      {"http://b.example/", 10},
  };
  for (const Case &c : cases) {
    M3 r = match3(*m, c.url);
    EXPECT_EQ(r.rc, c.rc) << c.url;
    if (c.rc == URL_MATCH_CATEGORY_UNSUPPORTED || c.rc == URL_MATCH_CATEGORY_PRIVATE_IP) {
      ASSERT_EQ(r.r.count, 1) << c.url;
      EXPECT_EQ(r.r.category[0], c.rc);
      EXPECT_EQ(r.r.reputation[0], 255);
      EXPECT_EQ(r.r.age_rating[0], 255);
      EXPECT_EQ(r.r.level[0], 0);
      EXPECT_EQ(r.r.path_length[0], 0);
    }
  }
  M3 r = match3(*m, "http://192.168.1.1/");
  EXPECT_EQ(r.r.domain_length[0], 11);

  // With 0x800 the walk runs instead.
  EXPECT_EQ(match3(*m, "http://intranet/", URL_MATCH_OPT_ALL_PATHS).rc, -1);
  EXPECT_EQ(match3(*m, "http://192.168.1.1/", URL_MATCH_OPT_ALL_PATHS).rc, -1);

  // The short form answers only the fixed part.
  CUrlComponents u;
  u.set("http://intranet/", false, false, false, true);
  url_match3_r_ res;
  memset(&res, 0, sizeof(res));
  EXPECT_EQ(m->url_match3_unspported_url_only("http://intranet/", 0, &res, u), URL_MATCH_CATEGORY_UNSUPPORTED);
  u.set("http://b.example/", false, false, false, true);
  memset(&res, 0, sizeof(res));
  // The short form returns 0 when no fixed answer applies, not the -1 of a walk that found
  // nothing. b.example is listed with category 10, so the 0 and the empty result also show that no
  // walk took place.
  EXPECT_EQ(m->url_match3_unspported_url_only("http://b.example/", 0, &res, u), 0);
  EXPECT_EQ(res.count, 0);
  EXPECT_EQ(matcher_->url_match3_unspported_url_only("http://intranet/", 0, &res, u), 0);
}

TEST_F(UrlMatch, NoImage) {
  CCsMatch m;
  CUrlComponents u;
  u.set("http://b.example/", false, false, false, true);
  url_match3_r_ r;
  memset(&r, 0, sizeof(r));
  // A value no call here would produce, so that finding it again proves the matcher returned
  // before it wrote to the result.
  r.count = 7;
  EXPECT_EQ(m.url_match3("http://b.example/", 0, &r, u), URL_MATCH_NO_IMAGE);
  EXPECT_EQ(r.count, 7);  // untouched
  EXPECT_EQ(m.url_match3_unspported_url_only("http://b.example/", 0, &r, u), URL_MATCH_NO_IMAGE);
  url_match2_r_ r2;
  memset(&r2, 0, sizeof(r2));
  EXPECT_EQ(m.url_match2("http://b.example/", 0, &r2, u), URL_MATCH_NO_IMAGE);
}

// Takes the answers one at a time first, then has eight threads repeat them on the one shared
// matcher. The URLs cover a path hit, a tie, a refusal, a conversion, a miss and more hits than
// there are slots.
TEST_F(UrlMatch, ManyThreadsSeeTheSameAnswers) {
  const std::vector<std::string> urls = {"http://a.b.example/a/b",  "http://tie.example/",
                                         "http://r.example/abc",    "http://alias.example/",
                                         "http://unknown.example/", "http://many.example/abcdefghijkl"};
  std::vector<M3> expected;
  for (const std::string &u : urls) expected.push_back(match3(*matcher_, u));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; round++) {
        // Each thread starts at a different URL, so different lookups overlap in time: in round 0
        // thread 2 takes urls[2], and thread 7 takes urls[1] because there are six URLs.
        const size_t k = (size_t)(round + t) % urls.size();
        M3 m = match3(*matcher_, urls[k]);
        // Each thread writes only its own counter, so no lock is needed, and the counters are read
        // after every thread has been joined.
        if (m.rc != expected[k].rc || memcmp(&m.r, &expected[k].r, sizeof(m.r)) != 0) mismatches[(size_t)t]++;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int n : mismatches) EXPECT_EQ(n, 0);
}

// The call receives only the length of the entry and not its text, so it judges the boundary
// alone, where 0 accepts and -1 rejects. For "abc?" and length 3 the '?' is the last character,
// which is accepted, but "abc?x" goes on and is rejected. With length 4, "abc/x" is cut just after
// the slash and is accepted.
TEST(UrlMatchHelpers, PathBoundary) {
  CCsMatch m;
  struct Case {
    const char *path;
    unsigned short entry;
    int rc;
  } cases[] = {
      {"abc", 0, 0},   {"abc", 3, 0},   {"ab", 3, -1},    {"abc/", 3, 0},    {"abc?", 3, 0},  {"abc#", 3, 0},
      {"abcd", 3, -1}, {"abc/x", 3, 0}, {"abc?x", 3, -1}, {"abcdef", 3, -1}, {"abc/x", 4, 0}, {"abc/xy", 4, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(m.match_cslpath((const unsigned char *)c.path, strlen(c.path), c.entry), c.rc)
        << c.path << " " << c.entry;
}

TEST(UrlMatchHelpers, DomainLevelsAndSearch) {
  CCsMatch m;
  // The labels are stored from the right, so level 3 joins "a", "B" and "example" into the 11
  // characters of "a.b.example", in lower case.
  std::vector<std::string> l = {"example", "B", "a"};
  unsigned char out[256] = {0};
  EXPECT_EQ(m.get_domain_fromlist_by_level(out, l, 3), 11);
  EXPECT_STREQ((char *)out, "a.b.example");
  // Cleared before the next call because the text to come is shorter. The comparison then cannot
  // see what is left of "a.b.example".
  memset(out, 0, sizeof(out));
  EXPECT_EQ(m.get_domain_fromlist_by_level(out, l, 1), 7);
  EXPECT_STREQ((char *)out, "example");
  // An empty label is dropped together with its dot, which gives "a.b" and not "a..b".
  std::vector<std::string> gap = {"b", "", "a"};
  memset(out, 0, sizeof(out));
  m.get_domain_fromlist_by_level(out, gap, 3);
  EXPECT_STREQ((char *)out, "a.b");
  EXPECT_EQ(m.get_domain_fromlist_by_level(nullptr, l, 1), 0);
  EXPECT_EQ(m.get_domain_fromlist_by_level(out, l, 21), 0);
  std::vector<std::string> none;
  EXPECT_EQ(m.get_domain_fromlist_by_level(out, none, 1), 0);

  const uint64_t hashes[] = {5, 7, 7, 9, 7};
  std::vector<uint32_t> idx;
  // The range covers indexes 1 to 4. The 9 at index 3 does not end the search, so the 7 at index 4
  // is found too, and the return value is the number of matches.
  EXPECT_EQ(m.search_hash_from_map(hashes, 4, 1, 7, idx), 3);
  EXPECT_EQ(idx, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(m.search_hash_from_map(nullptr, 0, 1, 7, idx), -1);

  const uint64_t sorted[] = {3, 8, 20, 41};
  EXPECT_EQ(m.tld_binary_search((const unsigned char *)sorted, 0, 3, 20), 0);
  EXPECT_EQ(m.tld_binary_search((const unsigned char *)sorted, 0, 3, 21), 1);
  // 20 is in the table at index 2, but a range from 2 to 1 is empty, so the answer is 1 for not
  // found.
  EXPECT_EQ(m.tld_binary_search((const unsigned char *)sorted, 2, 1, 20), 1);
  EXPECT_EQ(m.tld_binary_search((const unsigned char *)sorted, 0, 3, 0), 1);
}

TEST(UrlMatchHelpers, ConversionTables) {
  CCsMatch m;
  // The group in the middle has no aliases and must be stepped over to reach the one that holds 7.
  // Its target is 0, yet looking up 0 finds nothing, because the search is over aliases and not
  // targets.
  const testdb::Bytes t1 = urldb::tld_body({{100, {5, 9}, 0}, {0, {}, 0}, {200, {7}, 0}}, false);
  uint64_t out = 0;
  EXPECT_EQ(m.convert_tld(t1.data(), t1.size(), 9, &out), 0);
  EXPECT_EQ(out, 100u);
  EXPECT_EQ(m.convert_tld(t1.data(), t1.size(), 7, &out), 0);
  EXPECT_EQ(out, 200u);
  EXPECT_EQ(m.convert_tld(t1.data(), t1.size(), 6, &out), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(m.convert_tld(t1.data(), t1.size(), 0, &out), KVT1_ERR_DATANOTFOUND);

  const testdb::Bytes t2 = urldb::tld_body({{100, {5}, 33}, {200, {7, 8}, 44}}, true);
  long len = 0;
  EXPECT_EQ(m.convert_tld2(t2.data(), t2.size(), 8, &out, &len), 0);
  EXPECT_EQ(out, 200u);
  EXPECT_EQ(len, 44);
  // The length is optional: a null pointer for it still gives the converted hash.
  EXPECT_EQ(m.convert_tld2(t2.data(), t2.size(), 5, &out, nullptr), 0);
  EXPECT_EQ(m.convert_tld2(t2.data(), t2.size(), 4, &out, &len), KVT1_ERR_DATANOTFOUND);

  // Group counts and sizes that run past the table are refused.
  EXPECT_NE(m.convert_tld(t1.data(), t1.size() - 8, 7, &out), 0);
  // A table cut short has to be told apart from a plain miss, or damaged data would look like a
  // host that is simply not converted.
  EXPECT_NE(m.convert_tld(t1.data(), t1.size() - 8, 7, &out), KVT1_ERR_DATANOTFOUND);
  testdb::Bytes huge = t1;
  // The four bytes, lowest first, make a group count of 0x7FFFFFFF. It is positive, so a test for
  // negative counts alone would not stop it, and it has to be compared with the size of the table.
  huge[0] = 0xFF;
  huge[1] = 0xFF;
  huge[2] = 0xFF;
  huge[3] = 0x7F;
  EXPECT_EQ(m.convert_tld(huge.data(), huge.size(), 7, &out), KVT1_ERR_DBFILEINVALID);
  testdb::Bytes neg = t2;
  neg[4] = 0xFF;
  neg[5] = 0xFF;
  neg[6] = 0xFF;
  neg[7] = 0xFF;  // group size -1
  EXPECT_EQ(m.convert_tld2(neg.data(), neg.size(), 8, &out, &len), KVT1_ERR_DBFILEINVALID);
  // Two bytes cannot even hold the four-byte group count at the start.
  EXPECT_EQ(m.convert_tld(t1.data(), 2, 7, &out), KVT1_ERR_DBFILEINVALID);
}

TEST(UrlMatchSecondImage, SecondConversionTableAndVersionSets) {
  const urldb::SharedImage &img = second_image();
  ASSERT_EQ(img.build_result, 0);
  auto m = urldb::attach_matcher(img.image_path);
  ASSERT_TRUE(m);
  M3 r = match3(*m, "http://alias2.example/");
  EXPECT_EQ(r.rc, 96);
  EXPECT_EQ(r.r.domain_length[0], 14);
  EXPECT_EQ(match3(*m, "http://badlen.example/").rc, -1);  // converted length does not fit the record
  EXPECT_EQ(match3(*m, "http://alias1.example/").rc, -1);  // the first table is not consulted
  EXPECT_EQ(match3(*m, "http://target2.example/").rc, 96);

  struct Case {
    const char *set;
    const char *name;
  } cases[] = {
      {"LATEST", "New name"},
      {"2023010101", "New name"},
      {"2021090101", "Old name"},
      {"2030010101", "Old name"},  // unknown set: the 2021090101 fallback
  };
  // The version set is an option of the attach, so each case gets a new matcher on the same image.
  for (const Case &c : cases) {
    urldb::MatcherOptions o;
    o.cat_versionset = c.set;
    auto v = urldb::attach_matcher(img.image_path, o);
    ASSERT_TRUE(v);
    CategoryInfo info;
    ASSERT_EQ(v->get_category_info(96, info), 0) << c.set;
    EXPECT_EQ(info.name, c.name) << c.set;
  }
}

TEST(UrlMatchSecondImage, SmallDatabaseVersionRule) {
  const urldb::SharedImage &main = main_image();
  const urldb::SharedImage &second = second_image();
  ASSERT_EQ(main.build_result, 0);
  ASSERT_EQ(second.build_result, 0);

  // 4010101001 continues 2024010101: attached and matched.
  urldb::MatcherOptions o;
  o.small = true;
  o.main_image_path = main.image_path;
  int rc = -1;
  auto ok = urldb::attach_matcher(second.image_path, o, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(match3(*ok, "http://alias2.example/").rc, 96);

  // The other way round the versions do not fit: refused, no image.
  o.main_image_path = second.image_path;
  auto bad = urldb::attach_matcher(main.image_path, o, &rc);
  EXPECT_EQ(rc, 4);
  // A refused attach still hands back a matcher object. The refusal shows in rc and in the
  // URL_MATCH_NO_IMAGE of the match that follows.
  ASSERT_TRUE(bad);
  EXPECT_EQ(match3(*bad, "http://b.example/").rc, URL_MATCH_NO_IMAGE);
}

// Corrupt data inside the blocks of an attached image: every case gives
// URL_MATCH_NO_IMAGE from both matchers, never a crash or a wrong read.
TEST(UrlMatchCorrupt, InconsistentBlocksAreRefused) {
  // This test writes into the image file, so it has an image of its own and the main and second
  // images stay as built.
  const urldb::SharedImage &img = urldb::shared_url_image("corrupt", [](UrlDbWriter &w) {
    w.add_paths("path.example", {{"a", rec(1)}});
    w.add_domain("dom.example", 2);
    w.set_tld_conv({{urldb::host_hash("dom.example"), {urldb::host_hash("alias.example")}, 0}});
  });
  ASSERT_EQ(img.build_result, 0);

  uint64_t off_map = 0, off_info = 0, off_path = 0, off_tld = 0;
  int path_idx = -1, dom_idx = -1;
  {
    auto m = urldb::attach_matcher(img.image_path);
    ASSERT_TRUE(m);
    const ShmPtrHash_ &s = m->GetShmPtr();
    const unsigned char *base = reinterpret_cast<const unsigned char *>(s.pShmHead);
    // Offsets are measured from the head of the attached image and used below as positions in the
    // file. The inner block ends the life of this matcher before the file is changed.
    off_map = (uint64_t)(reinterpret_cast<const unsigned char *>(s.pHashMap) - base);
    off_info = (uint64_t)(s.pHashInfo_hash - base);
    off_path = (uint64_t)(s.pPathInfo - base);
    off_tld = (uint64_t)(s.pTranslateTable - base);
    // The image holds two hosts, and their places in the hash block are looked up by hash because
    // they need not follow the order of adding.
    for (int i = 0; i < 2; i++) {
      if (s.pHashIdx_hash[i] == urldb::host_hash("path.example")) path_idx = i;
      if (s.pHashIdx_hash[i] == urldb::host_hash("dom.example")) dom_idx = i;
    }
    // Both URLs match while the image is intact, so a later URL_MATCH_NO_IMAGE comes from the
    // patch.
    ASSERT_EQ(match3(*m, "http://path.example/a").rc, 1);
    ASSERT_EQ(match3(*m, "http://dom.example/").rc, 2);
  }
  ASSERT_GE(path_idx, 0);
  ASSERT_GE(dom_idx, 0);
  // The top 24 bits of the 64-bit hash choose the bucket. A bucket takes 8 bytes, and the first
  // patch overwrites its second half, at + 4, with 0x7FFFFFF0.
  const uint64_t bucket = urldb::host_hash("path.example") >> 40;

  // One damage each: where it goes, the bytes to write, lowest first, and a URL whose match has to
  // read them. The category index becomes 0x100 = 256 in an image of two domains. The conversion
  // table claims 65535 groups where one was built, and dom.example is refused although it has a
  // record of its own.
  struct Patch {
    const char *what;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    const char *url;
  } patches[] = {
      {"bucket last past the hashes", off_map + bucket * 8 + 4, {0xF0, 0xFF, 0xFF, 0x7F}, "http://path.example/a"},
      {"path list link past block 34",
       off_info + (uint64_t)path_idx * 8 + 4,
       {0x00, 0x00, 0x00, 0x10},
       "http://path.example/a"},
      {"category index past block 33",
       off_info + (uint64_t)dom_idx * 8 + 4,
       {0x00, 0x01, 0x00, 0x00},
       "http://dom.example/"},
      {"path entry length past block 34", off_path + 8, {0xFF, 0xFF}, "http://path.example/a"},
      {"path entry count past block 34", off_path + 4, {0xFF, 0xFF, 0xFF, 0xFF}, "http://path.example/a"},
      {"conversion group count", off_tld, {0xFF, 0xFF, 0x00, 0x00}, "http://dom.example/"},
  };
  for (const Patch &p : patches) {
    const int fd = open(img.image_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Keeps the original bytes, so that each patch is tried alone on an otherwise intact image.
    std::vector<uint8_t> saved(p.bytes.size());
    ASSERT_EQ(pread(fd, saved.data(), saved.size(), (off_t)p.offset), (ssize_t)saved.size());
    ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), (off_t)p.offset), (ssize_t)p.bytes.size());
    {
      // Attached after the write and released at the end of the block, so no matcher is using the
      // image when the bytes are put back.
      auto m = urldb::attach_matcher(img.image_path);
      ASSERT_TRUE(m);
      EXPECT_EQ(match3(*m, p.url).rc, URL_MATCH_NO_IMAGE) << p.what;
      CUrlComponents u;
      u.set(p.url, false, false, false, false);
      url_match2_r_ r2;
      memset(&r2, 0, sizeof(r2));
      EXPECT_EQ(m->url_match2(p.url, 0, &r2, u), URL_MATCH_NO_IMAGE) << p.what;
    }
    ASSERT_EQ(pwrite(fd, saved.data(), saved.size(), (off_t)p.offset), (ssize_t)saved.size());
    close(fd);
  }
}
