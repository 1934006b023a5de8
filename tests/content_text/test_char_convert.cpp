// The lenient UTF-8 pair, width conversion and ASCII lower-casing.
#include <gtest/gtest.h>

#include <string>

#include "content/categorizer_kvtlib/char_convert.h"

namespace {

std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string utf8(std::initializer_list<unsigned> cps) {
  std::string out;
  for (unsigned c : cps) append_ucs4_utf8(out, c);
  return out;
}

TEST(Utf8Decode, LenientRulesForMalformedInput) {
  struct {
    std::string in;
    std::wstring want;
  } cases[] = {
      {"", L""},
      {"A", L"A"},
      {bytes({0xC3, 0xA9}), std::wstring(1, 0xE9)},
      {bytes({0xE2, 0x82, 0xAC}), std::wstring(1, 0x20AC)},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), std::wstring(1, 0x1F600)},
      {bytes({0x41, 0xC3}), L"A"},                           // a two-byte lead as the last byte is dropped
      {bytes({0xE3, 0x81}), L""},                            // cut three-byte form
      {bytes({0xF0, 0x9F, 0x98}), std::wstring(1, 0x07D8)},  // lead dropped, rest read as two-byte form
      {bytes({0x80, 0x41}), std::wstring(1, 0x01)},          // continuation byte as a lead takes the "A"
      {bytes({0xF4, 0x90, 0x80, 0x80}), std::wstring(1, 0x110000)},
      {bytes({0xC0, 0x80}), std::wstring(1, 0)},  // over-long forms decode
      {bytes({0xFE}), L""},
      {bytes({0xFF, 0x41}), L"A"},
      {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), std::wstring(1, 0x7FFFFFFF)},
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), std::wstring(1, 0x200000)},
      {bytes({0xFC, 0x41}), L"A"},                           // cut six-byte form drops its lead only
      {bytes({0xED, 0xA0, 0x80}), std::wstring(1, 0xD800)},  // surrogates pass through
  };
  for (auto &c : cases) EXPECT_EQ(convert_utf8_ucs4(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Utf8Encode, FormsUpToSixBytes) {
  struct {
    unsigned cp;
    std::string want;
  } cases[] = {
      {0x41, "A"},
      {0x00, std::string(1, '\0')},
      {0xE9, bytes({0xC3, 0xA9})},
      {0x7FF, bytes({0xDF, 0xBF})},
      {0x20AC, bytes({0xE2, 0x82, 0xAC})},
      {0xD800, bytes({0xED, 0xA0, 0x80})},
      {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {0x110000, bytes({0xF4, 0x90, 0x80, 0x80})},
      {0x3FFFFFF, bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
      {0x7FFFFFFF, bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
      {0x80000000u, ""},
      {0xFFFFFFFFu, ""},
  };
  for (auto &c : cases) {
    std::string out = "x";
    append_ucs4_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << c.cp;
  }
}

TEST(Utf8Encode, RoundTripsEveryFormBoundary) {
  for (unsigned cp :
       {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu}) {
    std::string out;
    append_ucs4_utf8(out, cp);
    EXPECT_EQ(convert_utf8_ucs4(out), std::wstring(1, static_cast<wchar_t>(cp))) << std::hex << cp;
  }
}

TEST(HalfToFull, WidensLettersDigitsPunctuationAndKatakana) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", utf8({0xFF21, 0xFF22, 0xFF23})},
      {"a b", utf8({0xFF21, 0x20, 0xFF22})},
      {"Az09!~", utf8({0xFF21, 0xFF3A, 0xFF10, 0xFF19, 0xFF01, 0xFF5E})},
      {utf8({0xFF41, 0xFF5A}), utf8({0xFF21, 0xFF3A})},  // full-width lower case raised
      {utf8({0xFF76, 0xFF9E}), utf8({0x30AB, 0x309B})},  // KA + voiced mark stay two code points
      {utf8({0xFF61, 0xFF65, 0xFF66, 0xFF70, 0xFF71, 0xFF9D, 0xFF9F}),
       utf8({0x3002, 0x30FB, 0x30F2, 0x30FC, 0x30A2, 0x30F3, 0x309C})},
      {utf8({0xFF60}), utf8({0xFF60})},
      {"\x7F", "\x7F"},
      {"caf\xC3\xA9", utf8({0xFF23, 0xFF21, 0xFF26, 0xE9})},  // non-ASCII letters unchanged
      {"\t\n", "\t\n"},
  };
  for (auto &c : cases) EXPECT_EQ(half2full(c.in), c.want) << c.in;
}

TEST(HalfToFull, EveryHalfWidthKatakanaBecomesFullWidthKatakanaOrPunctuation) {
  for (unsigned c = 0xFF66; c <= 0xFF9D; ++c) {
    const std::wstring out = convert_utf8_ucs4(half2full(utf8({c})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE((out[0] >= 0x30A1 && out[0] <= 0x30F6) || out[0] == 0x30FC) << std::hex << c << " -> " << out[0];
  }
}

TEST(ToLower, AsciiCapitalsOnly) {
  EXPECT_EQ(tolower("HTML"), "html");
  EXPECT_EQ(tolower("<TiTle X='A'>"), "<title x='a'>");
  EXPECT_EQ(tolower(""), "");
  EXPECT_EQ(tolower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // ÉTÉ: only the T
  EXPECT_EQ(tolower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

// The strict check decides whether a page passes as UTF-8 untouched: each
// malformed form is tried at the start, after a whole ASCII block and cut
// at the end of the text.
TEST(Utf8WellFormed, StrictFormsAnywhereInTheText) {
  const std::string good[] = {"",
                              "plain ascii",
                              bytes({0xC2, 0x80}),
                              bytes({0xDF, 0xBF}),
                              bytes({0xE0, 0xA0, 0x80}),
                              bytes({0xED, 0x9F, 0xBF}),
                              bytes({0xEE, 0x80, 0x80}),
                              bytes({0xF0, 0x90, 0x80, 0x80}),
                              bytes({0xF4, 0x8F, 0xBF, 0xBF}),
                              "Tokyo東京タワー Привет 𠀀"};
  const std::string bad[] = {
      bytes({0x80}),                    // continuation without a lead
      bytes({0xC0, 0xAF}),              // over-long two bytes
      bytes({0xE0, 0x9F, 0xBF}),        // over-long three bytes
      bytes({0xF0, 0x8F, 0xBF, 0xBF}),  // over-long four bytes
      bytes({0xED, 0xA0, 0x80}),        // surrogate
      bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
      bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),
      bytes({0xC3, 0x41}),  // continuation missing
      bytes({0xE3, 0x81}),  // cut
  };
  for (const std::string &prefix : {std::string(), std::string("12345678"), std::string("abc")}) {
    for (const std::string &g : good) {
      EXPECT_TRUE(utf8_well_formed((prefix + g).data(), prefix.size() + g.size())) << testing::PrintToString(g);
      EXPECT_TRUE(utf8_well_formed((prefix + g + "tail").data(), prefix.size() + g.size() + 4));
    }
    for (const std::string &b : bad) {
      EXPECT_FALSE(utf8_well_formed((prefix + b).data(), prefix.size() + b.size())) << testing::PrintToString(b);
      EXPECT_FALSE(utf8_well_formed((prefix + b + "12345678").data(), prefix.size() + b.size() + 8))
          << testing::PrintToString(b);
    }
  }
  // The length given ends the text, whatever follows it in memory.
  const std::string cut = "ab" + bytes({0xE3, 0x81, 0x82});
  EXPECT_FALSE(utf8_well_formed(cut.data(), cut.size() - 1));
  EXPECT_TRUE(utf8_well_formed(cut.data(), cut.size()));
}

}  // namespace
