// The answer table through every public check and categorise call of the
// embedded library.
#include <gtest/gtest.h>

#include "answer_cases.h"
#include "embedded_fixture.h"
#include "kvt1.h"

using namespace kvt1emb;

namespace {
// Registered during static initialisation, so the images and meta.json are built before the test
// begins its handle; GoogleTest owns the object and deletes it.
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmbeddedImages);
}

TEST(AnswerTable, EveryCallAnswersAsTheTableSays) {
  const std::string conf = make_conf("answers", "");
  HCTE h = nullptr;
  ASSERT_EQ(0, kvt1_check_begin(conf.c_str(), 0, &h));
  for (const answer_case_t &c : answer_cases()) {
    const answer_t got = run_answer_case(h, c);
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names each
    // failing row.
    EXPECT_EQ(c.expect.code, got.code) << c.name;
    EXPECT_EQ(c.expect.categories, got.categories) << c.name;
    if (c.check_flags) EXPECT_EQ(c.expect.flags, got.flags) << c.name;
    if (c.check_reputations) EXPECT_EQ(c.expect.reputations, got.reputations) << c.name;
  }
  EXPECT_EQ(0, kvt1_check_end(h, 0));
}
