// Simplified and traditional Chinese characters: the generated tables keep
// what the look-ups by halving rely on, and the mapping rules by charset,
// language key and content.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/chinese_char.h"

namespace {

// Checks the Chinese mapping at two levels. The table tests walk the two arrays directly between
// the begin and end pointers and compare them with each other, since every key and target must fit
// the other list. The remaining tests build text from code points and pass it through the public
// calls: charset names first, then the verdict on content, then the mapping that combines both
// with the language key. The tests alter nothing they share, so they can run in any order.
std::string utf8(std::initializer_list<unsigned int> codes) {
  std::string out;
  for (unsigned int c : codes) append_ucs4_utf8(out, c);
  return out;
}

const chinese_char_t::simple *kan_begin() { return chinese_char_t::kantaiji; }
// The size counts entries, not bytes, so this points one past the last entry.
const chinese_char_t::simple *kan_end() { return chinese_char_t::kantaiji + chinese_char_t::kantaiji_size; }
const chinese_char_t::traditional *han_begin() { return chinese_char_t::hantaiji; }
const chinese_char_t::traditional *han_end() { return chinese_char_t::hantaiji + chinese_char_t::hantaiji_size; }

TEST(ChineseChars, TablesKeepTheirInvariants) {
  ASSERT_GT(chinese_char_t::kantaiji_size, 0u);
  ASSERT_GT(chinese_char_t::hantaiji_size, 0u);
  // Equal neighbours pass this check, because compare is false for them both ways. Repeated keys
  // are therefore allowed and get their own check at the end of this test.
  EXPECT_TRUE(std::is_sorted(kan_begin(), kan_end(), chinese_char_t::compare<chinese_char_t::simple>));
  EXPECT_TRUE(std::is_sorted(han_begin(), han_end(), chinese_char_t::compare<chinese_char_t::traditional>));
  std::set<int32_t> simple;
  for (auto *s = kan_begin(); s != kan_end(); ++s) {
    EXPECT_TRUE(s->code >= 0x4E00 && s->code <= 0x9FFF) << std::hex << s->code;
    simple.insert(s->code);
  }
  std::map<int32_t, int32_t> first_target;
  for (auto *t = han_begin(); t != han_end(); ++t) {
    EXPECT_TRUE(t->code >= 0x4E00 && t->code <= 0x9FFF) << std::hex << t->code;
    EXPECT_TRUE(t->simplified >= 0x4E00 && t->simplified <= 0x9FFF) << std::hex << t->code;
    EXPECT_NE(t->code, t->simplified) << std::hex << t->code;
    // Together with the next check this keeps keys and targets apart: a target is in the
    // simplified list and a key is not. No target is thus itself a key, and mapping a text twice
    // gives the same as mapping it once.
    EXPECT_EQ(simple.count(t->code), 0u) << "traditional in the simplified list: " << std::hex << t->code;
    EXPECT_EQ(simple.count(t->simplified), 1u) << "target missing from the simplified list: " << std::hex << t->code;
    // A repeated key must not give a second, different target.
    auto known = first_target.emplace(t->code, t->simplified);
    // emplace leaves an existing entry alone, so known.first is the target seen first for this
    // key. A search by halving may land on either of two equal keys, which is harmless only while
    // both give the same target.
    EXPECT_EQ(known.first->second, t->simplified) << std::hex << t->code;
  }
}

TEST(ChineseChars, CompareIsSignedOnTheFirstField) {
  using C = chinese_char_t;
  // Read as unsigned, -1 would be 0xFFFFFFFF and sort after 0x4E00.
  EXPECT_TRUE(C::compare<C::simple>({-1}, {0x4E00}));
  EXPECT_FALSE(C::compare<C::simple>({0x4E00}, {0x4E00}));
  // The targets run against the codes here: 0x9FFF is above 0x4E00, yet the smaller code must
  // still come first.
  EXPECT_TRUE(C::compare<C::traditional>({0x4E00, 0x9FFF}, {0x4E01, 0x4E00}));
  EXPECT_FALSE(C::compare<C::traditional>({0x4E01, 0x4E00}, {0x4E01, 0x9FFF}));
}

TEST(ChineseChars, CharsetNames) {
  struct {
    const char *charset;
    bool kantaiji, hantaiji;
  } cases[] = {
      {"GB18030", true, false}, {"GBK", true, false},        {"GB2312", true, false},      {"gb2312", false, false},
      {"Big5", false, true},    {"Big5_HKSCS", false, true}, {"big5", false, false},       {"BIG5", false, false},
      {"UTF8", false, false},   {"", false, false},          {"Big5-HKSCS", false, false}, {"GB2312 ", false, false},
  };
  // Names match by exact spelling: another case, a hyphen for the underscore or a trailing blank
  // makes a name belong to neither family.
  for (auto &c : cases) {
    EXPECT_EQ(chinese_char_t::isKantaiji_charcode(c.charset), c.kantaiji) << c.charset;
    EXPECT_EQ(chinese_char_t::isHantaiji_charcode(c.charset), c.hantaiji) << c.charset;
  }
}

// U+570B (traditional) and U+56FD (its simplified form); U+4E1C simplified
// only; U+4E00 in neither list.
TEST(ChineseChars, ReadsAsSimplified) {
  struct {
    const char *what;
    std::string text;
    bool simplified;
  } cases[] = {
      {"empty", "", true},
      {"no Chinese characters", "hello \xED\x95\x9C", true},
      {"a character in neither list", utf8({0x4E00, 0x4E00}), true},
      {"a tie", utf8({0x570B, 0x4E1C}), true},
      {"more traditional", utf8({0x570B, 0x6771, 0x4E1C}), false},
      {"more simplified", utf8({0x570B, 0x4E1C, 0x56FD}), true},
      {"one traditional", utf8({0x570B}), false},
  };
  // The larger count decides and a tie reads as simplified: U+570B and U+6771 against U+4E1C is
  // two to one, so traditional, while U+570B against U+4E1C is one to one. Text without listed
  // characters is a tie at zero.
  for (auto &c : cases) EXPECT_EQ(chinese_char_t::isKantaiji_string(c.text), c.simplified) << c.what;
}

TEST(ChineseChars, MapsEachTraditionalCharacterAlone) {
  struct {
    const char *what;
    std::string text, want;
  } cases[] = {
      {"empty", "", ""},
      {"U+4E7E wherever it stands", utf8({0x4E7E, 0x4E7E, 'a', 0x4E7E}), utf8({0x5E72, 0x5E72, 'a', 0x5E72})},
      {"common characters", utf8({0x570B, 0x6771, 0x9AD4, 0x8AAA}), utf8({0x56FD, 0x4E1C, 0x4F53, 0x8BF4})},
      {"simplified text byte for byte", utf8({0x56FD, 0x4E1C, ' ', 0x4E00}), utf8({0x56FD, 0x4E1C, ' ', 0x4E00})},
      {"beyond the last key: a Hangul syllable", utf8({0xD55C, 0xFF21}), utf8({0xD55C, 0xFF21})},
      {"outside the plane", utf8({0x20000, 0x570B}), utf8({0x20000, 0x56FD})},
      // The text is decoded leniently and encoded again.
      {"cut form drops its lead byte", "\xE3\x81", ""},
      {"over-long form comes out decoded", "\xC1\x81", "A"},
  };
  // In the last case 0xC1 gives the bits 1 and 0x81 gives 1, so the decoder makes (1 << 6) | 1 =
  // 0x41, the letter A.
  for (auto &c : cases) EXPECT_EQ(chinese_char_t::convert_to_kantaiji(c.text), c.want) << c.what;
  // Every key of the table is mapped, repeated keys alike.
  for (auto *t = han_begin(); t != han_end(); ++t)
    ASSERT_EQ(chinese_char_t::convert_to_kantaiji(utf8({static_cast<unsigned int>(t->code)})),
              utf8({static_cast<unsigned int>(t->simplified)}))
        << std::hex << t->code;
}

TEST(ChineseChars, MappingByLanguageAndCharset) {
  const std::string trad = utf8({0x570B, 0x6771});    // reads as traditional
  const std::string tie = utf8({0x570B, 0x4E1C});     // reads as simplified
  const std::string mapped = utf8({0x56FD, 0x4E1C});  // both, mapped
  struct {
    const char *lang, *charset;
    std::string text, want;
  } cases[] = {
      {"zh", "Big5", tie, mapped},     {"zh", "Big5_HKSCS", tie, mapped}, {"zh", "GBK", trad, trad},
      {"zh", "GB18030", trad, trad},   {"zh", "GB2312", trad, trad},      {"zh", "UTF8", trad, mapped},
      {"zh", "UTF8", tie, tie},        {"zh", "big5", trad, mapped},      {"zh", "big5", tie, tie},
      {"zh", "", trad, mapped},        {"zh_hant", "GBK", tie, mapped},   {"zh_hant", "UTF8", trad, mapped},
      {"zh_hans", "Big5", trad, trad}, {"ja", "Big5", trad, trad},        {"", "Big5", trad, trad},
      {"ZH", "Big5", trad, trad},
  };
  // The texts are picked to contradict the charset. Under zh, Big5 maps even the tie that reads as
  // simplified, and GBK keeps even traditional text; with other names the content decides. zh_hant
  // maps in spite of GBK, and the remaining keys, compared with case, leave the text alone.
  for (auto &c : cases)
    EXPECT_EQ(chinese_char_t::convert_to_kantaiji(c.text, c.charset, c.lang), c.want) << c.lang << " " << c.charset;
}

}  // namespace
