// A version-3 check keeps its URL parser from one call to the next on the
// same thread: whatever the previous URL left behind (embedded URLs, a
// long text, a failed parse), the answer must be the one a fresh thread
// gives.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_fixture.h"
#include "kvt1.h"

using namespace kvt1emb;

namespace {

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmbeddedImages);

// Equality covers the order of the items as well as their values; -1 stands until a call has
// stored its result.
struct Answer {
  int code = -1;
  std::vector<int> categories, flags;
  bool operator==(const Answer &o) const { return code == o.code && categories == o.categories && flags == o.flags; }
};

// EXPECT_EQ prints both answers through this on a mismatch. std::hex stays set on the stream, so
// each flag switches back to decimal.
std::ostream &operator<<(std::ostream &os, const Answer &a) {
  os << "code " << a.code << " categories";
  for (int c : a.categories) os << " " << c;
  os << " flags";
  for (int f : a.flags) os << " 0x" << std::hex << f << std::dec;
  return os;
}

struct Query {
  const char *name;
  std::string url;
  int option;
};

// Items are read only when the code is 0, so a failed check leaves both vectors empty and compares
// by its code alone.
Answer check(HCTE h, const Query &q) {
  category_result3_with_age_rating_s r;
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  Answer a;
  a.code = kvt1_check_url3_with_age_rating(h, q.url.c_str(), q.option, &r);
  for (int i = 0; a.code == 0 && i < r.count; ++i) {
    a.categories.push_back(r.category[i]);
    a.flags.push_back(r.flag[i]);
  }
  return a;
}

// A new thread has no parser left from an earlier call, which makes its answer the reference. The
// join comes before the return, so the answer is complete and the checks never overlap.
Answer on_fresh_thread(HCTE h, const Query &q) {
  Answer a;
  std::thread([&] { a = check(h, q); }).join();
  return a;
}

}  // namespace

TEST(CheckParser, ReusedParserAnswersAsAFreshOne) {
  const std::string conf = make_conf("parser", "");
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  const std::string long_path(20000, 'p');
  // The expectations below pick rows 0, 1, 3, 5 and the last by position, so a row added or moved
  // here must keep those in place.
  const std::vector<Query> queries = {
      {"embedded URL", "http://unknown.test/go?url=http://www.example.com/", 0x1},
      {"no match", "http://unknown.test/", 0},
      {"same host, embedded not asked for", "http://unknown.test/go?url=http://www.example.com/", 0},
      {"long URL", "http://www.example.com/" + long_path, 0},
      {"path list", "http://paths.example/deep/x", 0},
      {"invalid URL", "not a url", 0},
      {"long URL embedding another", "http://paths.example/deep/" + long_path + "?url=http://sub.example.com/", 0x1},
      {"domain", "http://www.example.com/", 0},
      {"empty", "", 0},
      {"small database", "http://small.example/", 0},
      {"domain only", "http://www.example.com/", KVT1_OPT_DOMAIN_ONLY},
  };
  std::vector<Answer> fresh;
  for (const Query &q : queries) fresh.push_back(on_fresh_thread(h, q));
  /* The table must hold what the reuse could spoil. */
  ASSERT_EQ(0, fresh[0].code);
  // Fatal because back() on an empty vector is undefined; check() fills both vectors together, so
  // categories with items means flags has them too.
  ASSERT_FALSE(fresh[0].categories.empty());
  EXPECT_NE(0, fresh[0].flags.back() & KVT1_CHECK3_FLAG_EMBEDDED_URL) << fresh[0];
  EXPECT_TRUE(fresh[1].categories.empty()) << fresh[1];
  // The image in use gives example.com category 10, and the 20000-character path must not change
  // that.
  EXPECT_EQ(std::vector<int>{10}, fresh[3].categories) << fresh[3];
  EXPECT_EQ(KVT1_ERR_INVALIDURL, fresh[5].code);
  EXPECT_EQ(std::vector<int>{10}, fresh.back().categories) << fresh.back();

  /* Forward, backward, and each query right after every other one. */
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(fresh[i], check(h, queries[i])) << queries[i].name;
  // The test comes before the decrement, so with 11 queries the unsigned index runs from 10 down
  // to 0 and stops without wrapping into the body.
  for (size_t i = queries.size(); i-- > 0;) EXPECT_EQ(fresh[i], check(h, queries[i])) << queries[i].name;
  for (size_t before = 0; before < queries.size(); ++before)
    for (size_t i = 0; i < queries.size(); ++i) {
      // The answer is dropped: this call only leaves its URL behind in the thread's parser. The
      // two loops make 11 x 11 = 121 pairs, a query after itself included.
      check(h, queries[before]);
      EXPECT_EQ(fresh[i], check(h, queries[i])) << queries[i].name << " after " << queries[before].name;
    }
  EXPECT_EQ(0, kvt1_check_end(h, 0));
}
