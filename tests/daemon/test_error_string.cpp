// kvt1_error_string: the one table of result-code names.
#include <gtest/gtest.h>

#include <string>

#include "kvt1.h"

namespace {

// Pairs a raw code with the exact text expected for it. The number is written out, so the
// expectation does not move with a macro in kvt1.h.
struct name_case {
  int code;
  const char *name;
};

// Codes here are literals, so giving a number another meaning fails this test even if header and
// table change together. Zero is in the table too: it gives KVT1_ERR_END, not the unknown text.
TEST(ErrorString, NamesEveryCodeOfTheTable) {
  const name_case cases[] = {
      {0x1, "KVT1_RET_CATEGORYNOTFOUND"},
      {0x2, "KVT1_RET_DL_CANCEL"},
      {0x3, "KVT1_RET_DL_NONEEDED"},
      {0x4, "KVT1_RET_DL_NONEEDED_LARGEDB"},
      {0x10001, "KVT1_ERR_NOTENOUGHMEMORY"},
      {0x10009, "KVT1_ERR_URLASSIGNFAIL"},
      {0x10010, "KVT1_ERR_SHMRELEASEFAIL"},
      {0x10018, "KVT1_ERR_DL_BADRESPONSE"},
      {0x10020, "KVT1_ERR_DL_SERVERERROR"},
      {0x10029, "KVT1_ERR_SHMCREATEFAIL"},
      {0x10030, "KVT1_ERR_SHMDELETEFAIL"},
      {0x10037, "KVT1_ERR_DL_REMOVEFAIL"},
      {0x10038, "KVT1_ERR_USRDB_OPENFAIL"},
      {0x1003B, "KVT1_ERR_USRDB_INVALIDURL"},
      {0x1003D, "KVT1_ERR_USRDB_INVALIDCATEGORY"},
      {0x10040, "KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE"},
      {0x20001, "KVT1_ERR_SOCKETFAIL"},
      {0x20006, "KVT1_ERR_MAX_POOL"},
      {0x21001, "KVT1_ERR_DATANOTFOUND"},
      {0x30001, "KVT1_ERR_NOTIMPL"},
      {0x50001, "KVT1_ERR_CATEGORISE_BLOCKED_CSL"},
      {0x50002, "KVT1_ERR_CATEGORISE_BLOCKED_NPI"},
      {0x0, "KVT1_ERR_END"},
  };
  // EXPECT lets the loop go on, so one run reports each wrong entry.
  for (const auto &c : cases) EXPECT_STREQ(kvt1_error_string(c.code), c.name) << std::hex << c.code;
}

// Covers names that the literal test above leaves out. No number appears here, so a code
// renumbered in header and table alike still passes.
TEST(ErrorString, MacrosAndNamesAgree) {
// The # operator takes the argument as spelled, before expansion, while the call gets its value.
// SAME must be used directly: passed on through another macro, the code would already be expanded
// and the expected text would be its number.
#define SAME(code) EXPECT_STREQ(kvt1_error_string(code), #code)
  SAME(KVT1_ERR_LOCKFAIL);
  SAME(KVT1_ERR_FILEOPENFAIL);
  SAME(KVT1_ERR_BUFFEROVERFLOW);
  SAME(KVT1_ERR_INVALIDVALUE);
  SAME(KVT1_ERR_BADHANDLE);
  SAME(KVT1_ERR_INTERNAL);
  SAME(KVT1_ERR_SHMASSIGNFAIL);
  SAME(KVT1_ERR_CHECKFAIL);
  SAME(KVT1_ERR_INVALIDURL);
  SAME(KVT1_ERR_DBNOTREADY);
  SAME(KVT1_ERR_DL_HOSTNOTFOUND);
  SAME(KVT1_ERR_DL_CONNECTFAIL);
  SAME(KVT1_ERR_DL_WRITEFAIL);
  SAME(KVT1_ERR_DL_BADSTATUS);
  SAME(KVT1_ERR_DL_DOWNLOADFAIL);
  SAME(KVT1_ERR_DL_BADFILE);
  SAME(KVT1_ERR_DL_OPENFAIL);
  SAME(KVT1_ERR_DL_READFAIL);
  SAME(KVT1_ERR_DL_SENDFAIL);
  SAME(KVT1_ERR_DL_XDELT3FAIL);
  SAME(KVT1_ERR_DBFILEOPENFAIL);
  SAME(KVT1_ERR_DBFILEINVALID);
  SAME(KVT1_ERR_UPDATEFAIL);
  SAME(KVT1_ERR_RELOADFAIL);
  SAME(KVT1_ERR_INVALIDPARAMETER);
  SAME(KVT1_ERR_FILECREATEFAIL);
  SAME(KVT1_ERR_DL_XDELTAFAIL);
  SAME(KVT1_ERR_DL_CHECKMD5FAIL);
  SAME(KVT1_ERR_CONNECTFAIL);
  SAME(KVT1_ERR_SENDFAIL);
  SAME(KVT1_ERR_RECVFAIL);
  SAME(KVT1_ERR_USRDB_WRITEFAIL);
  SAME(KVT1_ERR_USRDB_MAXCOUNT);
  SAME(KVT1_ERR_USRDB_INVALIDGROUP);
  SAME(KVT1_ERR_CONNECTTIMEOUT);
  SAME(KVT1_ERR_DL_SMALLDBFAIL);
#undef SAME
}

TEST(ErrorString, CodesOutsideTheTableAreUnknown) {
  // The gaps of the decimal-looking numbering, and codes beyond the table.
  for (int code : {0x1000A, 0x1000F, 0x1001A, 0x1002F, 0x1003C, 0x10041, 0x20007, 0x50003, 5, -1, 0x7FFFFFFF})
    EXPECT_STREQ(kvt1_error_string(code), "Unknown Error") << std::hex << code;
}

TEST(PublicRecords, LayoutIsTheNaturalOneOfTheFieldOrder) {
  // Callers and the Java binding are compiled against these offsets.
  EXPECT_EQ(offsetof(category_result2_s, matched_url), 44u);
  EXPECT_EQ(offsetof(category_result2_s, flag), 44u + 2560u);
  EXPECT_EQ(offsetof(category_result2_s, matched_index), 2616u);
  EXPECT_EQ(sizeof(category_result2_extra_s), sizeof(category_result2_s) + 80u);
  EXPECT_EQ(offsetof(category_result3_with_matching_info_s, hasmoreflag), 8u + 6 * 64u);
  EXPECT_EQ(offsetof(category_result3_with_matching_info_s, matched_domain_length), 8u + 6 * 64u + 16u);
  // age_rating starts where the whole matching-info record ends, tail padding included, so growing
  // that record must shift this field equally.
  EXPECT_EQ(offsetof(category_result3_with_age_rating_s, age_rating), sizeof(category_result3_with_matching_info_s));
  EXPECT_EQ(offsetof(categorize_result_s, country_code), 8u + 8 * 64u);
  // The sum is 2303, an odd size, which holds only if the record has alignment 1, as one made of
  // char arrays does.
  EXPECT_EQ(sizeof(category_info_s), 255u + 1024u + 1024u);
  EXPECT_EQ(sizeof(list_result_s), 24u);
}

}  // namespace
