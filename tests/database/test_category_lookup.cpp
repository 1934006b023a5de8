// Category look-ups and category groups over a real image: version set
// rows and text tables written by the URL writer, built by the real
// builder, loaded by attaching.
#include <ace/OS_Memory.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/cs_match.h"
#include "database/image_format.h"
#include "kvt1.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

using urldb::UrlDbWriter;

constexpr long long kV1 = 2021090101;  // the fallback set and the tables' version
// The largest version number of the three sets, so "LATEST" selects this set in CategoryGroups.
constexpr long long kSet2 = 2022010101;
// Used twice on purpose: set 2 names it as its CATI version, while the CTGM table stored under the
// same number is named by no set.
constexpr long long kCtgmOther = 2022010102;

// Each version row lists eleven table versions after the set's own number; VersionSetRows reads
// the first back as cati and the last as ctgm. A 0 means the set names no table of that kind.
void fill_categories(UrlDbWriter &w) {
  w.add_domain("example.com", 1);
  // Set 1 names a table of every kind; set 2 (the newest) has CATI and a
  // CTGM version of 0; set 3 names a CTGM table the image lacks.
  w.add_version_sets({
      urldb::version_row(kV1, {kV1, kV1, kV1, kV1, kV1, kV1, kV1, kV1, kV1, kV1, kV1}),
      urldb::version_row(kSet2, {kCtgmOther, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      urldb::version_row(2020010101, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2020202020}),
  });
  // Row shapes matter here: five columns fill every field, three columns leave the description to
  // read "none", and the four-column row 3 is skipped by both the look-ups and the id lists.
  w.add_category_table("CATI", kV1, "C\t1\tAdult\tAdult sites\tmore\nC\t2\tNews\nC\t3\tbad\tcolumns\n");
  // Map rows put the value before the key: looking up category 1 yields 100. CATP below is the
  // other way round, with the category first and its priority second.
  w.add_category_table("CATM", kV1, "M\t100\t1\n");
  // The CRLF endings check that a carriage return does not spoil the last column: category 2 must
  // still give priority 9.
  w.add_category_table("CATP", kV1, "P\t1\t7\r\nP\t2\t9\r\n");
  w.add_category_table("IABI", kV1, "I\t10\tArts\nCR\t11\tRating\nBS\t12\tBrand");
  w.add_category_table("IABM", kV1, "IM\t10\t1\n");
  w.add_category_table("REPI", kV1, "R\t1\tTrusted\n");
  w.add_category_table("REPM", kV1, "RM\t5\t1\n");
  w.add_category_table("AGEI", kV1, "A\t18\tAdults only\n");
  w.add_category_table("AGEM", kV1, "AM\t3\t18\n");
  w.add_category_table("CTGI", kV1, "G\t1\tGroup one\nG\t2\tGroup two\n");
  // Groups are numbered from 1 by position. Category 7 is in both, and the look-up must report the
  // first, group 1.
  w.add_category_groups(kV1, {{3, 7, 9}, {7, 12}});
  w.add_category_table("CATI", kCtgmOther, "C\t50\tFifty\n");
  w.add_category_groups(kCtgmOther, {{5}});  // named by no set as its CTGM version
}

const urldb::SharedImage &categories() { return urldb::shared_url_image("categories", fill_categories); }

void fill_plain(UrlDbWriter &w) { w.add_domain("plain.example", 1); }

const urldb::SharedImage &plain() { return urldb::shared_url_image("plain", fill_plain); }

// The set is passed as text, either a version number or "LATEST". rc starts at -1 so that an
// attach that never sets it fails the check.
std::unique_ptr<CCsMatch> matcher(const std::string &set) {
  urldb::MatcherOptions o;
  o.cat_versionset = set;
  int rc = -1;
  auto m = urldb::attach_matcher(categories().image_path, o, &rc);
  EXPECT_EQ(0, rc);
  return m;
}

// Two kinds of miss are told apart: 1 when the table has rows but not this id, and
// KVT1_ERR_DATANOTFOUND when there is nothing to search.
TEST(CategoryLookup, RowsOfEveryTable) {
  ASSERT_EQ(0, categories().build_result);
  auto m = matcher("2021090101");
  CategoryInfo ci;
  ASSERT_EQ(0, m->get_category_info(1, ci));
  EXPECT_EQ("C", ci.text);
  EXPECT_EQ(1, ci.number);
  EXPECT_EQ("Adult", ci.name);
  EXPECT_EQ("Adult sites", ci.description);
  EXPECT_EQ("more", ci.extra_info);
  ASSERT_EQ(0, m->get_category_info(2, ci));
  EXPECT_EQ("none", ci.description);
  EXPECT_EQ(1, m->get_category_info(3, ci));  // 4 columns: not a row

  MapInfo mi;
  EXPECT_EQ(0, m->get_category_map(1, mi));
  EXPECT_EQ(100, mi.value);
  // In CATI but not in CATM; the record is left alone.
  mi.text = "untouched";
  EXPECT_EQ(1, m->get_category_map(2, mi));
  EXPECT_EQ("untouched", mi.text);

  PriorityInfo pi;
  EXPECT_EQ(0, m->get_category_priority(2, pi));
  EXPECT_EQ(9, pi.priority);

  // Id 11 exists only in tier 1, so asking for it in tier 0 gives 1. Tier 2 has no rows in the
  // table, and 5 and -1 are no tier that the table holds; all three give KVT1_ERR_DATANOTFOUND.
  struct Tier {
    int tier;
    int id;
    int result;
  } tiers[] = {{0, 10, 0},
               {1, 11, 0},
               {4, 12, 0},
               {0, 11, 1},
               {2, 10, KVT1_ERR_DATANOTFOUND},
               {5, 10, KVT1_ERR_DATANOTFOUND},
               {-1, 10, KVT1_ERR_DATANOTFOUND}};
  for (const Tier &t : tiers) {
    SCOPED_TRACE(t.tier * 1000 + t.id);
    EXPECT_EQ(t.result, m->get_iab_info(t.id, t.tier, ci));
  }
  EXPECT_EQ(0, m->get_iab_map(1, mi));
  EXPECT_EQ(10, mi.value);
  EXPECT_EQ(0, m->get_reputation_info(1, ci));
  EXPECT_EQ("Trusted", ci.name);
  EXPECT_EQ(0, m->get_reputation_map(1, mi));
  EXPECT_EQ(5, mi.value);
  EXPECT_EQ(0, m->get_age_rating_info(18, ci));
  EXPECT_EQ(0, m->get_age_rating_map(18, mi));
  EXPECT_EQ(3, mi.value);
  EXPECT_EQ(0, m->get_category_group_info(2, ci));
  EXPECT_EQ("Group two", ci.name);
  EXPECT_EQ(1, m->get_category_group_info(3, ci));
}

TEST(CategoryLookup, IdLists) {
  auto m = matcher("2021090101");
  std::vector<int> ids;
  EXPECT_EQ(0, m->get_categories(ids));
  EXPECT_EQ((std::vector<int>{1, 2}), ids);
  // The list calls append and never clear: 99 stays in front of the tier 1 id.
  ids = {99};
  EXPECT_EQ(0, m->get_iab_categories(1, ids));
  EXPECT_EQ((std::vector<int>{99, 11}), ids);
  // Cleared once for three calls, so the result shows each call's ids in turn: 1 from REPI, 18
  // from AGEI, then 1 and 2 from CTGI.
  ids.clear();
  EXPECT_EQ(0, m->get_reputations(ids));
  EXPECT_EQ(0, m->get_age_ratings(ids));
  EXPECT_EQ(0, m->get_category_group(ids));
  EXPECT_EQ((std::vector<int>{1, 18, 1, 2}), ids);

  // An empty table: the message and DATANOTFOUND, unless the caller's
  // vector already held ids.
  ids.clear();
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_iab_categories(2, ids));
  EXPECT_TRUE(ids.empty());
  ids = {4};
  EXPECT_EQ(0, m->get_iab_categories(2, ids));
  EXPECT_EQ((std::vector<int>{4}), ids);
}

TEST(CategoryLookup, WithoutTables) {
  ASSERT_EQ(0, plain().build_result);
  int rc = -1;
  auto m = urldb::attach_matcher(plain().image_path, {}, &rc);
  ASSERT_EQ(0, rc);
  CategoryInfo ci;
  MapInfo mi;
  PriorityInfo pi;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_info(1, ci));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_map(1, mi));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_priority(1, pi));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_iab_info(1, 0, ci));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_iab_map(1, mi));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_reputation_info(1, ci));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_reputation_map(1, mi));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_age_rating_info(1, ci));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_age_rating_map(1, mi));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_group_info(1, ci));
  std::vector<int> ids;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_categories(ids));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_iab_categories(0, ids));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_reputations(ids));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_age_ratings(ids));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_group(ids));
  // Ids already in the vector turn the result into 0 even though no table exists, so a caller that
  // needs the error must pass an empty vector.
  ids = {1};
  EXPECT_EQ(0, m->get_categories(ids));

  void *rows = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_cat_versionset_list(0, &rows, &size));
  // An odd start value shows that the failing call leaves the output alone.
  long version = -5;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_group_version(version));
  EXPECT_EQ(-5, version);
  // The group calls report absence differently: the map returns 1, and the count returns 0 without
  // writing its output. A caller must preset count to tell "no groups table" from a real number.
  EXPECT_EQ(1, m->get_category_group_map(nullptr, 7, mi));
  int count = -1;
  EXPECT_EQ(0, m->get_category_group_count(nullptr, count));
  EXPECT_EQ(-1, count);
}

TEST(CategoryLookup, CategoryGroups) {
  auto m = matcher("2021090101");
  // result is what search_dyn_ctggrp returns; get_category_group_map reports the same miss as 1,
  // hence the translation in the inner loop.
  struct Case {
    int category;
    int result;
    int group;
  } cases[] = {{7, 0, 1},
               {3, 0, 1},
               {12, 0, 2},
               {5, KVT1_ERR_DATANOTFOUND, 0},
               {0, KVT1_ERR_DATANOTFOUND, 0},
               {-1, KVT1_ERR_DATANOTFOUND, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    int group = -1;
    EXPECT_EQ(c.result, m->search_dyn_ctggrp(&m->GetShmPtr(), 0, c.category, &group));
    if (c.result == 0) {
      EXPECT_EQ(c.group, group);
    }
    // Whatever version text is given, the set's own CTGM table answers.
    for (const char *v : {"0", "", static_cast<const char *>(nullptr), "2022010102", "junk"}) {
      MapInfo mi;
      mi.text = "untouched";
      EXPECT_EQ(c.result == 0 ? 0 : 1, m->get_category_group_map(v, c.category, mi)) << (v ? v : "null");
      if (c.result == 0) {
        EXPECT_EQ("GM", mi.text);
        // The record is filled as key = category and value = group, so category 12 gives key 12
        // and value 2.
        EXPECT_EQ(c.category, mi.key);
        EXPECT_EQ(c.group, mi.value);
      } else {
        EXPECT_EQ("untouched", mi.text);
      }
    }
  }
  long version = 0;
  EXPECT_EQ(0, m->get_category_group_version(version));
  EXPECT_EQ(kV1, version);
  int count = -1;
  EXPECT_EQ(0, m->get_category_group_count("", count));
  EXPECT_EQ(2, count);

  // The newest set has CTGM version 0: no category is in a group.
  auto latest = matcher("LATEST");
  MapInfo mi;
  EXPECT_EQ(1, latest->get_category_group_map(nullptr, 7, mi));
  // Category 5 is in the table of exactly this version, so a look-up that honoured the text would
  // find it and return 0.
  EXPECT_EQ(1, latest->get_category_group_map("2022010102", 5, mi));
  EXPECT_EQ(0, latest->get_category_group_version(version));
  // version still held kV1 from the earlier call, so 0 proves it was written. A set with CTGM
  // version 0 succeeds here, unlike an image without version sets.
  EXPECT_EQ(0, version);
  count = -1;
  EXPECT_EQ(0, latest->get_category_group_count(nullptr, count));
  EXPECT_EQ(-1, count);
  CategoryInfo ci;
  EXPECT_EQ(0, latest->get_category_info(50, ci));  // the set's own CATI table

  // A set whose CTGM table is missing from the image.
  auto missing = matcher("2020010101");
  EXPECT_EQ(1, missing->get_category_group_map(nullptr, 7, mi));
  // A set number the image lacks falls back to 2021090101.
  auto fallback = matcher("2000000000");
  EXPECT_EQ(0, fallback->get_category_group_map(nullptr, 12, mi));
  // Group 2 for category 12 can only come from set 1's CTGM table, which confirms the fallback.
  EXPECT_EQ(2, mi.value);
}

// The rows come back in the order they were written, not sorted by version, in a block that the
// caller frees with ACE_OS::free. size counts bytes, and checking it first keeps the memcpy within
// the block.
TEST(CategoryLookup, VersionSetRows) {
  auto m = matcher("2021090101");
  void *rows = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(0, m->get_cat_versionset_list(0, &rows, &size));
  ASSERT_EQ(3u * sizeof(VersionSetEntry_), size);
  VersionSetEntry_ copy[3];
  memcpy(copy, rows, sizeof(copy));
  ACE_OS::free(rows);
  EXPECT_EQ(kV1, copy[0].version);
  EXPECT_EQ(kV1, copy[0].ctgm);
  EXPECT_EQ(kSet2, copy[1].version);
  EXPECT_EQ(kCtgmOther, copy[1].cati);
  EXPECT_EQ(2020202020, copy[2].ctgm);
}

TEST(CategoryLookup, BinarySearch) {
  // The ids must ascend as unsigned numbers. Compared as signed, 0x80000000 would be negative and
  // sort before 3, and the search for it could go the wrong way.
  uint32_t ids[] = {3, 7, 9, 0x80000000u};
  unsigned char *p = reinterpret_cast<unsigned char *>(ids);
  CCsMatch m;
  // lo and hi are inclusive indexes: 0 to 0 still finds 3, while 1 to 0 is an empty range and
  // gives 1. With 2 to 3, category 7 is not found because it sits at index 1.
  struct Case {
    long lo, hi;
    int category, result;
  } cases[] = {{0, 3, 3, 0}, {0, 3, 9, 0}, {0, 3, 8, 1}, {0, 3, int(0x80000000u), 0},
               {1, 0, 7, 1}, {0, 3, 0, 1}, {2, 3, 7, 1}, {0, 0, 3, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(c.result, m.ctggrp_binary_search(p, c.lo, c.hi, c.category));
  }
}

}  // namespace
