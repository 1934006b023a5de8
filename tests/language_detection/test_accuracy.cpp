// Accuracy on the held-out declaration paragraphs, which the profile was
// not trained on. The floors are set a little under what the checked-in
// profile measures, so a broken profile, normaliser or text preparation
// fails here while a retrained profile of the same quality passes.
#include <gtest/gtest.h>

#include <cstdio>

#include "heldout.h"
#include "kvt1_language_detection.h"

namespace {

struct Floor {
  size_t chars;
  double each_language;  // the worst language
  double overall;        // mean over the languages
};

// Measured with the checked-in profile (mean / worst language):
//   50 characters: 0.985 / 0.769, 200: 1.0 / 1.0, 1000: 1.0 / 1.0
const Floor kFloors[] = {
    {50, 0.65, 0.95},
    {200, 0.90, 0.98},
    {1000, 0.95, 0.99},
};

TEST(LanguageDetectionAccuracy, HeldOutParagraphsPerLanguageAndLength) {
  const auto langs = langdetect_heldout::load(KVT1_SOURCE_DIR "/tests/language_detection/data/udhr_heldout.tsv");
  ASSERT_EQ(langs.size(), 47u);
  for (const Floor &floor : kFloors) {
    double sum = 0;
    std::string table;
    for (const auto &lang : langs) {
      const auto texts = langdetect_heldout::cuts(lang.second, floor.chars);
      ASSERT_FALSE(texts.empty()) << lang.first;
      size_t right = 0;
      std::string wrong;
      for (const std::string &text : texts) {
        char got[64] = {};
        double score = 0;
        ASSERT_EQ(kvt1_language_detection(nullptr, text.c_str(), 0, got, &score), 0);
        if (lang.first == got) {
          ++right;
        } else if (wrong.size() < 40) {
          wrong += std::string(" ") + got;
        }
      }
      const double acc = static_cast<double>(right) / static_cast<double>(texts.size());
      sum += acc;
      char row[160];
      std::snprintf(row, sizeof row, "  %-6s %3zu/%-3zu %.3f%s\n", lang.first.c_str(), right, texts.size(), acc,
                    wrong.c_str());
      table += row;
      EXPECT_GE(acc, floor.each_language) << lang.first << " at " << floor.chars << " characters:" << wrong;
    }
    const double mean = sum / static_cast<double>(langs.size());
    std::printf("%zu characters: mean accuracy %.3f\n%s", floor.chars, mean, table.c_str());
    EXPECT_GE(mean, floor.overall) << floor.chars << " characters";
  }
}

}  // namespace
