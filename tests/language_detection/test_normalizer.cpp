// Unicode blocks, the upper-case set, the code-point normaliser, Vietnamese
// composition and the ideograph classes.
#include <gtest/gtest.h>

#include <set>

#include "normalizer.h"
#include "unicode_data.h"

using langdetect::Normalizer;
using langdetect::UnicodeData;

namespace {

TEST(UnicodeBlocks, CheckpointsGapsAndTheEnd) {
  // A code point in a gap gets the index of the block after it: U+0860 and U+089F give 19, as does
  // U+08A0, where that block starts. Values past the last block, up to 0xFFFFFFFF, stay at the
  // last index, 219.
  const struct {
    uint32_t code;
    uint32_t block;
  } cases[] = {
      {0x0000, 0},    {0x007F, 0},     {0x0080, 1},     {0x0219, 3},     {0x0600, 12},      {0x06FF, 12},
      {0x0860, 19},   {0x0870, 19},    {0x089F, 19},    {0x08A0, 19},    {0x1D90, 63},      {0x1E00, 65},
      {0x1EA0, 65},   {0x2000, 67},    {0x2C60, 92},    {0x3042, 103},   {0x30A0, 104},     {0x3100, 105},
      {0x31A0, 108},  {0x4E00, 115},   {0x9FFF, 115},   {0xA720, 123},   {0xAC00, 139},     {0xD7AF, 139},
      {0xFFFFF, 218}, {0x100000, 219}, {0x10FFFF, 219}, {0x110000, 219}, {0xFFFFFFFF, 219},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(UnicodeData::unicodeblock(c.code), c.block) << std::hex << c.code;
  }
  // These constants are positions in the block list, so a block inserted into the list moves all
  // later ones. The checks catch constants and lookup that no longer belong together.
  EXPECT_EQ(langdetect::UNICODE_BLOCK_ARABIC_EXTENDED_A, 19u);
  EXPECT_EQ(langdetect::UNICODE_BLOCK_LATIN_EXTENDED_C, 92u);
  EXPECT_EQ(langdetect::UNICODE_BLOCK_LATIN_EXTENDED_D, 123u);
  EXPECT_EQ(langdetect::UNICODE_BLOCK_PHONETIC_EXTENSIONS_SUPPLEMENT, 63u);
  EXPECT_EQ(langdetect::UNICODE_BLOCK_SUPPLEMENTARY_PRIVATE_USE_AREA_B, 219u);
  EXPECT_EQ(langdetect::UNICODE_BLOCK_NKO, 16u);
}

// The generated comparison tree agrees with the block list it was made from
// at every block's ends and in every gap.
TEST(UnicodeBlocks, TreeAgreesWithTheBlockList) {
  size_t count = 0;
  const langdetect::UnicodeBlockRange *ranges = UnicodeData::block_ranges(&count);
  // The count must hold before ranges[1] is read and before the loop relies on it.
  ASSERT_EQ(count, 220u);
  EXPECT_STREQ(ranges[1].name, "Latin-1 Supplement");
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(UnicodeData::unicodeblock(ranges[i].first), i) << ranges[i].name;
    EXPECT_EQ(UnicodeData::unicodeblock(ranges[i].last), i) << ranges[i].name;
    // A gap exists only if at least one code point lies between two blocks. For neighbours such as
    // those ending at U+007F and starting at U+0080 the test is 0x80 < 0x80 and nothing is
    // checked.
    if (i > 0 && ranges[i - 1].last + 1 < ranges[i].first) {
      EXPECT_EQ(UnicodeData::unicodeblock(ranges[i - 1].last + 1), i) << "gap before " << ranges[i].name;
    }
    if (i > 0) {
      // The blocks must be in ascending order without overlap, otherwise a code point would have
      // two possible indices.
      EXPECT_LT(ranges[i - 1].last, ranges[i].first);
    }
  }
}

TEST(UpperCaseSet, MembersAndNonMembers) {
  // The exact count catches a member added or lost outside the samples below.
  EXPECT_EQ(UnicodeData::uppercase_count(), 665u);
  for (uint32_t c : {0x0041u, 0x005Au, 0x00C0u, 0x0178u, 0x0179u, 0x017Du, 0x0391u, 0x0410u, 0x1EA0u, 0x1F88u, 0x1FAFu,
                     0x24B6u, 0x24CFu, 0xFF21u, 0xFF3Au}) {
    EXPECT_TRUE(UnicodeData::isupper(c)) << std::hex << c;
  }
  // The set is not the same as Unicode's upper-case property. U+0130 and U+10400 are capitals but
  // stay out, as do the title-case digraphs such as U+01C5, while the title-case Greek U+1F88
  // above is in. Replacing the set by a library's test would change answers.
  for (uint32_t c : {0x0061u, 0x00D7u, 0x0130u, 0x0101u, 0x01C5u, 0x01C8u, 0x01CBu, 0x0430u, 0x1EA1u, 0x1F5Au, 0xFF41u,
                     0x10400u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(UnicodeData::isupper(c)) << std::hex << c;
  }
}

TEST(NormalizeCode, ByBlock) {
  const Normalizer &n = Normalizer::instance();
  // A result of U+0020 means that the character only separates words. U+005B and U+0060 lie
  // directly beside the ASCII letters and test the ends of those ranges. Hiragana, Katakana,
  // Bopomofo and Hangul samples each become one letter for their script, U+0219 with a comma below
  // becomes U+015F with a cedilla, and an ideograph becomes the representative of its class.
  const struct {
    uint32_t in, out;
  } cases[] = {
      {0x0035, 0x0020}, {0x002E, 0x0020}, {0x0000, 0x0020}, {0x005B, 0x0020}, {0x0060, 0x0020},     {0x0041, 0x0041},
      {0x007A, 0x007A}, {0x00E9, 0x00E9}, {0x00A0, 0x0020}, {0x00AB, 0x0020}, {0x00B0, 0x0020},     {0x00BB, 0x0020},
      {0x00A9, 0x00A9}, {0x0219, 0x015F}, {0x021B, 0x0163}, {0x0218, 0x0218}, {0x06CC, 0x064A},     {0x1EA0, 0x1EC3},
      {0x1EA1, 0x1EA1}, {0x2019, 0x0020}, {0x3093, 0x3042}, {0x30F3, 0x30A2}, {0x3105, 0x3105},     {0x31A0, 0x3105},
      {0xD55C, 0xAC00}, {0x6934, 0x4F7C}, {0x4F7C, 0x4F7C}, {0x95B2, 0x88CF}, {0x7DCB, 0x7027},     {0x57FC, 0x5742},
      {0x5800, 0x5742}, {0x7984, 0x5F66}, {0x7985, 0x5F66}, {0x0410, 0x0410}, {0x110000, 0x110000},
  };
  for (const auto &c : cases) EXPECT_EQ(n.normalize_code(c.in), c.out) << std::hex << c.in;
}

// normalize() takes most code points from a table of 16-code-point chunks
// made from normalize_code: they agree on every code point of the BMP and
// on some beyond it.
TEST(Normalize, AgreesWithNormalizeCodeOnEveryCodePoint) {
  const Normalizer &n = Normalizer::instance();
  std::vector<uint32_t> all;
  for (uint32_t c = 0; c < 0x10000; ++c) all.push_back(c);
  for (uint32_t c : {0x10000u, 0x1F600u, 0xFFFFFu}) all.push_back(c);
  // normalize() works in place, so the input is kept in a second vector for the comparison.
  std::vector<uint32_t> got = all;
  n.normalize(got);  // no base letter is followed by a mark here: no composition
  // Equal sizes show that nothing was composed; a single composition would shift every later index
  // against the input.
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(got[i], n.normalize_code(all[i])) << std::hex << all[i];
}

TEST(Normalize, VietnameseComposition) {
  const Normalizer &n = Normalizer::instance();
  // Each composition replaces two code points by one, so the vector gets shorter. A circumflex
  // after e stays apart because it is not one of the five composing marks, and a mark with no base
  // letter before it is kept.
  const struct {
    std::vector<uint32_t> in, out;
  } cases[] = {
      {{'a', 0x0301, 'b'}, {0x00E1, 'b'}},
      {{0x01B0, 0x0309}, {0x1EED}},
      {{'x', 'a'}, {'x', 'a'}},
      {{'e', 0x0302}, {'e', 0x0302}},
      {{0x0301, 'a'}, {0x0301, 'a'}},
      // One mark per base letter: the second mark is left as it is.
      {{'a', 0x0301, 0x0301}, {0x00E1, 0x0301}},
      // The composed letter is normalised too (U+1EA0 is the one that changes).
      {{'A', 0x0323}, {0x1EC3}},
      {{}, {}},
  };
  for (const auto &c : cases) {
    std::vector<uint32_t> v = c.in;
    n.normalize(v);
    EXPECT_EQ(v, c.out);
  }
}

TEST(Normalize, EveryCompositionIsTheNfcLetter) {
  // There is one row for each mark, and all rows keep the same order of base letters.
  ASSERT_EQ(Normalizer::VI_REPLACE_CHARS.size(), 5u);
  const std::vector<uint32_t> grave = {0x00C0, 0x00C8, 0x00CC, 0x00D2, 0x00D9, 0x1EF2, 0x00E0, 0x00E8,
                                       0x00EC, 0x00F2, 0x00F9, 0x1EF3, 0x1EA6, 0x1EC0, 0x1ED2, 0x1EA7,
                                       0x1EC1, 0x1ED3, 0x1EB0, 0x1EB1, 0x1EDC, 0x1EDD, 0x1EEA, 0x1EEB};
  EXPECT_EQ(Normalizer::VI_REPLACE_CHARS[0], grave);
  // A few of the other rows, from Unicode's names of the letters.
  EXPECT_EQ(Normalizer::VI_REPLACE_CHARS[1][6], 0x00E1u);   // a acute
  // The column is that of the base letter in the grave row: index 13 holds U+1EC0 there, E with
  // circumflex and grave, so the same index in the tilde row must be U+1EC4.
  EXPECT_EQ(Normalizer::VI_REPLACE_CHARS[2][13], 0x1EC4u);  // E circumflex tilde
  EXPECT_EQ(Normalizer::VI_REPLACE_CHARS[3][23], 0x1EEDu);  // u horn hook above
  EXPECT_EQ(Normalizer::VI_REPLACE_CHARS[4][21], 0x1EE3u);  // o horn dot below
  std::set<uint32_t> all;
  for (const auto &row : Normalizer::VI_REPLACE_CHARS) {
    ASSERT_EQ(row.size(), 24u);
    all.insert(row.begin(), row.end());
  }
  // Five rows of 24 letters make 120, so no letter occurs twice in the table.
  EXPECT_EQ(all.size(), 120u);
}

TEST(IdeographClasses, SizesRepresentativesAndMembers) {
  const auto &tgts = Normalizer::CJK_NORM_TGTS;
  const auto &sources = Normalizer::CJK_NORM_SOURCES;
  ASSERT_EQ(tgts.size(), 126u);
  // The representatives, the member lists and the sizes below are matched by index, so all three
  // need the same length and order. The sizes do not count the representative itself.
  ASSERT_EQ(sources.size(), 126u);
  const size_t sizes[] = {1,   1,   1,  98,  1,  2,  109, 2,   4,  69,  2,  91,  29,  1,   24,  182, 144, 113,
                          93,  3,   73, 1,   3,  53, 332, 70,  17, 120, 38, 3,   9,   265, 6,   9,   108, 41,
                          7,   185, 4,  177, 7,  50, 165, 3,   2,  29,  23, 13,  73,  4,   15,  2,   2,   5,
                          1,   49,  7,  112, 27, 50, 16,  11,  9,  3,   5,  185, 5,   158, 1,   81,  191, 3,
                          220, 207, 1,  1,   1,  2,  61,  1,   38, 1,   2,  1,   127, 2,   126, 4,   55,  1,
                          37,  6,   8,  90,  37, 64, 3,   73,  3,  7,   18, 3,   17,  30,  2,   5,   225, 213,
                          98,  5,   43, 131, 1,  1,  1,   182, 87, 9,   48, 20,  13,  33,  102, 143, 7,   127};
  EXPECT_EQ(tgts[0], 0x4F7Cu);
  EXPECT_EQ(tgts[3], 0x4E80u);
  EXPECT_EQ(tgts[125], 0x4E19u);
  const std::set<uint32_t> reps(tgts.begin(), tgts.end());
  EXPECT_EQ(reps.size(), 126u);
  std::set<uint32_t> members;
  size_t total = 0;
  const Normalizer &n = Normalizer::instance();
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].size(), sizes[i]) << "class " << i;
    total += sources[i].size();
    for (size_t k = 0; k < sources[i].size(); ++k) {
      const uint32_t m = sources[i][k];
      EXPECT_GE(m, 0x4E03u);
      EXPECT_LE(m, 0x9F9Fu);
      if (k) {
        // Strictly ascending members also rule out a repeat within one class.
        EXPECT_LT(sources[i][k - 1], m) << "class " << i;
      }
      // No representative is a member of any class, so normalising an ideograph a second time
      // changes nothing.
      EXPECT_EQ(reps.count(m), 0u) << std::hex << m;
      // insert() reports false for a value already present, so this fails if two classes claim the
      // same ideograph, which would leave its representative undecided.
      EXPECT_TRUE(members.insert(m).second) << std::hex << m;
      EXPECT_EQ(n.normalize_code(m), tgts[i]) << std::hex << m;
    }
    // A representative stands for itself: U+4F7C stays U+4F7C, while its one member U+6934 turns
    // into it.
    EXPECT_EQ(n.normalize_code(tgts[i]), tgts[i]);
  }
  EXPECT_EQ(total, 6541u);
  // These classes are small enough to be listed whole, which ties the class numbers to actual
  // ideographs and not just to sizes.
  const struct {
    size_t cls;
    std::vector<uint32_t> members;
  } telling[] = {{0, {0x6934}}, {1, {0x95B2}}, {2, {0x7DCB}}, {5, {0x57FC, 0x5800}}, {7, {0x7984, 0x7985}}};
  for (const auto &t : telling) EXPECT_EQ(sources[t.cls], t.members) << "class " << t.cls;
}

}  // namespace
