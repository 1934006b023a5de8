// The single-language handle through its C++ interface: a short page is
// repeated to at least 8,192 bytes before it is classified, and only
// categories that uc.conf numbers 1 or more are ever answered.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "content/preprocessor_kvtlib/extra_handle.h"
#include "content_site.h"
#include "support/temp_dir.h"

namespace {

namespace files = kvt1test::files;
namespace site = content_site;

// Opens English handles on one temporary site that both tests share, written once before them and
// removed afterwards. One test drives the C++ object through init, begin, check_contents and end,
// and reads the text prepared for the classifier out of its settings. The other uses the exported
// calls and rewrites the site's uc.conf.en before each handle is opened.
class SingleHandle : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(files::make_temp_dir("kvt1_iface_single_XXXXXX"));
    site::write_site(*dir_, "en");
  }
  static void TearDownTestSuite() {
    files::remove_tree(*dir_);
    delete dir_;
  }
  static std::string *dir_;
};
std::string *SingleHandle::dir_ = nullptr;

TEST_F(SingleHandle, ShortPagesAreRepeated) {
  std::unique_ptr<kvt1_extra_handle_t> handle(kvt1_extra_handle_t::create());
  ASSERT_EQ(handle->init(dir_->c_str(), 0, "en"), 0);
  ASSERT_EQ(handle->begin(), 0);
  auto *impl = dynamic_cast<kvt1_extra_handle_impl_t *>(handle.get());
  ASSERT_NE(impl, nullptr);
  // A page under 8,192 bytes is joined to itself with a space, so size n becomes 2n + 1, until it
  // is long enough. One byte goes 1, 3, 7, ..., 8191, still one short, then 16383; 4096 goes
  // straight to 8193. The empty page follows an 8192-byte one, so its 0 also shows that no earlier
  // text stays behind.
  const struct {
    std::string text;
    size_t classified;
  } cases[] = {
      {"a", 16383},
      {"ab", 12287},  // 2, 5, 11, ..., 6143, 12287
      {std::string(4096, 'x'), 8193},
      {std::string(8191, 'x'), 16383},
      {std::string(8192, 'x'), 8192},
      {"", 0},
  };
  for (const auto &c : cases) {
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(handle->check_contents(c.text.c_str(), 0, &r), 0) << c.text.size();
    const std::string &seen = impl->settings["input_string"];
    EXPECT_EQ(seen.size(), c.classified) << c.text.size();
    if (!c.text.empty()) {
      EXPECT_EQ(seen.compare(0, c.text.size(), c.text), 0);
      if (seen.size() > c.text.size()) EXPECT_EQ(seen[c.text.size()], ' ');
    }
  }
  EXPECT_EQ(handle->end(0), 0);
  EXPECT_EQ(handle->end(0), 0);  // a second end has nothing to close
}

TEST_F(SingleHandle, OnlyCategoriesNumberedOneOrMoreAreAnswered) {
  // The better ranked "one" answers if its number is usable, otherwise "two", otherwise neither.
  // "12abc" is not taken as 12, and 99999999999, too large for a 32-bit int, is passed over so
  // that 7 answers.
  const struct {
    const char *one, *two;
    int want;  // -1: uncategorised
  } cases[] = {
      {"0", "x", -1}, {"-3", "", -1}, {"12abc", "0", -1}, {"0", "7", 7}, {"5", "7", 5}, {"99999999999", "7", 7},
  };
  for (const auto &c : cases) {
    site::write(*dir_ + "/db/classifier/uc.conf.en",
                std::string("[common]\nlang=en\ndbpath=classifier/\nname=en_db\n[category]\none=") + c.one +
                    "\ntwo=" + c.two + "\n");
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, "en", &h), 0);
    // Page one ranks "one" first and "two" second.
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(kvt1_extra1_check_contents(h, site::page("en", 0).c_str(), 0, &r), 0);
    if (c.want < 0) {
      EXPECT_EQ(r.count, 0) << c.one << " " << c.two;
    } else {
      ASSERT_EQ(r.count, 1) << c.one << " " << c.two;
      EXPECT_EQ(r.category[0], c.want) << c.one << " " << c.two;
      EXPECT_GE(r.score[0], 0);
      EXPECT_LE(r.score[0], 100);
    }
    EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  }
}

}  // namespace
