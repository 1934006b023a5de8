// Accuracy on held-out text: paragraphs of documents of every training
// source that the profile was not trained on (tests/language_detection/
// data/heldout.tsv, written with the profile by scripts/langdetect_data.sh).
// Each language has its floor at 50, 200 and 1,000 characters, set a little
// under what the checked-in profile reaches, so that a broken profile,
// normaliser or text preparation fails here while a retrained profile of the
// same quality passes. The accuracy table is printed for the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "heldout.h"
#include "kvt1_language_detection.h"

namespace {

const size_t kLengths[] = {50, 200, 1000};

struct Floor {
  const char *lang;
  double at[3];  // per entry of kLengths
};

// Four points under the checked-in profile's accuracy at 50 and 200
// characters; at 1,000 characters (12 texts a language, all right) one text
// may go wrong.
const Floor kFloors[] = {
    {"de", 0.94, 0.94, 0.91},    {"te", 0.96, 0.96, 0.91}, {"fa", 0.95, 0.96, 0.91},    {"fi", 0.94, 0.96, 0.91},
    {"uk", 0.94, 0.94, 0.91},    {"lv", 0.95, 0.96, 0.91}, {"ta", 0.96, 0.96, 0.91},    {"pl", 0.96, 0.96, 0.91},
    {"vi", 0.95, 0.96, 0.91},    {"lt", 0.92, 0.96, 0.91}, {"no", 0.88, 0.96, 0.91},    {"ru", 0.95, 0.96, 0.91},
    {"ro", 0.96, 0.96, 0.91},    {"ko", 0.96, 0.96, 0.91}, {"zh-cn", 0.90, 0.96, 0.91}, {"ml", 0.96, 0.96, 0.91},
    {"es", 0.93, 0.96, 0.91},    {"tl", 0.94, 0.96, 0.91}, {"et", 0.96, 0.96, 0.91},    {"ur", 0.96, 0.96, 0.91},
    {"th", 0.94, 0.94, 0.91},    {"hi", 0.96, 0.96, 0.91}, {"sv", 0.94, 0.96, 0.91},    {"cs", 0.92, 0.92, 0.91},
    {"el", 0.95, 0.96, 0.91},    {"bn", 0.95, 0.96, 0.91}, {"ar", 0.96, 0.96, 0.91},    {"mk", 0.95, 0.96, 0.91},
    {"hu", 0.95, 0.96, 0.91},    {"bg", 0.94, 0.96, 0.91}, {"it", 0.96, 0.96, 0.91},    {"gu", 0.96, 0.96, 0.91},
    {"zh-tw", 0.95, 0.96, 0.91}, {"ja", 0.95, 0.96, 0.91}, {"da", 0.90, 0.96, 0.91},    {"pa", 0.96, 0.96, 0.91},
    {"fr", 0.95, 0.96, 0.91},    {"id", 0.95, 0.96, 0.91}, {"en", 0.93, 0.96, 0.91},    {"hr", 0.96, 0.96, 0.91},
    {"nl", 0.94, 0.96, 0.91},    {"ca", 0.95, 0.96, 0.91}, {"sq", 0.96, 0.96, 0.91},    {"si", 0.96, 0.96, 0.91},
    {"pt", 0.92, 0.94, 0.91},    {"he", 0.95, 0.96, 0.91}, {"tr", 0.95, 0.96, 0.91},
};

TEST(LanguageDetectionAccuracy, HeldOutTextPerLanguageAndLength) {
  const auto langs = langdetect_heldout::load(langdetect_heldout::default_path());
  ASSERT_EQ(langs.size(), 47u);
  std::map<std::string, const Floor *> floors;
  for (const Floor &f : kFloors) floors[f.lang] = &f;
  ASSERT_EQ(floors.size(), 47u);
  for (size_t l = 0; l < 3; ++l) {
    const size_t chars = kLengths[l];
    double sum = 0;
    std::string table;
    for (const auto &lang : langs) {
      ASSERT_TRUE(floors.count(lang.first)) << lang.first;
      const auto texts = langdetect_heldout::cuts(lang.second, chars);
      ASSERT_GE(texts.size(), 10u) << lang.first;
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
      EXPECT_GE(acc, floors[lang.first]->at[l]) << lang.first << " at " << chars << " characters:" << wrong;
    }
    std::printf("%zu characters: mean accuracy %.3f\n%s", chars, sum / static_cast<double>(langs.size()),
                table.c_str());
  }
}

}  // namespace
