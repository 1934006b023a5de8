/*
 * Checks how a version set row is picked, how its packed rows and the tab-separated category
 * tables are read, and how both come together in a load. The first tests feed small hand-made rows
 * and texts to the static helpers one at a time. The load test then runs the whole path: walk a
 * built file, collect set rows and a table index, pick a set, load the tables it names and ask
 * which are lacking. The last test covers the row buffer for user categories, which writes the
 * same kind of five-column text that the parser reads. The tests share no state; each builds its
 * own input.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "database/db_format.h"
#include "database/version_set.h"
#include "kvt1.h"
#include "support/db_writer.h"

using testdb::Bytes;

namespace {

// Gives the eleven table columns one common number. With the default 0 the row names no tables, so
// the load test can switch on just the columns it needs.
VersionSetEntry_ set_row(int64_t version, int64_t tables = 0) {
  VersionSetEntry_ e;
  e.version = version;
  e.cati = e.catm = e.catp = e.iabi = e.iabm = e.repi = e.repm = e.agei = e.agem = e.ctgi = e.ctgm = tables;
  return e;
}

// Only a view of the string's bytes, so the string must outlive the parse call and must not change
// during it.
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The record starts zeroed, so the id ends in a zero byte as long as the text is shorter than the
// field; strncpy adds none to a text that fills it.
ExtraDynCatHead_ index_row(const char *id, int64_t version, uint64_t address, uint64_t size) {
  ExtraDynCatHead_ r{};
  strncpy(r.id, id, sizeof r.id);
  r.version = version;
  r.address = address;
  r.size = size;
  return r;
}

}  // namespace

// Ties go opposite ways: LATEST on the tie list gives row 1, the first of two equal numbers, while
// the fallback on fallback_twice gives row 2, the last of two. The fallback is the row numbered
// 2021090101, not the oldest or the first row.
TEST(VersionSetSelect, ChoiceOfSetRow) {
  const std::vector<VersionSetEntry_> two = {set_row(2021090101), set_row(2023050102)};
  const std::vector<VersionSetEntry_> tie = {set_row(2021090101, 1), set_row(2023050102, 2), set_row(2023050102, 3)};
  const std::vector<VersionSetEntry_> fallback_twice = {set_row(2021090101, 1), set_row(2022010100),
                                                        set_row(2021090101, 2)};
  // Without a 2021090101 row a missing number has nothing to fall back on. The same list proves
  // the lowercase case: had "latest" been taken as LATEST, the answer would be row 1, not null.
  const std::vector<VersionSetEntry_> no_fallback = {set_row(2022010100), set_row(2023050102)};
  struct Case {
    const char *what;
    const std::vector<VersionSetEntry_> *rows;
    const char *set;
    int expect;  // index, or -1 for none
  } cases[] = {
      {"LATEST takes the higher number", &two, "LATEST", 1},
      {"LATEST takes the first of equals", &tie, "LATEST", 1},
      {"an exact number wins", &two, "2021090101", 0},
      {"exact number that is not the fallback", &two, "2023050102", 1},
      {"missing number falls back", &two, "2030010100", 0},
      {"fallback is the last such row", &fallback_twice, "2030010100", 2},
      {"missing number, no fallback row", &no_fallback, "2030010100", -1},
      {"lowercase latest is not LATEST", &no_fallback, "latest", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Addresses are compared below, not contents: the result points into the caller's array and is
    // valid only as long as that array is.
    const VersionSetEntry_ *got = VersionSetUtil::select_entry(c.rows->data(), c.rows->size(), c.set);
    if (c.expect < 0)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_EQ(got, &(*c.rows)[size_t(c.expect)]);
  }
  // A count of 0 and a null array with a count of 3 both give null, so neither may lead to a read
  // of a row.
  EXPECT_EQ(VersionSetUtil::select_entry(two.data(), 0, "LATEST"), nullptr);
  EXPECT_EQ(VersionSetUtil::select_entry(nullptr, 3, "LATEST"), nullptr);
}

// 0 means accepted, 1 a null or a text that is not ten characters long, 2 a ten-character text
// with a non-digit. Length is judged first: "2021090101 " has eleven characters and gives 1
// although the space is no digit either.
TEST(VersionSetUtilTest, ValidateVersion) {
  struct Case {
    const char *text;
    int expect;
  } cases[] = {
      {"2021090101", 0}, {"20210901011", 1}, {"202109010", 1},  {"", 1},
      {"2021a90101", 2}, {"2021090101 ", 1}, {"202109010x", 2}, {"LATEST", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(VersionSetUtil::validate_version(c.text), c.expect) << c.text;
  EXPECT_EQ(VersionSetUtil::validate_version(nullptr), 1);
}

// A table name is a known four-letter id, in upper or lower case, followed by exactly ten digits.
// "CATI202109010" has nine digits and "CATI20210901x1" has a letter among its ten, so both fail.
TEST(VersionSetUtilTest, NameTests) {
  EXPECT_TRUE(DynaCategoryUtil::is_dynamic_categoryname("CATI2021090101"));
  EXPECT_TRUE(DynaCategoryUtil::is_dynamic_categoryname("agem2021090101"));
  EXPECT_FALSE(DynaCategoryUtil::is_dynamic_categoryname("CTGI2021090101"));  // groups apart
  EXPECT_FALSE(DynaCategoryUtil::is_dynamic_categoryname("CATI202109010"));
  EXPECT_FALSE(DynaCategoryUtil::is_dynamic_categoryname("CATI20210901x1"));
  EXPECT_FALSE(DynaCategoryUtil::is_dynamic_categoryname(nullptr));
  EXPECT_TRUE(DynaCategoryUtil::is_dynamic_category_group("ctgm2021090101"));
  EXPECT_FALSE(DynaCategoryUtil::is_dynamic_category_group("CATM2021090101"));
  EXPECT_TRUE(DynaCategoryUtil::is_cat_versionset("cat_VersionSet"));
  EXPECT_FALSE(DynaCategoryUtil::is_cat_versionset("CAT_VERSIONSET2"));
  EXPECT_TRUE(VersionSetUtil::is_ipdb_extra_data("IPv6_R_Loc"));
  EXPECT_FALSE(VersionSetUtil::is_ipdb_extra_data("word_idx"));
  EXPECT_TRUE(VersionSetUtil::is_dynamic_ipdata("I4RC2021090101"));
  EXPECT_FALSE(VersionSetUtil::is_dynamic_ipdata("i4xc2021090101"));

  // Eight zeroed bytes leave room for the four-letter id and its end mark.
  char id[8] = {0};
  long version = 0;
  EXPECT_EQ(DynaCategoryUtil::split_id_and_version("REPM2022123199", id, &version), 0);
  EXPECT_STREQ(id, "REPM");
  EXPECT_EQ(version, 2022123199L);
  char id6[8] = {0};
  // The last argument sets the id length, which is 4 when left out. Here six characters go to the
  // id and "0000000042" is read as decimal, so the leading zeros drop out and 42 remains.
  DynaCategoryUtil::split_id_and_version("ab_cde0000000042", id6, &version, 6);
  EXPECT_STREQ(id6, "ab_cde");
  EXPECT_EQ(version, 42L);

  // The id matches whatever its case, but the version must match too: either one differing is
  // enough to refuse the row.
  const ExtraDynCatHead_ row = index_row("cAtI", 2021090101, 0, 0);
  EXPECT_TRUE(VersionSetUtil::is(&row, 2021090101, "CATI"));
  EXPECT_FALSE(VersionSetUtil::is(&row, 2021090102, "CATI"));
  EXPECT_FALSE(VersionSetUtil::is(&row, 2021090101, "CATM"));
  const ExtraDynCatHead_ zero = index_row("CATI", 0, 0, 0);
  EXPECT_FALSE(VersionSetUtil::is(&zero, 0, "CATI"));  // version 0: the set has no such table
}

TEST(VersionSetUtilTest, VersionSetRowsToList) {
  // A packed row is twelve 8-byte numbers, 96 bytes: 3 * 8 + 72 for the first and 2 * 8 + 80 for
  // the second, 192 together.
  testdb::LeBytes b;
  b.i64(2021090101).i64(5).i64(2021090102).zeros(72);  // row 1
  b.i64(2023050102).i64(-1).zeros(80);                 // row 2
  const Bytes raw = b.take();
  ASSERT_EQ(raw.size(), 192u);

  VersionSetRows rows;
  // One byte short of a row yields no row at all, rather than a partly filled one.
  VersionSetUtil::dyn_cat_parse(raw.data(), 95, rows);
  EXPECT_TRUE(rows.empty());
  // The header has to go in before the parse, which appends: one header and two data rows make the
  // three expected below.
  VersionSetUtil::set_versionset_header(rows);
  VersionSetUtil::dyn_cat_parse(raw.data(), raw.size() + 0, rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "Version");
  EXPECT_EQ(rows[0][11], "CTGM");
  EXPECT_EQ(rows[1][0], "2021090101");
  // Numbers are padded with zeros to ten characters, and a minus sign takes one of the ten, so -1
  // has nine digits after it.
  EXPECT_EQ(rows[1][1], "0000000005");
  EXPECT_EQ(rows[1][3], "0000000000");
  EXPECT_EQ(rows[2][1], "-000000001");
  for (const auto &r : rows) EXPECT_EQ(r.size(), 12u);

  list_result_s *list = nullptr;
  ASSERT_EQ(VersionSetUtil::dyn_cat_assign(rows, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size, 24u);
  EXPECT_EQ(list->list_count, 3);
  EXPECT_EQ(list->column_count, 12);
  EXPECT_STREQ(list->items[0]->columns[0], "Version");
  EXPECT_STREQ(list->items[1]->columns[2], "2021090102");
  EXPECT_STREQ(list->items[2]->columns[11], "0000000000");

  // The out pointer must be null on entry. One that already holds a list is refused and left as it
  // was, so the old list is not lost.
  list_result_s *again = list;
  EXPECT_EQ(VersionSetUtil::dyn_cat_assign(rows, &again), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(again, list);
  EXPECT_EQ(DynaCategoryUtil::dyn_cat_free(list), 0);  // leaks or double frees show under ASan
  EXPECT_EQ(DynaCategoryUtil::dyn_cat_free(nullptr), 0);

  list_result_s *none = nullptr;
  // No rows, and a first row without columns, both count as no data. Rows of unequal width, here 2
  // and 1, are an invalid value instead. After these failures the out pointer is still null, so
  // there is nothing to free.
  EXPECT_EQ(VersionSetUtil::dyn_cat_assign(VersionSetRows{}, &none), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(VersionSetUtil::dyn_cat_assign(VersionSetRows{{}}, &none), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(VersionSetUtil::dyn_cat_assign(VersionSetRows{{"a", "b"}, {"c"}}, &none), KVT1_ERR_INVALIDVALUE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(VersionSetUtil::dyn_cat_assign(rows, nullptr), KVT1_ERR_INVALIDPARAMETER);
}

TEST(CategoryTableParse, InformationRows) {
  // Columns are type text, number, name, description and extra info. A row may have three or five
  // of them; the number becomes the map key.
  const std::string text =
      "C\t1\tAdult\tAdult sites\textra\n"
      "C\t2\tNews\r\n"     // 3 columns: "none" twice; CR LF
      "C\t3\tBad\tfour\n"  // 4 columns: skipped
      "\n\r\n"
      "C\t4\t\t\t\n"         // empty columns count
      "C\t1\tAdult2\td\te";  // same key, later wins, no line end
  CategoryInfoMap m;
  // Skipped rows and blank lines do not make the call fail, so a result of 0 does not say that
  // each line was taken. Keys 1, 2 and 4 remain from five filled lines.
  EXPECT_EQ(DynaCategoryUtil::dyncat_parse(u(text), text.size(), m), 0);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].name, "Adult2");
  EXPECT_EQ(m[1].extra_info, "e");
  EXPECT_EQ(m[2].name, "News");
  EXPECT_EQ(m[2].description, "none");
  EXPECT_EQ(m[2].extra_info, "none");
  // Uses count because m[3] would itself insert an entry and hide a wrongly accepted row.
  EXPECT_EQ(m.count(3), 0u);
  EXPECT_EQ(m[4].name, "");
  EXPECT_EQ(m[4].text, "C");

  CategoryInfo row;
  EXPECT_EQ(DynaCategoryUtil::dyncat_parse("a\tb", row), KVT1_ERR_INVALIDVALUE);
  EXPECT_EQ(DynaCategoryUtil::dyncat_parse(" x\t 12abc\t n ", row), 0);
  EXPECT_EQ(row.number, 12);   // read as far as it goes
  EXPECT_EQ(row.name, " n ");  // not trimmed
  // A number column without digits reads as 0 and the row is still accepted; the 12 left in row by
  // the call before is overwritten.
  EXPECT_EQ(DynaCategoryUtil::dyncat_parse("x\tabc\tn", row), 0);
  EXPECT_EQ(row.number, 0);
}

TEST(CategoryTableParse, MapAndPriorityRows) {
  // The value is column 2 and the key column 3, so 100 first gets 10 and then 11. The last row has
  // only two columns and is dropped.
  const std::string map_text = "M\t10\t100\nM\t11\t100\nM\t12\t101\nM\t1\n";
  MapInfoMap maps;
  DynaCategoryUtil::dyncat_parse(u(map_text), map_text.size(), maps);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[100].value, 11);  // keyed by column 3, the later row wins
  EXPECT_EQ(maps[101].value, 12);

  // A lone CR ends a row as well. Here the key is column 2 and the priority column 3, which may be
  // negative.
  const std::string prio_text = "P\t7\t3\rP\t8\t-2\r";
  PriorityInfoMap prio;
  DynaCategoryUtil::dyncat_parse(u(prio_text), prio_text.size(), prio);
  ASSERT_EQ(prio.size(), 2u);
  EXPECT_EQ(prio[7].priority, 3);
  EXPECT_EQ(prio[8].priority, -2);
}

TEST(CategoryTableParse, IabTiers) {
  const std::string text =
      "I\t1\tAutomotive\n"
      "CR\t2\tSafe\n"
      "NS\t3\tNS-row\n"
      "IC\t4\tIC-row\n"
      "XX\t5\tnobody\n"
      "BS\t6\tlast, no line end";
  CategoryInfoMap tiers[kIabTierCount];
  // One call fills only the map of the tier asked for, so the same text is read again for each
  // tier.
  for (int t = 0; t < kIabTierCount; ++t)
    EXPECT_EQ(DynaCategoryUtil::dyncat_parse_for_iab(u(text), text.size(), tiers, t), 0);
  const int keys[kIabTierCount] = {1, 2, 3, 4, 6};
  for (int t = 0; t < kIabTierCount; ++t) {
    ASSERT_EQ(tiers[t].size(), 1u) << t;
    EXPECT_EQ(tiers[t].begin()->first, keys[t]) << t;
  }
  // Valid tiers run from 0 to 4; 5 is the first index past the array and must be refused before it
  // is used.
  EXPECT_EQ(DynaCategoryUtil::dyncat_parse_for_iab(u(text), text.size(), tiers, 5), KVT1_ERR_INVALIDPARAMETER);
}

/* A database file with two version sets and their tables, walked with the
 * file walker; the tables are then loaded as the matchers do, with the
 * file bytes standing in for the image (the index addresses count from
 * the file start). */
TEST(VersionSetLoad, TablesOfTheChosenSet) {
  // Both sets have a CATI table with key 1 but different names, so the name shows which version
  // was loaded.
  const std::string cati_old = "C\t1\tOld\n";
  const std::string cati_new = "C\t1\tNew\tdesc\tinfo\nC\t2\tTwo\n";
  const std::string catm = "M\t1\t500\n";
  const std::string iabi = "I\t9\tTier0\nNS\t8\tTier2\n";
  const std::string repi_bad = "only\ttwo\n";  // every row wrong: empty map
  VersionSetEntry_ old_set = set_row(2021090101);
  old_set.cati = 2021090101;
  VersionSetEntry_ new_set = set_row(2023050102);
  // The set is numbered 2023050102 but its tables 2023050101: tables are looked up by the number
  // in the set's column, not by the set's own number.
  new_set.cati = 2023050101;
  new_set.catm = 2023050101;
  new_set.iabi = 2023050101;
  new_set.repi = 2023050101;
  new_set.agem = 2023050101;  // named, not in the file
  new_set.ctgm = 2023050101;  // takes no part in the mask

  testdb::DbFileSpec spec;
  spec.records = {
      testdb::version_set_record({old_set, new_set}, "cat_versionset"),
      testdb::category_table_record("CATI", 2021090101, testdb::to_bytes(cati_old)),
      testdb::category_table_record("cati", 2023050101, testdb::to_bytes(cati_new)),
      testdb::category_table_record("CATM", 2023050101, testdb::to_bytes(catm)),
      testdb::category_table_record("IABI", 2023050101, testdb::to_bytes(iabi)),
      testdb::category_table_record("REPI", 2023050101, testdb::to_bytes(repi_bad)),
      testdb::en_record(Bytes(3, 0)),
  };
  const Bytes file = testdb::build_db_file(spec);

  DbFileWalker w(file.data(), file.size());
  DbFileHead_ head;
  ASSERT_EQ(w.ReadHead(&head), 0);
  w.Start(kDbWalkRead, "test");
  std::vector<VersionSetEntry_> sets;
  std::vector<ExtraDynCatHead_> index;
  DbRecord_ r;
  while (w.Next(&r)) {
    if (!r.table) continue;
    const DbRecordKind kind = db_url_record_kind(r.name);
    if (kind == kDbKindVersionSet) {
      // Whole rows are copied out of the record body, so they can be read as structs whatever the
      // alignment of the bytes in the file.
      sets.resize(r.body_length / sizeof(VersionSetEntry_));
      memcpy(sets.data(), r.body, sets.size() * sizeof(VersionSetEntry_));
    } else if (kind == kDbKindCategoryTable) {
      char id[8] = {0};
      long version = 0;
      DynaCategoryUtil::split_id_and_version(r.name.c_str(), id, &version);
      index.push_back(index_row(id, version, r.body_offset, r.body_length));
    }
  }
  // Next ending the loop does not by itself mean the walk went well, so the status is asked before
  // the collected rows are relied on.
  ASSERT_EQ(w.status(), 0);
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(index.size(), 5u);

  // A row pointing outside the bytes is passed over, not followed.
  index.push_back(index_row("CATM", 2023050101, file.size() - 2, 3));

  const VersionSetEntry_ *chosen = VersionSetUtil::select_entry(sets.data(), sets.size(), "LATEST");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->version, 2023050102);
  DynamicCategory tables;
  // Returns 0 even though one named table is absent and another has no usable row;
  // check_category_info is what reports such gaps.
  ASSERT_EQ(VersionSetUtil::load_tables(*chosen, index.data(), index.size(), file.data(), file.size(), tables), 0);
  ASSERT_EQ(tables.get_category_info().size(), 2u);
  EXPECT_EQ(tables.get_category_info().at(1).name, "New");
  // The extra CATM row starts 2 bytes before the end with size 3, one byte too far. The entry for
  // 500 comes from the good row with the same id and version.
  EXPECT_EQ(tables.get_category_map().at(500).value, 1);
  EXPECT_EQ(tables.get_iab_info()[0].count(9), 1u);
  EXPECT_EQ(tables.get_iab_info()[2].count(8), 1u);
  EXPECT_TRUE(tables.get_reputation_info().empty());
  // A bit is set for a table that the set names but that came out empty: REPI had only a bad row
  // and AGEM is not in the file.
  EXPECT_EQ(VersionSetUtil::check_category_info(*chosen, tables), kCatCheckReputationInfo | kCatCheckAgeRatingMap);

  const VersionSetEntry_ *fallback = VersionSetUtil::select_entry(sets.data(), sets.size(), "2099010100");
  ASSERT_NE(fallback, nullptr);
  // A fresh object, so tables of the newer set cannot linger and make the empty map below fail.
  DynamicCategory old_tables;
  VersionSetUtil::load_tables(*fallback, index.data(), index.size(), file.data(), file.size(), old_tables);
  EXPECT_EQ(old_tables.get_category_info().at(1).name, "Old");
  EXPECT_EQ(old_tables.get_category_info().at(1).description, "none");
  EXPECT_TRUE(old_tables.get_category_map().empty());
  // The old set names only CATI, and that was loaded. The other tables are empty too but have 0 in
  // the set, so they raise no bit.
  EXPECT_EQ(VersionSetUtil::check_category_info(*fallback, old_tables), 0);
}

TEST(UserCategoryTemporaryTest, RowsAndLimit) {
  UserCategoryTemporary t;
  unsigned char *data = nullptr;
  EXPECT_EQ(t.get_data(&data), KVT1_ERR_DATANOTFOUND);
  ASSERT_EQ(t.add("1", "100", "name", "desc", "extra"), 0);
  // A null column is written like an empty one: the tabs stay, so the row still has five columns.
  ASSERT_EQ(t.add("1", "101", "", nullptr, "x"), 0);
  const std::string want = "1\t100\tname\tdesc\textra\n1\t101\t\t\tx\n";
  EXPECT_EQ(t.get_data_size(), want.size());
  ASSERT_EQ(t.get_data(&data), 0);
  // The length is passed explicitly because get_data_size counts just the text, without an end
  // mark.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), t.get_data_size()), want);
  // The buffer belongs to the caller and is released with free, not delete.
  free(data);

  t.clear();
  EXPECT_EQ(t.get_data_size(), 0u);
  for (size_t i = 0; i < UserCategoryTemporary::kMaxRows; ++i) ASSERT_EQ(t.add("a", "b", "c", "d", "e"), 0);
  // The row past the limit is refused and the count stays at kMaxRows; only clear makes room
  // again.
  EXPECT_EQ(t.add("a", "b", "c", "d", "e"), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(t.row_count(), UserCategoryTemporary::kMaxRows);
  t.clear();
  EXPECT_EQ(t.add("a", "b", "c", "d", "e"), 0);
}
