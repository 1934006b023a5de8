// The fast paths of check-3 matching against the plain walk they stand in
// for: the bucket bitmap (matching with it and without it over random
// hosts, and after a standby and swap), and the preparation one matcher
// hands to the next (small then main, against each asked alone), and the
// matching of several texts at once against one at a time.
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/cs_match_walk.h"
#include "database/url_match_result.h"
#include "support/url_image_fixture.h"

using urldb::CategoryRec;
using urldb::UrlDbWriter;

namespace {

// A matcher whose bucket bitmap can be taken away, so that the same image
// is matched with the filter and without it.
class Unfiltered : public CCsMatch {
 public:
  ~Unfiltered() override {
    if (kept_.words != nullptr) bucket_bits_ = kept_;  // freed with the image
  }
  void drop_bits() {
    kept_ = bucket_bits_;
    bucket_bits_ = BucketBits_();
  }

 private:
  BucketBits_ kept_;
};

std::string label(std::mt19937 &rng, int lo, int hi) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string s;
  const int n = lo + (int)(rng() % (unsigned)(hi - lo + 1));
  for (int i = 0; i < n; i++) s += chars[rng() % 36];  // no '-' at the ends
  return s;
}

const char *const kTlds[] = {"com", "net", "jp", "co.uk", "example"};

struct Listed {
  std::vector<std::string> domains;
  std::string image;
};

// 20,000 random domains; every tenth has a path list.
const Listed &listed() {
  static Listed l = [] {
    Listed out;
    std::mt19937 rng(7);
    std::map<std::string, int> seen;
    while (out.domains.size() < 20000) {
      std::string d = label(rng, 3, 12) + "." + kTlds[rng() % 5];
      if (rng() % 4 == 0) d = label(rng, 1, 4) + "." + d;
      if (!seen.emplace(d, 0).second) continue;
      out.domains.push_back(d);
    }
    const urldb::SharedImage &img = urldb::shared_url_image("fast_listed", [&](UrlDbWriter &w) {
      w.version = "2024010101";
      for (size_t i = 0; i < out.domains.size(); i++) {
        if (i % 10 == 0) {
          CategoryRec a, b;
          a.category = (int16_t)(1 + i % 90);
          b.category = (int16_t)(100 + i % 50);
          w.add_paths(out.domains[i], {{"p/", a}, {"p/q/", b}});
        } else {
          w.add_domain(out.domains[i], (int16_t)(1 + i % 200));
        }
      }
    });
    out.image = img.build_result == 0 ? img.image_path : "";
    return out;
  }();
  return l;
}

// Hits at and below listed domains, with paths, ports, upper case and
// other schemes, misses of every shape, and texts that are no URL.
std::vector<std::string> random_urls(size_t count, unsigned seed) {
  const Listed &l = listed();
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    std::string host;
    switch (rng() % 6) {
      case 0: host = l.domains[rng() % l.domains.size()]; break;
      case 1: host = "www." + l.domains[rng() % l.domains.size()]; break;
      case 2: host = label(rng, 1, 5) + "." + label(rng, 1, 5) + "." + l.domains[rng() % l.domains.size()]; break;
      case 3: host = label(rng, 3, 12) + "." + kTlds[rng() % 5]; break;
      case 4: {
        int n = 1 + (int)(rng() % 25);  // up to more levels than the walk takes
        for (int k = 0; k < n; k++) host += label(rng, 0, 3) + ".";
        host += kTlds[rng() % 5];
        break;
      }
      default: host = std::to_string(rng() % 256) + ".1.2." + std::to_string(rng() % 256); break;
    }
    if (rng() % 8 == 0) host[0] = (char)toupper((unsigned char)host[0]);
    if (rng() % 10 == 0) host += ":" + std::to_string(rng() % 70000);
    static const char *const schemes[] = {"http://", "https://", "ftp://", "gopher://", "http:/", ""};
    std::string u = schemes[rng() % 10 < 6 ? 0 : rng() % 6] + host;
    static const char *const paths[] = {"", "/", "/p/", "/p/q/r.html", "/P/Q/?x", "?q", "#f", "/a/b/c"};
    u += paths[rng() % 8];
    out.push_back(u);
  }
  return out;
}

// A second image of one domain of its own.
const urldb::SharedImage &one_domain() {
  return urldb::shared_url_image("fast_other", [](UrlDbWriter &w) {
    w.version = "2024010102";
    w.add_domain("only-in-other.example", 77);
  });
}

struct Answer {
  int rc;
  url_match3_r_ r;
};

Answer match(CCsMatch &m, const std::string &url, cs_walk::PreparedMatch *prep = nullptr) {
  Answer a;
  memset(&a.r, 0, sizeof a.r);
  CUrlComponents u;
  u.set(url, true, false, false, true);
  const std::string &text = u.matching_url().empty() ? url : u.matching_url();
  a.rc = m.url_match3(text.c_str(), 0x41000000, &a.r, u, prep);
  return a;
}

void expect_same(const Answer &want, const Answer &got, const std::string &url) {
  ASSERT_EQ(want.rc, got.rc) << url;
  ASSERT_EQ(want.r.count, got.r.count) << url;
  for (int i = 0; i < want.r.count && i < URL_MATCH3_R_MAX_CATEGORIES; i++) {
    EXPECT_EQ(want.r.category[i], got.r.category[i]) << url;
    EXPECT_EQ(want.r.level[i], got.r.level[i]) << url;
    EXPECT_EQ(want.r.domain_length[i], got.r.domain_length[i]) << url;
    EXPECT_EQ(want.r.path_length[i], got.r.path_length[i]) << url;
    EXPECT_EQ(want.r.category_2nd[i], got.r.category_2nd[i]) << url;
  }
}

TEST(BucketBitmap, FilteredMatchingAnswersAsUnfiltered) {
  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  auto filtered = urldb::attach_matcher(l.image);
  Unfiltered plain;
  plain.SetCurrentCatVersionSet("LATEST");
  ASSERT_EQ(0, plain.url_dbattach(0, l.image.c_str(), nullptr));
  ASSERT_NE(nullptr, filtered->BucketBits().words);
  plain.drop_bits();
  ASSERT_EQ(nullptr, plain.BucketBits().words);

  int hits = 0, misses = 0;
  for (const std::string &u : random_urls(30000, 11)) {
    const Answer want = match(plain, u);
    const Answer got = match(*filtered, u);
    expect_same(want, got, u);
    (want.rc > 0 ? hits : misses)++;
  }
  // The mix reaches both sides of the filter.
  EXPECT_GT(hits, 5000);
  EXPECT_GT(misses, 5000);
}

// A small database's filter stays small: a bit for a group of buckets,
// about 32 bits per non-empty bucket, one bit per bucket only for images
// that fill that many.
TEST(BucketBitmap, SizedToWhatTheImageHolds) {
  const struct {
    uint64_t held;
    unsigned order;
  } rows[] = {{0, 9}, {16, 9}, {17, 10}, {20000, 20}, {32768, 20}, {32769, 21}, {1u << 19, 24}, {5000000, 24}};
  for (const auto &r : rows) EXPECT_EQ(r.order, bucket_bits_order(r.held)) << r.held;

  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  const urldb::SharedImage &one = one_domain();
  ASSERT_EQ(0, one.build_result);
  auto tiny = urldb::attach_matcher(one.image_path);
  EXPECT_EQ(64u, tiny->BucketBits().bytes);
  EXPECT_EQ(64u - kBucketBitsMinOrder, tiny->BucketBits().shift);
  EXPECT_EQ(77, match(*tiny, "http://only-in-other.example/").rc);
  // 20,000 domains fill nearly as many buckets: 2^20 bits.
  auto m = urldb::attach_matcher(l.image);
  EXPECT_EQ(size_t(128) << 10, m->BucketBits().bytes);
  EXPECT_EQ(44u, m->BucketBits().shift);
}

TEST(BucketBitmap, FollowsTheImageThroughStandbyAndSwap) {
  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  const urldb::SharedImage &other = one_domain();
  ASSERT_EQ(0, other.build_result);
  auto m = urldb::attach_matcher(l.image);
  const std::string first = "http://" + l.domains[1] + "/";
  EXPECT_EQ(match(*m, first).rc, 1 + 1 % 200);
  EXPECT_LT(match(*m, "http://only-in-other.example/").rc, 1);

  ASSERT_EQ(0, m->url_standby_dbattach(0, other.image_path.c_str(), nullptr));
  ASSERT_EQ(0, m->url_swap_dbattach(0));
  EXPECT_EQ(77, match(*m, "http://www.only-in-other.example/").rc);
  EXPECT_LT(match(*m, first).rc, 1);

  // And back: the first image's bitmap is built again, not the old one kept.
  ASSERT_EQ(0, m->url_standby_dbattach(0, l.image.c_str(), nullptr));
  ASSERT_EQ(0, m->url_swap_dbattach(0));
  EXPECT_EQ(match(*m, first).rc, 1 + 1 % 200);
  EXPECT_LT(match(*m, "http://only-in-other.example/").rc, 1);
}

// The second matcher of a check starts from the first one's preparation;
// its answers must be those it gives when asked alone.
TEST(PreparedMatch, SecondMatcherAnswersAsAlone) {
  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  const urldb::SharedImage &small = urldb::shared_url_image("fast_small", [&](UrlDbWriter &w) {
    w.version = "2024010101";
    for (size_t i = 0; i < l.domains.size(); i += 7) w.add_domain("s." + l.domains[i], 300);
    // Levels this image converts: the next matcher must see them unconverted.
    w.set_tld_conv(
        {{urldb::host_hash("s." + l.domains[0]), {urldb::host_hash(l.domains[3]), urldb::host_hash(l.domains[5])}, 0}});
  });
  ASSERT_EQ(0, small.build_result);
  auto first = urldb::attach_matcher(small.image_path);
  auto second = urldb::attach_matcher(l.image);
  std::vector<std::string> urls = random_urls(20000, 12);
  for (const char *prefix : {"http://", "http://www.", "https://a.b."})
    for (int i : {3, 5}) urls.push_back(prefix + l.domains[(size_t)i] + "/p/q/");
  for (const std::string &u : urls) {
    CUrlComponents c;
    c.set(u, true, false, false, true);
    const std::string text = c.matching_url().empty() ? u : c.matching_url();
    cs_walk::PreparedMatch prep;
    url_match3_r_ r1, r2;
    memset(&r1, 0, sizeof r1);
    memset(&r2, 0, sizeof r2);
    const int rc1 = first->url_match3(text.c_str(), 0x41000000, &r1, c, &prep);
    const int rc2 = second->url_match3(text.c_str(), 0x41000000, &r2, c, &prep);
    expect_same(match(*first, u), Answer{rc1, r1}, u);
    expect_same(match(*second, u), Answer{rc2, r2}, u);
  }
}

// A small matcher that tells a miss without its call must answer a miss
// when called, and leave a preparation (fixed answer included) that the
// next matcher answers from as alone.
TEST(PreparedMatch, ToldMissesAreMissesAndPrepareTheNextMatcher) {
  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  const urldb::SharedImage &one = one_domain();
  ASSERT_EQ(0, one.build_result);
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed answers" : "");
    urldb::MatcherOptions o;
    o.unsupported_url_check = fixed;
    auto second = urldb::attach_matcher(l.image, o);
    int rc = -1;
    auto first = urldb::attach_matcher(one.image_path, o, &rc);
    ASSERT_EQ(0, rc);
    first->SetSmallDB(true);  // its version does not continue the main one's: a small role only
    std::vector<std::string> urls = random_urls(5000, 14);
    for (const char *u : {"http://only-in-other.example/", "https://a.b.Only-In-Other.example:8443/x",
                          "http://192.168.1.1/", "http://localhost/", "http://4.3.2.1.in-addr.arpa/", "no url"})
      urls.push_back(u);
    int told = 0;
    for (const std::string &u : urls) {
      CUrlComponents c;
      c.set(u, true, false, false, true);
      const std::string text = c.matching_url().empty() ? u : c.matching_url();
      cs_walk::PreparedMatch prep;
      if (first->url_match3_misses(text.c_str(), 0x41000000, c, &prep)) {
        ++told;
        const Answer alone = match(*first, u);
        EXPECT_EQ(URL_MATCH_NOT_FOUND, alone.rc) << u;
        EXPECT_EQ(0, alone.r.count) << u;
      }
      url_match3_r_ r;
      memset(&r, 0, sizeof r);
      const int rc2 = second->url_match3(text.c_str(), 0x41000000, &r, c, &prep);
      expect_same(match(*second, u), Answer{rc2, r}, u);
    }
    EXPECT_GT(told, 2500);
  }
}

// Texts that are no URL, unsupported schemes and fixed answers included;
// a count that leaves a part group at the end. A filter this small keeps
// the matcher out of the batch's read waves; without one, every wave runs.
TEST(ManyAtOnce, AnswersAsOneAtATime) {
  const Listed &l = listed();
  ASSERT_FALSE(l.image.empty());
  for (int mode = 0; mode < 4; mode++) {
    const bool fixed = (mode & 1) != 0, unfiltered = (mode & 2) != 0;
    SCOPED_TRACE(std::string(fixed ? "fixed answers" : "") + (unfiltered ? " unfiltered" : ""));
    std::unique_ptr<Unfiltered> m(new Unfiltered());
    m->SetCurrentCatVersionSet("LATEST");
    if (fixed) m->SetUnsupportedUrlCheck("1");
    ASSERT_EQ(0, m->url_dbattach(0, l.image.c_str(), nullptr));
    if (unfiltered) m->drop_bits();
    std::vector<std::string> urls = random_urls(4001, 13 + (unsigned)mode);
    urls.push_back("http://192.168.1.1/");
    urls.push_back("http://localhost/");
    std::vector<CUrlComponents> parsed(urls.size());
    std::vector<std::string> texts(urls.size());
    std::vector<const char *> ptrs;
    std::vector<CUrlComponents *> objs;
    for (size_t i = 0; i < urls.size(); i++) {
      parsed[i].set(urls[i], true, false, false, true);
      texts[i] = parsed[i].matching_url().empty() ? urls[i] : parsed[i].matching_url();
      ptrs.push_back(texts[i].c_str());
      objs.push_back(&parsed[i]);
    }
    std::vector<url_match3_r_> rs(urls.size());
    for (url_match3_r_ &r : rs) memset(&r, 0, sizeof r);
    std::vector<int> results(urls.size(), 12345);
    ASSERT_EQ(0, m->url_match3_many(urls.size(), ptrs.data(), 0x41000000, rs.data(), objs.data(), results.data()));
    for (size_t i = 0; i < urls.size(); i++) {
      Answer want;
      memset(&want.r, 0, sizeof want.r);
      want.rc = m->url_match3(ptrs[i], 0x41000000, &want.r, parsed[i]);
      expect_same(want, Answer{results[i], rs[i]}, urls[i]);
    }
  }
}

}  // namespace
