// The built-in profile: format invariants of the blob, the language list,
// and the store's look-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "const.h"
#include "ngram_storage.h"

using langdetect::NgramStorage;

namespace {

std::string key_of(std::initializer_list<uint32_t> codes) {
  std::string key;
  for (uint32_t c : codes) {
    for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>((c >> (8 * b)) & 0xFF));
  }
  return key;
}

TEST(ProfileBlob, EveryRecordKeepsTheFormat) {
  const uint8_t *data = langdetect::profile_data();
  const size_t size = langdetect::profile_size();
  ASSERT_GT(size, 0u);
  std::set<std::string> keys;
  // Sum of probabilities per language and key length.
  std::map<std::pair<size_t, size_t>, double> sums;
  size_t pos = 0, records = 0;
  size_t klen, entries, next;
  while (pos < size) {
    ASSERT_TRUE(NgramStorage::read_record(data, size, pos, &klen, &entries, &next)) << "record at " << pos;
    const std::string key(reinterpret_cast<const char *>(data + pos + 1), klen);
    EXPECT_TRUE(keys.insert(key).second) << "key twice at " << pos;
    // Keys are code points of prepared text: no digits, no NUL.
    for (size_t i = 0; i < klen; i += 4) {
      uint32_t c;
      std::memcpy(&c, key.data() + i, 4);
      EXPECT_FALSE(c < 0x20 || (c >= '0' && c <= '9')) << "at " << pos;
    }
    EXPECT_LE(entries, 47u);
    int prev = -1;
    for (size_t e = 0; e < entries; ++e) {
      const uint8_t *entry = data + pos + 2 + klen + e * NgramStorage::kEntrySize;
      EXPECT_GT(static_cast<int>(entry[0]), prev) << "at " << pos;
      EXPECT_LT(entry[0], 47u);
      prev = entry[0];
      const double p = NgramStorage::entry_probability(entry);
      EXPECT_GT(p, 0.0);
      // 1 is reachable: every Korean syllable is one key, so Korean has a
      // single 1-gram.
      EXPECT_LE(p, 1.0);
      sums[{entry[0], klen / 4}] += p;
    }
    pos = next;
    ++records;
  }
  EXPECT_EQ(pos, size);
  EXPECT_EQ(records, NgramStorage::instance().record_count());
  for (size_t lang = 0; lang < 47; ++lang) {
    for (size_t n = 1; n <= 3; ++n) {
      EXPECT_NEAR((sums[{lang, n}]), 1.0, 1e-6) << "language " << lang << " length " << n;
    }
  }
}

TEST(ProfileStore, LanguageList) {
  const NgramStorage &s = NgramStorage::instance();
  ASSERT_EQ(s.langsize(), 47u);
  const char *expected[] = {"de", "te", "fa",    "fi", "uk", "lv", "ta", "pl", "vi",    "lt", "no", "ru",
                            "ro", "ko", "zh-cn", "ml", "es", "tl", "et", "ur", "th",    "hi", "sv", "cs",
                            "el", "bn", "ar",    "mk", "hu", "bg", "it", "gu", "zh-tw", "ja", "da", "pa",
                            "fr", "id", "en",    "hr", "nl", "ca", "sq", "si", "pt",    "he", "tr"};
  for (size_t i = 0; i < 47; ++i) {
    EXPECT_EQ(s.lang_fromindex(i), expected[i]);
    EXPECT_EQ(s.langindex(expected[i]), i);
  }
  EXPECT_EQ(s.langindex("zh-tw"), 32u);
  for (const char *absent : {"EN", "ZH-CN", "xx", "", "zh", "en "}) EXPECT_EQ(s.langindex(absent), 47u) << absent;
  try {
    s.lang_fromindex(47);
    FAIL() << "no throw";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "language index range over flow");
  }
}

TEST(ProfileStore, HasAndGet) {
  const NgramStorage &s = NgramStorage::instance();
  const std::string a = key_of({'a'});
  ASSERT_TRUE(s.has(a));
  const NgramStorage::ProbList probs = s.get(a);
  ASSERT_EQ(probs.size(), 47u);
  EXPECT_GT(probs[s.langindex("en")], 0.03);
  // Japanese keeps the Latin letters of its program names, but few of them.
  EXPECT_GT(probs[s.langindex("ja")], 0.0);
  EXPECT_LT(probs[s.langindex("ja")], probs[s.langindex("en")] / 4);
  // Right text in the wrong form, and a sequence the profile lacks.
  const struct {
    std::string key;
  } absent[] = {
      {std::string("a\0", 2)}, {std::string("\0\0\0a", 4)},    {key_of({'q', 'q', 'q'})}, {key_of({0x10FFFF})},
      {std::string()},         {key_of({'a', 'b', 'c', 'd'})},
  };
  for (const auto &c : absent) {
    EXPECT_FALSE(s.has(c.key));
    EXPECT_THROW(s.get(c.key), std::out_of_range);
  }
  // Keys of normalised forms are present: hiragana, hangul, a class representative.
  for (uint32_t c : {0x3042u, 0xAC00u, 0x4E4Bu}) EXPECT_TRUE(s.has(key_of({c}))) << std::hex << c;
  for (uint32_t c : {0x3093u, 0xD55Cu}) EXPECT_FALSE(s.has(key_of({c}))) << std::hex << c;
  const uint32_t codes[] = {' ', 't', 'h'};
  EXPECT_NE(s.find(codes, 3), nullptr);
  EXPECT_EQ(s.find(codes, 0), nullptr);
  EXPECT_EQ(s.find(codes, 4), nullptr);
}

}  // namespace
