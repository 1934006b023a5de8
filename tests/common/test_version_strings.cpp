/*
 * Pins the exact text of the version strings, checks the banner as a fixed head plus a variable
 * compile date, and confirms that repeated calls return the same pointer and text.
 */
#include <ctype.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "common/version_strings.h"

namespace {
const std::string kRevision = "ec5877f1a26283ad5e84c0e373c95aa8a55f3cc5";
}

TEST(VersionStrings, NumbersHaveTheirExactForm) {
  EXPECT_STREQ("03.04.2.31:3.1.0", version_get_short_number());
  EXPECT_EQ("03.04.2.31:3.1.0:" + kRevision + ".3525:20:1.4:2", std::string(version_get_number()));
  EXPECT_EQ("3.1.0:" + kRevision, std::string(version_get_sdk_and_revision()));
}

TEST(VersionStrings, BannerCarriesEveryField) {
  std::string banner = version_get_string();
  std::string head = "Halvern Inc. KVTSDK [ZIZ-adur:DA-VUVOR-edov] - ver 3.1.0 commitid " + kRevision +
                     " build 3525 (RELEASE) - Linux (AMD64) - ";
  // Position 0 means the banner starts with head; the assert must stop the test here, since substr
  // below throws if the banner is shorter than head.
  ASSERT_EQ(0u, banner.find(head)) << banner;
  std::string date = banner.substr(head.size());
  // The compile date: month abbreviation, day (space-padded), year.
  ASSERT_EQ(11u, date.size()) << date;
  // Index 4 goes unchecked because it is a space for day 5 but a digit for day 15.
  EXPECT_TRUE(isupper((unsigned char)date[0]) && islower((unsigned char)date[1]) && islower((unsigned char)date[2]) &&
              date[3] == ' ' && isdigit((unsigned char)date[5]) && date[6] == ' ' && isdigit((unsigned char)date[7]) &&
              isdigit((unsigned char)date[10]))
      << date;
}

TEST(VersionStrings, RepeatedCallsShareBuffersAndText) {
  const char *a = version_get_sdk_and_revision();
  const char *b = version_get_sdk_and_revision();
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, b);
  const char *n1 = version_get_number();
  // Copied before the next call, which could rewrite the buffer n1 points to.
  std::string copy = n1;
  EXPECT_EQ(n1, version_get_number());
  EXPECT_EQ(copy, version_get_number());
}
