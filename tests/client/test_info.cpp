// Information calls of a check session against a real kvt1d on the answer
// table's databases: versions, id lists and details, the category version
// set table.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvt1.h"
#include "src/linux/libkvt1_daemon_client/pt2_impl.h"
#include "support/answer_table.h"
#include "support/daemon_runner.h"

namespace {

using kvt1test::daemon_runner;

// Public kinds of the information calls.
enum { kCategories = 0, kReputations = 1, kIab = 2, kAgeRatings = 3, kGroups = 4 };

class Info : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d = new daemon_runner();
    for (const auto &kv : answers::conf_keys()) d->set_conf(kv.first, kv.second);
    d->set_conf("X_KEYWORDDB_ENABLE", "0");
    d->set_property("UPDATE_STARTING", "1");
    ASSERT_TRUE(answers::write_databases(d->dir + "/db"));
    ASSERT_TRUE(d->start(20000)) << d->trace();
    ASSERT_TRUE(d->wait_trace("Successfully saved file.")) << d->trace();
  }
  static void TearDownTestSuite() {
    if (d) d->stop();
    delete d;
    d = nullptr;
  }
  void SetUp() override { ASSERT_EQ(kvt1_check_begin(d->conf_path.c_str(), 0, &handle), 0) << d->trace(); }
  void TearDown() override {
    if (handle) EXPECT_EQ(kvt1_check_end(handle, 0), 0);
  }
  std::vector<int> list(int kind, int *rc_out = nullptr) {
    int count = 0;
    int rc = kvt1_get_info_list(handle, kind, nullptr, &count);
    if (rc_out) *rc_out = rc;
    if (rc != 0 || count == 0) return {};
    std::vector<int> ids(static_cast<size_t>(count));
    rc = kvt1_get_info_list(handle, kind, ids.data(), &count);
    if (rc_out) *rc_out = rc;
    ids.resize(rc == 0 ? static_cast<size_t>(count) : 0);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static daemon_runner *d;
  HCTE handle = nullptr;
};
daemon_runner *Info::d = nullptr;

TEST_F(Info, VersionTextNamesEveryDatabaseAndHonoursTheBufferSize) {
  int size = 0;
  ASSERT_EQ(kvt1_check_dbversion(handle, nullptr, &size), 0);
  std::vector<char> text(static_cast<size_t>(size));
  ASSERT_EQ(kvt1_check_dbversion(handle, text.data(), &size), 0);
  const std::string v(text.data());
  EXPECT_EQ(static_cast<size_t>(size), v.size() + 1);
  // SMALL: the main version's first three characters, then the small one.
  EXPECT_EQ(v, "FC:2024010101,SC:2024010102,KW:,SMALL:2024010101005,IP:2024010100");

  int short_size = size - 1;
  std::vector<char> small(static_cast<size_t>(short_size), 'x');
  EXPECT_EQ(kvt1_check_dbversion(handle, small.data(), &short_size), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(short_size, size - 1);
}

TEST_F(Info, ListsOfEachKind) {
  // Categories: the main database's table, then the user database's.
  const std::vector<int> cats = list(kCategories);
  for (int id : {20, 21, 25}) EXPECT_NE(std::find(cats.begin(), cats.end(), id), cats.end()) << id;
  EXPECT_EQ(list(kGroups), (std::vector<int>{1, 2, 3}));

  // The IAB kind is not served without the keyword database: the count is
  // 0 and an array cannot be filled.
  int count = 0;
  EXPECT_EQ(kvt1_get_info_list(handle, kIab, nullptr, &count), 0);
  EXPECT_EQ(count, 0);
  int ids[4];
  count = 4;
  EXPECT_EQ(kvt1_get_info_list(handle, kIab, ids, &count), KVT1_ERR_INTERNAL);
}

TEST_F(Info, DetailOfKnownAndUnknownIds) {
  struct Case {
    int kind, id, result;
    const char *name;
  } cases[] = {
      {kCategories, 20, 0, "News"},
      {kCategories, 21, 0, "Deep"},
      {kGroups, 2, 0, "Two"},
      {kCategories, 9999, KVT1_RET_CATEGORYNOTFOUND, ""},
      {kGroups, 77, KVT1_RET_CATEGORYNOTFOUND, ""},
      {kIab, 18, KVT1_ERR_NOTIMPL, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.id));
    category_info_s info;
    memset(&info, 'x', sizeof info);
    EXPECT_EQ(kvt1_get_info_detail(handle, c.kind, c.id, &info), c.result);
    EXPECT_STREQ(info.name, c.name);
    if (c.result != 0) {
      EXPECT_STREQ(info.description, "");
      EXPECT_STREQ(info.extra_info, "");
    }
  }
}

TEST_F(Info, CategoryVersionSetTable) {
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    list_result_s *l = nullptr;
    ASSERT_EQ(kvt1_check_list_cat_versionset(handle, flags, &l), 0);
    ASSERT_NE(l, nullptr);
    // One set in the database; flags 1 puts the header row first.
    ASSERT_EQ(l->list_count, 1 + flags);
    ASSERT_EQ(l->column_count, 12);
    const list_item_s *row = l->items[flags];
    for (int c = 0; c < 12; ++c) EXPECT_STREQ(row->columns[c], "2021090101") << c;
    EXPECT_EQ(kvt1_check_free_list_cat_versionset(handle, l), 0);
  }
}

// Tool commands the tool itself never sends: a sub-command past the table
// is refused rather than left without an answer, and the session goes on.
TEST_F(Info, ToolCommandOutsideTheTableIsRefused) {
  char text[1024];
  for (int sub : {8, 100, -1}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(check_extra_impl(handle, sub, 0, text, sizeof text), KVT1_ERR_INVALIDPARAMETER);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(check_extra_impl(handle, 5, 0, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find(") \n"), std::string::npos) << text;
}

}  // namespace
