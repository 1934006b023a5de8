/* Check front-ends: which databases are asked, what is kept of the small
 * database's answer, the matching modes and the matcher-result table. The
 * selection runs over scripted matcher records here; the end-to-end test
 * runs the same code over real images. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_match_ipdb.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/engine_host.h"
#include "kvt1.h"

namespace {

// The category and the two lengths are scripted because selection, ordering and the longest mode
// depend on them. The other values of a record come from fill().
struct Hit {
  int category;
  int domain_length;
  int path_length;
};

// Serves both url_match2_r_ and url_match3_r_, which share these field names. The count is the
// full number of scripted hits, while at most ten slots are written.
template <class R>
void fill(R *r, const std::vector<Hit> &hits) {
  // Cleared first, so that fields not set below, such as the IAB categories, and the slots past
  // the last hit read as zero.
  memset(r, 0, sizeof *r);
  r->count = static_cast<int32_t>(hits.size());
  for (size_t i = 0; i < hits.size() && i < 10; ++i) {
    r->category[i] = hits[i].category;
    r->domain_length[i] = hits[i].domain_length;
    r->path_length[i] = hits[i].path_length;
    // These values depend on the slot, so a test can tell where a hit stood before others were
    // dropped: slot 1 gets 1001 and 2001 here and level 2 below.
    r->category_2nd[i] = 1000 + static_cast<int>(i);
    r->category_3rd[i] = 2000 + static_cast<int>(i);
    r->reputation[i] = 3;
    r->age_rating[i] = 4;
    // Bit 0x01 is left clear on purpose: keyword3() sets it, so 0x07 in a result proves that the
    // keyword step ran, and 0x06 masked with 0x01 gives 0.
    r->flag[i] = 0x06;
    r->level[i] = static_cast<int>(i) + 1;
  }
}

/* One scripted answer per database; counts the calls. */
struct Scripted {
  // By default the small database is configured and both databases answer -1 with no hits, a plain
  // miss. A test sets just what differs from that.
  bool small_on = true;
  int small_ret = -1;
  std::vector<Hit> small_hits;
  int main_ret = -1;
  std::vector<Hit> main_hits;
  // Read through small3_misses() before any lookup is made. It does not change what small3() would
  // answer if it were called all the same.
  bool small_known_miss = false;
  // Nothing resets the counters, so runs that share one script add up: three front-ends asking the
  // main database leave main_calls at 3.
  int small_calls = 0, main_calls = 0, keyword_calls = 0;
  int last_option = 0;

  bool has_small() const { return small_on; }
  bool small3_misses(const char *, int, CUrlComponents &) const { return small_known_miss; }
  // One scripted lookup: counted, its option kept, the database's hits given.
  template <class R>
  int answer(int &calls, int o, R *r, const std::vector<Hit> &hits, int ret) {
    // The record is filled whatever ret is, so the return code and the hits are scripted
    // independently, for example a result of 0 with no hit at all.
    ++calls;
    last_option = o;
    fill(r, hits);
    return ret;
  }
  int small2(const char *, int o, url_match2_r_ *r, CUrlComponents &) {
    return answer(small_calls, o, r, small_hits, small_ret);
  }
  int main2(const char *, int o, url_match2_r_ *r, CUrlComponents &) {
    return answer(main_calls, o, r, main_hits, main_ret);
  }
  int small3(const char *, int o, url_match3_r_ *r, CUrlComponents &) {
    return answer(small_calls, o, r, small_hits, small_ret);
  }
  int main3(const char *, int o, url_match3_r_ *r, CUrlComponents &) {
    return answer(main_calls, o, r, main_hits, main_ret);
  }
  /* Marks the refined hits as carrying IAB categories. */
  int keyword3(const char *, int, url_match3_r_ *r, CUrlComponents &, int result) {
    // Works in place on the hits still in the record and hands the result back unchanged, so this
    // step can alter fields but never the return code.
    ++keyword_calls;
    for (int i = 0; i < r->count; ++i) {
      // Added with OR, so the 0x06 from fill() survives and the flag becomes 0x07.
      r->flag[i] |= 0x01;
      r->iab_t1_category[i] = 500 + i;
    }
    return result;
  }
};

// Reads the items in iteration order, so comparing with an expected vector checks the order as
// well as the content.
template <class Set>
std::vector<int> categories(const Set &items) {
  std::vector<int> out;
  for (const auto &it : items) out.push_back(it.category);
  return out;
}

// The scripted matcher ignores its URL components, so one object that is never set serves all the
// runs.
CUrlComponents &dummy_url() {
  static CUrlComponents url;
  return url;
}

// In dbs, bit 1 stands for the main database and bit 2 for the small one, so 3 allows both and 0
// allows none. The matcher is passed in, which is what lets a script replace real lookups.
int run2(Scripted &m, int dbs, check2_result *r, int option = 0) {
  return fc_engine_detail::run_check_url2(m, "t", "example.com/", option, r, dummy_url(), dbs);
}
int run3(Scripted &m, int dbs, check3_result *r, int option = 0) {
  return fc_engine_detail::run_check_url3(m, "t", "example.com/", option, r, dummy_url(), dbs);
}
int runc(Scripted &m, int dbs, check_categorize_url_result *r, int option = 0) {
  return fc_engine_detail::run_categorize_url(m, "t", "example.com/", option, r, dummy_url(), dbs);
}

}  // namespace

/* ---- The matcher-result table, through every URL front-end and each
 * database that can give the deciding answer ---- */

struct CodeCase {
  // What the deciding database returns. Non-negative values count as an answer and come out as 0,
  // so the value itself does not reach the caller through the return code.
  int matcher;
  int expected;
};

class ResultCodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResultCodeTable, SameCodeFromEveryUrlFrontEnd) {
  const CodeCase c = GetParam();
  // Only non-negative results get a hit to insert; for the negative ones the record stays empty.
  const bool hits = c.matcher >= 0;
  for (int dbs : {1, 2}) {
    SCOPED_TRACE("dbs " + std::to_string(dbs));
    Scripted m;
    (dbs == 1 ? m.main_ret : m.small_ret) = c.matcher;
    // The category must be neither 0 nor -1. With the small database asked alone, check-2 does not
    // keep a single category 0 hit, and -1 is dropped by all the front-ends, so the count of one
    // item would fail.
    if (hits) (dbs == 1 ? m.main_hits : m.small_hits) = {{7, 11, 0}};
    check2_result r2;
    check3_result r3;
    check_categorize_url_result rc;
    EXPECT_EQ(c.expected, run2(m, dbs, &r2));
    EXPECT_EQ(c.expected, run3(m, dbs, &r3));
    EXPECT_EQ(c.expected, runc(m, dbs, &rc));
    /* A failure inserts nothing; -1 leaves the result empty. */
    const size_t want = hits ? 1 : 0;
    // The return code cannot tell a miss from a hit, since both give 0; the number of items can.
    EXPECT_EQ(want, r2.items.size());
    EXPECT_EQ(want, r3.items.size());
    EXPECT_EQ(want, rc.items.size());
  }
}

// The error codes are matched as single values, not as ranges: -1000 is an invalid URL while its
// neighbour -999 is an internal error, and -2000 is internal although it lies between -1100 and
// -3000.
INSTANTIATE_TEST_SUITE_P(Codes, ResultCodeTable,
                         ::testing::Values(CodeCase{7, 0}, CodeCase{0, 0}, CodeCase{20083, 0}, CodeCase{-1, 0},
                                           CodeCase{-1000, KVT1_ERR_INVALIDURL}, CodeCase{-1100, KVT1_ERR_INVALIDURL},
                                           CodeCase{-3000, KVT1_ERR_DBNOTREADY}, CodeCase{-2, KVT1_ERR_INTERNAL},
                                           CodeCase{-999, KVT1_ERR_INTERNAL}, CodeCase{-2000, KVT1_ERR_INTERNAL}));

TEST(ResultCodes, SmallFailureIsForgottenWhenTheMainDatabaseIsAsked) {
  // Asked alone, the small database would turn these into an error: two invalid URLs, one not
  // ready and one internal. With dbs 3 the main answer replaces them.
  for (int small_ret : {-1000, -1100, -3000, -5}) {
    Scripted m;
    m.small_ret = small_ret;
    m.main_ret = 9;
    m.main_hits = {{9, 11, 0}};
    check2_result r2;
    check3_result r3;
    check_categorize_url_result rc;
    EXPECT_EQ(0, run2(m, 3, &r2));
    EXPECT_EQ(0, run3(m, 3, &r3));
    EXPECT_EQ(0, runc(m, 3, &rc));
    // One call from each of the three front-ends, as they share this script.
    EXPECT_EQ(3, m.main_calls);
    EXPECT_EQ(std::vector<int>{9}, categories(r2.items));
    EXPECT_EQ(std::vector<int>{9}, categories(r3.items));
    EXPECT_EQ(std::vector<int>{9}, categories(rc.items));
  }
}

/* ---- Which databases are asked, per front-end ---- */

struct SelectCase {
  // Becomes the test's name through the lambda at the end of the table, so it has to be unique and
  // made of letters, digits and underscores.
  const char *name;
  bool small_on;
  int dbs;
  int small_ret;
  std::vector<Hit> small_hits;
  /* check-2, then check-3 and categorisation (which share the rule) */
  bool main2;
  // Expected categories in result order. Empty means that the call still returns 0 but inserts
  // nothing.
  std::vector<int> cats2;
  bool main3;
  std::vector<int> cats3;
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, AsksTheDatabasesTheRuleNames) {
  const SelectCase &c = GetParam();
  // Builds a fresh script for each front-end, so the call counters start from zero and the exact
  // counts below hold.
  auto script = [&] {
    Scripted m;
    m.small_on = c.small_on;
    m.small_ret = c.small_ret;
    m.small_hits = c.small_hits;
    // The main database always answers, with category 42, which no small hit in the table uses.
    // The categories in the result therefore show which database they came from.
    m.main_ret = 42;
    m.main_hits = {{42, 20, 5}};
    return m;
  };
  // The small database is called once whenever it is configured and allowed, even if its answer is
  // then thrown away in favour of the main one.
  const int small_calls = c.small_on && (c.dbs & 2) ? 1 : 0;
  {
    Scripted m = script();
    check2_result r;
    EXPECT_EQ(0, run2(m, c.dbs, &r));
    EXPECT_EQ(small_calls, m.small_calls);
    EXPECT_EQ(c.main2 ? 1 : 0, m.main_calls);
    EXPECT_EQ(c.cats2, categories(r.items));
  }
  {
    Scripted m = script();
    check3_result r;
    EXPECT_EQ(0, run3(m, c.dbs, &r));
    EXPECT_EQ(small_calls, m.small_calls);
    EXPECT_EQ(c.main3 ? 1 : 0, m.main_calls);
    EXPECT_EQ(c.cats3, categories(r.items));
  }
  {
    Scripted m = script();
    check_categorize_url_result r;
    EXPECT_EQ(0, runc(m, c.dbs, &r));
    EXPECT_EQ(c.main3 ? 1 : 0, m.main_calls);
    // Categorisation skips the keyword step even in the rows where small hits are kept, unlike
    // check-3.
    EXPECT_EQ(0, m.keyword_calls);
    EXPECT_EQ(c.cats3, categories(r.items));
  }
}

// The front-ends part where the small answer is weak. For a single category 0, check-2 goes on to
// the main database and gives 42, while check-3 keeps the 0. Three refusing hits (-1) send check-2
// on as well, but a single one does not. Check-3 stops at any small hit, even if dropping the -1
// entries leaves nothing. A non-negative result without hits counts as a miss for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(
        /* name, small on, dbs, small result, small hits, check-2 main?, items, check-3 main?, items */
        SelectCase{"single_category_0", true, 3, 0, {{0, 11, 0}}, true, {42}, false, {0}},
        SelectCase{"single_category_0_small_only", true, 2, 0, {{0, 11, 0}}, false, {}, false, {0}},
        SelectCase{"single_refusing", true, 3, 5, {{-1, 11, 0}}, false, {}, false, {}},
        SelectCase{"three_refusing", true, 3, 5, {{-1, 7, 0}, {-1, 11, 0}, {-1, 11, 4}}, true, {42}, false, {}},
        SelectCase{"refusing_dropped_rest_kept",
                   true,
                   3,
                   5,
                   {{-1, 7, 0}, {5, 11, 0}, {6, 11, 4}},
                   false,
                   {5, 6},
                   false,
                   {5, 6}},
        SelectCase{"single_other", true, 3, 8, {{8, 11, 0}}, false, {8}, false, {8}},
        SelectCase{"small_miss", true, 3, -1, {}, true, {42}, true, {42}},
        SelectCase{"small_miss_small_only", true, 2, -1, {}, false, {}, false, {}},
        SelectCase{"small_nonnegative_no_hit", true, 3, 0, {}, true, {42}, true, {42}},
        SelectCase{"small_not_configured", false, 3, 0, {{5, 11, 0}}, true, {42}, true, {42}},
        SelectCase{"small_not_configured_small_only", false, 2, 0, {{5, 11, 0}}, false, {}, false, {}},
        SelectCase{"main_only", true, 1, 0, {{5, 11, 0}}, true, {42}, true, {42}},
        SelectCase{"no_database", true, 0, 0, {{5, 11, 0}}, false, {}, false, {}}),
    [](const ::testing::TestParamInfo<SelectCase> &i) { return std::string(i.param.name); });

// A small database known to miss is left out only where the main one
// answers anyway; asked alone, it is called for its own answer.
TEST(Selection, SmallKnownToMissIsCalledOnlyWhenAskedAlone) {
  // With dbs 3 the small call is saved and the main database gives 42. With dbs 2 the small one is
  // still called, and its default -1 leaves the result empty.
  const struct {
    int dbs;
    int small_calls, main_calls;
    std::vector<int> cats;
  } rows[] = {{3, 0, 1, {42}}, {2, 1, 0, {}}, {1, 0, 1, {42}}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.dbs);
    // Front 0 is check-3 and front 1 is categorisation. The script has no such miss test for
    // check-2, so that front-end is not run here.
    for (int front = 0; front < 2; ++front) {
      Scripted m;
      m.small_known_miss = true;
      m.main_ret = 42;
      m.main_hits = {{42, 20, 5}};
      std::vector<int> cats;
      if (front == 0) {
        check3_result r;
        EXPECT_EQ(0, run3(m, row.dbs, &r));
        cats = categories(r.items);
      } else {
        check_categorize_url_result r;
        EXPECT_EQ(0, runc(m, row.dbs, &r));
        cats = categories(r.items);
      }
      EXPECT_EQ(row.small_calls, m.small_calls);
      EXPECT_EQ(row.main_calls, m.main_calls);
      EXPECT_EQ(row.cats, cats);
    }
  }
}

TEST(Selection, KeywordStepRefinesKeptSmallHitsOnlyInCheck3) {
  Scripted m;
  m.small_ret = 5;
  m.small_hits = {{-1, 7, 0}, {5, 11, 0}};
  check3_result r;
  // The keyword step does not depend on this option bit at this level: the next test passes option
  // 0 and still sees the flag become 0x07.
  ASSERT_EQ(0, run3(m, 3, &r, 0x10000000));
  EXPECT_EQ(1, m.keyword_calls);
  ASSERT_EQ(1u, r.items.size());
  EXPECT_EQ(0x07, r.items.begin()->flag);
  // 500 and not 501: the refusing hit was removed first, so the kept hit already stood in slot 0
  // when keyword3() numbered it.
  EXPECT_EQ(500, r.items.begin()->iab_t1_category);
  /* Nothing kept: no keyword step. */
  Scripted none;
  none.small_ret = 5;
  none.small_hits = {{-1, 7, 0}};
  check3_result r2;
  ASSERT_EQ(0, run3(none, 3, &r2));
  EXPECT_EQ(0, none.keyword_calls);
  /* Main database answers are not refined here (its matcher does it). */
  Scripted main;
  main.small_on = false;
  main.main_ret = 42;
  main.main_hits = {{42, 11, 0}};
  check3_result r3;
  ASSERT_EQ(0, run3(main, 3, &r3));
  EXPECT_EQ(0, main.keyword_calls);
}

// A record holds its hits as parallel arrays, so dropping one hit means moving every array
// together. If one were left behind, category 5 would be paired with values of the refused hit.
TEST(Selection, KeptSmallHitsKeepEveryField) {
  Scripted m;
  m.small_ret = 5;
  m.small_hits = {{-1, 3, 0}, {5, 11, 2}};
  check3_result r3;
  ASSERT_EQ(0, run3(m, 3, &r3));
  ASSERT_EQ(1u, r3.items.size());
  const check3_result_item &it = *r3.items.begin();
  /* Hit 1 of the small record became hit 0. */
  EXPECT_EQ(5, it.category);
  // 1001, 2001 and level 2 are the marks fill() gave slot 1. Slot 0's own 1000, 2000 and 1 here
  // would mean that the field had not moved.
  EXPECT_EQ(1001, it.category_2nd);
  EXPECT_EQ(2001, it.category_3rd);
  EXPECT_EQ(2, it.level);
  EXPECT_EQ(11, it.domain_length);
  EXPECT_EQ(2, it.path_length);
  EXPECT_EQ(3, it.reputation);
  EXPECT_EQ(4, it.age_rating);
  EXPECT_EQ(0x07, it.flag); /* 0x01 added by the keyword step */
}

/* ---- Matching modes ---- */

struct ModeCase {
  // Bits of the caller's option. Bits that do not select a mode may be set too and must not
  // disturb the choice.
  int option;
  fc_engine_matching_mode_t mode;
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, OptionBitsChooseTheMode) { EXPECT_EQ(GetParam().mode, fc_engine_matching_mode(GetParam().option, "t")); }

// The bits have a precedence: 0x200 gives cascade whatever else is set, then 0x100 gives longest,
// then 0x400 gives simple. So 0x700 is cascade and 0x500 is longest, and with none of the three
// set the mode is cascade.
INSTANTIATE_TEST_SUITE_P(
    Bits, Modes,
    ::testing::Values(ModeCase{0, FC_ENGINE_MATCHING_CASCADE}, ModeCase{0x200, FC_ENGINE_MATCHING_CASCADE},
                      ModeCase{0x300, FC_ENGINE_MATCHING_CASCADE}, ModeCase{0x700, FC_ENGINE_MATCHING_CASCADE},
                      ModeCase{0x100, FC_ENGINE_MATCHING_LONGEST}, ModeCase{0x500, FC_ENGINE_MATCHING_LONGEST},
                      ModeCase{0x400, FC_ENGINE_MATCHING_SIMPLE}, ModeCase{0x10000400, FC_ENGINE_MATCHING_SIMPLE}));

TEST(Modes, LongestTakesTheLastOfTheLongestHits) {
  Scripted m;
  m.small_on = false;
  m.main_ret = 1;
  // Hit 2 beats hit 1 on domain length, 12 against 10. Hit 3 equals hit 2 in both lengths and wins
  // because it comes later.
  m.main_hits = {{1, 10, 0}, {2, 12, 3}, {3, 12, 3}};
  check3_result r3;
  check_categorize_url_result rc;
  ASSERT_EQ(0, run3(m, 1, &r3, 0x100));
  ASSERT_EQ(0, runc(m, 1, &rc, 0x100));
  EXPECT_EQ(std::vector<int>{3}, categories(r3.items));
  EXPECT_EQ(std::vector<int>{3}, categories(rc.items));
  /* A longer path with the same domain wins over an earlier hit; a
   * shorter path after it does not. */
  m.main_hits = {{1, 12, 5}, {2, 12, 7}, {3, 12, 6}, {4, 9, 30}};
  check3_result r;
  // The domain length is compared first and the path length only between equal domains. Hit 2
  // replaces hit 1 (path 7 over 5), hit 3 with path 6 does not replace it, and hit 4 loses with
  // domain 9 despite its path of 30.
  ASSERT_EQ(0, run3(m, 1, &r, 0x100));
  EXPECT_EQ(std::vector<int>{2}, categories(r.items));
}

TEST(Modes, LongestWithEverySmallHitDroppedGivesOneEmptyItem) {
  Scripted m;
  // Result 0 with two hits counts as an answer, so the main database is not asked even though both
  // hits are then dropped. The longest mode still inserts one item, built from nothing.
  m.small_ret = 0;
  m.small_hits = {{-1, 11, 0}, {-1, 13, 0}};
  check3_result r3;
  check_categorize_url_result rc;
  ASSERT_EQ(0, run3(m, 3, &r3, 0x100));
  ASSERT_EQ(0, runc(m, 3, &rc, 0x100));
  EXPECT_EQ(0, m.main_calls);
  ASSERT_EQ(1u, r3.items.size());
  const check3_result_item &it = *r3.items.begin();
  // The zeros show that no value of a dropped hit, such as its -1 category or its reputation of 3,
  // leaks into the item.
  EXPECT_EQ(0, it.category);
  EXPECT_EQ(0, it.category_2nd);
  EXPECT_EQ(0, it.reputation);
  EXPECT_EQ(0, it.domain_length);
  EXPECT_EQ(0, it.flag);
  ASSERT_EQ(1u, rc.items.size());
  EXPECT_EQ(0, rc.items.begin()->category);
}

TEST(Modes, SimpleCarriesTheMatcherResult) {
  Scripted m;
  m.small_on = false;
  m.main_ret = 20083;
  // Neither 77 nor 78 may appear: simple mode gives one item whose category is the matcher's
  // return value. The hits lend it just the second and third categories of slot 0.
  m.main_hits = {{77, 11, 2}, {78, 13, 0}};
  check3_result r3;
  check_categorize_url_result rc;
  ASSERT_EQ(0, run3(m, 1, &r3, 0x400));
  ASSERT_EQ(0, runc(m, 1, &rc, 0x400));
  ASSERT_EQ(1u, r3.items.size());
  const check3_result_item &it = *r3.items.begin();
  EXPECT_EQ(20083, it.category);
  EXPECT_EQ(1000, it.category_2nd);
  EXPECT_EQ(2000, it.category_3rd);
  EXPECT_EQ(0, it.level);
  // Reputation and age rating are set to 255 in this mode, not taken from the record, where fill()
  // put 3 and 4. The level and the lengths are likewise 0 instead of the hit's values.
  EXPECT_EQ(255, it.reputation);
  EXPECT_EQ(255, it.age_rating);
  EXPECT_EQ(0, it.domain_length);
  EXPECT_EQ(0, it.path_length);
  EXPECT_EQ(0x00, it.flag); /* 0x06 masked with 0x01 */
  ASSERT_EQ(1u, rc.items.size());
  EXPECT_EQ(20083, rc.items.begin()->category);
  EXPECT_EQ(1000, rc.items.begin()->category_2nd);
  EXPECT_EQ(255, rc.items.begin()->reputation);

  /* No hit: the categories beyond the first are 0. */
  Scripted none;
  none.small_on = false;
  none.main_ret = 0;
  check3_result r;
  ASSERT_EQ(0, run3(none, 1, &r, 0x400));
  ASSERT_EQ(1u, r.items.size());
  EXPECT_EQ(0, r.items.begin()->category_2nd);
  EXPECT_EQ(255, r.items.begin()->age_rating);
}

TEST(Modes, CascadeOrdersShortestFirstAndKeepsInsertionOrderOfEquals) {
  Scripted m;
  m.small_on = false;
  m.main_ret = 1;
  // Sorted by domain length, then path length: hit 2 has 10, hit 4 has 12 with path 0, and hits 1
  // and 3 tie at 12 with path 3, so they stay in the order they were inserted.
  m.main_hits = {{1, 12, 3}, {2, 10, 0}, {3, 12, 3}, {4, 12, 0}};
  check3_result r;
  ASSERT_EQ(0, run3(m, 1, &r));
  EXPECT_EQ((std::vector<int>{2, 4, 1, 3}), categories(r.items));
  /* Readers walk from the end: the longest, last inserted of equals. */
  EXPECT_EQ(3, r.items.rbegin()->category);
}

TEST(Conversion, HitsAreBoundedByTheStoredSlots) {
  url_match3_r_ r;
  memset(&r, 0, sizeof r);
  r.count = 14; /* counted beyond the stored ten */
  // All the lengths are zero, so these ten hits compare as equal. The items must hold equals side
  // by side, or fewer than ten would remain.
  for (int i = 0; i < 10; ++i) r.category[i] = i + 1;
  check3_result out;
  fc_engine_convert_check3(1, FC_ENGINE_MATCHING_CASCADE, r, &out, "t");
  EXPECT_EQ(10u, out.items.size());
  // The slots still hold their categories, so the empty result comes from the negative count
  // alone.
  r.count = -3;
  check3_result none;
  fc_engine_convert_check3(1, FC_ENGINE_MATCHING_CASCADE, r, &none, "t");
  EXPECT_TRUE(none.items.empty());
}

TEST(Conversion, ClearedRecordReadsAsZero) {
  url_match3_r_ r;
  // A non-zero pattern in every byte, so a field that clear_record() forgets shows up in the
  // comparison.
  memset(&r, 0xA5, sizeof r);
  fc_engine_detail::clear_record(&r);
  url_match3_r_ zero;
  memset(&zero, 0, sizeof zero);
  /* Every value but the matched texts is zero; the texts are empty. */
  for (int i = 0; i < 16; ++i) {
    EXPECT_STREQ("", r.matched_domain[i]);
    EXPECT_STREQ("", r.matched_path[i]);
    // Clearing promises empty texts, not zeroed buffers, so bytes behind the first NUL may still
    // hold the pattern. They are wiped here so that memcmp() can compare the rest of the record.
    memset(r.matched_domain[i], 0, sizeof r.matched_domain[i]);
    memset(r.matched_path[i], 0, sizeof r.matched_path[i]);
  }
  EXPECT_EQ(0, memcmp(&r, &zero, sizeof r));
}

TEST(Conversion, Check2KeyTextIsTerminated) {
  url_match2_r_ r;
  memset(&r, 0, sizeof r);
  r.count = 2;
  // The conversion has to stop at its own limit here, as a plain string copy would read past the
  // slot. The expected text is 255 characters, which leaves room for the NUL.
  memset(r.turl[0], 'a', sizeof r.turl[0]); /* no NUL at all */
  strcpy(r.turl[1], "http://example.com/x");
  r.category[1] = 9;
  r.level[1] = 2;
  r.domain_length[1] = 11;
  r.reputation[1] = 255;
  check2_result out;
  fc_engine_convert_check2(r, &out, "t");
  ASSERT_EQ(2u, out.items.size());
  EXPECT_EQ(std::string(255, 'a'), out.items.begin()->turl);
  // Slot 1 is last both by its longer domain, 11 against 0, and by order of insertion, so rbegin()
  // finds it.
  const check2_result_item &it = *out.items.rbegin();
  EXPECT_STREQ("http://example.com/x", it.turl);
  EXPECT_EQ(9, it.category);
  EXPECT_EQ(2, it.level);
  EXPECT_EQ(255, it.reputation);
}

TEST(Conversion, IpItemsCopyTextsAndBoundTheGroups) {
  ip_match_r_ r;
  memset(&r, 0, sizeof r);
  r.count = 2;
  r.category[0] = 20083;
  r.reputation[0] = 255;
  strcpy(r.country_code[0], "jp");
  strcpy(r.location_string[0], "tokyo");
  r.category_group_count[0] = 3;
  r.category_group[0][0] = 7;
  r.category_group[0][1] = 8;
  r.category_group[0][2] = 9;
  r.volume_index[0] = 4;
  r.category[1] = 5;
  // No NUL in this text either, so the copy is bounded by the array and gives 256 characters. This
  // item holds a std::string, which needs no place for a terminator.
  memset(r.country_code[1], 'x', sizeof r.country_code[1]);
  // The count is cut to 16, so a reader looping up to category_group_count stays inside the item's
  // array.
  r.category_group_count[1] = 40; /* more than an item holds */
  check_categorize_ip_result out;
  // The item already there keeps index 0, so the converted hits are found at 1 and 2 and the size
  // becomes 3.
  out.items.resize(1); /* appended after what is there */
  fc_engine_convert_categorize_ip(r, &out, "t");
  ASSERT_EQ(3u, out.items.size());
  const check_categorize_ip_result_item &a = out.items[1];
  EXPECT_EQ(20083, a.category);
  EXPECT_EQ(255, a.reputation);
  EXPECT_EQ("jp", a.country_code);
  EXPECT_EQ("tokyo", a.location_string);
  ASSERT_EQ(3u, a.category_group_count);
  EXPECT_EQ(8u, a.category_group[1]);
  EXPECT_EQ(4u, a.volume_index);
  const check_categorize_ip_result_item &b = out.items[2];
  EXPECT_EQ(256u, b.country_code.size());
  EXPECT_EQ(16u, b.category_group_count);
}

/* ---- Log lines ---- */

namespace {

// A host of the embedded kind with callbacks that do nothing; kind() is what changes the wording
// of the mode line.
class EmbeddedHost : public engine_host {
 public:
  engine_host_kind_t kind() const override { return ENGINE_HOST_EMBEDDED; }
  int worker_threads_pause() override { return 0; }
  int worker_threads_resume() override { return 0; }
  int download_callback(unsigned long, unsigned long) override { return 0; }
};

// If the file cannot be opened this returns an empty string, so the searches for expected lines
// fail rather than pass unnoticed.
std::string read_trace(const std::string &dir) {
  std::ifstream in(dir + "/trace.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(LogLines, FailureAndModeLines) {
  // A writable array, since mkdtemp() replaces the X characters in place. The private directory
  // keeps lines of other runs out of the counts below.
  char tmpl[] = "/tmp/kvt1_check_log_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  trace_log_begin("");
  trace_log_set_level(4);
  trace_log_set_path(dir.c_str());
  {
    Scripted m;
    m.small_on = false;
    m.main_ret = -1100;
    check3_result r;
    EXPECT_EQ(KVT1_ERR_INVALIDURL, run3(m, 1, &r));
    m.main_ret = -77;
    check2_result r2;
    EXPECT_EQ(KVT1_ERR_INTERNAL, run2(m, 1, &r2));
    m.main_ret = 3;
    m.main_hits = {{3, 5, 0}};
    // From here on the runs succeed and write mode lines: daemon default, explicit cascade 0x300,
    // then embedded default. The two failing runs before write none, as there is no answer to
    // convert.
    EXPECT_EQ(0, run3(m, 1, &r, 0));
    check3_result r3;
    EXPECT_EQ(0, run3(m, 1, &r3, 0x300));
    /* The embedded library names the default mode alone. */
    EmbeddedHost host;
    engine_host_set(&host);
    check3_result r4;
    EXPECT_EQ(0, run3(m, 1, &r4, 0));
    // The host is a local object, so it is taken out again before its scope ends.
    engine_host_set(nullptr);
  }
  // The trace is ended before the file is read back.
  trace_log_end();
  const std::string log = read_trace(dir);
  // The number ahead of the tag differs with the failure: 2 for the invalid URL result -1100, 1
  // for the internal error -77.
  EXPECT_NE(std::string::npos, log.find(" 2 [ t ] - Failed url_match3() ... return -1100")) << log;
  EXPECT_NE(std::string::npos, log.find(" 1 [ t ] - Failed url_match2() ... return -77")) << log;
  EXPECT_NE(std::string::npos, log.find("url_match3 on hvdb, target = [example.com/]"));
  EXPECT_NE(std::string::npos, log.find("item.zol_brand_safe[0] = 0"));
  /* The daemon's default line once (option 0), not for 0x300. */
  const std::string def = "check by DEFAULT_MATCHING(input) -> CASCADE_MATCHING(execute)";
  const size_t at = log.find(def);
  EXPECT_NE(std::string::npos, at);
  EXPECT_EQ(std::string::npos, log.find(def, at + 1));
  size_t cascades = 0;
  // The newline in the search text limits this to the plain cascade line. The three successful
  // runs write one each, whichever default line comes with it.
  for (size_t p = log.find("check by CASCADE_MATCHING\n"); p != std::string::npos;
       p = log.find("check by CASCADE_MATCHING\n", p + 1))
    ++cascades;
  EXPECT_EQ(3u, cascades);
  EXPECT_NE(std::string::npos, log.find("check by DEFAULT_MATCHING\n"));
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

/* ---- The engine's own preliminary tests, without any image ---- */

TEST(FrontEnds, KeywordOptionNeedsTheDaemonSwitch) {
  handle_t_ *h = create_handle();
  ASSERT_NE(nullptr, h);
  CUrlComponents url;
  ASSERT_EQ(0, url.set("http://example.com/", true, false, false, true));
  check3_result r;
  strcpy(h->X_KEYWORDDB_ENABLE, "0");
  EXPECT_EQ(KVT1_ERR_NOTIMPL, fc_engine_check_url3(h, "example.com/", 0x10000000, &r, url, 3));
  // The switch must be exactly "1"; a trailing blank leaves the keyword option off.
  strcpy(h->X_KEYWORDDB_ENABLE, "1 ");
  EXPECT_EQ(KVT1_ERR_NOTIMPL, fc_engine_check_url3(h, "example.com/", 0x10000000, &r, url, 3));
  EXPECT_TRUE(r.items.empty());
  /* Switched on, the matchers are asked: none is attached here. */
  strcpy(h->X_KEYWORDDB_ENABLE, "1");
  // Getting past the switch is shown by the different error: not ready instead of not implemented.
  // With dbs 1 it comes from the main matcher.
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_url3(h, "example.com/", 0x10000000, &r, url, 1));
  free_handle(h);
}

TEST(FrontEnds, DisabledDatabasesAnswerZeroAndLeaveTheResult) {
  fc_engine_state_t_ &s = fc_engine_state();
  // The engine state is shared by the whole process, so the flags are remembered here and put back
  // at the end for the tests that follow.
  const bool urldb = s.enable_urldb, ipdb = s.enable_ipdb;
  s.enable_urldb = false;
  s.enable_ipdb = false;
  CUrlComponents url;
  ASSERT_EQ(0, url.set("http://10.1.2.3/", true, false, false, true));
  check_categorize_url_result rc;
  // The handle may be null here because the disabled flag is answered before any matcher is
  // needed.
  EXPECT_EQ(0, fc_engine_check_categorize_url(nullptr, url, 0, 0, 3, &rc));
  EXPECT_TRUE(rc.items.empty());
  check_categorize_ip_result ri;
  // Two items, one of them marked, show that a disabled call neither clears the caller's result
  // nor appends to it.
  ri.items.resize(2);
  ri.items[0].category = 5;
  EXPECT_EQ(0, fc_engine_check_categorize_ip(nullptr, url, nullptr, 0, 0, &ri));
  EXPECT_EQ(0, fc_engine_check_categorize_ip_for_private_ip(nullptr, url, nullptr, 0, 0, &ri));
  ASSERT_EQ(2u, ri.items.size());
  EXPECT_EQ(5, ri.items[0].category);
  /* Enabled without a matcher or image: not ready. */
  s.enable_urldb = true;
  s.enable_ipdb = true;
  // The same null handle now gives an error, so the earlier 0 came from the flags and not from the
  // missing matcher.
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_categorize_url(nullptr, url, 0, 0, 1, &rc));
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_categorize_ip(nullptr, url, nullptr, 0, 0, &ri));
  check2_result r2;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_url2(nullptr, "10.1.2.3/", 0, &r2, url, 1));
  check3_result r3;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_url3_unsupported_url_only(nullptr, "10.1.2.3/", 0, &r3, url));
  s.enable_urldb = urldb;
  s.enable_ipdb = ipdb;
}
